// The relay server for tests: the relay's commands and VPN frames on the
// shared connection loop (peerLoop.h), and the session store shared between
// servers.
//
// Other threads than a connection's own (another connection echoing into
// this session, a test calling SendPacket or Logout) only queue plain frames
// on it. Lock order: a session's lock before a connection's queue lock; a
// server's lock is never held while calling out.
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

// Answers logins and session joins, then carries tunnel packets and delay tests as VPN frames. A
// connection moves from OnCommand through HandleCmd to HandleLogin or HandleSession, which attach
// it to a RelaySession, switch it to VPN frames, queue the answer and only then mark it live.
// Outgoing packets go through SessionSendPacket, which picks a live connection and numbers the
// packet under the session's lock. Sessions live in a RelaySessionStore that several servers can
// share. RelayBehaviour, copied from the server when a decision is due, lets a test make the
// server refuse, delay, reorder, skip or fall silent.
constexpr uint8_t kCmdRelay = 10;
constexpr uint8_t kCmdTransfer = 30;
constexpr uint8_t kKindLogin = 1;
constexpr uint8_t kKindSession = 2;
// The transfer command has its own pair of first bytes: command 10 goes with 1 or 2, command 30
// with 11 or 12.
constexpr uint8_t kKindTransferLogin = 11;
constexpr uint8_t kKindTransferSession = 12;
constexpr uint8_t kVpnControl = 2;
constexpr uint8_t kVpnLogout = 5;
constexpr uint8_t kVpnData = 6;
constexpr char kLogout[] = "logout";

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
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01. GetU32 reads the same order.
    for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string RandomSessionText() {
    unsigned char raw[16];
    // An empty text tells HandleLogin that there were no random bytes, and it then refuses the
    // login. Otherwise 16 bytes give 32 hex characters.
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
    // The three texts are set in Create before the session enters the store and do not change
    // afterwards, so they are read without the lock.
    std::string strText;
    std::string strTag;
    std::string strLoginNode;
    // Guards the members below: vtConns, lastData, nSendSeq and bEnded.
    std::mutex lock;
    // Weak, because an attached connection holds its session by shared_ptr: strong references both
    // ways would keep both alive for ever.
    std::vector<std::weak_ptr<RelayConn>> vtConns;
    std::weak_ptr<RelayConn> lastData;
    // The next number to send, one counter for all connections of the session.
    uint32_t nSendSeq = 0;
    // Goes from false to true once, in EndSession. Attach and SessionSendPacket test it under the
    // lock, so no connection joins and no packet is numbered after the end.
    bool bEnded = false;
};

// Sends a tunnel packet to the session's client numbered by the session's
// counter: on pPreferred when it is live, else on the connection that
// delivered a packet last, else on the first live one.
static bool SessionSendPacket(const std::shared_ptr<RelaySession>& session,
                              const std::shared_ptr<RelayConn>& pPreferred, const void* p, size_t n);

// ---- connections ---------------------------------------------------------------

class RelayConn : public PeerConn {
public:
    RelayConn(RelayServer* pServer, PeerLoop* pLoop, uint64_t nId, int fd)
        : PeerConn(pLoop, nId, fd, "velmio-relay-peer"), m_pServer(pServer) {}

    // In data mode and not ending: may carry the session's packets.
    bool IsLive() const { return m_bLive.load(); }
    RelayServer* Server() const { return m_pServer; }

    // From any thread. False when the connection no longer sends.
    bool QueueData(std::vector<uint8_t> vtPayload, uint32_t nSeq, uint32_t nLen);
    bool QueueLogout();
    // From any thread: send what is queued, then close.
    void End() {
        // Cleared first, so that SessionSendPacket passes over this connection from here on.
        m_bLive = false;
        PeerConn::End();
    }

private:
    bool OnStart() override;
    void OnHello() override;
    void OnCommand(uint8_t nCmd) override;
    void OnVpn(uint8_t nType, const std::vector<uint8_t>& vtPayload) override;
    bool Withhold(const OutFrame& frame) override;
    void OnSent(SentNote note) override;
    int64_t Tick(int64_t llNow) override;
    void OnEnding() override { m_bLive = false; }
    void OnHandshakeTimeout(bool bEvicted, int nHandshakeMs) override;
    void OnError(uint32_t nValue, const std::string& strLine) override;
    void OnClosed(bool bPeerClosed) override;

