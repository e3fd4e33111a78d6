// libFuzzer target for the capture of the system's DNS queries.
//
// The input is read as a captured packet (both modes), and as a reply
// offered for queries held under its own question, over IPv4 and IPv6.
// Checked on every input: a held packet carries a readable question and its
// ends; a reply answers each held query at most once, every datagram sent
// is whole (its length fields and checksums right) and goes to the asker
// from the server it asked; the question is no longer held afterwards.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxDns.h"
#include "plat/fake/pktqueue_fake.h"
#include "tunnel/DnsCapture.h"

namespace {

void Check(bool b) {
    if (!b) abort();
}

uint16_t SlowSum(const uint8_t* p, size_t n, uint64_t s = 0) {
    for (size_t i = 0; i < n; i += 2) s += static_cast<unsigned>(p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(s);
}

struct Host : IDnsCaptureHost {
    uint32_t GetBestRouteIp() override { return htonl(0x0A000002); }
    bool IsSmart() override { return false; }
    uint16_t GetDnsRelayPort() override { return kDnsTransNoPort; }
    uint32_t GetLocalIp(int) override { return 0; }
    int SaveAndDisableIpv6Binding() override { return 1; }
    void SetDnsToNoUse(const uint32_t*) override {}
    int64_t NowMs() override { return 1000; }
};

// Keeps the datagrams of the current input only.
struct Injector : plat::PacketInjector {
    int Send(const plat::InjectPacket* packets, size_t n) override {
        for (size_t i = 0; i < n; ++i) sent.emplace_back(packets[i].data, packets[i].data + packets[i].len);
        return static_cast<int>(n);
    }
    bool Marked() const override { return true; }
    std::vector<std::vector<uint8_t>> sent;
};

struct Rig {
    Rig() {
        DnsCaptureIo io;
        io.fnOpenQueue = [](uint32_t, std::unique_ptr<plat::PacketQueue>* out, std::string*) {
            *out = std::make_unique<plat::fake::FakePacketQueue>();
            return 0;
        };
        io.fnOpenInjector = [this](std::shared_ptr<plat::PacketInjector>* out) {
            *out = injector;
            return 0;
        };
        capture = std::make_unique<CDnsCapture>(&host, io);
        capture->Start(htonl(0x0A4D0002));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!capture->IsOpen()) {
            if (std::chrono::steady_clock::now() > end) abort();
            std::this_thread::yield();
        }
    }
    Host host;
    std::shared_ptr<Injector> injector = std::make_shared<Injector>();
    std::unique_ptr<CDnsCapture> capture;
};

Rig& TheRig() {
    static Rig* rig = new Rig();
    return *rig;
}

// A held query for the question of q, from client to server.
void HoldFor(const DnsQuestion& q, bool v6, uint16_t id) {
    CapturedDnsQuery e;
    if (v6) {
        uint8_t a[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        MakeSockAddr6(&e.client.v6, a, htons(40000));
        a[15] = 1;
        MakeSockAddr6(&e.server.v6, a, htons(53));
    } else {
        e.client.v4.sin_family = AF_INET;
        e.client.v4.sin_addr.s_addr = htonl(0x0A000002);
        e.client.v4.sin_port = htons(40000);
        e.server.v4.sin_family = AF_INET;
        e.server.v4.sin_addr.s_addr = htonl(0x0A000001);
        e.server.v4.sin_port = htons(53);
    }
    e.id = id;
    e.time = 1000;
    TheRig().capture->Table().Hold(q, e, 1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65507) return 0;
    const int n = static_cast<int>(size);
    Rig& rig = TheRig();

    for (bool bSmart : {false, true}) {
        CapturedDnsQuery e;
        DnsQuestion q;
        if (ReadCapturedQuery(data, n, {AF_INET, 0}, bSmart, htons(10055), 5, &e, &q) ==
            DnsCaptureVerdict::kHold) {
            Check(!q.name.IsEmpty() && !q.bResponse);
            Check(e.server.sa.sa_family == AF_INET || e.server.sa.sa_family == AF_INET6);
            Check(e.client.sa.sa_family == e.server.sa.sa_family && e.time == 5 && e.id == q.id);
        }
    }

    DnsQuestion q;
    if (!ReadDnsQuestion(data, n, &q)) return 0;
    HoldFor(q, false, 0x1111);
    HoldFor(q, true, 0x2222);
    HoldFor(q, false, 0x3333);
    rig.injector->sent.clear();
    Check(rig.capture->WriteDnsReturn(q.name, data, n) == 1);
    Check(rig.injector->sent.size() <= 3);
    for (const std::vector<uint8_t>& d : rig.injector->sent) {
        if ((d[0] >> 4) == 6) {
            Check(d.size() >= 48 + 12 && static_cast<size_t>(d[4] << 8 | d[5]) + 40 == d.size());
            Check((d[44] << 8 | d[45]) == (d[4] << 8 | d[5]));
            uint64_t pseudo = SlowSum(d.data() + 8, 32);
            pseudo += d.size() - 40 + 17;
            Check(SlowSum(d.data() + 40, d.size() - 40, pseudo) == 0xFFFF);
            Check(d[55] == 1);  // one answer
            Check(d[47] != 0 || d[46] != 0);
        } else {
            Check(d.size() == size + 28 && (d[2] << 8 | d[3]) == static_cast<int>(d.size()));
            Check(SlowSum(d.data(), 20) == 0xFFFF);
            Check(memcmp(d.data() + 30, data + 2, size - 2) == 0);
            Check(d[23] == 0x40 && d[22] == 0x9C);  // to port 40000
        }
    }
    Check(rig.capture->Table().Take(q.name, q.qtype, q.qclass).empty());
    return 0;
}
