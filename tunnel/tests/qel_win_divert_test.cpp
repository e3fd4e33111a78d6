// The packet-filter device without root: its decision and rewrites as pure
// functions over crafted packets, checked byte for byte against a slow
// checksum of their own; and the whole device over the fake queue and
// injector with a recording reader: one verdict per packet, the writer's
// injections, the open failure, address changes and the stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "kxLib/kxMemPool.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/fake/pktqueue_fake.h"
#include "tunnel/QelWinDivert.h"
#include "tunnel/tests/fake_tun_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Ip(const char* s) {
    return inet_addr(s);
}

// ---- packets and a slow checksum of our own

uint16_t SlowSum(const Bytes& data, size_t from, size_t n, uint32_t start = 0) {
    uint64_t sum = start;
    for (size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? data[from + i] * 256u : data[from + i];
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// True when the header checksum and (unless a fragment) the transport
// checksum hold.
bool ChecksumsHold(const Bytes& p) {
    const size_t h = (p[0] & 0xF) * 4u;
    const size_t total = p[2] * 256u + p[3];
    if (SlowSum(p, 0, h) != 0xFFFF) return false;
    if ((p[6] & 0x3F) || p[7]) return true;
    const uint8_t proto = p[9];
    const size_t n = total - h;
    if (proto == IPPROTO_ICMP) return SlowSum(p, h, n) == 0xFFFF;
    uint32_t pseudo = SlowSum(p, 12, 8) + proto + static_cast<uint32_t>(n);
    return SlowSum(p, h, n, pseudo) == 0xFFFF;
}

void Put16(Bytes& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

void PutAddr(Bytes& p, size_t at, uint32_t a) {
    memcpy(&p[at], &a, 4);
}

uint32_t AddrAt(const Bytes& p, size_t at) {
    uint32_t a;
    memcpy(&a, &p[at], 4);
    return a;
}

// An IPv4 packet with valid checksums: proto 6 (TCP, 20-byte header), 17
// (UDP) or 1 (ICMP echo), with payload bytes.
Bytes Packet(uint8_t proto, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, size_t payload = 12) {
    const size_t t = proto == IPPROTO_TCP ? 20 : 8;
    Bytes p(20 + t + payload, 0);
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    Put16(p, 4, 0x1234);
    p[8] = 64;
    p[9] = proto;
    PutAddr(p, 12, src);
    PutAddr(p, 16, dst);
    if (proto == IPPROTO_TCP) {
        Put16(p, 20, sport);
        Put16(p, 22, dport);
        p[32] = 0x50;
        p[33] = 0x18;
    } else if (proto == IPPROTO_UDP) {
        Put16(p, 20, sport);
        Put16(p, 22, dport);
        Put16(p, 24, static_cast<uint16_t>(8 + payload));
    } else {
        p[20] = 8;
    }
    for (size_t i = 20 + t; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
    SetPacketChecksums(p.data(), static_cast<int>(p.size()));
    return p;
}

// A DNS query (or reply) of id in a UDP packet.
Bytes Dns(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint16_t id) {
    Bytes p = Packet(IPPROTO_UDP, src, dst, sport, dport, 17);
    Put16(p, 28, id);
    SetPacketChecksums(p.data(), static_cast<int>(p.size()));
    return p;
}

// ---- the decision as a table

const uint32_t kLocal = Ip("192.168.1.10");  // the machine's real address
const uint32_t kTunLocal = Ip("10.77.0.2");  // the tunnel address
const uint32_t kTunDns1 = Ip("10.77.0.53");
const uint32_t kTunDns2 = Ip("10.77.0.54");
const uint32_t kSysDns1 = Ip("192.168.1.1");
const uint32_t kSysDns2 = Ip("192.168.1.2");
const uint32_t kFar = Ip("203.0.113.9");    // status 1: through the relays
const uint32_t kHome = Ip("198.51.100.7");  // status 0: direct
const uint32_t kOtherDns = Ip("9.9.9.9");
constexpr uint16_t kRelayPort = 40053;

struct DecisionRow {
    const char* name;
    bool smart;
    uint8_t proto;
    uint32_t dst;
    uint16_t sport, dport;
    DivertAction action;
    uint32_t newDst;  // after the rewrite (Tunnel)
};

class DivertDecision : public testing::TestWithParam<DecisionRow> {
protected:
    void SetUp() override {
        CLocalDnsInfo* p = CLocalDnsInfo::GetInstance();
        p->GetLocalIp() = kLocal;
        p->GetDns1() = kSysDns1;
        p->GetDns2() = kSysDns2;
    }
};

DivertInputs Inputs(bool smart) {
    DivertInputs in;
    in.bSmart = smart;
    in.nDnsRelayPort = kRelayPort;
    in.nTunLocal = kTunLocal;
    in.nTunDns1 = kTunDns1;
    in.nTunDns2 = kTunDns2;
    in.fnStatus = [](uint32_t ip) { return ip == kFar || ip == kOtherDns ? 1u : 0u; };
    in.pLocal = CLocalDnsInfo::GetInstance();
    return in;
}

TEST_P(DivertDecision, ActionAndBytes) {
    const DecisionRow& row = GetParam();
    const Bytes before = row.dport == 53 ? Dns(kLocal, row.dst, row.sport, row.dport, 0xBEEF)
                                         : Packet(row.proto, kLocal, row.dst, row.sport, row.dport);
    Bytes p = before;
    DivertResult r = DecideDivert(p.data(), static_cast<int>(p.size()), Inputs(row.smart));
    ASSERT_EQ(r.action, row.action);
    if (row.action != DivertAction::Tunnel) {
        EXPECT_EQ(p, before);
        return;
    }
    EXPECT_EQ(AddrAt(p, 12), kTunLocal);
    EXPECT_EQ(AddrAt(p, 16), row.newDst);
    EXPECT_TRUE(ChecksumsHold(p));
    // Nothing else moved: only the addresses and the checksums.
    Bytes a = p, b = before;
    for (Bytes* x : {&a, &b}) {
        for (size_t i : {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}) (*x)[i] = 0;
        const size_t c = row.proto == IPPROTO_TCP ? 36 : row.proto == IPPROTO_UDP ? 26 : 22;
        (*x)[c] = (*x)[c + 1] = 0;
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(r.bDnsRewritten, row.newDst != row.dst);
    if (r.bDnsRewritten) {
        EXPECT_EQ(r.nDnsServer, row.dst);
        EXPECT_EQ(r.nClientPort, row.sport);
        EXPECT_EQ(r.nDnsId, 0xBEEF);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DivertDecision,
    testing::Values(
        DecisionRow{"TcpHome", false, IPPROTO_TCP, kHome, 5000, 443, DivertAction::Bypass, 0},
        DecisionRow{"TcpFar", false, IPPROTO_TCP, kFar, 5000, 443, DivertAction::Tunnel, kFar},
        DecisionRow{"UdpHome", false, IPPROTO_UDP, kHome, 5000, 4000, DivertAction::Bypass, 0},
        DecisionRow{"UdpFar", false, IPPROTO_UDP, kFar, 5000, 4000, DivertAction::Tunnel, kFar},
        DecisionRow{"IcmpFar", false, IPPROTO_ICMP, kFar, 0, 0, DivertAction::Tunnel, kFar},
        // Off the smart mode DNS follows the table like any UDP.
        DecisionRow{"DnsToSystemServerDirect", false, IPPROTO_UDP, kSysDns1, 5000, 53, DivertAction::Bypass,
                    0},
        DecisionRow{"DnsFarServer", false, IPPROTO_UDP, kOtherDns, 5000, 53, DivertAction::Tunnel, kOtherDns},
        DecisionRow{"DnsFromRelayPortOffSmart", false, IPPROTO_UDP, kOtherDns, kRelayPort, 53,
                    DivertAction::Tunnel, kOtherDns},
        DecisionRow{"SmartTcpHome", true, IPPROTO_TCP, kHome, 5000, 443, DivertAction::Bypass, 0},
        DecisionRow{"SmartTcpFar", true, IPPROTO_TCP, kFar, 5000, 443, DivertAction::Tunnel, kFar},
        DecisionRow{"SmartUdpHome", true, IPPROTO_UDP, kHome, 5000, 4000, DivertAction::Bypass, 0},
        DecisionRow{"SmartUdpFar", true, IPPROTO_UDP, kFar, 5000, 4000, DivertAction::Tunnel, kFar},
        // In the smart mode every query enters the tunnel, whatever its status;
        // the system's servers become the tunnel's of the same rank.
        DecisionRow{"SmartDnsToSystem1", true, IPPROTO_UDP, kSysDns1, 5000, 53, DivertAction::Tunnel,
                    kTunDns1},
        DecisionRow{"SmartDnsToSystem2", true, IPPROTO_UDP, kSysDns2, 5001, 53, DivertAction::Tunnel,
                    kTunDns2},
        DecisionRow{"SmartDnsToHomeServer", true, IPPROTO_UDP, kHome, 5000, 53, DivertAction::Tunnel, kHome},
        DecisionRow{"SmartDnsFromRelayPort", true, IPPROTO_UDP, kOtherDns, kRelayPort, 53,
                    DivertAction::Bypass, 0}),
    [](const testing::TestParamInfo<DecisionRow>& info) { return std::string(info.param.name); });

// ---- malformed packets, fragments, learning

TEST(DivertParse, MalformedAndIpv6AreDropped) {
    struct Fault {
        const char* name;
        std::function<void(Bytes&)> spoil;
    };
    const std::vector<Fault> faults = {
        {"ipv6", [](Bytes& p) { p[0] = 0x60; }},
        {"ihl 4", [](Bytes& p) { p[0] = 0x44; }},
        {"header past the end", [](Bytes& p) { p.resize(19); }},
        {"ihl past the end", [](Bytes& p) { p[0] = 0x4F, p.resize(40), Put16(p, 2, 40); }},
        {"total length past the end", [](Bytes& p) { Put16(p, 2, static_cast<uint16_t>(p.size() + 1)); }},
        {"total length below the header", [](Bytes& p) { Put16(p, 2, 19); }},
        {"udp header cut", [](Bytes& p) { p.resize(27), Put16(p, 2, 27); }},
        {"udp length past the packet", [](Bytes& p) { Put16(p, 24, 200); }},
        {"udp length below its header", [](Bytes& p) { Put16(p, 24, 7); }},
        {"tcp header cut", [](Bytes& p) { p[9] = IPPROTO_TCP, p.resize(39), Put16(p, 2, 39); }},
        {"tcp data offset past the packet", [](Bytes& p) { p[9] = IPPROTO_TCP, p[32] = 0xF0; }},
        {"icmp header cut", [](Bytes& p) { p[9] = IPPROTO_ICMP, p.resize(27), Put16(p, 2, 27); }},
    };
    for (const Fault& f : faults) {
        Bytes p = Packet(IPPROTO_UDP, kLocal, kFar, 5000, 4000, 20);
        f.spoil(p);
        const Bytes before = p;
        DivertResult r = DecideDivert(p.data(), static_cast<int>(p.size()), Inputs(false));
        EXPECT_EQ(r.action, DivertAction::Drop) << f.name;
        EXPECT_EQ(p, before) << f.name;
        DivertWriteInputs w;
        w.nRealLocal = kLocal;
        EXPECT_EQ(RewriteRelayPacket(p.data(), static_cast<int>(p.size()), w, nullptr),
                  DivertWrite::Malformed)
            << f.name;
        EXPECT_EQ(p, before) << f.name;
    }
    // Bytes behind the total length (a padded frame) are no fault.
    Bytes padded = Packet(IPPROTO_TCP, kLocal, kFar, 5000, 443);
    const size_t n = padded.size();
    padded.resize(n + 6, 0xEE);
    DivertResult r = DecideDivert(padded.data(), static_cast<int>(padded.size()), Inputs(false));
    EXPECT_EQ(r.action, DivertAction::Tunnel);
    EXPECT_EQ(r.nLength, static_cast<int>(n));
}

TEST(DivertParse, AFragmentGetsOnlyItsHeaderChecksum) {
    Bytes p = Packet(IPPROTO_UDP, kLocal, kFar, 5000, 4000, 40);
    p[6] = 0x20;  // more fragments
    SetPacketChecksums(p.data(), static_cast<int>(p.size()));
    const Bytes before = p;
    DivertResult r = DecideDivert(p.data(), static_cast<int>(p.size()), Inputs(false));
    ASSERT_EQ(r.action, DivertAction::Tunnel);
    EXPECT_EQ(AddrAt(p, 12), kTunLocal);
    EXPECT_EQ(SlowSum(p, 0, 20), 0xFFFF);
    EXPECT_TRUE(std::equal(p.begin() + 20, p.end(), before.begin() + 20));
}

TEST(DivertLearning, TheFirstTwoDistinctServersAreLearned) {
    CLocalDnsInfo* pLocal = CLocalDnsInfo::GetInstance();
    pLocal->GetDns1() = 0;
    pLocal->GetDns2() = 0;
    const uint32_t a = Ip("10.1.1.1"), b = Ip("10.1.1.2"), c = Ip("10.1.1.3");
    const std::vector<std::pair<uint32_t, uint32_t>> steps = {
        {a, kTunDns1}, {a, kTunDns1}, {b, kTunDns2}, {c, c}, {b, kTunDns2}};
    for (const auto& [to, expect] : steps) {
        Bytes p = Dns(kLocal, to, 5000, 53, 1);
        ASSERT_EQ(DecideDivert(p.data(), static_cast<int>(p.size()), Inputs(true)).action,
                  DivertAction::Tunnel);
        EXPECT_EQ(AddrAt(p, 16), expect);
    }
    EXPECT_EQ(pLocal->GetDns1().load(), a);
    EXPECT_EQ(pLocal->GetDns2().load(), b);
}

// ---- the writer's rewrite

TEST(DivertWriter, RepliesGetTheirServerBackAndTheRealAddress) {
    CDivertDnsOrigins origins;
    DivertWriteInputs in;
    in.nTunDns1 = kTunDns1;
    in.nTunDns2 = kTunDns1;  // both tunnel servers one address
    in.nLocalDns1 = kSysDns1;
    in.nLocalDns2 = kSysDns2;
    in.nRealLocal = kLocal;
    in.pOrigins = &origins;
    in.llNowMs = 1000;
    origins.Remember(5001, 0x0202, kSysDns2, kTunDns1, 1000);
    origins.Remember(5002, 0x0303, kSysDns2, kTunDns1, 1000);

    struct Row {
        const char* name;
        Bytes packet;
        int64_t now;
        DivertWrite result;
        uint32_t src;
    };
    const std::vector<Row> rows = {
        // Asked of server 2, answered by the one tunnel server: server 2 again.
        {"remembered", Dns(kTunDns1, kTunLocal, 53, 5001, 0x0202), 1000, DivertWrite::Ok, kSysDns2},
        // Used up: the next reply of that id maps by rank.
        {"used up", Dns(kTunDns1, kTunLocal, 53, 5001, 0x0202), 1000, DivertWrite::Ok, kSysDns1},
        {"expired", Dns(kTunDns1, kTunLocal, 53, 5002, 0x0303), 1000 + kDivertDnsKeepMs + 1, DivertWrite::Ok,
         kSysDns1},
        {"unknown server", Dns(kOtherDns, kTunLocal, 53, 5003, 7), 1000, DivertWrite::UnknownDnsSource,
         kOtherDns},
        {"not dns", Packet(IPPROTO_TCP, kFar, kTunLocal, 443, 5000), 1000, DivertWrite::Ok, kFar},
        {"icmp", Packet(IPPROTO_ICMP, kFar, kTunLocal, 0, 0), 1000, DivertWrite::Ok, kFar},
    };
    for (Row row : rows) {
        in.llNowMs = row.now;
        int n = 0;
        EXPECT_EQ(RewriteRelayPacket(row.packet.data(), static_cast<int>(row.packet.size()), in, &n),
                  row.result)
            << row.name;
        EXPECT_EQ(n, static_cast<int>(row.packet.size())) << row.name;
        EXPECT_EQ(AddrAt(row.packet, 12), row.src) << row.name;
        EXPECT_EQ(AddrAt(row.packet, 16), kLocal) << row.name;
        EXPECT_TRUE(ChecksumsHold(row.packet)) << row.name;
    }
}

TEST(DivertWriter, OriginsStayBoundedAndMatchTheirTunnelServer) {
    CDivertDnsOrigins origins;
    for (uint32_t i = 0; i < kDivertDnsMax + 100; ++i)
        origins.Remember(static_cast<uint16_t>(i >> 16), static_cast<uint16_t>(i), kSysDns1, kTunDns1, 10);
    EXPECT_EQ(origins.Size(), kDivertDnsMax);
    // The oldest made room; a reply from another server finds nothing.
    EXPECT_EQ(origins.Take(0, 0, kTunDns1, 10), 0u);
    EXPECT_EQ(origins.Take(0, 200, kTunDns2, 10), 0u);
    EXPECT_EQ(origins.Take(0, 200, kTunDns1, 10), kSysDns1);
}

// ---- the device over the fake queue

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The device owns the queue it opened; the test keeps the fake and hands the
// device a forwarder, so the fake outlives the device's use of it.
class QueueRef : public plat::PacketQueue {
public:
    explicit QueueRef(plat::fake::FakePacketQueue* q) : m_q(q) {}
    int Receive(int ms, int wakeFd, std::vector<plat::QueuedPacket>* out) override {
        return m_q->Receive(ms, wakeFd, out);
    }
    int SetVerdicts(const plat::PacketVerdict* v, size_t n) override { return m_q->SetVerdicts(v, n); }
    int SetLocalAddress(uint32_t local, std::string* error) override {
        return m_q->SetLocalAddress(local, error);
    }
    void Close() override { m_q->Close(); }
    uint64_t Lost() const override { return 0; }

private:
    plat::fake::FakePacketQueue* m_q;
};

class DivertDevice : public testing::Test {
protected:
    void SetUp() override {
        CLocalDnsInfo* p = CLocalDnsInfo::GetInstance();
        p->GetLocalIp() = 0;
        p->GetDns1() = 0;
        p->GetDns2() = 0;
        injector = std::make_shared<plat::fake::FakePacketInjector>();
        dev = std::make_unique<CQelWinDivert>();
        dev->SetQueueOpener([this](const plat::PacketQueueSetup&, uint32_t local,
                                   std::unique_ptr<plat::PacketQueue>* out, std::string* err) {
            openedFor = local;
            if (openResult != 0) {
                *err = "fake queue refused";
                return openResult;
            }
            *out = std::make_unique<QueueRef>(&fake);
            return 0;
        });
        dev->SetInjectorOpener([this](uint32_t, std::shared_ptr<plat::PacketInjector>* out) {
            *out = injector;
            return 0;
        });
        dev->SetRefresh([this] {
            CLocalDnsInfo* p = CLocalDnsInfo::GetInstance();
            p->GetLocalIp() = best.load();
            p->GetDns1() = kSysDns1;
            p->GetDns2() = kSysDns2;
        });
        dev->SetBestRouteIp([this] { return best.load(); });
        dev->SetStatusLookup([](uint32_t ip) { return ip == kFar ? 1u : 0u; });
        dev->SetDnsRelayPort([] { return kRelayPort; });
        dev->SetOpenErrorReport([this] { ++openErrors; });
        dev->SetDisconnect([this](int32_t flag) { disconnects.push_back(flag); });
        dev->SetLogPlace(KxUtf8ToWide(dir.path().c_str()));
    }
    void TearDown() override {
        dev->CloseTun();
        dev.reset();
    }
    // Starts the device; true once it reads (the opened flag follows the
    // open's pause, after Start has returned).
    bool Start() {
        dev->Start(&reader, kTunLocal, Ip("10.77.0.1"), kTunDns1, kTunDns2, 1);
        return WaitFor([&] { return dev->IsOpened() == 1; });
    }
    bool WaitFor(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    KxTestDir dir;
    plat::fake::FakePacketQueue fake;
    plat::fake::FakePacketQueue* queue = &fake;
    std::shared_ptr<plat::fake::FakePacketInjector> injector;
    std::unique_ptr<CQelWinDivert> dev;
    CRecordingReader reader;
    std::atomic<uint32_t> best{kLocal};
    std::atomic<uint32_t> openedFor{0};
    int openResult = 0;
    std::atomic<int> openErrors{0};
    std::vector<int32_t> disconnects;
};

TEST_F(DivertDevice, EachPacketGetsOneVerdict) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(openedFor.load(), kLocal);
    const Bytes far = Packet(IPPROTO_TCP, kLocal, kFar, 5000, 443);
    Bytes big = Packet(IPPROTO_UDP, kLocal, kFar, 5000, 4000, kDivertMaxPacket - 28);
    ASSERT_EQ(big.size(), 8176u);
    Bytes ipv6(48, 0);
    ipv6[0] = 0x60;
    Bytes malformed = far;
    malformed[0] = 0x44;
    Bytes cut(8192, 0);  // a copy cut at the range: the packet is longer
    std::copy(far.begin(), far.end(), cut.begin());

    std::map<uint32_t, bool> expect;
    expect[queue->Push(far, AF_INET)] = false;                                           // tunnelled
    expect[queue->Push(Packet(IPPROTO_TCP, kLocal, kHome, 5000, 443), AF_INET)] = true;  // direct
    expect[queue->Push(ipv6, AF_INET6)] = false;
    expect[queue->Push(malformed, AF_INET)] = false;
    expect[queue->Push(big, AF_INET)] = true;
    expect[queue->Push(cut, AF_INET, 9000)] = true;
    auto verdicts = queue->WaitVerdicts(expect.size(), 10000);
    ASSERT_EQ(verdicts.size(), expect.size());
    for (const plat::PacketVerdict& v : verdicts) EXPECT_EQ(v.accept, expect[v.id]) << "packet " << v.id;
    // The batch's processing call follows its verdicts.
    EXPECT_TRUE(WaitFor([&] { return reader.nProcess.load() >= 1; }));

    auto taken = reader.Packets();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(AddrAt(taken[0], 12), kTunLocal);
    EXPECT_TRUE(ChecksumsHold(taken[0]));
    // The buffer leaves the core its room in front.
    ASSERT_FALSE(reader.Rooms().empty());
    EXPECT_EQ(reader.Rooms()[0].first, kTunHeadRoom);

    // A packet the core refuses is dropped, not sent as it is.
    reader.bKeep = false;
    const uint32_t id = queue->Push(far, AF_INET);
    verdicts = queue->WaitVerdicts(expect.size() + 1, 10000);
    ASSERT_EQ(verdicts.size(), expect.size() + 1);
    EXPECT_EQ(verdicts.back().id, id);
    EXPECT_FALSE(verdicts.back().accept);
}

TEST_F(DivertDevice, RelayPacketsAreInjectedToTheRealAddress) {
    dev->SetSmart(true);
    ASSERT_TRUE(Start());
    // A query asked of system server 2 (the smart mode tunnels it); then its
    // reply, a malformed packet and an echo reply come from the relay.
    queue->Push(Dns(kLocal, kSysDns2, 5300, 53, 0x4242), AF_INET);
    ASSERT_EQ(queue->WaitVerdicts(1, 10000).size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return reader.Packets().size() == 1; }));
    EXPECT_EQ(AddrAt(reader.Packets()[0], 16), kTunDns2);

    std::list<CKxMemBuffer*> list;
    for (const Bytes& b : {Dns(kTunDns2, kTunLocal, 53, 5300, 0x4242), Bytes{0x45, 0, 0, 5},
                           Packet(IPPROTO_ICMP, kFar, kTunLocal, 0, 0)}) {
        CKxMemBuffer* m = CKxMemPool::NewMem(kDivertBufferSize);
        memcpy(m->GetData() + kTunHeadRoom, b.data(), b.size());
        m->SetSizePos(kTunHeadRoom + static_cast<int>(b.size()), kTunHeadRoom);
        list.push_back(m);
    }
    dev->WriteTun(list);
    ASSERT_TRUE(injector->WaitSent(2, 10000));
    auto sent = injector->Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(AddrAt(sent[0], 12), kSysDns2);
    EXPECT_EQ(AddrAt(sent[0], 16), kLocal);
    EXPECT_TRUE(ChecksumsHold(sent[0]));
    EXPECT_EQ(sent[1][9], IPPROTO_ICMP);
    EXPECT_EQ(AddrAt(sent[1], 16), kLocal);
}

TEST_F(DivertDevice, FailedReceivesDoNotEndTheReadLoop) {
    ASSERT_TRUE(Start());
    // A broken receive pauses and goes on; lost packets go on at once.
    queue->PushError(-EIO);
    queue->PushError(-EIO);
    queue->PushError(-ENOBUFS);
    const uint32_t id = queue->Push(Packet(IPPROTO_TCP, kLocal, kHome, 5000, 443), AF_INET);
    auto verdicts = queue->WaitVerdicts(1, 10000);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].id, id);
    EXPECT_TRUE(verdicts[0].accept);
}

TEST_F(DivertDevice, AFailedOpenReportsAndStartReturns) {
    openResult = -EPERM;
    EXPECT_EQ(dev->Start(&reader, kTunLocal, Ip("10.77.0.1"), kTunDns1, kTunDns2, 1), 0u);
    EXPECT_TRUE(WaitFor([&] { return !dev->IsDeviceRunning(); }));
    EXPECT_EQ(openErrors.load(), 1);
    EXPECT_FALSE(dev->IsWriterRunning());
}

TEST_F(DivertDevice, AddressChangesFollowTheBestRoute) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(queue->WaitReceives(1, 10000));
    dev->OnIpChange();  // the same address: nothing
    const uint32_t other = Ip("192.168.7.7");
    best = other;
    dev->OnIpChange();
    ASSERT_TRUE(WaitFor([&] { return queue->LocalAddresses().size() == 1; }));
    EXPECT_EQ(queue->LocalAddresses()[0], other);
    EXPECT_TRUE(disconnects.empty());

    queue->SetLocalResult(-EIO);
    best = kLocal;
    dev->OnIpChange();
    ASSERT_TRUE(WaitFor([&] { return queue->LocalAddresses().size() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return !ReadFileBytes(dir / "log.txt").empty(); }));
    const Bytes raw = ReadFileBytes(dir / "log.txt");
    std::u16string text(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2);
    EXPECT_NE(text.find(u"create error:fake rule replacement failed"), std::u16string::npos);
    ASSERT_TRUE(WaitFor([&] { return disconnects.size() == 1; }));
    EXPECT_EQ(disconnects[0], 1);
}

TEST_F(DivertDevice, CloseTunWakesBothThreadsAndIsSafeTwice) {
    dev->SetReadWaitMs(600000);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(queue->WaitReceives(1, 10000));
    ASSERT_TRUE(dev->IsWriterRunning());
    dev->CloseTun();
    EXPECT_FALSE(dev->IsDeviceRunning());
    EXPECT_FALSE(dev->IsWriterRunning());
    EXPECT_TRUE(fake.Closed());
    dev->CloseTun();
}

}  // namespace
