// The whole client end to end without its window: the real `velmio` main
// process (root, headless) in cli with a stand-in page (velmio-role-peer),
// the real tunnel it starts there, and the test relay program in tun mode in
// rly, in the five named namespaces of app/demo/netnsTopology.h. The test
// speaks as the page through the stand-in's FIFO and reads what the page got
// from its log.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/VpnControl.h"
#include "app/demo/netnsTopology.h"
#include "app/demo/standIn.h"
#include "tests/netns/netns_util.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/process.h"

namespace {

using netns::Background;
using netns::ReadAll;
using netns::WaitFor;

const char kTunnelArg[] = "/zoqpewnrtyvxmbcuagl5ub";

// One command the stand-in page logged: its number and data.
struct PageCmd {
    int cmd = 0;
    std::string data;
};

// The commands in the stand-in's log; a command's data may span lines.
std::vector<PageCmd> PageCmds(const std::string& log) {
    std::vector<PageCmd> out;
    std::istringstream in(log);
    bool bInCmd = false;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 4, "cmd ") == 0) {
            PageCmd c;
            c.cmd = atoi(line.c_str() + 4);
            const size_t sp = line.find(' ', 4);
            c.data = sp == std::string::npos ? "" : line.substr(sp + 1);
            out.push_back(c);
            bInCmd = true;
        } else if (line.compare(0, 5, "sent ") == 0 || line.compare(0, 5, "argv ") == 0 ||
                   line.compare(0, 4, "env ") == 0 || line == "exit") {
            bInCmd = false;
        } else if (bInCmd) {
            out.back().data += "\n" + line;
        }
    }
    return out;
}

// The pids of running tunnel processes of exe.
std::vector<int> TunnelPids(const std::string& exe) {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string base = std::string("/proc/") + e->d_name + "/";
        char target[4096];
        const ssize_t n = readlink((base + "exe").c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != exe) continue;
        const std::string cmdline = ReadAll(base + "cmdline");
        const size_t first = cmdline.find('\0');
        if (first != std::string::npos && cmdline.compare(first + 1, strlen(kTunnelArg), kTunnelArg) == 0)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

std::string Request() {
    return "{\"user\":\"u\",\"pass\":\"p\",\"connect_data\":\"c\",\"isNotUseTun\":\"0\",\"isSmart\":\"0\","
           "\"connectNode\":[{\"id\":1,\"ip\":\"172.31.2.2\",\"port\":\"4433\",\"name\":\"relay\","
           "\"network_num\":1}],\"itemdelays\":{\"1\":{\"delay\":5}}}";
}

class MainNetns : public testing::Test {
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
        run = dir / "run/";
        mkdir(home.c_str(), 0700);
        mkdir(run.c_str(), 0700);
        mkdir((dir / "mem").c_str(), 0700);
        resolv = dir / "resolv.conf";
        WriteText(resolv, "nameserver 172.31.1.1\n");
        webLog = dir / "web.log";
        fifo = dir / "web.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

        ASSERT_TRUE(CNetnsTopology::InNamespace(topo.Cli(), [&] { ASSERT_TRUE(viewer.Start()); }));
        ASSERT_TRUE(relayLog.Open(dir / "relay.log"));
        ASSERT_TRUE(relay.Start(
            CNetnsTopology::Exec(topo.Rly(), {VELMIO_RELAY_PEER, "--listen", "172.31.2.2:4433", "--packets",
                                              "tun", "--tun", "rtun0", "--tun-local", "10.77.0.1",
                                              "--tun-peer", "10.77.0.2", "--quiet-data", "--probe-ms", "0"}),
            relayLog.fd));
        ASSERT_TRUE(
            WaitFor([&] { return ReadAll(relayLog.path).find("listening on") != std::string::npos; }, 10000))
            << ReadAll(relayLog.path);
        before = CliRoutes();
        ASSERT_TRUE(main.Start(
            CNetnsTopology::Exec(topo.Cli(), {exe}), -1,
            {"VELMIO_HOME=" + home, "XDG_RUNTIME_DIR=" + run, "VELMIO_MEM_DIR=" + dir / "mem",
             "VELMIO_RESOLV_CONF=" + resolv, "VELMIO_LOG_PORT=" + std::to_string(viewer.Port()),
             "VELMIO_HOME_PAGE_HOST=", std::string("VELMIO_WEBVIEW_EXE=") + VELMIO_ROLE_PEER_EXE,
             "ROLE_PEER_LOG=" + webLog, "ROLE_PEER_FIFO=" + fifo, "VELMIO_MESSAGE_LOG=" + dir / "box"}));
        ASSERT_TRUE(
            WaitFor([&] { return ReadAll(webLog).find("env VELMIO_HOME=") != std::string::npos; }, 20000));
    }
    void TearDown() override {
        main.Stop();
        for (int pid : TunnelPids(exe)) kill(pid, SIGKILL);
        relay.Stop();
        viewer.Stop();
        if (HasFailure()) {
            std::string log;
            for (const std::string& l : viewer.Lines()) log += "  velmio | " + l + "\n";
            ADD_FAILURE() << "page:\n"
                          << ReadAll(webLog) << "relay:\n"
                          << ReadAll(relayLog.path) << "log:\n"
                          << log;
        }
    }

    std::string CliRoutes() { return CNetnsTopology::Routes(topo.Cli()); }
    // One line batch the stand-in page sends to the main process.
    bool Page(const std::string& lines) {
        int fd = -1;
        if (!WaitFor(
                [&] {
                    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    return fd >= 0;
                },
                10000))
            return false;
        const std::string text = lines + "\n";
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    }
    std::vector<PageCmd> Got(int cmd) {
        std::vector<PageCmd> out;
        for (const PageCmd& c : PageCmds(ReadAll(webLog)))
            if (c.cmd == cmd) out.push_back(c);
        return out;
    }
    std::vector<std::string> Statuses() {
        std::vector<std::string> out;
        for (const PageCmd& c : Got(kCmdWebVpnStatus)) out.push_back(c.data);
        return out;
    }
    bool WaitStatuses(size_t n, int ms = 20000) {
        return WaitFor([&] { return Statuses().size() >= n; }, ms);
    }
    // Connects through the page and waits for the tunnel's routes.
    bool Connect() {
        const size_t n = Statuses().size();
        return Page("105 " + Request()) && WaitStatuses(n + 1) && Statuses().back() == "connect:" &&
               WaitFor(
                   [&] {
                       return CliRoutes().find("0.0.0.0/1 via 10.77.0.1 dev velmio0") != std::string::npos;
                   },
                   10000);
    }
    bool Ping(const std::string& to) {
        return NetnsRun(CNetnsTopology::Exec(topo.Cli(), {"ping", "-c", "3", "-i", "0.2", "-W", "2", to}))
                   .code == 0;
    }
    // Ends the main process as the page does; its exit code.
    int Quit() {
        if (!Page("99\nexit")) return -2;
        int code = -1;
        return plat::WaitProcess(&main.proc, 20000, &code) == 0 ? code : -1;
    }

    CNetnsTopology topo;
    KxTestDir dir;
    std::string exe, home, run, resolv, webLog, fifo, before;
    CLogViewer viewer;
    struct LogFile {
        std::string path;
        int fd = -1;
        bool Open(const std::string& p) {
            path = p;
            fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            return fd >= 0;
        }
        ~LogFile() {
            if (fd >= 0) close(fd);
        }
    } relayLog;
    Background relay, main;
};

