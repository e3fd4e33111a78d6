// The shared connection loop of the test servers.
#include "tests/peer/peerLoop.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "plat/clock.h"
#include "plat/fd.h"
#include "plat/socket.h"

namespace peer {

namespace {

// A hello is at most 65535 bytes; more without a whole record is garbage.
constexpr size_t kHelloMax = 65536 + 4096;

}  // namespace

std::string PeerAddrText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// ---- connections ---------------------------------------------------------------

PeerConn::PeerConn(PeerLoop* pLoop, uint64_t nId, int fd, const char* pszName)
    : m_pLoop(pLoop), m_nId(nId), m_pszName(pszName), m_fd(fd) {}

PeerConn::~PeerConn() {
    PRO_Free(m_pRecv);
    PRO_Free(m_pSend);
    BUF_Free(m_pPayload);
    if (m_fd != -1) plat::CloseFd(m_fd);
    if (m_nWakeFd != -1) plat::CloseFd(m_nWakeFd);
}

int PeerConn::Open() {
    return plat::OpenWake(&m_nWakeFd);
}

void PeerConn::Kill() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd != -1) ::shutdown(m_fd, SHUT_RDWR);
}

void PeerConn::Evict() {
    m_bEvict = true;
    plat::Wake(m_nWakeFd);
}

void PeerConn::Fail(std::string strLine, uint32_t nValue) {
    OnError(nValue, strLine);
    m_bFailed = true;
}

void PeerConn::Queue(OutFrame frame) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(std::move(frame));
    }
    plat::Wake(m_nWakeFd);
}

void PeerConn::WithQueue(const std::function<void(std::deque<OutFrame>&)>& fn) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        fn(m_queue);
    }
    plat::Wake(m_nWakeFd);
}

void PeerConn::End() {
    m_bEndReq = true;
    plat::Wake(m_nWakeFd);
}

bool PeerConn::SendAll(const uint8_t* p, size_t n) {
    while (n > 0) {
        long r = plat::Send(m_fd, p, n, false);
        if (r < 0) {
            Fail(std::string("send failed: ") + strerror(static_cast<int>(-r)));
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool PeerConn::SendFrame(const OutFrame& frame, bool bLast) {
    if (Withhold(frame)) return !bLast || SendPacked();
    if (!m_pSend) {
        // The first send carries the server's hello; the stream switches to
        // the server's session key right after it.
        m_pSend = PRO_New(nullptr, 1, 0, "127.0.0.1", m_pszName, "test", "en", "1.0");
        if (!m_pSend || PRO_ToBuffer(m_pSend) != 0) {
            Fail("cannot make the server's hello");
            return false;
        }
        OnOwnHello(m_pSend->pBuf);
    }
    int r =
        frame.bCmd
            ? PRO_PackCmd(m_pSend, frame.nCode, frame.vtData.data(), static_cast<int>(frame.vtData.size()))
            : PRO_PackVpn(m_pSend, frame.nCode, frame.vtData.data(), static_cast<int>(frame.vtData.size()));
    if (r == 0 && !frame.vtGlue.empty()) {
        BUF* b = m_pSend->pBuf;
        const int nAt = BUF_Len(b);
        r = BUF_Append(b, frame.vtGlue.data(), static_cast<int>(frame.vtGlue.size()));
        if (r == 0) PRO_Encrypt(&m_pSend->cipher, BUF_Data(b) + nAt, static_cast<int>(frame.vtGlue.size()));
    }
    if (r != 0) {
        Fail(std::string("cannot pack ") + (frame.bCmd ? "command " : "VPN frame ") +
             std::to_string(frame.nCode));
        return false;
    }
    if (frame.bNote) m_vtPackedNotes.push_back(frame.note);
    // The frames of one flush go out in one send.
    constexpr int kFlushBytes = 256 * 1024;
    if (!bLast && BUF_Len(m_pSend->pBuf) < kFlushBytes) return true;
    return SendPacked();
}

bool PeerConn::SendPacked() {
    if (!m_pSend || BUF_Len(m_pSend->pBuf) == 0) return true;
    bool bOk = SendAll(BUF_Data(m_pSend->pBuf), static_cast<size_t>(BUF_Len(m_pSend->pBuf)));
    BUF_Reset(m_pSend->pBuf);
    std::vector<SentNote> notes;
    notes.swap(m_vtPackedNotes);
    if (!bOk) return false;
    m_llLastActivity = plat::MonotonicMs();
    for (SentNote& n : notes) OnSent(std::move(n));
    return true;
}

int64_t PeerConn::Flush(int64_t llNow) {
    for (;;) {
        OutFrame frame;
        bool bLast;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_queue.empty()) return INT64_MAX;
            if (m_queue.front().llDue > llNow) return m_queue.front().llDue;
            frame = std::move(m_queue.front());
            m_queue.pop_front();
            bLast = m_queue.empty() || m_queue.front().llDue > llNow;
        }
        if (!SendFrame(frame, bLast)) return INT64_MAX;
    }
}

void PeerConn::Finish(bool bPeerClosed) {
    OnEnding();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        plat::CloseFd(m_fd);
        m_fd = -1;
        m_queue.clear();
    }
    OnClosed(bPeerClosed);
    m_bDone = true;
    m_pLoop->ConnectionDone();
}

