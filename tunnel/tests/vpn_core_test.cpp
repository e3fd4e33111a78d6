// The tunnel core's process side: the login result, the timer's reports,
// address changes, the parent watch and the ordered shutdown, against a
// recording host (and, where relays matter, the loopback relay rig).
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "plat/process.h"
#include "tests/peer/relayPeer.h"
#include "tunnel/VpnConnectionS.h"
#include "tunnel/VpnMain.h"
#include "tunnel/VpnRelayCore.h"
#include "tunnel/tests/fake_tun_util.h"
#include "tunnel/tests/relay_rig_util.h"
#include "tunnel/tests/vpn_test_util.h"

namespace {

using peer::RelayConfig;
using peer::RelayEvent;
using peer::RelayServer;

RelayConfig Config(const std::string& vpn) {
    RelayConfig c;
    c.strVpn = vpn;
    return c;
}

int Count(const std::vector<std::pair<int32_t, std::string>>& sent, int32_t cmd) {
    return static_cast<int>(
        std::count_if(sent.begin(), sent.end(), [cmd](const auto& s) { return s.first == cmd; }));
}

}  // namespace

TEST(VpnCore, LoginOkAppliesTheAnswerAndReports) {
    const uint32_t ip = inet_addr("10.77.1.0"), dns1 = inet_addr("10.77.0.53"),
                   dns2 = inet_addr("10.77.0.54");
    struct Row {
        const char* name;
        uint32_t nIp;
        int device;  // 0 none, 1 idle, 2 running
        int smart, drivert, win10dns;
        std::vector<int32_t> stages;
        std::vector<std::string> process;  // without the sends
    };
    const std::vector<Row> rows = {
        {"address 0", 0, 1, 0, 0, 0, {216, 225, 226}, {}},
        {"device idle: started", ip, 1, 0, 0, 0, {216, 217, 218, 221, 224, 225, 226}, {}},
        {"device running: reconfigured", ip, 2, 0, 0, 0, {216, 219, 220, 221, 224, 225, 226}, {}},
        {"no device", ip, 0, 0, 0, 0, {216, 221, 224, 225, 226}, {}},
        {"smart: region routes", ip, 0, 1, 0, 0, {216, 221, 223, 224, 225, 226}, {"region routes"}},
        {"DNS capture in adapter mode",
         ip,
         0,
         0,
         0,
         1,
         {216, 221, 222, 224, 225, 226},
         {"dns capture 10.77.1.0"}},
        {"no DNS capture in filter mode", ip, 0, 0, 1, 1, {216, 221, 224, 225, 226}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CRecordingHost host;
        CVpnMain main(&host);
        CFakeTunDevice dev;
        CRecordingReader other;
        if (r.device == 2) dev.Start(&other, inet_addr("10.1.1.2"), inet_addr("10.1.1.1"), 0, 0, 1);
        main.m_pTun = r.device ? &dev : nullptr;
        main.m_bSmart = r.smart;
        main.m_bDrivertMode = r.drivert;
        main.m_bDisabelWin10Dns = r.win10dns;
        main.m_pCurNodeLogin.nId = 7;
        main.OnLoginOk("sess", "{\"vpn\":\"5,2,16800,10,400,30,2,7\"}", r.nIp, dns1, dns2);

        EXPECT_EQ(host.Stages(), r.stages);
        std::vector<std::string> process;
        for (const std::string& p : host.Process())
            if (p.rfind("send ", 0) != 0) process.push_back(p);
        EXPECT_EQ(process, r.process);
        // 142, then 149 with the login node's id and its NUL.
        using V = std::vector<std::pair<int32_t, std::string>>;
        EXPECT_EQ(host.Sent(), (V{{142, ""}, {149, std::string("7\0", 2)}}));
        EXPECT_EQ(main.m_strSession.c_str(), std::string("sess"));
        EXPECT_TRUE(main.Watcher().IsRunning());
        if (r.device == 1 && r.nIp) {
            EXPECT_TRUE(dev.IsDeviceRunning());
            EXPECT_EQ(dev.GetLocalIp(), ip);
            EXPECT_EQ(dev.GetPeerIp(), inet_addr("10.77.0.255"));  // the address - 1, in host order
            EXPECT_EQ(dev.GetDns1(), dns1);
            EXPECT_EQ(dev.GetDns2(), dns2);
            EXPECT_EQ(dev.GetGlobalRoute(), 1u);
        }
        if (r.device == 2) {
            EXPECT_EQ(dev.nSetIpConfig.load(), 1);
            EXPECT_EQ(dev.nSetDns.load(), 1);
            EXPECT_EQ(dev.GetPeerIp(), inet_addr("10.77.0.255"));
            EXPECT_EQ(dev.GetDns1(), dns1);
        }
        if (r.device == 1 && !r.nIp) {
            EXPECT_FALSE(dev.IsDeviceRunning());
        }
        // The answer's settings apply only with an address.
        EXPECT_EQ(main.MaxConnection, r.nIp ? 5 : 3);
        EXPECT_EQ(main.m_nTimeoutMsDisconect, r.nIp ? 7000 : 100000);
        dev.CloseTun();
    }
}

TEST(VpnCore, LoginOkClosesSurplusLoginConnections) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(Config("3,2,16800,500,400,25,2,100"));
    ASSERT_TRUE(server);
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    rig.Tick();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendList().size() == 2; }));
    ASSERT_EQ(rig.set.CountLoginConnections(), 2);
    // An answer that allows one connection to the login node: all close.
    rig.main.OnLoginOk(rig.Session().c_str(), "{\"vpn\":\"3,1,16800,500,400,25,2,100\"}", rig.TunnelIp(), 0,
                       0);
    EXPECT_EQ(rig.main.DirectionConnection, 1);
    EXPECT_EQ(rig.set.GetConnectionCount(), 0);
    EXPECT_EQ(rig.main.GetPacketSeq(), 0u);
}

