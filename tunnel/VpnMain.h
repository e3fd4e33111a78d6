// The tunnel process's core object: the connect request, the relay node lists,
// the tunnel settings and the choice of relay nodes.
//
// Connect request: one JSON object, every member optional:
//   "type" "connect_data" "user" "pass" "ip" "rang" "profession" "node_id"
//                      scalars, kept as text (the relay login sends them)
//   "isSmart" "isNotUseTun" "isWin10Dns"
//                      flags; a text or number whose integer value is 1 is on
//   "connectNode"      array of node objects: candidate login nodes
//   "transfer"         array of node objects: relay hops, grouped by network
//   "itemdelays"       object: node id in decimal -> {"delay": milliseconds}
//   "allNodeIp"        a text or an array of texts: node addresses kept off the
//                      tunnel in packet-filter mode
//   "vpn_config"       the tunnel settings string
// Node object: "id" (> 0, else the node is skipped), "bandwidth", "status",
// "load_add" (low 8 bits), "network_num", "ip" (dotted or a host name),
// "port", "name", "node_id", "info". Numbers may come as texts.
// A request that is not JSON, or whose members have the wrong shape (an array
// where an object belongs, a text where a delay number belongs), is refused as
// a whole: one "Connect Error" line (its length and where it failed, never its
// text, which holds the password) goes to the error log and the process ends.
//
// Tunnel settings string: eight decimal fields separated by commas,
//   MaxConnection, DirectionConnection, nSendBufSize, IntervalCheckDelayMs (s),
//   time_out (ms), maxBufIpPackCount, type, m_nTimeoutMsDisconect (s)
// missing fields read as 0; the two second fields are stored in milliseconds,
// and a disconnect time-out that is not positive becomes 300000 ms.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "kxLib/kxNetwordChange.h"
#include "kxLib/kxString.h"
#include "kxLib/kxThread.h"
#include "tunnel/NodeRecord.h"
#include "tunnel/QelTun.h"
#include "tunnel/TunOrderQueue.h"
#include "tunnel/VpnHost.h"

class CVpnConnectionS;
class CVpnRelayCore;
class CVpnMain;
namespace Json {
class Value;
}

// The DNS relay's steps on the packet path: the smart mode's split DNS and
// the capture of the system's DNS queries. Without them every packet passes.
class IVpnDnsSteps {
public:
    virtual ~IVpnDnsSteps() = default;
    // Smart mode, each outbound IPv4 packet: 1 when it goes to the relays, 0
    // when the local resolver answers it (the device keeps the packet).
    virtual int32_t IsSendDnsPackToNode(const uint8_t* pPacket, int nLen) = 0;
    // Smart mode, each DNS reply (the UDP payload of a datagram from port 53)
    // from the relays: 1 when it goes on to the applications, 0 when it is
    // dropped. bRecvNode is 1 here; *pName may get the reply's question name.
    virtual int32_t IsSendDnsToTun(int32_t bRecvNode, CKxStringA* pName, const uint8_t* pDns, int nLen,
                                   const sockaddr_in& from) = 0;
    // Whether the capture of the system's DNS queries runs.
    virtual bool IsDnsCaptureActive() = 0;
    // Hands the capture a reply for the queries it holds for the name.
    virtual int32_t WriteDnsReturn(const CKxStringA& strName, const uint8_t* pDns, int nLen) = 0;
};

// The settings every tunnel starts with.
inline constexpr char kVpnConfigDefault[] = "3,1,16800,500,400,25,2,100";
// Disconnect time-out used when the settings give none that is positive.
inline constexpr int32_t kVpnTimeoutDisconnectFallbackMs = 300000;

// Length of the relay-to-device reorder queue, as last applied by SetVpnConfig
// (15 until settings are first applied). Read from the device threads.
extern std::atomic<int32_t> g_nMaxBufIpPackCount;

// A parsed request as one line of JSON for the log: its "pass" member left
// out, "user" and "connect_data" as their length and hash (VpnSecretTag),
// every other member as it stands.
std::string ConnectRequestForLog(const Json::Value& root);

