// CKxIocpTcp: an outgoing TCP connection driven by the completion engine.
//
// It connects without blocking, keeps exactly one 64 KiB receive
// outstanding into a pooled buffer, and sends the queued pooled buffers in
// gathered sends of up to 12 buffers, in order. Every started operation (the
// connect, the receive, a send) holds one reference of the object until its
// completion has been handled, so a connection outlives its last completion
// even after every holder is gone. Derived classes learn of the connect, of
// received bytes, of finished sends and of errors through the virtual On...
// operations, which run on engine workers without the object's lock held, so
// they may call Send and CloseSocket.
//
// State: 3 closed (after construction) -> 0 connecting -> 1 connected ->
// 2 closing (shut down while a send was pending; the socket is kept) -> 3.
// A failed connect, a receive with 0 bytes or an error, and a send that ends
// with an error while connected each call OnError once; while closing the
// operation just gives back its reference.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <list>

#include "kxLib/kxIocp.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxRef.h"
#include "kxLib/kxThread.h"

class CKxIocpTcp : public CKxIocpNode,
                   public virtual CKxRef,
                   public virtual CKxSingleLock,
                   public CKxCheckNewCount<CKxIocpTcp> {
public:
    // Size of the one outstanding receive; most buffers in one gathered send.
    // Each receive completion costs a hand-over between engine workers and
    // a pass through the receiver's framing and the tunnel device's queue;
    // a receive large enough to take what a busy stream has waiting (many
    // frames) keeps that cost per byte low.
    static constexpr int kRecvSize = 65536;
    static constexpr int kMaxSendBuffers = 12;

    enum { STATE_CONNECTING = 0, STATE_CONNECTED = 1, STATE_CLOSING = 2, STATE_CLOSED = 3 };

    CKxIocpTcp();
    // Closes a socket still open and gives back the queued, in-flight and
    // receive buffers.
    ~CKxIocpTcp() override;

    // The completion handler of the connect, the receive and the send.
    void OnProcess(KX_OVERLAPPED* pOverlapped, int bError) override;
    // Shuts the socket down (once); closes it unless a send is pending. A
    // receive still pending then completes with an error and no OnError. A
    // connect still waiting for the earlier socket is called off.
    virtual void CloseSocket();
    // Received bytes (size = count, position 0). True when the receiver keeps
    // the buffer; false leaves it with the connection for the next receive.
    virtual bool OnRecv(CKxMemBuffer* pBuffer);
    virtual int OnSendDone();
    virtual int OnConnect();
    virtual void OnError();

    // Opens a socket, binds it to nLocalIp (network order; 0 = any) when not
    // 0, sets TCP_NODELAY, adds it to the engine and starts the connect.
    // True when the connect is under way: its outcome comes to OnProcess (a
    // refusal may come at once, on a worker). False when it could not be
    // started: no reference is kept and no socket is left open. The caller
    // must hold the object (a holder) before calling: the connect's own
    // reference may be the first one and the outcome may arrive before
    // Connect returns. The address 0.0.0.0 is refused.
    //
    // On a reused object the earlier socket must be closed (CloseSocket);
    // buffers still queued for it are dropped. While an operation of the
    // earlier socket has yet to complete, the new connect waits and starts
    // right after that completion, so a late completion of the old socket
    // is never taken for one of the new. False while connecting or connected.
    bool Connect(const sockaddr_in& addrRemote, uint32_t nLocalIp);
    // The firewall mark (SO_MARK) each socket this connection makes gets
    // before its connect; 0: none. A refusal (CAP_NET_ADMIN missing) is
    // logged once per process and the connect goes on unmarked.
    void SetSocketMark(uint32_t nMark) { m_nMark = nMark; }
    // Takes an already connected socket (an accepted one) as if its connect
    // had completed now; the descriptor belongs to the connection (closed on
    // failure). Same rules as Connect.
    bool AttachSocket(int hSocket);

    // Queues a pooled buffer (owned by the connection from now on) and starts
    // a send when none is pending. Returns the number of buffers still queued.
    int Send(CKxMemBuffer* pBuffer);
    // Queues pooled buffers behind those queued (the list is left empty; the
    // connection owns them) without starting a send. The caller holds the
    // object's lock, so that what it enciphered under it is queued in the
    // same order, and calls StartSend once it has left the lock.
    void QueueSendList(std::list<CKxMemBuffer*>& listBuffers);
    // Starts a gathered send of the queued buffers unless one is pending.
    void StartSend();

    bool IsConnected();
    bool IsConnecting();
    // No socket or shut down, and no connect waiting to start.
    bool IsClosed();
    int GetState();
    // The engine clock at the connect and at each receive and send completion.
    int64_t GetLastRecvTime();
    int64_t GetLastSendTime();
    // The socket descriptor, -1 when none (for logs).
    int GetSocketFd();
    // Counts the connects begun on this object, so a receive path can tell
    // the first bytes of a new connection from late ones of the earlier.
    uint32_t GetConnectSerial();

protected:
    // Start one receive / one send; the lock is held. On a refusal they leave
    // the lock, call OnError, enter it again and return false.
    bool recvData();
    bool sendData();

    plat::CompletionSocket* m_pSocket = nullptr;
    KX_OVERLAPPED m_ovRecv;  // the connect and every receive
    uint32_t m_dwRecvBytes = 0;
    plat::SendBuffer m_sendBufs[kMaxSendBuffers];
    uint32_t m_dwSentBytes = 0;
    KX_OVERLAPPED m_ovSend;
    CKxMemBuffer* m_pRecvBuffer = nullptr;
    bool m_bRecvPending = false;
    bool m_bSendPending = false;
    int m_nState = STATE_CLOSED;
    std::list<CKxMemBuffer*> m_listSend;
    std::list<CKxMemBuffer*> m_listSending;
    int64_t m_llLastSendTime = 0;
    int64_t m_llLastRecvTime = 0;
    uint32_t m_nConnectSerial = 0;
    std::atomic<uint32_t> m_nMark{0};
    // A connect asked for while an operation of the earlier socket was pending.
    bool m_bConnectDeferred = false;
    int m_hDeferredSocket = -1;
    bool m_bDeferredRemote = false;
    sockaddr_in m_addrDeferred{};
    uint32_t m_nDeferredLocalIp = 0;

private:
    bool StartConnect(int hSocket, const sockaddr_in* pRemote, uint32_t nLocalIp);
    bool BeginConnect(int hSocket, const sockaddr_in* pRemote, uint32_t nLocalIp);
    void RunDeferredConnect();
    void OnConnectDone(int bError);
    void OnRecvDone(int bError);
    void OnSendComplete(int bError);
};