TEST(VpnCore, TrafficOnTheFirstTickAndEveryFourthAndDnsExpiryEveryFifteenth) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(Config("1,1,16800,500,400,25,2,100"));
    ASSERT_TRUE(server);
    rig.main.SetClock([&rig] { return rig.Now(); });
    // Before the login the timer reports nothing.
    rig.main.OnTimer();
    EXPECT_EQ(Count(rig.host.Sent(), 147), 0);
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    rig.host.ClearProcess();
    for (int i = 0; i < 15; ++i) {
        rig.main.OnTimer();
        // Ticks 0, 4, 8 and 12 of the session report.
        EXPECT_EQ(Count(rig.host.Sent(), 147), i / 4 + 1) << "tick " << i;
    }
    for (const auto& [cmd, data] : rig.host.Sent()) {
        if (cmd != 147) continue;
        ASSERT_EQ(data.size(), 32u);
        uint64_t down = 0, up = 0;
        memcpy(&down, data.data(), 8);  // little-endian on this machine
        memcpy(&up, data.data() + 8, 8);
        EXPECT_GT(down + up, 0u);  // the login counted both ways
    }
    const auto process = rig.host.Process();
    EXPECT_EQ(std::count(process.begin(), process.end(), "dns expiry"), 1);
}

TEST(VpnCore, IpChangeClosesTheRelaysAndTheTimerReopensThem) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(Config("2,2,16800,500,400,25,2,100"));
    ASSERT_TRUE(server);
    CFakeTunDevice dev;
    rig.host.pDevice = &dev;
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    rig.Tick();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendList().size() == 2; }));
    {
        CAutoLock lock(&rig.main);
        rig.main.m_vtNodesConnect[0].nErrorCount = 4;
    }
    rig.main.OnIpChange();
    EXPECT_EQ(rig.set.GetConnectionCount(), 0);
    EXPECT_EQ(dev.nIpChanges.load(), 1);
    EXPECT_EQ(rig.main.m_vtNodesConnect[0].nErrorCount, 0);
    rig.Tick();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendList().size() == 2; }));
    dev.CloseTun();
}

TEST(VpnCore, UndeliveredReadyEndsTheLoopAtOnce) {
    CRecordingHost host;
    CVpnMain main(&host);
    ASSERT_TRUE(main.Open());
    EXPECT_EQ(CVpnMain::m_pInstance.load(), &main);
    ASSERT_TRUE(CRelayRig::WaitFor([&] {
        auto p = host.Process();
        return std::find(p.begin(), p.end(), "post quit") != p.end();
    }));
    EXPECT_EQ(host.Process(), (std::vector<std::string>{"engine", "window", "send 146", "post quit"}));
    EXPECT_EQ(host.Stages(), std::vector<int32_t>{202});
    EXPECT_EQ(main.MaxConnection, 3);  // the default settings
}

