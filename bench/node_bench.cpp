// Database requests through one node connection against the in-process node
// server: round trips with 1 and 32 requests in flight, and a 64 KiB stream
// answer reaching the page record.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kxLib/kxIocp.h"
#include "proto/proSession.h"
#include "service/NodeConnection.h"
#include "service/NodeConnectionS.h"
#include "tests/peer/nodePeer.h"

namespace {

// Counts the records that reach the page.
struct Answers {
    std::mutex lock;
    std::condition_variable cv;
    long n = 0;
    void Add() {
        std::lock_guard<std::mutex> g(lock);
        ++n;
        cv.notify_all();
    }
    void WaitFor(long target) {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return n >= target; });
    }
};

struct Rig {
    peer::NodeServer server;
    CNodeConnectionS* mgr = new CNodeConnectionS();
    Answers answers;
    Rig() {
        PRO_SetDefaultClientType(1);  // as InitClientInfo sets it
        CKxIocp::GetInstance()->Create(2);
        server.Start();
        server.SetAnswer("bench_stream", {{"json", "{\"ret\":0}"}}, std::string(65536, 's'));
        mgr->SetPageSender([this](int nCmd, const void*, int) {
            if (nCmd == kPageCmdDbAnswer || nCmd == kPageCmdStreamAnswer) answers.Add();
        });
        const std::string a = server.Address();
        const size_t colon = a.find(':');
        const std::string text =
            "ip:" + a.substr(0, colon) + " port:" + a.substr(colon + 1) + " id:1 key:k area:a type:t end.";
        mgr->SetDbNode(text.c_str());
        // Ready once the DB connection is measured.
        while (mgr->GetDbDelay() < 0) std::this_thread::yield();
    }
};

Rig& TheRig() {
    static Rig* rig = new Rig();  // left to the process's end with its threads
    return *rig;
}

void BM_DbRoundTrip(benchmark::State& state) {
    Rig& rig = TheRig();
    const int inFlight = static_cast<int>(state.range(0));
    const NodePairs pairs = {{"user", "bench"}, {"page", "1"}};
    CKxAutoReleaseT<CNodeConnection> db = rig.mgr->GetDbConnection();
    long sent = rig.answers.n;
    for (auto _ : state) {
        for (int i = 0; i < inFlight; ++i) db->SendDbCmd("bench_request", 0, pairs);
        sent += inFlight;
        rig.answers.WaitFor(sent);
    }
    state.SetItemsProcessed(state.iterations() * inFlight);
}
BENCHMARK(BM_DbRoundTrip)->Arg(1)->Arg(32)->UseRealTime();

void BM_StreamAnswer64K(benchmark::State& state) {
    Rig& rig = TheRig();
    CKxAutoReleaseT<CNodeConnection> db = rig.mgr->GetDbConnection();
    long sent = rig.answers.n;
    for (auto _ : state) {
        db->SendStreamCmd("bench_stream", 0, 1, {}, nullptr, 0);
        rig.answers.WaitFor(++sent);
    }
    state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_StreamAnswer64K)->UseRealTime();

}  // namespace
