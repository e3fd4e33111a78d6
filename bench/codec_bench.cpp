// Speed of SHA-256 (4 KiB and 64 MiB, beside memcpy of the same sizes),
// packing and reading a 16 MiB packed file, and Base64 decoding of 1 MiB.
//
// The pack's content is half text that repeats and half noise, so LZ4 has
// work of both kinds.
#include "kxLib/kxCodec.h"
#include "kxLib/kxPack.h"

#include <benchmark/benchmark.h>
#include <mbedtls/base64.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<unsigned char> Input(size_t n) {
    static const char kText[] = "GET /index.php/get_nodes HTTP/1.1\r\nHost: relay.example\r\n";
    std::mt19937 rng(5);
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (i / 64) % 2 ? static_cast<unsigned char>(rng())
                            : static_cast<unsigned char>(kText[i % (sizeof(kText) - 1)]);
    return v;
}

void SetBytes(benchmark::State& state, size_t n) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto src = Input(n);
    std::vector<unsigned char> dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, n);
}

void BM_Sha256Hex(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto src = Input(n);
    for (auto _ : state) benchmark::DoNotOptimize(Sha256Hex(src.data(), n));
    SetBytes(state, n);
}

void BM_PackBuffer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto src = Input(n);
    CKxMemBuffer out;
    for (auto _ : state) {
        PackBuffer(src.data(), n, 7, out);
        benchmark::DoNotOptimize(out.GetData());
    }
    SetBytes(state, n);
}

void BM_UnpackBuffer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto src = Input(n);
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
    auto src = Input(n);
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
