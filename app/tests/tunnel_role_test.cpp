// The tunnel role as a real process: a stand-in main process in a runtime
// folder of its own starts `velmio`, on loopback, against a test relay.
#include "app/TunnelRole.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/demo/standIn.h"
#include "kxLib/tests/kxTestDir.h"
#include "kxLib/kxText.h"
#include "plat/clock.h"
#include "tests/peer/relayPeer.h"
#include "tunnel/VpnMain.h"

namespace {

const char kSession[] = "role-session-00112233445566778899";

std::string TempParent() {
    return testing::TempDir();
}

std::string Request(uint16_t port) {
    return "{\"user\":\"u\",\"pass\":\"p\",\"connect_data\":\"c\",\"isNotUseTun\":\"0\",\"connectNode\":[{"
           "\"id\":1,"
           "\"ip\":\"127.0.0.1\",\"port\":\"" +
           std::to_string(port) + "\",\"name\":\"relay\"}],\"itemdelays\":{\"1\":{\"delay\":5}}}";
}

// The whole of a file's bytes ("" when it cannot be read).
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The exe's error log, read as UTF-16LE with only its ASCII kept.
std::string ErrorLogAscii() {
    const std::string exe = VELMIO_EXE;
    const std::string raw = ReadAll(exe.substr(0, exe.rfind('/') + 1) + "error_log.log");
    std::string out;
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
        if (raw[i + 1] == 0 && raw[i] > 0) out += raw[i];
    return out;
}

class TunnelRoleTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(viewer.Start());
        ASSERT_TRUE(standIn.Start(TempParent()));
    }
    void TearDown() override {
        if (child.pid > 0 && plat::ProcessRunning(&child)) plat::SignalProcess(child, SIGKILL);
        plat::WaitProcess(&child, 5000, nullptr);
        plat::ReleaseProcess(&child);
        standIn.Stop();
        viewer.Stop();
    }
    // Waits for the child to end: its exit code, -1 when it still runs.
    int WaitExit(int ms) {
        int code = -1;
        return plat::WaitProcess(&child, ms, &code) == 0 ? code : -1;
    }

    CLogViewer viewer;
    CStandInMain standIn;
    plat::Process child;
};

}  // namespace

TEST(TunnelRoleArgs, WhoIsServed) {
    struct Row {
        std::vector<std::string> args;
        uint32_t euid;
        const char *pkexec, *sudo;
        bool ok;
        uint32_t forUid;
    };
    const uint32_t none = plat::kNoUid;
    const Row rows[] = {
        {{}, 1000, nullptr, nullptr, true, none},
        {{}, 0, nullptr, nullptr, true, none},
        {{"--for-uid", "1000"}, 0, nullptr, nullptr, true, 1000},
        {{"--for-uid", "1000"}, 0, "1000", nullptr, true, 1000},
        {{"--for-uid", "1000"}, 0, nullptr, "1000", true, 1000},
        {{"--for-uid", "1000"}, 0, "1001", nullptr, false, none},  // not the user pkexec names
        {{"--for-uid", "1000"}, 0, nullptr, "x", false, none},
        {{"--for-uid", "1000"}, 1000, nullptr, nullptr, true, none},   // ourselves
        {{"--for-uid", "1001"}, 1000, nullptr, nullptr, false, none},  // only root serves others
        {{"--for-uid"}, 0, nullptr, nullptr, false, none},
        {{"--for-uid", "-5"}, 0, nullptr, nullptr, false, none},
        {{"--for-uid", "4294967295"}, 0, nullptr, nullptr, false, none},
        {{"--other"}, 0, nullptr, nullptr, false, none},
    };
    for (const Row& r : rows) {
        uint32_t uid = 7;
        std::string why;
        EXPECT_EQ(ParseTunnelArgs(r.args, r.euid, r.pkexec, r.sudo, &uid, &why), r.ok)
            << (r.args.empty() ? "" : r.args.back()) << " " << why;
        if (r.ok) {
            EXPECT_EQ(uid, r.forUid);
        }
    }
}

