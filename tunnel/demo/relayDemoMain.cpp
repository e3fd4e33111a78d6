// relay-demo: the tunnel's relay side against a local test relay server, on
// 127.0.0.1 only.
//
// It starts a relay server, lets the relay set log in to it with a connect
// request, opens the session connections the relay's settings ask for,
// answers the relay's delay test, sends one tunnel packet and reads its echo,
// logs out, and prints what happened: the tunnel's own log lines (taken as
// the log viewer on 127.0.0.1:9087 when that port is free) and the relay's
// events. Exit status 0 when every step happened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxIocp.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxText.h"
#include "proto/proSession.h"
#include "tests/peer/relayPeer.h"
#include "tunnel/VpnConnectionS.h"
#include "tunnel/VpnMain.h"
#include "tunnel/VpnRelayCore.h"

namespace {

std::mutex g_printLock;

void Print(const std::string& s) {
    std::lock_guard<std::mutex> lock(g_printLock);
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

// Takes the tunnel's UDP log records: u32 0x00098765, u16 length, the line.
class LogViewer {
public:
    bool Start() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(KX_UDPLOG_VIEWER_PORT);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (m_fd >= 0) close(m_fd);
            m_fd = -1;
            return false;
        }
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
    }

private:
    void Run() {
        unsigned char buf[65536];
        while (!m_bStop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 4) continue;
            uint32_t tag;
            memcpy(&tag, buf, 4);
            if (tag == KX_UDPLOG_HELLO) {
                const uint32_t ack = KX_UDPLOG_ACK;
                sendto(m_fd, &ack, 4, 0, reinterpret_cast<sockaddr*>(&from), n);
                continue;
            }
            if (tag != KX_UDPLOG_RECORD || got < 6) continue;
            const size_t len = buf[4] | (buf[5] << 8);
            if (6 + len > static_cast<size_t>(got)) continue;
            std::string line(reinterpret_cast<char*>(buf + 6), len);
            // The line ends with the function and the process tag after a tab.
            const size_t tab = line.find("\t\t");
            Print("  tunnel | " + (tab == std::string::npos ? line : line.substr(0, tab)));
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

class DemoHost : public IVpnHost {
public:
    void SetRunStage(int32_t) override {}
    CQelTun* TakeDevice(bool) override { return nullptr; }
    void LoadDomainLists() override {}
    void PinDirect(uint32_t) override {}
    void ResetConnectData() override { pSet->ResetConnectData(); }
    void StartLogin() override { pSet->StartLogin(); }
    void DisConnect(int32_t flag) override {
        if (flag) pSet->Logout();
        nDisconnects++;
    }
    void QuitLoop() override {}

    CVpnConnectionS* pSet = nullptr;
    std::atomic<int> nDisconnects{0};
};

bool WaitFor(const std::function<bool()>& pred, int nMs, const std::function<void()>& tick = {}) {
    const int64_t llEnd = NowMs() + nMs;
    while (!pred()) {
        if (NowMs() > llEnd) return false;
        if (tick) tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(tick ? 250 : 5));
    }
    return true;
}

const char* EventName(peer::RelayEvent::Kind k) {
    switch (k) {
        case peer::RelayEvent::kLogin:
            return "login accepted";
        case peer::RelayEvent::kSessionJoined:
            return "session joined";
        case peer::RelayEvent::kProbeAnswered:
            return "delay test answered";
        case peer::RelayEvent::kDataRecv:
            return "tunnel packet in";
        case peer::RelayEvent::kLogoutRecv:
            return "logout";
        default:
            return nullptr;
    }
}

// Descriptors of the engine's completion port (epoll) still open.
int EngineDescriptors() {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        if (std::filesystem::read_symlink(entry.path(), ec2).string() == "anon_inode:[eventpoll]") ++n;
    }
    return n;
}

}  // namespace

