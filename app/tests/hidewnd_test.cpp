/*
 * Exercises the command channel from both ends inside one process: the queue and its handler
 * table, the stream reader, and peers that send to a window's endpoint. Tests send from their own
 * thread, while a Receiver runs its loop on a second thread and drains the queue there when
 * kMsgRunCmdQueue arrives. A send can return before its handler has run, so tests poll g_seen
 * instead of reading it straight away. Table, queue, channel folder and answer limit are shared by
 * the process; the fixture sets the folder, the limit and the handlers before a test starts.
 */
#include "app/HideWnd.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxMemPool.h"
#include "kxLib/kxText.h"
#include "plat/clock.h"

namespace {

// Posted by Receiver::Stop so that Quit is called on the loop's own thread; it has to differ from
// kMsgRunCmdQueue.
constexpr uint32_t kMsgStop = 3044;

// What the table's handlers saw: the number and the data ("-" for none).
struct Seen {
    // Handlers append on the loop thread while the test thread polls.
    std::mutex lock;
    std::vector<std::pair<int32_t, std::string>> items;

    void Add(int32_t nCmd, CKxMemBuffer* p) {
        std::lock_guard<std::mutex> l(lock);
        // The bytes are taken by length, so embedded zeros survive. A null buffer and a payload of
        // one dash would look the same here.
        items.emplace_back(nCmd, p ? std::string(reinterpret_cast<char*>(p->GetCurPtr()), p->GetRemaining())
                                   : std::string("-"));
    }
    // Returns a copy made under the lock, so a test can compare it while the loop thread goes on
    // appending.
    std::vector<std::pair<int32_t, std::string>> Get() {
        std::lock_guard<std::mutex> l(lock);
        return items;
    }
};

Seen g_seen;

// Must not free p: the queue's pass releases the buffer after the handler, as the live count in
// the first test shows.
void Record(int32_t nCmd, CKxMemBuffer* p) {
    g_seen.Add(nCmd, p);
}

// A receiving process in miniature: a loop on its own thread and a window.
class Receiver {
public:
    bool Start(const char* name) {
        // The loop is opened first because the window is created on it. On failure no thread
        // exists yet, and Stop has nothing to join.
        if (loop.Open() != 0 || !wnd.Create(name, &loop)) return false;
        th = std::thread([this] {
            loop.Run([this](uint32_t msg, uintptr_t) {
                // Handlers run here, on the loop's thread, and not on the one that takes bytes
                // from senders.
                if (msg == kMsgRunCmdQueue) HideWndRunCmds();
                if (msg == kMsgStop) loop.Quit();
            });
        });
        return true;
    }
    void Stop() {
        // Makes a second call harmless: the destructor calls Stop again after an explicit one, and
        // a joined thread is no longer joinable. The join has to come before the members go, as
        // the thread uses loop through this.
        if (th.joinable()) {
            loop.Post(kMsgStop, 0);
            th.join();
        }
        wnd.Destroy();
    }
    ~Receiver() { Stop(); }

