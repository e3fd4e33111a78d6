// Tunnel control: states, handover, the watchdog, elevation, early ends,
// repair tunnels, the traffic text and the size texts; a fake starter,
// clock and senders.
#include "app/VpnControl.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/VpnMain.h"

namespace {

using namespace std::chrono_literals;

// Starts "processes" that end when the test says so or when killed.
class FakeStarter : public IVpnTunnelStarter {
public:
    int Start(std::string* pWhy, bool* pbElevating) override {
        int r;
        {
            std::lock_guard<std::mutex> g(m);
            ++starts;
            cv.notify_all();
            if (spawnError) {
                *pWhy = "No such file or directory";
                return spawnError;
            }
            ended = false;
            *pbElevating = elevating;
            r = ++pid;
        }
        if (onStart) onStart();  // the process runs before Start returns
        return r;
    }
    int Wait() override {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return ended; });
        return exitCode;
    }
    int Kill() override {
        std::lock_guard<std::mutex> g(m);
        ++kills;
        if (killError) return killError;
        exitCode = 137;
        ended = true;
        cv.notify_all();
        return 0;
    }
    void End(int code) {
        std::lock_guard<std::mutex> g(m);
        exitCode = code;
        ended = true;
        cv.notify_all();
    }
    bool WaitStarts(int n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, 20s, [&] { return starts >= n; });
    }
    int Starts() {
        std::lock_guard<std::mutex> g(m);
        return starts;
    }
    int Kills() {
        std::lock_guard<std::mutex> g(m);
        return kills;
    }

    std::mutex m;
    std::condition_variable cv;
    int starts = 0;
    int pid = 1000;
    int spawnError = 0;
    bool elevating = false;
    bool ended = false;
    int exitCode = 0;
    int kills = 0;
    int killError = 0;
    std::function<void()> onStart;
};

struct Sent {
    int32_t cmd;
    std::string data;
    int pid;
};

class VpnControlTest : public ::testing::Test {
protected:
    void Make(bool bRoot = true, bool bLeftovers = false) {
        auto starter = std::make_unique<FakeStarter>();
        fake = starter.get();
        VpnControlEnv env;
        env.now = [this] { return clock.load(); };
        env.sendToWeb = [this](int32_t c, const void* d, int32_t n) {
            std::lock_guard<std::mutex> g(m);
            web.push_back({c, std::string(static_cast<const char*>(d), d ? n : 0), -1});
            return 1;
        };
        env.sendToTunnel = [this](int32_t c, const void* d, int32_t n, int pid) {
            std::lock_guard<std::mutex> g(m);
            if (pid >= 0 && endpointPid >= 0 && pid != endpointPid) return 0;
            if (!tunnelListens) return 0;
            tunnel.push_back({c, std::string(static_cast<const char*>(d), d ? n : 0), pid});
            return 1;
        };
        env.postDisconnected = [this] {
            std::lock_guard<std::mutex> g(m);
            ++posted;
            cv.notify_all();
        };
        env.messageBox = [this](const std::string& text, const std::string& caption) {
            std::lock_guard<std::mutex> g(m);
            boxes.push_back(caption + "\t" + text);
        };
        env.traySetConnecting = [this] { tray("connecting"); };
        env.traySetConnected = [this] { tray("connected"); };
        env.traySetDisconnected = [this] { tray("disconnected"); };
        env.bRoot = bRoot;
        env.resetDns = [this] { tray("reset dns"); };
        env.flushDns = [this] { tray("flush dns"); };
        env.hasLeftovers = [this, bLeftovers] { return bLeftovers && leftovers; };
        ctl = std::make_unique<CVpnControl>(std::move(env), std::move(starter));
    }
    void TearDown() override { ctl.reset(); }