// The "down" texts of the page's traffic figures, in order.
std::vector<std::string> DownTexts(const std::vector<PageCmd>& traffic) {
    std::vector<std::string> out;
    static const std::regex re("\"down\" : \"([^\"]*)\"");
    for (const PageCmd& c : traffic) {
        std::smatch m;
        if (std::regex_search(c.data, m, re)) out.push_back(m[1].str());
    }
    return out;
}

TEST_F(MainNetns, ThePageConnectsReconnectsAndDisconnects) {
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(WaitFor([&] { return !Got(kCmdWebNodeId).empty(); }, 10000));
    std::vector<int> tunnels = TunnelPids(exe);
    ASSERT_EQ(tunnels.size(), 1u);
    const int first = tunnels[0];
    const size_t nTraffic = Got(kCmdWebTraffic).size();
    EXPECT_TRUE(Ping("172.31.3.2"));
    // The figures come each second; what the ping carried shows in them.
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::vector<PageCmd> all = Got(kCmdWebTraffic);
            const std::vector<std::string> downs =
                DownTexts(std::vector<PageCmd>(all.begin() + static_cast<long>(nTraffic), all.end()));
            return !downs.empty() && downs.back() != "0B";
        },
        10000))
        << Got(kCmdWebTraffic).back().data;

    ASSERT_TRUE(Page("104"));
    ASSERT_TRUE(WaitStatuses(2));
    EXPECT_EQ(Statuses().back(), "connect:");

    // A new request while connected: a new tunnel, no "disconnect:" between.
    ASSERT_TRUE(Page("105 " + Request()));
    EXPECT_TRUE(WaitStatuses(3));
    EXPECT_TRUE(WaitFor(
        [&] {
            tunnels = TunnelPids(exe);
            return tunnels.size() == 1 && tunnels[0] != first;
        },
        10000));
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"connect:", "connect:", "connect:"}));
    ASSERT_TRUE(WaitFor([&] { return CliRoutes().find("dev velmio0") != std::string::npos; }, 10000));
    EXPECT_TRUE(Ping("172.31.3.2"));

    ASSERT_TRUE(Page("106"));
    ASSERT_TRUE(WaitFor([&] { return Statuses().back() == "disconnect:"; }, 10000));
    EXPECT_TRUE(WaitFor([&] { return TunnelPids(exe).empty(); }, 10000));
    std::string zero = CVpnControl::ZeroTrafficJson();
    if (!zero.empty() && zero.back() == '\0') zero.pop_back();
    EXPECT_EQ(Got(kCmdWebTraffic).back().data, zero);
    EXPECT_EQ(CliRoutes(), before);
    // Put back right after the page is told.
    EXPECT_TRUE(WaitFor([&] { return ReadText(resolv) == "nameserver 172.31.1.1\n"; }, 5000))
        << ReadText(resolv);

    EXPECT_EQ(Quit(), 0);
    EXPECT_TRUE(TunnelPids(exe).empty());
    EXPECT_EQ(ReadText(dir / "box"), "<missing>");
}

TEST_F(MainNetns, AKilledTunnelIsReportedAndItsDnsPutBack) {
    ASSERT_TRUE(Connect());
    const std::vector<int> tunnels = TunnelPids(exe);
    ASSERT_EQ(tunnels.size(), 1u);
    const std::string during = ReadText(resolv);
    EXPECT_NE(during.find("nameserver 10.77.0.1"), std::string::npos) << during;
    ASSERT_EQ(kill(tunnels[0], SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return Statuses().back() == "disconnect:"; }, 10000));
    EXPECT_TRUE(TunnelPids(exe).empty());  // nothing started it again
    // Put back right after the page is told.
    EXPECT_TRUE(WaitFor([&] { return ReadText(resolv) == "nameserver 172.31.1.1\n"; }, 5000))
        << ReadText(resolv);
    EXPECT_EQ(Quit(), 0);
    EXPECT_TRUE(TunnelPids(exe).empty());
}

}  // namespace
