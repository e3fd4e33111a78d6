// DNS messages and raw IPv4 packets.
#include "kxLib/kxDns.h"

#include <cstring>

#include "kxLib/kxAddr.h"

namespace {

constexpr int kIpHeaderMin = 20;
constexpr int kUdpHeader = 8;
constexpr int kIp6Header = 40;
constexpr int kDnsHeader = 12;

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypeCname = 5;
// Flag bits a usable answer must have as 0x8000 says: QR set; opcode, TC, Z,
// AD, CD and RCODE clear. AA, RD and RA may be anything.
constexpr uint16_t kDnsFlagsMask = 0xFA7F;
constexpr uint16_t kDnsFlagsAnswer = 0x8000;

uint16_t Be16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Stores a GetSum value: low byte first, which is its wire order.
void StoreSum(unsigned char* p, uint16_t sum) {
    p[0] = static_cast<unsigned char>(sum);
    p[1] = static_cast<unsigned char>(sum >> 8);
}

int IpHeaderLength(const unsigned char* p) {
    return 4 * (p[0] & 0x0F);
}

// The transport checksum with the pseudo-header, stored at T + at.
void TransportSum(unsigned char* ip, unsigned char* t, int n, uint8_t proto, int at) {
    t[at] = t[at + 1] = 0;
    CIpCheckSum sum;
    sum.Add(ip + 12, 4);
    sum.Add(ip + 16, 4);
    sum.AddU8(0);
    sum.AddU8(proto);
    sum.AddU16(htons(static_cast<uint16_t>(n)));
    sum.Add(t, n);
    StoreSum(t + at, sum.GetSum());
}

}  // namespace

// ---- checksum -------------------------------------------------------------

void CIpCheckSum::Add(const void* pv, int n) {
    const unsigned char* p = static_cast<const unsigned char*>(pv);
    if (!p || n <= 0) return;
    uint64_t acc = m_nSum;
    if (m_bOdd) {
        acc += static_cast<uint32_t>(*p++) << 8;
        --n;
        m_bOdd = 0;
    }
    // Four bytes at a time: a 32-bit word read low byte first is two 16-bit
    // words, and 2^16 counts as 1 in a one's-complement sum.
    for (; n >= 4; p += 4, n -= 4)
        acc += static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
    if (n >= 2) {
        acc += static_cast<uint32_t>(p[0] | p[1] << 8);
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        acc += *p;
        m_bOdd = 1;
    }
    // 2^32 counts as 1 too, so folding here keeps the sum.
    while (acc >> 32) acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
    m_nSum = static_cast<uint32_t>(acc);
}

