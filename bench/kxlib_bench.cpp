// Speed of the class library's byte paths beside memcpy of the same sizes:
// CRC-32, the TEA buffer transforms, LZ4 compress/decompress of a memory
// buffer, on a packet-sized (1500 bytes) and a 64 KiB input; and the buffer
// pool's new/free beside plain malloc/free, on one thread and on several.
//
// Compress replaces the buffer's contents, so each of its iterations first
// copies the input back in (one memcpy of the size, included in its time).
#include "kxLib/kxCrc32.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxMemPool.h"
#include "kxLib/kxTea.h"
#include "bench/bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

const char kKey[] = "bench-key-16byte";

void BM_Crc32(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto src = BenchInput(n);
    for (auto _ : state) benchmark::DoNotOptimize(Crc32(src.data(), n));
    SetBytes(state, n);
}

void BM_TeaEncryptBuffer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int bEight = static_cast<int>(state.range(1));
    auto buf = BenchInput(n);
    for (auto _ : state) {
        TeaEncryptBuffer(buf.data(), n, kKey, bEight);
        benchmark::ClobberMemory();
    }
    SetBytes(state, n);
}

void BM_TeaDecryptBuffer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int bEight = static_cast<int>(state.range(1));
    auto buf = BenchInput(n);
    for (auto _ : state) {
        TeaDecryptBuffer(buf.data(), n, kKey, bEight);
        benchmark::ClobberMemory();
    }
    SetBytes(state, n);
}

void BM_Compress(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto src = BenchInput(n);
    CKxMemBuffer b;
    for (auto _ : state) {
        b.SetSize(n);
        std::memcpy(b.GetData(), src.data(), n);
        if (!b.Compress(1)) state.SkipWithError("Compress failed");
    }
    SetBytes(state, n);
    state.counters["packed"] = b.GetSize();
}

void BM_Decompress(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto src = BenchInput(n);
    CKxMemBuffer packed;
    packed.SetSize(n);
    std::memcpy(packed.GetData(), src.data(), n);
    packed.Compress(1);
    CKxMemBuffer out;
    for (auto _ : state) {
        if (!packed.Decompress(1, &out)) state.SkipWithError("Decompress failed");
    }
    SetBytes(state, n);
}

void BM_PoolNewFree(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        CKxMemBuffer* p = CKxMemPool::NewMem(n);
        benchmark::DoNotOptimize(p->GetData());
        CKxMemPool::FreeMem(p);
    }
}

void BM_MallocFree(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(n);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(1500)->Arg(65536);
BENCHMARK(BM_Crc32)->Arg(1500)->Arg(65536);
BENCHMARK(BM_TeaEncryptBuffer)->Args({1500, 1})->Args({1500, 0})->Args({65536, 1})->Args({65536, 0});
BENCHMARK(BM_TeaDecryptBuffer)->Args({1500, 1})->Args({1500, 0})->Args({65536, 1})->Args({65536, 0});
BENCHMARK(BM_Compress)->Arg(1500)->Arg(65536);
BENCHMARK(BM_Decompress)->Arg(1500)->Arg(65536);
BENCHMARK(BM_PoolNewFree)->Arg(4096)->Arg(8192)->Threads(1)->Threads(8);
BENCHMARK(BM_MallocFree)->Arg(4096)->Arg(8192)->Threads(1)->Threads(8);
