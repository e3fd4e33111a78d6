// tunnel-netns-demo: the tunnel carrying traffic through the relay and
// back, in the five named namespaces of netnsTopology.h (root only; nothing
// leaves them).
//
// The real `velmio` tunnel role runs in cli, in smart mode with a home
// region of 172.31.4.0/24; the test relay program runs in tun mode in rly;
// iperf3 servers run in far and home. Printed: cli's route table before, the
// tunnel's log, the table with its routes, a ping and a 2 s stream to far
// (seen from the tunnel's address 10.77.0.2) and to home (seen from cli's own
// 172.31.1.2), the stop, and the table after. Exit status 0 when every step
// happened.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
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

#include "app/demo/netnsTopology.h"
#include "app/demo/standIn.h"
#include "plat/process.h"
#include "tunnel/VpnMain.h"
#include "tunnel/mklists/ListWriter.h"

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
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A program started in the background, killed at the end.
struct Background {
    plat::Process proc;
    ~Background() {
        if (proc.pid > 0 && plat::ProcessRunning(&proc)) plat::SignalProcess(proc, SIGKILL);
        if (proc.pid > 0) plat::WaitProcess(&proc, 5000, nullptr);
        plat::ReleaseProcess(&proc);
    }
    bool Start(const std::vector<std::string>& argv, int outFd) {
        plat::SpawnOptions opt;
        opt.stdoutFd = outFd;
        opt.stderrFd = outFd;
        return plat::SpawnProcess(argv[0], argv, opt, &proc) == 0;
    }
};

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The source address an iperf3 server reported for the stream; empty when
// the stream failed.
std::string StreamSource(const std::string& text) {
    const std::string key = "Accepted connection from ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    return text.substr(at + key.size(), text.find(',', at) - at - key.size());
}

}  // namespace

