// The relay server for tests: accepting thread, one thread per connection,
// and the session store shared between servers.
//
// A connection's thread alone touches its socket and its two protocol
// sessions. Other threads (another connection echoing into this session, a
// test calling SendPacket or Logout) only queue plain frames and wake it; the
// thread packs and enciphers them at send time, so the cipher stream stays in
// the order the frames leave. Lock order: a session's lock before a
// connection's queue lock; a server's lock is never held while calling out.
#include "tests/peer/relayPeer.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "plat/clock.h"
#include "plat/fd.h"
#include "plat/random.h"
#include "plat/socket.h"
#include "proto/proBuf.h"
#include "proto/proSession.h"

namespace peer {

namespace {

constexpr uint8_t kCmdRelay = 10;
constexpr uint8_t kCmdTransfer = 30;
constexpr uint8_t kKindLogin = 1;
constexpr uint8_t kKindSession = 2;
constexpr uint8_t kKindTransferLogin = 11;
constexpr uint8_t kKindTransferSession = 12;
constexpr uint8_t kVpnControl = 2;
constexpr uint8_t kVpnLogout = 5;
constexpr uint8_t kVpnData = 6;
constexpr char kLogout[] = "logout";
// A hello is at most 65535 bytes; more without a whole record is garbage.
constexpr size_t kHelloMax = 65536 + 4096;

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

void PutU32(std::vector<uint8_t>* v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string AddrText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return Printf("%s:%u", ip, ntohs(a.sin_port));
}

std::string RandomSessionText() {
    unsigned char raw[16];
    if (plat::RandomBytes(raw, sizeof raw) != 0) return {};
    std::string s;
    for (unsigned char c : raw) s += Printf("%02x", c);
    return s;
}

// Reads one string field of a command payload.
std::string ReadString(BUF* pPayload) {
    CKxStringA s = PRO_UnPackString(pPayload);
    return std::string(s.c_str(), s.GetLength());
}

}  // namespace

// ---- sessions ----------------------------------------------------------------

class RelaySession {
public:
    std::string strText;
    std::string strTag;
    std::string strLoginNode;
    std::mutex lock;
    std::vector<std::weak_ptr<RelayConn>> vtConns;
    std::weak_ptr<RelayConn> lastData;
    uint32_t nSendSeq = 0;
    bool bEnded = false;
};

// Sends a tunnel packet to the session's client numbered by the session's
// counter: on pPreferred when it is live, else on the connection that
// delivered a packet last, else on the first live one.
static bool SessionSendPacket(const std::shared_ptr<RelaySession>& session,
                              const std::shared_ptr<RelayConn>& pPreferred, const void* p, size_t n);

// ---- connections ---------------------------------------------------------------

class RelayConn : public std::enable_shared_from_this<RelayConn> {
public:
    RelayConn(RelayServer* pServer, uint64_t nId, int fd) : m_pServer(pServer), m_nId(nId), m_fd(fd) {}
    ~RelayConn();

    int Open() { return plat::OpenWake(&m_nWakeFd); }
    void Run();
    // From Stop: unblocks a send that waits on a full socket.
    void Kill();
    bool Done() const { return m_bDone.load(); }
    uint64_t Id() const { return m_nId; }
    // Still in its hello or first command, with no answer yet.
    bool IsPending() const { return m_bPending.load(); }
    // From the accepting thread: ends a connection still pending, to make room.
    bool IsEvicted() const { return m_bEvict.load(); }
    void Evict() {
        m_bEvict = true;
        plat::Wake(m_nWakeFd);
    }
    // In data mode and not ending: may carry the session's packets.
    bool IsLive() const { return m_bLive.load(); }
    RelayServer* Server() const { return m_pServer; }

    // From any thread. False when the connection no longer sends.
    bool QueueData(std::vector<uint8_t> vtPayload, uint32_t nSeq, uint32_t nLen);
    bool QueueLogout();
    // From any thread: send what is queued, then close.
    void End();

    std::thread thread;

private:
    enum State { kHelloWait, kCommand, kData, kSilent, kEnding };
    struct OutItem {
        int64_t llDue = 0;
        bool bHeld = false;  // a reordered packet waiting for its partner
        bool bCmd = false;
        uint8_t nCode = 0;  // command number or VPN type
        std::vector<uint8_t> vtData;
        std::vector<uint8_t> vtGlue;  // plain bytes sent right behind the frame
        bool bEmit = false;
        RelayEvent::Kind kind = RelayEvent::kError;
        uint32_t nValue = 0;
        uint32_t nValue2 = 0;
        std::string strLine;
        std::vector<std::string> vtFields;
    };

    void Emit(RelayEvent::Kind kind, uint32_t nValue, uint32_t nValue2, std::string strLine,
              std::vector<std::string> vtFields = {});
    void Fail(std::string strLine);
    void OnBytes(const uint8_t* p, int n);
    void ProcessCommands();
    void ProcessVpn();
    void HandleCmd(uint8_t nCmd);
    void HandleLogin(uint8_t nCmd, const std::string& strNode, const RelayBehaviour& bh);
    void HandleSession(uint8_t nCmd, const std::string& strNode, const RelayBehaviour& bh);
    void Refuse(uint8_t nResult, const std::string& strWhy, const RelayBehaviour& bh,
                std::vector<std::string> vtFields = {});
    void HandleVpn(uint8_t nType, const std::vector<uint8_t>& vtPayload);
    void QueueControl(uint32_t nCode, uint32_t a, uint32_t b, uint32_t c, uint32_t d, int nDelayMs);
    void Queue(OutItem item);
    // Sends every item that is due; the due time of the next one (INT64_MAX
    // when none waits).
    int64_t Flush(int64_t llNow);
    // Packs the item; sends what is packed when bLast (or when much waits),
    // then gives the events of what was sent.
    bool SendItem(const OutItem& item, bool bLast = true);
    // Sends what is packed, then gives the events of what was sent.
    bool SendPacked();
    bool SendAll(const uint8_t* p, size_t n);
    bool Attach(const std::shared_ptr<RelaySession>& session);
    void Finish(bool bPeerClosed);

