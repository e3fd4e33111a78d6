#include "tunnel/QelTun.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "kxLib/kxMemPool.h"
#include "kxLib/tests/kxTestDir.h"
#include "tunnel/tests/fake_tun_util.h"

namespace {

bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
    for (int waited = 0; !pred(); waited += 2) {
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

CKxMemBuffer* Buf(uint8_t tag) {
    CKxMemBuffer* p = CKxMemPool::NewMem(3);
    const uint8_t b[3] = {tag, tag, tag};
    p->Write(b, 3);
    p->Rewind();
    return p;
}

// The one's-complement sum of 16-bit words (big-endian), folded.
uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n & 1) sum += p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// The TCP checksum of an IPv4 packet computed from scratch.
uint16_t TcpChecksum(std::vector<uint8_t> pkt) {
    const int ihl = (pkt[0] & 0x0F) * 4;
    const size_t tcpLen = pkt.size() - ihl;
    pkt[ihl + 16] = pkt[ihl + 17] = 0;
    uint8_t pseudo[12];
    memcpy(pseudo, &pkt[12], 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    pseudo[10] = static_cast<uint8_t>(tcpLen >> 8);
    pseudo[11] = static_cast<uint8_t>(tcpLen);
    uint32_t sum = SumWords(pseudo, 12);
    sum = SumWords(&pkt[ihl], tcpLen, sum);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 TCP packet: 20-byte IP header, a TCP header with the given
// options (padded to 4 bytes), flags and payload; checksum set.
std::vector<uint8_t> TcpPacket(const std::vector<uint8_t>& options, uint8_t flags, size_t payload = 0,
                               uint16_t fragment = 0) {
    std::vector<uint8_t> opt = options;
    while (opt.size() % 4) opt.push_back(0);
    const size_t tcpLen = 20 + opt.size();
    std::vector<uint8_t> p(20 + tcpLen + payload, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[6] = static_cast<uint8_t>(fragment >> 8);
    p[7] = static_cast<uint8_t>(fragment);
    p[8] = 64;
    p[9] = 6;
    const uint8_t src[4] = {10, 77, 0, 2}, dst[4] = {93, 184, 216, 34};
    memcpy(&p[12], src, 4);
    memcpy(&p[16], dst, 4);
    p[20] = 0xC3;
    p[21] = 0x50;
    p[22] = 0x01;
    p[23] = 0xBB;
    p[32] = static_cast<uint8_t>((tcpLen / 4) << 4);
    p[33] = flags;
    if (!opt.empty()) memcpy(&p[40], opt.data(), opt.size());
    for (size_t i = 0; i < payload; ++i) p[20 + tcpLen + i] = static_cast<uint8_t>(i * 7);
    const uint16_t c = TcpChecksum(p);
    p[36] = static_cast<uint8_t>(c >> 8);
    p[37] = static_cast<uint8_t>(c);
    return p;
}

constexpr uint8_t kSyn = 0x02, kSynAck = 0x12, kAck = 0x10;

}  // namespace

TEST(QelTun, WriteTunKeepsTheOrderAndEmptiesTheCallersList) {
    CFakeTunDevice dev;
    struct Row {
        std::vector<uint8_t> queued, added, want;
    };
    static const Row rows[] = {
        {{}, {1, 2}, {1, 2}},            // empty queue: the caller's list becomes the queue
        {{1, 2}, {3, 4}, {1, 2, 3, 4}},  // appended after what waits
        {{1}, {}, {1}},                  // nothing added
    };
    for (const Row& r : rows) {
        std::list<CKxMemBuffer*> list;
        for (uint8_t t : r.queued) list.push_back(Buf(t));
        dev.WriteTun(list);
        for (uint8_t t : r.added) list.push_back(Buf(t));
        EXPECT_EQ(dev.WriteTun(list), 1);
        EXPECT_TRUE(list.empty());
        std::list<CKxMemBuffer*> out;
        struct Peek : CFakeTunDevice {
            using CQelTun::TakeWriteQueue;
        };
        static_cast<Peek&>(dev).TakeWriteQueue(&out);
        std::vector<uint8_t> got;
        for (CKxMemBuffer* p : out) got.push_back(p->GetData()[0]);
        EXPECT_EQ(got, r.want);
        CKxMemPool::FreeMemList(out);
    }
}

TEST(QelTun, ClampLeavesOtherPacketsAlone) {
    const std::vector<uint8_t> mss1460 = {2, 4, 0x05, 0xB4};
    struct Row {
        const char* name;
        std::vector<uint8_t> pkt;
        int limit;
        bool bChanged;
    };
    std::vector<uint8_t> udp = TcpPacket(mss1460, kSyn);
    udp[9] = 17;
    std::vector<uint8_t> shortPkt(19, 0x45);
    std::vector<uint8_t> truncated = TcpPacket(mss1460, kSyn);
    truncated.resize(39);  // less than 20 bytes after the IP header
    std::vector<uint8_t> bigHeader = TcpPacket(mss1460, kSyn);
    bigHeader[0] = 0x4F;  // a 60-byte IP header in a 44-byte packet
    const std::vector<Row> rows = {
        {"SYN above the limit", TcpPacket(mss1460, kSyn), 1360, true},
        {"SYN-ACK above the limit", TcpPacket(mss1460, kSynAck), 1360, true},
        {"SYN at the limit", TcpPacket(mss1460, kSyn), 1460, false},
        {"SYN below the limit", TcpPacket({2, 4, 0x02, 0x00}, kSyn), 1360, false},
        {"no SYN", TcpPacket(mss1460, kAck), 1360, false},
        {"later fragment", TcpPacket(mss1460, kSyn, 0, 0x0010), 1360, false},
        {"not TCP", udp, 1360, false},
        {"shorter than 20 bytes", shortPkt, 1360, false},
        {"truncated TCP header", truncated, 1360, false},
        {"IP header longer than the packet", bigHeader, 1360, false},
        {"MSS option of length 3", TcpPacket({2, 3, 0x05, 1, 1, 1}, kSyn), 1360, false},
        {"length 0 ends the walk", TcpPacket({8, 0, 2, 4, 0x05, 0xB4}, kSyn), 1360, false},
        {"end of options", TcpPacket({0, 2, 4, 0x05, 0xB4}, kSyn), 1360, false},
        {"after no-ops and a timestamp",
         TcpPacket({1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 2, 4, 0x05, 0xB4}, kSyn), 1360, true},
        {"after an MSS of length 3", TcpPacket({2, 3, 0x05, 2, 4, 0x05, 0xB4}, kSyn), 1360, true},
        {"option longer than the header", TcpPacket({8, 30, 2, 4, 0x05, 0xB4}, kSyn), 1360, false},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> p = r.pkt;
        CQelTun::ClampTcpMss(p.data(), static_cast<int>(p.size()), r.limit);
        EXPECT_EQ(p != r.pkt, r.bChanged) << r.name;
        if (r.bChanged) {
            EXPECT_EQ(p[36] << 8 | p[37], TcpChecksum(p)) << r.name;
            EXPECT_EQ(memcmp(p.data(), r.pkt.data(), 20), 0) << r.name << ": the IP header is untouched";
        }
    }
    // With the clamp value 0 (the devices' value) DeliverTun changes nothing.
    CFakeTunDevice dev;
    CRecordingReader reader;
    ASSERT_EQ(dev.GetMssClamp(), 0);
    std::vector<uint8_t> syn = TcpPacket(mss1460, kSyn);
    dev.Start(&reader, 0, 0, 0, 0, 1);
    ASSERT_TRUE(dev.StackSend(syn));
    ASSERT_TRUE(WaitFor([&] { return reader.Packets().size() == 1; }));
    EXPECT_EQ(reader.Packets()[0], syn);
    dev.CloseTun();
}

TEST(QelTun, ClampChecksumEqualsAFullRecomputation) {
    std::mt19937 rng(12345);
    int nChanged = 0;
    for (int i = 0; i < 5000; ++i) {
        const uint16_t mss = static_cast<uint16_t>(rng());
        const int limit = static_cast<int>(rng() % 65536);
        std::vector<uint8_t> opts = {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
        // No-ops before the option: at an even and at an odd offset.
        opts.insert(opts.begin(), rng() % 3, 1);
        std::vector<uint8_t> p = TcpPacket(opts, (rng() & 1) ? kSyn : kSynAck, rng() % 64);
        for (int b = 12; b < 20; ++b) p[b] = static_cast<uint8_t>(rng());  // random addresses
        for (int b = 24; b < 32; ++b) p[b] = static_cast<uint8_t>(rng());  // sequence numbers
        const uint16_t c = TcpChecksum(p);
        p[36] = static_cast<uint8_t>(c >> 8);
        p[37] = static_cast<uint8_t>(c);
        const std::vector<uint8_t> before = p;
        CQelTun::ClampTcpMss(p.data(), static_cast<int>(p.size()), limit);
        const int got = p[36] << 8 | p[37];
        const int want = TcpChecksum(p);
        // 0x0000 and 0xFFFF are the same one's-complement value.
        EXPECT_TRUE(got == want || (got ^ want) == 0xFFFF) << "mss " << mss << " limit " << limit;
        if (p != before) ++nChanged;
    }
    EXPECT_GT(nChanged, 1000);
}

TEST(QelTun, DeviceHandsOverPacketsWithRoomAndWritesBack) {
    CFakeTunDevice dev;
    CRecordingReader reader;
    const uint32_t local = inet_addr("10.77.0.2"), peer = inet_addr("10.77.0.1");
    EXPECT_EQ(dev.Start(&reader, local, peer, inet_addr("10.77.0.1"), inet_addr("10.77.0.3"), 7), 1u);
    EXPECT_TRUE(dev.IsDeviceRunning());
    EXPECT_EQ(dev.GetLocalIp(), local);
    EXPECT_EQ(dev.GetPeerIp(), peer);
    EXPECT_EQ(dev.GetGlobalRoute(), 1u);  // kept as 0 or 1
    EXPECT_EQ(dev.GetReadWaitMs(), 10000);

    const std::vector<uint8_t> a = TcpPacket({}, kAck, 100), b = TcpPacket({}, kAck, 1400);
    ASSERT_TRUE(dev.StackSend(a));
    ASSERT_TRUE(dev.StackSend(b));
    ASSERT_TRUE(WaitFor([&] { return reader.Packets().size() == 2; }));
    EXPECT_EQ(reader.Packets()[0], a);
    EXPECT_EQ(reader.Packets()[1], b);
    for (auto [before, after] : reader.Rooms()) {
        EXPECT_EQ(before, kTunHeadRoom);
        EXPECT_GE(after, kTunTailRoom);
    }
    ASSERT_TRUE(WaitFor([&] { return reader.nProcess.load() > 0; }));

    // A refused buffer is used again for the next packet.
    reader.bKeep = false;
    ASSERT_TRUE(dev.StackSend(a));
    ASSERT_TRUE(dev.StackSend(b));
    ASSERT_TRUE(WaitFor([&] { return reader.nRefused.load() == 2; }));

    // Packets queued with WriteTun come out on the stack's side in order.
    std::list<CKxMemBuffer*> out;
    for (const auto* pkt : {&a, &b}) {
        CKxMemBuffer* p = CKxMemPool::NewMem(static_cast<int>(pkt->size()));
        p->Write(pkt->data(), static_cast<int>(pkt->size()));
        p->Rewind();
        out.push_back(p);
    }
    dev.WriteTun(out);
    bool bGot = false;
    EXPECT_EQ(dev.StackRecv(5000, &bGot), a);
    EXPECT_EQ(dev.StackRecv(5000, &bGot), b);

    // CloseTun ends both threads, the writer included (it waits for its event).
    const int64_t live = CKxCheckNewCount<CKxMemBuffer>::GetLiveCount();
    dev.CloseTun();
    EXPECT_FALSE(dev.IsDeviceRunning());
    EXPECT_FALSE(dev.IsWriterRunning());
    EXPECT_LT(CKxCheckNewCount<CKxMemBuffer>::GetLiveCount(), live);  // the device's own buffer is freed
}

TEST(QelTun, FlushDnsCacheRunsOnlyWithTheSystemResolver) {
    // A fresh folder: a marker left by an earlier run would read as this
    // run's flush.
    KxTestDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string& dir = tmp.path();
    const std::string marker = dir + "ran";
    const std::string script = dir + "resolvectl";
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_TRUE(f);
    fprintf(f, "#!/bin/sh\necho \"$1\" > '%s'\n", marker.c_str());
    fclose(f);
    chmod(script.c_str(), 0700);

    CQelTun::SetDnsFlush(script, dir + "no-resolver/");
    EXPECT_FALSE(CQelTun::FlushDnsCache());
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    CQelTun::SetDnsFlush(script, dir);
    EXPECT_TRUE(CQelTun::FlushDnsCache());
    char line[64] = {};
    f = fopen(marker.c_str(), "r");
    ASSERT_TRUE(f);
    ASSERT_TRUE(fgets(line, sizeof line, f));
    fclose(f);
    EXPECT_STREQ(line, "flush-caches\n");

    CQelTun::SetDnsFlush(dir + "missing-program", dir);
    EXPECT_FALSE(CQelTun::FlushDnsCache());
}