// Run stages of the tunnel core.
inline constexpr int32_t kStageVpnMain = 202;
inline constexpr int32_t kStageLoginOk = 216;
inline constexpr int32_t kStageDeviceStart = 217;
inline constexpr int32_t kStageDeviceStarted = 218;
inline constexpr int32_t kStageDeviceReconfig = 219;
inline constexpr int32_t kStageDeviceReconfigured = 220;
inline constexpr int32_t kStageDnsCaptureCheck = 221;
inline constexpr int32_t kStageDnsCapture = 222;
inline constexpr int32_t kStageRegionRoutes = 223;
inline constexpr int32_t kStageLoginSettings = 224;
inline constexpr int32_t kStageLoginReported = 225;
inline constexpr int32_t kStageWatcher = 226;
inline constexpr int32_t kStageLoginRefused = 227;
inline constexpr int32_t kStageQuit = 252;
inline constexpr int32_t kStageQuitWatcher = 253;
inline constexpr int32_t kStageQuitParentWatch = 254;
inline constexpr int32_t kStageQuitRoutes = 255;
inline constexpr int32_t kStageQuitDeleteRoutes = 256;
inline constexpr int32_t kStageQuitRoutesDeleted = 257;

// Commands of the tunnel process: received from the main process, and sent to it.
inline constexpr int32_t kCmdVpnConnect = 138;     // the connect request (text with its NUL)
inline constexpr int32_t kCmdVpnDisconnect = 139;  // disconnect
inline constexpr int32_t kCmdVpnQuit = 140;        // quit (the tray's)
inline constexpr int32_t kCmdVpnConnected = 142;   // login done
inline constexpr int32_t kCmdVpnDisconnected = 143;
inline constexpr int32_t kCmdVpnReady = 146;     // the tunnel's window is up
inline constexpr int32_t kCmdVpnTraffic = 147;   // 32 bytes: four u64 figures
inline constexpr int32_t kCmdVpnTunError = 148;  // the device could not open
inline constexpr int32_t kCmdVpnNode = 149;      // the login node's id as text with its NUL
// The loop message that ends the tunnel process's loop.
inline constexpr uint32_t kMsgVpnQuit = 3044;
// The period of the core's timer.
inline constexpr int kVpnTimerMs = 250;

// The packet path to the relays: a packet is refused while more than
// kTunReadQueueMax frames wait; more than kTunSendAt waiting are sent at
// once; a send pass hands a connection at most kTunFramesPerLock frames
// under its lock.
inline constexpr size_t kTunReadQueueMax = 100;
inline constexpr size_t kTunSendAt = 10;
inline constexpr int kTunFramesPerLock = 10;
// A tunnel frame: u32 length (counting itself), u8 type 6, the packet, u32
// sequence number.
inline constexpr int kTunFrameHead = 5;
inline constexpr int kTunFrameTail = 4;
inline constexpr uint8_t kTunFrameType = 6;

// The address watcher of the tunnel process: each accepted change reaches
// CVpnMain::OnIpChange of the process's core.
class CKxNetwordChangeIns : public CKxNetwordChange {
public:
    explicit CKxNetwordChangeIns(CVpnMain* pMain) : m_pMain(pMain) {}

protected:
    void OnIpChange() override;

private:
    CVpnMain* m_pMain;
};

// Its own lock guards the node choice; it is held across a login start with a
// single node, which may come back into the choice on the same thread.
//
// In the tunnel process it is also the process's core: Open makes the
// completion engine, the command window with its 250 ms timer and the parent
// watch (its own thread: it reports 146 and ends the loop when the main
// process ends, or at once when 146 is not delivered); runMessageLoop runs
// the loop and then shuts down in order.
class CVpnMain : public CTunDataReadInterface, public CKxThreadEx, public CKxSingleLock {
public:
    // The core of the tunnel process while Open has made it so; else null.
    static std::atomic<CVpnMain*> m_pInstance;

    // pHost is not owned and outlives the object. Applies kVpnConfigDefault.
    explicit CVpnMain(IVpnHost* pHost);
    // Stops the watcher and the parent watch when they still run.
    ~CVpnMain() override;
    CVpnMain(const CVpnMain&) = delete;
    CVpnMain& operator=(const CVpnMain&) = delete;

    // The process steps of the core: run stage 202, the instance, the
    // completion engine, the command window and its timer, the parent watch.
    // False when the window cannot be made (the process then ends).
    bool Open();
    // Runs the loop until its end, then shuts down: the stop flag, the
    // watcher, the command window, the parent watch, the engine, the region
    // routes, the device, each step logged ("quit to vpn N.").
    void runMessageLoop();
    void Shutdown();