    RelayServer* m_pServer;
    const uint64_t m_nId;
    int m_fd;
    int m_nWakeFd = -1;
    State m_state = kHelloWait;
    std::vector<uint8_t> m_vtHello;
    PRO_SESSION* m_pRecv = nullptr;
    PRO_SESSION* m_pSend = nullptr;
    BUF* m_pPayload = nullptr;
    std::shared_ptr<RelaySession> m_session;
    int m_nFramesRecv = 0;
    int64_t m_llLastActivity = 0;
    uint32_t m_nProbeSerial = 0;
    bool m_bProbeOut = false;
    int64_t m_llProbeSent = 0;

    // The events of frames packed but not yet sent.
    struct PackedEvent {
        RelayEvent::Kind kind = RelayEvent::kError;
        uint32_t nValue = 0;
        uint32_t nValue2 = 0;
        std::string strLine;
        std::vector<std::string> vtFields;
    };
    std::vector<PackedEvent> m_vtPackedEvents;

    std::mutex m_lock;  // m_queue, m_fd against Kill
    std::deque<OutItem> m_queue;
    std::atomic<bool> m_bEndReq{false};
    std::atomic<bool> m_bLive{false};
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bPending{true};
    std::atomic<bool> m_bEvict{false};
    bool m_bFailed = false;
};

RelayConn::~RelayConn() {
    PRO_Free(m_pRecv);
    PRO_Free(m_pSend);
    BUF_Free(m_pPayload);
    if (m_nWakeFd != -1) plat::CloseFd(m_nWakeFd);
}

void RelayConn::Kill() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd != -1) ::shutdown(m_fd, SHUT_RDWR);
}

void RelayConn::Emit(RelayEvent::Kind kind, uint32_t nValue, uint32_t nValue2, std::string strLine,
                     std::vector<std::string> vtFields) {
    if (m_pServer->Config().bQuietData && (kind == RelayEvent::kDataRecv || kind == RelayEvent::kDataSent)) {
        m_pServer->CountOnly(kind);
        return;
    }
    RelayEvent e;
    e.vtFields = std::move(vtFields);
    e.kind = kind;
    e.nConn = m_nId;
    e.nValue = nValue;
    e.nValue2 = nValue2;
    if (m_session) e.strSession = m_session->strTag;
    e.strLine = std::move(strLine);
    m_pServer->Emit(std::move(e));
}

void RelayConn::Fail(std::string strLine) {
    Emit(RelayEvent::kError, 0, 0, std::move(strLine));
    m_bFailed = true;
}

void RelayConn::Queue(OutItem item) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(std::move(item));
    }
    plat::Wake(m_nWakeFd);
}

bool RelayConn::QueueData(std::vector<uint8_t> vtPayload, uint32_t nSeq, uint32_t nLen) {
    if (!IsLive()) return false;
    RelayBehaviour bh = m_pServer->GetBehaviour();
    int64_t llNow = plat::MonotonicMs();
    OutItem item;
    item.llDue = llNow;
    item.nCode = kVpnData;
    item.vtData = std::move(vtPayload);
    item.bEmit = true;
    item.kind = RelayEvent::kDataSent;
    item.nValue = nSeq;
    item.nValue2 = nLen;
    item.strLine = Printf("tunnel packet sent: seq %u, %u bytes", nSeq, nLen);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (bh.bReorder && !m_queue.empty() && m_queue.back().bHeld) {
            // The held packet goes after this one: their numbers arrive swapped.
            OutItem held = std::move(m_queue.back());
            m_queue.pop_back();
            held.bHeld = false;
            held.llDue = llNow;
            m_queue.push_back(std::move(item));
            m_queue.push_back(std::move(held));
        } else {
            if (bh.bReorder) {
                item.bHeld = true;
                item.llDue = llNow + m_pServer->Config().nReorderHoldMs;
            }
            m_queue.push_back(std::move(item));
        }
    }
    plat::Wake(m_nWakeFd);
    return true;
}

bool RelayConn::QueueLogout() {
    if (!IsLive()) return false;
    OutItem item;
    item.llDue = plat::MonotonicMs();
    item.nCode = kVpnLogout;
    item.vtData.assign(kLogout, kLogout + 6);
    item.bEmit = true;
    item.kind = RelayEvent::kLogoutSent;
    item.strLine = "logout sent";
    Queue(std::move(item));
    return true;
}

void RelayConn::End() {
    m_bLive = false;
    m_bEndReq = true;
    plat::Wake(m_nWakeFd);
}

void RelayConn::QueueControl(uint32_t nCode, uint32_t a, uint32_t b, uint32_t c, uint32_t d, int nDelayMs) {
    OutItem item;
    item.llDue = plat::MonotonicMs() + nDelayMs;
    item.nCode = kVpnControl;
    for (uint32_t v : {nCode, a, b, c, d}) PutU32(&item.vtData, v);
    item.bEmit = true;
    item.kind = RelayEvent::kControlSent;
    item.nValue = nCode;
    item.nValue2 = a;
    item.strLine = Printf("delay test sent: code %u, values %u %u %u %u", nCode, a, b, c, d);
    Queue(std::move(item));
}

