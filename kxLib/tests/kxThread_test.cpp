// Locks, events, threads, quit flags and the socket holder.
#include "kxLib/kxThread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace {

// Long enough that a wait that should succeed never times out on a loaded
// machine; such waits return as soon as the awaited thing happens.
constexpr uint32_t kLong = 10000;

// Whether another thread can take the lock now: a probe thread locks it and
// signals. True when the probe got in within ms; a probe that did not is left
// blocked and gets in once the lock is released (the test waits for that).
class LockProbe {
public:
    explicit LockProbe(CKxSingleLock* pLock) : m_pLock(pLock), m_entered(true, false) {
        m_thread.Create(&LockProbe::Run, this);
    }
    ~LockProbe() { m_thread.WaitOrTerminate(KX_INFINITE); }
    bool Entered(uint32_t ms) { return m_entered.Wait(ms) == KX_WAIT_OBJECT_0; }

private:
    static uint32_t Run(void* p) {
        LockProbe* self = static_cast<LockProbe*>(p);
        self->m_pLock->Lock();
        self->m_pLock->Unlock();
        self->m_entered.Set();
        return 0;
    }
    CKxSingleLock* m_pLock;
    CKxEvent m_entered;
    CKxThread m_thread;
};

TEST(KxSingleLock, IsRecursiveAndFreedOnlyAfterTheLastUnlock) {
    CKxSingleLock lock;
    lock.Lock();
    lock.Lock();
    lock.Unlock();
    {
        LockProbe probe(&lock);
        EXPECT_FALSE(probe.Entered(20));  // still held once
        lock.Unlock();
        EXPECT_TRUE(probe.Entered(kLong));
    }
}

TEST(KxAutoLock, NullLockDoesNothing) {
    CAutoLock guard(nullptr);
    guard.Unlock();
    guard.Lock(nullptr);
}  // the destructor with nothing held must not touch anything

TEST(KxAutoLock, ScopeEntersAndLeaves) {
    CKxSingleLock lock;
    {
        CAutoLock guard(&lock);
        LockProbe probe(&lock);
        EXPECT_FALSE(probe.Entered(20));
        guard.Unlock();
        EXPECT_TRUE(probe.Entered(kLong));
        guard.Unlock();  // second Unlock: nothing held, nothing left
    }
    LockProbe after(&lock);
    EXPECT_TRUE(after.Entered(kLong));
}

TEST(KxAutoLock, LockSwitchesOnlyToAnotherLock) {
    CKxSingleLock a, b;
    {
        CAutoLock guard(&a);
        guard.Lock(&a);  // the same lock: not entered a second time
        guard.Lock(&b);  // a is left once, b entered
        LockProbe probeA(&a);
        EXPECT_TRUE(probeA.Entered(kLong));
        LockProbe probeB(&b);
        EXPECT_FALSE(probeB.Entered(20));
        guard.Unlock();
        EXPECT_TRUE(probeB.Entered(kLong));
    }
}

// One step of an event script: an operation and, for waits, the result.
struct EventStep {
    char op;  // 'S' Set, 'R' Reset, 'W' Wait(0), 'A' WaitAndReset(0)
    uint32_t expect;
};

struct EventCase {
    const char* name;
    bool bManual;
    bool bInitial;
    std::vector<EventStep> steps;
};

constexpr uint32_t kSig = KX_WAIT_OBJECT_0;
constexpr uint32_t kOut = KX_WAIT_TIMEOUT;

void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.name;
}

class KxEventScript : public ::testing::TestWithParam<EventCase> {};

