// The node server for tests: accepting thread, one thread per connection.
//
// A connection's thread alone reads its socket; answers are packed and
// written under the connection's send lock, by its own thread or by a test
// releasing held answers, so the cipher stream stays in write order.
#include "tests/peer/nodePeer.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "plat/fd.h"
#include "plat/socket.h"
#include "proto/proBuf.h"
#include "proto/proSession.h"
#include "tests/peer/relayPeer.h"

namespace peer {

namespace {

constexpr size_t kHelloMax = 65536 + 4096;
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

class NodeConn : public std::enable_shared_from_this<NodeConn> {
public:
    NodeConn(NodeServer* pServer, uint64_t nId, int fd) : m_pServer(pServer), m_nId(nId), m_fd(fd) {}
    ~NodeConn() {
        PRO_Free(m_pRecv);
        PRO_Free(m_pSend);
        BUF_Free(m_pPayload);
        if (m_fd != -1) plat::CloseFd(m_fd);
    }
    void Run();
    // Packs and writes one frame; false when the connection is gone.
    bool SendFrame(uint8_t nCmd, const std::string& strPayload);
    void Kill() {
        std::lock_guard<std::mutex> lock(m_sendLock);
        if (m_fd != -1) ::shutdown(m_fd, SHUT_RDWR);
    }
    bool Done() const { return m_bDone.load(); }
    std::thread thread;

private:
    void Emit(NodeEvent::Kind kind, uint32_t nValue, std::string strName, std::string strLine,
              NodePairList pairs = {}, std::vector<std::string> fields = {}) {
        NodeEvent e;
        e.kind = kind;
        e.nConn = m_nId;
        e.nValue = nValue;
        e.strName = std::move(strName);
        e.strLine = std::move(strLine);
        e.vtPairs = std::move(pairs);
        e.vtFields = std::move(fields);
        m_pServer->Emit(std::move(e));
    }
    bool OnBytes(const uint8_t* p, int n);
    bool HandleCmd(uint8_t nCmd, const std::string& strPayload);
    void Answer(uint8_t nCmd, const std::string& strName, std::string strPayload, const NodeBehaviour& bh);