bool RelayConn::SendAll(const uint8_t* p, size_t n) {
    while (n > 0) {
        long r = plat::Send(m_fd, p, n, false);
        if (r < 0) {
            Fail(Printf("send failed: %s", strerror(static_cast<int>(-r))));
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool RelayConn::SendItem(const OutItem& item, bool bLast) {
    if (m_pServer->GetBehaviour().bSilent) {
        Emit(RelayEvent::kIgnored, item.nCode, 0,
             Printf("silent: %s %u not sent", item.bCmd ? "command" : "VPN frame", item.nCode));
        return !bLast || SendPacked();
    }
    if (!m_pSend) {
        // The first send carries the server's hello; the stream switches to
        // the server's session key right after it.
        m_pSend = PRO_New(nullptr, 1, 0, "127.0.0.1", "velmio-relay-peer", "test", "en", "1.0");
        if (!m_pSend || PRO_ToBuffer(m_pSend) != 0) {
            Fail("cannot make the server's hello");
            return false;
        }
    }
    int r = item.bCmd
                ? PRO_PackCmd(m_pSend, item.nCode, item.vtData.data(), static_cast<int>(item.vtData.size()))
                : PRO_PackVpn(m_pSend, item.nCode, item.vtData.data(), static_cast<int>(item.vtData.size()));
    if (r == 0 && !item.vtGlue.empty()) {
        BUF* b = m_pSend->pBuf;
        const int nAt = BUF_Len(b);
        r = BUF_Append(b, item.vtGlue.data(), static_cast<int>(item.vtGlue.size()));
        if (r == 0) PRO_Encrypt(&m_pSend->cipher, BUF_Data(b) + nAt, static_cast<int>(item.vtGlue.size()));
    }
    if (r != 0) {
        Fail(Printf("cannot pack %s %u", item.bCmd ? "command" : "VPN frame", item.nCode));
        return false;
    }
    if (item.bEmit) {
        PackedEvent e;
        e.kind = item.kind;
        e.nValue = item.nValue;
        e.nValue2 = item.nValue2;
        e.strLine = item.strLine;
        e.vtFields = item.vtFields;
        m_vtPackedEvents.push_back(std::move(e));
    }
    // The frames of one flush go out in one send.
    constexpr int kFlushBytes = 256 * 1024;
    if (!bLast && BUF_Len(m_pSend->pBuf) < kFlushBytes) return true;
    return SendPacked();
}

bool RelayConn::SendPacked() {
    if (!m_pSend || BUF_Len(m_pSend->pBuf) == 0) return true;
    bool bOk = SendAll(BUF_Data(m_pSend->pBuf), static_cast<size_t>(BUF_Len(m_pSend->pBuf)));
    BUF_Reset(m_pSend->pBuf);
    std::vector<PackedEvent> events;
    events.swap(m_vtPackedEvents);
    if (!bOk) return false;
    m_llLastActivity = plat::MonotonicMs();
    for (PackedEvent& e : events)
        Emit(e.kind, e.nValue, e.nValue2, std::move(e.strLine), std::move(e.vtFields));
    return true;
}

int64_t RelayConn::Flush(int64_t llNow) {
    for (;;) {
        OutItem item;
        bool bLast;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_queue.empty()) return INT64_MAX;
            if (m_queue.front().llDue > llNow) return m_queue.front().llDue;
            item = std::move(m_queue.front());
            m_queue.pop_front();
            bLast = m_queue.empty() || m_queue.front().llDue > llNow;
        }
        if (!SendItem(item, bLast)) return INT64_MAX;
    }
}

bool RelayConn::Attach(const std::shared_ptr<RelaySession>& session) {
    std::lock_guard<std::mutex> lock(session->lock);
    if (session->bEnded) return false;
    session->vtConns.push_back(weak_from_this());
    m_session = session;
    return true;
}

void RelayConn::Finish(bool bPeerClosed) {
    m_bLive = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        plat::CloseFd(m_fd);
        m_fd = -1;
        m_queue.clear();
    }
    if (m_session) {
        std::lock_guard<std::mutex> lock(m_session->lock);
        auto& v = m_session->vtConns;
        v.erase(std::remove_if(v.begin(), v.end(),
                               [this](const std::weak_ptr<RelayConn>& w) {
                                   auto c = w.lock();
                                   return !c || c.get() == this;
                               }),
                v.end());
    }
    Emit(RelayEvent::kClosed, bPeerClosed ? 1 : 0, 0,
         bPeerClosed ? "connection closed by the client (it leaves its session)" : "connection closed");
    m_bDone = true;
    m_pServer->ConnectionDone();
}