TEST_P(KxEventScript, GivesTheWaitResults) {
    const EventCase& c = GetParam();
    CKxEvent ev(c.bManual, c.bInitial);
    ASSERT_TRUE(ev.IsValid());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const EventStep& s = c.steps[i];
        switch (s.op) {
            case 'S':
                ev.Set();
                break;
            case 'R':
                ev.Reset();
                break;
            case 'W':
                EXPECT_EQ(ev.Wait(0), s.expect) << "step " << i;
                break;
            case 'A':
                EXPECT_EQ(ev.WaitAndReset(0), s.expect) << "step " << i;
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KxEventScript,
    ::testing::Values(
        EventCase{"AutoStartsClear", false, false, {{'W', kOut}}},
        EventCase{"AutoInitialSetIsTakenOnce", false, true, {{'W', kSig}, {'W', kOut}}},
        EventCase{
            "AutoSetTwiceIsStillOneSignal", false, false, {{'S', 0}, {'S', 0}, {'W', kSig}, {'W', kOut}}},
        EventCase{"AutoReset", false, true, {{'R', 0}, {'W', kOut}}},
        EventCase{"ManualStaysSet", true, true, {{'W', kSig}, {'W', kSig}, {'W', kSig}}},
        EventCase{"ManualSetThenReset", true, false, {{'S', 0}, {'W', kSig}, {'R', 0}, {'W', kOut}}},
        EventCase{"ManualWaitAndResetClears", true, false, {{'S', 0}, {'A', kSig}, {'W', kOut}}},
        EventCase{"ManualWaitAndResetAfterTimeOut",
                  true,
                  false,
                  {{'A', kOut}, {'W', kOut}, {'S', 0}, {'A', kSig}, {'A', kOut}}},
        EventCase{"AutoWaitAndReset", false, true, {{'A', kSig}, {'W', kOut}}}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST(KxEvent, TimedWaitTimesOutAndInfiniteWaitSeesASet) {
    CKxEvent ev(false, false);
    EXPECT_EQ(ev.Wait(30), KX_WAIT_TIMEOUT);

    CKxEvent started(true, false);
    struct Ctx {
        CKxEvent* pEv;
        CKxEvent* pStarted;
        uint32_t result;
    } ctx{&ev, &started, 12345};
    CKxThread t;
    ASSERT_TRUE(t.Create(
        [](void* p) -> uint32_t {
            Ctx* c = static_cast<Ctx*>(p);
            c->pStarted->Set();
            c->result = c->pEv->Wait(KX_INFINITE);
            return 0;
        },
        &ctx));
    ASSERT_EQ(started.Wait(kLong), KX_WAIT_OBJECT_0);
    ev.Set();
    ASSERT_TRUE(t.WaitOrTerminate(kLong));
    EXPECT_EQ(ctx.result, KX_WAIT_OBJECT_0);
}

// Waiters that each count themselves when their wait on one event returns.
struct Waiters {
    CKxEvent* pEv;
    std::atomic<int> nReleased{0};
    CKxEvent oneReleased{false, false};
    static uint32_t Run(void* p) {
        Waiters* w = static_cast<Waiters*>(p);
        w->pEv->Wait(KX_INFINITE);
        w->nReleased++;
        w->oneReleased.Set();
        return 0;
    }
};

TEST(KxEvent, AutoResetReleasesOneWaiterPerSet) {
    CKxEvent ev(false, false);
    Waiters w;
    w.pEv = &ev;
    CKxThread t1, t2;
    ASSERT_TRUE(t1.Create(&Waiters::Run, &w));
    ASSERT_TRUE(t2.Create(&Waiters::Run, &w));
    ev.Set();
    ASSERT_EQ(w.oneReleased.Wait(kLong), KX_WAIT_OBJECT_0);
    EXPECT_EQ(w.oneReleased.Wait(30), KX_WAIT_TIMEOUT);
    EXPECT_EQ(w.nReleased.load(), 1);
    ev.Set();
    EXPECT_TRUE(t1.WaitOrTerminate(kLong));
    EXPECT_TRUE(t2.WaitOrTerminate(kLong));
    EXPECT_EQ(w.nReleased.load(), 2);
}

TEST(KxEvent, ManualResetReleasesEveryWaiter) {
    CKxEvent ev(true, false);
    Waiters w;
    w.pEv = &ev;
    CKxThread t[3];
    for (CKxThread& th : t) ASSERT_TRUE(th.Create(&Waiters::Run, &w));
    ev.Set();
    for (CKxThread& th : t) EXPECT_TRUE(th.WaitOrTerminate(kLong));
    EXPECT_EQ(w.nReleased.load(), 3);
    EXPECT_EQ(ev.Wait(0), KX_WAIT_OBJECT_0);
}

// A routine that blocks until its event is set, then records its thread id.
struct Blocker {
    CKxEvent go{true, false};
    std::atomic<uint32_t> tid{0};
    std::atomic<void*> param{nullptr};
    CKxEvent done{true, false};
    static uint32_t Run(void* p) {
        Blocker* b = static_cast<Blocker*>(p);
        b->param = p;
        b->go.Wait(KX_INFINITE);
        b->tid = plat::CurrentThreadId();
        b->done.Set();
        return 7;
    }
};

TEST(KxThread, RunsTheRoutineAndReportsItsState) {
    Blocker b;
    CKxThread t;
    EXPECT_FALSE(t.IsRunning());
    EXPECT_TRUE(t.WaitOrTerminate(0));  // nothing held: nothing to wait for
    ASSERT_TRUE(t.Create(&Blocker::Run, &b));
    EXPECT_NE(t.GetThreadId(), 0u);
    EXPECT_NE(t.GetThreadId(), plat::CurrentThreadId());
    EXPECT_TRUE(t.IsRunning());
    EXPECT_FALSE(t.WaitOrTerminate(20));  // still blocked: left running
    EXPECT_TRUE(t.IsRunning());
    b.go.Set();
    EXPECT_TRUE(t.WaitOrTerminate(KX_INFINITE));
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(b.param.load(), &b);
    EXPECT_EQ(b.tid.load(), t.GetThreadId());
    EXPECT_EQ(t.Close(), 1);
    EXPECT_EQ(t.Close(), 0);
    EXPECT_EQ(t.GetThreadId(), 0u);
}

TEST(KxThread, CreateAgainLetsGoOfTheOldThread) {
    Blocker first, second;
    CKxThread t;
    ASSERT_TRUE(t.Create(&Blocker::Run, &first));
    uint32_t firstId = t.GetThreadId();
    ASSERT_TRUE(t.Create(&Blocker::Run, &second));
    EXPECT_NE(t.GetThreadId(), firstId);
    second.go.Set();
    EXPECT_TRUE(t.WaitOrTerminate(kLong));
    EXPECT_FALSE(t.IsRunning());  // the handle is the second thread's

    // The first thread still runs on its own and ends when woken.
    first.go.Set();
    ASSERT_EQ(first.done.Wait(kLong), KX_WAIT_OBJECT_0);
    EXPECT_EQ(first.tid.load(), firstId);
}

TEST(KxThread, DestroyingTheObjectDoesNotWaitForTheThread) {
    static Blocker b;  // outlives the thread object
    {
        CKxThread t;
        ASSERT_TRUE(t.Create(&Blocker::Run, &b));
    }
    EXPECT_EQ(b.tid.load(), 0u);  // the destructor returned while it blocks
    b.go.Set();
    EXPECT_EQ(b.done.Wait(kLong), KX_WAIT_OBJECT_0);
}

// A worker that loops until its own quit flag or the global one is set, and
// one whose body ends by itself.
class Worker : public CKxThreadEx {
public:
    CKxThreadQuit m_quit;
    CKxEvent m_tick{false, false};
    std::atomic<int> m_nLoops{0};
    bool m_bEndsItself = false;

protected:
    void OnThread() override {
        while (!m_quit.IsQuit() && !GetGlobalThreadQuit().IsQuit()) {
            m_nLoops++;
            if (m_bEndsItself && m_nLoops == 3) return;
            m_tick.Wait(5);
        }
    }
};

TEST(KxThreadEx, EndsOnItsOwnQuitFlag) {
    Worker w;
    ASSERT_TRUE(w.Start());
    EXPECT_TRUE(w.IsRunning());
    w.m_quit.SetQuit();
    w.m_tick.Set();
    EXPECT_TRUE(w.WaitOrTerminate(kLong));
    EXPECT_FALSE(w.IsRunning());
    EXPECT_TRUE(w.m_quit.IsQuit());
    w.m_quit.Reset();
    EXPECT_FALSE(w.m_quit.IsQuit());
}

TEST(KxThreadEx, EndsOnTheGlobalQuitFlag) {
    Worker a, b;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    EXPECT_FALSE(GetGlobalThreadQuit().IsQuit());
    GetGlobalThreadQuit().SetQuit();
    EXPECT_TRUE(a.WaitOrTerminate(kLong));
    EXPECT_TRUE(b.WaitOrTerminate(kLong));
    EXPECT_EQ(&GetGlobalThreadQuit(), &GetGlobalThreadQuit());
    GetGlobalThreadQuit().Reset();
}

TEST(KxThreadEx, ABodyThatReturnsEndsTheThread) {
    Worker w;
    w.m_bEndsItself = true;
    ASSERT_TRUE(w.Start());
    EXPECT_TRUE(w.WaitOrTerminate(kLong));
    EXPECT_FALSE(w.IsRunning());
    EXPECT_EQ(w.m_nLoops.load(), 3);
    // It can be started again.
    w.m_nLoops = 0;
    ASSERT_TRUE(w.Start());
    EXPECT_TRUE(w.WaitOrTerminate(kLong));
    EXPECT_EQ(w.m_nLoops.load(), 3);
}

TEST(KxSocket, CloseEndsTheSocketOnce) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    CKxSocket s;
    EXPECT_FALSE(s.Close());
    s.Attach(sv[0]);
    EXPECT_EQ(s.GetSocket(), sv[0]);
    EXPECT_TRUE(s.Close());
    EXPECT_EQ(s.GetSocket(), -1);
    EXPECT_FALSE(s.Close());
    char c;
    EXPECT_EQ(read(sv[1], &c, 1), 0);  // the peer sees the end
    close(sv[1]);
}

}  // namespace
