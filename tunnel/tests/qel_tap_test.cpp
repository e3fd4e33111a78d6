// The adapter-mode device over the fake tun and the in-memory route table:
// the open outcomes (install once, no right, a device that cannot be
// opened), the addresses and routes it sets, a re-login's address change,
// the drain and the quiet waits of the read loop, a broken device reopened,
// the writer waiting for room, and CloseTun joining idle threads.
#include "tunnel/QelTapWindows.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "kxLib/kxDebugStack.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/tun.h"
#include "tunnel/QelRoute.h"
#include "tunnel/tests/fake_tap_util.h"
#include "tunnel/tests/fake_tun_util.h"

namespace {

using plat::FakeRouteTable;
using plat::LinkAddr;
using plat::Route;

uint32_t Ip(const char* s) {
    return inet_addr(s);
}

bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
    for (int waited = 0; !pred(); waited += 2) {
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A log file of wide lines (FF FE, then UTF-16) as UTF-8.
std::string ReadWideLog(const std::string& path) {
    const std::string raw = ReadText(path);
    std::u16string wide;
    for (size_t i = 2; i + 1 < raw.size(); i += 2)
        wide += static_cast<char16_t>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8);
    return KxWideToUtf8(wide.c_str()).c_str();
}

std::vector<uint8_t> Packet(int n, uint8_t tag) {
    std::vector<uint8_t> p(static_cast<size_t>(n), tag);
    p[0] = 0x45;
    return p;
}

// A reader that records packets ('P') and OnProcessTun calls ('X') in order.
class CSequenceReader : public CTunDataReadInterface {
public:
    ~CSequenceReader() override { CKxMemPool::FreeMemList(m_kept); }
    int OnReadTun(CKxMemBuffer* pMem) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events += 'P';
        m_packets.emplace_back(pMem->GetCurPtr(), pMem->GetCurPtr() + pMem->GetRemaining());
        m_kept.push_back(pMem);
        return 1;
    }
    void OnProcessTun() override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events += 'X';
    }
    std::string Events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    size_t Count(char c) {
        std::string e = Events();
        return static_cast<size_t>(std::count(e.begin(), e.end(), c));
    }
    std::vector<std::vector<uint8_t>> Packets() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_packets;
    }

private:
    std::mutex m_lock;
    std::string m_events;
    std::vector<std::vector<uint8_t>> m_packets;
    std::list<CKxMemBuffer*> m_kept;
};

// The device over the fake system, its table in place of the kernel's, its
// installation records and the fake modprobe in a folder of the test's own.
class TapTest : public ::testing::Test {
protected:
    void SetUp() override {
        CqelRoute::GetInstance()->SetRouteTable(&table);
        CQelTun::SetDnsFlush("/bin/true", dir / "no-resolver/");
        WriteText(dir / "modprobe", "#!/bin/sh\necho \"fake modprobe $*\"\nexit 3\n");
        chmod((dir / "modprobe").c_str(), 0755);
        setenv("VELMIO_SYSTEM_PROGRAM_DIRS", dir.path().c_str(), 1);
        log.strCreateLog = KxUtf8ToWide((dir / "crate_tun.txt").c_str());
        log.strLogPlace = KxUtf8ToWide(dir.path().c_str());
    }
    void TearDown() override {
        if (tap) tap->CloseTun();
        tap.reset();
        CqelRoute::GetInstance()->SetRouteTable(nullptr);
        unsetenv("VELMIO_SYSTEM_PROGRAM_DIRS");
    }

    CQelTapWindows& Make(TapSettings settings = {}) {
        tap = std::make_unique<CQelTapWindows>(settings, &system);
        tap->SetInstallLog(log);
        tap->SetOpenErrorReport([this] { ++reports; });
        return *tap;
    }
    // Started with 10.77.0.2 peer 10.77.0.1, global routes.
    void Start(CTunDataReadInterface* pReader) {
        tap->Start(pReader, Ip("10.77.0.2"), Ip("10.77.0.1"), Ip("10.77.0.1"), 0, 1);
    }
    bool WaitRouted() {
        return WaitFor([&] { return tap->IsOpened() == 1; });
    }
    std::vector<Route> OwnRoutes() {
        std::vector<Route> out;
        for (const Route& r : table.Routes())
            if (r.protocol == VELMIO_ROUTE_PROTOCOL) out.push_back(r);
        return out;
    }
    bool HasRoute(const char* dst, int len, const char* gw, int ifindex) {
        for (const Route& r : OwnRoutes())
            if (r.dst == Ip(dst) && r.length == len && r.gateway == Ip(gw) && r.ifindex == ifindex)
                return true;
        return false;
    }