void PeerConn::Run() {
    const PeerLimits& lim = m_pLoop->Limits();
    m_llLastActivity = plat::MonotonicMs();
    if (!OnStart()) {
        Finish(false);
        return;
    }
    // The hello and the first command must be in by then: a peer that sends
    // slowly or not at all cannot hold a connection for good.
    const int64_t llHandshakeEnd = lim.nHandshakeMs > 0 ? m_llLastActivity + lim.nHandshakeMs : INT64_MAX;
    std::vector<uint8_t> vtBuf(16384);
    bool bPeerClosed = false;
    bool bShutWr = false;
    int64_t llDrainEnd = 0;
    while (!m_bFailed) {
        int64_t llNow = plat::MonotonicMs();
        if (m_bEndReq && !m_bEnding) {
            m_bEnding = true;
            OnEnding();
        }
        if (m_bPending) {
            if (m_bEvict) {
                OnHandshakeTimeout(true, lim.nHandshakeMs);
                break;
            }
            if (llNow >= llHandshakeEnd) {
                OnHandshakeTimeout(false, lim.nHandshakeMs);
                break;
            }
        }
        int64_t llNext = Flush(llNow);
        if (m_bFailed) break;
        if (m_bPending) llNext = std::min(llNext, llHandshakeEnd);
        if (m_bEnding && !bShutWr && llNext == INT64_MAX) {
            plat::ShutdownSend(m_fd);
            bShutWr = true;
            llDrainEnd = llNow + lim.nDrainMs;
        }
        if (bShutWr) {
            if (llNow >= llDrainEnd) break;
            llNext = std::min(llNext, llDrainEnd);
        }
        const int64_t llTick = Tick(llNow);
        if (llTick <= llNow) continue;
        llNext = std::min(llNext, llTick);
        int nTimeout =
            llNext == INT64_MAX ? -1 : static_cast<int>(std::min<int64_t>(llNext - llNow, INT_MAX));
        int fds[3] = {m_pLoop->StopFd(), m_fd, m_nWakeFd};
        int r = plat::WaitAnyReadable(fds, 3, nTimeout);
        if (r < 0) {
            Fail(std::string("poll failed: ") + strerror(-r));
            break;
        }
        if (r == 0) break;  // the server stops
        if (r == 2) {
            plat::DrainWake(m_nWakeFd);
            continue;
        }
        if (r == 3) continue;  // a time-out: something is due
        long n = plat::Recv(m_fd, vtBuf.data(), vtBuf.size(), false);
        if (n == 0) {
            bPeerClosed = true;
            break;
        }
        if (n < 0) {
            if (n == -EAGAIN || n == -EINTR) continue;
            if (!m_bEnding) Fail(std::string("receive failed: ") + strerror(static_cast<int>(-n)));
            break;
        }
        if (m_bEnding || m_frames == kDropFrames) continue;  // read and dropped
        OnBytes(vtBuf.data(), static_cast<int>(n));
    }
    Finish(bPeerClosed);
}

