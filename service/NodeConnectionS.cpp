// The node connection manager, its time-outs and the crash log upload.
#include "service/NodeConnectionS.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kxLib/kxAddr.h"
#include "kxLib/kxFile.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxText.h"
#include "plat/fd.h"
#include "plat/file.h"

namespace {

constexpr char kCrashLogName[] = "crash.log";
constexpr char kCrashLockName[] = "crash.log.lock";

std::string Key(const CKxStringA& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.GetLength()));
}

CKxStringA HostOf(const CKxStringA& strAddress) {
    const int n = strAddress.Find(":");
    return n < 0 ? strAddress : strAddress.Left(n);
}

// Holds the flock of crash.log.lock in folder while it lives (none when the
// file cannot be made: the caller goes on without it).
class CCrashLogLock {
public:
    explicit CCrashLogLock(const CKxStringW& strFolder) {
        CKxStringA path = KxWideToUtf8((strFolder + kCrashLockName16()).c_str());
        if (plat::OpenFile(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, &m_fd) != 0) {
            m_fd = -1;
            return;
        }
        if (plat::LockFile(m_fd, true, true) != 0) KXLOG("crash.log.lock cannot be locked");
    }
    ~CCrashLogLock() {
        if (m_fd >= 0) plat::CloseFd(m_fd);
    }
    CCrashLogLock(const CCrashLogLock&) = delete;
    CCrashLogLock& operator=(const CCrashLogLock&) = delete;

private:
    static CKxStringW kCrashLockName16() { return KxUtf8ToWide(kCrashLockName); }
    int m_fd = -1;
};

// The last nMax bytes of path; empty when it cannot be read.
CKxStringA ReadTail(const CKxStringW& path, int nMax) {
    CKxFile file;
    if (!file.OpenRead(path)) return CKxStringA();
    const int64_t llSize = file.GetSize();
    const int64_t llFrom = llSize > nMax ? llSize - nMax : 0;
    if (file.Seek(static_cast<int32_t>(llFrom & 0xFFFFFFFF), static_cast<int32_t>(llFrom >> 32),
                  KX_FILE_BEGIN) < 0)
        return CKxStringA();
    const int n = static_cast<int>(llSize - llFrom);
    std::string buf(static_cast<size_t>(n), '\0');
    int nRead = 0;
    while (nRead < n) {
        int r = file.Read(buf.data() + nRead, n - nRead);
        if (r <= 0) break;
        nRead += r;
    }
    return CKxStringA(buf.data(), nRead);
}

}  // namespace

// ---- crash.log ---------------------------------------------------------------

CKxStringW CrashLogFolder() {
    return GetProgramDataDir(u"velmio");
}

int AppendCrashLogTo(const CKxStringW& strFolder, const void* pData, int nLen) {
    if (strFolder.IsEmpty() || nLen < 0 || (nLen > 0 && !pData)) return 0;
    CCrashLogLock lock(strFolder);
    // A root reporter appends here too: never through a link or to a file
    // with a second name.
    const CKxStringA path = KxWideToUtf8((strFolder + KxUtf8ToWide(kCrashLogName)).c_str());
    int fd = -1;
    if (plat::OpenFileNoFollow(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0644, &fd) != 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_nlink != 1) {
        plat::CloseFd(fd);
        return 0;
    }
    int64_t size = 0;
    plat::FileSize(fd, &size);
    size_t done = 0;
    const int rc = nLen == 0 ? 0 : plat::WriteAt(fd, pData, static_cast<size_t>(nLen), size, &done);
    plat::CloseFd(fd);
    return rc == 0 && done == static_cast<size_t>(nLen) ? 1 : 0;
}

int AppendCrashLog(const char* pszText) {
    if (!pszText) return 0;
    return AppendCrashLogTo(CrashLogFolder(), pszText, static_cast<int>(strlen(pszText)));
}

int AppendCrashLogBuffer(CKxMemBuffer* pBuffer) {
    if (!pBuffer) return 0;
    return AppendCrashLogTo(CrashLogFolder(), pBuffer->GetData(), pBuffer->GetSize());
}

