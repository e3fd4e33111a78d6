// The test relay server's tun mode in a network namespace of the test's own:
//
//   +------------------------ own network namespace ------------------------+
//   | lo up: the relay server on 127.0.0.1 and the test's client             |
//   | rtun0: the server's tun device, 10.77.0.1 peer 10.77.0.2               |
//   +-----------------------------------------------------------------------+
//
// The client logs in and sends an ICMP echo from its tunnel address through
// the relay; the server writes it into its device, the kernel answers, and
// the server's reader sends the answer back to the client's session. With
// quiet data the tunnel packets are counted, not kept as events.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/netns/netns_util.h"
#include "tests/peer/relayClient_util.h"
#include "tests/peer/relayPeer.h"
#include "tests/peer/relayTun.h"

namespace {

constexpr int kWaitMs = 5000;

TEST(RelayTunNetns, ClientPacketsGoThroughTheServersDeviceAndTheAnswersComeBack) {
    VELMIO_NETNS_OR_SKIP();
    peer::RelayTun tun;
    ASSERT_EQ(0, tun.Open("rtun0", "10.77.0.1", "10.77.0.2"));
    ASSERT_NE(0, netns::IfIndex("rtun0"));
    peer::RelayConfig cfg;
    cfg.bQuietData = true;
    tun.Configure(&cfg);
    auto store = std::make_shared<peer::RelaySessionStore>();
    peer::RelayServer server(cfg, store);
    ASSERT_EQ(0, server.Start());
    tun.Start(store);

    peer::TestRelayClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_TRUE(c.SendCmd(10, peer::CmdPayload(1, {"alice", "secret", "cd", "rang", "prof", "7"})));
    uint8_t nCmd = 0;
    std::vector<uint8_t> v;
    ASSERT_TRUE(c.ReadCmd(&nCmd, &v, kWaitMs));
    ASSERT_EQ(10, nCmd);
    ASSERT_FALSE(v.empty());
    ASSERT_EQ(0, v[0]);

    const uint32_t nClient = inet_addr("10.77.0.2"), nRelay = inet_addr("10.77.0.1");
    for (uint16_t id : {0x6161, 0x6162}) {
        ASSERT_TRUE(c.SendVpn(6, peer::DataPayload(netns::EchoRequest(nClient, nRelay, id), id)));
        // The device may also give packets of its own (IPv6 solicitations):
        // frames are read until the answer comes.
        bool bAnswered = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!bAnswered && std::chrono::steady_clock::now() < end) {
            uint8_t nType = 0;
            if (!c.ReadVpn(&nType, &v, kWaitMs)) break;
            bAnswered = nType == 6 && v.size() > 4 &&
                        netns::IsEchoReply(v.data(), static_cast<long>(v.size() - 4), nRelay, nClient, id);
        }
        EXPECT_TRUE(bAnswered) << "echo " << id;
    }
    // The counters move right after each step, while the answers travel:
    // the kernel answers inside the writer's write, before it counts it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end &&
           (tun.PacketsIn() < 2 || tun.PacketsOut() < 2 || server.Count(peer::RelayEvent::kDataRecv) < 2 ||
            server.Count(peer::RelayEvent::kDataSent) < 2))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(2u, tun.PacketsIn());
    EXPECT_GE(tun.PacketsOut(), 2u);
    EXPECT_EQ(2u, server.Count(peer::RelayEvent::kDataRecv));
    EXPECT_GE(server.Count(peer::RelayEvent::kDataSent), 2u);
    for (const peer::RelayEvent& e : server.Events()) {
        EXPECT_NE(peer::RelayEvent::kDataRecv, e.kind);
        EXPECT_NE(peer::RelayEvent::kDataSent, e.kind);
    }
    tun.Stop();
    server.Stop();
}

}  // namespace
