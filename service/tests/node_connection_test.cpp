// Node connections and their manager against the test node server on
// loopback, with the manager's clock under the test's hand; answers are also
// fed straight into OnCmd and checked against hand-written records.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxIocp.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/tests/loopback_util.h"
#include "proto/proSession.h"
#include "service/ProcConfig.h"
#include "service/Settings.h"
#include "kxLib/kxAddr.h"
#include "service/ClientInfo.h"
#include "service/MachineId.h"
#include "service/NodeConnection.h"
#include "service/NodeConnectionS.h"
#include "tests/peer/nodePeer.h"

namespace {

using peer::NodeBehaviour;
using peer::NodeEvent;
using peer::NodeServer;
using peer::NodeStr;
using peer::NodeU32;

// An upper bound in real milliseconds, not a delay: the waits return as soon as their condition
// holds, so the full 20 s pass only when a test is about to fail.
constexpr int kWaitMs = 20000;
// Exactly 64 characters, because OnCmd hands a download pack on only for a hash of that length;
// the "abc" case below shows that a shorter one reaches neither the page nor the downloads.
const char kHash[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One record as the page sender received it. Word(i) reads the little-endian u32 at byte 4 * i, so
// Word(2) takes bytes 8 to 11. It does not check the length: the caller must know that the record
// holds at least i + 1 words.
struct Rec {
    int cmd;
    std::string data;
    uint32_t Word(int i) const {
        uint32_t v = 0;
        // Each byte goes through uint8_t before it is widened. A plain char may be signed, and a
        // byte such as 0x80 would then spread its sign bit over the higher bytes of the result.
        for (int j = 0; j < 4; ++j)
            v |= static_cast<uint32_t>(static_cast<uint8_t>(data[4 * i + j])) << (8 * j);
        return v;
    }
};

// Stands in for the page: worker threads add records through Add while the test thread reads them.
// Of returns a copy made under the lock, so a test can walk the result while more records arrive.
struct Page : kxtest::Signal {
    std::vector<Rec> recs;
    void Add(int cmd, const void* p, int n) {
        // The bytes are copied, since the sender's buffer need not outlive the call. A null p is
        // stored as an empty record whatever n says.
        Change([&] { recs.push_back({cmd, std::string(static_cast<const char*>(p), p ? n : 0)}); });
    }
    std::vector<Rec> Of(int cmd) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Rec> v;
        for (auto& r : recs)
            if (r.cmd == cmd) v.push_back(r);
        return v;
    }
    // Satisfied by n or more records, counted since the list was last cleared. A test that needs
    // an exact number checks the size of Of(cmd) afterwards. The condition walks recs directly, as
    // Of would take the lock itself.
    bool WaitCount(int cmd, size_t n) {
        return WaitFor([&] {
            size_t c = 0;
            for (auto& r : recs) c += r.cmd == cmd ? 1 : 0;
            return c >= n;
        });
    }
};

// Records the addresses the manager asks routes for. They are kept as they come, in network byte
// order, which is why the test compares them with htonl(INADDR_LOOPBACK).
struct FakeRoutes : INodeHostRoutes {
    std::mutex lock;
    std::vector<uint32_t> ips;
    bool AddHostRoute(uint32_t nIp) override {
        std::lock_guard<std::mutex> g(lock);
        ips.push_back(nIp);
        return false;  // as without the right to add routes: logged, the connect goes on
    }
};

// Keeps each pack as hash, seek and a copy of its bytes, so a test can compare them after the
// command's buffer has been freed. checks counts the housekeeping calls, one for each manager
// tick.
struct FakeDownloads : INodeDownloads {
    std::mutex lock;
    std::vector<std::tuple<std::string, int64_t, std::string>> packs;
    int checks = 0;
    void OnPack(const CKxStringA& h, int64_t seek, const void* p, int n) override {
        std::lock_guard<std::mutex> g(lock);
        packs.emplace_back(std::string(h.c_str()), seek, std::string(static_cast<const char*>(p), n));
    }
    void CheckAll() override {
        std::lock_guard<std::mutex> g(lock);
        ++checks;
    }
};

// The using-declaration makes OnIpChange public here, so a test can report an address change by
// calling it, with no change to the machine's network.
class TestManager : public CNodeConnectionS {
public:
    using CNodeConnectionS::OnIpChange;
};

std::string NodeText(const std::string& addr, int id) {
    size_t colon = addr.find(':');
    return "x ip:" + addr.substr(0, colon) + " port:" + addr.substr(colon + 1) + " id:" + std::to_string(id) +
           " key:k area:a type:t end. y";
}

// The payload for SendToNode: the pending key, the request name, then keys and values in turn, so
// kv needs an even length. CancelSendToNode takes the first of these strings alone, and
// SendCachedRequest takes everything after it.
std::string Request(const std::string& key, const std::string& name, const std::vector<std::string>& kv) {
    std::string s = NodeStr(key) + NodeStr(name);
    for (const auto& x : kv) s += NodeStr(x);
    return s;
}

// For kCmd and kHeld events the value compared is the command number: 4 for a DB command, 5 for a
// speed test.
bool Is(const NodeEvent& e, NodeEvent::Kind k, uint32_t v) {
    return e.kind == k && e.nValue == v;
}

// Runs a manager against a node server on loopback. The manager's time comes from clock, its page
// records go to page, and its routes and packs go to the fakes, so a test can drive one side and
// look at the other. Time stands still unless the test moves it, which is what makes the exact
// delays and limits below testable.
class NodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        PRO_SetDefaultClientType(1);
        PRO_SetDefaultLang("en");
        ASSERT_EQ(1, CKxIocp::GetInstance()->Create(3));
        // Points the program's home at this test's own folder: the crash log and configuration
        // files the tests write under dir are the ones the code then reads.
        setenv("VELMIO_HOME", dir.path().c_str(), 1);
        mgr = new TestManager();
        // clock is atomic because worker threads read it through this function while the test
        // thread moves it.
        mgr->SetClock([this] { return clock.load(); });
        mgr->SetPageSender([this](int c, const void* p, int n) { page.Add(c, p, n); });
        mgr->SetHostRoutes(&routes);
        mgr->SetDownloads(&downloads);
        ASSERT_EQ(0, server.Start());
        addr = server.Address();
    }
    // The order matters. Connections hold a plain pointer to the manager, so it may be deleted
    // only when none is left: shut down, stop the server, wait until the live count is zero, then
    // delete. The wait runs on the steady clock because the test's own clock does not advance by
    // itself. A count above zero at the end fails the test as a leaked reference.
    void TearDown() override {
        mgr->Shutdown();
        server.Stop();
        auto until = std::chrono::steady_clock::now() + kxtest::kWait;
        while (CKxCheckNewCount<CKxIocpTcp>::GetLiveCount() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(0u, CKxCheckNewCount<CKxIocpTcp>::GetLiveCount());
        delete mgr;
        unsetenv("VELMIO_HOME");
    }
    // Counts every such event the server has recorded so far, not just new ones. Callers therefore
    // ask for 1, then 2, then 3, or take a count first and wait for that count plus one.
    bool WaitHeld(uint32_t cmd, size_t n) {
        return WaitUntil([&] {
            return server.CountEvents([&](const NodeEvent& e) { return Is(e, NodeEvent::kHeld, cmd); }) >= n;
        });
    }
    size_t CmdCount(const std::string& name) {
        return server.CountEvents(
            [&](const NodeEvent& e) { return e.kind == NodeEvent::kCmd && e.strName == name; });
    }
    // Polls every 2 ms in real time and tests f before the deadline, so a condition that already
    // holds returns at once. f runs on the test thread and has to do its own locking.
    template <class F>
    bool WaitUntil(F f) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!f()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void RunPendingCase(int64_t age, bool sent);
    // The DB node chosen and ready (130 with 1).
    void MakeReady(int id = 7) {
        // A ready record left from earlier in the same test also satisfies this wait, so a second
        // readiness has to be awaited through ReadyCount instead. The condition reads page.recs
        // directly because Of would take the page's lock again.
        mgr->SetDbNode(NodeText(addr, id).c_str());
        ASSERT_TRUE(page.WaitFor([&] {
            for (auto& r : page.recs)
                if (r.cmd == kPageCmdDbState && r.Word(2) == 1) return true;
            return false;
        }));
    }
    // Word 2 of a DB state record is 1 once the node is ready and 0xFFFFFFFF before that. Callers
    // compare with "at least", as one readiness can be reported twice.
    size_t ReadyCount() {
        size_t n = 0;
        for (auto& r : page.Of(kPageCmdDbState)) n += r.Word(2) == 1 ? 1 : 0;
        return n;
    }

    KxTestDir dir;
    std::atomic<int64_t> clock{1000000};
    Page page;
    FakeRoutes routes;
    FakeDownloads downloads;
    NodeServer server;
    // Owned by the fixture, but deleted by hand in TearDown, because it must go after the last
    // connection and before the fakes and the clock it calls into.
    TestManager* mgr = nullptr;
    std::string addr;
};

