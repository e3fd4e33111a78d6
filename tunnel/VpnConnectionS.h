// CVpnConnectionS: the tunnel process's set of relay connections.
//
// It opens the login connection to the chosen relay node (up to 3 tries, the
// later ones through transfer nodes, then another node), sends the login
// command, hands the answer to the tunnel core, keeps session connections
// open (to the login node up to DirectionConnection of them, then to transfer
// nodes), scores every connection failure against its node, runs the
// connections' watchdogs, picks the connection for each send pass and keeps
// the traffic figures.
//
// Connections live in the map from being opened until they fail or the set is
// reset; the accepted ones also sit in the send list, in acceptance order. A
// closed connection never stays in the send list: reset empties it, a failing
// connection leaves it, and the send choice drops any it finds closed.
//
// A refused login or session command chooses another node on the next timer
// tick, not at once, so a relay that refuses every login is not hammered.
//
// Every change of the map, the send list, the counters and node error counts
// happens under the set's lock; calls into the tunnel core and connection
// closes happen outside it, on copies taken under it. Log lines name the
// session and the login strings by length and hash only, never the password.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "kxLib/kxRef.h"
#include "kxLib/kxThread.h"
#include "proto/proBuf.h"
#include "tunnel/VpnConnection.h"
#include "tunnel/VpnRelayCore.h"
#include "tunnel/VpnStats.h"

class CVpnConnectionS : public CKxSingleLock {
public:
    using Holder = CKxAutoReleaseT<CVpnConnection>;

    // Most login connections opened on one node before another is chosen.
    static constexpr int32_t kLoginTries = 3;
    // Samples in each traffic average.
    static constexpr int32_t kStatWindow = 3;

    // The tunnel process's set, created at first use and never freed.
    static CVpnConnectionS* GetInstance();

    CVpnConnectionS();
    ~CVpnConnectionS();
    CVpnConnectionS(const CVpnConnectionS&) = delete;
    CVpnConnectionS& operator=(const CVpnConnectionS&) = delete;

    // The core and the host routes (not owned); set before the first login.
    void SetCore(IVpnRelayCore* pCore) { m_pCore = pCore; }
    IVpnRelayCore* GetCore() const { return m_pCore; }
    void SetHostRoutes(IVpnHostRoutes* pRoutes) { m_pRoutes = pRoutes; }
    CKxAutoReleaseT<CKxRef> HoldHostRoute(uint32_t nIp);
    // The clock the receive handlers read (ms); the engine clock
    // (CKxIocp::m_llTimeCur) unless tests set another.
    void SetClock(std::function<int64_t()> fnClock);
    int64_t Now() const;

    // Opens one login connection (see the top of this file).
    void StartLogin();
    // Opens one session connection; nothing when no node is offered.
    void StartSession();
    // Keeps the connection in the map and marks its node in use.
    void AddTcpConnection(CVpnConnection* pConn);
    // Takes a failed connection out of the map and the send list; 0 when it
    // was not in the map, else 1. Without a session and with no connection
    // left, starts the next login try.
    int DelConnection(CVpnConnection* pConn, CNodeRecord* pNode);
    // DelConnection without the login try: *pbStartLogin says whether one is
    // due, for a caller that first scores the failure.
    int RemoveConnection(CVpnConnection* pConn, CNodeRecord* pNode, bool* pbStartLogin);
    // Sends the connection's first command: login or session, direct or
    // through a transfer node.
    void OnConnected(CVpnConnection* pConn, CNodeRecord* pNode);
    // The relay's answer to the first command, and any other command.
    void OnCmd(CVpnConnection* pConn, uint8_t nCmd, BUF* pPayload);
    // Logs a failure and adds its weight to the node's error count.
    void SetConnectError(CVpnConnection* pConn, uint64_t llDown, uint64_t llUp, int64_t llAgeSec,
                         uint32_t nType, CNodeRecord* pNode);
    // The relay timer at llNow (ms): a refusal noted since the last tick
    // chooses another node, then every connection's watchdog runs.
    void OnTimer(int64_t llNow);
    // Closes every connection and clears its node's in-use flag, then resets.
    void CloseAllConnections();
    // Drops every connection (closing it) and empties the send list; the
    // cursor, the login tries and the login-node count go back to 0.
    void ResetConnectData();
    // Sends the logout frame on the first live connection of the send list.
    void Logout();
    // Connections in the map that go to the login node itself.
    int CountLoginConnections();
    // Connections in the map.
    int GetConnectionCount();

    // The connection for the next send pass (empty when none is accepted).
    Holder GetSendConnection();
    // In send mode 5: the connection that delivered tunnel data last.
    void SetCurrentDataConnection(CVpnConnection* pConn);
    void AddFlow(uint64_t llDown, uint64_t llUp);
    // Totals += the bytes since the last report, which also feed the
    // averages; the bytes since the last report start again at 0.
    void FlowReport(uint64_t* pTotalDown, uint64_t* pTotalUp, uint64_t* pAvgDown, uint64_t* pAvgUp);

    // When relay data or a command was decoded last (ms); 0 before any.
    void SetLastDecodeTime(int64_t llTime) { m_llLastDecode.store(llTime); }
    int64_t GetLastDecodeTime() const { return m_llLastDecode.load(); }
    // True (logged) when more than nTimeoutMs passed at llNow since the
    // last decode.
    bool IsRelaySilent(int64_t llNow, int32_t nTimeoutMs) const;

    // Copies for inspection.
    std::vector<Holder> GetSendList();
    std::vector<Holder> GetConnections();
    int32_t GetLoginTries();

private:
    // Creates, registers and connects one connection to pNode.
    void OpenConnection(CNodeRecord* pNode, bool bLogin);
    static bool SameAddress(const CNodeRecord& a, const CNodeRecord& b) {
        return a.strIp == b.strIp && a.strPort == b.strPort;
    }

    IVpnRelayCore* m_pCore = nullptr;
    IVpnHostRoutes* m_pRoutes = nullptr;
    std::function<int64_t()> m_fnClock;

    std::map<CVpnConnection*, Holder> m_mapConnections;
    std::vector<Holder> m_vtSend;
    int32_t m_nLoginConnections = 0;
    int32_t m_nSendCursor = 0;
    int32_t m_nLoginTries = 0;
    bool m_bRefusalPending = false;
    uint64_t m_llTotalDown = 0;
    uint64_t m_llTotalUp = 0;
    uint64_t m_llCurDown = 0;
    uint64_t m_llCurUp = 0;
    CVpnStatWindow m_winDown;
    CVpnStatWindow m_winUp;
    Holder m_connCurrentData;
    std::atomic<int64_t> m_llLastDecode{0};
};
