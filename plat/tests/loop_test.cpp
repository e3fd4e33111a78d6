/*
 * Runs plat::Loop on the test's own thread and checks what reaches its handler. Posts, timer ticks
 * and signals all arrive as a message number and one parameter: the posted value, the timer's id
 * or the signal's number. Run dispatches until Quit is called, while DispatchReady makes single
 * passes, which lets the timer test count ticks. A loop has to be opened before it takes posts.
 */
#include "plat/loop.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kMsgData = 100;
constexpr uint32_t kMsgQuit = 101;

}  // namespace

TEST(Loop, PostsFromManyThreadsKeepEachThreadsOrder) {
    plat::Loop loop;
    ASSERT_EQ(loop.Open(), 0);
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<int> next(kThreads, 0);
    int nBad = 0, nSeen = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&loop, t] {
            // The thread number sits above bit 20 and the counter below it: thread 3, post 5 is
            // 0x300005. kEach must stay under 2^20.
            for (int i = 0; i < kEach; ++i) loop.Post(kMsgData, (static_cast<uintptr_t>(t) << 20) | i);
        });
    }
    // The quit may be posted only after all workers are joined, or it would overtake data and drop
    // it. A separate thread does this, as the test's thread is busy in Run.
    std::thread closer([&] {
        for (auto& th : threads) th.join();
        loop.Post(kMsgQuit, 0);
    });
    ASSERT_EQ(loop.Run([&](uint32_t msg, uintptr_t param) {
        if (msg == kMsgQuit) {
            loop.Quit();
            return;
        }
        const int t = static_cast<int>(param >> 20), i = static_cast<int>(param & 0xFFFFF);
        if (i != next[t]) ++nBad;
        next[t] = i + 1;
        ++nSeen;
    }),
              0);
    closer.join();
    EXPECT_EQ(nBad, 0);
    EXPECT_EQ(nSeen, kThreads * kEach);
}

TEST(Loop, EndedLoopRefusesPostsAndDropsTheQueue) {
    plat::Loop loop;
    EXPECT_EQ(loop.Post(kMsgData, 0), -EPIPE);  // never opened
    ASSERT_EQ(loop.Open(), 0);
    ASSERT_EQ(loop.Post(kMsgQuit, 0), 0);
    ASSERT_EQ(loop.Post(kMsgData, 1), 0);
    int nData = 0;
    ASSERT_EQ(loop.Run([&](uint32_t msg, uintptr_t) {
        if (msg == kMsgQuit) loop.Quit();
        if (msg == kMsgData) ++nData;
    }),
              0);
    EXPECT_EQ(nData, 0);  // queued behind the quit: dropped
    EXPECT_TRUE(loop.Ended());
    EXPECT_EQ(loop.Post(kMsgData, 2), -EPIPE);
    // Quit from another thread ends a loop that waits for nothing.
    plat::Loop idle;
    ASSERT_EQ(idle.Open(), 0);
    // Quit may come before or after Run starts waiting; Run must return 0 either way.
    std::thread quitter([&] { idle.Quit(); });
    EXPECT_EQ(idle.Run([](uint32_t, uintptr_t) {}), 0);
    quitter.join();
}

TEST(Loop, LateTimerFiresOnceNotInABurst) {
    plat::Loop loop;
    ASSERT_EQ(loop.Open(), 0);
    ASSERT_EQ(loop.SetTimer(3, 10), 0);
    int nTicks = 0;
    uintptr_t lastId = 0;
    auto fn = [&](uint32_t msg, uintptr_t param) {
        ASSERT_EQ(msg, plat::kLoopTimerMsg);
        lastId = param;
        ++nTicks;
    };
    while (nTicks == 0) ASSERT_GE(loop.DispatchReady(fn, -1), 0);
    EXPECT_EQ(lastId, 3u);
    // The loop is busy for 20 periods; then one pass sees one tick.
    usleep(200 * 1000);
    // A time-out of 0 does not wait, so the tick counted here was already due.
    ASSERT_EQ(loop.DispatchReady(fn, 0), 0);
    EXPECT_EQ(nTicks, 2);
    // A killed timer fires no more.
    ASSERT_EQ(loop.KillTimer(3), 0);
    EXPECT_EQ(loop.KillTimer(3), -ENOENT);
    usleep(30 * 1000);
    ASSERT_EQ(loop.DispatchReady(fn, 0), 0);
    EXPECT_EQ(nTicks, 2);
    EXPECT_EQ(loop.SetTimer(4, 0), -EINVAL);
}

TEST(Loop, BlockedSignalsArriveAsMessages) {
    // Blocking comes first: an unblocked SIGUSR1 would by default end the process.
    ASSERT_EQ(plat::BlockSignals({SIGUSR1}), 0);
    plat::Loop loop;
    ASSERT_EQ(loop.Open(), 0);
    ASSERT_EQ(loop.WatchSignals({SIGUSR1}, 77), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    uint32_t gotMsg = 0;
    uintptr_t gotSig = 0;
    ASSERT_EQ(loop.Run([&](uint32_t msg, uintptr_t param) {
        gotMsg = msg;
        gotSig = param;
        loop.Quit();
    }),
              0);
    EXPECT_EQ(gotMsg, 77u);
    EXPECT_EQ(gotSig, static_cast<uintptr_t>(SIGUSR1));
}