    std::shared_ptr<RelayConn> Self() { return std::static_pointer_cast<RelayConn>(shared_from_this()); }
    // In data mode and not ending.
    bool InData() const { return GetFrames() == kVpnFrames && !Ending(); }
    void Emit(RelayEvent::Kind kind, uint32_t nValue, uint32_t nValue2, std::string strLine,
              std::vector<std::string> vtFields = {});
    void HandleCmd(uint8_t nCmd);
    void HandleLogin(uint8_t nCmd, const std::string& strNode, const RelayBehaviour& bh);
    void HandleSession(uint8_t nCmd, const std::string& strNode, const RelayBehaviour& bh);
    void Refuse(uint8_t nResult, const std::string& strWhy, const RelayBehaviour& bh,
                std::vector<std::string> vtFields = {});
    void QueueControl(uint32_t nCode, uint32_t a, uint32_t b, uint32_t c, uint32_t d, int nDelayMs);
    bool Attach(const std::shared_ptr<RelaySession>& session);

    RelayServer* m_pServer;
    // Set by Attach and not reset afterwards. OnVpn uses it without a null test, since VPN frames
    // are only switched on after Attach has succeeded.
    std::shared_ptr<RelaySession> m_session;
    int m_nFramesRecv = 0;
    uint32_t m_nProbeSerial = 0;
    bool m_bProbeOut = false;
    int64_t m_llProbeSent = 0;
    std::atomic<bool> m_bLive{false};
};

namespace {

SentNote Note(RelayEvent::Kind kind, uint32_t nValue, uint32_t nValue2, std::string strLine,
              std::vector<std::string> vtFields = {}) {
    // Holds an event back until its frame is out. nKind carries a RelayEvent::Kind, which OnSent
    // casts back.
    SentNote n;
    n.nKind = kind;
    n.nValue = nValue;
    n.nValue2 = nValue2;
    n.strLine = std::move(strLine);
    n.vtFields = std::move(vtFields);
    return n;
}

}  // namespace

void RelayConn::Emit(RelayEvent::Kind kind, uint32_t nValue, uint32_t nValue2, std::string strLine,
                     std::vector<std::string> vtFields) {
    // With bQuietData, packets are only counted and make no event here, so a test cannot wait for
    // one; other kinds are not affected.
    if (m_pServer->Config().bQuietData && (kind == RelayEvent::kDataRecv || kind == RelayEvent::kDataSent)) {
        m_pServer->CountOnly(kind);
        return;
    }
    RelayEvent e;
    e.vtFields = std::move(vtFields);
    e.kind = kind;
    e.nConn = Id();
    e.nValue = nValue;
    e.nValue2 = nValue2;
    // The tag goes into the event, not the text. Before a login or join there is no session and
    // strSession is left unset.
    if (m_session) e.strSession = m_session->strTag;
    e.strLine = std::move(strLine);
    m_pServer->Emit(std::move(e));
}

void RelayConn::OnError(uint32_t, const std::string& strLine) {
    Emit(RelayEvent::kError, 0, 0, strLine);
}

void RelayConn::OnSent(SentNote note) {
    Emit(static_cast<RelayEvent::Kind>(note.nKind), note.nValue, note.nValue2, std::move(note.strLine),
         std::move(note.vtFields));
}

bool RelayConn::QueueData(std::vector<uint8_t> vtPayload, uint32_t nSeq, uint32_t nLen) {
    if (!IsLive()) return false;
    RelayBehaviour bh = m_pServer->GetBehaviour();
    int64_t llNow = plat::MonotonicMs();
    OutFrame item;
    item.llDue = llNow;
    item.bCmd = false;
    item.nCode = kVpnData;
    item.vtData = std::move(vtPayload);
    item.bNote = true;
    item.note =
        Note(RelayEvent::kDataSent, nSeq, nLen, Printf("tunnel packet sent: seq %u, %u bytes", nSeq, nLen));
    const int nHoldMs = m_pServer->Config().nReorderHoldMs;
    WithQueue([&](std::deque<OutFrame>& queue) {
        // With bReorder, packet 5 finds no held frame and is queued with bHeld and a due time
        // nReorderHoldMs ahead. Packet 6 then takes its place and 5 follows, both due now, so 6
        // goes out before 5. Packet 7 starts the next pair. Only the last frame in the queue is
        // looked at, so a control frame queued after 5 keeps it from being swapped with 6.
        if (bh.bReorder && !queue.empty() && queue.back().bHeld) {
            // The held packet goes after this one: their numbers arrive swapped.
            OutFrame held = std::move(queue.back());
            queue.pop_back();
            held.bHeld = false;
            held.llDue = llNow;
            queue.push_back(std::move(item));
            queue.push_back(std::move(held));
        } else {
            if (bh.bReorder) {
                item.bHeld = true;
                item.llDue = llNow + nHoldMs;
            }
            queue.push_back(std::move(item));
        }
    });
    return true;
}