    void tray(const char* what) {
        std::lock_guard<std::mutex> g(m);
        trayLog.push_back(what);
    }
    // The control thread's 143, run as the main thread would.
    void RunPosted143() {
        {
            std::unique_lock<std::mutex> g(m);
            ASSERT_TRUE(cv.wait_for(g, 20s, [&] { return posted > handled; }))
                << "no 143 from the control thread";
            ++handled;
        }
        ctl->OnDisConnected();
    }
    void WaitTunnel() {
        for (int i = 0; i < 4000 && ctl->TunnelPid() < 0; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_GE(ctl->TunnelPid(), 0);
    }
    bool ThreadEnds() {
        for (int i = 0; i < 4000 && ctl->ThreadRunning(); ++i) std::this_thread::sleep_for(5ms);
        return !ctl->ThreadRunning();
    }
    void Start(const std::string& request) {
        ctl->OnStartVpn(request.c_str(), static_cast<int>(request.size() + 1));
    }
    int Count(const std::vector<Sent>& v, int32_t cmd) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (const Sent& s : v) n += s.cmd == cmd;
        return n;
    }
    std::vector<std::string> Statuses() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        for (const Sent& s : web)
            if (s.cmd == kCmdWebVpnStatus) out.push_back(s.data.c_str());
        return out;
    }
    void Connect(const std::string& request) {
        const int n = fake->Starts();
        Start(request);
        ASSERT_TRUE(fake->WaitStarts(n + 1));
        WaitTunnel();
        ctl->OnTunnelReady();
        ctl->OnConnected();
    }

    std::atomic<int64_t> clock{100000};
    FakeStarter* fake = nullptr;
    std::unique_ptr<CVpnControl> ctl;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Sent> web, tunnel;
    std::vector<std::string> boxes, trayLog;
    int posted = 0, handled = 0;
    int endpointPid = -1;
    bool tunnelListens = true;
    bool leftovers = true;
};

TEST(FormatByteSize, Table) {
    struct Row {
        int64_t value;
        bool trim;
        const char* text;
    } rows[] = {
        {0, true, "0B"},
        {1024, true, "1024B"},
        {1025, true, "1KB"},
        {1536, true, "1.5KB"},
        {1536, false, "1.500KB"},
        {1048576, true, "1024KB"},
        {1048577, true, "1MB"},
        {3LL << 30, true, "3GB"},
        {(3LL << 30) + 1, false, "3.000GB"},
        {1LL << 40, true, "1024GB"},
        {(1LL << 40) + (1LL << 39), true, "1.5TB"},
        {(5000LL << 40) + (1LL << 30), false, "5000.000TB"},
        {-5, true, "-5B"},
        {-(1LL << 40), true, "0B"},  // the low 32 bits of a negative value
        {-1048577, true, "-1048577B"},
    };
    for (const Row& r : rows) EXPECT_EQ(FormatByteSize(r.value, r.trim), r.text) << r.value;
}

TEST(VpnControlText, ZeroTextByteForByte) {
    const std::string expected =
        "{\n"
        "   \"down\" : \"0B\",\n"
        "   \"down_cur\" : \"0 MB\",\n"
        "   \"downs\" : [ 0 ],\n"
        "   \"up\" : \"0B\",\n"
        "   \"up_cur\" : \"0 MB\",\n"
        "   \"ups\" : [ 0 ]\n"
        "}\n" +
        std::string(1, '\0');
    EXPECT_EQ(CVpnControl::ZeroTrafficJson(), expected);
}

TEST_F(VpnControlTest, ConnectHandOverConnectedDisconnect) {
    Make();
    Start(R"({"user":"u","pass":"secret"})");
    EXPECT_EQ(ctl->GetState(), 1);
    ASSERT_TRUE(fake->WaitStarts(1));
    WaitTunnel();
    ctl->OnQueryStatus();
    ctl->OnTunnelReady();
    EXPECT_EQ(ctl->GetState(), 2);
    ASSERT_EQ(Count(tunnel, kCmdVpnConnect), 1);
    EXPECT_EQ(tunnel[0].data, std::string(R"({"user":"u","pass":"secret"})") + '\0');
    EXPECT_EQ(tunnel[0].pid, ctl->TunnelPid());
    ctl->OnConnected();
    EXPECT_EQ(ctl->GetState(), 3);
    ctl->OnQueryStatus();
    ctl->OnDisConnectVpn();
    EXPECT_EQ(ctl->GetState(), 4);
    EXPECT_EQ(Count(tunnel, kCmdVpnDisconnect), 1);
    fake->End(0);
    RunPosted143();
    EXPECT_EQ(ctl->GetState(), 0);
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"disconnect:", "connect:", "connect:", "disconnect:"}));
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_GE(web.size(), 2u);
        EXPECT_EQ(web[web.size() - 2].cmd, kCmdWebTraffic);
        EXPECT_EQ(web[web.size() - 2].data, CVpnControl::ZeroTrafficJson());
        EXPECT_EQ(trayLog, (std::vector<std::string>{"connecting", "connected", "disconnected", "reset dns",
                                                     "flush dns"}));
        EXPECT_TRUE(boxes.empty());
    }
    EXPECT_EQ(fake->Starts(), 1);
}