int main() {
    LogViewer viewer;
    const bool bViewer = viewer.Start();
    Print(bViewer ? "relay-demo: taking the tunnel's log on 127.0.0.1:9087"
                  : "relay-demo: 127.0.0.1:9087 is taken; the tunnel's own log is not shown");

    // The relay: sessions of two connections, one of them to itself; its own
    // delay test after 300 ms of quiet; tunnel packets echoed.
    peer::RelayConfig cfg;
    cfg.strListen = "127.0.0.1:0";
    cfg.strVpn = "2,2,16800,500,400,25,2,100";
    cfg.strUser = "demo";
    cfg.strPass = "demo-password";
    cfg.nProbeIdleMs = 300;
    cfg.packetMode = peer::PacketMode::kEcho;
    cfg.fnLog = [](const peer::RelayEvent& e) { Print("  relay  | " + e.strLine); };
    peer::RelayServer server(cfg);
    if (server.Start() != 0) {
        Print("relay-demo: the relay server could not start");
        return 1;
    }
    Print("relay-demo: relay server on " + server.Address());

    CKxIocp::GetInstance()->Create(3);
    PRO_SetDefaultClientType(1);
    DemoHost host;
    CVpnMain main(&host);
    CVpnConnectionS& set = *CVpnConnectionS::GetInstance();
    CVpnRelayCore core(&main, &set);
    host.pSet = &set;
    set.SetCore(&core);
    std::atomic<int> nPackets{0};
    core.fnRecvData = [&](std::list<CKxMemBuffer*>& list) {
        nPackets += static_cast<int>(list.size());
        CKxMemPool::FreeMemList(list);
    };
    core.fnFlowReport = [](uint64_t d, uint64_t u, uint64_t ad, uint64_t au) {
        Print("relay-demo: traffic down " + std::to_string(d) + " up " + std::to_string(u) + " (per second " +
              std::to_string(ad) + " / " + std::to_string(au) + ")");
    };

    const std::string port = std::to_string(server.Port());
    const std::string request =
        "{\"user\":\"demo\",\"pass\":\"demo-password\",\"connect_data\":\"demo\",\"isNotUseTun\":\"0\","
        "\"connectNode\":[{\"id\":1,\"ip\":\"127.0.0.1\",\"port\":\"" +
        port + "\",\"name\":\"local relay\",\"network_num\":1}],\"itemdelays\":{\"1\":{\"delay\":5}}}";
    Print("relay-demo: connect request to 127.0.0.1:" + port);
    main.BeginConnect(request.c_str(), static_cast<int32_t>(request.size() + 1));

    bool ok = true;
    auto tick = [&] { core.OnTimer(NowMs()); };
    auto step = [&](const char* what, bool done) {
        Print(std::string("relay-demo: ") + what + (done ? ": yes" : ": NO"));
        ok = ok && done;
    };
    step("logged in",
         WaitFor([&] { return !core.GetSession().IsEmpty() && !set.GetSendList().empty(); }, 5000));
    step("sessions open (2)", WaitFor([&] { return set.GetSendList().size() == 2; }, 5000, tick));
    step("delay test exchanged",
         server.WaitEvent(
             [](const peer::RelayEvent& e) { return e.kind == peer::RelayEvent::kProbeAnswered; }, 5000));
    std::vector<uint8_t> frame = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 77, 0, 2, 10, 77, 0, 1};
    frame.insert(frame.end(), {0, 0, 0, 0});  // sequence number 0
    bool bSent = false;
    if (auto conn = set.GetSendConnection())
        bSent = conn->SendVpnData(VPN_TYPE_DATA, frame.data(), static_cast<int>(frame.size()), true);
    step("tunnel packet echoed", bSent && WaitFor([&] { return nPackets > 0; }, 5000));
    tick();
    core.DisConnect(1);
    step("logged out",
         server.WaitEvent([](const peer::RelayEvent& e) { return e.kind == peer::RelayEvent::kLogoutRecv; },
                          5000));

    // Down in the order things were built: connections, the engine, the
    // relay, the log viewer.
    set.CloseAllConnections();
    step("connections closed",
         WaitFor([] { return CKxCheckNewCount<CKxIocpTcp>::GetLiveCount() == 0; }, 2000));
    set.SetCore(nullptr);
    CKxIocp::GetInstance()->Destroy();
    step("engine stopped", EngineDescriptors() == 0);
    // The last log lines are still on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Stop();
    viewer.Stop();

    Print("relay-demo: what the relay saw:");
    for (const peer::RelayEvent& e : server.Events()) {
        if (const char* name = EventName(e.kind))
            Print(std::string("  ") + name + " (connection " + std::to_string(e.nConn) + ")");
    }
    Print(ok ? "relay-demo: ok" : "relay-demo: FAILED");
    return ok ? 0 : 1;
}
