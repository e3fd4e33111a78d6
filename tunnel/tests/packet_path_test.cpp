// The packet path: the reorder queue on a fake clock, the framing and queueing
// of device packets, and the relays' packets through the queue into a device.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "kxLib/kxDns.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxThread.h"
#include "proto/proSession.h"
#include "tunnel/TunOrderQueue.h"
#include "tunnel/VpnConnectionS.h"
#include "tunnel/VpnMain.h"
#include "tunnel/VpnRelayCore.h"
#include "tunnel/tests/fake_tun_util.h"
#include "tunnel/tests/relay_rig_util.h"
#include "tunnel/tests/vpn_test_util.h"

namespace {

constexpr int kRoom = 16;

// A relay block as the connection hands it over: 16 bytes of room, a
// one-byte tag standing for the packet, then the sequence number.
CKxMemBuffer* RelayBlock(uint8_t nTag, uint32_t nSeq) {
    CKxMemBuffer* p = CKxMemPool::NewMem(kRoom + 5);
    p->Seek(kRoom, KX_SEEK_BEGIN);
    unsigned char* d = p->GetCurPtr();
    d[0] = nTag;
    for (int i = 0; i < 4; ++i) d[1 + i] = static_cast<unsigned char>(nSeq >> (8 * i));
    return p;
}

// The tags of a list of released blocks; a block whose number was not cut
// off (or was cut twice) shows as -1.
std::vector<int> Tags(std::list<CKxMemBuffer*>& list) {
    std::vector<int> out;
    for (CKxMemBuffer* p : list) out.push_back(p->GetRemaining() == 1 ? p->GetCurPtr()[0] : -1);
    CKxMemPool::FreeMemList(list);
    return out;
}

TEST(TunOrderQueue, SeqBeforeAcrossTheWrap) {
    struct Row {
        uint32_t a, b;
        bool before;
    } rows[] = {
        {1, 2, true},           {2, 1, false},
        {5, 5, false},          {0xFFFFFFFF, 0, true},
        {0, 0xFFFFFFFF, false}, {0xFF000001, 0x00FFFFFE, true},
        {0xFF000000, 5, false}, {0x00FFFFFF, 0xFFFFFFF0, true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(CTunOrderQueue::IsSeqBefore(r.a, r.b), r.before) << std::hex << r.a << " " << r.b;
}

// Each step adds a block (tag, number, time, the result expected), flushes
// at a time with a limit (the tags released), or resets.
struct Step {
    enum Kind { kAdd, kFlush, kReset } kind;
    uint32_t nSeq = 0;
    int nTag = 0;
    int64_t llTime = 0;
    int32_t nExpect = 0;
    std::vector<int> vtOut;
    int32_t nLimit = 25;
};
Step Add(int nTag, uint32_t nSeq, int64_t t, int32_t r) {
    return {Step::kAdd, nSeq, nTag, t, r, {}};
}
Step Flush(int64_t t, std::vector<int> out, int32_t nLimit = 25) {
    return {Step::kFlush, 0, 0, t, 0, std::move(out), nLimit};
}
Step Reset(std::vector<int> out) {
    return {Step::kReset, 0, 0, 0, 0, std::move(out)};
}

TEST(TunOrderQueue, Table) {
    constexpr int32_t kIn = CTunOrderQueue::kInOrder, kLate = CTunOrderQueue::kLate;
    struct Row {
        const char* name;
        uint32_t nNext;
        std::vector<Step> steps;
        uint32_t nNextAfter;
    };
    std::vector<Step> twentyFive;
    for (int i = 0; i < 25; ++i) twentyFive.push_back(Add(i, 2 + 2 * i, 1000, i + 1));
    std::vector<Step> twentyFiveThenFlush = twentyFive;
    twentyFiveThenFlush.push_back(Flush(1000, {0}));
    twentyFiveThenFlush.push_back(Flush(1000, {}));
    std::vector<Step> twentyFourThenFlush(twentyFive.begin(), twentyFive.end() - 1);
    twentyFourThenFlush.push_back(Flush(1000, {}));
    const std::vector<Row> rows = {
        {"5, 7, 6", 5, {Add(5, 5, 0, kIn), Add(7, 7, 0, 1), Add(6, 6, 0, kIn), Flush(0, {7})}, 8},
        {"the wrap",
         0xFFFFFFFE,
         {Add(0, 0, 0, 1), Add(1, 0xFFFFFFFF, 0, 2), Add(2, 0xFFFFFFFE, 0, kIn), Flush(0, {1, 0})},
         1},
        {"a gap given up after more than 300 ms",
         0,
         {Add(2, 2, 1000, 1), Add(3, 3, 1100, 2), Flush(1300, {}), Flush(1301, {2, 3})},
         4},
        {"the 25th waiting releases the head only", 0, twentyFiveThenFlush, 3},
        {"24 waiting release nothing", 0, twentyFourThenFlush, 0},
        {"the limit is the one given", 0, {Add(2, 2, 0, 1), Flush(0, {}, 2), Flush(0, {2}, 1)}, 3},
        {"now before the arrival gives the gap up", 0, {Add(4, 4, 1000, 1), Flush(999, {4})}, 5},
        {"equal numbers keep their arrival order",
         0,
         {Add(1, 3, 0, 1), Add(2, 3, 0, 2), Add(3, 2, 0, 3), Add(4, 0, 0, kIn), Add(5, 1, 0, kIn),
          Flush(0, {3, 1, 2})},
         4},
        {"late and repeated go on and leave the next number",
         3,
         {Add(1, 1, 0, kLate), Add(2, 2, 0, kLate), Add(3, 3, 0, kIn), Add(4, 3, 0, kLate), Flush(0, {})},
         4},
        {"a waiting duplicate of a delivered number goes on late",
         0,
         {Add(1, 1, 0, 1), Add(2, 1, 0, 2), Add(3, 0, 0, kIn), Flush(0, {1, 2})},
         2},
        {"a new numbering",
         40,
         {Add(1, 42, 0, 1), Add(2, 43, 0, 2), Reset({1, 2}), Add(3, 0, 0, kIn), Add(4, 2, 0, 1)},
         1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CTunOrderQueue q;
        q.SetNextExpected(r.nNext);
        for (size_t i = 0; i < r.steps.size(); ++i) {
            const Step& s = r.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (s.kind == Step::kAdd) {
                CKxMemBuffer* p = RelayBlock(static_cast<uint8_t>(s.nTag), s.nSeq);
                const int32_t got = q.Add(p, s.llTime);
                EXPECT_EQ(got, s.nExpect);
                if (got < 0) {
                    EXPECT_EQ(p->GetRemaining(), 1) << "the number is cut off";
                    CKxMemPool::FreeMem(p);
                }
            } else {
                std::list<CKxMemBuffer*> out;
                if (s.kind == Step::kFlush)
                    EXPECT_EQ(q.Flush(s.llTime, out, s.nLimit), static_cast<int32_t>(s.vtOut.size()));
                else
                    q.Reset(out);
                EXPECT_EQ(Tags(out), s.vtOut);
            }
        }
        EXPECT_EQ(q.GetNextExpected(), r.nNextAfter);
    }
}

// ---- device packets to the relays

// An IPv4 packet of n bytes (n >= 20) with the protocol, its bytes after the
// header a pattern of the seed, in a device buffer with the device's room.
std::vector<uint8_t> Ipv4(int n, uint8_t nProto, uint8_t nSeed = 1) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    v[0] = 0x45;
    v[2] = static_cast<uint8_t>(n >> 8);
    v[3] = static_cast<uint8_t>(n);
    v[8] = 64;
    v[9] = nProto;
    for (int i = 20; i < n; ++i) v[i] = static_cast<uint8_t>(nSeed * 31 + i);
    return v;
}

CKxMemBuffer* DeviceBuffer(const std::vector<uint8_t>& packet, int nHead = kTunHeadRoom,
                           int nTail = kTunTailRoom) {
    // An exact block with no grow step, unlike the pool's: the path must
    // not reallocate it either.
    const int n = static_cast<int>(packet.size());
    CKxMemBuffer* p = CKxMemPool::NewMem(0);
    p->Attach(malloc(static_cast<size_t>(nHead + n + nTail)), nHead + n + nTail, true);
    TunSetSizeInPlace(p, nHead + n);
    p->SetGrowStep(0);
    p->Seek(nHead, KX_SEEK_BEGIN);
    if (n) memcpy(p->GetCurPtr(), packet.data(), packet.size());
    return p;
}

uint32_t Le32(const unsigned char* f) {
    return static_cast<uint32_t>(f[0]) | static_cast<uint32_t>(f[1]) << 8 |
           static_cast<uint32_t>(f[2]) << 16 | static_cast<uint32_t>(f[3]) << 24;
}

// A core with a relay set that has no connection: taken frames stay queued.
struct Unconnected {
    Unconnected() : main(&host), core(&main, &set) { set.SetCore(&core); }
    CRecordingHost host;
    CVpnMain main;
    CVpnConnectionS set;
    CVpnRelayCore core;
};

TEST(PacketPath, ReadTunTakesIpv4IcmpTcpUdpOnly) {
    std::vector<uint8_t> v6(60, 0);
    v6[0] = 0x60;
    v6[6] = 6;  // TCP inside IPv6
    std::vector<uint8_t> icmp6(60, 0);
    icmp6[0] = 0x60;
    icmp6[6] = 58;
    std::vector<uint8_t> shortIp = Ipv4(20, 6);
    shortIp.pop_back();
    struct Row {
        const char* name;
        std::vector<uint8_t> packet;
        int taken;
    } rows[] = {
        {"TCP", Ipv4(60, 6), 1},
        {"UDP", Ipv4(28, 17), 1},
        {"ICMP", Ipv4(20, 1), 1},
        {"protocol 47", Ipv4(60, 47), 0},
        {"IPv6", v6, 0},
        {"ICMPv6", icmp6, 0},
        {"19 bytes", shortIp, 0},
        {"empty", {}, 0},
        {"a frame of exactly 32768 bytes", Ipv4(PRO_VPN_MAX_LEN - 9, 17), 1},
        {"a frame of 32769 bytes", Ipv4(PRO_VPN_MAX_LEN - 8, 17), 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Unconnected u;
        CKxMemBuffer* p = DeviceBuffer(r.packet);
        const int got = u.main.OnReadTun(p);
        EXPECT_EQ(got, r.taken);
        EXPECT_EQ(u.main.QueuedFrameCount(), static_cast<size_t>(r.taken));
        if (!got) {
            // The device keeps the buffer as it was.
            EXPECT_EQ(p->GetPos(), kTunHeadRoom);
            EXPECT_EQ(p->GetRemaining(), static_cast<int>(r.packet.size()));
            CKxMemPool::FreeMem(p);
        }
    }
}

// The frame of a 60-byte TCP packet: length 69, type 6, the packet, the
// sequence number; in place, or in a copy when the device left no room.
TEST(PacketPath, FramesInPlaceOrInACopyWithRoom) {
    struct Row {
        const char* name;
        int nHead, nTail;
        bool bInPlace;
    } rows[] = {
        {"the device's room", kTunHeadRoom, kTunTailRoom, true},
        {"just enough room", 5, 4, true},
        {"no room before", 4, 4, false},
        {"no room after", 16, 3, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Unconnected u;
        for (uint32_t nSeq = 0; nSeq < 3; ++nSeq) {
            const std::vector<uint8_t> packet = Ipv4(60, 6, static_cast<uint8_t>(nSeq));
            CKxMemBuffer* p = DeviceBuffer(packet, r.nHead, r.nTail);
            const unsigned char* pBlock = p->GetData();
            ASSERT_EQ(u.main.OnReadTun(p), 1);
            const CKxMemBuffer* q = u.main.QueuedFrames().back();
            EXPECT_EQ(q == p && q->GetData() == pBlock, r.bInPlace);
            EXPECT_EQ(q->GetPos(), r.bInPlace ? r.nHead - 5 : kTunHeadRoom - 5);
            const unsigned char* f = q->GetCurPtr();
            ASSERT_EQ(q->GetRemaining(), 69);
            EXPECT_EQ(Le32(f), 69u);
            EXPECT_EQ(f[4], 6);
            EXPECT_EQ(memcmp(f + 5, packet.data(), 60), 0);
            EXPECT_EQ(Le32(f + 65), nSeq);
        }
        EXPECT_EQ(u.main.QueuedFrameCount(), 3u);
        EXPECT_EQ(u.main.GetPacketSeq(), 3u);
    }
}

// Without a connection the frames wait, at most 101 of them; the up figure
// counts each buffer from its first byte, plus 8.
TEST(PacketPath, WithoutAConnectionFramesWaitUpTo101) {
    Unconnected u;
    const std::vector<uint8_t> packet = Ipv4(60, 6);
    for (int i = 0; i < 101; ++i) ASSERT_EQ(u.main.OnReadTun(DeviceBuffer(packet)), 1) << i;
    CKxMemBuffer* p = DeviceBuffer(packet);
    EXPECT_EQ(u.main.OnReadTun(p), 0);
    CKxMemPool::FreeMem(p);
    u.main.OnProcessTun();
    EXPECT_EQ(u.main.QueuedFrameCount(), 101u);
    uint64_t down, up, avgDown, avgUp;
    u.set.FlowReport(&down, &up, &avgDown, &avgUp);
    EXPECT_EQ(down, 0u);
    EXPECT_EQ(up, 101u * (kTunHeadRoom + 60 + 4 + 8));
}

TEST(PacketPath, NoDeviceBufferEndsTheTunnel) {
    Unconnected u;
    EXPECT_EQ(u.main.OnReadTun(nullptr), 0);
    EXPECT_EQ(u.host.vtCalls, std::vector<std::string>{"disconnect 1"});
}

TEST(PacketPath, NothingIsTakenOnceTheShutdownBegan) {
    Unconnected u;
    GetGlobalThreadQuit().SetQuit();
    CKxMemBuffer* p = DeviceBuffer(Ipv4(60, 6));
    EXPECT_EQ(u.main.OnReadTun(p), 0);
    EXPECT_EQ(u.main.OnReadTun(nullptr), 0);
    EXPECT_TRUE(u.host.vtCalls.empty());
    CKxMemPool::FreeMem(p);
    GetGlobalThreadQuit().Reset();
}

// ---- relay packets into the device

// A core whose device is the fake tun: what it writes is read from the
// stack's side.
struct WithDevice : Unconnected {
    WithDevice() {
        dev.Start(&other, inet_addr("10.77.0.2"), inet_addr("10.77.0.1"), 0, 0, 1);
        main.m_pTun = &dev;
        main.SetClock([this] { return llNow.load(); });
    }
    ~WithDevice() { dev.CloseTun(); }
    void Recv(std::list<CKxMemBuffer*> list) { main.OnRecvVpnData(list); }
    // Tags of the packets the device wrote until nothing came for nMs.
    std::vector<int> Written(int nMs = 100) {
        std::vector<int> out;
        for (;;) {
            bool bGot = false;
            std::vector<uint8_t> p = dev.StackRecv(nMs, &bGot);
            if (!bGot) return out;
            out.push_back(p.size() == 1 ? p[0] : -1);
        }
    }
    CFakeTunDevice dev;
    CRecordingReader other;
    std::atomic<int64_t> llNow{1000};
};

TEST(PacketPath, RelayPacketsReachTheDeviceInOrder) {
    WithDevice w;
    w.Recv({RelayBlock(1, 1)});
    w.Recv({RelayBlock(0, 0), RelayBlock(3, 3)});
    // 0 filled the gap before 1, and the batch's end releases 1 although 3
    // came after it.
    EXPECT_EQ(w.Written(), (std::vector<int>{0, 1}));
    // A block without its sequence number is dropped; the rest go on.
    CKxMemBuffer* pShort = CKxMemPool::NewMem(kRoom + 3);
    pShort->Seek(kRoom, KX_SEEK_BEGIN);
    w.Recv({pShort, RelayBlock(2, 2)});
    EXPECT_EQ(w.Written(), (std::vector<int>{2, 3}));
}

TEST(PacketPath, TheTimerGivesUpAGapAfter300Ms) {
    WithDevice w;
    w.Recv({RelayBlock(7, 7), RelayBlock(8, 8)});
    w.core.OnTimer(w.llNow);
    w.llNow += 300;
    w.core.OnTimer(w.llNow);
    EXPECT_EQ(w.Written(50), std::vector<int>{});
    w.llNow += 1;
    w.core.OnTimer(w.llNow);
    EXPECT_EQ(w.Written(), (std::vector<int>{7, 8}));
}

TEST(PacketPath, ANewSessionWritesTheWaitingAndNumbersFromZero) {
    WithDevice w;
    w.main.OnLoginOk("s1", "", 0, 0, 0);
    w.Recv({RelayBlock(0, 0), RelayBlock(1, 1), RelayBlock(5, 5)});
    EXPECT_EQ(w.Written(), (std::vector<int>{0, 1}));
    // The same session again changes nothing.
    w.main.OnLoginOk("s1", "", 0, 0, 0);
    EXPECT_EQ(w.Written(50), std::vector<int>{});
    w.main.OnLoginOk("s2", "", 0, 0, 0);
    EXPECT_EQ(w.Written(), std::vector<int>{5});
    w.Recv({RelayBlock(9, 0)});
    EXPECT_EQ(w.Written(), std::vector<int>{9});
}

// ---- the DNS steps

// Steps that refuse what they are told to and record what they see.
class CFakeDnsSteps : public IVpnDnsSteps {
public:
    int32_t IsSendDnsPackToNode(const uint8_t* p, int n) override {
        ++nToNode;
        return n == nRefuseLen ? 0 : 1;
    }
    int32_t IsSendDnsToTun(int32_t bRecvNode, CKxStringA* pName, const uint8_t*, int,
                           const sockaddr_in& from) override {
        vtToTun.push_back(std::to_string(bRecvNode) + " " + inet_ntoa(from.sin_addr));
        if (!strGiveName.empty()) *pName = strGiveName.c_str();
        return bAcceptReplies ? 1 : 0;
    }
    bool IsDnsCaptureActive() override { return bCapture; }
    int32_t WriteDnsReturn(const CKxStringA& strName, const uint8_t*, int) override {
        vtCaptured.push_back(strName.c_str());
        return 1;
    }
    int nRefuseLen = -1;
    int nToNode = 0;
    bool bAcceptReplies = true;
    bool bCapture = false;
    std::string strGiveName;
    std::vector<std::string> vtToTun;
    std::vector<std::string> vtCaptured;
};

// A relay block holding a DNS answer's datagram for "a.bc" from port nPort.
CKxMemBuffer* DnsReplyBlock(uint16_t nPort, uint32_t nSeq) {
    CKxMemBuffer query(0);
    BuildDnsQuery(&query, 0x1234, "a.bc");
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("10.77.0.1");
    from.sin_port = htons(nPort);
    to.sin_addr.s_addr = inet_addr("10.77.0.2");
    to.sin_port = htons(40000);
    CKxMemBuffer dgram(0);
    BuildUdpPacket(&dgram, to, from, query.GetData(), query.GetSize());
    CKxMemBuffer* p = CKxMemPool::NewMem(kRoom + dgram.GetSize() + 4);
    p->Seek(kRoom, KX_SEEK_BEGIN);
    memcpy(p->GetCurPtr(), dgram.GetData(), static_cast<size_t>(dgram.GetSize()));
    for (int i = 0; i < 4; ++i)
        p->GetCurPtr()[dgram.GetSize() + i] = static_cast<unsigned char>(nSeq >> (8 * i));
    return p;
}

TEST(PacketPath, DnsStepsInTheSmartMode) {
    struct Row {
        const char* name;
        int32_t bSmart, bWin10Dns, bDrivert;
        bool bAccept, bCapture;
        std::string strGiveName;
        std::vector<std::string> vtToTun;
        std::vector<std::string> vtCaptured;
        size_t nWritten;
    } rows[] = {
        {"smart, refused", 1, 0, 1, false, false, "", {"1 10.77.0.1"}, {}, 2},
        {"smart, accepted, no capture", 1, 0, 1, true, false, "", {"1 10.77.0.1"}, {}, 3},
        {"smart, accepted, captured by the reply's name",
         1,
         0,
         1,
         true,
         true,
         "",
         {"1 10.77.0.1"},
         {"a.bc"},
         3},
        {"smart, the relay's name wins", 1, 0, 1, true, true, "x.y", {"1 10.77.0.1"}, {"x.y"}, 3},
        {"capture only, adapter mode", 0, 1, 0, false, true, "", {}, {"a.bc"}, 3},
        {"capture only, filter mode: nothing", 0, 1, 1, false, true, "", {}, {}, 3},
        {"neither", 0, 0, 0, false, true, "", {}, {}, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        WithDevice w;
        CFakeDnsSteps steps;
        steps.bAcceptReplies = r.bAccept;
        steps.bCapture = r.bCapture;
        steps.strGiveName = r.strGiveName;
        w.main.SetDnsSteps(&steps);
        w.main.m_bSmart = r.bSmart;
        w.main.m_bDisabelWin10Dns = r.bWin10Dns;
        w.main.m_bDrivertMode = r.bDrivert;
        // A reply from port 53 between two that are not.
        w.Recv({DnsReplyBlock(5353, 0), DnsReplyBlock(53, 1), DnsReplyBlock(54, 2)});
        size_t nWritten = 0;
        for (bool bGot = true; bGot;) {
            w.dev.StackRecv(100, &bGot);
            nWritten += bGot;
        }
        EXPECT_EQ(nWritten, r.nWritten);
        EXPECT_EQ(steps.vtToTun, r.vtToTun);
        EXPECT_EQ(steps.vtCaptured, r.vtCaptured);
        w.main.SetDnsSteps(nullptr);
    }
}

TEST(PacketPath, SmartModeAsksTheDnsRelayBeforeTakingAPacket) {
    Unconnected u;
    CFakeDnsSteps steps;
    steps.nRefuseLen = 28;
    u.main.SetDnsSteps(&steps);
    CKxMemBuffer* p = DeviceBuffer(Ipv4(28, 17));
    EXPECT_EQ(u.main.OnReadTun(p), 1);
    EXPECT_EQ(steps.nToNode, 0) << "only in the smart mode";
    u.main.m_bSmart = 1;
    p = DeviceBuffer(Ipv4(28, 17));
    EXPECT_EQ(u.main.OnReadTun(p), 0);
    CKxMemPool::FreeMem(p);
    EXPECT_EQ(u.main.OnReadTun(DeviceBuffer(Ipv4(29, 17))), 1);
    EXPECT_EQ(steps.nToNode, 2);
    u.main.SetDnsSteps(nullptr);
}

TEST(PacketPath, InjectedPacketsReachTheDevice) {
    WithDevice w;
    CKxMemBuffer* p = CKxMemPool::NewMem(1);
    p->GetData()[0] = 42;
    w.main.InjectToTun(p);
    w.main.InjectToTun(nullptr);
    EXPECT_EQ(w.Written(), std::vector<int>{42});
}

// ---- over the test relay

// Tunnel packets the relay received, in order: their sequence numbers.
std::vector<uint32_t> RelayGot(const peer::RelayServer& server) {
    std::vector<uint32_t> out;
    for (const peer::RelayEvent& e : server.Events())
        if (e.kind == peer::RelayEvent::kDataRecv) out.push_back(e.nValue);
    return out;
}

TEST(PacketPathRelay, TheEleventhWaitingFrameSendsAtOnce) {
    CRelayRig rig;
    peer::RelayServer* server = rig.StartServer(peer::RelayConfig());
    ASSERT_NE(server, nullptr);
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    // The test thread stands for the device thread.
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back(Ipv4(60 + i, 6, static_cast<uint8_t>(i)));
        ASSERT_EQ(rig.main.OnReadTun(DeviceBuffer(sent.back())), 1);
    }
    EXPECT_EQ(rig.main.QueuedFrameCount(), 10u);
    sent.push_back(Ipv4(100, 17, 10));
    ASSERT_EQ(rig.main.OnReadTun(DeviceBuffer(sent.back())), 1);
    EXPECT_EQ(rig.main.QueuedFrameCount(), 0u);
    // The rest go when the device pauses.
    sent.push_back(Ipv4(40, 1, 11));
    ASSERT_EQ(rig.main.OnReadTun(DeviceBuffer(sent.back())), 1);
    EXPECT_EQ(rig.main.QueuedFrameCount(), 1u);
    rig.main.OnProcessTun();
    EXPECT_EQ(rig.main.QueuedFrameCount(), 0u);
    ASSERT_TRUE(CRelayRig::WaitFor([&] { return rig.Packets().size() == sent.size(); }));
    std::vector<uint32_t> want(sent.size());
    for (uint32_t i = 0; i < want.size(); ++i) want[i] = i;
    EXPECT_EQ(RelayGot(*server), want);
    // The echoes carry the packets whole, numbered by the relay.
    const auto echoes = rig.Packets();
    for (size_t i = 0; i < sent.size(); ++i) {
        std::vector<uint8_t> w = sent[i];
        for (int b = 0; b < 4; ++b) w.push_back(static_cast<uint8_t>(i >> (8 * b)));
        EXPECT_EQ(echoes[i], w) << i;
    }
}

// A packet of the loopback runs: IPv4 UDP of 20 to 1400 bytes whose
// addresses hold its index and whose bytes come from it.
std::vector<uint8_t> LoopPacket(uint32_t nIndex) {
    std::mt19937 rng(nIndex);
    const int n = 20 + static_cast<int>(rng() % 1381);
    std::vector<uint8_t> v = Ipv4(n, 17);
    for (int i = 0; i < 4; ++i) v[12 + i] = static_cast<uint8_t>(nIndex >> (8 * i));
    for (int i = 20; i < n; ++i) v[i] = static_cast<uint8_t>(rng());
    return v;
}

uint32_t LoopIndex(const std::vector<uint8_t>& v) {
    return v.size() < 20 ? UINT32_MAX : Le32(v.data() + 12);
}

// The tunnel's whole loop: the fake device on the core, the relay set, the
// test relay. Packets written into the device go through the core to the
// relay and back into the device.
struct Loopback {
    // With bStillClock the reorder queue's clock moves only by AdvanceReorder.
    explicit Loopback(peer::RelayConfig cfg = peer::RelayConfig(), bool bStillClock = false)
        : m_bStillClock(bStillClock) {
        rig.core.fnRecvData = nullptr;  // the core's own path into the device
        rig.main.SetClock([this] { return m_bStillClock ? m_llStill.load() : rig.Now(); });
        rig.host.pDevice = &dev;  // the connect request takes it
        server = rig.StartServer(std::move(cfg));
        if (!server) return;
        rig.Connect({{1, server->Port()}}, {});
        // The device is started before the login is handed on.
        bReady = rig.WaitLogin();
    }
    ~Loopback() { dev.CloseTun(); }

    void AdvanceReorder(int64_t llMs) { m_llStill += llMs; }

    // Sends packets nFirst.. nFirst + n - 1 with at most 64 in flight; gives
    // what came back, in order. After nIdleMs without a packet fnIdle runs
    // (when given) and the wait starts again; a second such wait counts
    // those in flight as lost.
    std::vector<std::vector<uint8_t>> Pump(uint32_t nFirst, uint32_t n, int nIdleMs = 5000,
                                           const std::function<void()>& fnIdle = nullptr) {
        std::vector<std::vector<uint8_t>> got;
        uint32_t nSent = 0, nInFlight = 0;
        int nIdle = 0;
        while (nSent < n || nInFlight > 0) {
            while (nSent < n && nInFlight < 64) {
                if (!dev.StackSend(LoopPacket(nFirst + nSent))) return got;
                ++nSent;
                ++nInFlight;
            }
            bool bGot = false;
            std::vector<uint8_t> p = dev.StackRecv(nIdleMs, &bGot);
            if (!bGot) {
                if (fnIdle && nIdle++ == 0) {
                    fnIdle();
                } else {
                    nInFlight = 0;
                    nIdle = 0;
                }
                continue;
            }
            nIdle = 0;
            got.push_back(std::move(p));
            if (nInFlight) --nInFlight;
        }
        return got;
    }

    CRelayRig rig;
    CFakeTunDevice dev;
    peer::RelayServer* server = nullptr;
    bool bReady = false;

private:
    const bool m_bStillClock;
    std::atomic<int64_t> m_llStill{1000000};
};

void ExpectAllInOrder(const std::vector<std::vector<uint8_t>>& got, uint32_t n) {
    ASSERT_EQ(got.size(), n);
    for (uint32_t i = 0; i < n; ++i)
        if (got[i] != LoopPacket(i)) FAIL() << "packet " << i << " came back as index " << LoopIndex(got[i]);
}

TEST(PacketPathRelay, TenThousandPacketsComeBackWholeAndInOrder) {
    Loopback lb;
    ASSERT_TRUE(lb.bReady);
    ExpectAllInOrder(lb.Pump(0, 10000), 10000);
    EXPECT_EQ(lb.rig.main.GetPacketSeq(), 10000u);
}

TEST(PacketPathRelay, TheRelaysSwappedPairsComeBackInOrder) {
    peer::RelayConfig cfg;
    cfg.nReorderHoldMs = 5;
    Loopback lb(cfg);
    ASSERT_TRUE(lb.bReady);
    peer::RelayBehaviour bh;
    bh.bReorder = true;
    lb.server->SetBehaviour(bh);
    ExpectAllInOrder(lb.Pump(0, 10000), 10000);
}

// The relay never sends number 4: the packets behind it wait for the gap
// until the timer gives it up, more than 300 ms after they came.
TEST(PacketPathRelay, ALostNumberIsGivenUpByTheTimer) {
    Loopback lb(peer::RelayConfig(), true);
    ASSERT_TRUE(lb.bReady);
    peer::RelayBehaviour bh;
    bh.nSkipSeq = 4;
    lb.server->SetBehaviour(bh);
    for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(lb.dev.StackSend(LoopPacket(i)));
    for (uint32_t i = 0; i < 4; ++i) {
        bool bGot = false;
        EXPECT_EQ(lb.dev.StackRecv(CRelayRig::kWaitMs, &bGot), LoopPacket(i)) << i;
    }
    ASSERT_TRUE(CRelayRig::WaitFor([&] {
        CAutoLock lock(&lb.rig.main.OrderQueue());
        return lb.rig.main.OrderQueue().WaitingCount() == 6;
    }));
    bool bGot = true;
    lb.dev.StackRecv(50, &bGot);
    EXPECT_FALSE(bGot) << "nothing passes the gap before the timer";
    lb.AdvanceReorder(CTunOrderQueue::kGiveUpMs);
    lb.rig.Tick();
    lb.dev.StackRecv(50, &bGot);
    EXPECT_FALSE(bGot) << "300 ms are not more than 300 ms";
    lb.AdvanceReorder(1);
    lb.rig.Tick();
    for (uint32_t i = 4; i < 10; ++i) {
        std::vector<uint8_t> p = lb.dev.StackRecv(CRelayRig::kWaitMs, &bGot);
        ASSERT_TRUE(bGot) << i;
        EXPECT_EQ(p, LoopPacket(i)) << i;
    }
}

// Three connections share the traffic; one of them is reset by the relay in
// the middle. The others carry on (the timer reopens the third), nothing
// arrives damaged, and what arrives keeps the relay's order.
TEST(PacketPathRelay, AConnectionResetMidStreamLeavesTheRestInRelayOrder) {
    std::mutex lock;
    std::vector<uint32_t> vtRelayOrder;  // packet indices in the relay's numbering
    std::shared_ptr<peer::RelaySessionStore> store;
    peer::RelayConfig cfg;
    cfg.packetMode = peer::PacketMode::kCallback;
    cfg.fnPacket = [&](const std::string& strSession, const uint8_t* p, size_t n, uint32_t) {
        // The numbering and the record under one lock: the relay order.
        std::lock_guard<std::mutex> guard(lock);
        vtRelayOrder.push_back(n >= 16 ? Le32(p + 12) : UINT32_MAX);
        if (!store->SendPacket(strSession, p, n)) vtRelayOrder.pop_back();
    };
    // Three connections to the login node, sent to in turn (the login
    // answer's settings are the ones that hold). With 64 in flight at most
    // 63 wait behind a gap, so under a limit of 64 only the timer gives a
    // gap up, and its clock moves only once nothing came for a while: a
    // packet merely slow on its connection (a loaded machine) is never
    // taken for lost.
    cfg.strVpn = "3,3,16800,500,400,64,1,100";
    Loopback lb(cfg, true);
    store = lb.rig.store;
    ASSERT_TRUE(lb.bReady);
    // The core's timer: it opens the sessions and gives gaps up.
    struct Ticker {
        explicit Ticker(CRelayRig* pRig)
            : thread([this, pRig] {
                  while (!bStop) {
                      pRig->Tick();
                      std::this_thread::sleep_for(std::chrono::milliseconds(kVpnTimerMs));
                  }
              }) {}
        ~Ticker() {
            bStop = true;
            thread.join();
        }
        std::atomic<bool> bStop{false};
        std::thread thread;
    } ticker(&lb.rig);
    ASSERT_TRUE(CRelayRig::WaitFor([&] { return lb.rig.set.GetSendList().size() == 3; }));
    peer::RelayBehaviour bh;
    bh.nCloseAfterFrames = 1500;
    bh.bCloseOnce = true;
    lb.server->SetBehaviour(bh);
    const auto got = lb.Pump(0, 10000, 1000, [&] { lb.AdvanceReorder(CTunOrderQueue::kGiveUpMs + 1); });

    EXPECT_EQ(lb.server->GetBehaviour().nCloseAfterFrames, 0) << "a connection was reset";
    std::map<uint32_t, size_t> relayPos;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < vtRelayOrder.size(); ++i) relayPos[vtRelayOrder[i]] = i;
    }
    size_t nLast = 0;
    bool bFirst = true;
    for (size_t i = 0; i < got.size(); ++i) {
        const uint32_t k = LoopIndex(got[i]);
        ASSERT_LT(k, 10000u) << "packet " << i;
        ASSERT_EQ(got[i], LoopPacket(k)) << "packet " << i << " damaged";
        ASSERT_TRUE(relayPos.count(k)) << "packet " << k << " not numbered by the relay";
        const size_t pos = relayPos[k];
        ASSERT_TRUE(bFirst || pos > nLast)
            << "packet " << k << " out of the relay's order: " << pos << " after " << nLast;
        nLast = pos;
        bFirst = false;
    }
    // The traffic went on after the reset: most packets and the last ones came.
    EXPECT_GT(got.size(), 9000u);
    EXPECT_GE(LoopIndex(got.back()), 9900u);
}

}  // namespace