    NodeServer* m_pServer;
    const uint64_t m_nId;
    int m_fd;
    std::vector<uint8_t> m_vtHello;
    PRO_SESSION* m_pRecv = nullptr;
    PRO_SESSION* m_pSend = nullptr;
    BUF* m_pPayload = nullptr;
    std::mutex m_sendLock;  // m_pSend, writes, m_fd against Kill
    int m_nFrames = 0;
    int m_nSpeedAnswered = 0;
    int m_nPacks = 0;
    std::atomic<bool> m_bDone{false};
};

bool NodeConn::SendFrame(uint8_t nCmd, const std::string& strPayload) {
    std::lock_guard<std::mutex> lock(m_sendLock);
    if (m_fd == -1) return false;
    if (!m_pSend) {
        m_pSend = PRO_New(nullptr, 1, 0, "127.0.0.1", "velmio-node-peer", "test", "en", "1.0");
        if (!m_pSend || PRO_ToBuffer(m_pSend) != 0) return false;
        if (m_pServer->GetBehaviour().bBadHello) {
            // A record the client cannot read: a wrong magic byte.
            BUF_Data(m_pSend->pBuf)[0] ^= 0x5A;
        }
    }
    if (PRO_PackCmd(m_pSend, nCmd, strPayload.data(), static_cast<int>(strPayload.size())) != 0) return false;
    const uint8_t* p = BUF_Data(m_pSend->pBuf);
    size_t n = static_cast<size_t>(BUF_Len(m_pSend->pBuf));
    bool bOk = true;
    while (n > 0) {
        long r = plat::Send(m_fd, p, n, false);
        if (r < 0) {
            bOk = false;
            break;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    BUF_Reset(m_pSend->pBuf);
    return bOk;
}

void NodeConn::Run() {
    Emit(NodeEvent::kAccepted, 0, {}, "connection accepted");
    if (m_pServer->GetBehaviour().bCloseAtAccept) {
        Emit(NodeEvent::kClosed, 0, {}, "closed at accept (switch)");
        Kill();
        m_bDone = true;
        return;
    }
    std::vector<uint8_t> buf(65536);
    bool bPeer = false;
    for (;;) {
        int fds[2] = {m_pServer->StopFd(), m_fd};
        int r = plat::WaitAnyReadable(fds, 2, -1);
        if (r <= 0) break;
        long n = plat::Recv(m_fd, buf.data(), buf.size(), false);
        if (n == 0) {
            bPeer = true;
            break;
        }
        if (n < 0) {
            if (n == -EAGAIN || n == -EINTR) continue;
            break;
        }
        if (!OnBytes(buf.data(), static_cast<int>(n))) break;
    }
    Kill();
    Emit(NodeEvent::kClosed, bPeer ? 1 : 0, {}, bPeer ? "closed by the client" : "connection closed");
    m_bDone = true;
}

bool NodeConn::OnBytes(const uint8_t* p, int n) {
    if (!m_pRecv) {
        m_vtHello.insert(m_vtHello.end(), p, p + n);
        int nResult = 0;
        m_pRecv = PRO_FromBuffer(nullptr, m_vtHello.data(), static_cast<int>(m_vtHello.size()), &nResult);
        if (!m_pRecv) {
            if (nResult == PRO_HELLO_MORE && m_vtHello.size() < kHelloMax) return true;
            Emit(NodeEvent::kError, static_cast<uint32_t>(nResult), {}, "bad hello");
            return false;
        }
        m_vtHello.clear();
        char szUser[16];
        snprintf(szUser, sizeof szUser, "%u", m_pRecv->nUserId);
        char szType[16];
        snprintf(szType, sizeof szType, "%u", m_pRecv->nClientType);
        std::vector<std::string> fields = {
            m_pRecv->szLang,    szUser,        szType, m_pRecv->szMid, m_pRecv->szChannel,
            m_pRecv->szVersion, m_pRecv->szIps};
        Emit(NodeEvent::kHello, m_pRecv->nClientType, {},
             std::string("hello: lang \"") + m_pRecv->szLang + "\", version \"" + m_pRecv->szVersion + "\"",
             {}, fields);
        m_pPayload = BUF_New(2048);
        if (!m_pPayload) return false;
    } else if (PRO_RecvData(m_pRecv, p, n) != 0) {
        return false;
    }
    for (;;) {
        uint8_t nCmd = 0;
        int r = PRO_UnPackCmd(m_pRecv, &nCmd, m_pPayload);
        if (r == 1) return true;
        if (r < 0) {
            Emit(NodeEvent::kError, 0, {}, "bad command frame");
            return false;
        }
        std::string strPayload(reinterpret_cast<const char*>(BUF_Data(m_pPayload)),
                               static_cast<size_t>(BUF_Len(m_pPayload)));
        if (!HandleCmd(nCmd, strPayload)) return false;
    }
}

bool NodeConn::HandleCmd(uint8_t nCmd, const std::string& strPayload) {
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
        return false;
    }
    if (bh.bSilent) {
        Emit(NodeEvent::kIgnored, nCmd, strName, "silent");
        return true;
    }
    if (nCmd == 5) {
        if (bh.nSpeedAnswers >= 0 && m_nSpeedAnswered >= bh.nSpeedAnswers) {
            Emit(NodeEvent::kIgnored, nCmd, {}, "speed test not answered (switch)");
            return true;
        }
        ++m_nSpeedAnswered;
        std::string out(1, static_cast<char>(bh.nSpeedFlag));
        if (bh.nSpeedFlag == 10)
            for (uint32_t v : bh.nSpeed) out += NodeU32(v);
        Answer(5, {}, out, bh);
        return true;
    }
    if (nCmd != 4 && nCmd != 6) {
        Emit(NodeEvent::kIgnored, nCmd, {}, "unknown command");
        return true;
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
            return true;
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
            return true;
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
    return true;
}

void NodeConn::Answer(uint8_t nCmd, const std::string& strName, std::string strPayload,
                      const NodeBehaviour& bh) {
    const bool bHold =
        (nCmd == 5 && bh.bHoldSpeed) || (nCmd == 4 && bh.bHoldDb) || (nCmd == 6 && bh.bHoldStream);
    if (bHold) {
        // Held first: a test that sees the event may release it at once.
        m_pServer->Hold(shared_from_this(), nCmd, std::move(strPayload));
        Emit(NodeEvent::kHeld, nCmd, strName, "answer held");
        return;
    }
    if (bh.nDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(bh.nDelayMs));
    if (SendFrame(nCmd, strPayload)) Emit(NodeEvent::kAnswered, nCmd, strName, "answered " + strName);
}

// ---- the server -------------------------------------------------------------------

NodeServer::NodeServer(NodeConfig config) : m_config(std::move(config)) {}

NodeServer::~NodeServer() {
    Stop();
}

int NodeServer::Start() {
    if (m_bStarted) return -EALREADY;
    if (!ParseHostPort(m_config.strListen, &m_addr)) return -EINVAL;
    plat::IgnoreSigpipe();
    int r = plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &m_nListenFd);
    if (r != 0) return r;
    plat::SetIntOption(m_nListenFd, SOL_SOCKET, SO_REUSEADDR, 1);
    if ((r = plat::Bind(m_nListenFd, m_addr)) != 0 || (r = plat::Listen(m_nListenFd, 256)) != 0 ||
        (r = plat::LocalAddress(m_nListenFd, &m_addr)) != 0 || (r = plat::OpenWake(&m_nStopFd)) != 0) {
        plat::CloseFd(m_nListenFd);
        m_nListenFd = -1;
        return r;
    }
    m_nPort = ntohs(m_addr.sin_port);
    m_bStarted = true;
    NodeEvent e;
    e.kind = NodeEvent::kListening;
    e.nValue = m_nPort;
    e.strLine = "listening on " + Address();
    Emit(std::move(e));
    m_thread = std::thread(&NodeServer::AcceptLoop, this);
    return 0;
}

void NodeServer::Stop() {
    if (!m_bStarted) return;
    m_bStarted = false;
    plat::Wake(m_nStopFd);
    m_thread.join();
    std::vector<std::shared_ptr<NodeConn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        conns.swap(m_conns);
        m_held.clear();
    }
    for (auto& c : conns) c->Kill();
    for (auto& c : conns)
        if (c->thread.joinable()) c->thread.join();
    plat::CloseFd(m_nListenFd);
    m_nListenFd = -1;
    plat::CloseFd(m_nStopFd);
    m_nStopFd = -1;
}

void NodeServer::AcceptLoop() {
    for (;;) {
        int fds[2] = {m_nStopFd, m_nListenFd};
        int r = plat::WaitAnyReadable(fds, 2, -1);
        if (r <= 0) break;
        int fd = -1;
        sockaddr_in from{};
        if (plat::Accept(m_nListenFd, &fd, &from) != 0) continue;
        plat::SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        m_nAccepted++;
        auto conn = std::make_shared<NodeConn>(this, m_nNextConn++, fd);
        std::vector<std::shared_ptr<NodeConn>> done;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            for (auto it = m_conns.begin(); it != m_conns.end();) {
                if ((*it)->Done()) {
                    done.push_back(*it);
                    it = m_conns.erase(it);
                } else {
                    ++it;
                }
            }
            m_conns.push_back(conn);
            conn->thread = std::thread(&NodeConn::Run, conn.get());
        }
        for (auto& c : done) c->thread.join();
    }
}

std::string NodeServer::Address() const {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &m_addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(m_addr.sin_port));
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
    for (Held& h : out) {
        auto c = h.conn.lock();
        if (c && c->SendFrame(h.nCmd, h.strPayload)) {
            NodeEvent e;
            e.kind = NodeEvent::kAnswered;
            e.nValue = h.nCmd;
            e.strLine = "held answer released";
            Emit(std::move(e));
        }
    }
}