void RelayConn::Run() {
    const RelayConfig& cfg = m_pServer->Config();
    Emit(RelayEvent::kAccepted, 0, 0, "connection accepted");
    m_llLastActivity = plat::MonotonicMs();
    // The hello and the first command must be in by then: a peer that sends
    // slowly or not at all cannot hold a connection for good.
    const int64_t llHandshakeEnd = cfg.nHandshakeMs > 0 ? m_llLastActivity + cfg.nHandshakeMs : INT64_MAX;
    std::vector<uint8_t> vtBuf(16384);
    bool bPeerClosed = false;
    bool bShutWr = false;
    int64_t llDrainEnd = 0;
    while (!m_bFailed) {
        int64_t llNow = plat::MonotonicMs();
        if (m_bEndReq && m_state != kEnding) {
            m_state = kEnding;
            m_bLive = false;
        }
        if (m_bPending) {
            if (m_bEvict) {
                Emit(RelayEvent::kHandshakeTimeout, 1, 0,
                     "pushed out by newer connections before its first command");
                break;
            }
            if (llNow >= llHandshakeEnd) {
                Emit(RelayEvent::kHandshakeTimeout, 0, 0,
                     Printf("no hello and first command within %d ms", cfg.nHandshakeMs));
                break;
            }
        }
        int64_t llNext = Flush(llNow);
        if (m_bFailed) break;
        if (m_bPending) llNext = std::min(llNext, llHandshakeEnd);
        if (m_state == kEnding && !bShutWr && llNext == INT64_MAX) {
            plat::ShutdownSend(m_fd);
            bShutWr = true;
            llDrainEnd = llNow + cfg.nDrainMs;
        }
        if (bShutWr) {
            if (llNow >= llDrainEnd) break;
            llNext = std::min(llNext, llDrainEnd);
        }
        if (m_state == kData && cfg.nProbeIdleMs > 0 && !m_pServer->GetBehaviour().bSilent) {
            int64_t llProbe = m_llLastActivity + cfg.nProbeIdleMs;
            if (llNow >= llProbe) {
                // The server's own delay test, which also keeps an idle
                // connection alive.
                m_nProbeSerial++;
                m_bProbeOut = true;
                m_llProbeSent = llNow;
                m_llLastActivity = llNow;
                QueueControl(2, m_nProbeSerial, static_cast<uint32_t>(llNow), 0, 0, 0);
                continue;
            }
            llNext = std::min(llNext, llProbe);
        }
        int nTimeout =
            llNext == INT64_MAX ? -1 : static_cast<int>(std::min<int64_t>(llNext - llNow, INT_MAX));
        int fds[3] = {m_pServer->StopFd(), m_fd, m_nWakeFd};
        int r = plat::WaitAnyReadable(fds, 3, nTimeout);
        if (r < 0) {
            Fail(Printf("poll failed: %s", strerror(-r)));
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
            if (m_state != kEnding) Fail(Printf("receive failed: %s", strerror(static_cast<int>(-n))));
            break;
        }
        if (m_state == kEnding || m_state == kSilent) continue;  // read and dropped
        OnBytes(vtBuf.data(), static_cast<int>(n));
    }
    Finish(bPeerClosed);
}

void RelayConn::OnBytes(const uint8_t* p, int n) {
    if (m_state == kHelloWait) {
        // A hello may arrive in pieces: keep the bytes until it is whole.
        m_vtHello.insert(m_vtHello.end(), p, p + n);
        int nResult = 0;
        m_pRecv = PRO_FromBuffer(nullptr, m_vtHello.data(), static_cast<int>(m_vtHello.size()), &nResult);
        if (!m_pRecv) {
            if (nResult == PRO_HELLO_MORE && m_vtHello.size() < kHelloMax) return;
            Fail(Printf("bad hello (check %d)", nResult));
            return;
        }
        m_vtHello.clear();
        m_vtHello.shrink_to_fit();
        Emit(RelayEvent::kHello, m_pRecv->nClientType, 0,
             Printf("hello: client type %u, version \"%s\", channel \"%s\", user %u, language \"%.2s\"",
                    m_pRecv->nClientType, m_pRecv->szVersion, m_pRecv->szChannel, m_pRecv->nUserId,
                    m_pRecv->szLang));
        m_state = kCommand;
        m_pPayload = BUF_New(2048);
        if (!m_pPayload) {
            Fail("out of memory");
            return;
        }
        ProcessCommands();
        return;
    }
    if (PRO_RecvData(m_pRecv, p, n) != 0) {
        Fail("out of memory");
        return;
    }
    if (m_state == kCommand)
        ProcessCommands();
    else if (m_state == kData)
        ProcessVpn();
}

void RelayConn::ProcessCommands() {
    while (m_state == kCommand && !m_bFailed) {
        uint8_t nCmd = 0;
        int r = PRO_UnPackCmd(m_pRecv, &nCmd, m_pPayload);
        if (r == 1) return;
        if (r < 0) {
            Fail("bad command frame");
            return;
        }
        HandleCmd(nCmd);
        if (m_state != kCommand) m_bPending = false;  // answered, refused or made silent
    }
    // Bytes after the answered command are VPN frames.
    if (m_state == kData) ProcessVpn();
}

void RelayConn::ProcessVpn() {
    while (m_state == kData && !m_bFailed && !m_bEndReq && m_pRecv->pBuf) {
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
            Fail(Printf("bad VPN frame (length %d, type %d)", nLen, nType));
            return;
        }
        const uint8_t* pFrame = BUF_Data(pBuf);
        std::vector<uint8_t> vtPayload(pFrame + PRO_VPN_HEADER_LEN, pFrame + nLen);
        BUF_Consume(pBuf, nLen);
        HandleVpn(static_cast<uint8_t>(nType), vtPayload);
    }
}

void RelayConn::HandleCmd(uint8_t nCmd) {
    RelayBehaviour bh = m_pServer->GetBehaviour();
    if (bh.bSilent) {
        Emit(RelayEvent::kIgnored, nCmd, 0, Printf("silent: command %u left unanswered", nCmd));
        m_state = kSilent;
        return;
    }
    if (nCmd != kCmdRelay && nCmd != kCmdTransfer) {
        Emit(RelayEvent::kIgnored, nCmd, 0, Printf("unknown command %u ignored", nCmd));
        return;
    }
    uint32_t nKind = BUF_Len(m_pPayload) >= 1 ? BUF_ReadInt(m_pPayload, 1) : 255;
    bool bTransfer = nCmd == kCmdTransfer;
    bool bLogin = nKind == (bTransfer ? kKindTransferLogin : kKindLogin);
    bool bSession = nKind == (bTransfer ? kKindTransferSession : kKindSession);
    if (!bLogin && !bSession) {
        Refuse(kRelayBadRequest, Printf("command %u with first byte %u", nCmd, nKind), bh);
        return;
    }
    std::string strNode;
    if (bTransfer) {
        strNode = ReadString(m_pPayload);
        sockaddr_in a{};
        if (!ParseHostPort(strNode, &a)) {
            Refuse(kRelayBadRequest, Printf("command %u: unreadable login node address", nCmd), bh);
            return;
        }
    }
    if (bLogin)
        HandleLogin(nCmd, strNode, bh);
    else
        HandleSession(nCmd, strNode, bh);
}