bool RelayConn::QueueLogout() {
    if (!IsLive()) return false;
    OutFrame item;
    item.llDue = plat::MonotonicMs();
    item.bCmd = false;
    item.nCode = kVpnLogout;
    // Six characters, without the terminating null; OnVpn accepts a logout in exactly this form.
    item.vtData.assign(kLogout, kLogout + 6);
    item.bNote = true;
    item.note = Note(RelayEvent::kLogoutSent, 0, 0, "logout sent");
    Queue(std::move(item));
    return true;
}

void RelayConn::QueueControl(uint32_t nCode, uint32_t a, uint32_t b, uint32_t c, uint32_t d, int nDelayMs) {
    OutFrame item;
    item.llDue = plat::MonotonicMs() + nDelayMs;
    item.bCmd = false;
    item.nCode = kVpnControl;
    for (uint32_t v : {nCode, a, b, c, d}) PutU32(&item.vtData, v);
    item.bNote = true;
    item.note = Note(RelayEvent::kControlSent, nCode, a,
                     Printf("delay test sent: code %u, values %u %u %u %u", nCode, a, b, c, d));
    Queue(std::move(item));
}

bool RelayConn::Withhold(const OutFrame& item) {
    // The switch is read when this frame is asked about, not when it was queued, so turning
    // bSilent on also stops frames already waiting.
    if (!m_pServer->GetBehaviour().bSilent) return false;
    Emit(RelayEvent::kIgnored, item.nCode, 0,
         Printf("silent: %s %u not sent", item.bCmd ? "command" : "VPN frame", item.nCode));
    return true;
}

bool RelayConn::Attach(const std::shared_ptr<RelaySession>& session) {
    // The test of bEnded and the entry in vtConns share one lock: EndSession either finds this
    // connection in the list and ends it, or Attach fails.
    std::lock_guard<std::mutex> lock(session->lock);
    if (session->bEnded) return false;
    session->vtConns.push_back(Self());
    m_session = session;
    return true;
}

void RelayConn::OnClosed(bool bPeerClosed) {
    m_bLive = false;
    // m_session is not reset, so the kClosed event below still carries the session's tag. The lock
    // is released before Emit.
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
}

bool RelayConn::OnStart() {
    Emit(RelayEvent::kAccepted, 0, 0, "connection accepted");
    return true;
}

void RelayConn::OnHandshakeTimeout(bool bEvicted, int nHandshakeMs) {
    if (bEvicted)
        Emit(RelayEvent::kHandshakeTimeout, 1, 0, "pushed out by newer connections before its first command");
    else
        Emit(RelayEvent::kHandshakeTimeout, 0, 0,
             Printf("no hello and first command within %d ms", nHandshakeMs));
}

int64_t RelayConn::Tick(int64_t llNow) {
    const RelayConfig& cfg = m_pServer->Config();
    if (!InData() || cfg.nProbeIdleMs <= 0 || m_pServer->GetBehaviour().bSilent) return INT64_MAX;
    // With nProbeIdleMs 1000 and the last activity at 5000, a call at 5400 returns 6000 and a call
    // at 6000 queues a probe.
    int64_t llProbe = m_llLastActivity + cfg.nProbeIdleMs;
    if (llNow < llProbe) return llProbe;
    // The server's own delay test, which also keeps an idle connection alive.
    m_nProbeSerial++;
    m_bProbeOut = true;
    m_llProbeSent = llNow;
    // Restarts the idle time, or the next call would queue another probe at once.
    m_llLastActivity = llNow;
    QueueControl(2, m_nProbeSerial, static_cast<uint32_t>(llNow), 0, 0, 0);
    return llNow;
}