// ---- the manager ---------------------------------------------------------------

CNodeConnectionS* CNodeConnectionS::GetInstance() {
    static CNodeConnectionS* p = new CNodeConnectionS();
    return p;
}

CNodeConnectionS::CNodeConnectionS() : m_fnClock(NowMs) {}

CNodeConnectionS::~CNodeConnectionS() {
    Shutdown();
}

void CNodeConnectionS::SetPageSender(PageSender fn) {
    m_fnPage = std::move(fn);
}

void CNodeConnectionS::SetSysInfoTexts(TextSource fnOs, TextSource fnMachine) {
    m_fnOs = std::move(fnOs);
    m_fnMachine = std::move(fnMachine);
}

void CNodeConnectionS::SetClock(std::function<int64_t()> fn) {
    m_fnClock = fn ? std::move(fn) : std::function<int64_t()>(NowMs);
}

int64_t CNodeConnectionS::Now() const {
    return m_fnClock();
}

CKxStringW CNodeConnectionS::CrashLogPath() const {
    return CrashLogFolder() + KxUtf8ToWide(kCrashLogName);
}

void CNodeConnectionS::SendToPage(int nCmd, const void* pData, int nLen) {
    if (m_fnPage) m_fnPage(nCmd, pData, nLen);
}

void CNodeConnectionS::SendRecord(int nCmd, uint32_t nId, int32_t nValue) {
    uint8_t b[16];
    const uint32_t w[4] = {kNodeRecordTag, nId, static_cast<uint32_t>(nValue), 0};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) b[4 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
    SendToPage(nCmd, b, sizeof b);
}

CNodeConnectionS::Holder CNodeConnectionS::NewConnection() {
    return Holder(new CNodeConnection(this));
}

bool CNodeConnectionS::ParseNodeText(const char* pszText, CNodeItem& item) {
    static const char* const kMarkers[] = {"ip:", " port:", " id:", " key:", " area:", " type:", " end."};
    std::vector<CKxStringA> fields;
    if (!SplitByMarkers(pszText, kMarkers, 7, fields)) return false;
    CKxStringA ip = fields[0];
    ip.Trim("\r\n\t ");
    item = CNodeItem();
    item.strAddress = ip + ":" + fields[1];
    item.nId = fields[2].ToInt();
    item.strKey = fields[3];
    item.strArea = fields[4];
    item.strType = fields[5];
    return true;
}

CNodeItem* CNodeConnectionS::FindByConnection(CNodeConnection* pConn) {
    if (!pConn) return nullptr;
    for (auto& [k, e] : m_mapNodes)
        if (e.conn.Get() == pConn) return &e;
    return nullptr;
}

CNodeItem* CNodeConnectionS::FindDbEntry() {
    for (auto& [k, e] : m_mapNodes)
        if (e.bDb) return &e;
    return nullptr;
}

void CNodeConnectionS::FreePending(const std::string& strKey) {
    auto it = m_mapPending.find(strKey);
    if (it == m_mapPending.end()) return;
    CKxMemPool::FreeMem(it->second.pBuffer);
    m_mapPending.erase(it);
}

void CNodeConnectionS::DropOldPending(int64_t llNow) {
    for (auto it = m_mapPending.begin(); it != m_mapPending.end();) {
        if (llNow - it->second.llTime >= kPendingMaxAgeMs) {
            CKxMemPool::FreeMem(it->second.pBuffer);
            it = m_mapPending.erase(it);
        } else {
            ++it;
        }
    }
}

void CNodeConnectionS::ReportNodeState(CNodeItem& item) {
    item.bTesting = 0;
    SendRecord(kPageCmdNodeResult, static_cast<uint32_t>(item.nId), item.nDelay);
}

