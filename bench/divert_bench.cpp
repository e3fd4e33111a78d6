// The packet-filter device's work per packet, without the kernel: the
// decision with its rewrite and checksums (a TCP packet to an address of
// the tunnel), the writer's rewrite of a relay packet, and a packet that
// goes on unchanged, at 64, 576 and 1500 bytes; memcpy of the same sizes
// beside them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "bench/bench_util.h"
#include "kxLib/kxDns.h"
#include "tunnel/QelWinDivert.h"

namespace {

// A TCP packet of n bytes from src to dst, checksums set.
std::vector<uint8_t> TcpPacket(size_t n, uint32_t src, uint32_t dst) {
    std::vector<uint8_t> p = BenchInput(n);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
    p[6] = p[7] = 0;
    p[8] = 64;
    p[9] = IPPROTO_TCP;
    memcpy(&p[12], &src, 4);
    memcpy(&p[16], &dst, 4);
    p[32] = 0x50;
    SetPacketChecksums(p.data(), static_cast<int>(n));
    return p;
}

DivertInputs Inputs(uint32_t nFar) {
    DivertInputs in;
    in.nTunLocal = inet_addr("10.77.0.2");
    in.nTunDns1 = inet_addr("10.77.0.1");
    in.nTunDns2 = inet_addr("10.77.0.1");
    in.fnStatus = [nFar](uint32_t ip) { return ip == nFar ? 1u : 0u; };
    in.pLocal = CLocalDnsInfo::GetInstance();
    return in;
}

void BM_DecideTunnel(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const uint32_t nFar = inet_addr("203.0.113.9");
    const std::vector<uint8_t> packet = TcpPacket(n, inet_addr("192.168.1.10"), nFar);
    const DivertInputs in = Inputs(nFar);
    std::vector<uint8_t> p(n);
    for (auto _ : state) {
        memcpy(p.data(), packet.data(), n);  // the device's one copy into its buffer
        DivertResult r = DecideDivert(p.data(), static_cast<int>(n), in);
        benchmark::DoNotOptimize(r);
    }
    SetBytes(state, n);
}

void BM_DecideBypass(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> packet = TcpPacket(n, inet_addr("192.168.1.10"), inet_addr("198.51.100.7"));
    const DivertInputs in = Inputs(inet_addr("203.0.113.9"));
    std::vector<uint8_t> p(n);
    for (auto _ : state) {
        memcpy(p.data(), packet.data(), n);
        DivertResult r = DecideDivert(p.data(), static_cast<int>(n), in);
        benchmark::DoNotOptimize(r);
    }
    SetBytes(state, n);
}

void BM_RewriteRelayPacket(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> packet = TcpPacket(n, inet_addr("203.0.113.9"), inet_addr("10.77.0.2"));
    DivertWriteInputs in;
    in.nTunDns1 = in.nTunDns2 = inet_addr("10.77.0.1");
    in.nRealLocal = inet_addr("192.168.1.10");
    std::vector<uint8_t> p(n);
    for (auto _ : state) {
        memcpy(p.data(), packet.data(), n);
        int nLen = 0;
        DivertWrite w = RewriteRelayPacket(p.data(), static_cast<int>(n), in, &nLen);
        benchmark::DoNotOptimize(w);
    }
    SetBytes(state, n);
}

}  // namespace

BENCHMARK(BM_DecideTunnel)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_DecideBypass)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_RewriteRelayPacket)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(576)->Arg(1500);
