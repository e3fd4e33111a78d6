// A tunnel's relay side wired for loopback tests: a CVpnMain on a recording
// host, a relay set with a fake clock, fake host routes, and test relay
// servers on 127.0.0.1 sharing one session store.
//
// The fake clock is the library clock plus an offset the test moves forward,
// so the sockets' own receive and send times stay comparable with it and a
// time-out is reached by moving the offset, never by sleeping. Ticks of the
// relay timer run only when the test calls Tick.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kxLib/kxRef.h"
#include "tests/peer/relayPeer.h"
#include "tunnel/VpnConnectionS.h"
#include "tunnel/VpnMain.h"
#include "tunnel/VpnRelayCore.h"
#include "tunnel/tests/vpn_test_util.h"

// The host of the rig: the set's reset and login calls reach the set; a
// disconnect with its flag logs out of the relay first, as the core does.
class CRelayTestHost : public CRecordingHost {
public:
    void ResetConnectData() override;
    void StartLogin() override;
    void DisConnect(int32_t flag) override;
    // Ends of the tunnel asked for so far, with their flags.
    std::vector<int32_t> Disconnects();
    // The session the core had handed on at each of them ("" before a login).
    std::vector<std::string> DisconnectSessions();

    CVpnConnectionS* pSet = nullptr;
    std::function<std::string()> fnSession;

private:
    std::mutex m_lock;
    std::vector<int32_t> m_vtDisconnects;
    std::vector<std::string> m_vtDisconnectSessions;
};

// Host routes that record which relay addresses were held.
class CFakeHostRoutes : public IVpnHostRoutes {
public:
    CKxAutoReleaseT<CKxRef> HoldHostRoute(uint32_t nIp) override;
    std::vector<uint32_t> Held();

private:
    std::mutex m_lock;
    std::vector<uint32_t> m_vtHeld;
};

// One node of the connect request.
struct RigNode {
    int nId = 1;
    uint16_t nPort = 0;
    int nDelay = 10;
    int nNetwork = 1;
};

class CRelayRig {
public:
    static constexpr int kWaitMs = 5000;  // the limit of every wait that should succeed

    CRelayRig();
    ~CRelayRig();

    // A relay server on 127.0.0.1 (sharing the rig's store) with cfg; it
    // sends no delay tests of its own unless nProbeIdleMs says so.
    peer::RelayServer* StartServer(peer::RelayConfig cfg, int nProbeIdleMs = 0);
    // A loopback port with no listener (connects to it are refused); it stays
    // bound, so no two calls give the same port.
    uint16_t DeadPort();

    // The connect request of these nodes (user strUser, pass "pw",
    // connect_data "cd", profession "p"), then its login starts.
    void Connect(const std::vector<RigNode>& vtConnect, const std::vector<RigNode>& vtTransfer,
                 const char* pszVpnConfig = "", const std::string& strUser = "ann");

    // The fake clock.
    int64_t Now() const;
    void Advance(int64_t llMs) { m_llOffset += llMs; }
    // One tick of the relay timer at Now().
    void Tick() { core.OnTimer(Now()); }

    // Polls until pred holds (I/O on the engine's workers), at most kWaitMs.
    static bool WaitFor(const std::function<bool()>& pred, int nMs = kWaitMs);
    bool WaitLogin();

    // Copies of what the core saw.
    std::string Session();
    uint32_t TunnelIp();
    std::vector<std::vector<uint8_t>> Packets();
    // Tunnel packets that reached the core before the login was handed on.
    int PacketsBeforeLogin();

    CRelayTestHost host;
    CFakeHostRoutes routes;
    CVpnMain main;
    CVpnConnectionS set;
    CVpnRelayCore core;
    std::shared_ptr<peer::RelaySessionStore> store;
    std::vector<std::unique_ptr<peer::RelayServer>> servers;

private:
    std::atomic<int64_t> m_llOffset{0};
    std::vector<int> m_vtDeadFds;
    std::mutex m_lock;
    std::string m_strSession;
    uint32_t m_nIp = 0;
    std::vector<std::vector<uint8_t>> m_vtPackets;
    int m_nPacketsBeforeLogin = 0;
};

// Whether the server recorded an event of this kind (and value, when given).
bool HasEvent(const peer::RelayServer& server, peer::RelayEvent::Kind kind, int64_t nValue = -1);
// Waits for such an event.
bool WaitEvent(const peer::RelayServer& server, peer::RelayEvent::Kind kind, int64_t nValue = -1,
               peer::RelayEvent* pOut = nullptr);