TEST(TunnelRoleArgs, OtherRolesAreNotBuilt) {
    plat::Process p;
    ASSERT_EQ(plat::SpawnProcess(VELMIO_EXE, {"velmio", "/dns"}, nullptr, &p), 0);
    int code = -1;
    ASSERT_EQ(plat::WaitProcess(&p, 10000, &code), 0);
    EXPECT_EQ(code, 2);
    plat::ReleaseProcess(&p);
    ASSERT_EQ(plat::SpawnProcess(VELMIO_EXE, {"velmio", kTunnelSwitch, "--bogus"}, nullptr, &p), 0);
    ASSERT_EQ(plat::WaitProcess(&p, 10000, &code), 0);
    EXPECT_EQ(code, 2);
    plat::ReleaseProcess(&p);
}

TEST_F(TunnelRoleTest, ConnectsReportsAndDisconnectsInOrder) {
    peer::RelayConfig cfg;
    cfg.strVpn = "1,1,16800,500,400,25,2,100";
    cfg.fnNewSession = [] { return std::string(kSession); };
    peer::RelayServer relay(cfg);
    ASSERT_EQ(relay.Start(), 0);
    const std::string request = Request(relay.Port());
    standIn.SetRequest(request);
    ASSERT_TRUE(standIn.SpawnTunnel(VELMIO_EXE, viewer.Port(), &child));

    ASSERT_TRUE(standIn.WaitCmd(kCmdVpnReady, 10000));
    ASSERT_TRUE(standIn.WaitCmd(kCmdVpnConnected, 10000));
    StandInCmd node;
    ASSERT_TRUE(standIn.WaitCmd(kCmdVpnNode, 10000, 1, &node));
    EXPECT_EQ(node.strData, std::string("1\0", 2));

    // A second request in the same process is dropped: no second login.
    EXPECT_EQ(standIn.SendToTunnel(kCmdVpnConnect, request.c_str(), static_cast<int32_t>(request.size() + 1)),
              1);

    // Figures: 32 bytes each; the down total grows while the relay sends.
    const int first = standIn.Count(kCmdVpnTraffic);
    const uint8_t packet[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 77, 0, 1, 10, 77, 0, 2};
    StandInCmd later;
    for (int i = 0; i < 200 && !standIn.WaitCmd(kCmdVpnTraffic, 0, first + 3, &later); ++i) {
        relay.Store().SendPacket(kSession, packet, sizeof packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    StandInCmd earlier;
    ASSERT_TRUE(standIn.WaitCmd(kCmdVpnTraffic, 0, first + 1, &earlier));
    ASSERT_TRUE(standIn.WaitCmd(kCmdVpnTraffic, 5000, first + 3, &later));
    TrafficFigures a, b;
    ASSERT_TRUE(ReadTraffic(earlier.strData, &a));
    ASSERT_TRUE(ReadTraffic(later.strData, &b));
    EXPECT_GT(b.llDown, a.llDown);
    EXPECT_GE(b.llUp, a.llUp);
    EXPECT_EQ(standIn.Count(kCmdVpnConnected), 1);
    int nLogins = 0;
    for (const peer::RelayEvent& e : relay.Events()) nLogins += e.kind == peer::RelayEvent::kLogin;
    EXPECT_EQ(nLogins, 1);
    // The login's hello carries the client identity (no channel.data here).
    int nIdentified = 0;
    for (const peer::RelayEvent& e : relay.Events())
        nIdentified += e.kind == peer::RelayEvent::kHello &&
                       e.strLine.find("version \"23.07.27.51\", channel \"default\"") != std::string::npos;
    EXPECT_EQ(nIdentified, 1);
    EXPECT_TRUE(viewer.WaitLine("a second connect request", 5000));

    // 139: the relay sees the logout, the main gets 143, the child ends 0
    // after its shutdown lines.
    EXPECT_EQ(standIn.SendToTunnel(kCmdVpnDisconnect, nullptr, 0), 1);
    EXPECT_TRUE(relay.WaitEvent(
        [](const peer::RelayEvent& e) { return e.kind == peer::RelayEvent::kLogoutRecv; }, 10000));
    EXPECT_TRUE(standIn.WaitCmd(kCmdVpnDisconnected, 10000));
    EXPECT_EQ(WaitExit(10000), 0);
    ASSERT_TRUE(viewer.WaitLine("quit to vpn 5.", 5000));
    std::vector<std::string> quits;
    for (const std::string& l : viewer.Lines())
        if (l.rfind("quit to vpn ", 0) == 0) quits.push_back(l.substr(0, 14));
    EXPECT_EQ(quits, (std::vector<std::string>{"quit to vpn 0.", "quit to vpn 1.", "quit to vpn 2.",
                                               "quit to vpn 3.", "quit to vpn 4.", "quit to vpn 5."}));
    relay.Stop();
}

TEST_F(TunnelRoleTest, SigtermDisconnectsAndShutsDownInOrder) {
    ASSERT_TRUE(standIn.SpawnTunnel(VELMIO_EXE, viewer.Port(), &child));
    ASSERT_TRUE(standIn.WaitCmd(kCmdVpnReady, 10000));
    ASSERT_EQ(plat::SignalProcess(child, SIGTERM), 0);
    EXPECT_TRUE(standIn.WaitCmd(kCmdVpnDisconnected, 10000));
    EXPECT_EQ(WaitExit(10000), 0);
    EXPECT_TRUE(viewer.WaitLine("DisConnect for signal 15", 5000));
    EXPECT_TRUE(viewer.WaitLine("quit to vpn 5.", 5000));
}

TEST_F(TunnelRoleTest, ASegfaultIsReportedToTheMainProcessAndEndsTheTunnelByIt) {
    KxTestDir home;
    setenv("VELMIO_HOME", home.path().c_str(), 1);
    ASSERT_TRUE(standIn.SpawnTunnel(VELMIO_EXE, viewer.Port(), &child));
    ASSERT_TRUE(standIn.WaitCmd(kCmdVpnReady, 10000));
    ASSERT_EQ(plat::SignalProcess(child, SIGSEGV), 0);
    StandInCmd report;
    ASSERT_TRUE(standIn.WaitCmd(151, 30000, 1, &report));
    EXPECT_TRUE(std::regex_search(
        report.strData, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d type:2\d* time:\d+Jul 27 2023 \r\n)")))
        << report.strData.substr(0, 80);
    EXPECT_NE(report.strData.find("Exception Code :0000000b Segmentation fault\r\n"), std::string::npos);
    EXPECT_EQ(WaitExit(30000), 128 + SIGSEGV);
    EXPECT_EQ(ReadText(home / "crash.log"), "<missing>");
    unsetenv("VELMIO_HOME");
}

TEST_F(TunnelRoleTest, NoMainWindowEndsTheTunnelAtOnce) {
    standIn.Stop();  // nobody listens
    ASSERT_TRUE(standIn.SpawnTunnel(VELMIO_EXE, viewer.Port(), &child));
    EXPECT_EQ(WaitExit(10000), 0);
    EXPECT_TRUE(viewer.WaitLine("parent process is quit", 5000));
}

TEST_F(TunnelRoleTest, MalformedRequestLogsAConnectErrorAndEnds) {
    // A length no other test uses, so that its line can be told apart.
    const std::string bad = "{not json" + std::string(100 + getpid() % 800, 'x');
    standIn.SetRequest(bad);
    ASSERT_TRUE(standIn.SpawnTunnel(VELMIO_EXE, viewer.Port(), &child));
    EXPECT_EQ(WaitExit(10000), 0);
    EXPECT_EQ(standIn.Count(kCmdVpnConnected), 0);
    const std::string want = "Connect Error: " + std::to_string(bad.size()) + " bytes, not JSON";
    EXPECT_NE(ErrorLogAscii().find(want), std::string::npos) << want;
}

TEST(TunnelRoleProcess, KillingTheMainProcessEndsTheTunnel) {
    // The stand-in runs in a child process of its own so that it can be
    // killed; the tunnel it starts is reparented to this process.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    const std::string parent = TempParent();
    pid_t main = fork();
    ASSERT_GE(main, 0);
    if (main == 0) {
        CStandInMain standIn;
        plat::Process tunnel;
        if (!standIn.Start(parent) || !standIn.SpawnTunnel(VELMIO_EXE, 9, &tunnel)) _exit(1);
        const int pid = tunnel.pid;
        standIn.WaitCmd(kCmdVpnReady, 10000);
        [[maybe_unused]] ssize_t w = write(pipeFd[1], &pid, sizeof pid);
        for (;;) pause();
    }
    close(pipeFd[1]);
    int tunnelPid = -1;
    ASSERT_EQ(read(pipeFd[0], &tunnelPid, sizeof tunnelPid), static_cast<ssize_t>(sizeof tunnelPid));
    close(pipeFd[0]);
    plat::Process tunnel;
    ASSERT_EQ(plat::OpenProcess(tunnelPid, &tunnel), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(plat::ProcessRunning(&tunnel));

    kill(main, SIGKILL);
    waitpid(main, nullptr, 0);
    const int64_t t0 = plat::MonotonicMs();
    EXPECT_EQ(plat::WaitProcess(&tunnel, 10000, nullptr), 0);
    const int64_t waited = plat::MonotonicMs() - t0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_LT(waited, 3000);  // a sanitizer's own work at exit
#else
    EXPECT_LT(waited, 1000);
#endif
    int status = 0;
    EXPECT_EQ(waitpid(tunnelPid, &status, 0), tunnelPid);  // reaped here: it was reparented to us
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    plat::ReleaseProcess(&tunnel);
}

TEST(TunnelRoleProcess, RootTunnelServesItsUserOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the stand-in main as another user";
    const uint32_t kUser = 65534, kOther = 65533;
    // The user's runtime base, as a session would have it.
    std::string base = TempParent() + "user-" + std::to_string(getpid()) + "/";
    mkdir(base.c_str(), 0700);
    ASSERT_EQ(chown(base.c_str(), kUser, kUser), 0);

    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t main = fork();
    ASSERT_GE(main, 0);
    if (main == 0) {
        // The stand-in main as the user.
        if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) _exit(99);
        mkdir((base + "velmio").c_str(), 0700);
        HideWndSetChannel(base + "velmio/", plat::kNoUid);
        plat::Loop loop;
        CHideWndBase wnd;
        std::atomic<int> nReady{0}, nGone{0};
        HideWndSetCmd(kCmdVpnReady, [&](int32_t, CKxMemBuffer*) { ++nReady; });
        HideWndSetCmd(kCmdVpnDisconnected, [&](int32_t, CKxMemBuffer*) { ++nGone; });
        if (loop.Open() != 0 || !wnd.Create(kChannelMain, &loop)) _exit(1);
        std::thread th([&] {
            loop.Run([&](uint32_t msg, uintptr_t) {
                if (msg == kMsgRunCmdQueue) HideWndRunCmds();
                if (msg == kMsgVpnQuit) loop.Quit();
            });
        });
        char c = 0;
        [[maybe_unused]] ssize_t w = write(pipeFd[1], &c, 1);
        for (int i = 0; i < 1000 && !nReady; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        CHideWndPeer tunnel(kChannelTunnel);
        const int sent = tunnel.Send(kCmdVpnDisconnect, nullptr, 0);
        for (int i = 0; i < 1000 && !nGone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        loop.Post(kMsgVpnQuit, 0);
        th.join();
        _exit(nReady && sent == 1 && nGone ? 0 : 2);
    }
    char c;
    ASSERT_EQ(read(pipeFd[0], &c, 1), 1);
    plat::Process tunnel;
    plat::SpawnOptions opt;
    opt.env = {"XDG_RUNTIME_DIR=" + base, "VELMIO_LOG_PORT=9", std::string(kTunDeviceEnv) + "=off"};
    ASSERT_EQ(plat::SpawnProcess(VELMIO_EXE, {"velmio", kTunnelSwitch, "--for-uid", std::to_string(kUser)},
                                 opt, &tunnel),
              0);
    // A third user cannot reach the tunnel.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pid_t other = fork();
    if (other == 0) {
        if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0) _exit(99);
        HideWndSetChannel(base + "velmio/", plat::kNoUid);
        CHideWndPeer peer(kChannelTunnel);
        _exit(peer.Send(kCmdVpnDisconnect, nullptr, 0) == 0 ? 0 : 3);
    }
    int status = 0;
    waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    waitpid(main, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int code = -1;
    EXPECT_EQ(plat::WaitProcess(&tunnel, 10000, &code), 0);
    EXPECT_EQ(code, 0);
    plat::ReleaseProcess(&tunnel);
    close(pipeFd[0]);
    close(pipeFd[1]);
}
