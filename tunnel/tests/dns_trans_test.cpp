// Tests of the DNS relay: the decision table, the packet and question
// readers, the pending table, and the relay over loopback against the test
// DNS server.
#include "tunnel/DnsTrans.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kxLib/kxDns.h"
#include "kxLib/kxMemPool.h"
#include "tests/peer/dnsPeer.h"
#include "tunnel/VpnMain.h"
#include "tunnel/mklists/ListWriter.h"

namespace {

uint32_t Ip(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

sockaddr_in Ep(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip(ip);
    a.sin_port = htons(port);
    return a;
}

// Home region of the tests: 10.0.0.0/8.
bool TestHome(uint32_t ip) {
    return (ntohl(ip) >> 24) == 10;
}

// A DNS query for name (A unless qtype says), the id in wire order.
std::vector<uint8_t> Query(const char* name, uint16_t id, uint16_t qtype = 1) {
    CKxMemBuffer b;
    EXPECT_TRUE(BuildDnsQuery(&b, 0, name));
    std::vector<uint8_t> q(b.GetData(), b.GetData() + b.GetSize());
    q[0] = static_cast<uint8_t>(id >> 8);
    q[1] = static_cast<uint8_t>(id);
    q[q.size() - 3] = static_cast<uint8_t>(qtype);
    return q;
}

std::vector<uint8_t> Packet(const sockaddr_in& from, const sockaddr_in& to,
                            const std::vector<uint8_t>& payload) {
    CKxMemBuffer b;
    EXPECT_TRUE(BuildUdpPacket(&b, to, from, payload.data(), static_cast<int>(payload.size())));
    return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetSize());
}

// A reply made by the test server's table.
std::vector<uint8_t> Reply(dnspeer::CDnsPeer& peer, const char* name, uint16_t id, uint16_t qtype = 1) {
    const std::vector<uint8_t> q = Query(name, id, qtype);
    return peer.Answer(q.data(), q.size());
}

void FillList(const std::vector<std::string>& names, CKxMemBuffer* b) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(mklists::BuildDomainList(names, &bytes, &error)) << error;
    b->Alloc(static_cast<int>(bytes.size()));
    b->Write(bytes.data(), static_cast<int>(bytes.size()));
}

// The lists of the tests: one black and one white name.
void SetTestLists(CDnsTrans* relay) {
    CKxMemBuffer black, white;
    FillList({"black.example"}, &black);
    FillList({"white.example"}, &white);
    relay->SetDomainLists(black, white);
}

// ---- the decision table -----------------------------------------------------

struct DecisionRow {
    int verdict;
    bool bRecvNode;
    std::vector<const char*> addrs;
    int expected;
};

class DnsDecision : public ::testing::TestWithParam<DecisionRow> {};

