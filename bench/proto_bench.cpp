// Throughput of the service protocol's stream cipher with both block
// functions, on a packet-sized and a 64 KiB input, beside memcpy of the same
// sizes as the ceiling.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "proto/proCipher.h"

namespace {

const int kSizes[] = {1500, 64 * 1024};

void BM_Memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> src(n, 0x5A), dst(n);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Encrypt(benchmark::State& state, PRO_BLOCK_FN fn) {
    const int n = static_cast<int>(state.range(0));
    std::vector<unsigned char> data(static_cast<size_t>(n), 0x5A);
    PRO_CIPHER c;
    PRO_CipherInit(&c, "Kq7!zP0@xY3#mN5$", fn);
    for (auto _ : state) {
        PRO_Encrypt(&c, data.data(), n);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void Decrypt(benchmark::State& state, PRO_BLOCK_FN fn) {
    const int n = static_cast<int>(state.range(0));
    std::vector<unsigned char> data(static_cast<size_t>(n), 0x5A);
    PRO_CIPHER c;
    PRO_CipherInit(&c, "Kq7!zP0@xY3#mN5$", fn);
    for (auto _ : state) {
        PRO_Decrypt(&c, data.data(), n);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// The tunnel path: a packet enciphered from inside its buffer to its start.
void EncryptTo(benchmark::State& state, PRO_BLOCK_FN fn) {
    const int n = static_cast<int>(state.range(0));
    std::vector<unsigned char> data(static_cast<size_t>(n) + 16, 0x5A);
    PRO_CIPHER c;
    PRO_CipherInit(&c, "Kq7!zP0@xY3#mN5$", fn);
    for (auto _ : state) {
        PRO_EncryptTo(&c, data.data() + 16, data.data(), n);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_EncryptDefault(benchmark::State& s) {
    Encrypt(s, PRO_BlockDefault);
}
void BM_EncryptSession(benchmark::State& s) {
    Encrypt(s, PRO_BlockSession);
}
void BM_DecryptDefault(benchmark::State& s) {
    Decrypt(s, PRO_BlockDefault);
}
void BM_DecryptSession(benchmark::State& s) {
    Decrypt(s, PRO_BlockSession);
}
void BM_EncryptToSession(benchmark::State& s) {
    EncryptTo(s, PRO_BlockSession);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : kSizes) b->Arg(n);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Apply(Sizes);
BENCHMARK(BM_EncryptDefault)->Apply(Sizes);
BENCHMARK(BM_EncryptSession)->Apply(Sizes);
BENCHMARK(BM_DecryptDefault)->Apply(Sizes);
BENCHMARK(BM_DecryptSession)->Apply(Sizes);
BENCHMARK(BM_EncryptToSession)->Apply(Sizes);