void CNodeConnectionS::OnNodeError(CNodeItem& item, int nKind) {
    KXLOG("on node error %s (%d)", item.strAddress.c_str(), nKind);
    if (item.conn) item.conn->CloseSocket();
    const bool bDbConn = item.conn && item.conn.Get() == m_dbConn.Get();
    item.conn = Holder();
    if (item.bDb || bDbConn) {
        m_dbConn = Holder();
        m_nDbNodeId = 0;
        item.llStart = Now();
        return;
    }
    item.nErrors++;
    if (item.bTesting && item.nErrors > kNodeMaxErrors) ReportNodeState(item);
}

// ---- commands of the page ------------------------------------------------------

void CNodeConnectionS::SendToNode(const void* pData, int nLen) {
    KXLOG("............send to node len %d", nLen);
    if (!pData || nLen <= 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    const uint8_t* pEnd = p + nLen;
    CKxStringA strKey;
    if (!ReadNodeString(p, pEnd, strKey)) return;
    const int nLeft = static_cast<int>(pEnd - p);
    CAutoLock lock(this);
    if (m_dbConn && m_dbConn->GetDelay() >= 0) {
        KXLOG("............send to node %s %d", strKey.c_str(), nLeft);
        m_dbConn->SendCachedRequest(p, nLeft);
        return;
    }
    const std::string key = Key(strKey);
    FreePending(key);
    if (m_mapPending.size() >= kPendingMaxKeys) {
        auto oldest =
            std::min_element(m_mapPending.begin(), m_mapPending.end(),
                             [](const auto& a, const auto& b) { return a.second.llTime < b.second.llTime; });
        FreePending(oldest->first);
    }
    CKxMemBuffer* pBuf = CKxMemPool::NewMem(nLeft, "CNodeConnectionS::SendToNode");
    pBuf->Write(p, nLeft);
    m_mapPending[key] = PendingRequest{pBuf, Now()};
}

void CNodeConnectionS::CancelSendToNode(const void* pData, int nLen) {
    if (!pData || nLen <= 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    CKxStringA strKey;
    if (!ReadNodeString(p, p + nLen, strKey)) return;
    CAutoLock lock(this);
    FreePending(Key(strKey));
}

void CNodeConnectionS::StartNode(const char* pszText) {
    CNodeItem item;
    if (!ParseNodeText(pszText, item)) return;
    Holder conn;
    {
        CAutoLock lock(this);
        if (m_dbConn && m_dbConn->GetAddress() == item.strAddress.c_str()) {
            item.nDelay = m_dbConn->GetDelay();
            ReportNodeState(item);
            return;
        }
        auto it = m_mapNodes.find(Key(item.strAddress));
        if (it != m_mapNodes.end() && it->second.conn) {
            it->second.conn->CloseSocket();
            it->second.conn = Holder();
        }
        item.conn = NewConnection();
        item.llStart = Now();
        conn = item.conn;
        m_mapNodes[Key(item.strAddress)] = item;
    }
    conn->Connect(item.strAddress);
}

void CNodeConnectionS::SetDbNode(const char* pszText) {
    CNodeItem item;
    if (!ParseNodeText(pszText, item)) return;
    Holder toConnect, db;
    {
        CAutoLock lock(this);
        for (auto& [k, e] : m_mapNodes) e.bDb = 0;
        auto it = m_mapNodes.find(Key(item.strAddress));
        if (it == m_mapNodes.end()) {
            it = m_mapNodes.emplace(Key(item.strAddress), item).first;
            KXLOG("= db connection Is not in the map ...%s", item.strAddress.c_str());
        }
        CNodeItem& e = it->second;
        if (!e.conn) {
            e.conn = NewConnection();
            e.llStart = Now();
            toConnect = e.conn;
            KXLOG("= Is new connection ...%s", e.strAddress.c_str());
        } else if (e.conn->IsConnecting()) {
            KXLOG("= db is Connecting  %s", e.strAddress.c_str());
        } else if (!e.conn->IsConnected()) {
            e.conn = NewConnection();
            e.llStart = Now();
            toConnect = e.conn;
            KXLOG("= db begin connect ...%s", e.strAddress.c_str());
        }
        e.bDb = 1;
        m_dbConn = e.conn;
        m_nDbNodeId = static_cast<uint32_t>(e.nId);
        db = m_dbConn;
    }
    if (toConnect) toConnect->Connect(item.strAddress);
    if (db->HasAnswered()) {
        ResendPending(db.Get());
        UploadCrashLog();
    } else if (db->GetDelay() >= 0) {
        // Measured already (0 ms is a measured delay too).
        db->SendQrcodeRequest();
    }
}

void CNodeConnectionS::FinishNode(const char* pszText) {
    KXLOG("FinishNode: %s", pszText ? pszText : "");
    CNodeItem item;
    if (!ParseNodeText(pszText, item)) return;
    CAutoLock lock(this);
    auto it = m_mapNodes.find(Key(item.strAddress));
    if (it == m_mapNodes.end()) return;
    CNodeItem& e = it->second;
    if (e.bDb || (e.conn && e.conn.Get() == m_dbConn.Get())) return;
    if (e.conn) e.conn->CloseSocket();
    m_mapNodes.erase(it);
}

void CNodeConnectionS::ReconnectDb() {
    Holder db;
    CKxStringA strAddress;
    {
        CAutoLock lock(this);
        if (!m_dbConn) return;
        db = m_dbConn;
        db->CloseSocket();
        // The new socket is measured and probed for readiness afresh;
        // requests wait pending meanwhile.
        db->ResetMeasure();
        if (CNodeItem* e = FindByConnection(db.Get())) {
            e->llStart = Now();
            e->nDelay = -1;
        }
        strAddress = db->GetAddress();
    }
    db->Connect(strAddress);
}

bool CNodeConnectionS::ResolveHost(const char* pszHost) {
    if (!pszHost) return false;
    CAutoLock lock(this);
    return m_mapHosts.count(pszHost) != 0;
}

int CNodeConnectionS::PostLogBuffer(const void* pData, int nLen) {
    if (!pData || nLen <= 0) return 0;
    CKxStringA text(static_cast<const char*>(pData), nLen);
    return PostLog(text.c_str());
}

int CNodeConnectionS::OnCrashReport(const void* pData, int nLen) {
    if (!pData || nLen <= 4) return 0;
    const int nPosted = PostLogBuffer(pData, nLen);
    // Kept whether posted or not: with no DB node ready the report would
    // be lost.
    AppendCrashLogTo(CrashLogFolder(), pData, nLen);
    return nPosted;
}

// ---- reports of node connections ------------------------------------------------

void CNodeConnectionS::OnPingResult(CNodeConnection* pConn, int nDelay) {
    KXLOG("%s delay:%d", pConn->GetAddress().c_str(), nDelay);
    CAutoLock lock(this);
    if (pConn == m_dbConn.Get() && !pConn->HasAnswered()) pConn->SendQrcodeRequest();
    CNodeItem* e = FindByConnection(pConn);
    if (!e) {
        if (pConn != m_dbConn.Get()) {
            KXLOG("close the socket :%s", pConn->GetAddress().c_str());
            pConn->CloseSocket();
        }
        return;
    }
    e->nErrors = 0;
    e->nDelay = nDelay;
    ReportNodeState(*e);
}

void CNodeConnectionS::OnError(CNodeConnection* pConn) {
    KXLOG("%s", pConn->GetAddress().c_str());
    CAutoLock lock(this);
    if (CNodeItem* e = FindByConnection(pConn)) {
        OnNodeError(*e, 1);
    } else if (pConn == m_dbConn.Get()) {
        m_dbConn = Holder();
        m_nDbNodeId = 0;
    }
}

void CNodeConnectionS::OnQrcodeReply(CNodeConnection* pConn) {
    {
        CAutoLock lock(this);
        if (pConn != m_dbConn.Get()) return;  // a replaced DB connection
    }
    ResendPending(pConn);
    UploadCrashLog();
}

void CNodeConnectionS::ResendPending(CNodeConnection* pConn) {
    std::vector<PendingRequest> taken;
    uint32_t nId = 0;
    {
        CAutoLock lock(this);
        nId = m_nDbNodeId;
        for (auto& [k, r] : m_mapPending) taken.push_back(r);
        m_mapPending.clear();
    }
    SendRecord(kPageCmdDbState, nId, 1);
    std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.llTime < b.llTime; });
    const int64_t llNow = Now();
    for (PendingRequest& r : taken) {
        if (llNow - r.llTime < kPendingMaxAgeMs)
            pConn->SendCachedRequest(r.pBuffer->GetData(), r.pBuffer->GetSize());
        CKxMemPool::FreeMem(r.pBuffer);
    }
}