    KxTestDir dir;
    // The readers outlive the device, which the tear-down closes.
    CSequenceReader reader;
    CRecordingReader recorder;
    FakeRouteTable table;
    CFakeTapSystem system{&table};
    TapInstallLog log;
    std::atomic<int> reports{0};
    std::unique_ptr<CKxDebugStack> trace;  // outlives the device
    std::unique_ptr<CQelTapWindows> tap;
};

struct OpenCase {
    const char* name;
    bool netAdmin;
    int nodeState;
    bool makeNodeFixes;
    int openError;
    int reports;   // 148s
    int installs;  // installation records
    bool routed;
};

class TapOpenTest : public TapTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(TapOpenTest, OpenOutcome) {
    const OpenCase& c = GetParam();
    system.bNetAdmin = c.netAdmin;
    system.nNodeState = c.nodeState;
    system.bMakeNodeFixes = c.makeNodeFixes;
    system.nOpenError = c.openError;
    Make();
    Start(&reader);
    if (c.routed) {
        ASSERT_TRUE(WaitRouted());
        EXPECT_TRUE(tap->IsDeviceRunning());
    } else {
        ASSERT_TRUE(WaitFor([&] { return !tap->IsDeviceRunning(); }));
        EXPECT_EQ(0, tap->IsOpened());
    }
    EXPECT_EQ(c.reports, reports.load());
    const std::string records = ReadText(dir / "crate_tun.txt");
    size_t n = 0;
    for (size_t at = records.find("ret:3"); at != std::string::npos; at = records.find("ret:3", at + 1)) ++n;
    EXPECT_EQ(static_cast<size_t>(c.installs), n) << records;
    if (c.installs) {
        EXPECT_NE(std::string::npos, records.find("fake modprobe tun"));
        EXPECT_NE(std::string::npos, records.find(dir / "modprobe"));
        // The node is made only when nothing is there.
        EXPECT_EQ(c.nodeState == -ENOENT ? 1 : 0, system.nMakeNode.load());
        EXPECT_NE(std::string::npos, ReadWideLog(dir / "log.txt").find("tapinstall return 3"));
    }
    if (!c.netAdmin) {
        EXPECT_EQ(0, system.nOpens.load());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TapOpenTest,
    ::testing::Values(OpenCase{"Opens", true, 0, false, 0, 0, 0, true},
                      // No right: reported at once, nothing installed or opened.
                      OpenCase{"NoNetAdmin", false, -ENOENT, true, 0, 1, 0, false},
                      // No facility: installed once, then reported.
                      OpenCase{"MissingStaysMissing", true, -ENOENT, false, 0, 1, 1, false},
                      OpenCase{"WrongNodeStaysWrong", true, -ENODEV, false, 0, 1, 1, false},
                      // The installation brings the facility: opened on the retry.
                      OpenCase{"InstallFixes", true, -ENOENT, true, 0, 0, 1, true},
                      // A facility whose devices cannot be opened: reported, no installation.
                      OpenCase{"OpenRefused", true, 0, false, -EBUSY, 1, 0, false}),
    [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

TEST_F(TapTest, AddressRoutesAndLinkOfAnOpenedDevice) {
    TapSettings settings;
    settings.nMtu = 1400;
    Make(settings);
    uint32_t dns1 = 0, dns2 = 0;
    tap->SetDnsHook([&](uint32_t a, uint32_t b) {
        dns1 = a;
        dns2 = b;
    });
    Start(&reader);
    ASSERT_TRUE(WaitRouted());
    const int idx = system.Index();
    EXPECT_EQ(idx, tap->GetAdapterIndex());
    EXPECT_EQ("velmio0", tap->GetIfName());
    const FakeRouteTable::Link link = table.GetLink(idx);
    EXPECT_TRUE(link.up);
    EXPECT_EQ(1400, link.mtu);
    EXPECT_EQ(1400, tap->GetTapMTU());
    EXPECT_EQ(1, system.nIpv6Off.load());
    ASSERT_EQ(1u, link.addrs.size());
    EXPECT_EQ((LinkAddr{Ip("10.77.0.2"), Ip("10.77.0.1"), 32}), link.addrs[0]);
    EXPECT_EQ(Ip("10.77.0.1"), dns1);
    EXPECT_EQ(0u, dns2);
    // local/32, both halves through the peer; peer/1 is refused (host bits).
    EXPECT_TRUE(HasRoute("10.77.0.2", 32, "10.77.0.1", idx));
    EXPECT_TRUE(HasRoute("0.0.0.0", 1, "10.77.0.1", idx));
    EXPECT_TRUE(HasRoute("128.0.0.0", 1, "10.77.0.1", idx));
    EXPECT_EQ(3u, OwnRoutes().size());
    EXPECT_EQ(u"6.1 ", tap->GetTapVersion());
}

TEST_F(TapTest, RefusedHalvesGiveAFullDefaultRoute) {
    table.SetHook([](FakeRouteTable::Op op, const Route& r) {
        return op == FakeRouteTable::Op::kAdd && r.length == 1 && r.dst == 0 ? -EINVAL : 0;
    });
    Make();
    Start(&reader);
    ASSERT_TRUE(WaitRouted());
    const int idx = system.Index();
    EXPECT_TRUE(HasRoute("0.0.0.0", 0, "10.77.0.1", idx));
    EXPECT_FALSE(HasRoute("128.0.0.0", 1, "10.77.0.1", idx));
}

TEST_F(TapTest, OldAddressesOfAPersistentDeviceAreRemoved) {
    // A device left with an address of its own is cleared before ours goes in.
    Make();
    table.AddLink(41);
    ASSERT_EQ(0, table.SetPointToPoint(41, Ip("192.168.9.9"), 0));
    EXPECT_EQ(0, tap->GetDhcpState(-1));
    EXPECT_EQ(0, tap->GetDhcpState(99));
    EXPECT_EQ(2, tap->GetDhcpState(41));
    Start(&reader);
    ASSERT_TRUE(WaitRouted());
    ASSERT_EQ(41, system.Index());
    const FakeRouteTable::Link link = table.GetLink(41);
    ASSERT_EQ(1u, link.addrs.size());
    EXPECT_EQ(Ip("10.77.0.2"), link.addrs[0].local);
    EXPECT_EQ(1, tap->GetDhcpState(41));
}

TEST_F(TapTest, ReloginMovesTheAddressBeforeTheOldLeavesAndPutsRoutesBack) {
    Make();
    Start(&reader);
    ASSERT_TRUE(WaitRouted());
    const int idx = system.Index();
    // From now on the device must never be without an address.
    std::atomic<size_t> fewest{99};
    table.SetHook([&](FakeRouteTable::Op op, const Route&) {
        if (op == FakeRouteTable::Op::kLink) {
            size_t n = table.GetLink(idx).addrs.size();
            if (n < fewest) fewest = n;
        }
        return 0;
    });
    tap->SetIpConfig(Ip("10.77.1.6"), Ip("10.77.1.5"));
    table.SetHook(nullptr);
    const FakeRouteTable::Link link = table.GetLink(idx);
    ASSERT_EQ(1u, link.addrs.size());
    EXPECT_EQ((LinkAddr{Ip("10.77.1.6"), Ip("10.77.1.5"), 32}), link.addrs[0]);
    EXPECT_GE(fewest.load(), 1u);
    EXPECT_TRUE(HasRoute("10.77.1.6", 32, "10.77.1.5", idx));
    EXPECT_TRUE(HasRoute("0.0.0.0", 1, "10.77.1.5", idx));
    EXPECT_TRUE(HasRoute("128.0.0.0", 1, "10.77.1.5", idx));
    EXPECT_EQ(3u, OwnRoutes().size());
    EXPECT_EQ(Ip("10.77.1.6"), tap->GetLocalIp());
    // The same address again changes nothing.
    const int adds = table.Calls(FakeRouteTable::Op::kAdd);
    tap->SetIpConfig(Ip("10.77.1.6"), Ip("10.77.1.5"));
    EXPECT_EQ(adds, table.Calls(FakeRouteTable::Op::kAdd));
}

TEST_F(TapTest, ADrainOfQueuedPacketsEndsInOneProcessCall) {
    // 70 packets wait before the device opens: 64 in a row, one process
    // call, the other 6, one process call for the read that would block.
    for (int i = 0; i < 70; ++i) {
        std::vector<uint8_t> p = Packet(40 + i, static_cast<uint8_t>(i));
        ASSERT_EQ(static_cast<long>(p.size()), plat::TunWrite(system.StackFd(), p.data(), p.size()));
    }
    Make();
    Start(&reader);
    ASSERT_TRUE(WaitFor([&] { return reader.Count('P') == 70 && reader.Count('X') >= 2; }));
    EXPECT_EQ(std::string(64, 'P') + "X" + std::string(6, 'P') + "X", reader.Events().substr(0, 72));
    const auto packets = reader.Packets();
    for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(static_cast<size_t>(40 + i), packets[static_cast<size_t>(i)].size());
        EXPECT_EQ(i, packets[static_cast<size_t>(i)][1]);
    }
}

TEST_F(TapTest, ReadsLeaveRoomAndCutAtTheLargestRead) {
    Make();
    Start(&recorder);
    ASSERT_TRUE(WaitRouted());
    std::vector<uint8_t> big = Packet(kTapReadMax + 100, 7);
    ASSERT_EQ(static_cast<long>(big.size()), plat::TunWrite(system.StackFd(), big.data(), big.size()));
    ASSERT_TRUE(WaitFor([&] { return recorder.Packets().size() == 1; }));
    EXPECT_EQ(static_cast<size_t>(kTapReadMax), recorder.Packets()[0].size());
    const auto rooms = recorder.Rooms();
    EXPECT_EQ(kTunHeadRoom, rooms[0].first);
    EXPECT_GE(rooms[0].second, kTunTailRoom);
}

TEST_F(TapTest, AQuietDeviceKeepsReading) {
    Make();
    tap->SetReadWaitMs(20);
    Start(&reader);
    ASSERT_TRUE(WaitFor([&] { return reader.Count('X') >= 5; }));
    EXPECT_TRUE(tap->IsDeviceRunning());
    EXPECT_EQ(1, system.nOpens.load());
    std::vector<uint8_t> p = Packet(60, 1);
    ASSERT_EQ(60, plat::TunWrite(system.StackFd(), p.data(), p.size()));
    EXPECT_TRUE(WaitFor([&] { return reader.Count('P') == 1; }));
}

TEST_F(TapTest, ABrokenDeviceIsReopenedAndRoutedAgain) {
    Make();
    Start(&reader);
    ASSERT_TRUE(WaitRouted());
    const int first = system.Index();
    system.BreakDevice();
    ASSERT_TRUE(WaitFor([&] { return system.nOpens.load() == 2 && OwnRoutes().size() == 3; }));
    const int second = system.Index();
    EXPECT_NE(first, second);
    EXPECT_TRUE(HasRoute("0.0.0.0", 1, "10.77.0.1", second));
    // The broken one was closed with its link down.
    EXPECT_EQ(1, system.nCloses.load());
    EXPECT_FALSE(table.GetLink(first).up);
    EXPECT_NE(std::string::npos, ReadWideLog(dir / "log.txt").find("tap error:"));
    std::vector<uint8_t> p = Packet(50, 9);
    ASSERT_EQ(50, plat::TunWrite(system.StackFd(), p.data(), p.size()));
    EXPECT_TRUE(WaitFor([&] { return reader.Count('P') == 1; }));
    EXPECT_EQ(0, reports.load());
}

TEST_F(TapTest, TheWriterWaitsForRoomAndKeepsTheOrder) {
    system.nSendBuffer = 8192;
    // Tracing on: the writer's waits for room show in its thread's list.
    WriteText(dir / "config.ini", "[DEBUG]\nFUNCTIONS=3\n");
    trace = std::make_unique<CKxDebugStack>(KxUtf8ToWide((dir / "config.ini").c_str()),
                                            KxUtf8ToWide((dir / "debug_function.txt").c_str()), 3600000);
    auto waiting = [&] {
        return std::string(trace->BuildDump().c_str()).find("\tdwError == ERROR_IO_PENDING --1 ") !=
               std::string::npos;
    };
    Make().SetTraceStack(trace.get());
    Start(&reader);
    ASSERT_TRUE(WaitRouted());
    // A small send buffer: the writer finds the device full and must wait.
    const int stack = system.StackFd();
    std::list<CKxMemBuffer*> list;
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i) {
        CKxMemBuffer* m = CKxMemPool::NewMem(1000);
        std::vector<uint8_t> p = Packet(1000, static_cast<uint8_t>(i));
        p[2] = static_cast<uint8_t>(i >> 8);
        m->Write(p.data(), 1000);
        m->Rewind();
        list.push_back(m);
    }
    tap->WriteTun(list);
    // The writer fills the device and waits before anything is read.
    EXPECT_TRUE(WaitFor(waiting));
    for (int i = 0; i < kCount; ++i) {
        uint8_t buf[2000];
        long n = plat::TunRead(stack, buf, sizeof buf, 10000);
        ASSERT_EQ(1000, n) << i;
        ASSERT_EQ(i, buf[1] | buf[2] << 8);
    }
    EXPECT_TRUE(WaitFor([&] { return !waiting(); }));
}

TEST_F(TapTest, CloseTunJoinsIdleThreadsAndTakesTheLinkDown) {
    Make();
    Start(&reader);
    ASSERT_TRUE(WaitRouted());
    ASSERT_TRUE(tap->IsWriterRunning());
    const int idx = system.Index();
    const auto t0 = std::chrono::steady_clock::now();
    tap->CloseTun();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The read wait is 3000 ms and the writer waits without limit: only the
    // wake-up ends them this soon.
    EXPECT_LT(ms, 1500);
    EXPECT_FALSE(tap->IsDeviceRunning());
    EXPECT_FALSE(tap->IsWriterRunning());
    EXPECT_FALSE(table.GetLink(idx).up);
    EXPECT_TRUE(OwnRoutes().empty());
    EXPECT_EQ(1, system.nCloses.load());
}

TEST_F(TapTest, CandidatesAndSystemPrograms) {
    Make();
    EXPECT_EQ(2, tap->FindTapAdapter());
    EXPECT_EQ((std::vector<CKxStringW>{u"velmio0", u"velmio%d"}), tap->GetAdapterList());
    EXPECT_EQ(2, tap->ReadConnectionNames());
    system.nNodeState = -ENODEV;
    EXPECT_EQ(0, tap->FindTapAdapter());
    system.nNodeState = 0;
    TapSettings pattern;
    pattern.strName = "vt%d";
    CQelTapWindows other(pattern, &system);
    EXPECT_EQ(1, other.FindTapAdapter());

    // The first folder that holds the program, else the first folder's path.
    KxTestDir a, b;
    WriteText(b / "tool", "#!/bin/sh\n");
    chmod((b / "tool").c_str(), 0755);
    setenv("VELMIO_SYSTEM_PROGRAM_DIRS", (a.path() + ":" + b.path().substr(0, b.path().size() - 1)).c_str(),
           1);
    EXPECT_EQ(KxUtf8ToWide((b / "tool").c_str()), SystemProgramPath(u"tool"));
    EXPECT_EQ(KxUtf8ToWide((a / "none").c_str()), SystemProgramPath(u"none"));
    unsetenv("VELMIO_SYSTEM_PROGRAM_DIRS");
    EXPECT_EQ(u"/usr/sbin/none-such-velmio", SystemProgramPath(u"none-such-velmio"));
}

}  // namespace
