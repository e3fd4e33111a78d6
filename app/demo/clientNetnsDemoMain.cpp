// client-netns-demo: the whole client, in the five named namespaces of
// netnsTopology.h (root only; nothing leaves them), on the display in
// $DISPLAY.
//
// The real `velmio` runs in cli as the main process (as root, so its tunnel
// needs no pkexec); it starts its own web view with the API page and, when
// the page asks, its tunnel. The test relay (tun mode) and the test node
// server run in rly. The demo plays the user: through the page's window it
// has the page call setNodeDb (the node server becomes the page's DB node),
// StartVpn, DisConnectVpn and CloseWindow, as clicks on the page would.
// Printed: each step, what reached the node server from the page, a ping to
// far through the tunnel, the route table before, during and after, and
// resolv.conf. A screenshot of the connected page goes to the path given.
// Exit status 0 when every step happened.
// usage: client-netns-demo SCREENSHOT.png
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/HideWnd.h"
#include "app/demo/netnsTopology.h"
#include "app/demo/pageRig.h"
#include "app/demo/standIn.h"
#include "plat/process.h"
#include "service/ProcConfig.h"
#include "tests/peer/nodePeer.h"

namespace {

std::mutex g_printLock;

void Print(const std::string& s) {
    std::lock_guard<std::mutex> lock(g_printLock);
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

void PrintIndented(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) Print(prefix + line);
}

bool WaitFor(const std::function<bool()>& pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A program started in the background, killed at the end.
struct Background {
    plat::Process proc;
    ~Background() { Stop(); }
    bool Start(const std::vector<std::string>& argv, int outFd, const std::vector<std::string>& env = {},
               bool bGroup = false) {
        plat::SpawnOptions opt;
        opt.stdoutFd = outFd;
        opt.stderrFd = outFd;
        opt.env = env;
        opt.newProcessGroup = bGroup;
        return plat::SpawnProcess(argv[0], argv, opt, &proc) == 0;
    }
    void Stop() {
        if (proc.pid > 0 && plat::ProcessRunning(&proc)) plat::SignalProcessGroup(proc, SIGKILL);
        if (proc.pid > 0) plat::WaitProcess(&proc, 5000, nullptr);
        plat::ReleaseProcess(&proc);
    }
};

// The window titled Velmio: its place, and whether it shows.
bool WindowAt(int* x, int* y) {
    const NetnsRunOutput o = NetnsRun({"xwininfo", "-name", "Velmio"}, 5000);
    const size_t ax = o.text.find("Absolute upper-left X:"), ay = o.text.find("Absolute upper-left Y:");
    if (o.code != 0 || ax == std::string::npos || ay == std::string::npos ||
        o.text.find("IsViewable") == std::string::npos)
        return false;
    *x = std::atoi(o.text.c_str() + ax + 22);
    *y = std::atoi(o.text.c_str() + ay + 22);
    return true;
}

// Takes the screen into shot once the page's bar (#1d6fb8) shows in it.
bool Screenshot(const std::string& shot) {
    const std::string raw = shot + ".rgb";
    return WaitFor(
        [&] {
            int x = 0, y = 0;
            if (!WindowAt(&x, &y) || NetnsRun({"import", "-window", "root", shot}).code != 0) return false;
            const NetnsRunOutput size = NetnsRun({"identify", "-format", "%w", shot});
            if (NetnsRun({"convert", shot, "rgb:" + raw}).code != 0) return false;
            const std::string px = ReadAll(raw);
            std::remove(raw.c_str());
            const size_t width = size_t(std::atoi(size.text.c_str()));
            const size_t at = (size_t(y + 5) * width + size_t(x + 5)) * 3;
            return width > 0 && px.size() >= at + 3 && (unsigned char)px[at] == 0x1d &&
                   (unsigned char)px[at + 1] == 0x6f && (unsigned char)px[at + 2] == 0xb8;
        },
        20000);
}

// The page makes a JsCall when its "control" request is answered: call is a
// JSON array [name, args...]. 1 when the page's window took it.
int AskPage(CHideWndPeer& web, const std::string& call) {
    const std::string p = PageStr("control") + PageStr("json") + PageStr("{\"call\":" + call + "}");
    return web.Send(119, p.data(), int32_t(p.size()));
}

// A JSON string literal of text (quotes and backslashes escaped).
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Print("usage: client-netns-demo SCREENSHOT.png");
        return 2;
    }
    const std::string shot = std::filesystem::absolute(argv[1]).string();
    if (geteuid() != 0) {
        Print(
            "client-netns-demo: needs root (named network namespaces and tun devices); run it through sudo");
        return 2;
    }
    const char* display = getenv("DISPLAY");
    if (!display || !*display) {
        Print("client-netns-demo: no display (run it under xvfb-run)");
        return 2;
    }
    CNetnsTopology topo;
    std::string why;
    if (!topo.Build(&why)) {
        Print("client-netns-demo: the namespaces could not be made: " + why);
        return 1;
    }
    Print("client-netns-demo: namespaces " + topo.Cli() + " (cli), " + topo.Gw() + " (gw), " + topo.Rly() +
          " (rly), " + topo.Far() + " (far), " + topo.Home() + " (home)");

