// CProtoTcpNode: a connection of the service protocol over the overlapped TCP
// connection.
//
// Each direction is one enciphered stream: a hello record under the default
// key, then frames under the sender's session key. The connection starts in
// command mode, where received bytes are cut into command frames for OnCmd;
// after SetCmdRecv(0, ...) they are cut into VPN frames (u32 length counting
// itself and the type byte, u8 type, payload) for OnVpn and OnVpnDataList.
//
// The receive path (OnRecv and the handlers it calls) runs on an engine
// worker without the object's lock, one receive at a time. Senders share the
// send session's stream buffer and cipher, so every sender of a connection
// passes the lock flag (or runs where no other sender can).
//
// A peer's hello may arrive in pieces: bytes are gathered until the record's
// whole length is there. A hello that cannot be read closes the connection; a
// bad command frame, a VPN length outside 5..32768 or a VPN type above 20
// calls OnError, and the rest of that stream is ignored (it has lost its
// framing). Nothing more of a receive is handled once a handler has closed
// the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "kxLib/kxIocpTcp.h"
#include "kxLib/kxMemList.h"
#include "proto/proSession.h"

class CProtoTcpNode : public CKxIocpTcp {
public:
    // Headroom in front of the payload of every VPN block handed out.
    static constexpr int kVpnBlockHeadroom = 16;
    // Size of the command payload buffer.
    static constexpr int kCmdPayloadSize = 2048;

    CProtoTcpNode();
    ~CProtoTcpNode() override;

    // A new connection on this object: the earlier send session goes (the next
    // send writes a new hello), command mode comes back, and the receive side
    // (session, payload buffer, VPN list) starts afresh with the first bytes
    // of the new connection; bytes of the earlier socket still coming in
    // while the new connect waits for them are dropped. Otherwise as
    // CKxIocpTcp::Connect (false, with the stream left alone, while still
    // connecting or connected).
    bool Connect(const sockaddr_in& addrRemote, uint32_t nLocalIp);
    bool AttachSocket(int hSocket);

    // The receive path; the buffer is taken only in data mode.
    bool OnRecv(CKxMemBuffer* pBuffer) override;
    // One command frame; the payload buffer is refilled by the next frame.
    virtual void OnCmd(uint8_t nCmd, BUF* pPayload) = 0;
    // One VPN frame of a type other than 6: a pooled block of payload + 16
    // bytes, position 16. True when the handler keeps it; false gives it back.
    virtual bool OnVpn(uint8_t nType, CKxMemBuffer* pBlock);
    // The type-6 frames of one receive, in order; the handler owns the blocks
    // (the default gives them back to the pool).
    virtual void OnVpnDataList(std::list<CKxMemBuffer*>& listBlocks);

    // Frames and queues one command. False when the connection is closed or
    // no send session can be made (OnError is then called). With bLock the
    // object's lock is held throughout. The first send writes the hello first.
    bool SendCmd(uint8_t nCmd, const void* pData, int nLen, bool bLock);
    // A command written field by field; the caller serialises the four calls.
    bool SendCmdBegin(uint8_t nCmd, int nPayloadLen);
    bool SendCmdData(const void* pData, int nLen);
    bool SendCmdString(const char* psz);
    bool SendCmdEnd();
    // Frames and queues one VPN frame; only in data mode, with a send session,
    // and not when closed (false otherwise).
    bool SendVpn(uint8_t nType, const void* pData, int nLen, bool bLock);
    // A type-2 frame of five little-endian u32 values, under the lock.
    bool SendVpnControl(uint32_t n1, uint32_t n2, uint32_t n3, uint32_t n4, uint32_t n5);

    // nMode 1 command mode, 0 data mode; nValue is kept. Switching to data mode
    // moves the already deciphered bytes after the last command frame to the
    // VPN list and cuts the frames there. Called from the receive path (OnCmd)
    // or before the connection starts.
    void SetCmdRecv(int nMode, int nValue);
    bool IsCmdRecv() const { return m_bCmdMode.load(); }
    // Cuts the VPN frames queued in the VPN list.
    void CheckRecvVpnData();
    // The send session's cipher (null before the first send), for packets
    // enciphered into the same stream by the tunnel path under the lock.
    PRO_CIPHER* GetCipher();

protected:
    PRO_SESSION* m_pRecvSession = nullptr;
    PRO_SESSION* m_pSendSession = nullptr;
    BUF* m_pCmdPayload = nullptr;
    std::atomic<bool> m_bCmdMode{true};
    int m_nCmdRecvValue = 0;
    CKxMemList m_listVpnRecv;

private:
    bool MakeSendSession();
    bool QueueStream(const char* pszTag);
    bool ResetSendSide();
    void ResetRecvSide();
    void MoveStreamToVpnList();
    void OnFramingError();

    BUF* m_pHelloBuf = nullptr;  // a peer's hello still arriving
    bool m_bRecvBroken = false;  // framing lost: the rest is ignored
    uint32_t m_nRecvSerial = 0;  // the connection the receive side belongs to
};
