// The overlapped TCP connection on the completion engine.
//
// m_ovRecv serves the connect and every receive; m_bRecvPending is set while
// either is outstanding, m_bSendPending while a gathered send is. Each
// outstanding operation holds one reference; a handler gives it back last,
// after everything that touches the object.
#include "kxLib/kxIocpTcp.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "plat/pktqueue.h"
#include "plat/socket.h"

CKxIocpTcp::CKxIocpTcp() = default;

CKxIocpTcp::~CKxIocpTcp() {
    if (m_pSocket) plat::SocketClose(m_pSocket);
    if (m_hDeferredSocket >= 0) ::close(m_hDeferredSocket);
    CKxMemPool::FreeMemList(m_listSend);
    CKxMemPool::FreeMemList(m_listSending);
    CKxMemPool::FreeMem(m_pRecvBuffer);
}

bool CKxIocpTcp::OnRecv(CKxMemBuffer*) {
    return false;
}
int CKxIocpTcp::OnSendDone() {
    return 0;
}
int CKxIocpTcp::OnConnect() {
    return 0;
}
void CKxIocpTcp::OnError() {}

bool CKxIocpTcp::Connect(const sockaddr_in& addrRemote, uint32_t nLocalIp) {
    if (addrRemote.sin_addr.s_addr == INADDR_ANY) {
        // Linux would take 0.0.0.0 for this machine; it is no peer.
        KXLOG("CKxIocpTcp::Connect to 0.0.0.0 refused");
        return false;
    }
    return StartConnect(-1, &addrRemote, nLocalIp);
}

bool CKxIocpTcp::AttachSocket(int hSocket) {
    if (hSocket < 0) return false;
    return StartConnect(hSocket, nullptr, 0);
}

bool CKxIocpTcp::StartConnect(int hSocket, const sockaddr_in* pRemote, uint32_t nLocalIp) {
    CAutoLock lock(this);
    if ((m_pSocket && m_nState != STATE_CLOSING) || m_bConnectDeferred) {
        if (hSocket >= 0) ::close(hSocket);
        return false;
    }
    if (m_pSocket) {  // shut down earlier with a send pending: close it now
        plat::SocketClose(m_pSocket);
        m_pSocket = nullptr;
        m_nState = STATE_CLOSED;
    }
    // What was queued for the earlier socket belongs to its stream, not to this one.
    CKxMemPool::FreeMemList(m_listSend);
    AddRef();  // the connect's reference
    if (m_bRecvPending || m_bSendPending) {
        m_bConnectDeferred = true;
        m_hDeferredSocket = hSocket;
        m_bDeferredRemote = pRemote != nullptr;
        if (pRemote) m_addrDeferred = *pRemote;
        m_nDeferredLocalIp = nLocalIp;
        return true;
    }
    if (BeginConnect(hSocket, pRemote, nLocalIp)) return true;
    lock.Unlock();
    Release();
    return false;
}

bool CKxIocpTcp::BeginConnect(int hSocket, const sockaddr_in* pRemote, uint32_t nLocalIp) {
    if (hSocket < 0) {
        int err = plat::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &hSocket);
        if (err != 0) {
            KXLOG("CKxIocpTcp::Connect socket failed: %s", strerror(-err));
            return false;
        }
        if (const uint32_t nMark = m_nMark.load()) {
            static std::atomic<bool> s_bMarkLogged{false};
            if (int e = plat::SetSocketMark(hSocket, nMark); e && !s_bMarkLogged.exchange(true))
                KXLOG("connections stay unmarked: SO_MARK %s", strerror(-e));
        }
    } else {
        plat::SetIntOption(hSocket, IPPROTO_TCP, TCP_NODELAY, 1);  // the connect path sets it itself
    }
    if (CKxIocp::GetInstance()->AddSocket(hSocket, this, &m_pSocket) != 0) {
        m_pSocket = nullptr;
        return false;
    }
    m_ovRecv = KX_OVERLAPPED{};
    m_nState = STATE_CONNECTING;
    ++m_nConnectSerial;
    m_llLastSendTime = m_llLastRecvTime = CKxIocp::m_llTimeCur.load();
    m_bRecvPending = true;
    int err = pRemote ? plat::SocketConnect(m_pSocket, *pRemote, nLocalIp, &m_ovRecv)
                      : plat::SocketConnected(m_pSocket, &m_ovRecv);
    if (err == 0) return true;
    KXLOG("CKxIocpTcp::Connect could not start: %s", strerror(-err));
    plat::SocketClose(m_pSocket);
    m_pSocket = nullptr;
    m_nState = STATE_CLOSED;
    m_bRecvPending = false;
    return false;
}

