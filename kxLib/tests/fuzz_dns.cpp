// libFuzzer target for the DNS and raw packet readers.
//
// The input is taken as a DNS message (ParseDnsResponse, GetDnsQueryName,
// DnsReadName from an offset the first byte picks) and as a raw IPv4 packet
// (GetUdpPayload, SetPacketChecksums); each reader gets an exact copy, so a
// read past the end is caught. Checked on every input: names fit their
// buffer and end in a NUL, a name read takes no more bytes than there are, a
// payload lies inside the packet, the checksums written verify, and a query
// built for a name that GetDnsQueryName read gives that name back.
#include "kxLib/kxDns.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t Fold(uint64_t s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint32_t>(s);
}

// The one's-complement sum of big-endian words over bytes (0xFFFF when a
// checksum in place verifies).
uint64_t SlowSum(const unsigned char* p, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; i += 2) s += static_cast<unsigned>(p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
    return s;
}

void CheckChecksums(const std::uint8_t* data, size_t size) {
    std::vector<unsigned char> p(data, data + size);
    SetPacketChecksums(p.data(), static_cast<int>(size));
    if (size < 20) {
        if (size != 0 && memcmp(p.data(), data, size) != 0) std::abort();
        return;
    }
    const size_t h = 4 * (p[0] & 0x0F);
    if (h < 20 || h > size) {
        if (size != 0 && memcmp(p.data(), data, size) != 0) std::abort();
        return;
    }
    if (Fold(SlowSum(p.data(), h)) != 0xFFFF) std::abort();
    const size_t n = size - h;
    const unsigned proto = p[9];
    if ((proto == 6 && n >= 18) || (proto == 17 && n >= 8)) {
        uint64_t s = SlowSum(p.data() + 12, 8) + proto + n;
        s += SlowSum(p.data() + h, n);
        if (Fold(s) != 0xFFFF) std::abort();
    } else if (proto == 1 && n >= 4) {
        if (Fold(SlowSum(p.data() + h, n)) != 0xFFFF) std::abort();
    }
}

void CheckUdp(const std::uint8_t* data, size_t size) {
    std::vector<unsigned char> p(data, data + size);
    unsigned char* payload = nullptr;
    int n = -1;
    sockaddr_in src, dst;
    if (GetUdpPayload(p.data(), static_cast<int>(size), &payload, &n, &src, &dst)) {
        if (n < 0 || payload < p.data() + 28 || payload + n != p.data() + size) std::abort();
    } else if (n != 0) {
        std::abort();
    }
}

void CheckDns(const std::uint8_t* data, size_t size) {
    std::vector<unsigned char> m(data, data + size);
    const int len = static_cast<int>(size);

    std::vector<uint32_t> list;
    if (!ParseDnsResponse(m.data(), len, list) && !list.empty()) std::abort();

    uint16_t id = 0;
    CKxStringA name = GetDnsQueryName(m.data(), len, &id);
    if (name.GetLength() > len) std::abort();
    // A name of plain labels goes back into a query and reads out the same.
    CKxMemBuffer q;
    const bool plain = strlen(name.c_str()) == static_cast<size_t>(name.GetLength());
    if (plain && BuildDnsQuery(&q, id, name.c_str())) {
        if (q.GetSize() != name.GetLength() + 18) std::abort();
        if (GetDnsQueryName(q.GetData(), q.GetSize(), nullptr) != name) std::abort();
    }

    if (size < 1) return;
    const size_t start = data[0] % size;
    char buf[KX_DNS_MAX_NAME_WIRE + 1];
    const int bufSize = 1 + data[0] % static_cast<int>(sizeof buf);
    memset(buf, 0x7F, sizeof buf);
    int taken = -1;
    if (DnsReadName(m.data() + start, &taken, buf, bufSize, m.data(), m.data() + size)) {
        if (taken < 1 || static_cast<size_t>(taken) > size - start) std::abort();
        if (memchr(buf, 0, static_cast<size_t>(bufSize)) == nullptr) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    CheckDns(data, size);
    CheckUdp(data, size);
    CheckChecksums(data, size);
    return 0;
}
