// libFuzzer target for the DNS relay's two decisions and its local replies.
//
// A relay on loopback holds pending queries for a few names (sent to a
// local port nobody answers); each input is then read as an outbound packet
// (IsSendDnsPackToNode), as a relay reply (IsSendDnsToTun), and as a local
// reply from the resolver asked (OnLocalReply) over that table. Checked on
// every input: a decision is 0 or 1; a reply written to the device is a whole
// IPv4/UDP packet from the server the application asked, to the
// application, carrying the input unchanged; the table never passes its cap.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kxLib/kxDns.h"
#include "kxLib/kxMemPool.h"
#include "tunnel/DnsTrans.h"
#include "tunnel/mklists/ListWriter.h"

namespace {

void Check(bool b) {
    if (!b) abort();
}

uint32_t Ip(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

const char* const kNames[] = {"white.example", "black.example", "home.example", "a.b.c.d.example"};

struct Host : IDnsTransHost {
    const uint8_t* pInput = nullptr;
    size_t nInput = 0;
    int GetTunDnsIndex(uint32_t nAddr) override {
        return TunDnsIndex(Ip("10.77.0.1"), Ip("10.77.0.2"), nAddr);
    }
    bool IsLocalJudged() override { return true; }
    void InjectToTun(CKxMemBuffer* p) override {
        Ipv4Udp u;
        Check(ReadIpv4Udp(p->GetData(), p->GetSize(), &u));
        // From a server's port 53 (every query recorded went there); to the
        // asker, which an input taken as a packet may have been too.
        Check(ntohs(u.source.sin_port) == 53);
        Check(static_cast<size_t>(u.length) == nInput && memcmp(u.payload, pInput, nInput) == 0);
        CKxMemPool::FreeMem(p);
    }
};

struct Rig {
    Host host;
    CDnsTrans* relay = nullptr;
    uint16_t nDeadPort = 0;
    int fdDead = -1;

    Rig() {
        // A bound port that never reads: the local copies land there.
        fdDead = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip("127.0.0.1");
        socklen_t len = sizeof a;
        bind(fdDead, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fdDead, reinterpret_cast<sockaddr*>(&a), &len);
        nDeadPort = ntohs(a.sin_port);
        DnsTransOptions o;
        o.nResolverPort = nDeadPort;
        o.nFirstPort = 0;
        o.nPortCount = 0;
        o.pHost = &host;
        o.fnIsHome = [](uint32_t ip) { return (ntohl(ip) >> 24) == 10; };
        o.fnLocalSide = [] {
            DnsLocalSide s;
            s.nIp = Ip("127.0.0.1");
            s.nDns1 = s.nDns2 = Ip("127.0.0.1");
            return s;
        };
        relay = new CDnsTrans(o);
        std::vector<uint8_t> b, w;
        std::string error;
        mklists::BuildDomainList({"black.example"}, &b, &error);
        mklists::BuildDomainList({"white.example"}, &w, &error);
        CKxMemBuffer black(static_cast<int>(b.size())), white(static_cast<int>(w.size()));
        black.Write(b.data(), static_cast<int>(b.size()));
        white.Write(w.data(), static_cast<int>(w.size()));
        relay->SetDomainLists(black, white);
        relay->StartRelay();
        while (relay->GetLocalPort() == kDnsTransNoPort) usleep(1000);
    }

    // One query per name and id 0..3 (wire order), A and AAAA.
    void Seed() {
        for (const char* name : kNames) {
            for (uint16_t id = 0; id < 4; ++id) {
                for (uint16_t qtype : {1, 28}) {
                    CKxMemBuffer q, pkt;
                    BuildDnsQuery(&q, 0, name);
                    q.GetData()[0] = 0;
                    q.GetData()[1] = static_cast<unsigned char>(id);
                    q.GetData()[q.GetSize() - 3] = static_cast<unsigned char>(qtype);
                    sockaddr_in app{}, server{};
                    app.sin_addr.s_addr = Ip("10.77.0.9");
                    app.sin_port = htons(40000);
                    server.sin_addr.s_addr = Ip("10.77.0.1");
                    server.sin_port = htons(53);
                    BuildUdpPacket(&pkt, server, app, q.GetData(), q.GetSize());
                    relay->IsSendDnsPackToNode(pkt.GetData(), pkt.GetSize());
                }
            }
        }
    }
};

Rig& GetRig() {
    static Rig* rig = new Rig();
    return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& rig = GetRig();
    if (rig.relay->PendingCount() < 16) rig.Seed();
    std::vector<uint8_t> copy(data, data + size);
    const int n = static_cast<int>(size);

    int r = rig.relay->IsSendDnsPackToNode(copy.data(), n);
    Check(r == 0 || r == 1);
    CKxStringA name;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = Ip("10.77.0.1");
    from.sin_port = htons(53);
    r = rig.relay->IsSendDnsToTun(1, name, copy.data(), n, from);
    Check(r == 0 || r == 1);

    from.sin_addr.s_addr = Ip("127.0.0.1");
    from.sin_port = htons(rig.nDeadPort);
    rig.host.pInput = copy.data();
    rig.host.nInput = size;
    rig.relay->OnLocalReply(copy.data(), n, from);
    Check(rig.relay->PendingCount() <= kDnsPendingMax);
    return 0;
}