    // A folder of the demo's own: the page's pack, the product folder, the
    // runtime base, resolv.conf. The executable runs where it was built,
    // beside its window's library.
    char tmpl[] = "/tmp/velmio-client-demo-XXXXXX";
    if (!mkdtemp(tmpl)) {
        Print("client-netns-demo: no temporary folder");
        return 1;
    }
    const std::string dir = std::string(tmpl) + "/";
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    const std::string exe = VELMIO_EXE, home = dir + "home/", run = dir + "run/",
                      resolv = dir + "resolv.conf";
    CPageRig rig;  // the page's pack and the product folder naming it; no stand-in
    if (!rig.Setup(dir, VELMIO_SOURCE_DIR, false)) {
        Print("client-netns-demo: the client's folders could not be made");
        return 1;
    }
    mkdir(run.c_str(), 0700);
    mkdir((dir + "data").c_str(), 0700);
    std::ofstream(resolv) << "nameserver 172.31.1.1\n";
    // The API page only asks and answers: the demo says what it calls.
    CProcConfig(CKxStringW(home.c_str()), CKxStringW((home + "config/").c_str()),
                CKxStringW((dir + "data/").c_str()))
        .SaveUserConfig("page_mode", "quiet");

    // The relay and the node server in rly; the client's log to a viewer in cli.
    CLogViewer viewer;
    bool bViewer = false;
    CNetnsTopology::InNamespace(topo.Cli(), [&] { bViewer = viewer.Start(); });
    peer::NodeConfig nodeCfg;
    nodeCfg.strListen = "172.31.2.2:4434";
    // The page's callbacks, as it reports them, are shown with their
    // arguments; other commands as the server logs them.
    nodeCfg.fnLog = [](const peer::NodeEvent& e) {
        if (e.kind == peer::NodeEvent::kCmd && e.strName == "cb_report") {
            std::string name, arg;
            for (const auto& [k, v] : e.vtPairs) (k == "name" ? name : arg) = v;
            Print("  node   | the page ran " + name + (arg.size() > 90 ? arg.substr(0, 90) + "..." : arg));
        } else if (e.kind == peer::NodeEvent::kCmd || e.kind == peer::NodeEvent::kAccepted ||
                   e.kind == peer::NodeEvent::kHello) {
            Print("  node   | " + e.strLine);
        }
    };
    peer::NodeServer node(nodeCfg);
    // The page's reports are requests too: their answers carry no "json",
    // so that no callback runs (it would report again). The demo, not the
    // server, answers the page's "control" request.
    for (const char* name : {"cb_report", "control_done", "page_ready", "control"})
        node.SetAnswer(name, {{"taken", "1"}});
    int nodeStarted = -1;
    CNetnsTopology::InNamespace(topo.Rly(), [&] { nodeStarted = node.Start(); });
    const int nRelayLog = open((dir + "relay.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Background relay;
    if (!bViewer || nodeStarted != 0 || nRelayLog < 0 ||
        !relay.Start(
            CNetnsTopology::Exec(topo.Rly(), {VELMIO_RELAY_PEER, "--listen", "172.31.2.2:4433", "--packets",
                                              "tun", "--tun", "rtun0", "--tun-local", "10.77.0.1",
                                              "--tun-peer", "10.77.0.2", "--quiet-data", "--probe-ms", "0"}),
            nRelayLog) ||
        !WaitFor([&] { return ReadAll(dir + "relay.log").find("listening on") != std::string::npos; },
                 10000)) {
        Print("client-netns-demo: the relay, the node server or the log viewer could not start");
        PrintIndented(ReadAll(dir + "relay.log"), "  relay  | ");
        return 1;
    }
    Print("client-netns-demo: test relay on 172.31.2.2:4433 (tun mode), test node server on 172.31.2.2:4434");

    const std::string before = CNetnsTopology::Routes(topo.Cli());
    Print("client-netns-demo: cli's route table before:");
    PrintIndented(before, "  ");
    Print("client-netns-demo: cli's resolv.conf before: " +
          ReadAll(resolv).substr(0, ReadAll(resolv).size() - 1));

    const char* path = getenv("PATH");
    const char* xauth = getenv("XAUTHORITY");
    std::vector<std::string> env = {std::string("DISPLAY=") + display,
                                    "XDG_RUNTIME_DIR=" + run,
                                    "VELMIO_HOME=" + home,
                                    "HOME=" + home,
                                    "XDG_CONFIG_HOME=" + dir + "cfg",
                                    "VELMIO_PAGE_HOST=uihost.localhost",
                                    "VELMIO_HOME_PAGE_HOST=",
                                    "VELMIO_LOG_PORT=" + std::to_string(viewer.Port()),
                                    "VELMIO_NODELIST_URL=http://127.0.0.1:9/",
                                    "VELMIO_MESSAGE_LOG=" + dir + "box",
                                    "VELMIO_RESOLV_CONF=" + resolv,
                                    "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                    "GDK_BACKEND=x11",
                                    "NO_AT_BRIDGE=1",
                                    "PATH=" + dir + "bin:" + (path ? path : "/usr/bin:/bin")};
    if (xauth) env.push_back(std::string("XAUTHORITY=") + xauth);
    const int nMainOut = open((dir + "main.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Background mainProc;
    if (!mainProc.Start(CNetnsTopology::Exec(topo.Cli(), {exe}), nMainOut, env, true)) {
        Print("client-netns-demo: velmio could not be started");
        return 1;
    }
    Print("client-netns-demo: started velmio in cli as the main process");

    bool ok = true;
    auto step = [&](const std::string& what, bool done) {
        Print("client-netns-demo: " + what + (done ? ": yes" : ": NO"));
        ok = ok && done;
        return done;
    };
    auto fail = [&] {
        Print("client-netns-demo: velmio's output:");
        PrintIndented(ReadAll(dir + "main.out"), "  velmio | ");
        Print("client-netns-demo: its log:");
        for (const std::string& l : viewer.Lines()) Print("  log    | " + l);
        Print("client-netns-demo: FAILED");
        return 1;
    };
    int x = 0, y = 0;
    if (!step("the main process's web view shows the page", WaitFor([&] { return WindowAt(&x, &y); }, 30000)))
        return fail();
    HideWndSetChannel(run + "velmio/", plat::kNoUid);
    CHideWndPeer web(kChannelWeb);
    auto dbCmd = [&](const std::string& name, const std::string& key, const std::string& value) {
        return node.WaitEvent(
            [&](const peer::NodeEvent& e) {
                if (e.kind != peer::NodeEvent::kCmd || e.nValue != 4 || e.strName != name) return false;
                for (const auto& [k, v] : e.vtPairs)
                    if (k == key && (value.empty() || v == value)) return true;
                return false;
            },
            20000);
    };

    Print("client-netns-demo: the page calls setNodeDb with the test node server");
    const std::string nodeText = "ip:172.31.2.2 port:4434 id:6 key:k area:a type:t end.";
    if (!step("the page took it", AskPage(web, "[\"setNodeDb\"," + Quoted(nodeText) + "]") == 1) ||
        !step("its requests reach the node server through the main process",
              dbCmd("control_done", "name", "setNodeDb") && dbCmd("page_api", "q", "1")))
        return fail();

    const std::string request =
        "{\"user\":\"demo\",\"pass\":\"demo\",\"connect_data\":\"demo\",\"isNotUseTun\":\"0\",\"isSmart\":"
        "\"0\","
        "\"connectNode\":[{\"id\":1,\"ip\":\"172.31.2.2\",\"port\":\"4433\",\"name\":\"relay in rly\","
        "\"network_num\":1}],\"itemdelays\":{\"1\":{\"delay\":5}}}";
    Print("client-netns-demo: the page calls StartVpn");
    if (!step("the page took it", AskPage(web, "[\"StartVpn\"," + Quoted(request) + "]") == 1) ||
        !step("the relay accepted the tunnel's login",
              WaitFor([&] { return ReadAll(dir + "relay.log").find("login accepted") != std::string::npos; },
                      30000)) ||
        !step("the page was told \"connect:\" (linkSuccess)", dbCmd("cb_report", "name", "linkSuccess")) ||
        !step("the tunnel's routes are in",
              WaitFor(
                  [&] {
                      return CNetnsTopology::Routes(topo.Cli()).find("0.0.0.0/1 via 10.77.0.1 dev velmio0") !=
                             std::string::npos;
                  },
                  10000)))
        return fail();
    Print("client-netns-demo: cli's route table with the tunnel:");
    PrintIndented(CNetnsTopology::Routes(topo.Cli()), "  ");
    Print("client-netns-demo: cli's resolv.conf with the tunnel:");
    PrintIndented(ReadAll(resolv), "  ");
    const NetnsRunOutput ping =
        NetnsRun(CNetnsTopology::Exec(topo.Cli(), {"ping", "-c", "3", "-i", "0.2", "-W", "2", "172.31.3.2"}));
    PrintIndented(ping.text, "  ping   | ");
    step("ping to far 172.31.3.2 through the tunnel", ping.code == 0);
    step("the page shows the traffic (showDownUp)", dbCmd("cb_report", "name", "showDownUp"));
    step("screenshot of the connected page in " + shot, Screenshot(shot));

    Print("client-netns-demo: the page calls DisConnectVpn");
    step("the page took it", AskPage(web, "[\"DisConnectVpn\"]") == 1);
    step("the page was told \"disconnect:\" (linkFailure)", dbCmd("cb_report", "name", "linkFailure"));
    const bool bTable = WaitFor([&] { return CNetnsTopology::Routes(topo.Cli()) == before; }, 10000);
    Print("client-netns-demo: cli's route table after:");
    PrintIndented(CNetnsTopology::Routes(topo.Cli()), "  ");
    step("the table is as it was before", bTable);
    step("resolv.conf is as it was before",
         WaitFor([&] { return ReadAll(resolv) == "nameserver 172.31.1.1\n"; }, 10000));

    Print("client-netns-demo: the page calls CloseWindow");
    step("the page took it", AskPage(web, "[\"CloseWindow\"]") == 1);
    int code = -1;
    step("the main process ended with 0", plat::WaitProcess(&mainProc.proc, 20000, &code) == 0 && code == 0);
    step("no box was shown", ReadAll(dir + "box").empty());
    node.Stop();
    viewer.Stop();
    if (!ok) return fail();
    Print("client-netns-demo: ok");
    return 0;
}
