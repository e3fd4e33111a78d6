// The real packet queue and injector in a network namespace of the test's
// own:
//
//   +------------------------- own network namespace --------------------------+
//   | lo up                                                                     |
//   | a0 10.9.0.1/24 (02:00:00:00:00:01) === veth === b0 (no address,           |
//   |    10.9.0.2 a permanent neighbour of a0 at b0's 02:00:00:00:00:02)        |
//   |    a packet socket on b0 sees what the queue let go on                    |
//   +---------------------------------------------------------------------------+
//
// The chain and its hook, packets from 10.9.0.1 captured in batches and
// their verdicts, marked and loopback packets left alone, the rule replaced
// for a new address, a second owner refused without touching the first's
// rules, a dead run's leftovers cleared, a failing command undone, and the
// mangle table as before once the queue closes. The injector's packets reach
// a local socket with the source they carry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kxLib/kxDns.h"
#include "plat/pktqueue.h"
#include "tests/netns/firewall_util.h"
#include "tests/netns/netns_util.h"

namespace {

uint32_t Ip(const char* s) {
    return inet_addr(s);
}

class PacketQueueNetns : public ::testing::Test {
protected:
    void SetUp() override {
        VELMIO_NETNS_OR_SKIP();
        // No IPv6 on the links: their router solicitations would meet the
        // IPv6 rule while a case counts its own packets.
        for (const char* conf : {"all", "default"}) {
            std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + conf + "/disable_ipv6") << "1\n";
        }
        ASSERT_EQ(netns::Ip({"link", "add", "a0", "address", "02:00:00:00:00:01", "type", "veth", "peer",
                             "name", "b0", "address", "02:00:00:00:00:02"}),
                  0);
        ASSERT_EQ(netns::Ip({"addr", "add", "10.9.0.1/24", "dev", "a0"}), 0);
        ASSERT_EQ(netns::Ip({"link", "set", "a0", "up"}), 0);
        ASSERT_EQ(netns::Ip({"link", "set", "b0", "up"}), 0);
        ASSERT_EQ(netns::Ip({"neigh", "add", "10.9.0.2", "lladdr", "02:00:00:00:00:02", "dev", "a0", "nud",
                             "permanent"}),
                  0);
        m_before4 = netns::MangleListing(false);
        m_before6 = netns::MangleListing(true);
        m_sniff = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        ASSERT_GE(m_sniff, 0);
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_IP);
        sll.sll_ifindex = netns::IfIndex("b0");
        ASSERT_EQ(bind(m_sniff, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)), 0);
    }
    void TearDown() override {
        if (m_sniff >= 0) close(m_sniff);
        for (int fd : m_socks) close(fd);
    }

    // A UDP socket bound to src (port 0: any), marked when mark is not 0.
    int Udp(const char* src, uint16_t port = 0, uint32_t mark = 0) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(s, 0);
        m_socks.push_back(s);
        if (mark) {
            EXPECT_EQ(plat::SetSocketMark(s, mark), 0);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip(src);
        a.sin_port = htons(port);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        return s;
    }
    static void SendTo(int s, const char* dst, uint16_t port, const std::string& payload) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip(dst);
        a.sin_port = htons(port);
        ASSERT_EQ(sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
                  static_cast<ssize_t>(payload.size()));
    }
    // The UDP payloads seen on b0 until one equals last (or 5 s pass).
    std::vector<std::string> SeenOnWireUntil(const std::string& last) {
        std::vector<std::string> seen;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_sniff, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[2048];
            ssize_t n = recv(m_sniff, buf, sizeof(buf), 0);
            if (n < 28 || buf[9] != IPPROTO_UDP) continue;
            size_t ihl = (buf[0] & 0xF) * 4u;
            seen.emplace_back(reinterpret_cast<char*>(buf) + ihl + 8, static_cast<size_t>(n) - ihl - 8);
            if (seen.back() == last) break;
        }
        return seen;
    }
    // Receives until n packets were taken (or 5 s pass).
    static std::vector<std::vector<uint8_t>> Take(plat::PacketQueue* q, size_t n, std::vector<uint32_t>* ids,
                                                  size_t* batches = nullptr) {
        std::vector<std::vector<uint8_t>> got;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<plat::QueuedPacket> batch;
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            int r = q->Receive(200, -1, &batch);
            if (r <= 0) continue;
            if (batches) ++*batches;
            std::vector<plat::PacketVerdict> others;
            for (const auto& p : batch) {
                if (p.family != AF_INET) {
                    others.push_back({p.id, true});
                    continue;
                }
                EXPECT_EQ(p.len, p.fullLen);
                got.emplace_back(p.data, p.data + p.len);
                ids->push_back(p.id);
            }
            if (!others.empty()) q->SetVerdicts(others.data(), others.size());
        }
        return got;
    }
    static std::string Payload(const std::vector<uint8_t>& packet) {
        size_t ihl = (packet[0] & 0xF) * 4u;
        return std::string(packet.begin() + static_cast<long>(ihl) + 8, packet.end());
    }

    int m_sniff = -1;
    std::vector<int> m_socks;
    std::string m_before4, m_before6;
};