    // The relay connection set and its core view (not owned); the core view
    // attaches itself when made. Its traffic figures go out as 147.
    void AttachRelay(CVpnConnectionS* pSet, CVpnRelayCore* pCore);
    // The 250 ms tick: the relay timer (watchdogs, sessions, the traffic
    // report, the disconnect after silence), the release of reordered
    // packets, the DNS relay's expiry.
    void OnTimer();
    // The clock of OnTimer (ms); NowMs unless set.
    void SetClock(std::function<int64_t()> fnClock);

    // The first accepted login: the device is started (or reconfigured) with
    // the tunnel address, the peer (the address - 1) and the DNS servers; the
    // region routes in the smart mode; the answer's "vpn" settings; surplus
    // login connections closed; 142 and 149 reported; the watcher started.
    // An address of 0 applies nothing but still reports. Any thread.
    void OnLoginOk(const CKxStringA& strSession, const CKxStringA& strConfig, uint32_t nIp, uint32_t nDns1,
                   uint32_t nDns2);
    // The machine's addresses changed: every relay connection closes (the
    // timer opens new ones), the device reacts, node errors are forgotten.
    void OnIpChange();
    // The device could not open: 148 to the main process.
    void ReportTunOpenError();
    // 1 or 2 when nAddr is the device's first or second DNS server, else 0.
    int GetTunDnsIndex(uint32_t nAddr);
    // Whether a connect request was taken already (one per process).
    bool HasBegun() const { return m_bBegun.load(); }

    // ---- the packet path
    //
    // Outbound, on the device thread: OnReadTun takes an IPv4 ICMP, TCP or
    // UDP packet of 20 bytes or more, frames it in its own buffer (u32
    // length, type 6, the packet, u32 sequence number) and queues it; 1 when
    // taken. OnProcessTun enciphers the queued frames into the chosen relay
    // connection's stream, at most kTunFramesPerLock under its lock, and
    // starts its send. Once the shutdown has begun nothing is taken or sent.
    int OnReadTun(CKxMemBuffer* pMem) override;
    void OnProcessTun() override;
    // Inbound, on engine workers: decoded tunnel packets of one relay
    // connection (each ending with the relay's sequence number) go through
    // the reorder queue into the device; the list is emptied.
    void OnRecvVpnData(std::list<CKxMemBuffer*>& listBlocks);
    // Writes packets into the device after the DNS steps; the list is emptied.
    void WritePacketsToTun(std::list<CKxMemBuffer*>& listPackets);
    // One packet of the DNS relay's own into the device (owned from now on).
    void InjectToTun(CKxMemBuffer* pMem);
    // The timer's release of reordered packets that are due.
    void FlushReorder();
    static bool IsSeqBefore(uint32_t a, uint32_t b) { return CTunOrderQueue::IsSeqBefore(a, b); }
    // The DNS relay's steps (not owned; null: none). Any thread, also while
    // packets flow.
    void SetDnsSteps(IVpnDnsSteps* pSteps) { m_pDnsSteps = pSteps; }
    // Frames waiting for a relay connection (the device thread's view).
    size_t QueuedFrameCount() const { return m_nTunsRead.load(); }
    // The frames themselves (the device thread only, or a test in its stead).
    const std::list<CKxMemBuffer*>& QueuedFrames() const { return m_listMemTunsRead; }
    CTunOrderQueue& OrderQueue() { return m_orderQueue; }

    // The address watcher (tests look at it).
    CKxNetwordChangeIns& Watcher() { return m_watcher; }
    uint32_t GetPacketSeq() const { return m_nPacketSeq.load(); }

    // Reads the connect request (UTF-8, ending at its NUL or after length
    // bytes, whichever comes first; length <= 0: at its NUL), fills the request
    // texts, flags and node lists, applies its settings and chooses the first
    // login node. Main thread, once per process.
    void BeginConnect(const char* text, int32_t length);

    // Applies a tunnel settings string. One whose first field is not positive
    // changes nothing.
    void SetVpnConfig(const char* text);

