// Cost of the lock and the event on the paths every packet and log line take.
#include <benchmark/benchmark.h>

#include "kxLib/kxThread.h"

static void BM_AutoLockUncontended(benchmark::State& state) {
    CKxSingleLock lock;
    for (auto _ : state) {
        CAutoLock guard(&lock);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AutoLockUncontended);

static void BM_EventSetThenWait(benchmark::State& state) {
    CKxEvent ev(false, false);
    for (auto _ : state) {
        ev.Set();
        benchmark::DoNotOptimize(ev.Wait(0));
    }
}
BENCHMARK(BM_EventSetThenWait);

// One thread sets, another waits: the hand-over between two threads.
static void BM_EventPingPong(benchmark::State& state) {
    struct Pair {
        CKxEvent ping{false, false};
        CKxEvent pong{false, false};
        CKxThreadQuit quit;
    } pair;
    CKxThread echo;
    echo.Create(
        [](void* p) -> uint32_t {
            Pair* pr = static_cast<Pair*>(p);
            while (pr->ping.Wait(KX_INFINITE) == KX_WAIT_OBJECT_0 && !pr->quit.IsQuit()) pr->pong.Set();
            return 0;
        },
        &pair);
    for (auto _ : state) {
        pair.ping.Set();
        pair.pong.Wait(KX_INFINITE);
    }
    pair.quit.SetQuit();
    pair.ping.Set();
    echo.WaitOrTerminate(KX_INFINITE);
}
BENCHMARK(BM_EventPingPong);
