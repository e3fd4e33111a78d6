// The tunnel end to end: the real `velmio` tunnel role with its tun device in
// cli, the test relay program in tun mode in rly, and traffic through both,
// in the five named namespaces of app/demo/netnsTopology.h (far and home run
// iperf3 servers). This test is the stand-in main process, over a runtime
// folder of its own; the tunnel's log comes to a viewer made in cli.
//
// The namespaces, with every process in them, are removed by the fixture
// and, should this process die first, by the topology's watcher process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/demo/netnsTopology.h"
#include "app/demo/standIn.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/process.h"
#include "tests/netns/netns_util.h"
#include "tunnel/VpnMain.h"
#include "tunnel/mklists/ListWriter.h"

namespace {

using netns::Background;
using netns::LogFile;
using netns::ReadAll;
using netns::WaitFor;

std::string Request(bool bSmart) {
    return std::string(
               "{\"user\":\"u\",\"pass\":\"p\",\"connect_data\":\"c\",\"isNotUseTun\":\"0\",\"isSmart\":\"") +
           (bSmart ? "1" : "0") +
           "\",\"connectNode\":[{\"id\":1,\"ip\":\"172.31.2.2\",\"port\":\"4433\",\"name\":\"relay\","
           "\"network_num\":1}],\"itemdelays\":{\"1\":{\"delay\":5}}}";
}

class TunnelE2E : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN) for named namespaces";
        std::string why;
        ASSERT_TRUE(topo.Build(&why)) << why;
        // The executable runs from a folder of its own, so that what it
        // writes beside itself stays there.
        exe = dir / "velmio";
        ASSERT_EQ(0, NetnsRun({"cp", VELMIO_EXE, exe}).code);
        home = dir / "home/";
        mkdir(home.c_str(), 0700);
        // The home-region list: 172.31.4.0/24 alone.
        std::vector<uint8_t> list;
        std::string error;
        ASSERT_TRUE(mklists::BuildRegionBlocks({{ntohl(inet_addr("172.31.4.0")), 24}}, &list, &error))
            << error;
        mkdir((dir / "mem").c_str(), 0700);
        std::ofstream(dir / "mem/106", std::ios::binary)
            .write(reinterpret_cast<const char*>(list.data()), static_cast<std::streamsize>(list.size()));
        WriteText(dir / "resolv.conf", "nameserver 172.31.1.1\n");

        ASSERT_TRUE(CNetnsTopology::InNamespace(topo.Cli(), [&] { ASSERT_TRUE(viewer.Start()); }));
        ASSERT_TRUE(standIn.Start(dir.path()));
        standIn.UseRealDevice(true);
        standIn.SetTunnelPrefix({NetnsProgram("ip"), "netns", "exec", topo.Cli()});
        for (const std::string& e : {"VELMIO_HOME=" + home, "VELMIO_MEM_DIR=" + dir / "mem",
                                     "VELMIO_RESOLV_CONF=" + dir / "resolv.conf"})
            standIn.AddTunnelEnv(e);

        ASSERT_TRUE(relayLog.Open(dir / "relay.log"));
        ASSERT_TRUE(relay.Start(
            CNetnsTopology::Exec(topo.Rly(), {VELMIO_RELAY_PEER, "--listen", "172.31.2.2:4433", "--packets",
                                              "tun", "--tun", "rtun0", "--tun-local", "10.77.0.1",
                                              "--tun-peer", "10.77.0.2", "--quiet-data", "--probe-ms", "0"}),
            relayLog.fd));
        ASSERT_TRUE(farServer.Start(CNetnsTopology::Exec(topo.Far(), {"iperf3", "-s", "-B", "172.31.3.2"})));
        ASSERT_TRUE(
            homeServer.Start(CNetnsTopology::Exec(topo.Home(), {"iperf3", "-s", "-B", "172.31.4.2"})));
        ASSERT_TRUE(WaitFor([&] { return relayLog.Text().find("listening on") != std::string::npos; }, 10000))
            << relayLog.Text();
        for (const std::string& ns : {topo.Far(), topo.Home()})
            ASSERT_TRUE(WaitFor(
                [&] {
                    return NetnsRun({"ip", "netns", "exec", ns, "ss", "-ltnH"}).text.find(":5201") !=
                           std::string::npos;
                },
                10000));
    }
    void TearDown() override {
        tunnel.Stop();
        standIn.Stop();
        viewer.Stop();
        if (HasFailure()) {
            std::string log;
            for (const std::string& l : viewer.Lines()) log += "  tunnel | " + l + "\n";
            ADD_FAILURE() << "relay:\n" << relayLog.Text() << "tunnel:\n" << log;
        }
    }

    std::string CliRoutes() { return CNetnsTopology::Routes(topo.Cli()); }
    bool Connect(bool bSmart) {
        standIn.SetRequest(Request(bSmart));
        const int before = standIn.Count(kCmdVpnConnected);
        if (!standIn.SpawnTunnel(exe, viewer.Port(), &tunnel.proc)) return false;
        return standIn.WaitCmd(kCmdVpnConnected, 20000, before + 1) &&
               WaitFor(
                   [&] {
                       return CliRoutes().find("0.0.0.0/1 via 10.77.0.1 dev velmio0") != std::string::npos;
                   },
                   10000);
    }
    bool Disconnect() {
        const int before = standIn.Count(kCmdVpnDisconnected);
        if (standIn.SendToTunnel(kCmdVpnDisconnect, nullptr, 0) != 1) return false;
        if (!standIn.WaitCmd(kCmdVpnDisconnected, 10000, before + 1)) return false;
        int code = -1;
        bool ended = plat::WaitProcess(&tunnel.proc, 10000, &code) == 0;
        plat::ReleaseProcess(&tunnel.proc);
        return ended && code == 0;
    }
    // The source address the iperf3 server at `to` saw in a 2 s stream.
    std::string StreamSource(const std::string& to) {
        NetnsRunOutput o = NetnsRun(
            CNetnsTopology::Exec(topo.Cli(), {"iperf3", "-c", to, "-t", "2", "--get-server-output"}));
        const std::string key = "Accepted connection from ";
        const size_t at = o.text.find(key);
        if (o.code != 0 || at == std::string::npos) return "failed: " + o.text;
        return o.text.substr(at + key.size(), o.text.find(',', at) - at - key.size());
    }
    bool Ping(const std::string& to) {
        return NetnsRun(CNetnsTopology::Exec(topo.Cli(), {"ping", "-c", "3", "-i", "0.2", "-W", "2", to}))
                   .code == 0;
    }

    CNetnsTopology topo;
    KxTestDir dir;
    std::string exe, home;
    CLogViewer viewer;
    CStandInMain standIn;
    LogFile relayLog;
    Background relay, farServer, homeServer, tunnel;
};