// Ages one waiting request by exactly age ms before the DB node becomes ready. req_one is made at
// 1000000 and req_two replaces it under the same key at 1000001. With age 4999 the readiness comes
// at 1005000: req_two is 4999 ms old and goes out, while a time kept from req_one would make it
// 5000 and drop it. So the case also shows that a replacement renews the time.
void NodeTest::RunPendingCase(int64_t age, bool sent) {
    std::string r1 = Request("key", "req_one", {"a", "1"});
    std::string r2 = Request("key", "req_two", {"a", "2"});
    std::string r3 = Request("gone", "req_cancelled", {});
    mgr->SendToNode(r1.data(), static_cast<int>(r1.size()));
    mgr->SendToNode(r3.data(), static_cast<int>(r3.size()));
    clock += 1;
    mgr->SendToNode(r2.data(), static_cast<int>(r2.size()));
    std::string cancel = NodeStr("gone");
    mgr->CancelSendToNode(cancel.data(), static_cast<int>(cancel.size()));
    // Three requests were made under two keys; the replacement keeps "key" at one entry and the
    // cancel removes "gone".
    EXPECT_EQ(1u, mgr->PendingCount());
    NodeBehaviour b;
    // The server keeps the readiness probe unanswered, which gives the test a point where the
    // clock can be moved between the choice of the node and its readiness.
    b.bHoldDb = true;
    server.SetBehaviour(b);
    mgr->SetDbNode(NodeText(addr, 3).c_str());
    ASSERT_TRUE(WaitHeld(4, 1));  // the readiness probe
    clock += age;
    // Holding is switched off before the release, so that the requests that follow the readiness
    // are not held in their turn.
    server.SetBehaviour(NodeBehaviour());
    server.Release();
    ASSERT_TRUE(WaitUntil([&] { return ReadyCount() >= 1; }));
    // A request now goes straight out, behind any resent one.
    std::string r4 = Request("k4", "req_after", {});
    mgr->SendToNode(r4.data(), static_cast<int>(r4.size()));
    // Commands arrive in the order they were sent on the one connection. Once req_after is here, a
    // resent request would already have been counted, so the zero counts below are final and not
    // merely early.
    ASSERT_TRUE(WaitUntil([&] { return CmdCount("req_after") == 1; }));
    EXPECT_EQ(0u, CmdCount("req_one"));
    EXPECT_EQ(0u, CmdCount("req_cancelled"));
    EXPECT_EQ(sent ? 1u : 0u, CmdCount("req_two"));
    EXPECT_EQ(0u, mgr->PendingCount());
}

// ---- probes ------------------------------------------------------------------