    plat::Loop loop;
    CHideWndBase wnd;
    std::thread th;
};

// Tests pred before looking at the clock, so it runs at least once even with a limit of 0.
bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
    const int64_t end = plat::MonotonicMs() + ms;
    while (!pred()) {
        if (plat::MonotonicMs() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class HideWndTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side in separate folders.
        dir = std::string(testing::TempDir()) + "hw_" + std::to_string(getpid()) + "/";
        mkdir(dir.c_str(), 0700);
        HideWndSetChannel(dir, plat::kNoUid);
        // One test lowers this limit to 300 ms; the reset keeps that from reaching the next.
        HideWndSetAnswerLimit(kHideWndAnswerMs);
        // Also replaces what an earlier test put in the table, such as the empty slot 124 or the
        // handler for 130, which refers to locals of a finished test.
        for (int32_t n = kCmdFirst; n <= kCmdLast; ++n) HideWndSetCmd(n, Record);
    }
    std::string dir;
};

// A raw client of a window, for bytes no well-behaved sender writes.
int RawConnect(const std::string& dir, const char* name) {
    // The caller owns the descriptor and closes it with EndpointClose; -1 means no connection.
    int fd = -1;
    return plat::StreamConnect(dir, name, plat::kNoUid, &fd) == 0 ? fd : -1;
}

// Builds the eight bytes before a command's data: number, then length, each with the lowest byte
// first. Head(138, 4) gives 8A 00 00 00 04 00 00 00.
std::string Head(int32_t cmd, uint32_t len) {
    std::string s(8, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(static_cast<uint32_t>(cmd) >> (8 * i));
    for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<char>(len >> (8 * i));
    return s;
}

}  // namespace

TEST_F(HideWndTest, QueueRunsInOrderInOnePassAndFreesEveryBuffer) {
    const int live = CKxCheckNewCount<CKxMemBuffer>::GetLiveCount();
    EXPECT_EQ(HideWndCopyToBuffer("x", 0), nullptr);
    HideWndPostCmd(120, HideWndCopyToBuffer("first", 5), nullptr);
    HideWndPostCmd(135, nullptr, nullptr);
    HideWndPostCmd(98, HideWndCopyToBuffer("low", 3), nullptr);    // outside the table
    HideWndPostCmd(152, HideWndCopyToBuffer("high", 4), nullptr);  // outside the table
    HideWndPostCmd(124, HideWndCopyToBuffer("slot", 4), nullptr);  // a slot left empty below
    // The slot is emptied after 124 was queued. Handlers are looked up when the pass runs, so the
    // command is dropped.
    HideWndSetCmd(124, nullptr);
    EXPECT_FALSE(HideWndSetCmd(152, Record));
    HideWndPostCmd(121, HideWndCopyToBuffer("second", 6), nullptr);
    // Posting does not filter by number: 98, 152 and 124 are counted too, and the pass then
    // records three of the six.
    EXPECT_EQ(HideWndQueuedCount(), 6u);
    HideWndRunCmds();
    EXPECT_EQ(HideWndQueuedCount(), 0u);
    using V = std::vector<std::pair<int32_t, std::string>>;
    EXPECT_EQ(g_seen.Get(), (V{{120, "first"}, {135, "-"}, {121, "second"}}));
    HideWndRunCmds();  // the next pass finds nothing
    EXPECT_EQ(g_seen.Get().size(), 3u);
    // Back at the starting count, so the buffers of the three dropped commands were released as
    // well.
    EXPECT_EQ(CKxCheckNewCount<CKxMemBuffer>::GetLiveCount(), live);
}

TEST_F(HideWndTest, ReaderSplitsAStreamCutAnywhere) {
    std::string stream = Head(138, 4) + std::string("ab\0c", 4) + Head(148, 0) + Head(99, 3) + "xyz";
    // The stream is 12 + 8 + 11 = 31 bytes. Small steps cut through headers and data; 100 hands
    // over all three commands in one Feed.
    for (size_t step : {1u, 3u, 7u, 8u, 100u}) {
        CHideWndReader reader;
        std::vector<std::pair<int32_t, std::string>> got;
        for (size_t i = 0; i < stream.size(); i += step) {
            const size_t n = std::min(step, stream.size() - i);
            ASSERT_TRUE(reader.Feed(
                reinterpret_cast<const uint8_t*>(stream.data()) + i, n, [&](int32_t c, CKxMemBuffer* p) {
                    got.emplace_back(
                        c, p ? std::string(reinterpret_cast<char*>(p->GetData()), p->GetSize()) : "-");
                    // The callback owns the buffer here. Command 148 has no data, so FreeMem is
                    // also given null.
                    CKxMemPool::FreeMem(p);
                }));
        }
        using V = std::vector<std::pair<int32_t, std::string>>;
        EXPECT_EQ(got, (V{{138, std::string("ab\0c", 4)}, {148, "-"}, {99, "xyz"}})) << "step " << step;
        EXPECT_FALSE(reader.InCommand());
    }
    // More than 16 MiB announced: refused before anything is kept.
    CHideWndReader reader;
    const std::string big = Head(100, kHideWndMaxData + 1);
    EXPECT_FALSE(reader.Feed(reinterpret_cast<const uint8_t*>(big.data()), big.size(),
                             [](int32_t, CKxMemBuffer* p) { CKxMemPool::FreeMem(p); }));
}

TEST_F(HideWndTest, CommandsReachTheReceiversTable) {
    Receiver r;
    ASSERT_TRUE(r.Start(kChannelTunnel));
    CHideWndPeer peer(kChannelTunnel);
    EXPECT_EQ(peer.Send(138, "req\0", 4), 1);
    EXPECT_EQ(peer.Send(139, nullptr, 0), 1);
    // The 1 reports delivery, not handling, which is why four sends leave three records.
    EXPECT_EQ(peer.Send(7, "odd", 3), 1);  // answered, then dropped by the table
    std::string big(1 << 20, 'q');         // far above a datagram's limit
    EXPECT_EQ(peer.Send(147, big.data(), static_cast<int32_t>(big.size())), 1);
    ASSERT_TRUE(WaitFor([] { return g_seen.Get().size() == 3; }));
    auto seen = g_seen.Get();
    EXPECT_EQ(seen[0], std::make_pair(138, std::string("req\0", 4)));
    EXPECT_EQ(seen[1], std::make_pair(139, std::string("-")));
    EXPECT_EQ(seen[2].first, 147);
    EXPECT_EQ(seen[2].second, big);
    EXPECT_EQ(peer.GetPid(), getpid());
    EXPECT_EQ(peer.Send(138, nullptr, 5), 0);  // a length without data is not sent
}

TEST_F(HideWndTest, NoReceiverGivesZeroAtOnce) {
    CHideWndPeer peer("nobody");
    const int64_t t0 = plat::MonotonicMs();
    EXPECT_EQ(peer.Send(142, nullptr, 0), 0);
    EXPECT_LT(plat::MonotonicMs() - t0, 1000);
    EXPECT_EQ(peer.GetPid(), -1);
    // The child's window does not exist: nothing is sent to the main one.
    EXPECT_EQ(CHideWnd::GetInstance()->SendToMain(146, nullptr, 0), 0);
}

TEST_F(HideWndTest, RestartedReceiverGetsTheNextCommandExactlyOnce) {
    CHideWndPeer peer("restart");
    {
        Receiver first;
        ASSERT_TRUE(first.Start("restart"));
        EXPECT_EQ(peer.Send(120, "a", 1), 1);
        ASSERT_TRUE(WaitFor([] { return g_seen.Get().size() == 1; }));
    }
    Receiver second;
    ASSERT_TRUE(second.Start("restart"));
    EXPECT_EQ(peer.Send(121, "b", 1), 1);
    EXPECT_EQ(peer.Send(122, "c", 1), 1);
    ASSERT_TRUE(WaitFor([] { return g_seen.Get().size() == 3; }));
    // The wait above ends at the third record; this pause gives a duplicate time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    using V = std::vector<std::pair<int32_t, std::string>>;
    EXPECT_EQ(g_seen.Get(), (V{{120, "a"}, {121, "b"}, {122, "c"}}));
    // The first lookup's process id is kept.
    EXPECT_EQ(peer.GetPid(), getpid());
}

TEST_F(HideWndTest, ABusyReceiverStillAnswersOtherSenders) {
    std::atomic<bool> bInHandler{false}, bHandlerDone{false};
    // Captures locals by reference. The Receiver is declared after them, so it is destroyed first
    // and joins its thread while they still exist.
    HideWndSetCmd(130, [&](int32_t, CKxMemBuffer*) {
        bInHandler = true;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        bHandlerDone = true;
    });
    Receiver r;
    ASSERT_TRUE(r.Start("busy"));
    CHideWndPeer a("busy"), b("busy");
    EXPECT_EQ(a.Send(130, nullptr, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return bInHandler.load(); }));
    const int64_t t0 = plat::MonotonicMs();
    EXPECT_EQ(b.Send(131, "x", 1), 1);
    const int64_t waited = plat::MonotonicMs() - t0;
    // The answer came from the channel thread while the first thread was
    // still inside the handler.
    EXPECT_FALSE(bHandlerDone.load());
    EXPECT_LT(waited, 1000);
    ASSERT_TRUE(WaitFor([] { return g_seen.Get().size() == 1; }));
    EXPECT_EQ(g_seen.Get()[0], std::make_pair(131, std::string("x")));
}