TEST_F(VpnControlTest, DisconnectWithoutTunnelIsReportedAtOnce) {
    Make();
    tunnelListens = false;
    ctl->OnDisConnectVpn();
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"disconnect:"}));  // state 0: the status alone
    EXPECT_EQ(Count(web, kCmdWebTraffic), 0);
}

TEST_F(VpnControlTest, WatchdogKillsAfterMoreThanFiveSeconds) {
    // Both checks: a disconnect asked for, and a newer request waiting for
    // the running tunnel to stop.
    for (bool bNewRequest : {false, true}) {
        SCOPED_TRACE(bNewRequest ? "newer request" : "disconnect");
        Make();
        Connect("{}");
        const int64_t t0 = clock.load();
        if (bNewRequest)
            Start(R"({"n":2})");
        else
            ctl->OnDisConnectVpn();
        clock = t0 + 5000;
        ctl->OnTimerCheck();
        EXPECT_EQ(fake->Kills(), 0);
        clock = t0 + 5001;
        ctl->OnTimerCheck();
        EXPECT_EQ(fake->Kills(), 1);
        if (bNewRequest) {
            ASSERT_TRUE(fake->WaitStarts(2));  // the killed one's successor
            WaitTunnel();
            fake->End(0);
        }
        RunPosted143();
        ctl.reset();
        posted = handled = 0;
        web.clear();
        tunnel.clear();
    }
}

TEST_F(VpnControlTest, ElevationIsSparedUntil120Seconds) {
    Make(false);
    fake->elevating = true;
    const int64_t t0 = clock.load();
    Start("{}");
    ASSERT_TRUE(fake->WaitStarts(1));
    WaitTunnel();
    for (int64_t dt : {5001, 60000, 120000}) {
        clock = t0 + dt;
        ctl->OnTimerCheck();
        EXPECT_EQ(fake->Kills(), 0) << dt;
    }
    clock = t0 + 120001;
    ctl->OnTimerCheck();
    EXPECT_EQ(fake->Kills(), 1);
    RunPosted143();
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"disconnect:"}));
    EXPECT_EQ(Count(web, kCmdWebTunOpenError), 0);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(fake->Starts(), 1);
}

TEST_F(VpnControlTest, ReadyEndsTheElevationSparing) {
    Make(false);
    fake->elevating = true;
    Connect("{}");
    const int64_t t0 = clock.load();
    ctl->OnDisConnectVpn();
    clock = t0 + 5001;
    ctl->OnTimerCheck();
    EXPECT_EQ(fake->Kills(), 1);
    RunPosted143();
}

