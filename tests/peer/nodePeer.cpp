// The node server for tests: the node's commands on the shared connection
// loop (peerLoop.h). Answers, released held answers and raw frames are all
// queued on their connection, whose thread packs and sends them in order.
#include "tests/peer/nodePeer.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plat/clock.h"
#include "proto/proBuf.h"
#include "proto/proSession.h"
#include "tests/peer/relayPeer.h"

namespace peer {

namespace {

constexpr char kQrcode[] = "user_client_download_qrcode";
constexpr char kPostLog[] = "user_post_log";
constexpr char kDownload[] = "user_download";

std::string JsonText(const Json::Value& v) {
    Json::StreamWriterBuilder wb;
    wb["indentation"] = "";
    return Json::writeString(wb, v);
}

// A reader of node payloads; missing fields read as 0 and empty.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    bool bOk = true;
    uint32_t Int(int n) {
        if (end - p < n) {
            bOk = false;
            p = end;
            return 0;
        }
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
        p += n;
        return v;
    }
    std::string Str() {
        uint64_t n = Int(2);
        if (n == 0xFFFF) n = Int(4);
        if (static_cast<uint64_t>(end - p) < n) {
            bOk = false;
            p = end;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    }
};

std::string FindPair(const NodePairList& pairs, const std::string& key) {
    for (const auto& kv : pairs)
        if (kv.first == key) return kv.second;
    return {};
}

std::string PairTags(const NodePairList& pairs) {
    std::string s;
    for (const auto& kv : pairs) s += " " + kv.first + "=" + SessionTag(kv.second);
    return s;
}

}  // namespace

std::string NodeU32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string NodeStr(const std::string& s) {
    std::string out;
    if (s.size() < 0xFFFF) {
        out += static_cast<char>(s.size());
        out += static_cast<char>(s.size() >> 8);
    } else {
        out += "\xFF\xFF";
        out += NodeU32(static_cast<uint32_t>(s.size()));
    }
    return out + s;
}

// ---- connections ---------------------------------------------------------------

class NodeConn : public PeerConn {
public:
    NodeConn(NodeServer* pServer, PeerLoop* pLoop, uint64_t nId, int fd)
        : PeerConn(pLoop, nId, fd, "velmio-node-peer"), m_pServer(pServer) {}

    // From any thread: a frame that goes out nDelayMs from now, behind what is
    // queued; its event (kAnswered with strLine) once it is out, none when
    // strLine is empty.
    void QueueFrame(uint8_t nCmd, const std::string& strPayload, int nDelayMs, std::string strName = {},
                    std::string strLine = {});

private:
    bool OnStart() override;
    void OnHello() override;
    void OnCommand(uint8_t nCmd) override;
    void OnOwnHello(BUF* pBuf) override;
    void OnSent(SentNote note) override;
    void OnHandshakeTimeout(bool bEvicted, int nHandshakeMs) override;
    void OnError(uint32_t nValue, const std::string& strLine) override;
    void OnClosed(bool bPeerClosed) override;

    void Emit(NodeEvent::Kind kind, uint32_t nValue, std::string strName, std::string strLine,
              NodePairList pairs = {}, std::vector<std::string> fields = {}) {
        NodeEvent e;
        e.kind = kind;
        e.nConn = Id();
        e.nValue = nValue;
        e.strName = std::move(strName);
        e.strLine = std::move(strLine);
        e.vtPairs = std::move(pairs);
        e.vtFields = std::move(fields);
        m_pServer->Emit(std::move(e));
    }
    void HandleCmd(uint8_t nCmd, const std::string& strPayload);
    void Answer(uint8_t nCmd, const std::string& strName, std::string strPayload, const NodeBehaviour& bh);