TEST(VpnCore, ParentWatchEndsTheLoopWhenTheMainProcessEnds) {
    plat::Process parent;
    ASSERT_EQ(plat::SpawnProcess("sleep", {"sleep", "30"}, nullptr, &parent), 0);
    CRecordingHost host;
    host.bMainAnswers = true;
    host.nMainPid = parent.pid;
    CVpnMain main(&host);
    ASSERT_TRUE(main.Open());
    ASSERT_TRUE(CRelayRig::WaitFor([&] { return !host.Sent().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto p = host.Process();
    EXPECT_EQ(std::find(p.begin(), p.end(), "post quit"), p.end());  // the main process still runs
    ASSERT_EQ(plat::SignalProcess(parent, SIGKILL), 0);
    EXPECT_TRUE(CRelayRig::WaitFor([&] {
        auto q = host.Process();
        return std::find(q.begin(), q.end(), "post quit") != q.end();
    }));
    int code;
    plat::WaitProcess(&parent, 5000, &code);
    plat::ReleaseProcess(&parent);
}

TEST(VpnCore, ShutdownRunsItsStepsInOrder) {
    plat::Process parent;
    ASSERT_EQ(plat::SpawnProcess("sleep", {"sleep", "30"}, nullptr, &parent), 0);
    CRecordingHost host;
    host.bMainAnswers = true;
    host.nMainPid = parent.pid;
    CVpnMain main(&host);
    CFakeTunDevice dev;
    CRecordingReader reader;
    ASSERT_TRUE(main.Open());
    ASSERT_TRUE(CRelayRig::WaitFor([&] { return !host.Sent().empty(); }));
    dev.Start(&reader, 0, 0, 0, 0, 1);
    main.m_pTun = &dev;
    main.m_bSmart = 1;
    main.m_bDrivertMode = 0;
    main.OnLoginOk("s", "", 0, 0, 0);  // starts the watcher
    host.ClearProcess();

    main.Shutdown();
    EXPECT_EQ(host.Stages(), (std::vector<int32_t>{252, 253, 254, 255, 256, 257}));
    EXPECT_EQ(host.Process(), (std::vector<std::string>{
                                  "log quit to vpn 0.",
                                  "log quit to vpn 1.",
                                  "window destroyed",
                                  "log quit to vpn 2.",
                                  "log quit to vpn 3.",
                                  "engine destroyed",
                                  "log quit to vpn 4.\r\n\r\n\r\n",
                                  "region routes deleted",
                                  "dns capture stopped",
                                  "log quit to vpn 5.",
                                  "dns settings reset",
                              }));
    // Every thread ended: the watcher, the parent watch (woken, not by the
    // main process's end, so no quit is posted), the device's two.
    EXPECT_FALSE(main.Watcher().IsRunning());
    EXPECT_FALSE(main.IsRunning());
    EXPECT_FALSE(dev.IsDeviceRunning());
    EXPECT_FALSE(dev.IsWriterRunning());
    plat::SignalProcess(parent, SIGKILL);
    int code;
    plat::WaitProcess(&parent, 5000, &code);
    plat::ReleaseProcess(&parent);
}

TEST(VpnCore, FiveSecondsOfRelaySilenceDisconnectAtTheFirstTickPast) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(Config("1,1,16800,500,400,25,2,5"));
    ASSERT_TRUE(server);
    rig.main.SetClock([&rig] { return rig.Now(); });
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    EXPECT_EQ(rig.main.m_nTimeoutMsDisconect, 5000);
    peer::RelayBehaviour b;
    b.bSilent = true;
    server->SetBehaviour(b);
    const int64_t llLast = rig.set.GetLastDecodeTime();
    // The fake clock stands where the last decode left it plus what is added.
    rig.Advance(llLast + 5000 - rig.Now());
    rig.main.OnTimer();
    EXPECT_TRUE(rig.host.Disconnects().empty());
    rig.Advance(1);
    rig.main.OnTimer();
    EXPECT_EQ(rig.host.Disconnects(), (std::vector<int32_t>{1}));
}