TEST_F(VpnControlTest, EarlyEndDropsTheRequestAndSaysWhy) {
    struct Row {
        const char* name;
        int spawnError;
        int exitCode;
        bool box;
        const char* boxStart;
        bool tunOpenError;
    } rows[] = {
        {"spawn failed", -ENOENT, 0, true,
         "error.\tvelmio needs administrator rights: pkexec could not start (", true},
        {"not authorised", 0, 127, true, "error.\tvelmio needs administrator rights: polkit or its", true},
        {"dismissed", 0, 126, false, "", false},
        {"other", 0, 3, false, "", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Make(false);
        fake->spawnError = r.spawnError;
        Start("{}");
        ASSERT_TRUE(fake->WaitStarts(1));
        if (!r.spawnError) {
            WaitTunnel();
            fake->End(r.exitCode);
        }
        RunPosted143();
        EXPECT_EQ(fake->Starts(), 1);
        EXPECT_TRUE(ThreadEnds());
        EXPECT_EQ(Statuses(), (std::vector<std::string>{"disconnect:"}));
        EXPECT_EQ(Count(web, kCmdWebTunOpenError), r.tunOpenError ? 1 : 0);
        {
            std::lock_guard<std::mutex> g(m);
            ASSERT_EQ(boxes.size(), r.box ? 1u : 0u);
            if (r.box) {
                EXPECT_EQ(boxes[0].rfind(r.boxStart, 0), 0u) << boxes[0];
            }
        }
        EXPECT_EQ(ctl->GetState(), 0);
        ctl.reset();
        posted = handled = 0;
        web.clear();
        boxes.clear();
    }
}

TEST_F(VpnControlTest, ANewerRequestStartsAnotherTunnel) {
    Make();
    Start(R"({"n":1})");
    ASSERT_TRUE(fake->WaitStarts(1));
    WaitTunnel();
    Start(R"({"n":2})");  // before the first took its request
    EXPECT_EQ(Count(tunnel, kCmdVpnDisconnect), 1);
    fake->End(1);
    ASSERT_TRUE(fake->WaitStarts(2));
    WaitTunnel();
    ctl->OnTunnelReady();
    ASSERT_EQ(Count(tunnel, kCmdVpnConnect), 1);
    EXPECT_EQ(tunnel.back().data, std::string(R"({"n":2})") + '\0');
    EXPECT_EQ(Count(web, kCmdWebTunOpenError), 0);
}

TEST_F(VpnControlTest, RequestWhileConnectedGivesANewTunnelWithoutDisconnect) {
    Make();
    Connect(R"({"n":1})");
    const int first = ctl->TunnelPid();
    Start(R"({"n":2})");
    fake->End(0);  // it obeys the 139
    ASSERT_TRUE(fake->WaitStarts(2));
    WaitTunnel();
    EXPECT_NE(ctl->TunnelPid(), first);
    ctl->OnTunnelReady();
    ctl->OnConnected();
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"connect:", "connect:"}));
    EXPECT_EQ(ctl->GetState(), 3);
}

TEST_F(VpnControlTest, ReadyFromAnotherProcessGetsNoRequest) {
    Make();
    Start(R"({"pass":"p"})");
    ASSERT_TRUE(fake->WaitStarts(1));
    WaitTunnel();
    endpointPid = ctl->TunnelPid() + 7;  // someone else holds the endpoint
    ctl->OnTunnelReady();
    EXPECT_EQ(Count(tunnel, kCmdVpnConnect), 0);
    EXPECT_EQ(ctl->GetState(), 1);
    endpointPid = ctl->TunnelPid();  // ours came up after all
    ctl->OnTunnelReady();
    EXPECT_EQ(Count(tunnel, kCmdVpnConnect), 1);
    EXPECT_EQ(ctl->GetState(), 2);
}

// A tunnel can come up and send its 146 on the main thread before its start
// has returned on the control thread: it still gets the request.
TEST_F(VpnControlTest, ReadyBeforeTheStartReturnsGetsTheRequest) {
    Make();
    std::thread mainThread;
    std::atomic<bool> bReadyDone{false};
    fake->onStart = [&] {
        mainThread = std::thread([&] {
            ctl->OnTunnelReady();
            bReadyDone = true;
        });
        // Time for the 146 to be handled before Start returns (300 ms at most).
        for (int i = 0; i < 60 && !bReadyDone; ++i) std::this_thread::sleep_for(5ms);
    };
    Start(R"({"pass":"p"})");
    WaitTunnel();
    mainThread.join();
    ASSERT_EQ(Count(tunnel, kCmdVpnConnect), 1);
    EXPECT_EQ(tunnel[0].pid, 1001);
    EXPECT_EQ(ctl->GetState(), 2);
}