TEST_F(PacketQueueNetns, ChainCapturesLocalPacketsAndVerdictsDecide) {
    std::unique_ptr<plat::PacketQueue> q;
    std::string err;
    ASSERT_EQ(plat::OpenPacketQueue(plat::PacketQueueSetup(), Ip("10.9.0.1"), &q, &err), 0) << err;
    const std::string mark = "0x564d";
    EXPECT_EQ(
        netns::ChainRules(false, "velmio-out"),
        (std::vector<std::string>{
            "-N velmio-out", "-A velmio-out -o lo -j RETURN",
            "-A velmio-out -m mark --mark " + mark + " -j RETURN",
            "-A velmio-out -s 10.9.0.1/32 ! -d 10.9.0.1/32 -j NFQUEUE --queue-num 7150 --queue-bypass"}));
    EXPECT_EQ(netns::ChainRules(true, "velmio-out"),
              (std::vector<std::string>{"-N velmio-out", "-A velmio-out -o lo -j RETURN",
                                        "-A velmio-out -m mark --mark " + mark + " -j RETURN",
                                        "-A velmio-out -j NFQUEUE --queue-num 7150 --queue-bypass"}));
    // Hooked first into OUTPUT.
    std::vector<std::string> output = netns::ChainRules(false, "OUTPUT");
    ASSERT_GE(output.size(), 2u);
    EXPECT_EQ(output[1], "-A OUTPUT -j velmio-out");
    EXPECT_TRUE(netns::QueueBound(plat::kPacketQueueNum));
    EXPECT_EQ(netns::RuleCounter(false, "velmio-out", 3), 0);

    int s = Udp("10.9.0.1");
    SendTo(s, "10.9.0.2", 9000, "drop me");
    SendTo(s, "10.9.0.2", 9000, "let me go");
    std::vector<uint32_t> ids;
    auto got = Take(q.get(), 2, &ids);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Payload(got[0]), "drop me");
    EXPECT_EQ(Payload(got[1]), "let me go");
    uint32_t dst;
    memcpy(&dst, &got[0][16], 4);
    EXPECT_EQ(dst, Ip("10.9.0.2"));
    plat::PacketVerdict v[2] = {{ids[0], false}, {ids[1], true}};
    ASSERT_EQ(q->SetVerdicts(v, 2), 0);
    EXPECT_EQ(SeenOnWireUntil("let me go"), std::vector<std::string>{"let me go"});

    // Marked sockets and loopback pass the chain; the queue sees neither.
    int marked = Udp("10.9.0.1", 0, plat::kPacketMark);
    SendTo(marked, "10.9.0.2", 9000, "marked");
    EXPECT_EQ(SeenOnWireUntil("marked"), std::vector<std::string>{"marked"});
    int local = Udp("127.0.0.1", 9100);
    SendTo(Udp("127.0.0.1"), "127.0.0.1", 9100, "loop");
    char buf[16];
    pollfd p{local, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(local, buf, sizeof(buf), 0), 4);
    std::vector<plat::QueuedPacket> none;
    EXPECT_EQ(q->Receive(0, -1, &none), -ETIMEDOUT);

    // A burst arrives in batches; their verdicts go in one message each.
    for (int i = 0; i < 40; ++i) SendTo(s, "10.9.0.2", 9000, "burst " + std::to_string(i));
    ids.clear();
    size_t batches = 0;
    got = Take(q.get(), 40, &ids, &batches);
    ASSERT_EQ(got.size(), 40u);
    EXPECT_LT(batches, 40u);
    std::vector<plat::PacketVerdict> all;
    for (uint32_t id : ids) all.push_back({id, true});
    ASSERT_EQ(q->SetVerdicts(all.data(), all.size()), 0);
    std::vector<std::string> seen = SeenOnWireUntil("burst 39");
    ASSERT_EQ(seen.size(), 40u);
    EXPECT_EQ(seen.front(), "burst 0");

    q->Close();
    q->Close();
    EXPECT_EQ(netns::MangleListing(false), m_before4);
    EXPECT_EQ(netns::MangleListing(true), m_before6);
    EXPECT_FALSE(netns::QueueBound(plat::kPacketQueueNum));
}

