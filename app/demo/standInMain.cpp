// velmio-standin: the stand-in main process as a program, for benchmarks and
// runs by hand (root). It starts the real `velmio` tunnel role with its tun
// device inside a named network namespace, hands it a connect request for
// one relay, prints "connected" once the tunnel reports the login and its
// routes are in, and on SIGTERM or SIGINT sends the disconnect, waits for the
// tunnel's end and prints "stopped". Exit status 0 when every step happened.
#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/demo/netnsTopology.h"
#include "app/demo/standIn.h"
#include "plat/process.h"
#include "tunnel/VpnMain.h"

namespace {

const char kUsage[] =
    "usage: velmio-standin --netns NAME --relay A.B.C.D:PORT [options]\n"
    "  --netns NAME      the network namespace the tunnel runs in\n"
    "  --relay A:P       the relay node the tunnel logs in to\n"
    "  --smart           smart mode (the home region goes past the tunnel)\n"
    "  --filter          the packet-filter device instead of the tun device\n"
    "  --env NAME=VALUE  an entry of the tunnel's environment (repeatable)\n"
    "  --exe PATH        the velmio executable (default: the one built with this)\n"
    "  --log             the tunnel's log lines to standard error\n";

bool WaitFor(const std::function<bool()>& pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string ns, relay, exe = VELMIO_EXE;
    bool bSmart = false, bLog = false, bFilter = false;
    std::vector<std::string> env;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool bValue = i + 1 < argc;
        if (a == "--netns" && bValue)
            ns = argv[++i];
        else if (a == "--relay" && bValue)
            relay = argv[++i];
        else if (a == "--env" && bValue)
            env.push_back(argv[++i]);
        else if (a == "--exe" && bValue)
            exe = argv[++i];
        else if (a == "--smart")
            bSmart = true;
        else if (a == "--filter")
            bFilter = true;
        else if (a == "--log")
            bLog = true;
        else {
            fprintf(stderr, "velmio-standin: bad argument \"%s\"\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    const size_t colon = relay.rfind(':');
    in_addr addr{};
    if (ns.empty() || colon == std::string::npos ||
        inet_pton(AF_INET, relay.substr(0, colon).c_str(), &addr) != 1 ||
        atoi(relay.c_str() + colon + 1) <= 0) {
        fprintf(stderr, "%s", kUsage);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    CLogViewer viewer;
    if (bLog)
        viewer.fnLine = [](const std::string& line) { fprintf(stderr, "  tunnel | %s\n", line.c_str()); };
    bool bViewer = false;
    if (!CNetnsTopology::InNamespace(ns, [&] { bViewer = viewer.Start(); }) || !bViewer) {
        fprintf(stderr, "velmio-standin: no log viewer in namespace %s\n", ns.c_str());
        return 1;
    }
    CStandInMain standIn;
    if (!standIn.Start("/tmp/")) {
        fprintf(stderr, "velmio-standin: the stand-in main window could not be made\n");
        return 1;
    }
    standIn.UseRealDevice(true);
    standIn.SetTunnelPrefix({NetnsProgram("ip"), "netns", "exec", ns});
    for (const std::string& e : env) standIn.AddTunnelEnv(e);
    standIn.SetRequest(std::string("{\"user\":\"bench\",\"pass\":\"bench\",\"connect_data\":\"bench\","
                                   "\"isNotUseTun\":\"") +
                       (bFilter ? "1" : "0") + "\",\"isSmart\":\"" + (bSmart ? "1" : "0") +
                       "\",\"connectNode\":[{\"id\":1,\"ip\":\"" + relay.substr(0, colon) + "\",\"port\":\"" +
                       relay.substr(colon + 1) +
                       "\",\"name\":\"relay\",\"network_num\":1}],\"itemdelays\":{\"1\":{\"delay\":5}}}");
    plat::Process tunnel;
    bool ok = standIn.SpawnTunnel(exe, viewer.Port(), &tunnel);
    ok = ok && standIn.WaitCmd(kCmdVpnConnected, 20000) &&
         WaitFor(
             [&] {
                 // The filter mode hooks its chain; the tun mode routes through its device.
                 if (bFilter)
                     return NetnsRun(CNetnsTopology::Exec(
                                         ns, {"iptables", "-w", "-t", "mangle", "-S", "velmio-out"}))
                                .code == 0;
                 return CNetnsTopology::Routes(ns).find("dev velmio0 proto 118") != std::string::npos;
             },
             10000);
    if (ok) {
        printf("connected\n");
        int sig = 0;
        sigwait(&set, &sig);
        ok = standIn.SendToTunnel(kCmdVpnDisconnect, nullptr, 0) == 1 &&
             standIn.WaitCmd(kCmdVpnDisconnected, 10000);
    } else {
        fprintf(stderr, "velmio-standin: the tunnel did not connect\n");
        if (tunnel.pid > 0) plat::SignalProcess(tunnel, SIGKILL);
    }
    int code = -1;
    if (tunnel.pid > 0) {
        ok = plat::WaitProcess(&tunnel, 10000, &code) == 0 && code == 0 && ok;
        if (plat::ProcessRunning(&tunnel)) plat::SignalProcess(tunnel, SIGKILL);
        plat::ReleaseProcess(&tunnel);
    }
    standIn.Stop();
    viewer.Stop();
    std::error_code ec;
    std::filesystem::remove_all(standIn.Base(), ec);
    printf(ok ? "stopped\n" : "failed\n");
    return ok ? 0 : 1;
}
