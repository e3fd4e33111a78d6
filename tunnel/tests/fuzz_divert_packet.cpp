// libFuzzer target for the packet-filter device's parse, decision and
// rewrites.
//
// The first byte picks the decision's inputs (smart mode, the table's
// answer, learned servers or none); the rest is the captured packet. Checked
// on every input: nothing is read or written outside the packet; a packet
// the parse refuses is left byte for byte; a rewritten packet parses again
// to the same lengths, with its header checksum right; the writer's rewrite
// of any input behaves the same.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/QelWinDivert.h"

namespace {

void Check(bool b) {
    if (!b) abort();
}

bool HeaderSumHolds(const uint8_t* p, int nHeader) {
    uint32_t sum = 0;
    for (int i = 0; i + 1 < nHeader; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 9000) return 0;
    const uint8_t pick = data[0];
    // An exact-size heap copy, so that any read past the end is caught.
    std::vector<uint8_t> packet(data + 1, data + size);
    const std::vector<uint8_t> before = packet;
    const int n = static_cast<int>(packet.size());

    CLocalDnsInfo* pLocal = CLocalDnsInfo::GetInstance();
    pLocal->GetLocalIp() = inet_addr("192.168.1.10");
    pLocal->GetDns1() = (pick & 4) ? inet_addr("192.168.1.1") : 0;
    pLocal->GetDns2() = (pick & 8) ? inet_addr("192.168.1.2") : 0;

    DivertInputs in;
    in.bSmart = pick & 1;
    in.nDnsRelayPort = 40053;
    in.nTunLocal = inet_addr("10.77.0.2");
    in.nTunDns1 = inet_addr("10.77.0.53");
    in.nTunDns2 = (pick & 16) ? in.nTunDns1 : inet_addr("10.77.0.54");
    const bool bAll = pick & 2;
    in.fnStatus = [bAll](uint32_t) { return bAll ? 1u : 0u; };
    in.pLocal = pLocal;

    DivertPacketInfo info;
    const bool bParsed = ParseDivertPacket(packet.data(), n, &info);
    DivertResult r = DecideDivert(packet.empty() ? nullptr : packet.data(), n, in);
    if (!bParsed) {
        Check(r.action == DivertAction::Drop);
        Check(packet == before);
    } else if (r.action == DivertAction::Tunnel) {
        DivertPacketInfo again;
        Check(ParseDivertPacket(packet.data(), n, &again));
        Check(again.nTotal == info.nTotal && again.nHeader == info.nHeader);
        Check(r.nLength == info.nTotal);
        Check(HeaderSumHolds(packet.data(), info.nHeader));
    } else {
        Check(packet == before);
    }

    CDivertDnsOrigins origins;
    if (r.bDnsRewritten) origins.Remember(r.nClientPort, r.nDnsId, r.nDnsServer, r.nTunServer, 0);
    DivertWriteInputs w;
    w.nTunDns1 = in.nTunDns1;
    w.nTunDns2 = in.nTunDns2;
    w.nLocalDns1 = pLocal->GetDns1().load();
    w.nLocalDns2 = pLocal->GetDns2().load();
    w.nRealLocal = pLocal->GetLocalIp().load();
    w.pOrigins = &origins;
    std::vector<uint8_t> relay(data + 1, data + size);
    int nLen = 0;
    DivertWrite wr = RewriteRelayPacket(relay.empty() ? nullptr : relay.data(), n, w, &nLen);
    if (!bParsed) {
        Check(wr == DivertWrite::Malformed);
        Check(relay == before);
    } else {
        Check(wr != DivertWrite::Malformed);
        Check(nLen == info.nTotal);
        Check(memcmp(relay.data() + 16, &w.nRealLocal, 4) == 0);
        Check(HeaderSumHolds(relay.data(), info.nHeader));
    }
    return 0;
}