TEST_F(PacketQueueNetns, DnsCaptureQueuesOnlyUdp53OnItsOwnQueue) {
    std::unique_ptr<plat::PacketQueue> device, dns;
    std::string err;
    ASSERT_EQ(plat::OpenPacketQueue(plat::PacketQueueSetup(), Ip("10.9.0.1"), &device, &err), 0) << err;
    ASSERT_EQ(plat::OpenPacketQueue(plat::DnsCaptureSetup(), Ip("10.9.0.1"), &dns, &err), 0) << err;
    EXPECT_EQ(
        netns::ChainRules(false, "velmio-dns").back(),
        "-A velmio-dns -s 10.9.0.1/32 -p udp -m udp --dport 53 -j NFQUEUE --queue-num 7151 --queue-bypass");
    EXPECT_EQ(netns::ChainRules(true, "velmio-dns").back(),
              "-A velmio-dns -p udp -m udp --dport 53 -j NFQUEUE --queue-num 7151 --queue-bypass");
    // The later hook runs first: a query meets the DNS capture before the device.
    int s = Udp("10.9.0.1");
    SendTo(s, "10.9.0.2", 53, "query");
    std::vector<uint32_t> ids;
    auto got = Take(dns.get(), 1, &ids);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Payload(got[0]), "query");
    dns.reset();
    EXPECT_TRUE(netns::ChainRules(false, "velmio-dns").empty());
    EXPECT_EQ(netns::ChainRules(false, "velmio-out").size(), 4u);
}

TEST_F(PacketQueueNetns, NewAddressReplacesTheRuleInPlace) {
    ASSERT_EQ(netns::Ip({"addr", "add", "10.9.0.5/24", "dev", "a0"}), 0);
    std::unique_ptr<plat::PacketQueue> q;
    std::string err;
    ASSERT_EQ(plat::OpenPacketQueue(plat::PacketQueueSetup(), Ip("10.9.0.1"), &q, &err), 0) << err;
    ASSERT_EQ(q->SetLocalAddress(Ip("10.9.0.5"), &err), 0) << err;
    std::vector<std::string> rules = netns::ChainRules(false, "velmio-out");
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[3],
              "-A velmio-out -s 10.9.0.5/32 ! -d 10.9.0.5/32 -j NFQUEUE --queue-num 7150 --queue-bypass");
    SendTo(Udp("10.9.0.1"), "10.9.0.2", 9000, "old address");
    SendTo(Udp("10.9.0.5"), "10.9.0.2", 9000, "new address");
    std::vector<uint32_t> ids;
    auto got = Take(q.get(), 1, &ids);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Payload(got[0]), "new address");
    EXPECT_EQ(SeenOnWireUntil("old address"), std::vector<std::string>{"old address"});
}

TEST_F(PacketQueueNetns, SecondOwnerIsRefusedAndTouchesNothing) {
    std::unique_ptr<plat::PacketQueue> first, second;
    std::string err;
    ASSERT_EQ(plat::OpenPacketQueue(plat::PacketQueueSetup(), Ip("10.9.0.1"), &first, &err), 0) << err;
    std::string with4 = netns::MangleListing(false), with6 = netns::MangleListing(true);
    err.clear();
    EXPECT_EQ(plat::OpenPacketQueue(plat::PacketQueueSetup(), Ip("10.9.0.1"), &second, &err), -EPERM);
    EXPECT_FALSE(second);
    EXPECT_NE(err.find("held by another program"), std::string::npos) << err;
    EXPECT_EQ(netns::MangleListing(false), with4);
    EXPECT_EQ(netns::MangleListing(true), with6);
    SendTo(Udp("10.9.0.1"), "10.9.0.2", 9000, "still mine");
    std::vector<uint32_t> ids;
    EXPECT_EQ(Take(first.get(), 1, &ids).size(), 1u);
}