void RelayConn::HandleLogin(uint8_t nCmd, const std::string& strNode, const RelayBehaviour& bh) {
    const RelayConfig& cfg = m_pServer->Config();
    std::string strUser = ReadString(m_pPayload);
    std::string strPass = ReadString(m_pPayload);
    std::string strConnectData = ReadString(m_pPayload);
    std::string strRang = ReadString(m_pPayload);
    std::string strProfession = ReadString(m_pPayload);
    std::string strNodeId = ReadString(m_pPayload);
    std::vector<std::string> vtFields = {strUser, strConnectData, strRang, strProfession, strNodeId};
    // Login texts may carry tokens: the log shows them as tags only.
    std::string strWho =
        Printf("user %s pass <%zu bytes> connect_data %s rang %s profession %s node_id %s",
               SessionTag(strUser).c_str(), strPass.size(), SessionTag(strConnectData).c_str(),
               SessionTag(strRang).c_str(), SessionTag(strProfession).c_str(), SessionTag(strNodeId).c_str());
    if (bh.bRefuseLogin) {
        Refuse(kRelayLoginRefused, "login refused (switch): " + strWho, bh, vtFields);
        return;
    }
    if (!cfg.strUser.empty() && (strUser != cfg.strUser || strPass != cfg.strPass)) {
        Refuse(kRelayLoginRefused, "login refused, wrong user or password: " + strWho, bh, vtFields);
        return;
    }
    std::string strLoginNode = nCmd == kCmdTransfer ? strNode : m_pServer->Address();
    std::string strText = cfg.fnNewSession ? cfg.fnNewSession() : RandomSessionText();
    std::shared_ptr<RelaySession> session;
    if (!strText.empty()) session = m_pServer->Store().Create(strText, strLoginNode);
    if (!session || !Attach(session)) {
        Refuse(kRelayLoginRefused, "login refused, no new session text: " + strWho, bh, vtFields);
        return;
    }

    Json::Value root(Json::objectValue);
    root["vpn"] = m_pServer->VpnSettings();
    Json::StreamWriterBuilder wb;
    wb["indentation"] = "";
    std::string strConfig = Json::writeString(wb, root);

    // Answer: result 0, session, config, tunnel address, DNS 1, DNS 2.
    BUF* pOut = BUF_New(0);
    uint8_t byResult = kRelayAccepted;
    uint32_t addrs[3] = {m_pServer->TunnelAddr(), m_pServer->Dns1(), m_pServer->Dns2()};
    bool bOk = pOut && BUF_Append(pOut, &byResult, 1) == 0 && BUF_AppendStr(pOut, strText.c_str()) == 0 &&
               BUF_AppendStr(pOut, strConfig.c_str()) == 0 && BUF_Append(pOut, addrs, sizeof addrs) == 0;
    OutItem item;
    if (bOk) item.vtData.assign(BUF_Data(pOut), BUF_Data(pOut) + BUF_Len(pOut));
    BUF_Free(pOut);
    if (!bOk) {
        Fail("out of memory");
        return;
    }
    item.llDue = plat::MonotonicMs() + bh.nDelayMs;
    item.bCmd = true;
    item.nCode = kCmdRelay;
    item.bEmit = true;
    item.kind = RelayEvent::kLogin;
    item.nValue = nCmd;
    item.strLine = Printf("login accepted (command %u, login node %s): %s; session %s", nCmd,
                          strLoginNode.c_str(), strWho.c_str(), session->strTag.c_str());
    item.vtFields = std::move(vtFields);
    item.vtGlue = bh.vtGlueAfterLogin;
    m_state = kData;
    Queue(std::move(item));
    // Only now may other threads queue packets: they must follow the answer.
    if (!m_bEndReq) m_bLive = true;
}

void RelayConn::HandleSession(uint8_t nCmd, const std::string& strNode, const RelayBehaviour& bh) {
    std::string strText = ReadString(m_pPayload);
    std::string strTag = SessionTag(strText);
    if (bh.bRefuseSession) {
        Refuse(kRelaySessionRefused, "session " + strTag + " refused (switch)", bh);
        return;
    }
    std::shared_ptr<RelaySession> session = m_pServer->Store().Find(strText);
    if (!session) {
        Refuse(kRelaySessionRefused, "unknown session " + strTag, bh);
        return;
    }
    if (nCmd == kCmdTransfer && session->strLoginNode != strNode) {
        Refuse(kRelaySessionRefused,
               "session " + strTag + " belongs to login node " + session->strLoginNode + ", not " + strNode,
               bh);
        return;
    }
    if (!Attach(session)) {
        Refuse(kRelaySessionRefused, "session " + strTag + " has ended", bh);
        return;
    }
    OutItem item;
    item.llDue = plat::MonotonicMs() + bh.nDelayMs;
    item.bCmd = true;
    item.nCode = kCmdRelay;
    item.vtData.push_back(kRelayAccepted);
    item.bEmit = true;
    item.kind = RelayEvent::kSessionJoined;
    item.nValue = nCmd;
    item.strLine = Printf("session %s joined (command %u)", strTag.c_str(), nCmd);
    m_state = kData;
    Queue(std::move(item));
    // Only now may other threads queue packets: they must follow the answer.
    if (!m_bEndReq) m_bLive = true;
}

void RelayConn::Refuse(uint8_t nResult, const std::string& strWhy, const RelayBehaviour& bh,
                       std::vector<std::string> vtFields) {
    OutItem item;
    item.vtFields = std::move(vtFields);
    item.llDue = plat::MonotonicMs() + bh.nDelayMs;
    item.bCmd = true;
    item.nCode = kCmdRelay;
    item.vtData.push_back(nResult);
    item.bEmit = true;
    item.kind = RelayEvent::kRefused;
    item.nValue = nResult;
    item.strLine = Printf("refused with %u: %s", nResult, strWhy.c_str());
    Queue(std::move(item));
    // A refused connection is closed once the answer is out.
    m_state = kEnding;
}