TEST_P(DnsDecision, SideThatFitsTheFirstAddressWins) {
    const DecisionRow& r = GetParam();
    std::vector<uint32_t> addrs;
    for (const char* a : r.addrs) addrs.push_back(Ip(a));
    EXPECT_EQ(DecideDnsReply(r.verdict, r.bRecvNode, addrs, TestHome), r.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DnsDecision,
                         ::testing::Values(DecisionRow{kDnsVerdictBlack, true, {"10.1.1.1"}, 1},
                                           DecisionRow{kDnsVerdictBlack, false, {"10.1.1.1"}, 0},
                                           DecisionRow{kDnsVerdictBlack, false, {}, 0},
                                           DecisionRow{kDnsVerdictWhite, true, {"192.0.2.1"}, 0},
                                           DecisionRow{kDnsVerdictWhite, false, {"192.0.2.1"}, 1},
                                           DecisionRow{kDnsVerdictWhite, true, {}, 0},
                                           DecisionRow{kDnsVerdictNone, true, {"10.1.1.1", "192.0.2.1"}, 0},
                                           DecisionRow{kDnsVerdictNone, false, {"10.1.1.1", "192.0.2.1"}, 1},
                                           // Only the first address decides.
                                           DecisionRow{kDnsVerdictNone, true, {"192.0.2.1", "10.1.1.1"}, 1},
                                           DecisionRow{kDnsVerdictNone, false, {"192.0.2.1", "10.1.1.1"}, 0},
                                           DecisionRow{kDnsVerdictNone, true, {}, 1},
                                           DecisionRow{kDnsVerdictNone, false, {}, 1}),
                         [](const ::testing::TestParamInfo<DecisionRow>& i) {
                             const DecisionRow& r = i.param;
                             std::string n = r.verdict == kDnsVerdictBlack   ? "Black"
                                             : r.verdict == kDnsVerdictWhite ? "White"
                                                                             : "Unlisted";
                             n += r.bRecvNode ? "Relay" : "Local";
                             for (const char* a : r.addrs) n += TestHome(Ip(a)) ? "Home" : "Abroad";
                             if (r.addrs.empty()) n += "NoAddress";
                             return n;
                         });

// ---- readers ----------------------------------------------------------------

TEST(DnsTransReaders, PacketBounds) {
    const std::vector<uint8_t> good =
        Packet(Ep("10.77.0.9", 40000), Ep("10.77.0.1", 53), Query("a.example", 1));
    struct Row {
        const char* what;
        int at;  // byte changed (-1: none)
        uint8_t value;
        int length;  // bytes given (0: all)
        bool ok;
    };
    const int n = static_cast<int>(good.size());
    const Row rows[] = {
        {"whole", -1, 0, 0, true},
        {"header length 4 words", 0, 0x44, 0, false},
        {"header length past the UDP header", 0, 0x4F, 0, false},
        {"version 6", 0, 0x65, 0, false},
        {"TCP", 9, 6, 0, false},
        {"more fragments", 6, 0x20, 0, false},
        {"fragment offset", 7, 0x01, 0, false},
        {"don't fragment is fine", 6, 0x40, 0, true},
        {"total length past the bytes", 2, 0xFF, 0, false},
        {"UDP length under 8", 25, 7, 0, false},
        {"UDP length past the total", 25, static_cast<uint8_t>(n - 20 + 1), 0, false},
        {"bytes cut", -1, 0, n - 1, false},
        {"no UDP header", -1, 0, 27, false},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> p = good;
        if (r.at >= 0) p[static_cast<size_t>(r.at)] = r.value;
        Ipv4Udp u;
        EXPECT_EQ(ReadIpv4Udp(p.data(), r.length ? r.length : n, &u), r.ok) << r.what;
        if (r.ok) {
            EXPECT_EQ(u.length, n - 28) << r.what;
            EXPECT_EQ(u.dest.sin_port, htons(53));
            EXPECT_EQ(u.source.sin_addr.s_addr, Ip("10.77.0.9"));
        }
    }
    // A UDP length shorter than the packet: the payload ends where it says.
    std::vector<uint8_t> padded = good;
    padded.insert(padded.end(), 6, 0xEE);
    padded[3] = static_cast<uint8_t>(padded.size());
    Ipv4Udp u;
    ASSERT_TRUE(ReadIpv4Udp(padded.data(), static_cast<int>(padded.size()), &u));
    EXPECT_EQ(u.length, n - 28);
}

TEST(DnsTransReaders, QuestionNeedsAWholeUncompressedName) {
    std::vector<uint8_t> q = Query("www.example", 0x1234, 28);
    DnsQuestion d;
    ASSERT_TRUE(ReadDnsQuestion(q.data(), static_cast<int>(q.size()), &d));
    EXPECT_EQ(d.name, CKxStringA("www.example"));
    EXPECT_EQ(d.qtype, 28);
    EXPECT_EQ(d.qclass, 1);
    EXPECT_FALSE(d.bResponse);
    EXPECT_EQ(ntohs(d.id), 0x1234);
    EXPECT_FALSE(ReadDnsQuestion(q.data(), static_cast<int>(q.size()) - 1, &d));  // class cut
    std::vector<uint8_t> none = q;
    none[5] = 0;  // no question
    EXPECT_FALSE(ReadDnsQuestion(none.data(), static_cast<int>(none.size()), &d));
    std::vector<uint8_t> ptr = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
    EXPECT_FALSE(ReadDnsQuestion(ptr.data(), static_cast<int>(ptr.size()), &d));
    EXPECT_FALSE(ReadDnsQuestion(q.data(), 11, &d));
}

// ---- pending table ----------------------------------------------------------

PendingDnsEntry Entry(uint16_t id, uint16_t qtype, const sockaddr_in& sentTo, int64_t time,
                      uint16_t appPort) {
    PendingDnsEntry e;
    e.id = htons(id);
    e.qtype = qtype;
    e.qclass = 1;
    e.sentTo = sentTo;
    e.time = time;
    e.origSource = Ep("10.77.0.9", appPort);
    e.origDest = Ep("10.77.0.1", 53);
    return e;
}

DnsQuestion Answering(const char* name, uint16_t id, uint16_t qtype = 1) {
    DnsQuestion q;
    q.name = name;
    q.id = htons(id);
    q.qtype = qtype;
    q.qclass = 1;
    q.bResponse = true;
    return q;
}

TEST(DnsPendingTable, MatchesByIdQuestionAndSender) {
    CDnsPendingTable t;
    const sockaddr_in server = Ep("127.0.0.1", 53);
    ASSERT_TRUE(t.Add("a.example", Entry(1, 1, server, 0, 1001)));
    ASSERT_TRUE(t.Add("a.example", Entry(2, 1, server, 0, 1002)));
    ASSERT_TRUE(t.Add("a.example", Entry(1, 1, server, 5, 1003)));  // a retransmit
    ASSERT_TRUE(t.Add("a.example", Entry(3, 28, server, 0, 1004)));
    PendingDnsEntry e;
    // Crossed: the second query's answer first.
    ASSERT_TRUE(t.Match(Answering("a.example", 2), server, &e));
    EXPECT_EQ(ntohs(e.origSource.sin_port), 1002);
    // Retransmits: oldest first.
    ASSERT_TRUE(t.Match(Answering("a.example", 1), server, &e));
    EXPECT_EQ(ntohs(e.origSource.sin_port), 1001);
    // The same question from another port, or an A answer to the AAAA
    // query, or another name: nothing.
    EXPECT_FALSE(t.Match(Answering("a.example", 1), Ep("127.0.0.1", 54), &e));
    EXPECT_FALSE(t.Match(Answering("a.example", 3, 1), server, &e));
    EXPECT_FALSE(t.Match(Answering("b.example", 1), server, &e));
    ASSERT_TRUE(t.Match(Answering("a.example", 1), server, &e));
    EXPECT_EQ(ntohs(e.origSource.sin_port), 1003);
    ASSERT_TRUE(t.Match(Answering("a.example", 3, 28), server, &e));
    EXPECT_EQ(t.Size(), 0u);
    EXPECT_FALSE(t.Match(Answering("a.example", 1), server, &e));
}

TEST(DnsPendingTable, ExpiresAfter10000msAndHoldsAtMost4096) {
    CDnsPendingTable t;
    const sockaddr_in server = Ep("127.0.0.1", 53);
    t.Add("old.example", Entry(1, 1, server, 1000, 1));
    t.Add("old.example", Entry(2, 1, server, 2000, 2));
    t.Add("future.example", Entry(3, 1, server, 50000, 3));
    t.Expire(11000);  // 10000 ms old: stays
    EXPECT_EQ(t.Size(), 3u);
    t.Expire(11001);
    EXPECT_EQ(t.Size(), 2u);
    EXPECT_FALSE(t.Match(Answering("old.example", 1), server, nullptr));
    t.Expire(12001);
    EXPECT_EQ(t.Size(), 1u);
    EXPECT_TRUE(t.Match(Answering("future.example", 3), server, nullptr));

    for (size_t i = 0; i < kDnsPendingMax; ++i)
        ASSERT_TRUE(t.Add("full.example", Entry(static_cast<uint16_t>(i), 1, server, 0, 1)));
    EXPECT_FALSE(t.Add("other.example", Entry(1, 1, server, 0, 1)));
    EXPECT_TRUE(t.Match(Answering("full.example", 7), server, nullptr));
    EXPECT_TRUE(t.Add("other.example", Entry(1, 1, server, 0, 1)));
}

// ---- the relay over loopback --------------------------------------------------

class TestDnsHost : public IDnsTransHost {
public:
    int GetTunDnsIndex(uint32_t nAddr) override {
        return TunDnsIndex(Ip("10.77.0.1"), Ip("10.77.0.2"), nAddr);
    }
    bool IsLocalJudged() override { return true; }
    void InjectToTun(CKxMemBuffer* pMem) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_packets.emplace_back(pMem->GetData(), pMem->GetData() + pMem->GetSize());
        CKxMemPool::FreeMem(pMem);
        m_cv.notify_all();
    }
    // Waits for the n-th packet (1-based); empty after 10 s.
    std::vector<uint8_t> WaitPacket(size_t n) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_packets.size() >= n; });
        return m_packets.size() >= n ? m_packets[n - 1] : std::vector<uint8_t>();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_packets.size();
    }
    // The capture's offers: the name of each reply handed to it.
    int WriteDnsReturn(const CKxStringA& name, const void*, int) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_offers.emplace_back(name.c_str());
        return 0;
    }
    std::vector<std::string> Offers() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_offers;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::vector<uint8_t>> m_packets;
    std::vector<std::string> m_offers;
};