TEST_F(NodeTest, ProbeDelayIsTheLesserOfTwoAndLaterProbesAreCappedByTheFirst) {
    // Holding each speed reply lets the clock fix its delay exactly: 30 ms for the first and 20 ms
    // for the second. The result is reported after the second, as the lesser of the two.
    NodeBehaviour b;
    b.bHoldSpeed = true;
    b.nSpeed[0] = 1, b.nSpeed[1] = 2, b.nSpeed[2] = 3, b.nSpeed[3] = 4;
    server.SetBehaviour(b);
    mgr->StartNode(NodeText(addr, 42).c_str());
    ASSERT_TRUE(WaitHeld(5, 1));
    clock += 30;
    server.Release(5);
    ASSERT_TRUE(WaitHeld(5, 2));
    clock += 20;
    server.Release(5);
    ASSERT_TRUE(page.WaitCount(kPageCmdNodeResult, 1));
    auto r = page.Of(kPageCmdNodeResult);
    ASSERT_EQ(1u, r.size());
    // A node result record is four words: the tag, the node's id, the delay in ms (0xFFFFFFFF for
    // a failure) and a last word, which is 0 here.
    EXPECT_EQ(kNodeRecordTag, r[0].Word(0));
    EXPECT_EQ(42u, r[0].Word(1));
    EXPECT_EQ(20u, r[0].Word(2));
    EXPECT_EQ(0u, r[0].Word(3));

    auto conn = mgr->GetConnection(CKxStringA(addr.c_str()));
    ASSERT_TRUE(conn);
    uint32_t v[4];
    conn->GetSpeedValues(v);
    EXPECT_EQ(4u, v[3]);
    // A later probe of 50 ms reports the first reply's 30; its flag 7
    // carries no values, so they stay.
    b.nSpeedFlag = 7;
    server.SetBehaviour(b);
    conn->SendSpeedTest();
    ASSERT_TRUE(WaitHeld(5, 3));
    clock += 50;
    server.Release(5);
    ASSERT_TRUE(page.WaitCount(kPageCmdNodeResult, 2));
    // The lesser of 50 and the first reply's 30. The 20 of the second probe does not count as the
    // cap; if it did, this would read 20.
    EXPECT_EQ(30u, page.Of(kPageCmdNodeResult)[1].Word(2));
    conn->GetSpeedValues(v);
    EXPECT_EQ(1u, v[0]);
    EXPECT_EQ(4u, v[3]);
}

TEST_F(NodeTest, FrozenClockGivesZeroOnEveryFreshConnection) {
    // The send time is taken before the probe leaves: a reply handled
    // before SendCmd returns still measures from the right time.
    clock = 5000000000000;
    // Many connections are made because the order of the reply and the return from the send varies
    // from run to run. With the clock frozen the only right delay is 0, while a send time still
    // unset would give 5000000000000 or a truncated part of it.
    std::vector<CKxAutoReleaseT<CNodeConnection>> conns;
    for (int i = 0; i < 200; ++i) {
        conns.emplace_back(new CNodeConnection(mgr));
        ASSERT_TRUE(conns.back()->Connect(CKxStringA(addr.c_str())));
    }
    for (auto& c : conns) {
        // -1 means not yet measured, so the wait ends with the first result, whatever it is.
        ASSERT_TRUE(WaitUntil([&] { return c->GetDelay() != -1; }));
        EXPECT_EQ(0, c->GetDelay());
        EXPECT_EQ(0, c->GetPingFirst());
    }
}

TEST_F(NodeTest, StraySpeedReplyGivesNothing) {
    mgr->StartNode(NodeText(addr, 3).c_str());
    ASSERT_TRUE(page.WaitCount(kPageCmdNodeResult, 1));
    // A reply to no open probe, with 9 in all four values. Taking it would add a second result
    // record and change the first speed value from 100 to 9.
    server.SendRaw(5, std::string(1, '\x0a') + NodeU32(9) + NodeU32(9) + NodeU32(9) + NodeU32(9));
    // A DB frame behind it on the same stream: once its 119 is here, the
    // stray reply has been handled.
    server.SendRaw(4, NodeU32(0) + NodeStr("marker") + std::string(1, '\0'));
    ASSERT_TRUE(page.WaitCount(kPageCmdDbAnswer, 1));
    EXPECT_EQ(1u, page.Of(kPageCmdNodeResult).size());
    uint32_t v[4];
    mgr->GetConnection(CKxStringA(addr.c_str()))->GetSpeedValues(v);
    EXPECT_EQ(100u, v[0]);
}

// ---- answers into OnCmd ----------------------------------------------------------

struct AnswerCase {
    const char* name;
    int cmd;
    std::string payload;
    int pageCmd;         // 0: nothing reaches the page
    std::string record;  // the record expected
    int packs;           // packs handed to the downloads
};

// The payload of a command 4 answer: a u32, the name, a one-byte pair count and the strings. kv
// must have an even length and at most 255 pairs, or the count byte no longer matches what
// follows. The u32 in front does not appear in the page's record, which starts at the name.
std::string Db(const std::string& name, const std::vector<std::string>& kv) {
    std::string s = NodeU32(5) + NodeStr(name) + std::string(1, static_cast<char>(kv.size() / 2));
    for (const auto& x : kv) s += NodeStr(x);
    return s;
}

// The payload of a command 6 answer. len is given apart from data so that a case can claim more
// than it carries, as the one with 10 claimed and the 4 bytes of "PACK" does.
std::string Stream(const std::string& name, const std::vector<std::string>& kv, uint32_t len,
                   const std::string& data) {
    std::string s = NodeU32(5) + NodeStr(name) + std::string(1, '\x09') +
                    std::string(1, static_cast<char>(kv.size() / 2));
    for (const auto& x : kv) s += NodeStr(x);
    return s + NodeU32(len) + data;
}

