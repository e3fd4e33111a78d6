// DNS messages and raw IPv4 packets: the Internet checksum, finding the UDP
// part of a captured packet, reading names and A records out of DNS
// messages, writing a DNS query, and wrapping a payload in a complete
// IPv4+UDP datagram. None of these keeps state between calls, and every read
// stays inside the length it is given.
//
// Layouts, all fields big-endian on the wire:
//   IPv4 header  byte 0 version (high nibble) and header length in 32-bit
//                words (low nibble); 2-3 total length; 9 protocol (1 ICMP,
//                6 TCP, 17 UDP); 10-11 header checksum; 12-15 source;
//                16-19 destination
//   UDP header   0-1 source port, 2-3 destination port, 4-5 length,
//                6-7 checksum; TCP's checksum is at 16-17, ICMP's at 2-3
//   DNS message  0-1 id, 2-3 flags, 4-5 questions, 6-7 answers,
//                8-9 authority, 10-11 additional, then the records
//   DNS name     labels of a length byte (1..63) and that many bytes, ended
//                by a 0 byte or by a 2-byte compression pointer (top two bits
//                set, the rest an offset from the message's start); at most
//                255 bytes in all
//
// Addresses and ports are kept in network order, as they stand in a
// sockaddr_in.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxString.h"

// Longest UDP payload one IPv4 datagram carries: 65535 - 20 - 8.
inline constexpr int KX_UDP_MAX_PAYLOAD = 65507;
// Longest DNS name on the wire, length bytes and the end byte included.
inline constexpr int KX_DNS_MAX_NAME_WIRE = 255;
// Longest dotted name text, and longest label, that a query may carry.
inline constexpr int KX_DNS_MAX_NAME_TEXT = 253;
inline constexpr int KX_DNS_MAX_LABEL = 63;
// Name buffer of the response parser: a longer name is malformed.
inline constexpr int KX_DNS_PARSE_NAME_BUF = 128;

// Running one's-complement sum of the Internet checksum. The stream is taken
// as 16-bit words with the byte at an even position low, and the result is
// stored in that same order, which puts it in its wire place. A stream may be
// added in pieces of any length: the odd flag carries across calls.
class CIpCheckSum {
public:
    CIpCheckSum() = default;

    void Add(const void* p, int n);
    void AddU8(uint8_t v) { Add(&v, 1); }
    // The value's bytes in memory order: pass network-order values (htons).
    void AddU16(uint16_t v) { Add(&v, 2); }
    void AddU32(uint32_t v) { Add(&v, 4); }
    // The sum folded to 16 bits with end-around carry, complemented.
    uint16_t GetSum() const;

private:
    uint32_t m_nSum = 0;
    uint8_t m_bOdd = 0;
};

// Fills in the header checksum of a raw IPv4 packet of the given length and,
// for TCP, UDP (both with the pseudo-header) and ICMP, the transport
// checksum over the length's remaining bytes. Writes nothing for a packet
// under 20 bytes or whose header length is under 20 or past the end; only
// the header checksum when the transport part is too short to hold its
// checksum field.
void SetPacketChecksums(void* packet, int length);

// Fills in the UDP checksum of an IPv6+UDP datagram of the given length: a
// fixed 40-byte header with next header 17 (no extension headers), then the
// UDP header at byte 40. The sum covers the pseudo-header (source,
// destination, the UDP length as u32 = length - 40, next header 17) and the
// UDP part; a result of 0 is stored as 0xFFFF, since IPv6 has no "no
// checksum". Writes nothing for a packet under 48 bytes, of another version
// or with another next header.
void SetUdp6Checksum(void* packet, int length);

// The transport header of a packet of the given length, or null: for IPv4,
// packet + header length when the protocol is UDP and the header length
// (at least 20) and 8 UDP bytes fit; for any other version, the bytes 40
// past the start (behind a fixed IPv6 header) when 48 bytes fit.
unsigned char* GetUdpHeader(unsigned char* packet, int length);
const unsigned char* GetUdpHeader(const unsigned char* packet, int length);

// For an IPv4 UDP packet: *ppPayload points behind the UDP header,
// *pnPayloadLength = length minus the bytes before the payload, *pSource and
// *pDest (each when given) get the address and port of either end. Any other
// packet has no UDP header here: only *pnPayloadLength is set, to 0. True when
// the header was found.
bool GetUdpPayload(unsigned char* packet, int length, unsigned char** ppPayload, int* pnPayloadLength,
                   sockaddr_in* pSource, sockaddr_in* pDest);

// The first question's name of a DNS message (labels joined by ".", bytes
// unchanged), empty when the message is shorter than 12 bytes or the name
// runs past the end. Compression pointers are not followed: a question is
// written in full. *pId (when given) gets the id bytes as stored.
CKxStringA GetDnsQueryName(const void* data, int length, uint16_t* pId);

// Reads the name at p, every byte before messageEnd, into buffer (NUL
// ended, at most bufferSize bytes) and sets *pnLength to the bytes the name
// takes at p (its labels and the end byte, or up to and including the first
// pointer). A pointer is followed only with a messageStart and only to a
// byte before the pointer itself, so no chain of pointers can loop. False for
// a malformed name, one longer than 255 bytes, or one that does not fit.
bool DnsReadName(const unsigned char* p, int* pnLength, char* buffer, int bufferSize,
                 const unsigned char* messageStart, const unsigned char* messageEnd);

// True for a successful response (QR set; opcode, TC, Z, AD, CD and RCODE
// 0) with at least one answer whose records all lie inside the message; the
// list gets every A record's address (network order) in answer order. An A
// record whose data is not 4 bytes, or a CNAME whose data is not a name, is
// malformed. The list is empty after a false.
bool ParseDnsResponse(const void* data, int length, std::vector<uint32_t>& addressList);

// Writes a query for the A record of name with recursion desired: the id as
// stored (low byte first), the name as labels, QTYPE 1 and QCLASS 1, in all
// name length + 18 bytes, position 0. A name that is empty, over 253
// characters or has an empty label or one over 63 characters gives size 0 and
// false.
bool BuildDnsQuery(CKxMemBuffer* buffer, uint16_t id, const char* name);

// Writes a whole IPv4+UDP datagram (TTL 128) carrying payload from `from`
// to `to`, with its checksums: size n + 28, position 0. A payload over 65507
// bytes gives size 0 and false. payload must not lie in the buffer itself.
bool BuildUdpPacket(CKxMemBuffer* buffer, const sockaddr_in& to, const sockaddr_in& from, const void* payload,
                    int n);

// The machine's side of the network, shared by the threads of the tunnel
// process: the local IPv4 address of the adapter that carries the best default
// route and that adapter's first and second DNS server, network order, 0 for
// none yet. Each field is read and written on its own.
class CLocalDnsInfo {
public:
    // The one instance, zeroed at first use and never freed.
    static CLocalDnsInfo* GetInstance();

    std::atomic<uint32_t>& GetLocalIp() { return m_nLocalIp; }
    std::atomic<uint32_t>& GetDns1() { return m_nDns1; }
    std::atomic<uint32_t>& GetDns2() { return m_nDns2; }
    // Local address = the best default route's, then that adapter's
    // servers (0 for none), each stored once found: a thread reading during
    // another's refresh sees the old value or the new one. Defined with the
    // DNS relay (tunnel), which owns the route lookup.
    void Refresh();

private:
    CLocalDnsInfo() = default;

    std::atomic<uint32_t> m_nLocalIp{0};
    std::atomic<uint32_t> m_nDns1{0};
    std::atomic<uint32_t> m_nDns2{0};
};