// A UDP port on 127.0.0.1 held by the test (0: none could be had).
class HeldPort {
public:
    explicit HeldPort(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Ep("127.0.0.1", port);
        socklen_t len = sizeof a;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_nPort = ntohs(a.sin_port);
    }
    ~HeldPort() { close(m_fd); }
    uint16_t Port() const { return m_nPort; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    uint16_t m_nPort = 0;
};

// Three consecutive free ports, the first two held by the test.
struct PortRange {
    uint16_t first = 0;
    std::unique_ptr<HeldPort> held[2];
    PortRange() {
        for (int attempt = 0; attempt < 50 && !first; ++attempt) {
            HeldPort probe(0);
            const uint16_t p = probe.Port();
            if (p == 0 || p > 65000) continue;
            auto a = std::make_unique<HeldPort>(p + 1);
            auto b = std::make_unique<HeldPort>(p + 2);
            HeldPort c(p + 3);
            if (a->Port() && b->Port() && c.Port()) {
                first = static_cast<uint16_t>(p + 1);
                held[0] = std::move(a);
                held[1] = std::move(b);
            }
        }
    }
};

class DnsRelayLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        for (dnspeer::CDnsPeer* p : {&m_local1, &m_local2}) {
            ASSERT_TRUE(
                p->LoadTable("white.example A 192.0.2.10\n"
                             "home.example A 10.2.2.2\n"
                             "away.example A 198.51.100.1\n"
                             "gone.example NXDOMAIN\n"
                             "six.example AAAA 2001:db8::6\n",
                             &why));
        }
        ASSERT_EQ(m_local1.Start(Ip("127.0.0.1"), 0), 0);
        // The second local server on the same port, another loopback address.
        ASSERT_EQ(m_local2.Start(Ip("127.0.0.2"), htons(m_local1.Port())), 0);
    }

    void Make(uint16_t nFirstPort, int nCount, uint16_t nResolverPort = 0) {
        DnsTransOptions o;
        o.nResolverPort = nResolverPort ? nResolverPort : m_local1.Port();
        o.nFirstPort = nFirstPort;
        o.nPortCount = nCount;
        o.fnIsHome = TestHome;
        o.pHost = &m_host;
        o.fnLocalSide = [this] {
            ++m_nSides;
            DnsLocalSide s;
            s.nIp = Ip("127.0.0.1");
            s.strIfName = "lo";
            s.nDns1 = Ip("127.0.0.1");
            s.nDns2 = Ip("127.0.0.2");
            return s;
        };
        m_relay = std::make_unique<CDnsTrans>(o);
        SetTestLists(m_relay.get());
        ASSERT_TRUE(m_relay->StartRelay());
        for (int i = 0; i < 1000 && m_relay->GetLocalPort() == kDnsTransNoPort; ++i) usleep(10000);
        ASSERT_NE(m_relay->GetLocalPort(), kDnsTransNoPort);
    }

    int Ask(const char* name, uint16_t id, const char* server = "10.77.0.1", uint16_t appPort = 40000,
            uint16_t qtype = 1) {
        const std::vector<uint8_t> p =
            Packet(Ep("10.77.0.9", appPort), Ep(server, 53), Query(name, id, qtype));
        return m_relay->IsSendDnsPackToNode(p.data(), static_cast<int>(p.size()));
    }

    void TearDown() override {
        if (m_relay) m_relay->Stop();
    }

    dnspeer::CDnsPeer m_local1, m_local2;
    TestDnsHost m_host;
    std::atomic<int> m_nSides{0};
    std::unique_ptr<CDnsTrans> m_relay;
};