void RelayConn::HandleVpn(uint8_t nType, const std::vector<uint8_t>& vtPayload) {
    RelayBehaviour bh = m_pServer->GetBehaviour();
    int64_t llNow = plat::MonotonicMs();
    m_llLastActivity = llNow;
    if (bh.nCloseAfterFrames > 0 && ++m_nFramesRecv >= bh.nCloseAfterFrames && m_pServer->TakeCloseSwitch()) {
        Fail(Printf("closing after %d frames (switch)", m_nFramesRecv));
        return;
    }
    if (nType == kVpnControl) {
        uint32_t v[5] = {};
        for (size_t i = 0; i < 5 && 4 * i + 4 <= vtPayload.size(); ++i) v[i] = GetU32(&vtPayload[4 * i]);
        Emit(RelayEvent::kControlRecv, v[0], v[1],
             Printf("delay test received: code %u, values %u %u %u %u", v[0], v[1], v[2], v[3], v[4]));
        if (bh.bSilent) return;
        if (v[0] == 5) {
            // The client's test: echo its stamp with a value of ours, which
            // the client returns with code 7.
            QueueControl(6, v[1], static_cast<uint32_t>(llNow), 0, 0, bh.nDelayMs);
        } else if (v[0] == 7) {
            QueueControl(8, v[1], v[2], v[3], v[4], bh.nDelayMs);
        } else if (v[0] == 3) {
            if (m_bProbeOut && v[1] == m_nProbeSerial) {
                m_bProbeOut = false;
                uint32_t nRtt = static_cast<uint32_t>(llNow - m_llProbeSent);
                Emit(RelayEvent::kProbeAnswered, nRtt, v[1],
                     Printf("own delay test %u answered after %u ms", v[1], nRtt));
            }
            // The server's own test ends with 4, as the client's ends with 8.
            QueueControl(4, v[1], v[2], v[3], v[4], bh.nDelayMs);
        }
        return;
    }
    if (nType == kVpnData) {
        if (vtPayload.size() < 4) {
            Emit(RelayEvent::kIgnored, nType, 0, "tunnel frame without a sequence number ignored");
            return;
        }
        uint32_t nLen = static_cast<uint32_t>(vtPayload.size() - 4);
        uint32_t nSeq = GetU32(&vtPayload[nLen]);
        Emit(RelayEvent::kDataRecv, nSeq, nLen,
             Printf("tunnel packet received: seq %u, %u bytes", nSeq, nLen));
        {
            std::lock_guard<std::mutex> lock(m_session->lock);
            m_session->lastData = weak_from_this();
        }
        const RelayConfig& cfg = m_pServer->Config();
        if (cfg.packetMode == PacketMode::kEcho)
            SessionSendPacket(m_session, shared_from_this(), vtPayload.data(), nLen);
        else if (cfg.packetMode == PacketMode::kCallback && cfg.fnPacket)
            cfg.fnPacket(m_session->strText, vtPayload.data(), nLen, nSeq);
        return;
    }
    if (nType == kVpnLogout && vtPayload.size() == 6 && memcmp(vtPayload.data(), kLogout, 6) == 0) {
        Emit(RelayEvent::kLogoutRecv, 0, 0, "logout received: the session ends");
        m_pServer->Store().EndSession(m_session, false);
        return;
    }
    Emit(RelayEvent::kIgnored, nType, 0,
         Printf("VPN frame of type %u (%zu bytes) ignored", nType, vtPayload.size()));
}

// ---- session sends -------------------------------------------------------------

static bool SessionSendPacket(const std::shared_ptr<RelaySession>& session,
                              const std::shared_ptr<RelayConn>& pPreferred, const void* p, size_t n) {
    std::lock_guard<std::mutex> lock(session->lock);
    if (session->bEnded) return false;
    std::shared_ptr<RelayConn> conn;
    if (pPreferred && pPreferred->IsLive()) conn = pPreferred;
    if (!conn) {
        auto last = session->lastData.lock();
        if (last && last->IsLive()) conn = last;
    }
    for (size_t i = 0; !conn && i < session->vtConns.size(); ++i) {
        auto c = session->vtConns[i].lock();
        if (c && c->IsLive()) conn = c;
    }
    if (!conn) return false;
    // The number is taken under the session's lock together with the
    // queueing, so numbers leave each connection in ascending order.
    uint32_t nSeq = session->nSendSeq;
    const int64_t nSkip = conn->Server()->GetBehaviour().nSkipSeq;
    if (nSkip >= 0 && nSeq == static_cast<uint32_t>(nSkip)) nSeq = ++session->nSendSeq;
    std::vector<uint8_t> vtPayload(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    PutU32(&vtPayload, nSeq);
    if (!conn->QueueData(std::move(vtPayload), nSeq, static_cast<uint32_t>(n))) return false;
    session->nSendSeq++;
    return true;
}

// ---- store -----------------------------------------------------------------------

RelaySessionStore::RelaySessionStore() = default;
RelaySessionStore::~RelaySessionStore() = default;

std::shared_ptr<RelaySession> RelaySessionStore::Create(const std::string& strSession,
                                                        const std::string& strLoginNode) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& s : m_vtSessions)
        if (s->strText == strSession) return nullptr;
    auto session = std::make_shared<RelaySession>();
    session->strText = strSession;
    session->strTag = SessionTag(strSession);
    session->strLoginNode = strLoginNode;
    m_vtSessions.push_back(session);
    return session;
}