TEST_F(NodeTest, AnswersReachThePageAsHandWrittenRecords) {
    // Longer than the 65535 a two-byte length can hold, so the record must use the long form: FF
    // FF, then the length as a u32.
    const std::string big(70000, 'j');
    const std::string dl0 = std::string("{\"sha256\":\"") + kHash + "\",\"ret\":0,\"seek\":4097}";
    const std::string dl1 = std::string("{\"sha256\":\"") + kHash + "\",\"ret\":1,\"seek\":0}";
    const std::string dlShort = "{\"sha256\":\"abc\",\"ret\":0,\"seek\":0}";
    // The expected records are spelled out by hand rather than made by the code under test. The
    // readiness cases differ in their context value alone: one value is the manager's own probe
    // and is kept from the page, another is passed on. An overclaimed length still gives the page
    // its record, with data length 0, but no pack goes to the downloads.
    const std::vector<AnswerCase> cases = {
        {"no pairs", 4, Db("n", {}), 119, NodeStr("n"), 0},
        {"doubled key keeps its place", 4, Db("n", {"a", "1", "b", "2", "a", "3"}), 119,
         NodeStr("n") + NodeStr("a") + NodeStr("3") + NodeStr("b") + NodeStr("2"), 0},
        {"70000-byte json in the long form", 4, Db("n", {"json", big}), 119,
         NodeStr("n") + NodeStr("json") + "\xFF\xFF" + NodeU32(70000) + big, 0},
        {"readiness name with another context", 4, Db(kQrcodeCmd, {"json", "{\"context\":\"1\"}"}), 119,
         NodeStr(kQrcodeCmd) + NodeStr("json") + NodeStr("{\"context\":\"1\"}"), 0},
        {"readiness reply", 4, Db(kQrcodeCmd, {"json", "{\"context\":\"81709394\"}"}), 0, "", 0},
        {"readiness reply on 6", 6, Stream(kQrcodeCmd, {"json", "{\"context\":\"81709394\"}"}, 0, ""), 0, "",
         0},
        {"stream", 6, Stream("s", {"k", "v"}, 3, "xyz"), 120,
         NodeStr("s") + NodeU32(1) + NodeStr("k") + NodeStr("v") + NodeU32(3) + "xyz", 0},
        {"download ret 0", 6, Stream(kDownloadCmd, {"json", dl0}, 4, "PACK"), 120,
         NodeStr(kDownloadCmd) + NodeU32(1) + NodeStr("json") + NodeStr(dl0) + NodeU32(4) + "PACK", 1},
        {"download ret 1", 6, Stream(kDownloadCmd, {"json", dl1}, 0, ""), 120,
         NodeStr(kDownloadCmd) + NodeU32(1) + NodeStr("json") + NodeStr(dl1) + NodeU32(0), 0},
        {"download hash not 64 characters", 6, Stream(kDownloadCmd, {"json", dlShort}, 4, "PACK"), 0, "", 0},
        {"overclaimed length carries no data", 6, Stream(kDownloadCmd, {"json", dl0}, 10, "PACK"), 120,
         NodeStr(kDownloadCmd) + NodeU32(1) + NodeStr("json") + NodeStr(dl0) + NodeU32(0), 0},
    };
    // Each case gets a new connection that has no socket. OnCmd runs on this thread, so the
    // records and packs are there when it returns and need neither a wait nor a lock.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page.recs.clear();
        downloads.packs.clear();
        CKxAutoReleaseT<CNodeConnection> conn(new CNodeConnection(mgr));
        BUF* b = BUF_New(static_cast<int>(c.payload.size()));
        memcpy(BUF_Data(b), c.payload.data(), c.payload.size());
        conn->OnCmd(static_cast<uint8_t>(c.cmd), b);
        // The caller keeps ownership of the buffer across OnCmd, so it is freed here, whatever the
        // command was.
        BUF_Free(b);
        // An answer counts as one even when nothing reaches the page, as with the readiness
        // replies and the short hash.
        EXPECT_TRUE(conn->HasAnswered());
        if (c.pageCmd == 0) {
            EXPECT_TRUE(page.recs.empty());
        } else {
            ASSERT_EQ(1u, page.recs.size());
            EXPECT_EQ(c.pageCmd, page.recs[0].cmd);
            EXPECT_EQ(c.record, page.recs[0].data);
        }
        ASSERT_EQ(static_cast<size_t>(c.packs), downloads.packs.size());
        if (c.packs) {
            EXPECT_EQ(kHash, std::get<0>(downloads.packs[0]));
            EXPECT_EQ(4097, std::get<1>(downloads.packs[0]));  // raw: the downloads refuse an odd one
            EXPECT_EQ("PACK", std::get<2>(downloads.packs[0]));
        }
    }
}

// ---- requests against hand-written frames ---------------------------------------

// The payloads of the command frames a connection sends to a raw listener.
class RawNode {
public:
    // Connects before accepting: the kernel completes the handshake from the listener's queue, so
    // one thread can do both. The check is an EXPECT because an ASSERT returns from its function,
    // which a constructor does not allow.
    explicit RawNode(CNodeConnectionS* mgr) : conn(new CNodeConnection(mgr)) {
        const sockaddr_in& a = l.Addr();
        char text[64];
        snprintf(text, sizeof text, "127.0.0.1:%u", ntohs(a.sin_port));
        EXPECT_TRUE(conn->Connect(CKxStringA(text)));
        fd = l.Accept();
    }
    ~RawNode() {
        conn->CloseSocket();
        if (fd >= 0) close(fd);
        PRO_Free(recv);
    }
    // The next command frame other than a speed test.
    bool Next(uint8_t* cmd, std::string* payload) {
        // Frames already received are unpacked before more is read, since one receive may carry
        // several. Bytes are collected in hello until a session can be made from them, and every
        // try starts again at the first byte, so a hello split across receives still works.
        // PRO_UnPackCmd gives 0 for a whole frame, a negative value for an error and a positive
        // one when more bytes are needed.
        BUF* b = BUF_New(0);
        char buf[65536];
        for (;;) {
            if (recv) {
                int r = PRO_UnPackCmd(recv, cmd, b);
                if (r == 0) {
                    // The connection sends speed tests of its own accord, so they can stand before
                    // any request the test is waiting for.
                    if (*cmd == 5) continue;
                    payload->assign(reinterpret_cast<char*>(BUF_Data(b)), BUF_Len(b));
                    BUF_Free(b);
                    return true;
                }
                if (r < 0) break;
            }
            long n = plat::Recv(fd, buf, sizeof buf, false);
            if (n <= 0) break;
            if (!recv) {
                hello.append(buf, n);
                int res = 0;
                recv = PRO_FromBuffer(nullptr, hello.data(), static_cast<int>(hello.size()), &res);
            } else {
                PRO_RecvData(recv, buf, static_cast<int>(n));
            }
        }
        BUF_Free(b);
        return false;
    }

    kxtest::Listener l;
    CKxAutoReleaseT<CNodeConnection> conn;
    int fd = -1;
    PRO_SESSION* recv = nullptr;
    std::string hello;
};

