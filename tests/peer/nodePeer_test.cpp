// The test node server's limits, which it takes from the shared connection
// loop: a client that never sends its hello is closed at the deadline, and
// one beyond the cap on open connections is closed at once.
#include <gtest/gtest.h>

#include "tests/peer/nodePeer.h"
#include "tests/peer/relayClient_util.h"

namespace peer {
namespace {

constexpr int kWaitMs = 5000;

TEST(NodePeerLimits, SilentClientIsClosedAtTheHandshakeDeadline) {
    NodeConfig cfg;
    cfg.nHandshakeMs = 200;
    NodeServer server(cfg);
    ASSERT_EQ(0, server.Start());
    TestRelayClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    NodeEvent e;
    ASSERT_TRUE(server.WaitEvent([](const NodeEvent& x) { return x.kind == NodeEvent::kHandshakeTimeout; },
                                 kWaitMs, &e));
    EXPECT_EQ(0u, e.nValue);
    EXPECT_TRUE(c.WaitClosed(kWaitMs));

    // A client that sends a command in time keeps its connection.
    TestRelayClient d;
    ASSERT_TRUE(d.Connect(server.Port()));
    ASSERT_TRUE(d.SendCmd(5, {10, 1, 0, 0, 0}));
    uint8_t nCmd = 0;
    std::vector<uint8_t> v;
    ASSERT_TRUE(d.ReadCmd(&nCmd, &v, kWaitMs));
    EXPECT_TRUE(d.QuietFor(400));
    EXPECT_EQ(1u, server.Count(NodeEvent::kHandshakeTimeout));
}

TEST(NodePeerLimits, ConnectionBeyondTheCapIsClosedAtOnce) {
    NodeConfig cfg;
    cfg.nMaxConnections = 1;
    NodeServer server(cfg);
    ASSERT_EQ(0, server.Start());
    TestRelayClient a, b;
    ASSERT_TRUE(a.Connect(server.Port()));
    ASSERT_TRUE(server.WaitEvent([](const NodeEvent& x) { return x.kind == NodeEvent::kAccepted; }, kWaitMs));
    ASSERT_TRUE(b.Connect(server.Port()));
    ASSERT_TRUE(
        server.WaitEvent([](const NodeEvent& x) { return x.kind == NodeEvent::kOverCapacity; }, kWaitMs));
    EXPECT_TRUE(b.WaitClosed(kWaitMs));
    EXPECT_EQ(1u, server.AcceptCount());
}

}  // namespace
}  // namespace peer