TEST_F(PacketQueueNetns, DeadRunsLeftoversAreClearedAndPacketsPassMeanwhile) {
    // What a killed run leaves: its chain hooked (twice, from two runs), its
    // queue rule with nobody bound, so packets pass by the bypass.
    for (const char* prog : {"iptables", "ip6tables"}) {
        std::string out;
        ASSERT_EQ(netns::Output({prog, "-w", "-t", "mangle", "-N", "velmio-out"}, &out), 0);
        ASSERT_EQ(netns::Output({prog, "-w", "-t", "mangle", "-A", "velmio-out", "-j", "NFQUEUE",
                                 "--queue-num", "7150", "--queue-bypass"},
                                &out),
                  0);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(
                netns::Output({prog, "-w", "-t", "mangle", "-I", "OUTPUT", "1", "-j", "velmio-out"}, &out),
                0);
    }
    int s = Udp("10.9.0.1");
    SendTo(s, "10.9.0.2", 9000, "nobody holds it");
    EXPECT_EQ(SeenOnWireUntil("nobody holds it"), std::vector<std::string>{"nobody holds it"});

    std::unique_ptr<plat::PacketQueue> q;
    std::string err;
    ASSERT_EQ(plat::OpenPacketQueue(plat::PacketQueueSetup(), Ip("10.9.0.1"), &q, &err), 0) << err;
    EXPECT_EQ(netns::ChainRules(false, "velmio-out").size(), 4u);
    std::vector<std::string> output = netns::ChainRules(false, "OUTPUT");
    EXPECT_EQ(std::count(output.begin(), output.end(), "-A OUTPUT -j velmio-out"), 1);
    q.reset();
    EXPECT_EQ(netns::MangleListing(false), m_before4);
    EXPECT_EQ(netns::MangleListing(true), m_before6);
}

TEST_F(PacketQueueNetns, FailingCommandUndoesWhatWasAdded) {
    plat::PacketQueueSetup setup;
    setup.ip6tables = "/bin/false";
    std::unique_ptr<plat::PacketQueue> q;
    std::string err;
    EXPECT_LT(plat::OpenPacketQueue(setup, Ip("10.9.0.1"), &q, &err), 0);
    EXPECT_FALSE(q);
    EXPECT_NE(err.find("/bin/false -w -t mangle -N velmio-out: exit 1"), std::string::npos) << err;
    EXPECT_EQ(netns::MangleListing(false), m_before4);
    EXPECT_FALSE(netns::QueueBound(plat::kPacketQueueNum));

    setup.ip6tables = "/nonexistent/ip6tables";
    EXPECT_EQ(plat::OpenPacketQueue(setup, Ip("10.9.0.1"), &q, &err), -ENOENT);
    EXPECT_NE(err.find("/nonexistent/ip6tables"), std::string::npos) << err;
}

TEST_F(PacketQueueNetns, InjectedPacketsReachLocalSocketsWithTheirSource) {
    std::shared_ptr<plat::PacketInjector> inj;
    ASSERT_EQ(plat::OpenPacketInjector(plat::kPacketMark, &inj), 0);
    EXPECT_TRUE(inj->Marked());
    // Injected while the queue runs: the packet goes by lo and is not captured.
    std::unique_ptr<plat::PacketQueue> q;
    std::string err;
    ASSERT_EQ(plat::OpenPacketQueue(plat::PacketQueueSetup(), Ip("10.9.0.1"), &q, &err), 0) << err;
    int s = Udp("10.9.0.1", 9200);

    const std::string payload = "from the far end";
    std::vector<uint8_t> p(28 + payload.size(), 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    uint32_t src = Ip("10.202.0.2"), dst = Ip("10.9.0.1");
    memcpy(&p[12], &src, 4);
    memcpy(&p[16], &dst, 4);
    p[20] = 0x13;  // source port 5000
    p[21] = 0x88;
    p[22] = 9200 >> 8;
    p[23] = 9200 & 0xFF;
    p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
    p[25] = static_cast<uint8_t>(8 + payload.size());
    memcpy(&p[28], payload.data(), payload.size());
    SetPacketChecksums(p.data(), static_cast<int>(p.size()));
    std::vector<uint8_t> junk = {0x00, 0x01};
    plat::InjectPacket packets[] = {{p.data(), p.size()}, {p.data(), p.size()}};
    EXPECT_EQ(inj->Send(packets, 2), 2);
    plat::InjectPacket bad = {junk.data(), junk.size()};
    EXPECT_EQ(inj->Send(&bad, 1), -EINVAL);

    for (int i = 0; i < 2; ++i) {
        pollfd pfd{s, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        char buf[64];
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), payload);
        EXPECT_EQ(from.sin_addr.s_addr, src);
        EXPECT_EQ(ntohs(from.sin_port), 5000);
    }
    std::vector<plat::QueuedPacket> none;
    EXPECT_EQ(q->Receive(0, -1, &none), -ETIMEDOUT);
}

}  // namespace