TEST_F(NodeTest, RequestFramesMatchHandWrittenBytes) {
    RawNode raw(mgr);
    // Connect returns before the connection is established, and the requests below need it open.
    ASSERT_TRUE(WaitUntil([&] { return raw.conn->IsConnected(); }));
    NodePairs pairs;
    // In a request the pair count stands before the name, while in a DB answer it comes after it.
    // 0xFF is 255, the most that one byte can count; 256 pairs would wrap to 0, hence the refusal
    // below.
    std::string expected4 = NodeU32(0) + std::string(1, '\xFF') + NodeStr("big");
    for (int i = 0; i < 255; ++i) {
        // 65535 is 0xFFFF, the same two bytes that open the long form of a string, so this value
        // sits right where the short form stops being usable.
        std::string v = i == 0 ? std::string(65535, 'v') : std::to_string(i);
        pairs.emplace_back(CKxStringA(std::to_string(i).c_str()),
                           CKxStringA(v.c_str(), static_cast<int>(v.size())));
        expected4 += NodeStr(std::to_string(i)) + NodeStr(v);
    }
    ASSERT_TRUE(raw.conn->SendDbCmd("big", 0, pairs));
    uint8_t cmd = 0;
    std::string got;
    ASSERT_TRUE(raw.Next(&cmd, &got));
    EXPECT_EQ(4, cmd);
    EXPECT_EQ(expected4.size(), got.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print more than 65000 bytes twice;
    // the size check above gives the first hint instead.
    EXPECT_TRUE(expected4 == got);

    NodePairs two = {{"a", "b"}};
    ASSERT_TRUE(raw.conn->SendStreamCmd("st", 0, 1, two, "DATA", 4));
    ASSERT_TRUE(raw.Next(&cmd, &got));
    EXPECT_EQ(6, cmd);
    EXPECT_EQ(NodeU32(0) + std::string(1, '\x01') + NodeStr("st") + std::string(1, '\x01') + NodeStr("a") +
                  NodeStr("b") + NodeU32(4) + "DATA",
              got);

    // 256 pairs do not fit the count: refused, nothing sent.
    pairs.emplace_back("x", "y");
    EXPECT_FALSE(raw.conn->SendDbCmd("big", 0, pairs));

    // A cached request ends at an empty key.
    std::string req = NodeStr("q") + NodeStr("k1") + NodeStr("v1") + NodeStr("") + NodeStr("v2") +
                      NodeStr("k3") + NodeStr("v3");
    ASSERT_TRUE(raw.conn->SendCachedRequest(req.data(), static_cast<int>(req.size())));
    ASSERT_TRUE(raw.Next(&cmd, &got));
    // The count is 1: k1 is taken, the empty key ends the reading, and k3 behind it is not sent
    // even though it is well formed.
    EXPECT_EQ(NodeU32(0) + std::string(1, '\x01') + NodeStr("q") + NodeStr("k1") + NodeStr("v1"), got);
}

// ---- hello and connect failures -------------------------------------------------------

TEST_F(NodeTest, HelloCarriesTheClientIdentity) {
    mkdir((dir / "config").c_str(), 0755);
    const int fillers[4] = {7, 7, 7, 7};
    WriteText(dir / "config/" + std::string(CProcConfig::GetConfigFileName("langs").c_str()),
              CProcConfig::BuildStoredFile("de", fillers));
    WriteText(dir / "product_uuid", "4c4c4544-0038-3510-8051-b4c04f4e4d32\n");
    mkdir((dir / "net").c_str(), 0755);
    // The sources must be set and their files written before InitClientInfo reads them, and that
    // must come before StartNode, whose connection sends the hello. The stored UUID is in lower
    // case with a newline, while the hello must carry it in upper case without one.
    SetMachineIdSources((dir / "product_uuid").c_str(), (dir / "net/").c_str());
    InitClientInfo();
    mgr->StartNode(NodeText(addr, 1).c_str());
    NodeEvent e;
    ASSERT_TRUE(
        server.WaitEvent([](const NodeEvent& x) { return x.kind == NodeEvent::kHello; }, kWaitMs, &e));
    EXPECT_EQ((std::vector<std::string>{"de", std::to_string(GetProcessUserId()), "1",
                                        "4C4C4544-0038-3510-8051-B4C04F4E4D32", GetChannel().c_str(),
                                        "23.07.27.51", IpToString(GetLocalIp(0))}),
              e.vtFields);
    SetMachineIdSources("", "");
    PRO_SetDefaultLang("en");
}

TEST_F(NodeTest, BadHelloOrCloseAtAcceptIsAConnectFailure) {
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode == 0 ? "bad hello" : "close at accept");
        // Records of the first round would end the second round's loop at once. The ids 10 and 11
        // likewise keep the two results apart.
        page.recs.clear();
        NodeBehaviour b;
        b.bBadHello = mode == 0;
        b.bCloseAtAccept = mode == 1;
        server.SetBehaviour(b);
        mgr->StartNode(NodeText(addr, 10 + mode).c_str());
        // Each failure is counted; the third reports -1.
        for (int i = 0; i < 60 && page.Of(kPageCmdNodeResult).empty(); ++i) {
            clock += 1000;
            mgr->OnTimeOut(clock.load());
            // The failures are reported by worker threads in real time, while retries depend on
            // the test's clock. The short sleep lets a report arrive between two ticks.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        auto r = page.Of(kPageCmdNodeResult);
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(static_cast<uint32_t>(10 + mode), r[0].Word(1));
        EXPECT_EQ(0xFFFFFFFFu, r[0].Word(2));
        // Ends the test of this address, so the next round starts it afresh rather than meeting
        // the failures already counted.
        mgr->FinishNode(NodeText(addr, 10 + mode).c_str());
    }
}

// ---- the manager ------------------------------------------------------------------------

