// Helpers of the benchmarks: packet-like input bytes, the byte count of a
// run, and memcpy of the same sizes as the yardstick beside each path.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// Half text that repeats, half noise, so LZ4 has work of both kinds.
inline std::vector<unsigned char> BenchInput(size_t n) {
    static const char kText[] = "GET /index.php/get_nodes HTTP/1.1\r\nHost: relay.example\r\n";
    std::mt19937 rng(5);
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (i / 64) % 2 ? static_cast<unsigned char>(rng())
                            : static_cast<unsigned char>(kText[i % (sizeof(kText) - 1)]);
    return v;
}

// n bytes per iteration.
inline void SetBytes(benchmark::State& state, size_t n) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// memcpy of state.range(0) bytes.
inline void BM_Memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    auto src = BenchInput(n);
    std::vector<unsigned char> dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, n);
}