uint16_t CIpCheckSum::GetSum() const {
    uint32_t s = m_nSum;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

void SetPacketChecksums(void* packet, int length) {
    unsigned char* p = static_cast<unsigned char*>(packet);
    if (!p || length < kIpHeaderMin) return;
    const int h = IpHeaderLength(p);
    if (h < kIpHeaderMin || h > length) return;

    p[10] = p[11] = 0;
    CIpCheckSum header;
    header.Add(p, h);
    StoreSum(p + 10, header.GetSum());

    unsigned char* t = p + h;
    const int n = length - h;
    switch (p[9]) {
        case kProtoTcp:
            if (n >= 18) TransportSum(p, t, n, kProtoTcp, 16);
            break;
        case kProtoUdp:
            if (n >= kUdpHeader) TransportSum(p, t, n, kProtoUdp, 6);
            break;
        case kProtoIcmp:
            if (n >= 4) {
                t[2] = t[3] = 0;
                CIpCheckSum sum;
                sum.Add(t, n);
                StoreSum(t + 2, sum.GetSum());
            }
            break;
        default:
            break;
    }
}

void SetUdp6Checksum(void* packet, int length) {
    unsigned char* p = static_cast<unsigned char*>(packet);
    if (!p || length < kIp6Header + kUdpHeader || (p[0] >> 4) != 6 || p[6] != kProtoUdp) return;
    unsigned char* u = p + kIp6Header;
    const int n = length - kIp6Header;
    u[6] = u[7] = 0;
    CIpCheckSum sum;
    sum.Add(p + 8, 32);  // source and destination
    sum.AddU32(htonl(static_cast<uint32_t>(n)));
    sum.AddU32(htonl(kProtoUdp));
    sum.Add(u, n);
    uint16_t v = sum.GetSum();
    if (v == 0) v = 0xFFFF;
    StoreSum(u + 6, v);
}

// ---- UDP part of a packet -------------------------------------------------

const unsigned char* GetUdpHeader(const unsigned char* packet, int length) {
    if (!packet || length < 1) return nullptr;
    if ((packet[0] >> 4) != 4) return length >= kIp6Header + kUdpHeader ? packet + kIp6Header : nullptr;
    if (length < kIpHeaderMin || packet[9] != kProtoUdp) return nullptr;
    const int h = IpHeaderLength(packet);
    if (h < kIpHeaderMin || length - h < kUdpHeader) return nullptr;
    return packet + h;
}

unsigned char* GetUdpHeader(unsigned char* packet, int length) {
    return const_cast<unsigned char*>(GetUdpHeader(static_cast<const unsigned char*>(packet), length));
}

bool GetUdpPayload(unsigned char* packet, int length, unsigned char** ppPayload, int* pnPayloadLength,
                   sockaddr_in* pSource, sockaddr_in* pDest) {
    if (pnPayloadLength) *pnPayloadLength = 0;
    // A sockaddr_in holds only IPv4 ends.
    if (!packet || length < kIpHeaderMin || (packet[0] >> 4) != 4) return false;
    unsigned char* udp = GetUdpHeader(packet, length);
    if (!udp) return false;
    uint32_t addr;
    uint16_t port;
    if (pSource) {
        memcpy(&addr, packet + 12, 4);
        memcpy(&port, udp, 2);
        SetSockAddrNet(pSource, addr, port);
    }
    if (pDest) {
        memcpy(&addr, packet + 16, 4);
        memcpy(&port, udp + 2, 2);
        SetSockAddrNet(pDest, addr, port);
    }
    unsigned char* payload = udp + kUdpHeader;
    if (ppPayload) *ppPayload = payload;
    if (pnPayloadLength) *pnPayloadLength = length - static_cast<int>(payload - packet);
    return true;
}

// ---- reading DNS ----------------------------------------------------------

CKxStringA GetDnsQueryName(const void* data, int length, uint16_t* pId) {
    const unsigned char* m = static_cast<const unsigned char*>(data);
    CKxStringA name;
    if (!m || length < kDnsHeader) return name;
    int pos = kDnsHeader;
    for (;;) {
        if (pos >= length) return CKxStringA();
        const int c = m[pos++];
        if (c == 0) break;
        if (length - pos < c) return CKxStringA();
        if (!name.IsEmpty()) name.AppendChar('.');
        name.Append(reinterpret_cast<const char*>(m + pos), c);
        pos += c;
    }
    if (pId) memcpy(pId, m, 2);
    return name;
}

bool DnsReadName(const unsigned char* p, int* pnLength, char* buffer, int bufferSize,
                 const unsigned char* messageStart, const unsigned char* messageEnd) {
    if (!p || !pnLength || !buffer || !messageEnd) return false;
    *pnLength = 0;
    if (bufferSize < 1) return false;
    int w = 0;     // text bytes written
    int wire = 1;  // bytes of the name on the wire, its end byte counted
    bool followed = false;
    const unsigned char* at = p;
    for (;;) {
        if (at >= messageEnd) return false;
        const int c = *at;
        if (c == 0) {
            // The "." after the last label becomes the end of the text.
            buffer[w > 0 ? w - 1 : 0] = '\0';
            if (!followed) *pnLength += 1;
            return true;
        }
        if (c & 0xC0) {
            if (!messageStart || messageEnd - at < 2 || at < messageStart) return false;
            const long target = (c & 0x3F) << 8 | at[1];
            // Only backwards: a chain of pointers then always ends.
            if (target >= at - messageStart) return false;
            if (!followed) *pnLength += 2;
            followed = true;
            at = messageStart + target;
            continue;
        }
        if (messageEnd - at - 1 < c) return false;
        wire += c + 1;
        if (wire > KX_DNS_MAX_NAME_WIRE || w + c + 1 > bufferSize) return false;
        memcpy(buffer + w, at + 1, static_cast<size_t>(c));
        buffer[w + c] = '.';
        at += c + 1;
        w += c + 1;
        if (!followed) *pnLength += c + 1;
    }
}

namespace {

bool ParseAnswers(const unsigned char* m, int length, std::vector<uint32_t>& list) {
    if (length < kDnsHeader) return false;
    if ((Be16(m + 2) & kDnsFlagsMask) != kDnsFlagsAnswer) return false;
    const int questions = Be16(m + 4);
    const int answers = Be16(m + 6);
    if (answers == 0) return false;

    const unsigned char* end = m + length;
    char name[KX_DNS_PARSE_NAME_BUF];
    int pos = kDnsHeader;
    int n = 0;
    for (int i = 0; i < questions; ++i) {
        if (!DnsReadName(m + pos, &n, name, sizeof name, nullptr, end)) return false;
        pos += n;
        if (length - pos < 4) return false;
        pos += 4;  // type and class
    }
    for (int i = 0; i < answers; ++i) {
        if (!DnsReadName(m + pos, &n, name, sizeof name, m, end)) return false;
        pos += n;
        if (length - pos < 10) return false;
        const uint16_t type = Be16(m + pos);
        const int dataLength = Be16(m + pos + 8);
        pos += 10;  // type, class, TTL, data length
        if (length - pos < dataLength) return false;
        if (type == kDnsTypeA) {
            if (dataLength != 4) return false;
            uint32_t addr;
            memcpy(&addr, m + pos, 4);
            list.push_back(addr);
        } else if (type == kDnsTypeCname) {
            if (!DnsReadName(m + pos, &n, name, sizeof name, m, m + pos + dataLength)) return false;
        }
        pos += dataLength;
    }
    return true;
}

}  // namespace

bool ParseDnsResponse(const void* data, int length, std::vector<uint32_t>& addressList) {
    addressList.clear();
    if (!data) return false;
    if (ParseAnswers(static_cast<const unsigned char*>(data), length, addressList)) return true;
    addressList.clear();
    return false;
}

// ---- writing DNS and UDP --------------------------------------------------

namespace {

// A dotted name of 1..63-character labels, at most 253 characters.
bool NameFitsQuery(const char* name, int n) {
    if (n < 1 || n > KX_DNS_MAX_NAME_TEXT) return false;
    int label = 0;
    for (int i = 0; i <= n; ++i) {
        if (i == n || name[i] == '.') {
            if (label < 1 || label > KX_DNS_MAX_LABEL) return false;
            label = 0;
        } else {
            ++label;
        }
    }
    return true;
}

std::atomic<uint16_t> g_nIpIdent{0};

}  // namespace

bool BuildDnsQuery(CKxMemBuffer* buffer, uint16_t id, const char* name) {
    if (!buffer) return false;
    const int n = name ? static_cast<int>(strnlen(name, KX_DNS_MAX_NAME_TEXT + 1)) : 0;
    if (!NameFitsQuery(name, n) || !buffer->SetSize(n + 18)) {
        buffer->SetSize(0);
        return false;
    }
    buffer->Rewind();
    buffer->WriteU16(id);
    buffer->WriteU16BE(0x0100);  // recursion desired
    buffer->WriteU16BE(1);
    buffer->WriteU16BE(0);
    buffer->WriteU16BE(0);
    buffer->WriteU16BE(0);
    // A placeholder, the name and its NUL; then each "." and the placeholder
    // become the length of the label behind them.
    unsigned char* q = buffer->GetCurPtr();
    q[0] = 0;
    memcpy(q + 1, name, static_cast<size_t>(n) + 1);
    int lengthAt = 0;
    for (int i = 1; i <= n + 1; ++i) {
        if (q[i] == '.' || q[i] == '\0') {
            q[lengthAt] = static_cast<unsigned char>(i - lengthAt - 1);
            lengthAt = i;
        }
    }
    buffer->Seek(n + 2, KX_SEEK_CURRENT);
    buffer->WriteU16BE(kDnsTypeA);
    buffer->WriteU16BE(1);  // class IN
    buffer->Rewind();
    return true;
}

bool BuildUdpPacket(CKxMemBuffer* buffer, const sockaddr_in& to, const sockaddr_in& from, const void* payload,
                    int n) {
    if (!buffer) return false;
    if (n < 0 || n > KX_UDP_MAX_PAYLOAD || (n > 0 && !payload) || !buffer->SetSize(n + 28)) {
        buffer->SetSize(0);
        return false;
    }
    unsigned char* p = buffer->GetData();
    const uint16_t total = static_cast<uint16_t>(n + 28);
    const uint16_t ident = g_nIpIdent.fetch_add(1, std::memory_order_relaxed);
    memset(p, 0, 28);
    p[0] = 0x45;
    p[2] = static_cast<unsigned char>(total >> 8);
    p[3] = static_cast<unsigned char>(total);
    p[4] = static_cast<unsigned char>(ident >> 8);
    p[5] = static_cast<unsigned char>(ident);
    p[8] = 128;  // TTL
    p[9] = kProtoUdp;
    memcpy(p + 12, &from.sin_addr.s_addr, 4);
    memcpy(p + 16, &to.sin_addr.s_addr, 4);
    memcpy(p + 20, &from.sin_port, 2);
    memcpy(p + 22, &to.sin_port, 2);
    const uint16_t udpLength = static_cast<uint16_t>(n + kUdpHeader);
    p[24] = static_cast<unsigned char>(udpLength >> 8);
    p[25] = static_cast<unsigned char>(udpLength);
    if (n > 0) memcpy(p + 28, payload, static_cast<size_t>(n));
    buffer->Rewind();
    SetPacketChecksums(p, n + 28);
    return true;
}

// ---- the machine's side ---------------------------------------------------

CLocalDnsInfo* CLocalDnsInfo::GetInstance() {
    static CLocalDnsInfo* const instance = new CLocalDnsInfo();
    return instance;
}