TEST_F(DnsRelayLoopback, SplitsByListAndAnswersFromTheServerAsked) {
    Make(kDnsTransFirstPort, 1);
    EXPECT_EQ(Ask("black.example", 1), 1);
    EXPECT_EQ(Ask("white.example", 2, "10.77.0.2", 40002), 0);
    const std::vector<uint8_t> p = m_host.WaitPacket(1);
    ASSERT_FALSE(p.empty());
    // The tunnel's second server was asked: the machine's second answered,
    // and the application hears the tunnel's second.
    EXPECT_EQ(m_local2.CountFor("white.example"), 1u);
    EXPECT_EQ(m_local1.CountFor("white.example"), 0u);
    EXPECT_EQ(m_local1.CountFor("black.example") + m_local2.CountFor("black.example"), 0u);
    std::vector<uint8_t> check = p;
    SetPacketChecksums(check.data(), static_cast<int>(check.size()));
    EXPECT_EQ(check, p);
    Ipv4Udp u;
    ASSERT_TRUE(ReadIpv4Udp(p.data(), static_cast<int>(p.size()), &u));
    EXPECT_EQ(u.source.sin_addr.s_addr, Ip("10.77.0.2"));
    EXPECT_EQ(ntohs(u.source.sin_port), 53);
    EXPECT_EQ(u.dest.sin_addr.s_addr, Ip("10.77.0.9"));
    EXPECT_EQ(ntohs(u.dest.sin_port), 40002);
    std::vector<uint32_t> addrs;
    ASSERT_TRUE(ParseDnsResponse(u.payload, u.length, addrs));
    EXPECT_EQ(addrs, std::vector<uint32_t>{Ip("192.0.2.10")});
    EXPECT_EQ(m_relay->PendingCount(), 0u);

    // Unlisted: asked both ways; the local answer passes when home, not
    // otherwise; a failure passes; an AAAA answer (no A) passes.
    EXPECT_EQ(Ask("away.example", 3), 1);
    EXPECT_EQ(Ask("home.example", 4), 1);
    ASSERT_FALSE(m_host.WaitPacket(2).empty());
    EXPECT_EQ(Ask("gone.example", 5), 1);
    ASSERT_FALSE(m_host.WaitPacket(3).empty());
    EXPECT_EQ(Ask("six.example", 6, "10.77.0.1", 40000, 28), 1);
    ASSERT_FALSE(m_host.WaitPacket(4).empty());
    EXPECT_EQ(m_host.Count(), 4u);
    EXPECT_EQ(m_local1.CountFor("away.example"), 1u);
    EXPECT_EQ(m_relay->PendingCount(), 0u);
    // The capture is offered what reaches the applications, nothing else.
    EXPECT_EQ(m_host.Offers(),
              (std::vector<std::string>{"white.example", "home.example", "gone.example", "six.example"}));

    // Relay replies: the same table, the other side.
    CKxStringA name;
    const sockaddr_in relay = Ep("10.77.0.1", 53);
    const std::vector<uint8_t> away = Reply(m_local1, "away.example", 3);
    const std::vector<uint8_t> home = Reply(m_local1, "home.example", 4);
    const std::vector<uint8_t> white = Reply(m_local1, "white.example", 2);
    EXPECT_EQ(m_relay->IsSendDnsToTun(1, name, away.data(), static_cast<int>(away.size()), relay), 1);
    EXPECT_EQ(name, CKxStringA("away.example"));
    EXPECT_EQ(m_relay->IsSendDnsToTun(1, name, home.data(), static_cast<int>(home.size()), relay), 0);
    EXPECT_EQ(m_relay->IsSendDnsToTun(1, name, white.data(), static_cast<int>(white.size()), relay), 0);
}

