// CNodeConnectionS: the main process's manager of node connections.
//
// The page asks it (commands 100, 101, 108 to 110) to measure node delays,
// to choose the database (DB) node and to send service requests to it. It
// tells the page each node's result (record 128) and the DB node's state
// (record 130), each 16 bytes of u32: 0x87654321, node id, value, 0.
//
// DB node: none (id 0) -> chosen (SetDbNode) -> measured (first delay; 130
// with -1 every tick; readiness probe sent) -> ready (the node's readiness
// reply: 130 with 1, pending requests younger than 5000 ms sent, crash log
// uploaded). A DB failure empties the DB connection and the id; the page
// chooses again. The DB connection is re-probed every 60000 ms, and a
// re-probe unanswered for 15000 ms is a DB failure.
//
// Node tests: a connect not up within 4000 ms of the test's start is an
// error, as is a connection up for more than 6000 ms (not the measured DB
// node's); a failed test is retried until its third error reports -1.
//
// Page requests wait while no DB connection is measured: at most 256 keys
// (the oldest goes), each for 5000 ms; a later request of a key replaces
// the earlier one.
//
// Node connections report by connection, never by address: a late report of
// a replaced or closed connection changes nothing.
//
// Lock order: the manager's lock, then a connection's (taken only inside its
// senders). Host routes are added and connects started outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxNetwordChange.h"
#include "kxLib/kxRef.h"
#include "kxLib/kxString.h"
#include "kxLib/kxThread.h"
#include "service/NodeConnection.h"

// Routes the hosts of node connections outside the tunnel.
class INodeHostRoutes {
public:
    virtual ~INodeHostRoutes() = default;
    // A host route for ip (network order) through the default gateway;
    // false when it could not be added (the caller logs it and goes on).
    virtual bool AddHostRoute(uint32_t nIp) = 0;
};

inline constexpr int kPageCmdNodeResult = 128;
inline constexpr int kPageCmdDbState = 130;
inline constexpr int kPageCmdIpChange = 137;
inline constexpr uint32_t kNodeRecordTag = 0x87654321u;
inline constexpr char kPostLogCmd[] = "user_post_log";

// Times of the manager (ms).
inline constexpr int64_t kNodeConnectTimeoutMs = 4000;
inline constexpr int64_t kNodeTestTimeoutMs = 6000;
inline constexpr int64_t kDbReprobeMs = 60000;
inline constexpr int64_t kDbReprobeAnswerMs = 15000;
inline constexpr int64_t kPendingMaxAgeMs = 5000;
inline constexpr size_t kPendingMaxKeys = 256;
// Errors after which a node test reports -1.
inline constexpr int kNodeMaxErrors = 2;
// The most of crash.log one upload sends.
inline constexpr int kCrashLogUploadMax = 262144;
// crash.log shorter than this is not uploaded.
inline constexpr int kCrashLogMinBytes = 10;

struct CNodeItem {
    int32_t nId = 0;
    CKxStringA strArea;
    CKxStringA strKey;
    CKxStringA strAddress;
    CKxStringA strType;
    int32_t nDelay = -1;
    int64_t llStart = 0;
    int32_t nErrors = 0;
    uint32_t bTesting = 1;
    uint32_t bDb = 0;
    CKxAutoReleaseT<CNodeConnection> conn;
};

class CNodeConnectionS : public CKxSingleLock, public CKxNetwordChange {
public:
    using PageSender = std::function<void(int nCmd, const void* pData, int nLen)>;
    using TextSource = std::function<CKxStringA()>;

    // The process's manager: made on the heap at first use, never freed (its
    // connections may still report while the process ends).
    static CNodeConnectionS* GetInstance();

    CNodeConnectionS();
    ~CNodeConnectionS() override;

    // ---- seams (set before use)
    void SetPageSender(PageSender fn);
    void SetHostRoutes(INodeHostRoutes* pRoutes) { m_pRoutes = pRoutes; }
    void SetDownloads(INodeDownloads* pDownloads) { m_pDownloads = pDownloads; }
    INodeDownloads* GetDownloads() const { return m_pDownloads; }
    // The "os_version" and "machine" texts of the crash log upload.
    void SetSysInfoTexts(TextSource fnOs, TextSource fnMachine);
    // The clock of every time-out and probe (default NowMs).
    void SetClock(std::function<int64_t()> fn);
    int64_t Now() const;

