// What the relay connections need from the rest of the tunnel process, and
// the tunnel core's relay duties on its 250 ms timer.
//
// IVpnRelayCore: node choice, the session text, the login strings, the
// settings, and the events a relay connection raises (login accepted or
// refused, tunnel data, the session's end). IVpnHostRoutes: the host route
// that keeps a relay reachable outside the tunnel while a connection to it
// lives.
//
// CVpnRelayCore is the IVpnRelayCore of a CVpnMain: it reads the node lists
// and settings of the core object under the object's lock, keeps the session
// text, applies the settings of the login answer, and runs the relay part of
// the core's timer (watchdogs, session top-up, traffic report, the disconnect
// after relay silence).
#pragma once

#include <atomic>
#include <functional>
#include <list>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxRef.h"
#include "kxLib/kxString.h"
#include "kxLib/kxThread.h"
#include "tunnel/NodeRecord.h"
#include "tunnel/VpnRelayProto.h"

class CVpnMain;
class CVpnConnectionS;

// The settings the relay connections read.
struct VpnRelaySettings {
    int32_t nMaxConnection = 0;
    int32_t nDirectionConnection = 0;
    int32_t nIntervalCheckDelayMs = 0;
    int32_t nTimeOut = 0;
    int32_t nType = 0;
    int32_t nTimeoutMsDisconnect = 0;
};

class IVpnRelayCore {
public:
    virtual ~IVpnRelayCore() = default;

    // The node of the next relay connection: the login node for nTries < 1,
    // else a transfer node; null when none.
    virtual CNodeRecord* GetCurConnectNode(int32_t nTries) = 0;
    // A transfer node of the login node's network; null when none.
    virtual CNodeRecord* GetTransferNode() = 0;
    // Chooses another login node, resets the relay set and starts its login;
    // ends the tunnel when none qualifies (0).
    virtual uint32_t GetConnectNode() = 0;
    // A copy of the current login node, and its "a.b.c.d:port".
    virtual CNodeRecord GetLoginNode() = 0;
    virtual CKxStringA GetLoginNodeAddress() = 0;

    // Empty until the first login was accepted.
    virtual CKxStringA GetSession() = 0;
    virtual VpnLoginFields GetLoginFields() = 0;
    virtual VpnRelaySettings GetRelaySettings() = 0;

    // The first accepted login: session, config JSON, tunnel address and DNS
    // servers (network order).
    virtual void OnLoginOk(const CKxStringA& strSession, const CKxStringA& strConfig, uint32_t nIp,
                           uint32_t nDns1, uint32_t nDns2) = 0;
    // A login or session command was refused.
    virtual void OnLoginFail() = 0;
    // Ends the tunnel; nonzero: log out of the relay first.
    virtual void DisConnect(int32_t nFlag) = 0;
    // Decoded tunnel packets of one relay connection, in arrival order; the
    // core takes every block off the list.
    virtual void OnRecvVpnData(std::list<CKxMemBuffer*>& listBlocks) = 0;
};

class IVpnHostRoutes {
public:
    virtual ~IVpnHostRoutes() = default;
    // Holds the host route of a relay address (network order) for as long as
    // the returned holder lives.
    virtual CKxAutoReleaseT<CKxRef> HoldHostRoute(uint32_t nIp) = 0;
};

class CVpnRelayCore : public IVpnRelayCore {
public:
    // Neither is owned; both outlive this object. Attaches itself and the
    // set to the core (CVpnMain::AttachRelay).
    CVpnRelayCore(CVpnMain* pMain, CVpnConnectionS* pSet);

    CNodeRecord* GetCurConnectNode(int32_t nTries) override;
    CNodeRecord* GetTransferNode() override;
    uint32_t GetConnectNode() override;
    CNodeRecord GetLoginNode() override;
    CKxStringA GetLoginNodeAddress() override;
    CKxStringA GetSession() override;
    VpnLoginFields GetLoginFields() override;
    VpnRelaySettings GetRelaySettings() override;
    // Keeps the session and starts the tick count, then the core's
    // OnLoginOk (device, settings of the config's "vpn", surplus connections
    // closed, 142 and 149), then fnLoginOk.
    void OnLoginOk(const CKxStringA& strSession, const CKxStringA& strConfig, uint32_t nIp, uint32_t nDns1,
                   uint32_t nDns2) override;
    // Chooses another node (GetConnectNode).
    void OnLoginFail() override;
    // Ends the tunnel: later ticks open nothing until a node is chosen again.
    void DisConnect(int32_t nFlag) override;
    // fnRecvData takes the blocks; without one they take the core's packet
    // path into the device (CVpnMain::OnRecvVpnData).
    void OnRecvVpnData(std::list<CKxMemBuffer*>& listBlocks) override;

    // The relay part of the core's 250 ms timer at time llNow (ms): the
    // set's watchdogs; once logged in, the traffic report on every 4th tick,
    // sessions opened up to MaxConnection (node errors forgotten when that
    // still falls short), and the end of the tunnel after
    // m_nTimeoutMsDisconect without relay data. Once the tunnel has been
    // ended (a disconnect, or no node left to choose) it opens nothing.
    void OnTimer(int64_t llNow);

    std::function<void(const CKxStringA& strSession, uint32_t nIp, uint32_t nDns1, uint32_t nDns2)> fnLoginOk;
    std::function<void(std::list<CKxMemBuffer*>& listBlocks)> fnRecvData;
    // The four traffic figures: total down, total up, down and up averages.
    std::function<void(uint64_t, uint64_t, uint64_t, uint64_t)> fnFlowReport;
    // Every tick after the set's timer, logged in or not: the release of
    // reordered relay packets into the device.
    std::function<void()> fnReorderFlush;
    // Every 15th tick once logged in: the DNS relay's expiry.
    std::function<void()> fnDnsExpiry;

private:
    CVpnMain* m_pMain;
    CVpnConnectionS* m_pSet;
    CKxSingleLock m_lock;  // the session text and the tick counter
    CKxStringA m_strSession;
    int32_t m_nTick = 0;
    std::atomic<bool> m_bEnded{false};  // the tunnel was ended; nothing opens
};
