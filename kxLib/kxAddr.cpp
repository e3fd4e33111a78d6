// IPv4 address texts and socket addresses.
#include "kxLib/kxAddr.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "plat/socket.h"

int SocketStartup() {
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    plat::IgnoreSigpipe();
    auto fresh = std::make_unique<char>(0);
    srand(static_cast<unsigned>(time(nullptr)) +
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(fresh.get())) + static_cast<unsigned>(getpid()));
    return 1;
}

uint32_t HostToIp(const char* host) {
    if (!host || !*host) return 0;
    uint32_t a = 0;
    // Tried first so that a dotted address does not go through name resolution, which can block on
    // the network.
    if (plat::ParseIPv4(host, &a) == 0) return a;
    if (plat::ResolveIPv4(host, &a) == 0) return a;
    return 0;
}

uint32_t HostToIpW(const char16_t* host) {
    CKxStringA narrow = KxWideToUtf8(host);
    return HostToIp(narrow.c_str());
}

std::string IpToString(uint32_t addr) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
    char text[16];
    snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

CKxStringA SockAddrToString(const sockaddr_in& addr) {
    CKxStringA s;
    s.Format("%s:%d", IpToString(addr.sin_addr.s_addr).c_str(), ntohs(addr.sin_port));
    return s;
}

CKxStringA SockAddrToString(const sockaddr* addr) {
    if (!addr) return CKxStringA();
    if (addr->sa_family == AF_INET) {
        // Copied instead of cast, so the caller's buffer needs no particular alignment.
        sockaddr_in in;
        memcpy(&in, addr, sizeof in);
        return SockAddrToString(in);
    }
    // A family other than AF_INET is read as IPv6, so addr must then point to a full sockaddr_in6,
    // which is larger than a plain sockaddr.
    sockaddr_in6 in6;
    memcpy(&in6, addr, sizeof in6);
    char text[64];
    if (plat::IPv6Text(&in6.sin6_addr, text, sizeof text) != 0) return CKxStringA();
    return CKxStringA(text);
}

void SetSockAddr(sockaddr_in* out, uint32_t addr, uint16_t port) {
    // The one place where the port is swapped. A port already in network order must go to
    // SetSockAddrNet, or it would be swapped twice.
    SetSockAddrNet(out, addr, htons(port));
}

void SetSockAddrNet(sockaddr_in* out, uint32_t addr, uint16_t portNet) {
    // Clears the padding too, so two addresses with equal fields are also equal byte by byte.
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = addr;
    out->sin_port = portNet;
}

void SetSockAddrHost(sockaddr_in* out, const char* host, uint16_t port) {
    uint32_t a = 0;
    if (plat::ParseIPv4(host, &a) != 0) a = HostToIp(host);
    SetSockAddr(out, a, port);
}

sockaddr_in MakeSockAddr(const char* host, uint16_t port) {
    sockaddr_in a;
    // A host that does not resolve gives address 0 with the port still set; the caller gets no
    // separate error.
    SetSockAddr(&a, HostToIp(host), port);
    return a;
}

sockaddr_in StringToSockAddr(const char* text) {
    CKxStringA host(text), right;
    int port = 0;
    CKxStringA left;
    if (SplitAtFirstA(host, ":", left, right)) {
        host = left;
        port = right.ToInt();
    }
    return MakeSockAddr(host.c_str(), static_cast<uint16_t>(port));
}

sockaddr_in ParseSockAddr(const char16_t* text) {
    CKxStringW left, right;
    SplitAtFirstW(CKxStringW(text), u":", left, right);
    CKxStringA host = KxWideToUtf8(left.c_str());
    return MakeSockAddr(host.c_str(), static_cast<uint16_t>(right.ToInt()));
}

bool IsLoopbackAddr(const sockaddr_in& addr) {
    return addr.sin_family == AF_INET && (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
}