void RelayConn::OnHello() {
    Emit(RelayEvent::kHello, m_pRecv->nClientType, 0,
         Printf("hello: client type %u, version \"%s\", channel \"%s\", user %u, language \"%.2s\"",
                m_pRecv->nClientType, m_pRecv->szVersion, m_pRecv->szChannel, m_pRecv->nUserId,
                m_pRecv->szLang));
}

void RelayConn::OnCommand(uint8_t nCmd) {
    HandleCmd(nCmd);
    // Answered, refused or made silent; bytes after the answered command are
    // VPN frames.
    if (GetFrames() != kCommands || Ending()) HandshakeDone();
}

void RelayConn::HandleCmd(uint8_t nCmd) {
    RelayBehaviour bh = m_pServer->GetBehaviour();
    if (bh.bSilent) {
        Emit(RelayEvent::kIgnored, nCmd, 0, Printf("silent: command %u left unanswered", nCmd));
        // Leaving kCommands makes OnCommand call HandshakeDone, so a silent connection is not
        // ended by the handshake limit.
        SetFrames(kDropFrames);
        return;
    }
    if (nCmd != kCmdRelay && nCmd != kCmdTransfer) {
        // Neither the frame mode nor the ending state changes here, so OnCommand leaves the
        // handshake open and a known command may still follow.
        Emit(RelayEvent::kIgnored, nCmd, 0, Printf("unknown command %u ignored", nCmd));
        return;
    }
    // An empty payload gives 255, which is none of the four kinds, and ends in kRelayBadRequest.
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
        // In a transfer the login node comes before the other fields, so it must be read here,
        // ahead of HandleLogin and HandleSession. Parsing only checks the form; the text itself is
        // what is kept and compared.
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
    // The fields are taken in payload order, each call reading the next one, so these lines cannot
    // change places.
    std::string strUser = ReadString(m_pPayload);
    std::string strPass = ReadString(m_pPayload);
    std::string strConnectData = ReadString(m_pPayload);
    std::string strRang = ReadString(m_pPayload);
    std::string strProfession = ReadString(m_pPayload);
    std::string strNodeId = ReadString(m_pPayload);
    // The password is left out of the event's fields, and strWho gives only its length.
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
    // An empty strUser in the configuration admits any user and password.
    if (!cfg.strUser.empty() && (strUser != cfg.strUser || strPass != cfg.strPass)) {
        Refuse(kRelayLoginRefused, "login refused, wrong user or password: " + strWho, bh, vtFields);
        return;
    }
    // Command 30 names the login node; a login by command 10 belongs to this server. HandleSession
    // compares a later transfer with this text.
    std::string strLoginNode = nCmd == kCmdTransfer ? strNode : m_pServer->Address();
    std::string strText = cfg.fnNewSession ? cfg.fnNewSession() : RandomSessionText();
    std::shared_ptr<RelaySession> session;
    // Create gives null when the text is already in the store, so an fnNewSession that repeats a
    // stored text gets the login refused.
    if (!strText.empty()) session = m_pServer->Store().Create(strText, strLoginNode);
    if (!session || !Attach(session)) {
        Refuse(kRelayLoginRefused, "login refused, no new session text: " + strWho, bh, vtFields);
        return;
    }

    Json::Value root(Json::objectValue);
    // The settings go in as one JSON string, not as nested objects: for settings x the text is
    // {"vpn":"x"}.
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
    OutFrame item;
    if (bOk) item.vtData.assign(BUF_Data(pOut), BUF_Data(pOut) + BUF_Len(pOut));
    BUF_Free(pOut);
    if (!bOk) {
        Fail("out of memory");
        return;
    }
    item.llDue = plat::MonotonicMs() + bh.nDelayMs;
    // A transfer is also answered with command 10; the command that came is kept in the note's
    // value.
    item.nCode = kCmdRelay;
    item.bNote = true;
    item.note.nKind = RelayEvent::kLogin;
    item.note.nValue = nCmd;
    item.note.strLine = Printf("login accepted (command %u, login node %s): %s; session %s", nCmd,
                               strLoginNode.c_str(), strWho.c_str(), session->strTag.c_str());
    item.note.vtFields = std::move(vtFields);
    item.vtGlue = bh.vtGlueAfterLogin;
    // Attach has already listed this connection in the session, so another thread may have called
    // End by now. The test of EndRequested below keeps such a connection from becoming live again.
    SetFrames(kVpnFrames);
    Queue(std::move(item));
    // Only now may other threads queue packets: they must follow the answer.
    if (!EndRequested()) m_bLive = true;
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
    // The session may have ended since Find returned it; Attach notices that under the session's
    // lock.
    if (!Attach(session)) {
        Refuse(kRelaySessionRefused, "session " + strTag + " has ended", bh);
        return;
    }
    OutFrame item;
    item.llDue = plat::MonotonicMs() + bh.nDelayMs;
    item.nCode = kCmdRelay;
    item.vtData.push_back(kRelayAccepted);
    item.bNote = true;
    item.note.nKind = RelayEvent::kSessionJoined;
    item.note.nValue = nCmd;
    item.note.strLine = Printf("session %s joined (command %u)", strTag.c_str(), nCmd);
    SetFrames(kVpnFrames);
    Queue(std::move(item));
    // Only now may other threads queue packets: they must follow the answer.
    if (!EndRequested()) m_bLive = true;
}