void PeerConn::OnBytes(const uint8_t* p, int n) {
    if (m_frames == kHelloWait) {
        // A hello may arrive in pieces: keep the bytes until it is whole.
        m_vtHello.insert(m_vtHello.end(), p, p + n);
        int nResult = 0;
        m_pRecv = PRO_FromBuffer(nullptr, m_vtHello.data(), static_cast<int>(m_vtHello.size()), &nResult);
        if (!m_pRecv) {
            if (nResult == PRO_HELLO_MORE && m_vtHello.size() < kHelloMax) return;
            Fail("bad hello (check " + std::to_string(nResult) + ")", static_cast<uint32_t>(nResult));
            return;
        }
        m_vtHello.clear();
        m_vtHello.shrink_to_fit();
        m_frames = kCommands;
        OnHello();
        m_pPayload = BUF_New(2048);
        if (!m_pPayload) {
            Fail("out of memory");
            return;
        }
    } else if (PRO_RecvData(m_pRecv, p, n) != 0) {
        Fail("out of memory");
        return;
    }
    if (m_frames == kCommands) CutCommands();
    if (m_frames == kVpnFrames && !m_bEnding) CutVpn();
}

void PeerConn::CutCommands() {
    while (m_frames == kCommands && !m_bEnding && !m_bFailed) {
        uint8_t nCmd = 0;
        int r = PRO_UnPackCmd(m_pRecv, &nCmd, m_pPayload);
        if (r == 1) return;
        if (r < 0) {
            Fail("bad command frame");
            return;
        }
        OnCommand(nCmd);
    }
}

void PeerConn::CutVpn() {
    while (m_frames == kVpnFrames && !m_bEnding && !m_bFailed && !m_bEndReq && m_pRecv->pBuf) {
        BUF* pBuf = m_pRecv->pBuf;
        int nAvail = BUF_Len(pBuf);
        if (nAvail <= 0) return;
        int nLen = 0, nType = 0;
        int r = PRO_PeekVpn(BUF_Data(pBuf), nAvail, &nLen, &nType);
        if (r == 1) {
            BUF_Compact(pBuf, 2048);
            return;
        }
        if (r < 0) {
            Fail("bad VPN frame (length " + std::to_string(nLen) + ", type " + std::to_string(nType) + ")");
            return;
        }
        const uint8_t* pFrame = BUF_Data(pBuf);
        std::vector<uint8_t> vtPayload(pFrame + PRO_VPN_HEADER_LEN, pFrame + nLen);
        BUF_Consume(pBuf, nLen);
        OnVpn(static_cast<uint8_t>(nType), vtPayload);
    }
}

// ---- the accepting side -----------------------------------------------------------

PeerLoop::~PeerLoop() {
    Stop();
}

void PeerLoop::CloseFds() {
    for (int* p : {&m_nListenFd, &m_nStopFd, &m_nReapFd}) {
        if (*p != -1) plat::CloseFd(*p);
        *p = -1;
    }
}