    // ---- commands of the page
    void SendToNode(const void* pData, int nLen);        // 100
    void CancelSendToNode(const void* pData, int nLen);  // 101
    void StartNode(const char* pszText);                 // 108
    void SetDbNode(const char* pszText);                 // 109
    void FinishNode(const char* pszText);                // 110
    void ReconnectDb();                                  // 115
    bool ResolveHost(const char* pszHost);               // 150: whether a connection uses it
    int PostLogBuffer(const void* pData, int nLen);
    // 151: a crash text of more than 4 bytes is posted when a DB node can
    // take it, and goes to crash.log either way. 1 when posted.
    int OnCrashReport(const void* pData, int nLen);

    // ---- reports of node connections (any thread)
    void OnPingResult(CNodeConnection* pConn, int nDelay);
    void OnError(CNodeConnection* pConn);
    void OnQrcodeReply(CNodeConnection* pConn);
    void RegisterHost(const CKxStringA& strAddress);
    void UnregisterHost(const CKxStringA& strAddress);
    void SendToPage(int nCmd, const void* pData, int nLen);

    // ---- the rest
    // The 1000 ms tick, with the engine's clock.
    void OnTimeOut(int64_t llNow);
    int PostLog(const char* pszText);
    bool SendStreamToDb(const char* pszName, uint32_t nId, uint8_t nFlag, const NodePairs& pairs,
                        const void* pData, int nLen);
    void UploadCrashLog();
    // Closes every connection and empties the tables (before the engine stops).
    void Shutdown();

    // A node text: "ip:" ip " port:" port " id:" id " key:" key " area:" area
    // " type:" type " end.". False when a marker is missing.
    static bool ParseNodeText(const char* pszText, CNodeItem& item);

    // ---- for tests and the page
    int GetDbDelay();
    uint32_t GetDbNodeId();
    CKxAutoReleaseT<CNodeConnection> GetDbConnection();
    CKxAutoReleaseT<CNodeConnection> GetConnection(const CKxStringA& strAddress);
    bool HasNode(const CKxStringA& strAddress);
    size_t NodeCount();
    size_t PendingCount();
    int HostCount(const CKxStringA& strHost);
    CKxStringW CrashLogPath() const;

protected:
    void OnIpChange() override;

private:
    struct PendingRequest {
        CKxMemBuffer* pBuffer = nullptr;
        int64_t llTime = 0;
    };
    using Holder = CKxAutoReleaseT<CNodeConnection>;

    void ReportNodeState(CNodeItem& item);
    void SendRecord(int nCmd, uint32_t nId, int32_t nValue);
    void OnNodeError(CNodeItem& item, int nKind);
    void ResendPending(CNodeConnection* pConn);
    CNodeItem* FindByConnection(CNodeConnection* pConn);
    CNodeItem* FindDbEntry();
    void FreePending(const std::string& strKey);
    void DropOldPending(int64_t llNow);
    Holder NewConnection();

    CKxAutoReleaseT<CNodeConnection> m_dbConn;
    uint32_t m_nDbNodeId = 0;
    std::unordered_map<std::string, CNodeItem> m_mapNodes;
    std::unordered_map<std::string, PendingRequest> m_mapPending;
    std::unordered_map<std::string, int> m_mapHosts;

    PageSender m_fnPage;
    INodeHostRoutes* m_pRoutes = nullptr;
    INodeDownloads* m_pDownloads = nullptr;
    TextSource m_fnOs;
    TextSource m_fnMachine;
    std::function<int64_t()> m_fnClock;
};

// crash.log in the product folder (or the folder given): the text's bytes
// appended, the file made when missing; a link or a file with a second name
// in its place is not written. 1 when written. Appends and uploads share an
// flock of "crash.log.lock" beside it.
int AppendCrashLog(const char* pszText);
int AppendCrashLogBuffer(CKxMemBuffer* pBuffer);
int AppendCrashLogTo(const CKxStringW& strFolder, const void* pData, int nLen);
// The folder holding crash.log: the product folder.
CKxStringW CrashLogFolder();