void RelayConn::Refuse(uint8_t nResult, const std::string& strWhy, const RelayBehaviour& bh,
                       std::vector<std::string> vtFields) {
    OutFrame item;
    item.note.vtFields = std::move(vtFields);
    item.llDue = plat::MonotonicMs() + bh.nDelayMs;
    item.nCode = kCmdRelay;
    item.vtData.push_back(nResult);
    item.bNote = true;
    item.note.nKind = RelayEvent::kRefused;
    item.note.nValue = nResult;
    item.note.strLine = Printf("refused with %u: %s", nResult, strWhy.c_str());
    Queue(std::move(item));
    // A refused connection is closed once the answer is out.
    BeginEnd();
}

void RelayConn::OnVpn(uint8_t nType, const std::vector<uint8_t>& vtPayload) {
    RelayBehaviour bh = m_pServer->GetBehaviour();
    int64_t llNow = plat::MonotonicMs();
    // Any VPN frame, even one ignored below, puts off the next probe.
    m_llLastActivity = llNow;
    // The order of the tests matters: TakeCloseSwitch can use up a one-time switch, so it is asked
    // last. With nCloseAfterFrames 3, frames 1 and 2 are handled and frame 3 ends the connection
    // unhandled.
    if (bh.nCloseAfterFrames > 0 && ++m_nFramesRecv >= bh.nCloseAfterFrames && m_pServer->TakeCloseSwitch()) {
        Fail(Printf("closing after %d frames (switch)", m_nFramesRecv));
        return;
    }
    if (nType == kVpnControl) {
        uint32_t v[5] = {};
        // Values the payload does not hold stay 0: 10 bytes fill v[0] and v[1], and the last two
        // bytes are ignored.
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
            // Only the latest probe is timed, and only its first answer: m_bProbeOut is cleared,
            // so a repeated one gives no second event. Sent at 5000 and answered at 5030, it
            // yields 30. Code 4 goes out in either case.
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
        // The number is in the last four bytes: a payload of 104 bytes is a packet of 100 with its
        // number at offset 100. Four bytes alone are an empty packet.
        uint32_t nLen = static_cast<uint32_t>(vtPayload.size() - 4);
        uint32_t nSeq = GetU32(&vtPayload[nLen]);
        Emit(RelayEvent::kDataRecv, nSeq, nLen,
             Printf("tunnel packet received: seq %u, %u bytes", nSeq, nLen));
        {
            // The block ends the lock before the echo: SessionSendPacket takes the same mutex,
            // which one thread cannot take twice.
            std::lock_guard<std::mutex> lock(m_session->lock);
            m_session->lastData = Self();
        }
        const RelayConfig& cfg = m_pServer->Config();
        if (cfg.packetMode == PacketMode::kEcho)
            SessionSendPacket(m_session, Self(), vtPayload.data(), nLen);
        else if (cfg.packetMode == PacketMode::kCallback && cfg.fnPacket)
            cfg.fnPacket(m_session->strText, vtPayload.data(), nLen, nSeq);
        return;
    }
    if (nType == kVpnLogout && vtPayload.size() == 6 && memcmp(vtPayload.data(), kLogout, 6) == 0) {
        Emit(RelayEvent::kLogoutRecv, 0, 0, "logout received: the session ends");
        // No logout goes back to the client; the session's connections, this one among them, are
        // ended.
        m_pServer->Store().EndSession(m_session, false);
        return;
    }
    Emit(RelayEvent::kIgnored, nType, 0,
         Printf("VPN frame of type %u (%zu bytes) ignored", nType, vtPayload.size()));
}