TEST_F(VpnControlTest, HistoryLimitAndTraffic) {
    Make();
    auto record = [](uint64_t down, uint64_t up, uint64_t downAvg, uint64_t upAvg) {
        std::vector<uint8_t> b(32);
        uint64_t v[4] = {down, up, downAvg, upAvg};
        memcpy(b.data(), v, 32);
        return b;
    };
    for (const char* text : {"down_size:5", "down_size:10000", "down_size:x", "area:cn", "down_size"})
        ctl->OnSetAppConfig(text, static_cast<int>(strlen(text) + 1));
    EXPECT_EQ(ctl->HistoryLimit(), 120);
    for (int i = 0; i < 130; ++i) {
        auto b = record(1536, 1048577, static_cast<uint64_t>(i), 0x100000002ULL);
        ctl->OnSetUpDown(b.data(), 32);
    }
    EXPECT_EQ(ctl->HistorySize(), 120u);
    ctl->OnSetAppConfig("down_size:60", 13);
    EXPECT_EQ(ctl->HistoryLimit(), 60);
    auto b = record(1536, 1048577, 130, 2);
    ctl->OnSetUpDown(b.data(), 32);
    EXPECT_EQ(ctl->HistorySize(), 60u);
    const std::string text = ctl->BuildTrafficJson();
    ASSERT_EQ(text.back(), '\0');
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(text.c_str(), root));
    EXPECT_EQ(root["down"].asString(), "1.5KB");
    EXPECT_EQ(root["up"].asString(), "1MB");
    ASSERT_EQ(root["downs"].size(), 60u);
    EXPECT_EQ(root["downs"][0].asUInt(), 130u);  // newest first
    EXPECT_EQ(root["downs"][1].asUInt(), 129u);
    EXPECT_EQ(root["downs"][59].asUInt(), 71u);
    EXPECT_EQ(root["ups"][1].asUInt(), 2u);  // the low 32 bits
    EXPECT_EQ(root["down_cur"].asString(), "130B");
    EXPECT_EQ(root["up_cur"].asString(), "2B");
    ctl->OnSetUpDown(b.data(), 31);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "error.\terror OnSetUpDown len");
    EXPECT_EQ(ctl->HistorySize(), 60u);
}

TEST_F(VpnControlTest, RepairTunnelAtStartAndARequestBeforeItsReady) {
    Make(false, true);
    ctl->StartRepairIfNeeded();
    ASSERT_TRUE(fake->WaitStarts(1));
    WaitTunnel();
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_TRUE(trayLog.empty());  // no connecting state for a repair
    }
    Start("{}");
    EXPECT_EQ(Count(tunnel, kCmdVpnDisconnect), 0);
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(trayLog, std::vector<std::string>{"connecting"});
    }
    ctl->OnTunnelReady();
    EXPECT_EQ(Count(tunnel, kCmdVpnConnect), 1);
    EXPECT_EQ(fake->Starts(), 1);
}

TEST_F(VpnControlTest, RepairTunnelReadyGetsDisconnect) {
    Make(false, true);
    ctl->StartRepairIfNeeded();
    ASSERT_TRUE(fake->WaitStarts(1));
    WaitTunnel();
    ctl->OnTunnelReady();
    EXPECT_EQ(Count(tunnel, kCmdVpnDisconnect), 1);
    fake->End(0);
    RunPosted143();
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"disconnect:"}));
    EXPECT_EQ(fake->Starts(), 1);
}

TEST_F(VpnControlTest, AbnormalEndWithLeftoversStartsARepair) {
    for (int code : {0, 137}) {
        SCOPED_TRACE(code);
        Make(false, true);
        Connect("{}");
        fake->End(code);
        RunPosted143();
        if (code == 0) {
            EXPECT_TRUE(ThreadEnds());
            EXPECT_EQ(fake->Starts(), 1);
        } else {
            ASSERT_TRUE(fake->WaitStarts(2));
            WaitTunnel();
            ctl->OnTunnelReady();
            EXPECT_EQ(Count(tunnel, kCmdVpnDisconnect), 1);
            fake->End(0);
            RunPosted143();
        }
        ctl.reset();
        posted = handled = 0;
        tunnel.clear();
        web.clear();
    }
}

}  // namespace