    NodeServer* m_pServer;
    int m_nFrames = 0;
    int m_nSpeedAnswered = 0;
    int m_nPacks = 0;
    bool m_bClosedAtAccept = false;
};

void NodeConn::QueueFrame(uint8_t nCmd, const std::string& strPayload, int nDelayMs, std::string strName,
                          std::string strLine) {
    OutFrame f;
    f.llDue = plat::MonotonicMs() + nDelayMs;
    f.nCode = nCmd;
    f.vtData.assign(strPayload.begin(), strPayload.end());
    if (!strLine.empty()) {
        f.bNote = true;
        f.note.nKind = NodeEvent::kAnswered;
        f.note.nValue = nCmd;
        f.note.strName = std::move(strName);
        f.note.strLine = std::move(strLine);
    }
    Queue(std::move(f));
}

void NodeConn::OnSent(SentNote note) {
    Emit(static_cast<NodeEvent::Kind>(note.nKind), note.nValue, std::move(note.strName),
         std::move(note.strLine));
}

void NodeConn::OnOwnHello(BUF* pBuf) {
    // A record the client cannot read: a wrong magic byte.
    if (m_pServer->GetBehaviour().bBadHello) BUF_Data(pBuf)[0] ^= 0x5A;
}

bool NodeConn::OnStart() {
    Emit(NodeEvent::kAccepted, 0, {}, "connection accepted");
    m_bClosedAtAccept = m_pServer->GetBehaviour().bCloseAtAccept;
    return !m_bClosedAtAccept;
}

void NodeConn::OnHandshakeTimeout(bool bEvicted, int nHandshakeMs) {
    Emit(NodeEvent::kHandshakeTimeout, bEvicted ? 1 : 0, {},
         bEvicted ? "pushed out by newer connections before its first command"
                  : "no hello and first command within " + std::to_string(nHandshakeMs) + " ms");
}

void NodeConn::OnError(uint32_t nValue, const std::string& strLine) {
    Emit(NodeEvent::kError, nValue, {}, strLine);
}

void NodeConn::OnClosed(bool bPeerClosed) {
    if (m_bClosedAtAccept)
        Emit(NodeEvent::kClosed, 0, {}, "closed at accept (switch)");
    else
        Emit(NodeEvent::kClosed, bPeerClosed ? 1 : 0, {},
             bPeerClosed ? "closed by the client" : "connection closed");
}

void NodeConn::OnHello() {
    char szUser[16];
    snprintf(szUser, sizeof szUser, "%u", m_pRecv->nUserId);
    char szType[16];
    snprintf(szType, sizeof szType, "%u", m_pRecv->nClientType);
    std::vector<std::string> fields = {
        m_pRecv->szLang,    szUser,        szType, m_pRecv->szMid, m_pRecv->szChannel,
        m_pRecv->szVersion, m_pRecv->szIps};
    Emit(NodeEvent::kHello, m_pRecv->nClientType, {},
         std::string("hello: lang \"") + m_pRecv->szLang + "\", version \"" + m_pRecv->szVersion + "\"", {},
         fields);
}

void NodeConn::OnCommand(uint8_t nCmd) {
    // Every command is read, answered or not: the handshake limits end here.
    HandshakeDone();
    std::string strPayload(reinterpret_cast<const char*>(BUF_Data(m_pPayload)),
                           static_cast<size_t>(BUF_Len(m_pPayload)));
    HandleCmd(nCmd, strPayload);
}

void NodeConn::HandleCmd(uint8_t nCmd, const std::string& strPayload) {
    NodeBehaviour bh = m_pServer->GetBehaviour();
    ++m_nFrames;
    Reader rd{reinterpret_cast<const uint8_t*>(strPayload.data()),
              reinterpret_cast<const uint8_t*>(strPayload.data()) + strPayload.size()};
    std::string strName;
    NodePairList pairs;
    std::string strData;
    uint8_t nFlag = 0;
    if (nCmd == 4 || nCmd == 6) {
        rd.Int(4);
        if (nCmd == 6) nFlag = static_cast<uint8_t>(rd.Int(1));
        uint32_t nCount = 0;
        if (nCmd == 4) {
            nCount = rd.Int(1);
            strName = rd.Str();
        } else {
            strName = rd.Str();
            nCount = rd.Int(1);
        }
        for (uint32_t i = 0; i < nCount && rd.bOk; ++i) {
            std::string k = rd.Str();
            std::string v = rd.Str();
            pairs.emplace_back(k, v);
        }
        if (nCmd == 6) {
            uint32_t nLen = rd.Int(4);
            if (static_cast<size_t>(rd.end - rd.p) >= nLen)
                strData.assign(reinterpret_cast<const char*>(rd.p), nLen);
        }
    }
    char szLine[128];
    snprintf(szLine, sizeof szLine, "command %u (%zu bytes) %s, %zu pairs:", nCmd, strPayload.size(),
             strName.c_str(), pairs.size());
    Emit(NodeEvent::kCmd, nCmd, strName, szLine + PairTags(pairs), pairs,
         {std::to_string(nFlag), std::to_string(strData.size())});
    if (bh.nCloseAfterFrames > 0 && m_nFrames >= bh.nCloseAfterFrames) {
        Emit(NodeEvent::kClosed, 0, {}, "closing after frames (switch)");
        Abort();
        return;
    }
    if (bh.bSilent) {
        Emit(NodeEvent::kIgnored, nCmd, strName, "silent");
        return;
    }
    if (nCmd == 5) {
        if (bh.nSpeedAnswers >= 0 && m_nSpeedAnswered >= bh.nSpeedAnswers) {
            Emit(NodeEvent::kIgnored, nCmd, {}, "speed test not answered (switch)");
            return;
        }
        ++m_nSpeedAnswered;
        std::string out(1, static_cast<char>(bh.nSpeedFlag));
        if (bh.nSpeedFlag == 10)
            for (uint32_t v : bh.nSpeed) out += NodeU32(v);
        Answer(5, {}, out, bh);
        return;
    }
    if (nCmd != 4 && nCmd != 6) {
        Emit(NodeEvent::kIgnored, nCmd, {}, "unknown command");
        return;
    }
    NodePairList outPairs;
    std::string outData;
    if (strName == kQrcode) {
        Json::Value root(Json::objectValue);
        root["context"] = bh.strContext.empty() ? FindPair(pairs, "context") : bh.strContext;
        outPairs.emplace_back("json", JsonText(root));
    } else if (strName == kPostLog) {
        Emit(NodeEvent::kPostLog, nCmd, strName, "crash log posted:" + PairTags(pairs), pairs);
        outPairs.emplace_back("json", "{\"ret\":0}");
    } else if (nCmd == 6 && strName == kDownload && !m_pServer->Answer(strName, &outPairs, &outData)) {
        ++m_nPacks;
        if (bh.nDropEveryPack > 0 && m_nPacks % bh.nDropEveryPack == 0) {
            Emit(NodeEvent::kIgnored, nCmd, strName, "pack dropped (switch)");
            return;
        }
        Json::Value req;
        Json::CharReaderBuilder rb;
        std::string strJson = FindPair(pairs, "json");
        std::string errs;
        std::unique_ptr<Json::CharReader> r(rb.newCharReader());
        r->parse(strJson.data(), strJson.data() + strJson.size(), &req, &errs);
        std::string strHash = req.isObject() && req["sha256"].isString() ? req["sha256"].asString() : "";
        int64_t llSeek = req.isObject() && req["seek"].isNumeric() ? req["seek"].asInt64() : 0;
        int64_t llSize = req.isObject() && req["size"].isNumeric() ? req["size"].asInt64() : 4096;
        if (strJson.empty()) {
            // The client's own form: the fields as pairs.
            strHash = FindPair(pairs, "sha256");
            llSeek = atoll(FindPair(pairs, "seek").c_str());
            const std::string len = FindPair(pairs, "len");
            llSize = len.empty() ? 4096 : atoll(len.c_str());
        }
        m_pServer->CountPackRequest(llSeek);
        if (!m_pServer->TakePackAnswer(bh.nStopAfterPacks)) {
            Emit(NodeEvent::kIgnored, nCmd, strName, "pack dropped (stopped)");
            return;
        }
        std::string bytes;
        Json::Value ans(Json::objectValue);
        ans["sha256"] = strHash;
        ans["seek"] = static_cast<Json::Int64>(llSeek);
        if (m_pServer->File(strHash, &bytes) && llSeek >= 0 && static_cast<uint64_t>(llSeek) < bytes.size()) {
            ans["ret"] = 0;
            outData =
                bytes.substr(static_cast<size_t>(llSeek), static_cast<size_t>(std::max<int64_t>(llSize, 0)));
            if (llSeek == bh.llCorruptSeek && !outData.empty())
                outData[0] = static_cast<char>(outData[0] ^ 0x5A);
            if (llSeek == bh.llLongSeek) outData += 'L';
        } else {
            ans["ret"] = 1;
        }
        outPairs.emplace_back("json", JsonText(ans));
    } else if (!m_pServer->Answer(strName, &outPairs, &outData)) {
        outPairs.emplace_back("json", "{\"ret\":0}");
    }
    std::string out = NodeU32(0);
    if (nCmd == 4) {
        out += NodeStr(strName);
        out += static_cast<char>(outPairs.size());
    } else {
        out += NodeStr(strName);
        out += '\0';
        out += static_cast<char>(outPairs.size());
    }
    for (const auto& kv : outPairs) out += NodeStr(kv.first) + NodeStr(kv.second);
    if (nCmd == 6) out += NodeU32(static_cast<uint32_t>(outData.size())) + outData;
    Answer(nCmd, strName, out, bh);
}

void NodeConn::Answer(uint8_t nCmd, const std::string& strName, std::string strPayload,
                      const NodeBehaviour& bh) {
    const bool bHold =
        (nCmd == 5 && bh.bHoldSpeed) || (nCmd == 4 && bh.bHoldDb) || (nCmd == 6 && bh.bHoldStream);
    if (bHold) {
        // Held first: a test that sees the event may release it at once.
        m_pServer->Hold(std::static_pointer_cast<NodeConn>(shared_from_this()), nCmd, std::move(strPayload));
        Emit(NodeEvent::kHeld, nCmd, strName, "answer held");
        return;
    }
    QueueFrame(nCmd, strPayload, bh.nDelayMs, strName, "answered " + strName);
}

// ---- the server -------------------------------------------------------------------

NodeServer::NodeServer(NodeConfig config)
    : m_config(std::move(config)), m_events(m_config.nEventWindow, m_config.fnLog) {}

NodeServer::~NodeServer() {
    Stop();
}

int NodeServer::Start() {
    if (m_bStarted) return -EALREADY;
    sockaddr_in addr{};
    if (!ParseHostPort(m_config.strListen, &addr)) return -EINVAL;
    PeerLimits limits;
    limits.nBacklog = 256;
    limits.nHandshakeMs = m_config.nHandshakeMs;
    limits.nMaxPending = m_config.nMaxPending;
    limits.nMaxConnections = m_config.nMaxConnections;
    limits.nAcceptBackoffMs = m_config.nAcceptBackoffMs;
    PeerLoop::Hooks hooks;
    hooks.fnNewConn = [this](uint64_t nId, int fd) {
        m_nAccepted++;
        return std::make_shared<NodeConn>(this, &m_loop, nId, fd);
    };
    hooks.fnListening = [this] {
        NodeEvent e;
        e.kind = NodeEvent::kListening;
        e.nValue = Port();
        e.strLine = "listening on " + Address();
        Emit(std::move(e));
    };
    hooks.fnAcceptError = [this](int nErr) {
        NodeEvent e;
        e.kind = NodeEvent::kAcceptError;
        e.nValue = static_cast<uint32_t>(nErr);
        e.strLine = std::string("accept failed: ") + strerror(nErr) + "; next try in " +
                    std::to_string(m_config.nAcceptBackoffMs) + " ms";
        Emit(std::move(e));
    };
    hooks.fnOverCapacity = [this](const sockaddr_in& from) {
        NodeEvent e;
        e.kind = NodeEvent::kOverCapacity;
        e.strLine = "connection from " + PeerAddrText(from) +
                    " closed: " + std::to_string(m_config.nMaxConnections) + " connections are open";
        Emit(std::move(e));
    };
    int r = m_loop.Start(addr, limits, std::move(hooks));
    if (r != 0) return r;
    m_bStarted = true;
    return 0;
}

void NodeServer::Stop() {
    if (!m_bStarted) return;
    m_bStarted = false;
    m_loop.Stop();
    std::lock_guard<std::mutex> lock(m_lock);
    m_held.clear();
}

std::string NodeServer::Address() const {
    return PeerAddrText(m_loop.Addr());
}

void NodeServer::SetBehaviour(const NodeBehaviour& b) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_behaviour = b;
}