std::shared_ptr<RelaySession> RelaySessionStore::Find(const std::string& strSession) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& s : m_vtSessions)
        if (s->strText == strSession) return s;
    return nullptr;
}

bool RelaySessionStore::Has(const std::string& strSession) const {
    return Find(strSession) != nullptr;
}

size_t RelaySessionStore::Count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vtSessions.size();
}

size_t RelaySessionStore::ConnectionCount(const std::string& strSession) const {
    auto session = Find(strSession);
    if (!session) return 0;
    std::lock_guard<std::mutex> lock(session->lock);
    size_t n = 0;
    for (const auto& w : session->vtConns) {
        auto c = w.lock();
        if (c && c->IsLive()) n++;
    }
    return n;
}

bool RelaySessionStore::SendPacket(const std::string& strSession, const void* p, size_t n) {
    auto session = Find(strSession);
    return session && SessionSendPacket(session, nullptr, p, n);
}

bool RelaySessionStore::Logout(const std::string& strSession) {
    auto session = Find(strSession);
    if (!session) return false;
    EndSession(session, true);
    return true;
}

void RelaySessionStore::EndSession(const std::shared_ptr<RelaySession>& session, bool bSendLogout) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_vtSessions.erase(std::remove(m_vtSessions.begin(), m_vtSessions.end(), session),
                           m_vtSessions.end());
    }
    std::vector<std::shared_ptr<RelayConn>> vtConns;
    {
        std::lock_guard<std::mutex> lock(session->lock);
        if (session->bEnded) return;
        session->bEnded = true;
        for (const auto& w : session->vtConns)
            if (auto c = w.lock()) vtConns.push_back(c);
        if (bSendLogout) {
            std::shared_ptr<RelayConn> conn = session->lastData.lock();
            if (!conn || !conn->IsLive()) {
                conn = nullptr;
                for (const auto& c : vtConns)
                    if (c->IsLive()) {
                        conn = c;
                        break;
                    }
            }
            if (conn) conn->QueueLogout();
        }
    }
    for (const auto& c : vtConns) c->End();
}

// ---- server ----------------------------------------------------------------------

RelayServer::RelayServer(RelayConfig config, std::shared_ptr<RelaySessionStore> store)
    : m_config(std::move(config)), m_store(store ? std::move(store) : std::make_shared<RelaySessionStore>()) {
    m_strVpn = m_config.strVpn;
}

RelayServer::~RelayServer() {
    Stop();
}

int RelayServer::Start() {
    if (m_bStarted) return -EALREADY;
    if (!ParseHostPort(m_config.strListen, &m_addr)) return -EINVAL;
    if (plat::ParseIPv4(m_config.strTunnelAddr.c_str(), &m_nTunnelAddr) != 0 ||
        plat::ParseIPv4(m_config.strDns1.c_str(), &m_nDns1) != 0 ||
        plat::ParseIPv4(m_config.strDns2.c_str(), &m_nDns2) != 0)
        return -EINVAL;
    plat::IgnoreSigpipe();
    int r = plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &m_nListenFd);
    if (r != 0) return r;
    plat::SetIntOption(m_nListenFd, SOL_SOCKET, SO_REUSEADDR, 1);
    if ((r = plat::Bind(m_nListenFd, m_addr)) != 0 || (r = plat::Listen(m_nListenFd, 512)) != 0 ||
        (r = plat::LocalAddress(m_nListenFd, &m_addr)) != 0 || (r = plat::OpenWake(&m_nStopFd)) != 0 ||
        (r = plat::OpenWake(&m_nReapFd)) != 0) {
        plat::CloseFd(m_nListenFd);
        m_nListenFd = -1;
        if (m_nStopFd != -1) plat::CloseFd(m_nStopFd);
        m_nStopFd = -1;
        return r;
    }
    m_nPort = ntohs(m_addr.sin_port);
    m_bStarted = true;
    RelayEvent e;
    e.kind = RelayEvent::kListening;
    e.nValue = m_nPort;
    e.strLine = "listening on " + Address();
    Emit(std::move(e));
    m_thread = std::thread(&RelayServer::AcceptLoop, this);
    return 0;
}

void RelayServer::Stop() {
    if (!m_bStarted) return;
    m_bStarted = false;
    plat::Wake(m_nStopFd);
    m_thread.join();
    ReapConnections(true);
    plat::CloseFd(m_nListenFd);
    m_nListenFd = -1;
    plat::CloseFd(m_nStopFd);
    m_nStopFd = -1;
    plat::CloseFd(m_nReapFd);
    m_nReapFd = -1;
}

void RelayServer::ConnectionDone() {
    plat::Wake(m_nReapFd);
}

void RelayServer::ReapConnections(bool bAll) {
    std::vector<std::shared_ptr<RelayConn>> vtEnded;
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

bool RelayServer::MakeRoom() {
    std::shared_ptr<RelayConn> oldest;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_config.nMaxConnections > 0 && m_vtConns.size() >= static_cast<size_t>(m_config.nMaxConnections))
            return false;
        int nPending = 0;
        for (const auto& c : m_vtConns) {
            // The list is in accept order: the first pending one is the oldest.
            if (c->IsPending() && !c->IsEvicted() && !c->Done() && nPending++ == 0) oldest = c;
        }
        if (m_config.nMaxPending <= 0 || nPending < m_config.nMaxPending) oldest = nullptr;
    }
    if (oldest) oldest->Evict();
    return true;
}