TEST_F(TunnelE2E, GlobalModeCarriesTrafficAndLeavesTheTableAsItWas) {
    const std::string before = CliRoutes();
    ASSERT_TRUE(Connect(false));
    const std::string during = CliRoutes();
    // The relay through the machine's gateway, ours; the halves through the tunnel.
    EXPECT_NE(std::string::npos, during.find("172.31.2.2 via 172.31.1.1 dev vc0 proto 118")) << during;
    EXPECT_NE(std::string::npos, during.find("128.0.0.0/1 via 10.77.0.1 dev velmio0 proto 118")) << during;
    EXPECT_NE(std::string::npos, relayLog.Text().find("login accepted")) << relayLog.Text();
    EXPECT_TRUE(Ping("172.31.3.2"));
    EXPECT_EQ("10.77.0.2", StreamSource("172.31.3.2"));
    // No home region in global mode: home is reached through the tunnel too.
    EXPECT_EQ("10.77.0.2", StreamSource("172.31.4.2"));
    ASSERT_TRUE(Disconnect());
    EXPECT_EQ(before, CliRoutes());
    const std::string links = NetnsRun({"ip", "-n", topo.Cli(), "link"}).text;
    EXPECT_NE(std::string::npos, links.find("vc0"));
    EXPECT_EQ(std::string::npos, links.find("velmio0"));
}

TEST_F(TunnelE2E, SmartModeKeepsHomeDirectAndAKilledTunnelIsSweptByTheNext) {
    const std::string before = CliRoutes();
    ASSERT_TRUE(Connect(true));
    EXPECT_NE(std::string::npos, CliRoutes().find("172.31.4.0/24 via 172.31.1.1 dev vc0 proto 118"))
        << CliRoutes();
    EXPECT_EQ("yes", ReadText(home + "route_china_add.txt"));
    EXPECT_EQ("172.31.1.2", StreamSource("172.31.4.2"));
    EXPECT_EQ("10.77.0.2", StreamSource("172.31.3.2"));

    // Killed: its device goes with it, its home and relay routes stay.
    plat::SignalProcess(tunnel.proc, SIGKILL);
    plat::WaitProcess(&tunnel.proc, 10000, nullptr);
    plat::ReleaseProcess(&tunnel.proc);
    ASSERT_TRUE(WaitFor([&] { return CliRoutes().find("velmio0") == std::string::npos; }, 5000));
    EXPECT_NE(std::string::npos, CliRoutes().find("172.31.4.0/24 via 172.31.1.1 dev vc0 proto 118"));

    // The next start, in global mode, sweeps them; its stop leaves the table as before.
    ASSERT_TRUE(Connect(false));
    EXPECT_EQ(std::string::npos, CliRoutes().find("172.31.4.0/24")) << CliRoutes();
    EXPECT_EQ("10.77.0.2", StreamSource("172.31.4.2"));
    ASSERT_TRUE(Disconnect());
    EXPECT_EQ(before, CliRoutes());
    EXPECT_EQ("<missing>", ReadText(home + "route_china_add.txt"));
}

TEST_F(TunnelE2E, AMissingTunFacilityIsInstalledOnceThenReported) {
    // No node where the device is looked for, and a modprobe that does nothing.
    mkdir((dir / "sbin").c_str(), 0700);
    WriteText(dir / "sbin/modprobe", "#!/bin/sh\necho \"fake modprobe $*\"\nexit 1\n");
    chmod((dir / "sbin/modprobe").c_str(), 0755);
    WriteText(dir / "not-a-node", "");
    standIn.AddTunnelEnv("VELMIO_TUN_PATH=" + dir / "not-a-node");
    standIn.AddTunnelEnv("VELMIO_SYSTEM_PROGRAM_DIRS=" + dir / "sbin");
    const std::string before = CliRoutes();
    standIn.SetRequest(Request(false));
    ASSERT_TRUE(standIn.SpawnTunnel(exe, viewer.Port(), &tunnel.proc));
    ASSERT_TRUE(standIn.WaitCmd(kCmdVpnTunError, 20000));
    // The commands come in order: once the stop is answered, no later 148 waits.
    ASSERT_TRUE(Disconnect());
    EXPECT_EQ(1, standIn.Count(kCmdVpnTunError));
    const std::string records = ReadAll(dir / "crate_tun.txt");
    EXPECT_NE(std::string::npos, records.find("fake modprobe tun")) << records;
    EXPECT_NE(std::string::npos, records.find("ret:1")) << records;
    EXPECT_EQ(records.find("ret:1"), records.rfind("ret:1")) << records;
    EXPECT_EQ(before, CliRoutes());
}

}  // namespace