NodeBehaviour NodeServer::GetBehaviour() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_behaviour;
}

void NodeServer::SetAnswer(const std::string& strName, NodePairList pairs, std::string strData) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_answers[strName] = {std::move(pairs), std::move(strData)};
}

void NodeServer::AddFile(const std::string& strHash, std::string strBytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_files[strHash] = std::move(strBytes);
}

bool NodeServer::Answer(const std::string& strName, NodePairList* pPairs, std::string* pData) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_answers.find(strName);
    if (it == m_answers.end()) return false;
    *pPairs = it->second.first;
    *pData = it->second.second;
    return true;
}

std::map<int64_t, int> NodeServer::PackRequests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_packRequests;
}

void NodeServer::CountPackRequest(int64_t llSeek) {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_packRequests[llSeek];
}

bool NodeServer::TakePackAnswer(int nLimit) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (nLimit >= 0 && m_nPacksAnswered >= nLimit) return false;
    ++m_nPacksAnswered;
    return true;
}

bool NodeServer::File(const std::string& strHash, std::string* pBytes) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_files.find(strHash);
    if (it == m_files.end()) return false;
    *pBytes = it->second;
    return true;
}

void NodeServer::Hold(std::shared_ptr<NodeConn> conn, uint8_t nCmd, std::string strPayload) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_held.push_back(Held{conn, nCmd, std::move(strPayload)});
}