TEST_F(NodeTest, StartNodeReportsAndTheDbAddressAnswersAtOnce) {
    mgr->StartNode(NodeText(addr, 5).c_str());
    ASSERT_TRUE(page.WaitCount(kPageCmdNodeResult, 1));
    EXPECT_EQ(5u, page.Of(kPageCmdNodeResult)[0].Word(1));
    // The clock has not moved since the probe was sent, so the measured delay is exactly 0.
    EXPECT_EQ(0u, page.Of(kPageCmdNodeResult)[0].Word(2));
    EXPECT_EQ(1, mgr->HostCount("127.0.0.1"));
    {
        std::lock_guard<std::mutex> g(routes.lock);
        ASSERT_EQ(1u, routes.ips.size());
        EXPECT_EQ(htonl(INADDR_LOOPBACK), routes.ips[0]);
    }
    MakeReady(8);
    const size_t accepted = server.AcceptCount();
    mgr->StartNode(NodeText(addr, 9).c_str());
    auto r = page.Of(kPageCmdNodeResult);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(9u, r.back().Word(1));
    // The DB node's known delay is reported under the new id 9. The unchanged accept count below
    // shows that no second connection was made for it.
    EXPECT_EQ(static_cast<uint32_t>(mgr->GetDbDelay()), r.back().Word(2));
    EXPECT_EQ(accepted, server.AcceptCount());
    // FinishNode keeps the DB node.
    mgr->FinishNode(NodeText(addr, 8).c_str());
    EXPECT_TRUE(mgr->HasNode(CKxStringA(addr.c_str())));
    EXPECT_TRUE(mgr->GetDbConnection()->IsConnected());
}

TEST_F(NodeTest, HangingConnectFailsThreeTimesThenReportsMinusOne) {
    // A listener with backlog 0 whose one slot is taken: later connects hang.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(lfd, 0));
    socklen_t len = sizeof a;
    // The socket was bound to port 0, so the kernel chose the port; it is read back here for the
    // connects that follow.
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int slot = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(slot, reinterpret_cast<sockaddr*>(&a), sizeof a));
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{probe, POLLOUT, 0};
    // A result within 300 ms means that the extra connect was settled at once. The test depends on
    // connects that hang, so it is skipped in that case.
    if (poll(&p, 1, 300) != 0) {
        close(probe), close(slot), close(lfd);
        GTEST_SKIP() << "connects to a full listener do not hang on this kernel";
    }
    close(probe);
    const std::string hang = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    mgr->StartNode(NodeText(hang, 77).c_str());
    int ticks = 0;
    for (; ticks < 40 && page.Of(kPageCmdNodeResult).empty(); ++ticks) {
        clock += 1000;
        // No real waiting is needed here: a hanging connect is given up by the manager's own clock
        // rule, so ticks alone drive all three failures.
        mgr->OnTimeOut(clock.load());
    }
    auto r = page.Of(kPageCmdNodeResult);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(77u, r[0].Word(1));
    EXPECT_EQ(0xFFFFFFFFu, r[0].Word(2));
    EXPECT_GE(ticks, 4);  // the first error only after 4 s
    // Five more seconds are longer than the 4 s a connect is given, so a further try would show up
    // as a connection or as a second record.
    for (int i = 0; i < 5; ++i) {
        clock += 1000;
        mgr->OnTimeOut(clock.load());
    }
    EXPECT_FALSE(mgr->GetConnection(CKxStringA(hang.c_str())));  // no more tries
    EXPECT_EQ(1u, page.Of(kPageCmdNodeResult).size());
    close(slot);
    close(lfd);
}

// Requests made before any DB node wait; the second of a key replaces the
// first, a cancelled one goes, and at the readiness only those younger
// than 5000 ms go out.
TEST_F(NodeTest, PendingRequestYoungerThan5000msIsSentAtReadiness) {
    RunPendingCase(4999, true);
}

TEST_F(NodeTest, PendingRequestOf5000msIsDroppedAtReadiness) {
    RunPendingCase(5000, false);
}

TEST_F(NodeTest, PendingKeysAreBoundedAndExpireOnTheTick) {
    for (int i = 0; i < 10000; ++i) {
        std::string r = Request("k" + std::to_string(i), "n", {});
        mgr->SendToNode(r.data(), static_cast<int>(r.size()));
        // One millisecond per 100 keys, so the keys are at most 100 ms apart. After 4000 ms more
        // even the oldest is at most 4100 ms old and all stay; another 1000 ms makes the newest
        // exactly 5000 ms old, and all go.
        if (i % 100 == 0) clock += 1;
    }
    EXPECT_EQ(kPendingMaxKeys, mgr->PendingCount());
    // k0 was pushed out by later keys, so cancelling it changes nothing. k9999 is still waiting,
    // so its cancel lowers the count by one: the limit drops the oldest and keeps the newest.
    std::string newest = NodeStr("k9999"), oldest = NodeStr("k0");
    mgr->CancelSendToNode(oldest.data(), static_cast<int>(oldest.size()));
    EXPECT_EQ(kPendingMaxKeys, mgr->PendingCount());
    mgr->CancelSendToNode(newest.data(), static_cast<int>(newest.size()));
    EXPECT_EQ(kPendingMaxKeys - 1, mgr->PendingCount());
    clock += 4000;
    mgr->OnTimeOut(clock.load());
    EXPECT_EQ(kPendingMaxKeys - 1, mgr->PendingCount());
    clock += 1000;
    mgr->OnTimeOut(clock.load());
    EXPECT_EQ(0u, mgr->PendingCount());
    EXPECT_EQ(2, downloads.checks);  // the downloads' housekeeping runs on every tick
}

