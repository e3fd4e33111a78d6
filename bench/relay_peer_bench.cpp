// The test relay server under load, in one process with its clients: a
// number of logged-in idle connections and of slow connections that send a
// piece of their hello and stop, then one good client's login and delay test
// while that load holds, then every connection closed. Each iteration is one
// such round; the counters are the process's resident memory after a warm-up
// round (the base), under the load and after it (every connection closed and
// its thread joined), the good client's time, the connections open under the
// load and the slow ones pushed out.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "tests/peer/relayClient_util.h"
#include "tests/peer/relayPeer.h"

namespace {

using peer::RelayConfig;
using peer::RelayEvent;
using peer::RelayServer;
using peer::TestRelayClient;

constexpr int kWaitMs = 10000;

const std::vector<uint8_t> kLogin = peer::CmdPayload(1, {"bench", "secret", "cd", "", "", "1"});

double ResidentMb() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "re");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Each connection costs the process three descriptors (client, server side,
// the server's wake descriptor).
bool RaiseDescriptorLimit(rlim_t nWant) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    if (r.rlim_cur >= nWant) return true;
    r.rlim_cur = r.rlim_max < nWant ? r.rlim_max : nWant;
    return setrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur >= nWant;
}

bool LogIn(TestRelayClient* c, uint16_t nPort) {
    if (!c->Connect(nPort) || !c->SendCmd(10, kLogin)) return false;
    uint8_t nCmd = 0;
    std::vector<uint8_t> v;
    return c->ReadCmd(&nCmd, &v, kWaitMs) && nCmd == 10 && !v.empty() && v[0] == peer::kRelayAccepted;
}

bool Answers(TestRelayClient* c) {
    if (!c->SendVpn(2, peer::ControlPayload(5, 9))) return false;
    uint8_t nType = 0;
    std::vector<uint8_t> v;
    return c->ReadVpn(&nType, &v, kWaitMs) && nType == 2 && peer::ReadU32(v, 0) == 6;
}

struct LoadRound {
    bool ok = false;
    double rssLoaded = 0;
    double open = 0;
    double pushedOut = 0;
    double goodMs = 0;
};

// One round: the load, a good client while it holds, then every connection
// closed and its thread joined.
LoadRound RunLoad(int nIdle, int nSlow) {
    LoadRound round;
    RelayConfig cfg;
    cfg.nProbeIdleMs = 0;
    cfg.nEventWindow = 1000;
    RelayServer server(cfg);
    if (server.Start() != 0) return round;
    std::vector<std::unique_ptr<TestRelayClient>> clients;
    for (int i = 0; i < nIdle; ++i) {
        clients.push_back(std::make_unique<TestRelayClient>());
        if (!LogIn(clients.back().get(), server.Port())) return round;
    }
    for (int i = 0; i < nSlow; ++i) {
        clients.push_back(std::make_unique<TestRelayClient>());
        const std::vector<uint8_t> bytes = clients.back()->PackCmd(10, kLogin);
        if (!clients.back()->Connect(server.Port()) || !clients.back()->SendRaw(bytes.data(), 10))
            return round;
    }
    const int64_t llSettle = plat::MonotonicMs() + kWaitMs;
    while (server.Count(RelayEvent::kAccepted) < static_cast<uint64_t>(nIdle + nSlow) &&
           plat::MonotonicMs() < llSettle)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    round.rssLoaded = ResidentMb();
    round.open = static_cast<double>(server.ConnectionCount());

    const auto t0 = std::chrono::steady_clock::now();
    TestRelayClient good;
    if (!LogIn(&good, server.Port()) || !Answers(&good)) return round;
    round.goodMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    round.pushedOut = static_cast<double>(server.Count(RelayEvent::kHandshakeTimeout));
    clients.clear();
    good.Close();
    const int64_t llEnd = plat::MonotonicMs() + kWaitMs;
    while (server.ConnectionCount() > 0 && plat::MonotonicMs() < llEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    round.ok = server.ConnectionCount() == 0;
    return round;
}

// Resident memory once the allocator has handed its free pages back (glibc
// keeps them in each thread's arena otherwise).
double SettledMb() {
    malloc_trim(0);
    return ResidentMb();
}

void BM_RelayUnderLoad(benchmark::State& state) {
    const int nIdle = static_cast<int>(state.range(0));
    const int nSlow = static_cast<int>(state.range(1));
    if (!RaiseDescriptorLimit(static_cast<rlim_t>(3 * (nIdle + nSlow) + 256))) {
        state.SkipWithError("cannot raise the descriptor limit");
        return;
    }
    // A first round makes the allocator's per-thread arenas; the baseline is
    // taken after it, so what is left after the measured round is the
    // server's own.
    if (!RunLoad(nIdle, nSlow).ok) {
        state.SkipWithError("the warm-up round failed");
        return;
    }
    const double rssBase = SettledMb();
    LoadRound round;
    for (auto _ : state) {
        round = RunLoad(nIdle, nSlow);
        if (!round.ok) {
            state.SkipWithError("the good client was not answered, or connections stayed");
            return;
        }
    }
    const double rssAfter = SettledMb();
    state.counters["rss_base_MB"] = rssBase;
    state.counters["rss_loaded_MB"] = round.rssLoaded;
    state.counters["rss_after_MB"] = rssAfter;
    state.counters["rss_left_MB"] = rssAfter - rssBase;
    state.counters["good_client_ms"] = round.goodMs;
    state.counters["open_under_load"] = round.open;
    state.counters["slow_pushed_out"] = round.pushedOut;
}

}  // namespace

// 2,000 logged-in connections and 500 slow ones (beyond the 256 that may wait
// for their first answer at once).
BENCHMARK(BM_RelayUnderLoad)
    ->Args({2000, 500})
    ->Args({200, 0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
