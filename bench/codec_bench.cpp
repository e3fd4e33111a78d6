// Speed of SHA-256 (4 KiB and 64 MiB, beside memcpy of the same sizes),
// packing and reading a 16 MiB packed file, and Base64 decoding of 1 MiB.
//
#include "kxLib/kxCodec.h"
#include "kxLib/kxPack.h"
#include "bench/bench_util.h"

#include <benchmark/benchmark.h>
#include <mbedtls/base64.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

void BM_Sha256Hex(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto src = BenchInput(n);
    for (auto _ : state) benchmark::DoNotOptimize(Sha256Hex(src.data(), n));
    SetBytes(state, n);
}

void BM_PackBuffer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto src = BenchInput(n);
    CKxMemBuffer out;
    for (auto _ : state) {
        PackBuffer(src.data(), n, 7, out);
        benchmark::DoNotOptimize(out.GetData());
    }
    SetBytes(state, n);
}

void BM_UnpackBuffer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto src = BenchInput(n);
    CKxMemBuffer packed, content;
    PackBuffer(src.data(), n, 7, packed);
    for (auto _ : state) {
        if (!UnpackBuffer(packed, content)) state.SkipWithError("unpack failed");
        benchmark::DoNotOptimize(content.GetData());
    }
    SetBytes(state, n);
}

void BM_Base64Decode(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto src = BenchInput(n);
    std::vector<unsigned char> text(4 * (n / 3 + 1) + 1);
    size_t len = 0;
    mbedtls_base64_encode(text.data(), text.size(), &len, src.data(), n);
    std::vector<unsigned char> out(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64Decode(reinterpret_cast<const char*>(text.data()),
                                              static_cast<int>(len), out.data(), static_cast<int>(n)));
    SetBytes(state, len);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(4 << 10)->Arg(64 << 20);
BENCHMARK(BM_Sha256Hex)->Arg(4 << 10)->Arg(64 << 20);
BENCHMARK(BM_PackBuffer)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackBuffer)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode)->Arg(1 << 20);
