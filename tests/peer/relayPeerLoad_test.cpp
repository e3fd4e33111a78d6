// The relay server under load: the deadline of the hello and first command,
// the caps on waiting and open connections, the pause after an accept error
// and the bounded event window. Memory under thousands of connections is
// measured in bench/relay_peer_bench.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "tests/peer/relayClient_util.h"
#include "tests/peer/relayPeer.h"

namespace peer {
namespace {

constexpr int kWaitMs = 5000;  // the limit of every wait that should succeed

const std::vector<uint8_t> kLogin = CmdPayload(1, {"alice", "secret", "cd", "rang", "prof", "7"});

// Logs in on a new connection: true when the answer accepts.
bool LogIn(TestRelayClient* c, uint16_t nPort) {
    if (!c->Connect(nPort) || !c->SendCmd(10, kLogin)) return false;
    uint8_t nCmd = 0;
    std::vector<uint8_t> v;
    return c->ReadCmd(&nCmd, &v, kWaitMs) && nCmd == 10 && !v.empty() && v[0] == kRelayAccepted;
}

// A logged-in connection still answers a delay test.
bool Answers(TestRelayClient* c) {
    if (!c->SendVpn(2, ControlPayload(5, 77))) return false;
    uint8_t nType = 0;
    std::vector<uint8_t> v;
    return c->ReadVpn(&nType, &v, kWaitMs) && nType == 2 && ReadU32(v, 0) == 6 && ReadU32(v, 4) == 77;
}

bool WaitCount(const RelayServer& s, RelayEvent::Kind kind, uint64_t n) {
    const int64_t llEnd = plat::MonotonicMs() + kWaitMs;
    while (s.Count(kind) < n) {
        if (plat::MonotonicMs() > llEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(RelayPeerLoad, HelloAndFirstCommandMustArriveInTime) {
    RelayConfig cfg;
    cfg.nHandshakeMs = 1500;
    cfg.nProbeIdleMs = 0;
    RelayServer s(cfg);
    ASSERT_EQ(s.Start(), 0);

    TestRelayClient good;
    ASSERT_TRUE(LogIn(&good, s.Port()));
    // Nothing, half a hello, a hello with half its first command.
    TestRelayClient mute, halfHello, halfCommand;
    ASSERT_TRUE(mute.Connect(s.Port()));
    ASSERT_TRUE(halfHello.Connect(s.Port()));
    ASSERT_TRUE(halfCommand.Connect(s.Port()));
    const std::vector<uint8_t> bytes = halfCommand.PackCmd(10, kLogin);
    ASSERT_TRUE(halfHello.SendRaw(bytes.data(), 20));
    ASSERT_TRUE(halfCommand.SendRaw(bytes.data(), bytes.size() - 5));
    for (TestRelayClient* c : {&mute, &halfHello, &halfCommand}) EXPECT_TRUE(c->WaitClosed(kWaitMs));
    EXPECT_EQ(s.Count(RelayEvent::kHandshakeTimeout), 3u);
    // A connection that has its answer has no deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(cfg.nHandshakeMs + 200));
    EXPECT_TRUE(Answers(&good));
}

TEST(RelayPeerLoad, WaitingConnectionsBeyondTheCapPushOutTheOldest) {
    RelayConfig cfg;
    cfg.nHandshakeMs = 0;
    cfg.nMaxPending = 3;
    cfg.nProbeIdleMs = 0;
    RelayServer s(cfg);
    ASSERT_EQ(s.Start(), 0);
    std::vector<std::unique_ptr<TestRelayClient>> slow;
    for (int i = 0; i < 5; ++i) {
        slow.push_back(std::make_unique<TestRelayClient>());
        ASSERT_TRUE(slow.back()->Connect(s.Port()));
        // Accepted in order, one after the other.
        ASSERT_TRUE(WaitCount(s, RelayEvent::kAccepted, static_cast<uint64_t>(i) + 1));
    }
    EXPECT_TRUE(slow[0]->WaitClosed(kWaitMs));
    EXPECT_TRUE(slow[1]->WaitClosed(kWaitMs));
    ASSERT_TRUE(WaitCount(s, RelayEvent::kHandshakeTimeout, 2));
    // A good client still gets in; it pushes out the next oldest.
    TestRelayClient good;
    ASSERT_TRUE(LogIn(&good, s.Port()));
    EXPECT_TRUE(slow[2]->WaitClosed(kWaitMs));
    EXPECT_TRUE(Answers(&good));
    EXPECT_EQ(s.Count(RelayEvent::kHandshakeTimeout), 3u);
}

TEST(RelayPeerLoad, ConnectionsBeyondTheCapAreClosedAtOnce) {
    RelayConfig cfg;
    cfg.nMaxConnections = 2;
    cfg.nProbeIdleMs = 0;
    RelayServer s(cfg);
    ASSERT_EQ(s.Start(), 0);
    TestRelayClient a, b, c;
    ASSERT_TRUE(LogIn(&a, s.Port()));
    ASSERT_TRUE(LogIn(&b, s.Port()));
    ASSERT_TRUE(c.Connect(s.Port()));
    EXPECT_TRUE(c.WaitClosed(kWaitMs));
    EXPECT_TRUE(WaitCount(s, RelayEvent::kOverCapacity, 1));
    // Once one leaves, a new one is taken again.
    a.Close();
    ASSERT_TRUE(WaitCount(s, RelayEvent::kClosed, 1));
    const int64_t llEnd = plat::MonotonicMs() + kWaitMs;
    while (s.ConnectionCount() > 1 && plat::MonotonicMs() < llEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    TestRelayClient d;
    EXPECT_TRUE(LogIn(&d, s.Port()));
    EXPECT_TRUE(Answers(&b));
}

// Holds every free descriptor of the process (under a lowered limit) until
// it goes away.
class DescriptorHog {
public:
    explicit DescriptorHog(rlim_t nLimit) {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit low = m_saved;
        low.rlim_cur = nLimit;
        m_bLowered = setrlimit(RLIMIT_NOFILE, &low) == 0;
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            m_vtFds.push_back(fd);
        }
    }
    ~DescriptorHog() {
        Release();
        if (m_bLowered) setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool Lowered() const { return m_bLowered && !m_vtFds.empty(); }
    // Gives one descriptor back.
    void Give() {
        close(m_vtFds.back());
        m_vtFds.pop_back();
    }
    void Release() {
        for (int fd : m_vtFds) close(fd);
        m_vtFds.clear();
    }

private:
    rlimit m_saved{};
    bool m_bLowered = false;
    std::vector<int> m_vtFds;
};

TEST(RelayPeerLoad, AcceptErrorPausesThenTheServerRecovers) {
    RelayConfig cfg;
    cfg.nAcceptBackoffMs = 100;
    cfg.nProbeIdleMs = 0;
    RelayServer s(cfg);
    ASSERT_EQ(s.Start(), 0);
    TestRelayClient c;
    {
        DescriptorHog hog(256);
        ASSERT_TRUE(hog.Lowered());
        // One descriptor for the client's socket; the server has none left to
        // accept it with.
        hog.Give();
        const int64_t llStart = plat::MonotonicMs();
        ASSERT_TRUE(c.Connect(s.Port()));
        ASSERT_TRUE(WaitCount(s, RelayEvent::kAcceptError, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const int64_t llElapsed = plat::MonotonicMs() - llStart;
        // At most one try per pause, not a loop at full speed.
        EXPECT_LE(s.Count(RelayEvent::kAcceptError),
                  static_cast<uint64_t>(2 + llElapsed / cfg.nAcceptBackoffMs));
        EXPECT_EQ(s.Count(RelayEvent::kAccepted), 0u);
        RelayEvent e;
        ASSERT_TRUE(s.WaitEvent([](const RelayEvent& ev) { return ev.kind == RelayEvent::kAcceptError; },
                                kWaitMs, &e));
        EXPECT_EQ(e.nValue, static_cast<uint32_t>(EMFILE));
    }
    // With descriptors back, the waiting client is taken and logged in.
    ASSERT_TRUE(c.SendCmd(10, kLogin));
    uint8_t nCmd = 0;
    std::vector<uint8_t> v;
    ASSERT_TRUE(c.ReadCmd(&nCmd, &v, kWaitMs));
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0], kRelayAccepted);
}

TEST(RelayPeerLoad, EventsKeepARecentWindowAndCountEveryKind) {
    RelayConfig cfg;
    cfg.nEventWindow = 40;
    cfg.nProbeIdleMs = 0;
    RelayServer s(cfg);
    ASSERT_EQ(s.Start(), 0);
    for (int i = 0; i < 20; ++i) {
        TestRelayClient c;
        ASSERT_TRUE(LogIn(&c, s.Port()));
    }
    ASSERT_TRUE(WaitCount(s, RelayEvent::kClosed, 20));
    EXPECT_EQ(s.Events().size(), 40u);
    EXPECT_EQ(s.Count(RelayEvent::kLogin), 20u);
    EXPECT_EQ(s.Count(RelayEvent::kAccepted), 20u);
    EXPECT_EQ(s.Count(RelayEvent::kListening), 1u);
    // Waiting still sees what comes next, and what the window still holds.
    TestRelayClient c;
    ASSERT_TRUE(LogIn(&c, s.Port()));
    EXPECT_TRUE(s.WaitEvent([](const RelayEvent& e) { return e.kind == RelayEvent::kLogin && e.nConn == 21; },
                            kWaitMs));
    EXPECT_FALSE(s.WaitEvent([](const RelayEvent& e) { return e.kind == RelayEvent::kListening; }, 10));
}

TEST(RelayPeerLoad, ManySlowConnectionsLeaveRoomForAGoodClientAndEndTheirThreads) {
    RelayConfig cfg;
    cfg.nMaxPending = 32;
    cfg.nProbeIdleMs = 0;
    RelayServer s(cfg);
    ASSERT_EQ(s.Start(), 0);
    std::vector<std::unique_ptr<TestRelayClient>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<TestRelayClient>());
        ASSERT_TRUE(slow.back()->Connect(s.Port()));
        const std::vector<uint8_t> bytes = slow.back()->PackCmd(10, kLogin);
        ASSERT_TRUE(slow.back()->SendRaw(bytes.data(), 10));
    }
    TestRelayClient good;
    ASSERT_TRUE(LogIn(&good, s.Port()));
    EXPECT_TRUE(Answers(&good));
    slow.clear();
    good.Close();
    // Every connection's thread ends and is joined without a new accept.
    const int64_t llEnd = plat::MonotonicMs() + kWaitMs;
    while (s.ConnectionCount() > 0 && plat::MonotonicMs() < llEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace peer