void NodeServer::Release(int nCmd) {
    std::vector<Held> out;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (nCmd == 0 || it->nCmd == nCmd) {
                out.push_back(std::move(*it));
                it = m_held.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Held& h : out)
        if (auto c = h.conn.lock()) c->QueueFrame(h.nCmd, h.strPayload, 0, {}, "held answer released");
}

size_t NodeServer::HeldCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_held.size();
}

void NodeServer::SendRaw(uint8_t nCmd, const std::string& strPayload) {
    for (auto& c : m_loop.Connections())
        if (!c->Done()) std::static_pointer_cast<NodeConn>(c)->QueueFrame(nCmd, strPayload, 0);
}

void NodeServer::CloseAll() {
    for (auto& c : m_loop.Connections()) c->Kill();
}

void NodeServer::Emit(NodeEvent e) {
    m_events.Emit(std::move(e));
}

std::vector<NodeEvent> NodeServer::Events() const {
    return m_events.Events();
}

size_t NodeServer::CountEvents(const std::function<bool(const NodeEvent&)>& pred) const {
    return m_events.CountIf(pred);
}

bool NodeServer::WaitEvent(const std::function<bool(const NodeEvent&)>& pred, int ms, NodeEvent* out) const {
    return m_events.Wait(pred, ms, out);
}

}  // namespace peer