    // Chooses the login node and starts a login on it: 1. When no node
    // qualifies (or the only node has failed) the tunnel is ended: 0.
    uint32_t GetConnectNode();
    // A node of m_vtNodesConnect, picked at random among those within the
    // bounds (status bit kNodeStatusExcluded clear, an address known); null
    // when none.
    CNodeRecord* GetConnectNode(int32_t nDelay, int32_t nLoad, int32_t nError);
    // The node for the next relay connection: the login node's own record in
    // m_vtNodesConnect for nErrorTime < 1 (null before a login node is
    // chosen), else a transfer node.
    CNodeRecord* GetCurConnectNode(int32_t nErrorTime);
    // The first fitting transfer node of the login node's network, least
    // failed first; null when none.
    CNodeRecord* GetTransferNode();
    // Clears the error count of every connect and transfer node.
    void ResetNodeErrors();

    // Ends the tunnel (nonzero flag: log out of the relay first, then 143
    // to the main process and the end of the loop).
    void DisConnect(int32_t flag);
    int32_t GetDirectionConnection() const { return DirectionConnection; }

    // The source of the random choice among equal login nodes: each call gives
    // a fresh 32-bit value, reduced modulo the number of candidates.
    void SetRandomSource(std::function<uint32_t()> fnRandom);

    sockaddr_in m_addrNodeLogin{};  // address of the login node
    CKxStringA m_strSession;        // session of the first login; empty before

    // The request's texts. m_strIp and m_strNodeId become the login node's
    // "ip:port" and id once it is chosen.
    CKxStringA m_strType;
    CKxStringA m_strConnectData;
    CKxStringA m_strUser;
    CKxStringA m_strPass;
    CKxStringA m_strIp;
    CKxStringA m_strRang;
    CKxStringA m_strProfession;
    CKxStringA m_strNodeId;
    CKxStringA m_strIsSmart;
    CKxStringA m_strIsNotUseTun;
    CKxStringA m_strIsWin10Dns;

    int32_t m_bDrivertMode = 1;      // packet-filter device instead of the adapter
    int32_t m_bDisabelWin10Dns = 0;  // capture the system's DNS after login (adapter mode)
    int32_t m_bSmart = 0;            // split routing by domain and region lists

    std::vector<CNodeRecord> m_vtNodesConnect;                       // "connectNode", request order
    CNodeRecord m_pCurNodeLogin;                                     // copy of the current login node
    std::map<int32_t, std::vector<CNodeRecord>> m_mapNodesTransfer;  // by network

    int32_t MaxConnection = 0;
    int32_t DirectionConnection = 0;
    int32_t nSendBufSize = 0;
    int32_t IntervalCheckDelayMs = 0;
    int32_t time_out = 0;
    int32_t maxBufIpPackCount = 0;
    int32_t m_nTimeoutMsDisconect = 0;
    int32_t type = 0;

    CQelTun* m_pTun = nullptr;  // not owned

protected:
    // The parent watch.
    void OnThread() override;

private:
    void StopThreads();
    // The clock of the reorder queue (ms).
    int64_t PacketNow() const;
    // Moves the frame into a pool buffer with the framing room.
    static CKxMemBuffer* CopyWithRoom(CKxMemBuffer* pMem);
    // The shutdown has begun (or the process-wide stop flag is set).
    bool IsQuitting() const;

    IVpnHost* m_pHost;
    CVpnConnectionS* m_pSet = nullptr;
    CVpnRelayCore* m_pCore = nullptr;
    CKxNetwordChangeIns m_watcher{this};
    std::atomic<uint32_t> m_nPacketSeq{0};
    std::atomic<bool> m_bBegun{false};
    std::atomic<bool> m_bStopping{false};
    std::function<int64_t()> m_fnClock;
    int m_fdWake = -1;  // wakes the parent watch

    // The packet path. The outbound queue and its counters belong to the
    // device thread; the count is also read by tests.
    std::list<CKxMemBuffer*> m_listMemTunsRead;
    std::atomic<size_t> m_nTunsRead{0};
    uint64_t m_llUpPending = 0;    // up bytes not yet added to the set's figures
    bool m_bNoConnLogged = false;  // "no connection" logged since the last send
    bool m_bFullLogged = false;    // a full queue logged since it last took a packet
    int64_t m_llRefusedLogMs = 0;  // last log of a packet not taken
    CTunOrderQueue m_orderQueue;
    std::atomic<IVpnDnsSteps*> m_pDnsSteps{nullptr};

    // Index in m_vtNodesConnect of the login node; -1 before one is chosen.
    // Read without the lock by relay connections.
    std::atomic<int> m_nCurNodeLogin{-1};
    std::function<uint32_t()> m_fnRandom;
};