void CNodeConnectionS::RegisterHost(const CKxStringA& strAddress) {
    CKxStringA strHost = HostOf(strAddress);
    {
        CAutoLock lock(this);
        m_mapHosts[Key(strHost)]++;
    }
    if (!m_pRoutes) return;
    const uint32_t nIp = HostToIp(strHost.c_str());
    if (nIp == 0) return;
    if (!m_pRoutes->AddHostRoute(nIp))
        KXLOG("host route of %s not added; node traffic may take the tunnel", strHost.c_str());
}

void CNodeConnectionS::UnregisterHost(const CKxStringA& strAddress) {
    CAutoLock lock(this);
    auto it = m_mapHosts.find(Key(HostOf(strAddress)));
    if (it == m_mapHosts.end()) return;
    if (--it->second <= 0) m_mapHosts.erase(it);
}

// ---- the tick ---------------------------------------------------------------------

void CNodeConnectionS::OnTimeOut(int64_t llNow) {
    std::vector<std::pair<Holder, CKxStringA>> toConnect;
    {
        CAutoLock lock(this);
        if (m_dbConn && m_dbConn->GetDelay() >= 0) {
            if (!m_dbConn->HasAnswered()) {
                if (CNodeItem* e = FindDbEntry())
                    SendRecord(kPageCmdDbState, static_cast<uint32_t>(e->nId), -1);
            }
            const int64_t llSince = llNow - m_dbConn->GetPingTime();
            if (m_dbConn->IsProbeOut() && llSince > kDbReprobeAnswerMs) {
                // A half-open DB connection would swallow every request.
                KXLOG("db node %s: probe unanswered for %lld ms", m_dbConn->GetAddress().c_str(),
                      static_cast<long long>(llSince));
                if (CNodeItem* e = FindByConnection(m_dbConn.Get())) {
                    OnNodeError(*e, 0);
                } else {
                    m_dbConn->CloseSocket();
                    m_dbConn = Holder();
                    m_nDbNodeId = 0;
                }
            } else if (!m_dbConn->IsProbeOut() && (llSince > kDbReprobeMs || llSince < -kDbReprobeMs)) {
                m_dbConn->SendSpeedTest();
            }
        }
        for (auto& [k, e] : m_mapNodes) {
            if (e.bTesting && e.nErrors <= kNodeMaxErrors && !e.conn) {
                KXLOG("re connect the socket: %s", e.strAddress.c_str());
                e.conn = NewConnection();
                toConnect.emplace_back(e.conn, e.strAddress);
            } else if (!e.conn) {
            } else if (e.conn->IsConnected()) {
                if (llNow - e.llStart > kNodeTestTimeoutMs && !(e.bDb && e.nDelay >= 0)) OnNodeError(e, 0);
            } else if (llNow - e.llStart >= kNodeConnectTimeoutMs) {
                OnNodeError(e, 1);
            }
        }
        DropOldPending(Now());
    }
    for (auto& [conn, strAddress] : toConnect) conn->Connect(strAddress);
    if (m_pDownloads) m_pDownloads->CheckAll();
}

