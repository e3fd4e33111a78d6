// Downloads by SHA-256 against the in-process node server over loopback (16
// and 64 MiB, 20 packs in flight, the hash check and the rename included),
// the streaming hash check alone, and the application of a 30 MiB page-pack
// item (it runs on the main thread: read, four passes, write).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "app/Update.h"
#include "kxLib/kxCodec.h"
#include "kxLib/kxConstants.h"
#include "kxLib/kxIocp.h"
#include "kxLib/kxTea.h"
#include "proto/proSession.h"
#include "service/DownShaFile.h"
#include "service/NodeConnectionS.h"
#include "tests/peer/nodePeer.h"

namespace {

std::string Bytes(size_t n) {
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string Sha(const std::string& s) {
    return std::string(KxWideToUtf8(Sha256Hex(s.data(), s.size()).c_str()).c_str());
}

std::string Folder() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/velmio_down_bench_XXXXXX";
        return std::string(mkdtemp(tmpl)) + "/";
    }();
    return dir;
}

class Link : public IDownLink {
public:
    explicit Link(CNodeConnectionS* p) : m_p(p) {}
    int64_t Now() override { return m_p->Now(); }
    bool SendDownRequest(const NodePairs& pairs) override {
        return m_p->SendStreamToDb(kDownloadCmd, 0, 1, pairs, nullptr, 0);
    }

private:
    CNodeConnectionS* m_p;
};

struct Rig {
    peer::NodeServer server;
    CNodeConnectionS* mgr = new CNodeConnectionS();
    Link link{mgr};
    CDownShaFileS table{Folder(), &link, {}};
    Rig() {
        PRO_SetDefaultClientType(1);
        CKxIocp::GetInstance()->Create(2);
        server.Start();
        mgr->SetDownloads(&table);
        const std::string a = server.Address();
        const size_t colon = a.find(':');
        const std::string text =
            "ip:" + a.substr(0, colon) + " port:" + a.substr(colon + 1) + " id:1 key:k area:a type:t end.";
        mgr->SetDbNode(text.c_str());
        while (mgr->GetDbDelay() < 0) std::this_thread::yield();
    }
};

Rig& TheRig() {
    static Rig* rig = new Rig();  // left to the process's end with its threads
    return *rig;
}

void BM_Download(benchmark::State& state) {
    Rig& rig = TheRig();
    const size_t n = static_cast<size_t>(state.range(0)) << 20;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string file = Bytes(n);
        file[0] = static_cast<char>(round++);  // a new hash each time
        const std::string hash = Sha(file);
        rig.server.AddFile(hash, file);
        state.ResumeTiming();
        auto d = rig.table.GetDownFile(hash, static_cast<int64_t>(n));
        d->CheckDownFile();
        while (!d->IsDone()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.PauseTiming();
        unlink((Folder() + hash).c_str());
        unlink((Folder() + hash + ".txt").c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Download)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashCheck(benchmark::State& state) {
    const size_t n = 64u << 20;
    const std::string path = Folder() + "hash_input";
    FILE* f = fopen(path.c_str(), "wb");
    const std::string bytes = Bytes(n);
    fwrite(bytes.data(), 1, n, f);
    fclose(f);
    for (auto _ : state) benchmark::DoNotOptimize(Sha256OfFile(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
    unlink(path.c_str());
}
BENCHMARK(BM_HashCheck)->Unit(benchmark::kMillisecond);

std::string Str(const std::string& b) {
    std::string s;
    if (b.size() < 0xFFFF) {
        s += static_cast<char>(b.size() & 0xFF);
        s += static_cast<char>(b.size() >> 8);
    } else {
        s += "\xff\xff";
        for (int i = 0; i < 4; ++i) s += static_cast<char>((b.size() >> (8 * i)) & 0xFF);
    }
    return s + b;
}

void BM_ApplyPackItem30MiB(benchmark::State& state) {
    setenv("VELMIO_HOME", Folder().c_str(), 1);
    const std::string payload = Bytes((30u << 20) - 100);
    std::string c = Str("note") + Str(kx::kUpdateMarker) + Str("html") + Str("23.07.30.01") +
                    Str(std::to_string(payload.size())) + payload;
    const int len = static_cast<int>(c.size());
    TeaEncryptBuffer(c.data(), len, kx::kUpdateKeyB, 0);
    TeaEncryptBuffer(c.data(), len, kx::kUpdateKeyA, 1);
    TeaEncryptBuffer(c.data(), len, kx::kUpdateKeyB, 0);
    TeaEncryptBuffer(c.data(), len, kx::kUpdateKeyA, 1);
    const std::string name = Sha(c);
    for (auto _ : state) {
        state.PauseTiming();
        FILE* f = fopen((Folder() + name).c_str(), "wb");
        fwrite(c.data(), 1, c.size(), f);
        fclose(f);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ApplyUpdateFile(CKxStringW(name.c_str())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.size()));
}
BENCHMARK(BM_ApplyPackItem30MiB)->Unit(benchmark::kMillisecond);

}  // namespace