TEST_F(NodeTest, DbStateEachTickUntilReadyReprobeAndSilentNodeDropped) {
    NodeBehaviour b;
    b.bHoldDb = true;
    // The server answers two speed probes, enough for the first measure, and then falls silent,
    // which the last part of the test needs.
    b.nSpeedAnswers = 2;
    server.SetBehaviour(b);
    mgr->SetDbNode(NodeText(addr, 21).c_str());
    ASSERT_TRUE(WaitHeld(4, 1));
    ASSERT_GE(mgr->GetDbDelay(), 0);
    // Each tick before the readiness sends one state record with -1, so two ticks give exactly
    // two.
    mgr->OnTimeOut(clock.load());
    mgr->OnTimeOut(clock.load());
    auto st = page.Of(kPageCmdDbState);
    ASSERT_EQ(2u, st.size());
    EXPECT_EQ(21u, st[0].Word(1));
    EXPECT_EQ(0xFFFFFFFFu, st[1].Word(2));
    b.bHoldDb = false;
    server.SetBehaviour(b);
    server.Release();
    ASSERT_TRUE(WaitUntil([&] { return ReadyCount() >= 1; }));
    // No more -1 once ready (the readiness may be answered twice when the
    // choice and the measure cross).
    auto minusOnes = [&] {
        size_t n = 0;
        for (auto& r : page.Of(kPageCmdDbState)) n += r.Word(2) == 0xFFFFFFFFu ? 1 : 0;
        return n;
    };
    const size_t before = minusOnes();
    mgr->OnTimeOut(clock.load());
    EXPECT_EQ(before, minusOnes());

    // Re-probe after 60 s; this node no longer answers it.
    const size_t speeds = server.CountEvents([](const NodeEvent& e) { return Is(e, NodeEvent::kCmd, 5); });
    // Both limits are strict. At exactly 60000 ms no new probe goes out, at 60001 it does. From
    // then on the node is kept at exactly 15000 ms without a reply and dropped at 15001, after
    // which its id reads 0.
    clock += 60000;
    mgr->OnTimeOut(clock.load());
    EXPECT_EQ(speeds, server.CountEvents([](const NodeEvent& e) { return Is(e, NodeEvent::kCmd, 5); }));
    clock += 1;
    mgr->OnTimeOut(clock.load());
    ASSERT_TRUE(WaitUntil([&] {
        return server.CountEvents([](const NodeEvent& e) { return Is(e, NodeEvent::kCmd, 5); }) == speeds + 1;
    }));
    clock += 15000;
    mgr->OnTimeOut(clock.load());
    EXPECT_EQ(21u, mgr->GetDbNodeId());
    clock += 1;
    mgr->OnTimeOut(clock.load());
    EXPECT_EQ(0u, mgr->GetDbNodeId());
    EXPECT_FALSE(mgr->GetDbConnection());
}

TEST_F(NodeTest, LanguageChangeReconnectsAndAWaitingRequestFollowsTheNewReadiness) {
    MakeReady(4);
    NodeBehaviour b;
    b.bHoldSpeed = true;
    b.bHoldDb = true;
    server.SetBehaviour(b);
    // WaitHeld counts from the start of the server, so the number held so far is the base for the
    // two probes of the new socket.
    const size_t heldSpeeds =
        server.CountEvents([](const NodeEvent& e) { return Is(e, NodeEvent::kHeld, 5); });
    PRO_SetDefaultLang("fr");
    mgr->ReconnectDb();
    // Made while the new socket is not measured: it waits.
    std::string r = Request("key", "req_meanwhile", {});
    mgr->SendToNode(r.data(), static_cast<int>(r.size()));
    EXPECT_EQ(1u, mgr->PendingCount());
    NodeEvent e;
    ASSERT_TRUE(server.WaitEvent(
        [](const NodeEvent& x) {
            return x.kind == NodeEvent::kHello && !x.vtFields.empty() && x.vtFields[0] == "fr";
        },
        kWaitMs, &e));
    // The 4 s rule does not drop the new socket: its start was renewed.
    clock += 3999;
    mgr->OnTimeOut(clock.load());
    EXPECT_EQ(4u, mgr->GetDbNodeId());
    ASSERT_TRUE(WaitHeld(5, heldSpeeds + 1));
    server.Release(5);
    ASSERT_TRUE(WaitHeld(5, heldSpeeds + 2));
    server.Release(5);
    ASSERT_TRUE(WaitHeld(4, 1));  // measured: the readiness probe
    // Being measured is not enough: the request waits until the readiness probe has been answered,
    // and that probe is still held here.
    EXPECT_EQ(0u, CmdCount("req_meanwhile"));
    server.SetBehaviour(NodeBehaviour());
    server.Release();
    ASSERT_TRUE(WaitUntil([&] { return CmdCount("req_meanwhile") == 1; }));
    EXPECT_GE(ReadyCount(), 2u);
    PRO_SetDefaultLang("en");
}

TEST_F(NodeTest, StaleReportsChangeNothing) {
    mgr->StartNode(NodeText(addr, 1).c_str());
    ASSERT_TRUE(page.WaitCount(kPageCmdNodeResult, 1));
    CKxAutoReleaseT<CNodeConnection> old = mgr->GetConnection(CKxStringA(addr.c_str()));
    MakeReady(1);
    mgr->StartNode(NodeText(addr, 1).c_str());  // the DB address: no new connection
    // A replaced test connection of the same address.
    CKxAutoReleaseT<CNodeConnection> stale(new CNodeConnection(mgr));
    // stale was made for this manager but never became its test or DB connection. Its result of
    // 999 and its error must therefore add no record and leave the DB node in place.
    const size_t n = page.Of(kPageCmdNodeResult).size();
    mgr->OnPingResult(stale.Get(), 999);
    mgr->OnError(stale.Get());
    EXPECT_EQ(n, page.Of(kPageCmdNodeResult).size());
    EXPECT_EQ(1u, mgr->GetDbNodeId());
    EXPECT_TRUE(mgr->GetDbConnection());
}

TEST_F(NodeTest, IpChangeClosesTheDbConnectionAndTellsThePage) {
    MakeReady(2);
    mgr->OnIpChange();
    EXPECT_EQ(1u, page.Of(kPageCmdIpChange).size());
    EXPECT_FALSE(mgr->GetDbConnection()->IsConnected());
    // The closed connection stays the DB connection until a tick finds it 4000 ms old. The id
    // becomes 0 then, not at the address change itself.
    clock += 4000;
    mgr->OnTimeOut(clock.load());
    EXPECT_EQ(0u, mgr->GetDbNodeId());
}