size_t NodeServer::HeldCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_held.size();
}

void NodeServer::SendRaw(uint8_t nCmd, const std::string& strPayload) {
    std::vector<std::shared_ptr<NodeConn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        conns = m_conns;
    }
    for (auto& c : conns)
        if (!c->Done()) c->SendFrame(nCmd, strPayload);
}

void NodeServer::CloseAll() {
    std::vector<std::shared_ptr<NodeConn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        conns = m_conns;
    }
    for (auto& c : conns) c->Kill();
}

void NodeServer::Emit(NodeEvent e) {
    if (m_config.fnLog) m_config.fnLog(e);
    std::lock_guard<std::mutex> lock(m_lock);
    m_vtEvents.push_back(std::move(e));
    m_cv.notify_all();
}

std::vector<NodeEvent> NodeServer::Events() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vtEvents;
}

size_t NodeServer::CountEvents(const std::function<bool(const NodeEvent&)>& pred) const {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const auto& e : m_vtEvents) n += pred(e) ? 1 : 0;
    return n;
}

bool NodeServer::WaitEvent(const std::function<bool(const NodeEvent&)>& pred, int ms, NodeEvent* out) const {
    std::unique_lock<std::mutex> lock(m_lock);
    size_t nSeen = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        for (; nSeen < m_vtEvents.size(); ++nSeen) {
            if (pred(m_vtEvents[nSeen])) {
                if (out) *out = m_vtEvents[nSeen];
                return true;
            }
        }
        if (m_cv.wait_until(lock, until) == std::cv_status::timeout && nSeen == m_vtEvents.size())
            return false;
    }
}

}  // namespace peer
