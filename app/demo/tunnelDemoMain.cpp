// tunnel-demo: the real tunnel process between a stand-in main process and a
// local test relay, on 127.0.0.1 only.
//
// The stand-in main makes its command window in a runtime folder of its own
// and starts `velmio` in the tunnel role; the tunnel reports 146, gets the
// connect request as 138, logs in to the relay, reports 142 and 149, and
// sends its traffic figures (147) while the relay sends it packets; then the
// stand-in sends 139 and the tunnel logs out, reports 143 and shuts down in
// order. Every command and the tunnel's own log lines are printed. Exit
// status 0 when every step happened.
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "app/demo/standIn.h"
#include "kxLib/kxText.h"
#include "tests/peer/relayPeer.h"
#include "tunnel/VpnMain.h"

namespace {

std::mutex g_printLock;

void Print(const std::string& s) {
    std::lock_guard<std::mutex> lock(g_printLock);
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

const char kSession[] = "demo-session-0123456789abcdef";

}  // namespace

int main() {
    CLogViewer viewer;
    viewer.fnLine = [](const std::string& line) { Print("  tunnel | " + line); };
    if (!viewer.Start()) {
        Print("tunnel-demo: no log viewer socket");
        return 1;
    }

    peer::RelayConfig cfg;
    cfg.strUser = "demo";
    cfg.strPass = "demo-password";
    cfg.strVpn = "1,1,16800,500,400,25,2,100";
    cfg.fnNewSession = [] { return std::string(kSession); };
    cfg.fnLog = [](const peer::RelayEvent& e) { Print("  relay  | " + e.strLine); };
    peer::RelayServer relay(cfg);
    if (relay.Start() != 0) {
        Print("tunnel-demo: the relay server could not start");
        return 1;
    }
    Print("tunnel-demo: test relay on " + relay.Address() +
          ", the tunnel's log on 127.0.0.1:" + std::to_string(viewer.Port()));

    CStandInMain standIn;
    standIn.fnSay = [](const std::string& s) { Print(s); };
    if (!standIn.Start("/tmp/")) {
        Print("tunnel-demo: the stand-in main window could not be made");
        return 1;
    }
    standIn.SetRequest(
        "{\"user\":\"demo\",\"pass\":\"demo-password\",\"connect_data\":\"demo\",\"isNotUseTun\":\"0\","
        "\"connectNode\":[{\"id\":1,\"ip\":\"127.0.0.1\",\"port\":\"" +
        std::to_string(relay.Port()) +
        "\",\"name\":\"local relay\",\"network_num\":1}],\"itemdelays\":{\"1\":{\"delay\":5}}}");
    plat::Process child;
    if (!standIn.SpawnTunnel(VELMIO_EXE, viewer.Port(), &child)) {
        Print("tunnel-demo: velmio could not be started");
        return 1;
    }
    Print("tunnel-demo: started the tunnel process, pid " + std::to_string(child.pid) + ", runtime folder " +
          standIn.Base() + "velmio/");

    bool ok = true;
    auto step = [&](const std::string& what, bool done) {
        Print("tunnel-demo: " + what + (done ? ": yes" : ": NO"));
        ok = ok && done;
    };
    step("ready (146)", standIn.WaitCmd(kCmdVpnReady, 5000));
    step("connected (142)", standIn.WaitCmd(kCmdVpnConnected, 5000));
    StandInCmd node;
    step("current node (149) \"1\"",
         standIn.WaitCmd(kCmdVpnNode, 5000, 1, &node) && node.strData == std::string("1\0", 2));

    // The relay sends packets while the tunnel reports its figures.
    const int first = standIn.Count(kCmdVpnTraffic);
    const uint8_t packet[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 77, 0, 1, 10, 77, 0, 2};
    for (int i = 0; i < 25; ++i) {
        relay.Store().SendPacket(kSession, packet, sizeof packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    StandInCmd a, b;
    TrafficFigures ta, tb;
    const bool bFigures = standIn.WaitCmd(kCmdVpnTraffic, 5000, first + 2, &b) &&
                          standIn.WaitCmd(kCmdVpnTraffic, 0, first + 1, &a) && ReadTraffic(a.strData, &ta) &&
                          ReadTraffic(b.strData, &tb);
    step("traffic figures (147) grow while the relay sends", bFigures && tb.llDown > ta.llDown);

    const int r = standIn.SendToTunnel(kCmdVpnDisconnect, nullptr, 0);
    Print(std::string("main -> 139 disconnect: ") + (r == 1 ? "8088" : "not delivered"));
    step("the relay saw the logout",
         relay.WaitEvent([](const peer::RelayEvent& e) { return e.kind == peer::RelayEvent::kLogoutRecv; },
                         5000));
    step("disconnected (143)", standIn.WaitCmd(kCmdVpnDisconnected, 5000));
    int code = -1;
    const bool bEnded = plat::WaitProcess(&child, 10000, &code) == 0;
    step("the tunnel process ended with 0", bEnded && code == 0);
    step("its shutdown was logged", viewer.WaitLine("quit to vpn 5.", 2000));
    if (!bEnded) plat::SignalProcess(child, 9);
    plat::ReleaseProcess(&child);

    standIn.Stop();
    relay.Stop();
    viewer.Stop();
    Print(ok ? "tunnel-demo: ok" : "tunnel-demo: FAILED");
    return ok ? 0 : 1;
}