TEST_F(NodeTest, HostCountsFollowConnections) {
    CKxAutoReleaseT<CNodeConnection> a(new CNodeConnection(mgr)), b(new CNodeConnection(mgr));
    a->Connect(CKxStringA(addr.c_str()));
    b->Connect(CKxStringA(addr.c_str()));
    // Checked right after Connect, with no wait for the connections to be established: a host
    // counts from the connect call on. Both connections share one host, so the count is 2.
    EXPECT_EQ(2, mgr->HostCount("127.0.0.1"));
    EXPECT_TRUE(mgr->ResolveHost("127.0.0.1"));
    a->CloseSocket();
    a = CKxAutoReleaseT<CNodeConnection>();
    // Closing and dropping the test's reference may not be the end of the object, as a worker can
    // still hold it for a moment; hence the wait. The host resolves for as long as at least one
    // connection counts.
    ASSERT_TRUE(WaitUntil([&] { return mgr->HostCount("127.0.0.1") == 1; }));
    b->CloseSocket();
    b = CKxAutoReleaseT<CNodeConnection>();
    ASSERT_TRUE(WaitUntil([&] { return mgr->HostCount("127.0.0.1") == 0; }));
    EXPECT_FALSE(mgr->ResolveHost("127.0.0.1"));
}

TEST(NodeText, MarkersInOrder) {
    CNodeItem item;
    ASSERT_TRUE(CNodeConnectionS::ParseNodeText(
        "junk ip:\t 1.2.3.4 \r\n port:443 id:17 key:K area:A type:T end. tail", item));
    EXPECT_STREQ("1.2.3.4:443", item.strAddress.c_str());
    EXPECT_EQ(17, item.nId);
    EXPECT_STREQ("K", item.strKey.c_str());
    EXPECT_STREQ("A", item.strArea.c_str());
    EXPECT_STREQ("T", item.strType.c_str());
    EXPECT_EQ(-1, item.nDelay);
    EXPECT_EQ(1u, item.bTesting);
    // In turn: no end marker, port before ip, key before id, and an empty text. All the markers
    // are needed, and in their order.
    for (const char* bad :
         {"ip:1 port:2 id:3 key:4 area:5 type:6", "port:2 ip:1 id:3 key:4 area:5 type:6 end.",
          "ip:1 port:2 key:4 id:3 area:5 type:6 end.", ""})
        EXPECT_FALSE(CNodeConnectionS::ParseNodeText(bad, item)) << bad;
}

// ---- the crash log ------------------------------------------------------------------------

TEST_F(NodeTest, CrashLogUploadKeepsShortFilesAndSendsTheTail) {
    const std::string path = dir / "crash.log";
    WriteText(path, "123456789");
    MakeReady(6);
    // A log of 9 bytes is too short to upload, so it must also stay on disk for later text to be
    // added to it.
    EXPECT_EQ(0, server.CountEvents([](const NodeEvent& e) { return e.kind == NodeEvent::kPostLog; }));
    EXPECT_EQ("123456789", ReadText(path));

    std::string big = kxtest::Pattern(300000, 5);
    // Maps the pattern to the letters a to z, so the log holds no NUL or control byte and can
    // travel as a string value unchanged.
    for (char& c : big) c = static_cast<char>('a' + static_cast<uint8_t>(c) % 26);
    // Appended under the file's lock, so an upload of a late readiness reply
    // never reads half of it.
    ASSERT_EQ(1, AppendCrashLog(big.c_str()));
    mgr->UploadCrashLog();
    NodeEvent e;
    ASSERT_TRUE(
        server.WaitEvent([](const NodeEvent& x) { return x.kind == NodeEvent::kPostLog; }, kWaitMs, &e));
    std::string log;
    for (auto& kv : e.vtPairs)
        if (kv.first == "log") log = kv.second;
    // The file holds 9 + 300000 bytes and its last 262144 are sent. They start at byte 37865 of
    // the file, which is byte 37856 of big, so nothing of the earlier 9 bytes is left in the
    // upload.
    EXPECT_TRUE(log == big.substr(300000 - 262144));
    EXPECT_EQ("<missing>", ReadText(path));
}

TEST_F(NodeTest, CrashReportWithoutDbNodeLandsInCrashLog) {
    const std::string text = "crash report text";
    // 0 tells that the report was not sent. Its 17 bytes go to the file instead, which is long
    // enough to be uploaded, unlike the 9 bytes of the test before.
    EXPECT_EQ(0, mgr->OnCrashReport(text.data(), static_cast<int>(text.size())));
    EXPECT_EQ(text, ReadText(dir / "crash.log"));
    MakeReady(6);  // the next ready DB node gets it
    ASSERT_TRUE(server.WaitEvent([](const NodeEvent& x) { return x.kind == NodeEvent::kPostLog; }, kWaitMs));
    // Waited for separately: the server can see the upload before the client has removed the file.
    ASSERT_TRUE(WaitUntil([&] { return ReadText(dir / "crash.log") == "<missing>"; }));
}

// ---- threads ----------------------------------------------------------------------------------

TEST_F(NodeTest, CommandsFromTheMainThreadWhileWorkersReport) {
    std::atomic<bool> stop{false};
    // Feeds DB answers to whatever connection is open, so worker threads call into the manager and
    // the page while the loop below changes nodes and requests. The test has no checks of its own:
    // it passes if nothing crashes or hangs and TearDown finds no connection left.
    std::thread ticker([&] {
        while (!stop) {
            server.SendRaw(4, NodeU32(0) + NodeStr("noise") + std::string(1, '\0'));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 200; ++i) {
        const std::string t = NodeText(addr, i % 5);
        switch (i % 5) {
            case 0:
                mgr->StartNode(t.c_str());
                break;
            case 1:
                mgr->SetDbNode(t.c_str());
                break;
            case 2: {
                // Keys repeat every 7 steps and commands every 5, so requests and cancels meet on
                // the same key now and then: step 17 asks under k3 and step 38 cancels k3.
                std::string r = Request("k" + std::to_string(i % 7), "n", {"a", "b"});
                mgr->SendToNode(r.data(), static_cast<int>(r.size()));
                break;
            }
            case 3: {
                std::string k = NodeStr("k" + std::to_string(i % 7));
                mgr->CancelSendToNode(k.data(), static_cast<int>(k.size()));
                break;
            }
            case 4:
                mgr->FinishNode(t.c_str());
                break;
        }
        if (i % 20 == 0) {
            // Ten ticks in all, moving the clock by 10 s, so the limits for waiting requests and
            // for connections come into play during the run.
            clock += 1000;
            mgr->OnTimeOut(clock.load());
        }
    }
    // The thread uses the server, so it must have ended before TearDown stops it.
    stop = true;
    ticker.join();
}

}  // namespace