int PeerLoop::Start(const sockaddr_in& addr, const PeerLimits& limits, Hooks hooks) {
    if (m_bStarted) return -EALREADY;
    m_limits = limits;
    m_hooks = std::move(hooks);
    m_addr = addr;
    plat::IgnoreSigpipe();
    int r = plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &m_nListenFd);
    if (r != 0) return r;
    plat::SetIntOption(m_nListenFd, SOL_SOCKET, SO_REUSEADDR, 1);
    if ((r = plat::Bind(m_nListenFd, m_addr)) != 0 ||
        (r = plat::Listen(m_nListenFd, m_limits.nBacklog)) != 0 ||
        (r = plat::LocalAddress(m_nListenFd, &m_addr)) != 0 || (r = plat::OpenWake(&m_nStopFd)) != 0 ||
        (r = plat::OpenWake(&m_nReapFd)) != 0) {
        CloseFds();
        return r;
    }
    m_bStarted = true;
    if (m_hooks.fnListening) m_hooks.fnListening();
    m_thread = std::thread(&PeerLoop::AcceptLoop, this);
    return 0;
}

void PeerLoop::Stop() {
    if (!m_bStarted) return;
    m_bStarted = false;
    plat::Wake(m_nStopFd);
    m_thread.join();
    ReapConnections(true);
    CloseFds();
}

void PeerLoop::ConnectionDone() {
    plat::Wake(m_nReapFd);
}

size_t PeerLoop::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vtConns.size();
}

std::vector<std::shared_ptr<PeerConn>> PeerLoop::Connections() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vtConns;
}

void PeerLoop::ReapConnections(bool bAll) {
    std::vector<std::shared_ptr<PeerConn>> vtEnded;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_vtConns.begin(); it != m_vtConns.end();) {
            if (bAll || (*it)->Done()) {
                vtEnded.push_back(*it);
                it = m_vtConns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& c : vtEnded) c->Kill();
    for (const auto& c : vtEnded) c->thread.join();
}

bool PeerLoop::MakeRoom() {
    std::shared_ptr<PeerConn> oldest;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_limits.nMaxConnections > 0 && m_vtConns.size() >= static_cast<size_t>(m_limits.nMaxConnections))
            return false;
        int nPending = 0;
        for (const auto& c : m_vtConns) {
            // The list is in accept order: the first pending one is the oldest.
            if (c->IsPending() && !c->IsEvicted() && !c->Done() && nPending++ == 0) oldest = c;
        }
        if (m_limits.nMaxPending <= 0 || nPending < m_limits.nMaxPending) oldest = nullptr;
    }
    if (oldest) oldest->Evict();
    return true;
}

void PeerLoop::AcceptLoop() {
    for (;;) {
        int fds[3] = {m_nStopFd, m_nListenFd, m_nReapFd};
        int r = plat::WaitAnyReadable(fds, 3, -1);
        if (r == 0 || r < 0) break;
        if (r == 2) {
            plat::DrainWake(m_nReapFd);
            ReapConnections(false);
            continue;
        }
        int fd = -1;
        sockaddr_in from{};
        int a = plat::Accept(m_nListenFd, &fd, &from);
        if (a == -EAGAIN || a == -ECONNABORTED) continue;
        if (a != 0) {
            // Out of descriptors (or memory): the listener stays readable, so
            // an immediate retry would only spin. Ended connections may give
            // descriptors back; then wait before the next try.
            if (m_hooks.fnAcceptError) m_hooks.fnAcceptError(-a);
            ReapConnections(false);
            int stop[1] = {m_nStopFd};
            if (plat::WaitAnyReadable(stop, 1, m_limits.nAcceptBackoffMs) == 0) break;
            continue;
        }
        plat::SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        ReapConnections(false);
        if (!MakeRoom()) {
            plat::CloseSocket(fd);
            if (m_hooks.fnOverCapacity) m_hooks.fnOverCapacity(from);
            continue;
        }
        std::shared_ptr<PeerConn> conn = m_hooks.fnNewConn(m_nNextConn++, fd);
        if (!conn || conn->Open() != 0) {
            if (!conn) plat::CloseSocket(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_vtConns.push_back(conn);
        conn->thread = std::thread(&PeerConn::Run, conn.get());
    }
}

}  // namespace peer
