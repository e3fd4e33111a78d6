// The split-routing lookups and the kernel's route changes:
// - GetIpStatus on a table of 6,755 home-region blocks, first answers (each
//   address new) and remembered ones, beside a plain scan of the blocks;
// - CheckDomainLists on a black list of 5,754 names and a white list of 51,
//   beside a plain scan of the names;
// - adding and deleting 6,755 and 10,000 routes of our protocol in a network
//   namespace of the benchmark's own (skipped without the rights for one).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "plat/process.h"
#include "plat/route.h"
#include "tunnel/DomainLists.h"
#include "tunnel/MyRouteTable.h"
#include "tunnel/QelRoute.h"
#include "tunnel/mklists/ListWriter.h"

namespace {

// A block is compared by masking an address and testing it for equality with net, so net must have
// no bits set below its length.
struct Block {
    uint32_t net;  // host order
    int length;
};

// 6,755 blocks of /11 to /24 spread over 1.0.0.0 to 223.255.255.255.
const std::vector<Block>& Blocks() {
    // Built on the first call and kept. The generator starts from a fixed seed, so each run
    // measures the same table.
    static const std::vector<Block> blocks = [] {
        std::vector<Block> out;
        std::mt19937 rng(6755);
        uint32_t at = 0x01000000;
        while (out.size() < 6755) {
            // The remainder runs from 0 to 13, which gives lengths 11 to 24.
            int length = 11 + static_cast<int>(rng() % 14);
            uint32_t size = 1u << (32 - length);
            // Rounds up to the next multiple of the block's size, because a prefix can only start
            // there. With at 0x01000100 and a /16, size is 0x10000 and the block starts at
            // 0x01010000.
            at = (at + size - 1) & ~(size - 1);
            out.push_back({at, length});
            // Leaves a gap of 0, 2, 4 or 6 block sizes, so some lookups find no block.
            at += size + (rng() % 4) * size * 2;
            if (at > 0xDF000000u) at = 0x01000000 + static_cast<uint32_t>(out.size()) * 256;
        }
        return out;
    }();
    return blocks;
}

// One table serves both GetIpStatus benchmarks and is never deleted, so the addresses it remembers
// carry over from one to the other. Blocks are in host order and AddRange is given network order,
// hence the htonl.
CMyRouteTable& Table() {
    static CMyRouteTable* t = [] {
        auto* p = new CMyRouteTable;
        for (const Block& b : Blocks())
            p->AddRange(htonl(b.net), plat::PrefixMask(b.length), 0, REGION_ROUTE_METRIC);
        return p;
    }();
    return *t;
}

// Returns exactly n addresses in network order, the same ones for the same seed. Zero and
// addresses ending in 255 are drawn again. Callers ask for 1024 so that they can wrap their index
// with a mask.
std::vector<uint32_t> Queries(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> out;
    while (out.size() < n) {
        uint32_t ip = rng();
        if (ip && ip != 0xFFFFFFFF && (ip & 0xFF) != 255) out.push_back(htonl(ip));
    }
    return out;
}

void BM_GetIpStatusFirst(benchmark::State& state) {
    CMyRouteTable& t = Table();
    uint32_t i = 0;
    for (auto _ : state) {
        // A new address each time (the remembered ones are dropped at their limit).
        uint32_t ip = htonl((i++ * 2654435761u) | 1u);
        benchmark::DoNotOptimize(t.GetIpStatus(ip));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_GetIpStatusRemembered(benchmark::State& state) {
    CMyRouteTable& t = Table();
    std::vector<uint32_t> q = Queries(1024, 1);
    // Asks for each address once before the clock starts, so the timed loop repeats questions the
    // table has already answered.
    for (uint32_t ip : q) t.GetIpStatus(ip);
    size_t i = 0;
    // The mask stands in for a remainder and works only while q holds 1024 entries, a power of
    // two.
    for (auto _ : state) benchmark::DoNotOptimize(t.GetIpStatus(q[i++ & 1023]));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PlainBlockScan(benchmark::State& state) {
    const std::vector<Block>& blocks = Blocks();
    std::vector<uint32_t> q = Queries(1024, 2);
    size_t i = 0;
    for (auto _ : state) {
        // Queries gives network order, while the blocks and the shift below work on host order.
        uint32_t ip = ntohl(q[i++ & 1023]);
        bool local = false;
        // For a /16 the mask is 0xFFFF0000. Length 0 is handled apart because shifting a 32-bit
        // value by 32 is undefined. A hit stops early, while a miss walks the whole table and is
        // the slowest case.
        for (const Block& b : blocks)
            if ((ip & (b.length ? ~0u << (32 - b.length) : 0)) == b.net) {
                local = true;
                break;
            }
        benchmark::DoNotOptimize(local);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same names in two forms: strings for the plain scan and built bytes for CheckDomainLists.
// Both benchmarks share the queries, so their times can be compared.
struct Lists {
    std::vector<std::string> black, white, queries;
    std::vector<uint8_t> blackBytes, whiteBytes;
};

const Lists& DomainLists() {
    static const Lists lists = [] {
        Lists l;
        std::mt19937 rng(5754);
        // Takes the generator by reference, so names and queries come from one sequence. One more
        // draw anywhere changes what follows it.
        auto label = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 26);
            return s;
        };
        // No black name ends in .cn and each white name does, so no name is on both lists.
        const char* tlds[] = {"com", "net", "org", "io", "tv"};
        while (l.black.size() < 5754) l.black.push_back(label(4 + rng() % 10) + "." + tlds[rng() % 5]);
        while (l.white.size() < 51) l.white.push_back(label(3 + rng() % 6) + ".cn");
        for (int i = 0; i < 1024; ++i) {
            // Takes turns between a black name, a white name and a new random one: 342, 341 and
            // 341 of the 1024. The last choice is a temporary, so the whole expression yields a
            // temporary string, which the reference keeps alive to the end of the loop body.
            const std::string& base = i % 3 == 0   ? l.black[rng() % l.black.size()]
                                      : i % 3 == 1 ? l.white[rng() % l.white.size()]
                                                   : label(8) + ".com";
            // The two labels in front mean a query can match a listed name only through its parent
            // domains, not as a whole.
            l.queries.push_back("www." + label(3) + "." + base);
        }
        std::string error;
        mklists::BuildDomainList(l.black, &l.blackBytes, &error);
        mklists::BuildDomainList(l.white, &l.whiteBytes, &error);
        return l;
    }();
    return lists;
}

void BM_CheckDomainLists(benchmark::State& state) {
    // The first call builds the lists, so it has to stay outside the timed loop.
    const Lists& l = DomainLists();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            CheckDomainLists(l.blackBytes.data(), l.whiteBytes.data(), l.queries[i++ & 1023].c_str()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PlainDomainScan(benchmark::State& state) {
    const Lists& l = DomainLists();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& name = l.queries[i++ & 1023];
        // The same candidates, each looked for by a scan of the names.
        std::vector<std::string> candidates;
        size_t dots = 0;
        for (size_t k = name.size(); k-- > 0;)
            if (name[k] == '.' && ++dots >= 2 && dots <= 4) candidates.push_back(name.substr(k + 1));
        if (dots < 4) candidates.push_back(name);
        int verdict = 0;
        // White comes first, so a name that matched both lists would get 1. Black gives -1, and no
        // match leaves 0.
        for (const auto* list : {&l.white, &l.black}) {
            for (const std::string& c : candidates)
                for (const std::string& n : *list)
                    if (n == c) {
                        verdict = list == &l.white ? 1 : -1;
                        // Leaves all three search loops at once; the label is still inside the
                        // timed loop.
                        goto done;
                    }
        }
    done:
        benchmark::DoNotOptimize(verdict);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The benchmark process moves into a namespace of its own with one veth
// link; the namespace ends with the process.
int OwnNamespaceLink() {
    // The setup runs once and its result is kept, failures included, so later benchmarks get the
    // same index or negative error without a second attempt.
    static int ifindex = [] {
        // The ip commands below inherit the new namespace from this thread, so the machine's own
        // links and routes stay as they are.
        if (unshare(CLONE_NEWNET) != 0) return -errno;
        // The order matters: the pair must exist before it gets an address, and vb0 has carrier
        // only once vb1 is up too.
        for (auto args : std::vector<std::vector<std::string>>{
                 {"ip", "link", "set", "lo", "up"},
                 {"ip", "link", "add", "vb0", "type", "veth", "peer", "name", "vb1"},
                 {"ip", "addr", "add", "10.79.0.1/24", "dev", "vb0"},
                 {"ip", "link", "set", "vb0", "up"},
                 {"ip", "link", "set", "vb1", "up"},
             }) {
            plat::Process p;
            int code = -1;
            if (plat::SpawnProcess("ip", args, nullptr, &p) != 0 || plat::WaitProcess(&p, -1, &code) != 0 ||
                code)
                return -EIO;
        }
        return plat::LinkIndex("vb0");
    }();
    return ifindex;
}

// Times either the adding or the deleting of n routes. The opposite step runs with the clock
// paused, so each iteration starts from the same table.
void RouteChanges(benchmark::State& state, bool bAdd) {
    int ifindex = OwnNamespaceLink();
    if (ifindex <= 0) {
        state.SkipWithError("needs its own network namespace (CAP_SYS_ADMIN and CAP_NET_ADMIN)");
        return;
    }
    plat::RouteTable& k = plat::SystemRoutes();
    const int n = static_cast<int>(state.range(0));
    std::vector<plat::Route> routes(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        plat::Route& r = routes[static_cast<size_t>(i)];
        r.dst = htonl(0x0B000000u + (static_cast<uint32_t>(i) << 8));
        r.length = 24;
        // Lies inside vb0's subnet, since the kernel refuses a gateway it cannot reach directly.
        // No host has to answer there.
        r.gateway = inet_addr("10.79.0.254");
        r.ifindex = ifindex;
        // The cleanup after adding selects routes by this protocol, so a route without it would
        // still be there in the next iteration.
        r.protocol = VELMIO_ROUTE_PROTOCOL;
    }
    for (auto _ : state) {
        if (!bAdd) {
            state.PauseTiming();
            for (const plat::Route& r : routes) k.Add(r, false);
            state.ResumeTiming();
        }
        for (const plat::Route& r : routes) benchmark::DoNotOptimize(bAdd ? k.Add(r, false) : k.Delete(r));
        if (bAdd) {
            state.PauseTiming();
            int deleted = 0;
            k.DeleteProtocol(plat::kRouteTableMain, VELMIO_ROUTE_PROTOCOL, &deleted);
            state.ResumeTiming();
        }
    }
    // Counts routes, not passes, so the reported rate is route changes per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_AddRoutes(benchmark::State& state) {
    RouteChanges(state, true);
}

void BM_DeleteRoutes(benchmark::State& state) {
    RouteChanges(state, false);
}

}  // namespace

BENCHMARK(BM_GetIpStatusFirst);
BENCHMARK(BM_GetIpStatusRemembered);
BENCHMARK(BM_PlainBlockScan);
BENCHMARK(BM_CheckDomainLists);
BENCHMARK(BM_PlainDomainScan);
// The argument is the number of routes, read back through state.range(0); 6755 matches the size of
// the block table.
BENCHMARK(BM_AddRoutes)->Arg(6755)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteRoutes)->Arg(6755)->Arg(10000)->Unit(benchmark::kMillisecond);
