// Tun devices of the platform layer: /dev/net/tun in its IFF_TUN | IFF_NO_PI
// form, where each read gives one whole IPv4 or IPv6 packet and each write
// takes one.
//
// The test double (plat/fake/tun.cpp) is a device made of two packet queues:
// a SOCK_SEQPACKET socket pair, which keeps packet boundaries and can be
// waited on like a tun descriptor. The device side is used with TunRead and
// TunWrite exactly as a real device; the test holds the other side as the
// network stack.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// Opens the tun device `name` (created when missing; empty: the kernel picks
// a name), its name into *ifname. 0 or -errno (-EPERM without CAP_NET_ADMIN).
int TunOpen(const char* name, std::string* ifname, int* fd);

// Reads one packet, waiting up to ms (negative: no limit) for it; wakeFd
// (when not -1) ends the wait early. Bytes, -ETIMEDOUT, -ECANCELED when
// wakeFd woke it, 0 when the device is gone, or -errno.
long TunRead(int fd, void* buf, size_t n, int ms, int wakeFd = -1);

// Writes one packet. Bytes or -errno.
long TunWrite(int fd, const void* data, size_t n);

void TunClose(int fd);

// The test double: a device of two packet queues. *deviceFd is the device's
// side, *stackFd the network stack's. 0 or -errno.
int FakeTunOpen(int* deviceFd, int* stackFd);

}  // namespace plat