TEST_F(DnsRelayLoopback, StraySpoofedAndEmptyDatagramsChangeNothing) {
    Make(kDnsTransFirstPort, 1);
    const uint16_t port = m_relay->GetLocalPort();
    const int sides = m_nSides.load();
    HeldPort spoofer(0);
    const sockaddr_in relay = Ep("127.0.0.1", ntohs(port));
    auto sendRaw = [&](const std::vector<uint8_t>& d) {
        sendto(spoofer.Fd(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    };
    // The server is slow: a spoofed answer from another port, a stray
    // one, and an empty datagram arrive first.
    dnspeer::Switches slow;
    slow.nDelayMs = 300;
    m_local1.SetSwitches(slow);
    EXPECT_EQ(Ask("white.example", 7), 0);
    dnspeer::CDnsPeer forger;
    forger.Set("white.example", dnspeer::Entry{{"203.0.113.66"}, {}, "", 0});
    sendRaw(Reply(forger, "white.example", 7));
    sendRaw(Reply(m_local1, "home.example", 99));
    sendRaw({});
    const std::vector<uint8_t> p = m_host.WaitPacket(1);
    ASSERT_FALSE(p.empty());
    Ipv4Udp u;
    ASSERT_TRUE(ReadIpv4Udp(p.data(), static_cast<int>(p.size()), &u));
    std::vector<uint32_t> addrs;
    ASSERT_TRUE(ParseDnsResponse(u.payload, u.length, addrs));
    // The server's own answer, not the forged one; nothing else; the
    // socket kept.
    EXPECT_EQ(addrs, std::vector<uint32_t>{Ip("192.0.2.10")});
    EXPECT_EQ(m_host.Count(), 1u);
    EXPECT_EQ(m_relay->GetLocalPort(), port);
    EXPECT_EQ(m_nSides.load(), sides);

    // Wrong id and wrong question from the server itself: dropped, the
    // query stays pending until it expires.
    // (Each switch stays until the server has recorded its query.)
    auto waitQueries = [&](size_t n) {
        for (int i = 0; i < 1000 && m_local1.CountFor("white.example") < n; ++i) usleep(10000);
        ASSERT_EQ(m_local1.CountFor("white.example"), n);
    };
    dnspeer::Switches wrong;
    wrong.bWrongId = true;
    m_local1.SetSwitches(wrong);
    EXPECT_EQ(Ask("white.example", 8), 0);
    waitQueries(2);
    wrong = dnspeer::Switches();
    wrong.bWrongQuestion = true;
    m_local1.SetSwitches(wrong);
    EXPECT_EQ(Ask("white.example", 9), 0);
    waitQueries(3);
    m_local1.SetSwitches(dnspeer::Switches());
    EXPECT_EQ(Ask("white.example", 10), 0);
    ASSERT_FALSE(m_host.WaitPacket(2).empty());
    EXPECT_EQ(m_host.Count(), 2u);
    EXPECT_EQ(m_relay->PendingCount(), 2u);
    // Only the two matched answers were offered to the capture.
    EXPECT_EQ(m_host.Offers(), (std::vector<std::string>{"white.example", "white.example"}));
}

TEST_F(DnsRelayLoopback, LongAnswersPassWhole) {
    Make(kDnsTransFirstPort, 1);
    dnspeer::Switches big;
    big.bBig = true;
    m_local1.SetSwitches(big);
    EXPECT_EQ(Ask("white.example", 11), 0);
    const std::vector<uint8_t> p = m_host.WaitPacket(1);
    ASSERT_GT(p.size(), 5028u);
    Ipv4Udp u;
    ASSERT_TRUE(ReadIpv4Udp(p.data(), static_cast<int>(p.size()), &u));
    std::vector<uint32_t> addrs;
    ASSERT_TRUE(ParseDnsResponse(u.payload, u.length, addrs));
    EXPECT_GT(addrs.size(), 300u);
}

TEST_F(DnsRelayLoopback, HeldPortsAreSkippedThenTheSystemPicks) {
    PortRange range;
    ASSERT_NE(range.first, 0) << "no three free ports in a row";
    Make(range.first, 3);
    EXPECT_EQ(ntohs(m_relay->GetLocalPort()), range.first + 2);
    m_relay->Stop();

    HeldPort third(static_cast<uint16_t>(range.first + 2));
    ASSERT_NE(third.Port(), 0);
    Make(range.first, 3);
    const uint16_t port = ntohs(m_relay->GetLocalPort());
    EXPECT_TRUE(port < range.first || port > range.first + 2) << port;
    EXPECT_EQ(Ask("white.example", 12), 0);
    EXPECT_FALSE(m_host.WaitPacket(1).empty());
}

TEST_F(DnsRelayLoopback, AddressErrorsAndAddressChangesRebuildTheSocket) {
    Make(kDnsTransFirstPort, 1);
    const int sides = m_nSides.load();
    m_relay->RequestRefresh();
    for (int i = 0; i < 1000 && m_nSides.load() == sides; ++i) usleep(10000);
    EXPECT_EQ(m_nSides.load(), sides + 1);
    m_relay->Stop();

    // A send the kernel refuses as invalid (port 0): the query takes the
    // relay path, white too, and the socket is made anew.
    m_relay.reset();
    DnsTransOptions o;
    o.nResolverPort = 0;
    o.fnIsHome = TestHome;
    o.pHost = &m_host;
    std::atomic<int> n{0};
    o.fnLocalSide = [&] {
        ++n;
        DnsLocalSide s;
        s.nIp = Ip("127.0.0.1");
        s.nDns1 = s.nDns2 = Ip("127.0.0.1");
        return s;
    };
    m_relay = std::make_unique<CDnsTrans>(o);
    SetTestLists(m_relay.get());
    ASSERT_TRUE(m_relay->StartRelay());
    for (int i = 0; i < 1000 && m_relay->GetLocalPort() == kDnsTransNoPort; ++i) usleep(10000);
    EXPECT_EQ(Ask("white.example", 13), 1);
    EXPECT_EQ(m_relay->PendingCount(), 0u);
    for (int i = 0; i < 1000 && n.load() < 2; ++i) usleep(10000);
    EXPECT_GE(n.load(), 2);
    // The relay's answer to that white query passes; a second one does not.
    CKxStringA name;
    const std::vector<uint8_t> white = Reply(m_local1, "white.example", 13);
    const sockaddr_in from = Ep("10.77.0.1", 53);
    EXPECT_EQ(m_relay->IsSendDnsToTun(1, name, white.data(), static_cast<int>(white.size()), from), 1);
    EXPECT_EQ(m_relay->IsSendDnsToTun(1, name, white.data(), static_cast<int>(white.size()), from), 0);
}

TEST_F(DnsRelayLoopback, NoLocalServerKeepsTheQueryOnTheRelayPath) {
    DnsTransOptions o;
    o.nResolverPort = m_local1.Port();
    o.pHost = &m_host;
    o.fnLocalSide = [] {
        DnsLocalSide s;
        s.nIp = Ip("127.0.0.1");
        return s;  // no servers known
    };
    m_relay = std::make_unique<CDnsTrans>(o);
    SetTestLists(m_relay.get());
    ASSERT_TRUE(m_relay->StartRelay());
    for (int i = 0; i < 1000 && m_relay->GetLocalPort() == kDnsTransNoPort; ++i) usleep(10000);
    EXPECT_EQ(Ask("white.example", 14), 1);
    EXPECT_EQ(Ask("away.example", 15), 1);
    EXPECT_EQ(m_relay->PendingCount(), 0u);
    // Non-DNS traffic and other ports are never looked at.
    const std::vector<uint8_t> other =
        Packet(Ep("10.77.0.9", 40000), Ep("10.77.0.1", 5353), Query("white.example", 1));
    EXPECT_EQ(m_relay->IsSendDnsPackToNode(other.data(), static_cast<int>(other.size())), 1);
    EXPECT_EQ(m_local1.Queries().size(), 0u);
}

TEST(DnsTransCompanions, VersionAndTunnelServerIndex) {
    EXPECT_TRUE(IsWin10OrLater());
    EXPECT_TRUE(IsWinVersionOrLater(6, 1, 1));
    EXPECT_TRUE(IsWinVersionOrLater(10, 0, 0));
    EXPECT_FALSE(IsWinVersionOrLater(10, 0, 1));
    EXPECT_FALSE(IsWinVersionOrLater(10, 1, 0));
    EXPECT_FALSE(IsWinVersionOrLater(11, 0, 0));
    EXPECT_EQ(TunDnsIndex(Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("10.0.0.1")), 1);
    EXPECT_EQ(TunDnsIndex(Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("10.0.0.2")), 2);
    EXPECT_EQ(TunDnsIndex(Ip("10.0.0.1"), Ip("10.0.0.1"), Ip("10.0.0.1")), 1);
    EXPECT_EQ(TunDnsIndex(0, 0, 0), 0);
    EXPECT_EQ(TunDnsIndex(Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("10.0.0.3")), 0);
}

}  // namespace

namespace {

TEST(DnsTransSteps, TheCoreReachesTheProcessRelay) {
    SetTestLists(CDnsTrans::GetInstance());
    IVpnDnsSteps* steps = GetDnsTransSteps();
    dnspeer::CDnsPeer table;
    table.Set("black.example", dnspeer::Entry{{"192.0.2.1"}, {}, "", 0});
    table.Set("white.example", dnspeer::Entry{{"10.1.1.1"}, {}, "", 0});
    const std::vector<uint8_t> black = Reply(table, "black.example", 1);
    const std::vector<uint8_t> white = Reply(table, "white.example", 2);
    CKxStringA name;
    const sockaddr_in relay = Ep("10.77.0.1", 53);
    EXPECT_EQ(steps->IsSendDnsToTun(1, &name, black.data(), static_cast<int>(black.size()), relay), 1);
    EXPECT_EQ(name, CKxStringA("black.example"));
    EXPECT_EQ(steps->IsSendDnsToTun(1, &name, white.data(), static_cast<int>(white.size()), relay), 0);
    EXPECT_EQ(name, CKxStringA("white.example"));
    // Without a tunnel core there is no local socket: every query goes on.
    const std::vector<uint8_t> q =
        Packet(Ep("10.77.0.9", 40000), Ep("10.77.0.1", 53), Query("white.example", 3));
    EXPECT_EQ(steps->IsSendDnsPackToNode(q.data(), static_cast<int>(q.size())), 1);
    EXPECT_FALSE(steps->IsDnsCaptureActive());
}

}  // namespace