int main() {
    if (geteuid() != 0) {
        Print(
            "tunnel-netns-demo: needs root (named network namespaces and tun devices); run it through sudo");
        return 2;
    }
    CNetnsTopology topo;
    std::string why;
    if (!topo.Build(&why)) {
        Print("tunnel-netns-demo: the namespaces could not be made: " + why);
        return 1;
    }
    Print("tunnel-netns-demo: namespaces " + topo.Cli() + " (cli), " + topo.Gw() + " (gw), " + topo.Rly() +
          " (rly), " + topo.Far() + " (far), " + topo.Home() + " (home)");

    // A folder of the demo's own: the executable (what it writes beside
    // itself stays there), the product folder, the home list, resolv.conf.
    char tmpl[] = "/tmp/velmio-netns-demo-XXXXXX";
    if (!mkdtemp(tmpl)) {
        Print("tunnel-netns-demo: no temporary folder");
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
    const std::string exe = dir + "velmio", home = dir + "home/";
    mkdir(home.c_str(), 0700);
    mkdir((dir + "mem").c_str(), 0700);
    std::vector<uint8_t> list;
    std::string error;
    if (NetnsRun({"cp", VELMIO_EXE, exe}).code != 0 ||
        !mklists::BuildRegionBlocks({{ntohl(inet_addr("172.31.4.0")), 24}}, &list, &error)) {
        Print("tunnel-netns-demo: the tunnel's folder could not be made " + error);
        return 1;
    }
    std::ofstream(dir + "mem/106", std::ios::binary)
        .write(reinterpret_cast<const char*>(list.data()), static_cast<std::streamsize>(list.size()));
    std::ofstream(dir + "resolv.conf") << "nameserver 172.31.1.1\n";

    CLogViewer viewer;
    viewer.fnLine = [](const std::string& line) { Print("  tunnel | " + line); };
    bool bViewer = false;
    CNetnsTopology::InNamespace(topo.Cli(), [&] { bViewer = viewer.Start(); });
    const int nRelayLog = open((dir + "relay.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Background relay, farServer, homeServer;
    if (!bViewer || nRelayLog < 0 ||
        !relay.Start(
            CNetnsTopology::Exec(topo.Rly(), {VELMIO_RELAY_PEER, "--listen", "172.31.2.2:4433", "--packets",
                                              "tun", "--tun", "rtun0", "--tun-local", "10.77.0.1",
                                              "--tun-peer", "10.77.0.2", "--quiet-data", "--probe-ms", "0"}),
            nRelayLog) ||
        !farServer.Start(CNetnsTopology::Exec(topo.Far(), {"iperf3", "-s", "-B", "172.31.3.2"}), nRelayLog) ||
        !homeServer.Start(CNetnsTopology::Exec(topo.Home(), {"iperf3", "-s", "-B", "172.31.4.2"}),
                          nRelayLog) ||
        !WaitFor([&] { return ReadAll(dir + "relay.log").find("listening on") != std::string::npos; },
                 10000)) {
        Print("tunnel-netns-demo: the relay, the iperf3 servers or the log viewer could not start");
        PrintIndented(ReadAll(dir + "relay.log"), "  relay  | ");
        return 1;
    }
    for (const std::string& ns : {topo.Far(), topo.Home()})
        WaitFor(
            [&] {
                return NetnsRun({"ip", "netns", "exec", ns, "ss", "-ltnH"}).text.find(":5201") !=
                       std::string::npos;
            },
            10000);

    const std::string before = CNetnsTopology::Routes(topo.Cli());
    Print("tunnel-netns-demo: cli's route table before:");
    PrintIndented(before, "  ");

    CStandInMain standIn;
    standIn.fnSay = [](const std::string& s) { Print(s); };
    if (!standIn.Start(dir)) {
        Print("tunnel-netns-demo: the stand-in main window could not be made");
        return 1;
    }
    standIn.UseRealDevice(true);
    standIn.SetTunnelPrefix({NetnsProgram("ip"), "netns", "exec", topo.Cli()});
    for (const std::string& e : {"VELMIO_HOME=" + home, "VELMIO_MEM_DIR=" + dir + "mem",
                                 "VELMIO_RESOLV_CONF=" + dir + "resolv.conf"})
        standIn.AddTunnelEnv(e);
    standIn.SetRequest(
        "{\"user\":\"demo\",\"pass\":\"demo\",\"connect_data\":\"demo\",\"isNotUseTun\":\"0\",\"isSmart\":"
        "\"1\","
        "\"connectNode\":[{\"id\":1,\"ip\":\"172.31.2.2\",\"port\":\"4433\",\"name\":\"relay in rly\","
        "\"network_num\":1}],\"itemdelays\":{\"1\":{\"delay\":5}}}");
    Background tunnel;
    if (!standIn.SpawnTunnel(exe, viewer.Port(), &tunnel.proc)) {
        Print("tunnel-netns-demo: velmio could not be started");
        return 1;
    }
    Print("tunnel-netns-demo: started the tunnel in cli, smart mode, home region 172.31.4.0/24");

    bool ok = true;
    auto step = [&](const std::string& what, bool done) {
        Print("tunnel-netns-demo: " + what + (done ? ": yes" : ": NO"));
        ok = ok && done;
    };
    step("connected (142)", standIn.WaitCmd(kCmdVpnConnected, 20000));
    step("the tunnel's routes are in",
         WaitFor(
             [&] {
                 return CNetnsTopology::Routes(topo.Cli()).find("0.0.0.0/1 via 10.77.0.1 dev velmio0") !=
                        std::string::npos;
             },
             10000));
    Print("tunnel-netns-demo: cli's route table with the tunnel:");
    PrintIndented(CNetnsTopology::Routes(topo.Cli()), "  ");

    struct Target {
        const char* name;
        const char* addr;
        const char* seenFrom;
    };
    for (const Target& t :
         {Target{"far", "172.31.3.2", "10.77.0.2"}, Target{"home", "172.31.4.2", "172.31.1.2"}}) {
        NetnsRunOutput ping =
            NetnsRun(CNetnsTopology::Exec(topo.Cli(), {"ping", "-c", "3", "-i", "0.2", "-W", "2", t.addr}));
        PrintIndented(ping.text, "  ping   | ");
        step(std::string("ping to ") + t.name + " " + t.addr, ping.code == 0);
        NetnsRunOutput stream = NetnsRun(
            CNetnsTopology::Exec(topo.Cli(), {"iperf3", "-c", t.addr, "-t", "2", "--get-server-output"}));
        std::istringstream in(stream.text);
        for (std::string line; std::getline(in, line);)
            if (line.find("sender") != std::string::npos || line.find("receiver") != std::string::npos)
                Print("  iperf3 | " + line);
        const std::string source = StreamSource(stream.text);
        step(std::string("2 s stream to ") + t.name + ", seen from " + (source.empty() ? "nowhere" : source) +
                 " (" + t.seenFrom + " expected)",
             stream.code == 0 && source == t.seenFrom);
    }

    const int r = standIn.SendToTunnel(kCmdVpnDisconnect, nullptr, 0);
    Print(std::string("main -> 139 disconnect: ") + (r == 1 ? "8088" : "not delivered"));
    step("disconnected (143)", standIn.WaitCmd(kCmdVpnDisconnected, 10000));
    int code = -1;
    const bool bEnded = plat::WaitProcess(&tunnel.proc, 10000, &code) == 0;
    step("the tunnel process ended with 0", bEnded && code == 0);
    const std::string after = CNetnsTopology::Routes(topo.Cli());
    Print("tunnel-netns-demo: cli's route table after:");
    PrintIndented(after, "  ");
    step("the table is as it was before", after == before);

    standIn.Stop();
    viewer.Stop();
    Print(ok ? "tunnel-netns-demo: ok" : "tunnel-netns-demo: FAILED");
    return ok ? 0 : 1;
}
