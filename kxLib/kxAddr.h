// IPv4 address texts and socket addresses.
//
// Addresses are u32 values in network byte order unless a name says
// otherwise. A socket address is the 16-byte sockaddr_in: family 2 (AF_INET),
// the port in network order, the address, 8 zero bytes. Host texts are
// dotted addresses or names; names resolve through getaddrinfo.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "kxLib/kxString.h"

// Ignores SIGPIPE and seeds the C runtime's random generator with the time,
// the address of a fresh heap byte and the process id. 1 on success.
int SocketStartup();

// The address of a host text: 0 for null or empty; a dotted address as it
// reads; else the first IPv4 address of the name, 0 when it does not resolve
// (so "0.0.0.0" and an unknown name give the same 0).
uint32_t HostToIp(const char* host);
uint32_t HostToIpW(const char16_t* host);

// "%d.%d.%d.%d" of the four bytes in memory order (network order gives the
// usual dotted text).
std::string IpToString(uint32_t addr);

// AF_INET: "a.b.c.d:port" (port in host order). AF_INET6 (addr points to a
// sockaddr_in6): the IPv6 address alone, without the port.
CKxStringA SockAddrToString(const sockaddr* addr);
CKxStringA SockAddrToString(const sockaddr_in& addr);

// Family AF_INET, the address unchanged, the port converted to network order
// (SetSockAddr) or stored as given, already in network order (SetSockAddrNet).
void SetSockAddr(sockaddr_in* out, uint32_t addr, uint16_t port);
void SetSockAddrNet(sockaddr_in* out, uint32_t addr, uint16_t portNet);
// The address of a dotted text, or of the resolved name; then SetSockAddr.
void SetSockAddrHost(sockaddr_in* out, const char* host, uint16_t port);
// A socket address of HostToIp(host) and the port (host order).
sockaddr_in MakeSockAddr(const char* host, uint16_t port);
// "host:port" (narrow or wide) to a socket address; no colon gives port 0.
sockaddr_in StringToSockAddr(const char* text);
sockaddr_in ParseSockAddr(const char16_t* text);

// Whether a sender address is in 127.0.0.0/8.
bool IsLoopbackAddr(const sockaddr_in& addr);
