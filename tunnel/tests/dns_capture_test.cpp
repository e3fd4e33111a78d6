// Tests of the capture of the system's DNS queries: which packets are held,
// how held queries are answered and expire, the answer's bytes, and the
// thread over a fake queue, host and injector.
#include "tunnel/DnsCapture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxDns.h"
#include "plat/fake/pktqueue_fake.h"
#include "tests/peer/dnsPeer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kA = 1;
constexpr uint16_t kAAAA = 28;

uint32_t Ip(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

sockaddr_in Ep4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip(ip);
    a.sin_port = htons(port);
    return a;
}

sockaddr_in6 Ep6(const char* ip, uint16_t port) {
    in6_addr a{};
    inet_pton(AF_INET6, ip, &a);
    sockaddr_in6 s;
    MakeSockAddr6(&s, a.s6_addr, htons(port));
    return s;
}

// A query for name, id in wire order.
Bytes Query(const char* name, uint16_t id, uint16_t qtype = kA) {
    CKxMemBuffer b;
    EXPECT_TRUE(BuildDnsQuery(&b, 0, name));
    Bytes q(b.GetData(), b.GetData() + b.GetSize());
    q[0] = static_cast<uint8_t>(id >> 8);
    q[1] = static_cast<uint8_t>(id);
    q[q.size() - 4] = static_cast<uint8_t>(qtype >> 8);
    q[q.size() - 3] = static_cast<uint8_t>(qtype);
    return q;
}

Bytes Packet4(const sockaddr_in& from, const sockaddr_in& to, const Bytes& payload) {
    CKxMemBuffer b;
    EXPECT_TRUE(BuildUdpPacket(&b, to, from, payload.data(), static_cast<int>(payload.size())));
    return Bytes(b.GetData(), b.GetData() + b.GetSize());
}

Bytes Packet6(const sockaddr_in6& from, const sockaddr_in6& to, const Bytes& payload) {
    CKxMemBuffer b;
    EXPECT_TRUE(BuildUdp6Packet(&b, to, from, payload.data(), static_cast<int>(payload.size())));
    SetUdp6Checksum(b.GetData(), b.GetSize());
    return Bytes(b.GetData(), b.GetData() + b.GetSize());
}

// The test server's table: what the tunnel would have answered.
dnspeer::CDnsPeer& Peer() {
    static dnspeer::CDnsPeer* p = [] {
        auto* peer = new dnspeer::CDnsPeer();
        peer->Set("www.example.com", {{"10.202.0.7", "10.202.0.8"}, {"fd00::7"}, "", 0});
        peer->Set("empty.example.com", {{}, {}, "", 0});
        peer->Set("six.example.com", {{}, {"fd00::6"}, "", 0});
        return peer;
    }();
    return *p;
}

Bytes Reply(const char* name, uint16_t id, uint16_t qtype = kA) {
    const Bytes q = Query(name, id, qtype);
    return Peer().Answer(q.data(), q.size());
}