// ---- the crash log and the rest ----------------------------------------------------

int CNodeConnectionS::PostLog(const char* pszText) {
    CAutoLock lock(this);
    if (!m_dbConn || m_dbConn->GetDelay() < 0 || !m_dbConn->IsConnected()) return 0;
    NodePairs pairs;
    pairs.emplace_back("type", "1");
    pairs.emplace_back("os_version", m_fnOs ? m_fnOs() : CKxStringA());
    pairs.emplace_back("machine", m_fnMachine ? m_fnMachine() : CKxStringA());
    CKxStringW strTime = LocalTimeString();
    pairs.emplace_back("time", KxWideToUtf8(strTime.c_str(), strTime.GetLength()));
    pairs.emplace_back("log", AnsiToUtf8(pszText ? pszText : ""));
    // Not queued (the connection closed meanwhile): not posted.
    return m_dbConn->SendDbCmd(kPostLogCmd, 0, pairs) ? 1 : 0;
}

bool CNodeConnectionS::SendStreamToDb(const char* pszName, uint32_t nId, uint8_t nFlag,
                                      const NodePairs& pairs, const void* pData, int nLen) {
    CAutoLock lock(this);
    if (!m_dbConn || m_dbConn->GetDelay() < 0) return false;
    return m_dbConn->SendStreamCmd(pszName, nId, nFlag, pairs, pData, nLen);
}