// Starts a connect that waited for the earlier socket's last completion. The
// caller still holds its own operation's reference.
void CKxIocpTcp::RunDeferredConnect() {
    bool bFailed = false;
    {
        CAutoLock lock(this);
        if (!m_bConnectDeferred || m_bRecvPending || m_bSendPending) return;
        m_bConnectDeferred = false;
        int hSocket = m_hDeferredSocket;
        m_hDeferredSocket = -1;
        bFailed = !BeginConnect(hSocket, m_bDeferredRemote ? &m_addrDeferred : nullptr, m_nDeferredLocalIp);
    }
    if (bFailed) {  // Connect said it was under way: report it as a failed connect
        OnError();
        Release();
    }
}

int CKxIocpTcp::Send(CKxMemBuffer* pBuffer) {
    bool bStarted;
    int nQueued;
    {
        CAutoLock lock(this);
        m_listSend.push_back(pBuffer);
        AddRef();  // passes to the send when one starts now
        bStarted = sendData();
        nQueued = static_cast<int>(m_listSend.size());
    }
    if (!bStarted) Release();
    return nQueued;
}

void CKxIocpTcp::QueueSendList(std::list<CKxMemBuffer*>& listBuffers) {
    CAutoLock lock(this);
    m_listSend.splice(m_listSend.end(), listBuffers);
}

void CKxIocpTcp::StartSend() {
    bool bStarted;
    {
        CAutoLock lock(this);
        AddRef();  // passes to the send when one starts now
        bStarted = sendData();
    }
    if (!bStarted) Release();
}

void CKxIocpTcp::CloseSocket() {
    CAutoLock lock(this);
    if (m_bConnectDeferred) {  // a connect still waiting to start is called off
        m_bConnectDeferred = false;
        if (m_hDeferredSocket >= 0) ::close(m_hDeferredSocket);
        m_hDeferredSocket = -1;
        lock.Unlock();
        Release();  // the connect's reference; the caller holds its own
        return;
    }
    if (!m_pSocket) return;
    if (m_nState != STATE_CLOSING) {
        m_nState = STATE_CLOSING;
        plat::SocketShutdown(m_pSocket);
    }
    if (!m_bSendPending) {
        plat::SocketClose(m_pSocket);
        m_pSocket = nullptr;
        m_nState = STATE_CLOSED;
    }
}

bool CKxIocpTcp::IsConnected() {
    CAutoLock lock(this);
    return m_pSocket && m_nState == STATE_CONNECTED;
}

bool CKxIocpTcp::IsConnecting() {
    CAutoLock lock(this);
    return m_pSocket && m_nState == STATE_CONNECTING;
}

bool CKxIocpTcp::IsClosed() {
    CAutoLock lock(this);
    if (m_bConnectDeferred) return false;  // a connect is under way
    return !m_pSocket || m_nState == STATE_CLOSING;
}

uint32_t CKxIocpTcp::GetConnectSerial() {
    CAutoLock lock(this);
    return m_nConnectSerial;
}

int CKxIocpTcp::GetState() {
    CAutoLock lock(this);
    return m_nState;
}

int64_t CKxIocpTcp::GetLastRecvTime() {
    CAutoLock lock(this);
    return m_llLastRecvTime;
}

int64_t CKxIocpTcp::GetLastSendTime() {
    CAutoLock lock(this);
    return m_llLastSendTime;
}

int CKxIocpTcp::GetSocketFd() {
    CAutoLock lock(this);
    return m_pSocket ? plat::SocketFd(m_pSocket) : -1;
}

bool CKxIocpTcp::recvData() {
    if (m_nState != STATE_CONNECTED || m_bRecvPending) return false;
    if (!m_pRecvBuffer) m_pRecvBuffer = CKxMemPool::NewMem(kRecvSize, "CKxIocpTcp::recvData");
    m_pRecvBuffer->SetSize(kRecvSize);
    if (m_pRecvBuffer->GetSize() != kRecvSize) {
        Unlock();
        OnError();
        Lock();
        return false;
    }
    memset(m_pRecvBuffer->GetData(), 0, kRecvSize);
    m_ovRecv = KX_OVERLAPPED{};
    int err = plat::SocketRecv(m_pSocket, m_pRecvBuffer->GetData(), kRecvSize, &m_ovRecv);
    if (err != 0) {
        KXLOG("CKxIocpTcp::recvData socket %d: %s", plat::SocketFd(m_pSocket), strerror(-err));
        Unlock();
        OnError();
        Lock();
        return false;
    }
    m_bRecvPending = true;
    return true;
}

