// The tunnel's packet path end to end over loopback: packets written into
// the fake tunnel device are framed and enciphered by the core, carried by a
// relay connection to the test relay, echoed, reordered and written back
// into the device. Packets and bytes per second of 1400-byte IPv4 packets
// with 64 in flight, and the round trip of one packet alone.
//
// The ceiling is BM_ProtoNodeVpnFrames (engine_bench): the same frames
// between two protocol connections, one way, with no device, relay or core.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tests/peer/relayPeer.h"
#include "tunnel/tests/fake_tun_util.h"
#include "tunnel/tests/relay_rig_util.h"

namespace {

constexpr int kPacketBytes = 1400;
constexpr int kInFlight = 64;
constexpr int kPacketsPerRound = 2000;

std::vector<uint8_t> Packet(int n) {
    std::vector<uint8_t> v(static_cast<size_t>(n), 0x5A);
    v[0] = 0x45;
    v[2] = static_cast<uint8_t>(n >> 8);
    v[3] = static_cast<uint8_t>(n);
    v[8] = 64;
    v[9] = 17;
    return v;
}

// The core, one relay connection to an echoing test relay, the fake device.
struct Loop {
    Loop() {
        rig.core.fnRecvData = nullptr;
        rig.host.pDevice = &dev;
        peer::RelayConfig cfg;
        cfg.strVpn = "1,1,16800,500,400,25,2,100";
        server = rig.StartServer(cfg);
        if (!server) return;
        rig.Connect({{1, server->Port()}}, {});
        bReady = rig.WaitLogin();
    }
    ~Loop() { dev.CloseTun(); }
    CRelayRig rig;
    CFakeTunDevice dev;
    peer::RelayServer* server = nullptr;
    bool bReady = false;
};

void BM_PacketPathEcho(benchmark::State& state) {
    Loop loop;
    if (!loop.bReady) {
        state.SkipWithError("no login at the test relay");
        return;
    }
    const std::vector<uint8_t> packet = Packet(kPacketBytes);
    int64_t nPackets = 0;
    for (auto _ : state) {
        int nSent = 0, nGot = 0;
        while (nGot < kPacketsPerRound) {
            while (nSent < kPacketsPerRound && nSent - nGot < kInFlight) {
                loop.dev.StackSend(packet);
                ++nSent;
            }
            bool bGot = false;
            loop.dev.StackRecv(CRelayRig::kWaitMs, &bGot);
            if (!bGot) {
                state.SkipWithError("a packet did not come back");
                return;
            }
            ++nGot;
        }
        nPackets += nGot;
    }
    state.SetItemsProcessed(nPackets);
    state.SetBytesProcessed(nPackets * kPacketBytes);
}
BENCHMARK(BM_PacketPathEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PacketPathRoundTrip(benchmark::State& state) {
    Loop loop;
    if (!loop.bReady) {
        state.SkipWithError("no login at the test relay");
        return;
    }
    const std::vector<uint8_t> packet = Packet(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        loop.dev.StackSend(packet);
        bool bGot = false;
        loop.dev.StackRecv(CRelayRig::kWaitMs, &bGot);
        if (!bGot) {
            state.SkipWithError("the packet did not come back");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketPathRoundTrip)->Arg(60)->Arg(kPacketBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