void RelayServer::AcceptLoop() {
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
        sockaddr_in peer{};
        int a = plat::Accept(m_nListenFd, &fd, &peer);
        if (a == -EAGAIN || a == -ECONNABORTED) continue;
        if (a != 0) {
            // Out of descriptors (or memory): the listener stays readable, so
            // an immediate retry would only spin. Ended connections may give
            // descriptors back; then wait before the next try.
            RelayEvent e;
            e.kind = RelayEvent::kAcceptError;
            e.nValue = static_cast<uint32_t>(-a);
            e.strLine =
                Printf("accept failed: %s; next try in %d ms", strerror(-a), m_config.nAcceptBackoffMs);
            Emit(std::move(e));
            ReapConnections(false);
            int stop[1] = {m_nStopFd};
            if (plat::WaitAnyReadable(stop, 1, m_config.nAcceptBackoffMs) == 0) break;
            continue;
        }
        plat::SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        ReapConnections(false);
        if (!MakeRoom()) {
            plat::CloseSocket(fd);
            RelayEvent e;
            e.kind = RelayEvent::kOverCapacity;
            e.strLine = Printf("connection from %s closed: %d connections are open", AddrText(peer).c_str(),
                               m_config.nMaxConnections);
            Emit(std::move(e));
            continue;
        }
        auto conn = std::make_shared<RelayConn>(this, m_nNextConn++, fd);
        if (conn->Open() != 0) {
            plat::CloseSocket(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_vtConns.push_back(conn);
        conn->thread = std::thread(&RelayConn::Run, conn.get());
    }
}

std::string RelayServer::Address() const {
    return AddrText(m_addr);
}

void RelayServer::SetBehaviour(const RelayBehaviour& behaviour) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_behaviour = behaviour;
}

bool RelayServer::TakeCloseSwitch() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_behaviour.bCloseOnce) return true;
    if (m_behaviour.nCloseAfterFrames <= 0) return false;
    m_behaviour.nCloseAfterFrames = 0;
    return true;
}

RelayBehaviour RelayServer::GetBehaviour() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_behaviour;
}

void RelayServer::SetVpnSettings(const std::string& strVpn) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_strVpn = strVpn;
}

std::string RelayServer::VpnSettings() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_strVpn;
}

void RelayServer::Emit(RelayEvent event) {
    if (event.nConn)
        event.strLine = Printf("[%llu] ", static_cast<unsigned long long>(event.nConn)) + event.strLine;
    RelayEvent logged;
    if (m_config.fnLog) logged = event;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (event.kind >= 0 && event.kind < RelayEvent::kKindCount) m_vtCounts[event.kind]++;
        m_dqEvents.push_back(std::move(event));
        // A server that runs for long keeps a recent window, not its whole life.
        const size_t nKeep = m_config.nEventWindow > 0 ? m_config.nEventWindow : 1;
        while (m_dqEvents.size() > nKeep) {
            m_dqEvents.pop_front();
            m_nFirstEvent++;
        }
    }
    m_cvEvents.notify_all();
    if (m_config.fnLog) {
        std::lock_guard<std::mutex> lock(m_logLock);
        m_config.fnLog(logged);
    }
}

void RelayServer::CountOnly(RelayEvent::Kind kind) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (kind >= 0 && kind < RelayEvent::kKindCount) m_vtCounts[kind]++;
}

std::vector<RelayEvent> RelayServer::Events() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::vector<RelayEvent>(m_dqEvents.begin(), m_dqEvents.end());
}

uint64_t RelayServer::Count(RelayEvent::Kind kind) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return kind >= 0 && kind < RelayEvent::kKindCount ? m_vtCounts[kind] : 0;
}

size_t RelayServer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vtConns.size();
}

bool RelayServer::WaitEvent(const std::function<bool(const RelayEvent&)>& pred, int ms,
                            RelayEvent* out) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(m_lock);
    uint64_t nSeen = m_nFirstEvent;  // number of the next event to look at
    for (;;) {
        if (nSeen < m_nFirstEvent) nSeen = m_nFirstEvent;  // passed out of the window unseen
        for (; nSeen < m_nFirstEvent + m_dqEvents.size(); ++nSeen) {
            const RelayEvent& e = m_dqEvents[static_cast<size_t>(nSeen - m_nFirstEvent)];
            if (pred(e)) {
                if (out) *out = e;
                return true;
            }
        }
        if (m_cvEvents.wait_until(lock, deadline) == std::cv_status::timeout &&
            nSeen == m_nFirstEvent + m_dqEvents.size())
            return false;
    }
}

// ---- helpers -------------------------------------------------------------------

std::string SessionTag(const std::string& strSession) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : strSession) {
        h ^= c;
        h *= 16777619u;
    }
    return Printf("#%08x/%zu", h, strSession.size());
}

bool ParseHostPort(const std::string& strText, sockaddr_in* pAddr) {
    size_t nColon = strText.rfind(':');
    if (nColon == std::string::npos) return false;
    std::string strHost = strText.substr(0, nColon);
    std::string strPort = strText.substr(nColon + 1);
    if (strPort.empty() || strPort.size() > 5 ||
        !std::all_of(strPort.begin(), strPort.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long nPort = std::stoul(strPort);
    if (nPort > 65535) return false;
    // Four decimal parts only: inet_aton would also take "1" or "0x7f.1".
    int nParts = 0, nDigits = 0, nValue = 0;
    for (char c : strHost) {
        if (c == '.') {
            if (nDigits == 0) return false;
            nParts++;
            nDigits = nValue = 0;
        } else if (c >= '0' && c <= '9') {
            if (++nDigits > 3 || (nValue = nValue * 10 + (c - '0')) > 255) return false;
        } else {
            return false;
        }
    }
    if (nDigits == 0 || nParts != 3) return false;
    uint32_t nAddr = 0;
    if (plat::ParseIPv4(strHost.c_str(), &nAddr) != 0) return false;
    *pAddr = sockaddr_in{};
    pAddr->sin_family = AF_INET;
    pAddr->sin_addr.s_addr = nAddr;
    pAddr->sin_port = htons(static_cast<uint16_t>(nPort));
    return true;
}

}  // namespace peer