// ---- session sends -------------------------------------------------------------

static bool SessionSendPacket(const std::shared_ptr<RelaySession>& session,
                              const std::shared_ptr<RelayConn>& pPreferred, const void* p, size_t n) {
    // Choice, number and queueing happen under one lock; two threads could otherwise send the same
    // number.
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
    // Nothing is kept for later: without a live connection the packet is dropped and no number is
    // used up.
    if (!conn) return false;
    // The number is taken under the session's lock together with the
    // queueing, so numbers leave each connection in ascending order.
    uint32_t nSeq = session->nSendSeq;
    const int64_t nSkip = conn->Server()->GetBehaviour().nSkipSeq;
    // With nSkipSeq 7 the client sees 5, 6, 8, 9: at 7 the counter moves to 8 before the packet is
    // numbered. A negative value skips nothing.
    if (nSkip >= 0 && nSeq == static_cast<uint32_t>(nSkip)) nSeq = ++session->nSendSeq;
    std::vector<uint8_t> vtPayload(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    PutU32(&vtPayload, nSeq);
    // The connection may stop being live after it was chosen; the counter then stays, and the next
    // packet gets this number.
    if (!conn->QueueData(std::move(vtPayload), nSeq, static_cast<uint32_t>(n))) return false;
    session->nSendSeq++;
    return true;
}

// ---- store -----------------------------------------------------------------------

RelaySessionStore::RelaySessionStore() = default;
RelaySessionStore::~RelaySessionStore() = default;

std::shared_ptr<RelaySession> RelaySessionStore::Create(const std::string& strSession,
                                                        const std::string& strLoginNode) {
    // Search and entry happen under one lock, so two servers sharing the store cannot both create
    // the same text.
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
    // True means that the session was found, even if no live connection was there to carry the
    // logout.
    return true;
}

void RelaySessionStore::EndSession(const std::shared_ptr<RelaySession>& session, bool bSendLogout) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Out of the store first, so Find no longer hands the session to new joins. A session
        // already removed is simply not found here.
        m_vtSessions.erase(std::remove(m_vtSessions.begin(), m_vtSessions.end(), session),
                           m_vtSessions.end());
    }
    std::vector<std::shared_ptr<RelayConn>> vtConns;
    {
        std::lock_guard<std::mutex> lock(session->lock);
        // Of two threads ending the same session, only the first passes this test.
        if (session->bEnded) return;
        session->bEnded = true;
        // Strong references keep the connections alive until End is called on them after the lock
        // is released.
        for (const auto& w : session->vtConns)
            if (auto c = w.lock()) vtConns.push_back(c);
        if (bSendLogout) {
            // One logout for the whole session, on the connection with the latest data when that
            // is live, else on the first live one. It must be queued before End clears m_bLive, as
            // QueueLogout turns down a connection that is not live.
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
    : m_config(std::move(config)),
      m_store(store ? std::move(store) : std::make_shared<RelaySessionStore>()),
      m_events(m_config.nEventWindow, m_config.fnLog) {
    // A separate copy, since SetVpnSettings changes it under m_lock while m_config stays as it was
    // given.
    m_strVpn = m_config.strVpn;
}

RelayServer::~RelayServer() {
    // Connections and hooks hold a plain pointer to this server, so the loop has to stop before
    // the members go.
    Stop();
}

int RelayServer::Start() {
    if (m_bStarted) return -EALREADY;
    sockaddr_in addr{};
    if (!ParseHostPort(m_config.strListen, &addr)) return -EINVAL;
    // Parsed before the loop starts, because HandleLogin needs the results as soon as a client can
    // connect.
    if (plat::ParseIPv4(m_config.strTunnelAddr.c_str(), &m_nTunnelAddr) != 0 ||
        plat::ParseIPv4(m_config.strDns1.c_str(), &m_nDns1) != 0 ||
        plat::ParseIPv4(m_config.strDns2.c_str(), &m_nDns2) != 0)
        return -EINVAL;
    PeerLimits limits;
    limits.nBacklog = 512;
    limits.nHandshakeMs = m_config.nHandshakeMs;
    limits.nMaxPending = m_config.nMaxPending;
    limits.nMaxConnections = m_config.nMaxConnections;
    limits.nAcceptBackoffMs = m_config.nAcceptBackoffMs;
    limits.nDrainMs = m_config.nDrainMs;
    PeerLoop::Hooks hooks;
    hooks.fnNewConn = [this](uint64_t nId, int fd) {
        return std::make_shared<RelayConn>(this, &m_loop, nId, fd);
    };
    hooks.fnListening = [this] {
        RelayEvent e;
        e.kind = RelayEvent::kListening;
        e.nValue = Port();
        e.strLine = "listening on " + Address();
        Emit(std::move(e));
    };
    hooks.fnAcceptError = [this](int nErr) {
        RelayEvent e;
        e.kind = RelayEvent::kAcceptError;
        e.nValue = static_cast<uint32_t>(nErr);
        e.strLine = Printf("accept failed: %s; next try in %d ms", strerror(nErr), m_config.nAcceptBackoffMs);
        Emit(std::move(e));
    };
    hooks.fnOverCapacity = [this](const sockaddr_in& from) {
        RelayEvent e;
        e.kind = RelayEvent::kOverCapacity;
        e.strLine = Printf("connection from %s closed: %d connections are open", PeerAddrText(from).c_str(),
                           m_config.nMaxConnections);
        Emit(std::move(e));
    };
    int r = m_loop.Start(addr, limits, std::move(hooks));
    if (r != 0) return r;
    m_bStarted = true;
    return 0;
}

void RelayServer::Stop() {
    if (!m_bStarted) return;
    m_bStarted = false;
    m_loop.Stop();
}

std::string RelayServer::Address() const {
    return PeerAddrText(m_loop.Addr());
}

void RelayServer::SetBehaviour(const RelayBehaviour& behaviour) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Replaces all switches at once, and arms a used-up close switch again if the new
    // nCloseAfterFrames is above 0.
    m_behaviour = behaviour;
}

bool RelayServer::TakeCloseSwitch() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Without bCloseOnce, each connection that reaches the count closes. With it, the first caller
    // sets the count to 0 and later callers get false, even those whose copy of the behaviour
    // still shows the old count.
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
    m_events.Emit(std::move(event));
}