bool CKxIocpTcp::sendData() {
    if (m_nState != STATE_CONNECTED || m_bSendPending || m_listSend.empty()) return false;
    int n = 0;
    while (n < kMaxSendBuffers && !m_listSend.empty()) {
        CKxMemBuffer* p = m_listSend.front();
        m_listSend.pop_front();
        m_listSending.push_back(p);
        m_sendBufs[n].data = p->GetData();
        m_sendBufs[n].size = static_cast<uint32_t>(p->GetSize());
        ++n;
    }
    m_ovSend = KX_OVERLAPPED{};
    int err = plat::SocketSend(m_pSocket, m_sendBufs, n, &m_ovSend);
    if (err != 0) {
        KXLOG("CKxIocpTcp::sendData socket %d: %s", plat::SocketFd(m_pSocket), strerror(-err));
        CKxMemPool::FreeMemList(m_listSending);  // they will never be sent
        Unlock();
        OnError();
        Lock();
        return false;
    }
    m_bSendPending = true;
    return true;
}

void CKxIocpTcp::OnProcess(KX_OVERLAPPED* pOverlapped, int bError) {
    if (pOverlapped == &m_ovRecv) {
        bool bConnect;
        {
            CAutoLock lock(this);
            bConnect = m_nState == STATE_CONNECTING;
        }
        if (bConnect)
            OnConnectDone(bError);
        else
            OnRecvDone(bError);
    } else if (pOverlapped == &m_ovSend) {
        OnSendComplete(bError);
    } else {
        CKxStringA strLine;
        strLine.Format("error at file:%s Line: %d function:%s", __FILE__, 393, "CKxIocpTcp::OnProcess");
        WriteLogFileA(strLine.c_str());
    }
}

void CKxIocpTcp::OnConnectDone(int bError) {
    int nState;
    {
        CAutoLock lock(this);
        m_bRecvPending = false;
        nState = m_nState;
        if (!bError && nState == STATE_CONNECTING) m_nState = STATE_CONNECTED;
    }
    if (bError || nState != STATE_CONNECTING) {
        if (nState == STATE_CONNECTING) OnError();  // closed meanwhile: no error to report
        RunDeferredConnect();
        Release();
        return;
    }
    OnConnect();
    bool bRecv;
    {
        CAutoLock lock(this);
        if (sendData()) AddRef();
        bRecv = recvData();  // the connect's reference passes to the first receive
    }
    if (!bRecv) {
        RunDeferredConnect();
        Release();
    }
}

void CKxIocpTcp::OnRecvDone(int bError) {
    uint32_t nBytes = m_ovRecv.bytes;
    if (nBytes == 0 || bError) {
        bool bConnected;
        {
            CAutoLock lock(this);
            m_bRecvPending = false;
            m_llLastRecvTime = CKxIocp::m_llTimeCur.load();
            bConnected = m_nState == STATE_CONNECTED;
        }
        if (bConnected) OnError();
        RunDeferredConnect();
        Release();
        return;
    }
    CKxMemBuffer* pBuffer;
    {
        // m_bRecvPending stays set while OnRecv runs, so a reconnect waits
        // for the receive handler of the earlier socket to return.
        CAutoLock lock(this);
        m_llLastRecvTime = CKxIocp::m_llTimeCur.load();
        m_dwRecvBytes = nBytes;
        pBuffer = m_pRecvBuffer;
        m_pRecvBuffer = nullptr;
        pBuffer->SetSize(static_cast<int>(nBytes));
        pBuffer->Rewind();
    }
    bool bTaken = OnRecv(pBuffer);
    bool bStarted;
    {
        CAutoLock lock(this);
        m_bRecvPending = false;
        if (!bTaken) {
            if (!m_pRecvBuffer)
                m_pRecvBuffer = pBuffer;
            else
                CKxMemPool::FreeMem(pBuffer);
        }
        bStarted = recvData();  // the reference passes to the next receive
    }
    if (!bStarted) {
        RunDeferredConnect();
        Release();
    }
}

void CKxIocpTcp::OnSendComplete(int bError) {
    std::list<CKxMemBuffer*> listSent;
    bool bConnected;
    {
        CAutoLock lock(this);
        m_llLastSendTime = CKxIocp::m_llTimeCur.load();
        m_dwSentBytes = m_ovSend.bytes;
        listSent.swap(m_listSending);
        m_bSendPending = false;
        bConnected = m_nState == STATE_CONNECTED;
        // The next send takes a reference of its own: this completion keeps
        // its one until the handlers below have returned, or the next send's
        // completion on another worker could free the object under them.
        // A broken stream sends nothing more.
        if (!bError && sendData()) AddRef();
    }
    if (bError) {
        if (bConnected) OnError();
    } else {
        OnSendDone();
    }
    RunDeferredConnect();
    Release();
    CKxMemPool::FreeMemList(listSent);
}