void CNodeConnectionS::UploadCrashLog() {
    // The manager's lock first, then the file's: an append made during the
    // upload waits, so it is never deleted unread.
    CAutoLock lock(this);
    const CKxStringW folder = CrashLogFolder();
    if (folder.IsEmpty()) return;
    CCrashLogLock fileLock(folder);
    const CKxStringW path = folder + KxUtf8ToWide(kCrashLogName);
    CKxStringA text = ReadTail(path, kCrashLogUploadMax);
    if (text.GetLength() < kCrashLogMinBytes) return;
    if (PostLog(text.c_str()) == 1) DeleteFileRobust(path);
}

void CNodeConnectionS::Shutdown() {
    std::vector<Holder> conns;
    {
        CAutoLock lock(this);
        for (auto& [k, e] : m_mapNodes)
            if (e.conn) conns.push_back(e.conn);
        if (m_dbConn) conns.push_back(m_dbConn);
        m_mapNodes.clear();
        m_dbConn = Holder();
        m_nDbNodeId = 0;
        for (auto& [k, r] : m_mapPending) CKxMemPool::FreeMem(r.pBuffer);
        m_mapPending.clear();
    }
    for (Holder& c : conns) c->CloseSocket();
}

void CNodeConnectionS::OnIpChange() {
    Holder db;
    {
        CAutoLock lock(this);
        db = m_dbConn;
    }
    if (db) db->CloseSocket();
    SendToPage(kPageCmdIpChange, nullptr, 0);
}

int CNodeConnectionS::GetDbDelay() {
    CAutoLock lock(this);
    return m_dbConn ? m_dbConn->GetDelay() : -1;
}

uint32_t CNodeConnectionS::GetDbNodeId() {
    CAutoLock lock(this);
    return m_nDbNodeId;
}

CKxAutoReleaseT<CNodeConnection> CNodeConnectionS::GetDbConnection() {
    CAutoLock lock(this);
    return m_dbConn;
}

CKxAutoReleaseT<CNodeConnection> CNodeConnectionS::GetConnection(const CKxStringA& strAddress) {
    CAutoLock lock(this);
    auto it = m_mapNodes.find(Key(strAddress));
    return it == m_mapNodes.end() ? Holder() : it->second.conn;
}

bool CNodeConnectionS::HasNode(const CKxStringA& strAddress) {
    CAutoLock lock(this);
    return m_mapNodes.count(Key(strAddress)) != 0;
}

size_t CNodeConnectionS::NodeCount() {
    CAutoLock lock(this);
    return m_mapNodes.size();
}

size_t CNodeConnectionS::PendingCount() {
    CAutoLock lock(this);
    return m_mapPending.size();
}

int CNodeConnectionS::HostCount(const CKxStringA& strHost) {
    CAutoLock lock(this);
    auto it = m_mapHosts.find(Key(strHost));
    return it == m_mapHosts.end() ? 0 : it->second;
}