TEST_F(HideWndTest, SilentListenerGivesZeroAfterTheLimit) {
    // A connection can complete in the listen queue without an accept, so Send gets as far as
    // waiting for its answer.
    int lfd = -1;  // listens, never accepts nor answers
    ASSERT_EQ(plat::StreamListen(dir, "silent", plat::kNoUid, &lfd), 0);
    HideWndSetAnswerLimit(300);
    CHideWndPeer peer("silent");
    const int64_t t0 = plat::MonotonicMs();
    EXPECT_EQ(peer.Send(142, "x", 1), 0);
    const int64_t waited = plat::MonotonicMs() - t0;
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 4000);
    plat::EndpointClose(lfd);
}

TEST_F(HideWndTest, OversizedOrCutCommandClosesOnlyItsSender) {
    Receiver r;
    ASSERT_TRUE(r.Start("guard"));
    CHideWndPeer good("guard");
    EXPECT_EQ(good.Send(120, "before", 6), 1);

    int big = RawConnect(dir, "guard");
    ASSERT_GE(big, 0);
    std::string head = Head(100, kHideWndMaxData + 1);
    ASSERT_EQ(plat::StreamWriteAll(big, head.data(), head.size(), 1000), 8);
    char c;
    // An answer byte would make this 1. End of stream gives 0, and a reset can replace it when the
    // receiver closes with bytes unread.
    const long got = plat::StreamReadFull(big, &c, 1, 3000);
    EXPECT_TRUE(got == 0 || got == -ECONNRESET) << got;  // closed, no answer
    plat::EndpointClose(big);

    int cut = RawConnect(dir, "guard");
    ASSERT_GE(cut, 0);
    // Announces 10 bytes and delivers 5, so 8 + 5 = 13 are written before the close.
    std::string part = Head(101, 10) + "12345";
    ASSERT_EQ(plat::StreamWriteAll(cut, part.data(), part.size(), 1000), 13);
    plat::EndpointClose(cut);

    EXPECT_EQ(good.Send(121, "after", 5), 1);
    ASSERT_TRUE(WaitFor([] { return g_seen.Get().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    using V = std::vector<std::pair<int32_t, std::string>>;
    EXPECT_EQ(g_seen.Get(), (V{{120, "before"}, {121, "after"}}));
}

TEST_F(HideWndTest, RootWindowServingAUserTakesOnlyThatUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as other users";
    const uint32_t kUser = 65534, kOther = 65533;
    // Lets the other user ids reach the endpoint in this folder.
    chmod(dir.c_str(), 01777);
    HideWndSetChannel(dir, kUser);
    Receiver r;
    ASSERT_TRUE(r.loop.Open() == 0);
    ASSERT_TRUE(r.wnd.Create("served", &r.loop, kUser));
    // Start passes no user to Create, so its steps are repeated here; Stop still joins the thread
    // through r.th.
    r.th = std::thread([&r] {
        r.loop.Run([&r](uint32_t msg, uintptr_t) {
            if (msg == kMsgRunCmdQueue) HideWndRunCmds();
            if (msg == kMsgStop) r.loop.Quit();
        });
    });
    auto sendAs = [&](uint32_t uid, int32_t cmd) {
        pid_t pid = fork();
        if (pid == 0) {
            // The group goes first, because the process may no longer change it once it has given
            // up root. 99 keeps this failure apart from Send's 0 and 1.
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(99);
            HideWndSetChannel(dir, plat::kNoUid);
            CHideWndPeer peer("served");
            _exit(peer.Send(cmd, "u", 1));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
    };
    EXPECT_EQ(sendAs(kUser, 120), 1);
    EXPECT_EQ(sendAs(kOther, 121), 0);
    ASSERT_TRUE(WaitFor([] { return g_seen.Get().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_seen.Get().size(), 1u);
    EXPECT_EQ(g_seen.Get()[0].first, 120);
}
