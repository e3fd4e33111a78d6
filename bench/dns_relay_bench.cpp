// The DNS relay on the packet path:
// - the cost of a packet that is no DNS query (TCP, UDP to another port):
//   one header test;
// - the verdict on a query against the built-in lists (a black name: read,
//   judged, sent on to the relay, nothing sent locally);
// - white queries a second through the local socket to the test DNS server
//   on loopback, each answered and written back before the next is sent.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kxLib/kxDns.h"
#include "kxLib/kxMemPool.h"
#include "tests/peer/dnsPeer.h"
#include "tunnel/DnsTrans.h"
#include "tunnel/DomainLists.h"

namespace {

uint32_t Ip(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

std::vector<uint8_t> QueryPacket(const char* name, uint16_t dport, uint16_t id = 1) {
    CKxMemBuffer q, p;
    BuildDnsQuery(&q, id, name);
    sockaddr_in app{}, server{};
    app.sin_addr.s_addr = Ip("10.77.0.9");
    app.sin_port = htons(40000);
    server.sin_addr.s_addr = Ip("10.77.0.1");
    server.sin_port = htons(dport);
    BuildUdpPacket(&p, server, app, q.GetData(), q.GetSize());
    return std::vector<uint8_t>(p.GetData(), p.GetData() + p.GetSize());
}

struct Host : IDnsTransHost {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t nInjected = 0;
    int GetTunDnsIndex(uint32_t nAddr) override {
        return TunDnsIndex(Ip("10.77.0.1"), Ip("10.77.0.2"), nAddr);
    }
    bool IsLocalJudged() override { return true; }
    void InjectToTun(CKxMemBuffer* p) override {
        CKxMemPool::FreeMem(p);
        std::lock_guard<std::mutex> g(lock);
        ++nInjected;
        cv.notify_all();
    }
};

void LoadBuiltInLists(CDnsTrans* relay) {
    CKxMemBuffer black, white;
    LoadMemResource(black, MEM_BLACK_LIST);
    LoadMemResource(white, MEM_WHITE_LIST);
    relay->SetDomainLists(black, white);
}

void BM_NotDnsPacket(benchmark::State& state) {
    CDnsTrans relay;
    LoadBuiltInLists(&relay);
    std::vector<uint8_t> p = QueryPacket("www.google.com", 5353);
    if (state.range(0) == 1) p[9] = 6;  // TCP
    for (auto _ : state)
        benchmark::DoNotOptimize(relay.IsSendDnsPackToNode(p.data(), static_cast<int>(p.size())));
}
BENCHMARK(BM_NotDnsPacket)->Arg(0)->Arg(1)->ArgName("tcp");

void BM_VerdictOnBuiltInLists(benchmark::State& state) {
    CDnsTrans relay;
    LoadBuiltInLists(&relay);
    const std::vector<uint8_t> p = QueryPacket("www.google.com", 53);
    if (CheckDomainLists(relay.BlackList().GetData(), relay.WhiteList().GetData(), "www.google.com") != -1)
        state.SkipWithError("www.google.com is not on the built-in black list");
    for (auto _ : state)
        benchmark::DoNotOptimize(relay.IsSendDnsPackToNode(p.data(), static_cast<int>(p.size())));
}
BENCHMARK(BM_VerdictOnBuiltInLists);

void BM_WhiteQueriesThroughLoopback(benchmark::State& state) {
    dnspeer::CDnsPeer peer;
    peer.Set("www.baidu.com", dnspeer::Entry{{"10.1.2.3"}, {}, "", 0});
    if (peer.Start(Ip("127.0.0.1"), 0) != 0) {
        state.SkipWithError("the test DNS server cannot start");
        return;
    }
    Host host;
    DnsTransOptions o;
    o.nResolverPort = peer.Port();
    o.pHost = &host;
    o.fnIsHome = [](uint32_t) { return true; };
    o.fnLocalSide = [] {
        DnsLocalSide s;
        s.nIp = Ip("127.0.0.1");
        s.nDns1 = s.nDns2 = Ip("127.0.0.1");
        return s;
    };
    CDnsTrans relay(o);
    LoadBuiltInLists(&relay);
    if (CheckDomainLists(relay.BlackList().GetData(), relay.WhiteList().GetData(), "www.baidu.com") != 1) {
        state.SkipWithError("www.baidu.com is not on the built-in white list");
        return;
    }
    relay.StartRelay();
    while (relay.GetLocalPort() == kDnsTransNoPort) std::this_thread::yield();
    uint16_t id = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> p = QueryPacket("www.baidu.com", 53, ++id);
        std::unique_lock<std::mutex> g(host.lock);
        const uint64_t before = host.nInjected;
        g.unlock();
        relay.IsSendDnsPackToNode(p.data(), static_cast<int>(p.size()));
        g.lock();
        if (!host.cv.wait_for(g, std::chrono::seconds(5), [&] { return host.nInjected > before; })) {
            state.SkipWithError("no answer within 5 s");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    relay.Stop();
    peer.Stop();
}
BENCHMARK(BM_WhiteQueriesThroughLoopback)->UseRealTime();

}  // namespace