void RelayServer::CountOnly(RelayEvent::Kind kind) {
    m_events.CountOnly(kind);
}

std::vector<RelayEvent> RelayServer::Events() const {
    return m_events.Events();
}

uint64_t RelayServer::Count(RelayEvent::Kind kind) const {
    return m_events.Count(kind);
}

size_t RelayServer::ConnectionCount() const {
    return m_loop.ConnectionCount();
}

bool RelayServer::WaitEvent(const std::function<bool(const RelayEvent&)>& pred, int ms,
                            RelayEvent* out) const {
    return m_events.Wait(pred, ms, out);
}

// ---- helpers -------------------------------------------------------------------

std::string SessionTag(const std::string& strSession) {
    uint32_t h = 2166136261u;  // FNV-1a
    // Bytes are taken as unsigned char, so values above 127 do not spread into the upper bits; the
    // product wraps at 32 bits. The text "a" gives "#e40c292c/1".
    for (unsigned char c : strSession) {
        h ^= c;
        h *= 16777619u;
    }
    return Printf("#%08x/%zu", h, strSession.size());
}

// The address is written only after the whole text has passed, so it keeps its value on failure.
bool ParseHostPort(const std::string& strText, sockaddr_in* pAddr) {
    size_t nColon = strText.rfind(':');
    if (nColon == std::string::npos) return false;
    std::string strHost = strText.substr(0, nColon);
    std::string strPort = strText.substr(nColon + 1);
    // Digits only and at most five: stoul can then neither throw nor take a sign, and 65536 to
    // 99999 fail in the next test.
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
            // Checked after each digit: 256 fails at its third digit and 0001 at its fourth.
            if (++nDigits > 3 || (nValue = nValue * 10 + (c - '0')) > 255) return false;
        } else {
            return false;
        }
    }
    // Three dots and a digit after the last: "1.2.3" fails with nParts 2, "1.2.3." with nDigits 0.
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