// The checksum as the RFC writes it, over big-endian words.
uint16_t SlowSum(const Bytes& b) {
    uint64_t s = 0;
    for (size_t i = 0; i < b.size(); i += 2)
        s += static_cast<unsigned>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// Whether an IPv6+UDP datagram's checksum checks out.
bool Udp6Verifies(const Bytes& p) {
    Bytes all(p.begin() + 8, p.begin() + 40);
    const size_t n = p.size() - 40;
    all.insert(all.end(), {0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0, 0, 17});
    all.insert(all.end(), p.begin() + 40, p.end());
    return SlowSum(all) == 0;
}

bool Ipv4Verifies(const Bytes& p) {
    const size_t h = 4 * (p[0] & 0x0F);
    if (SlowSum(Bytes(p.begin(), p.begin() + static_cast<long>(h))) != 0) return false;
    Bytes all(p.begin() + 12, p.begin() + 20);
    const size_t n = p.size() - h;
    all.insert(all.end(), {0, 17, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    all.insert(all.end(), p.begin() + static_cast<long>(h), p.end());
    return SlowSum(all) == 0;
}

// ---- fakes --------------------------------------------------------------

struct FakeHost : IDnsCaptureHost {
    std::mutex mutex;
    std::vector<std::string> calls;
    uint32_t nBest = Ip("10.201.0.2");
    bool bSmart = false;
    uint16_t nRelayPort = kDnsTransNoPort;
    std::vector<uint32_t> locals;
    uint32_t noUse[4] = {1, 1, 1, 1};
    std::atomic<int64_t> now{100000};

    void Note(const std::string& s) {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back(s);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(mutex);
        return calls;
    }
    uint32_t GetBestRouteIp() override { return nBest; }
    bool IsSmart() override { return bSmart; }
    uint16_t GetDnsRelayPort() override { return nRelayPort; }
    uint32_t GetLocalIp(int index) override {
        return index >= 0 && static_cast<size_t>(index) < locals.size() ? locals[static_cast<size_t>(index)]
                                                                        : 0;
    }
    int SaveAndDisableIpv6Binding() override {
        Note("ipv6 off");
        return 1;
    }
    void SetDnsToNoUse(const uint32_t pAddrs[4]) override {
        memcpy(noUse, pAddrs, sizeof noUse);
        Note("dns to no use");
    }
    int64_t NowMs() override { return now.load(); }
};

// What the injector sent, and whether it was closed: the record outlives it.
struct InjectorLog {
    std::mutex mutex;
    std::vector<Bytes> sent;
    std::atomic<bool> closed{false};
    std::atomic<int> sentAfterClose{0};
    std::atomic<int> count{0};
};

// An injector whose sockets "close" with it, as the real one's do.
struct TestInjector : plat::PacketInjector {
    explicit TestInjector(std::shared_ptr<InjectorLog> l) : log(std::move(l)) {}
    ~TestInjector() override { log->closed = true; }
    int Send(const plat::InjectPacket* packets, size_t n) override {
        for (size_t i = 0; i < n; ++i) {
            if (log->closed) ++log->sentAfterClose;
            std::lock_guard<std::mutex> g(log->mutex);
            log->sent.emplace_back(packets[i].data, packets[i].data + packets[i].len);
            ++log->count;
        }
        return static_cast<int>(n);
    }
    bool Marked() const override { return true; }
    std::shared_ptr<InjectorLog> log;
};

// The fake queue, kept by the test beyond the capture's hold of it.
struct SharedQueue : plat::PacketQueue {
    SharedQueue(std::shared_ptr<plat::fake::FakePacketQueue> q, FakeHost* h) : fake(std::move(q)), host(h) {}
    int Receive(int ms, int wakeFd, std::vector<plat::QueuedPacket>* out) override {
        return fake->Receive(ms, wakeFd, out);
    }
    int SetVerdicts(const plat::PacketVerdict* v, size_t n) override { return fake->SetVerdicts(v, n); }
    int SetLocalAddress(uint32_t local, std::string* error) override {
        return fake->SetLocalAddress(local, error);
    }
    void Close() override {
        if (!fake->Closed()) host->Note("close");
        fake->Close();
    }
    uint64_t Lost() const override { return 0; }
    std::shared_ptr<plat::fake::FakePacketQueue> fake;
    FakeHost* host;
};

// The capture's ways to the fakes.
struct FakeIo {
    DnsCaptureIo Io(FakeHost* host) {
        DnsCaptureIo io;
        io.fnOpenQueue = [this, host](uint32_t nLocal, std::unique_ptr<plat::PacketQueue>* out,
                                      std::string* why) {
            host->Note("open " + std::to_string(nLocal == Ip("10.201.0.2")));
            ++opens;
            if (openError) {
                *why = "refused";
                return openError;
            }
            *out = std::make_unique<SharedQueue>(queue, host);
            return 0;
        };
        io.fnOpenInjector = [this](std::shared_ptr<plat::PacketInjector>* out) {
            *out = std::make_shared<TestInjector>(log);
            return 0;
        };
        return io;
    }
    std::shared_ptr<plat::fake::FakePacketQueue> queue = std::make_shared<plat::fake::FakePacketQueue>();
    std::shared_ptr<InjectorLog> log = std::make_shared<InjectorLog>();
    int openError = 0;
    std::atomic<int> opens{0};
};

bool WaitFor(const std::function<bool()>& f) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A capture whose thread runs over the fakes with its queue open.
struct CaptureRig {
    CaptureRig() { capture = std::make_unique<CDnsCapture>(&host, io.Io(&host)); }
    ~CaptureRig() { capture->Stop(); }
    void StartOpen() {
        ASSERT_TRUE(capture->Start(Ip("10.77.0.2")));
        ASSERT_TRUE(WaitFor([&] { return capture->IsOpen(); }));
    }
    // Pushes packets and gives their verdicts (true: accepted) once all
    // have one.
    std::vector<bool> Feed(const std::vector<Bytes>& packets) {
        const size_t before = io.queue->Verdicts().size();
        for (const Bytes& b : packets) io.queue->Push(b, (b[0] >> 4) == 6 ? AF_INET6 : AF_INET);
        const std::vector<plat::PacketVerdict> all = io.queue->WaitVerdicts(before + packets.size(), 5000);
        std::vector<bool> out;
        for (size_t i = before; i < all.size(); ++i) out.push_back(all[i].accept);
        return out;
    }
    std::vector<Bytes> Sent() {
        std::lock_guard<std::mutex> g(io.log->mutex);
        return io.log->sent;
    }

    FakeHost host;
    FakeIo io;
    std::unique_ptr<CDnsCapture> capture;
};

const sockaddr_in kClient4 = Ep4("10.201.0.2", 40001);
const sockaddr_in kClient4b = Ep4("10.201.0.2", 40002);
const sockaddr_in kServer4 = Ep4("10.201.0.1", 53);
const sockaddr_in kServer4b = Ep4("10.201.0.9", 53);
const sockaddr_in6 kClient6 = Ep6("fd00::2", 40003);
const sockaddr_in6 kServer6 = Ep6("fd00::1", 53);

// ---- answering -------------------------------------------------------------

struct HeldQuery {
    bool v6;
    int client;  // 0 or 1: kClient4 / kClient4b
    int server;  // 0 or 1: kServer4 / kServer4b
    uint16_t id;
    uint16_t qtype;
};

struct AnswerRow {
    const char* what;
    std::vector<HeldQuery> held;
    const char* heldName;
    const char* replyName;
    uint16_t replyType;
    // Which held queries are answered, in order (indexes into held).
    std::vector<int> answered;
    size_t leftHeld;
};

TEST(DnsCaptureAnswers, Table) {
    const AnswerRow rows[] = {
        {"one query: its own id, from the server it asked",
         {{false, 0, 0, 0x1234, kA}},
         "www.example.com",
         "www.example.com",
         kA,
         {0},
         0},
        {"two queries, oldest first",
         {{false, 0, 0, 0x1111, kA}, {false, 1, 1, 0x2222, kA}},
         "www.example.com",
         "www.example.com",
         kA,
         {0, 1},
         0},
        {"an A reply leaves an AAAA query alone",
         {{false, 0, 0, 0x3333, kAAAA}},
         "www.example.com",
         "www.example.com",
         kA,
         {},
         1},
        {"an AAAA reply answers the AAAA query only",
         {{false, 0, 0, 0x3333, kAAAA}, {false, 1, 0, 0x4444, kA}},
         "www.example.com",
         "www.example.com",
         kAAAA,
         {0},
         1},
        {"another name is not answered",
         {{false, 0, 0, 0x5555, kA}},
         "www.example.com",
         "six.example.com",
         kA,
         {},
         1},
        {"IPv6 query: a synthesized answer",
         {{true, 0, 0, 0x6666, kA}},
         "www.example.com",
         "www.example.com",
         kA,
         {0},
         0},
        {"no A record ends the answering at the first IPv6 query",
         {{false, 0, 0, 0x7001, kA}, {true, 0, 0, 0x7002, kA}, {false, 1, 1, 0x7003, kA}},
         "empty.example.com",
         "empty.example.com",
         kA,
         {0},
         0},
    };
    for (const AnswerRow& row : rows) {
        SCOPED_TRACE(row.what);
        CaptureRig rig;
        rig.StartOpen();
        std::vector<Bytes> packets;
        for (const HeldQuery& h : row.held) {
            const Bytes q = Query(row.heldName, h.id, h.qtype);
            packets.push_back(
                h.v6 ? Packet6(kClient6, kServer6, q)
                     : Packet4(h.client ? kClient4b : kClient4, h.server ? kServer4b : kServer4, q));
        }
        for (bool accepted : rig.Feed(packets)) EXPECT_FALSE(accepted);  // held: dropped
        ASSERT_EQ(rig.capture->Table().Size(), row.held.size());

        const Bytes reply = Reply(row.replyName, 0xABCD, row.replyType);
        ASSERT_FALSE(reply.empty());
        const Bytes replyBefore = reply;
        EXPECT_EQ(rig.capture->WriteDnsReturn(row.replyName, reply.data(), static_cast<int>(reply.size())),
                  1);
        EXPECT_EQ(reply, replyBefore);  // the caller's reply keeps its own id

        const std::vector<Bytes> sent = rig.Sent();
        ASSERT_EQ(sent.size(), row.answered.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            const HeldQuery& h = row.held[static_cast<size_t>(row.answered[i])];
            const Bytes& d = sent[i];
            if (h.v6) {
                ASSERT_GE(d.size(), 48u + 12);
                EXPECT_EQ(d[0] >> 4, 6);
                EXPECT_EQ(0, memcmp(&d[8], &kServer6.sin6_addr, 16));
                EXPECT_EQ(0, memcmp(&d[24], &kClient6.sin6_addr, 16));
                EXPECT_EQ(0, memcmp(&d[40], &kServer6.sin6_port, 2));
                EXPECT_EQ(0, memcmp(&d[42], &kClient6.sin6_port, 2));
                EXPECT_TRUE(Udp6Verifies(d));
                EXPECT_EQ((d[48] << 8 | d[49]), h.id);
                continue;
            }
            const sockaddr_in& to = h.client ? kClient4b : kClient4;
            const sockaddr_in& from = h.server ? kServer4b : kServer4;
            ASSERT_EQ(d.size(), 28 + reply.size());
            EXPECT_TRUE(Ipv4Verifies(d));
            EXPECT_EQ(0, memcmp(&d[12], &from.sin_addr, 4));
            EXPECT_EQ(0, memcmp(&d[16], &to.sin_addr, 4));
            EXPECT_EQ(0, memcmp(&d[20], &from.sin_port, 2));
            EXPECT_EQ(0, memcmp(&d[22], &to.sin_port, 2));
            EXPECT_EQ((d[28] << 8 | d[29]), h.id);
            // The reply itself but for the id.
            EXPECT_EQ(Bytes(d.begin() + 30, d.end()), Bytes(reply.begin() + 2, reply.end()));
        }
        EXPECT_EQ(rig.capture->Table().Size(), row.leftHeld);
    }
}

TEST(DnsCaptureAnswers, Ipv6AnswerBytes) {
    CaptureRig rig;
    rig.StartOpen();
    const Bytes q = Query("ab.cd", 0xBEEF);
    rig.Feed({Packet6(kClient6, kServer6, q)});
    dnspeer::CDnsPeer peer;
    peer.Set("ab.cd", {{"192.0.2.33", "192.0.2.44"}, {}, "", 0});
    const Bytes reply = peer.Answer(q.data(), q.size());
    ASSERT_EQ(rig.capture->WriteDnsReturn("ab.cd", reply.data(), static_cast<int>(reply.size())), 1);
    const std::vector<Bytes> sent = rig.Sent();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& d = sent[0];
    const Bytes head = {
        0x60, 0,  0,    0,    0, 8 + 39, 17, 255,  // version, length, UDP, hop limit
        0xfd, 0,  0,    0,    0, 0,      0,  0,   0, 0, 0, 0, 0, 0, 0, 0x01,  // from the server asked
        0xfd, 0,  0,    0,    0, 0,      0,  0,   0, 0, 0, 0, 0, 0, 0, 0x02,  // to the asker
        0,    53, 0x9c, 0x43, 0, 8 + 39,                                      // ports 53 -> 40003, length
    };
    const Bytes answer = {
        0xBE, 0xEF, 0x81, 0x80, 0,   1,   0, 1, 0, 0,   0, 0,  // id, flags, one question, one answer
        2,    'a',  'b',  2,    'c', 'd', 0, 0, 1, 0,   1,     // ab.cd A IN
        0xC0, 0x0C, 0,    1,    0,   1,   0, 0, 0, 128, 0, 4, 192, 0, 2, 33,  // -> the first address, TTL 128
    };
    ASSERT_EQ(d.size(), 48 + answer.size());
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 46), head);
    EXPECT_EQ(Bytes(d.begin() + 48, d.end()), answer);
    EXPECT_TRUE(Udp6Verifies(d));
}

TEST(DnsCaptureAnswers, ProbeAndTheClosedCapture) {
    const Bytes reply = Reply("www.example.com", 1);
    FakeHost host;
    FakeIo io;
    CDnsCapture capture(&host, io.Io(&host));
    // Not started: nothing is answered, the probe says so.
    EXPECT_EQ(capture.WriteDnsReturn("www.example.com", nullptr, 0), 0);
    EXPECT_EQ(capture.WriteDnsReturn("www.example.com", reply.data(), static_cast<int>(reply.size())), 0);
    ASSERT_TRUE(capture.Start(Ip("10.77.0.2")));
    ASSERT_TRUE(WaitFor([&] { return capture.IsOpen(); }));
    EXPECT_EQ(capture.WriteDnsReturn("www.example.com", nullptr, 0), 1);
    capture.Stop();
    EXPECT_EQ(capture.WriteDnsReturn("www.example.com", nullptr, 0), 0);
    EXPECT_TRUE(io.queue->Closed());
    EXPECT_TRUE(io.log->closed);  // the injector went with the capture
}

// ---- what is held ------------------------------------------------------------

TEST(DnsCaptureHolding, RelayQueriesPassInSmartModeOnly) {
    const uint16_t relayPort = htons(10055);
    const Bytes q = Query("www.example.com", 7);
    const Bytes fromRelay = Packet4(Ep4("10.201.0.2", 10055), kServer4, q);
    const Bytes fromOther = Packet4(Ep4("10.201.0.2", 10056), kServer4, q);
    struct Row {
        bool smart;
        uint16_t port;
        const Bytes* packet;
        DnsCaptureVerdict want;
    } rows[] = {
        {true, relayPort, &fromRelay, DnsCaptureVerdict::kPass},
        {true, relayPort, &fromOther, DnsCaptureVerdict::kHold},
        {false, relayPort, &fromRelay, DnsCaptureVerdict::kHold},
        {true, kDnsTransNoPort, &fromRelay, DnsCaptureVerdict::kHold},
    };
    for (const Row& r : rows) {
        CapturedDnsQuery e;
        DnsQuestion question;
        EXPECT_EQ(ReadCapturedQuery(r.packet->data(), static_cast<int>(r.packet->size()), {AF_INET, 3},
                                    r.smart, r.port, 42, &e, &question),
                  r.want)
            << r.smart << " " << r.port << " " << (r.packet == &fromRelay);
    }
    CapturedDnsQuery e;
    DnsQuestion question;
    ASSERT_EQ(ReadCapturedQuery(fromOther.data(), static_cast<int>(fromOther.size()), {AF_INET, 3}, true,
                                relayPort, 42, &e, &question),
              DnsCaptureVerdict::kHold);
    EXPECT_EQ(e.time, 42);
    EXPECT_EQ(e.addr.ifindex, 3);
    EXPECT_EQ(ntohs(e.id), 7);
    EXPECT_EQ(e.client.v4.sin_port, htons(10056));
    EXPECT_EQ(e.server.v4.sin_addr.s_addr, kServer4.sin_addr.s_addr);
    EXPECT_STREQ(question.name.c_str(), "www.example.com");

    // Through the thread: the relay's query is accepted, the other held.
    CaptureRig rig;
    rig.host.bSmart = true;
    rig.host.nRelayPort = relayPort;
    rig.StartOpen();
    EXPECT_EQ(rig.Feed({fromRelay, fromOther}), (std::vector<bool>{true, false}));
    EXPECT_EQ(rig.capture->Table().Size(), 1u);
}

TEST(DnsCaptureHolding, MalformedPacketsAreDropped) {
    const Bytes good = Query("www.example.com", 9);
    auto with = [&](const std::function<void(Bytes&)>& f) {
        Bytes q = good;
        f(q);
        return Packet4(kClient4, kServer4, q);
    };
    auto cut = [](Bytes p, size_t n) {
        p.resize(n);
        return p;
    };
    const Bytes v4 = Packet4(kClient4, kServer4, good);
    Bytes tcp = v4;
    tcp[9] = 6;
    Bytes udpLong = v4;
    udpLong[24] = 0x7F;  // UDP length past the packet
    Bytes ipLong = v4;
    ipLong[3] = static_cast<uint8_t>(ipLong[3] + 1);  // total length past the bytes
    Bytes v6Ext = Packet6(kClient6, kServer6, good);
    v6Ext[6] = 0;  // a hop-by-hop header first
    Bytes v6Long = Packet6(kClient6, kServer6, good);
    v6Long[5] = static_cast<uint8_t>(v6Long[5] + 1);
    struct Row {
        const char* what;
        Bytes packet;
    } rows[] = {
        {"11 bytes", Packet4(kClient4, kServer4, cut(good, 11))},
        {"header only", Packet4(kClient4, kServer4, cut(good, 12))},
        {"QR set", with([](Bytes& q) { q[2] |= 0x80; })},
        {"no question", with([](Bytes& q) { q[5] = 0; })},
        {"two questions", with([](Bytes& q) { q[5] = 2; })},
        {"name past the end", Packet4(kClient4, kServer4, cut(good, 20))},
        {"type and class cut", Packet4(kClient4, kServer4, cut(good, good.size() - 1))},
        {"compressed name", with([](Bytes& q) { q[12] = 0xC0; })},
        {"a NUL in the name", with([](Bytes& q) { q[14] = 0; })},
        {"TCP", tcp},
        {"UDP length past the packet", udpLong},
        {"IPv4 length past the bytes", ipLong},
        {"IPv6 extension header", v6Ext},
        {"IPv6 length past the bytes", v6Long},
        {"IPv4 header cut", cut(v4, 19)},
        {"IPv6 header cut", cut(Packet6(kClient6, kServer6, good), 47)},
    };
    CaptureRig rig;
    rig.StartOpen();
    for (const Row& r : rows) {
        CapturedDnsQuery e;
        DnsQuestion q;
        // Exactly the bytes given: a read past them shows under ASan.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[r.packet.size()]);
        memcpy(exact.get(), r.packet.data(), r.packet.size());
        EXPECT_EQ(ReadCapturedQuery(exact.get(), static_cast<int>(r.packet.size()), {AF_INET, 0}, false,
                                    kDnsTransNoPort, 0, &e, &q),
                  DnsCaptureVerdict::kDrop)
            << r.what;
        EXPECT_EQ(rig.Feed({r.packet}), std::vector<bool>{false}) << r.what;
    }
    EXPECT_EQ(rig.capture->Table().Size(), 0u);
    // The good one is held, over either family.
    EXPECT_EQ(rig.Feed({v4, Packet6(kClient6, kServer6, good)}), (std::vector<bool>{false, false}));
    EXPECT_EQ(rig.capture->Table().Size(), 2u);
}

TEST(DnsCaptureHolding, ExpiryAt5001msOnTheFirstAndEvery13th) {
    CDnsCaptureTable table;
    DnsQuestion q;
    q.qtype = kA;
    q.qclass = 1;
    CapturedDnsQuery e;
    auto hold = [&](const char* name, int64_t t, int64_t now) {
        q.name = name;
        e.time = t;
        table.Hold(q, e, now);
    };
    // Expire itself: kept at 5000 ms, gone at 5001; one stamped in the future
    // stops the scan of its list.
    hold("a", 1000, 1000);
    hold("b", 1000, 1000);
    hold("b", 9000, 1000);
    hold("b", 1000, 1000);
    table.Expire(6000);
    EXPECT_EQ(table.Size(), 4u);
    table.Expire(6001);
    EXPECT_EQ(table.Size(), 2u);  // "a" gone; "b" stops at the future one
    EXPECT_TRUE(table.Take("a", kA, 1).empty());
    EXPECT_EQ(table.Take("b", kA, 1).size(), 2u);

    // The rhythm: the first hold and every 13th after it expire.
    CDnsCaptureTable rhythm;
    auto holdIn = [&](CDnsCaptureTable& t, const char* name, int64_t time, int64_t now) {
        q.name = name;
        e.time = time;
        t.Hold(q, e, now);
    };
    holdIn(rhythm, "old", 0, 0);  // expiry runs, finds nothing old
    EXPECT_EQ(rhythm.Counter(), 1);
    for (int i = 2; i <= 13; ++i) holdIn(rhythm, "new", 10000, 10000);  // holds 2..13: no expiry
    EXPECT_EQ(rhythm.Size(), 13u);
    EXPECT_EQ(rhythm.Counter(), 13);
    holdIn(rhythm, "new", 10000, 10000);  // the 14th: expiry, "old" goes
    EXPECT_EQ(rhythm.Counter(), 1);
    EXPECT_EQ(rhythm.Size(), 13u);
    EXPECT_TRUE(rhythm.Take("old", kA, 1).empty());
}

// ---- the thread --------------------------------------------------------------

TEST(DnsCaptureThread, StartsOnceAndStopRemovesTheRules) {
    CaptureRig rig;
    rig.StartOpen();
    EXPECT_FALSE(rig.capture->Start(Ip("10.77.0.2")));
    rig.capture->Stop();
    EXPECT_FALSE(rig.capture->IsRunning());
    EXPECT_FALSE(rig.capture->Start(Ip("10.77.0.2")));  // not after the stop either
    EXPECT_EQ(rig.io.opens.load(), 1);
    EXPECT_EQ(rig.host.Calls(), (std::vector<std::string>{"ipv6 off", "open 1", "close"}));
}

TEST(DnsCaptureThread, OpenFailureBlanksTheAdaptersAndIdlesUntilStop) {
    FakeHost host;
    host.locals = {Ip("10.201.0.2"), Ip("10.77.0.2"), Ip("192.168.5.5")};
    FakeIo io;
    io.openError = -EPERM;
    CDnsCapture capture(&host, io.Io(&host));
    ASSERT_TRUE(capture.Start(Ip("10.77.0.2")));
    ASSERT_TRUE(WaitFor([&] { return host.Calls().size() >= 3; }));
    EXPECT_EQ(host.Calls(), (std::vector<std::string>{"ipv6 off", "open 1", "dns to no use"}));
    EXPECT_EQ(host.noUse[0], Ip("10.201.0.2"));
    EXPECT_EQ(host.noUse[1], 0u);  // the tunnel's own address
    EXPECT_EQ(host.noUse[2], Ip("192.168.5.5"));
    EXPECT_EQ(host.noUse[3], 0u);  // fewer than four
    EXPECT_TRUE(capture.IsRunning());
    EXPECT_FALSE(capture.IsOpen());
    const Bytes reply = Reply("www.example.com", 1);
    EXPECT_EQ(capture.WriteDnsReturn("www.example.com", reply.data(), static_cast<int>(reply.size())), 0);
    const auto t0 = std::chrono::steady_clock::now();
    capture.Stop();
    // The wake ends the idle wait at once, not at its next step.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kDnsCaptureIdleStepMs));
    EXPECT_FALSE(capture.IsRunning());
}

TEST(DnsCaptureThread, AStartRacingTheShutdownKeepsTheQuitFlagAndEnds) {
    GetGlobalThreadQuit().SetQuit();
    CaptureRig rig;
    ASSERT_TRUE(rig.capture->Start(Ip("10.77.0.2")));
    EXPECT_TRUE(WaitFor([&] { return !rig.capture->IsRunning(); }));
    EXPECT_TRUE(GetGlobalThreadQuit().IsQuit());
    EXPECT_FALSE(rig.capture->IsOpen());
    // Nothing was changed that the shutdown may have put back already.
    EXPECT_EQ(rig.io.opens.load(), 0);
    EXPECT_TRUE(rig.host.Calls().empty());
    GetGlobalThreadQuit().Reset();
}

TEST(DnsCaptureThread, AnswersRacingTheStopNeverUseAClosedInjector) {
    for (int round = 0; round < 20; ++round) {
        CaptureRig rig;
        rig.StartOpen();
        const Bytes reply = Reply("www.example.com", 1);
        std::vector<Bytes> queries;
        for (uint16_t i = 0; i < 64; ++i)
            queries.push_back(
                Packet4(kClient4, kServer4, Query("www.example.com", static_cast<uint16_t>(i + 1))));
        std::atomic<bool> go{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 200; ++i)
                    rig.capture->WriteDnsReturn("www.example.com", reply.data(),
                                                static_cast<int>(reply.size()));
            });
        }
        rig.Feed(queries);
        go = true;
        rig.capture->Stop();
        for (std::thread& t : writers) t.join();
        EXPECT_EQ(rig.io.log->sentAfterClose.load(), 0);
        EXPECT_TRUE(rig.io.log->closed);
        // Each held query was answered at most once.
        EXPECT_LE(rig.io.log->count.load(), 64);
    }
}

}  // namespace
