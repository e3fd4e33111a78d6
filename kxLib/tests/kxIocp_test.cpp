// The completion engine: how many workers it starts, stop markers that end
// one worker each ahead of queued work, and a clock that moves while idle.
#include "kxLib/kxIocp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plat/tests/loopback_util.h"

namespace {

TEST(Iocp, WorkerCountIsTheRequestBoundByTwiceTheProcessorsPlusTwo) {
    struct Row {
        int count, processors, workers;
    } rows[] = {{3, 1, 3}, {10, 1, 4}, {4, 1, 4}, {2, 8, 2}, {20, 8, 18}, {0, 4, 0}};
    for (const Row& r : rows) {
        EXPECT_EQ(r.workers, CKxIocp::WorkerCount(r.count, r.processors)) << r.count << "/" << r.processors;
        auto* p = new CKxIocp;
        ASSERT_EQ(1, p->Create(r.count, r.processors));
        EXPECT_EQ(r.workers, p->GetWorkerCount());
        // A second Create changes nothing.
        EXPECT_EQ(1, p->Create(r.count + 5, r.processors));
        EXPECT_EQ(r.workers, p->GetWorkerCount());
        p->Destroy();
    }
}

// Counts its completions; the first kGates of them wait at a gate so that
// every worker is busy while the test fills the queue behind them.
class CGateNode : public CKxIocpNode {
public:
    void OnProcess(KX_OVERLAPPED* pOv, int bError) override {
        if (pOv == &gate) {
            m_signal.Change([&] { ++atGate; });
            m_signal.WaitFor([&] { return open; });
        } else {
            ++done;
            if (bError) ++errors;
        }
    }
    void Open() {
        m_signal.Change([&] { open = true; });
    }
    bool WaitAtGate(int n) {
        return m_signal.WaitFor([&] { return atGate == n; });
    }

    KX_OVERLAPPED gate, work;
    int atGate = 0;
    bool open = false;
    std::atomic<int> done{0}, errors{0};

private:
    kxtest::Signal m_signal;
};

TEST(Iocp, OneStopMarkerEndsEachWorkerEvenWithCompletionsQueuedBehind) {
    for (int workers : {1, 3}) {
        CGateNode node;
        auto* p = new CKxIocp;
        ASSERT_EQ(1, p->Create(workers, 4));
        for (int i = 0; i < workers; ++i) ASSERT_EQ(0, p->PostStatus(&node, &node.gate, 0));
        ASSERT_TRUE(node.WaitAtGate(workers));
        // Every worker is held: queue one marker each, then work behind them.
        for (int i = 0; i < workers; ++i) ASSERT_EQ(0, p->PostStatus(nullptr, nullptr, 0));
        for (int i = 0; i < 10; ++i) ASSERT_EQ(0, p->PostStatus(&node, &node.work, 1));
        node.Open();
        p->Destroy();  // joins every worker; returns only once all have ended
        EXPECT_EQ(0, node.done.load()) << workers;
    }
}

TEST(Iocp, CompletionsReachTheirNodeWithTheErrorFlag) {
    CGateNode node;
    node.Open();
    auto* p = new CKxIocp;
    ASSERT_EQ(1, p->Create(2, 4));
    for (int i = 0; i < 6; ++i) ASSERT_EQ(0, p->PostStatus(&node, &node.work, i % 2));
    auto until = std::chrono::steady_clock::now() + kxtest::kWait;
    while (node.done.load() < 6 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(6, node.done.load());
    EXPECT_EQ(3, node.errors.load());
    p->Destroy();
}

// With no socket activity at all the workers still wake and move the clock,
// so time-outs read from it keep firing.
TEST(Iocp, ClockMovesWhileIdle) {
    auto* p = new CKxIocp;
    ASSERT_EQ(1, p->Create(1, 4));
    int64_t t0 = CKxIocp::m_llTimeCur.load();
    auto until = std::chrono::steady_clock::now() + kxtest::kWait;
    while (CKxIocp::m_llTimeCur.load() <= t0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(CKxIocp::m_llTimeCur.load(), t0);
    p->Destroy();
}

TEST(Iocp, GetInstanceIsOneEngineUntilDestroyed) {
    CKxIocp* p = CKxIocp::GetInstance();
    EXPECT_EQ(p, CKxIocp::GetInstance());
    ASSERT_EQ(1, p->Create(2));
    p->Destroy();
    CKxIocp* q = CKxIocp::GetInstance();  // a fresh engine, without a port yet
    EXPECT_FALSE(q->Port().IsOpen());
}

}  // namespace
