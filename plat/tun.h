// Tun devices of the platform layer: /dev/net/tun in its IFF_TUN | IFF_NO_PI
// form, where each read gives one whole IPv4 or IPv6 packet and each write
// takes one, and what a tunnel device needs around it: the facility's node,
// the right to use it, the link's MTU, IPv6 off on the link, the kernel's
// release.
//
// A device opened here is not persistent: it vanishes with its descriptor,
// and the kernel removes its addresses and routes with it, also when the
// process is killed.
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

// Where the tun facility's node lives unless VELMIO_TUN_PATH says otherwise.
inline constexpr char kTunDefaultPath[] = "/dev/net/tun";

// Opens the tun device `name` through the node at path (null:
// kTunDefaultPath), created when missing; a name holding "%d" or empty lets
// the kernel pick a free one. Its name into *ifname. The descriptor is
// non-blocking and close-on-exec. 0 or -errno (-EPERM without
// CAP_NET_ADMIN, -EBUSY when another process holds the device).
int TunOpen(const char* path, const char* name, std::string* ifname, int* fd);
int TunOpen(const char* name, std::string* ifname, int* fd);

// Reads one packet, waiting up to ms (negative: no limit) for it; wakeFd
// (when not -1) ends the wait early. Bytes, -ETIMEDOUT, -ECANCELED when
// wakeFd woke it, 0 when the device is gone, or -errno.
long TunRead(int fd, void* buf, size_t n, int ms, int wakeFd = -1);

// Reads one packet of at most n bytes without waiting (the descriptor is
// non-blocking): bytes, -EAGAIN when none waits, 0 when the device is gone,
// or -errno.
long TunReadNow(int fd, void* buf, size_t n);

// Waits up to ms (negative: no limit) until the device can be read (or
// written): 0, -ETIMEDOUT, -ECANCELED when wakeFd (when not -1) became
// readable first, or -errno. An error or hang-up on the device counts as
// ready, so that the next read or write reports it.
int TunWaitReadable(int fd, int ms, int wakeFd);
int TunWaitWritable(int fd, int ms, int wakeFd);

// Writes one packet. Bytes or -errno.
long TunWrite(int fd, const void* data, size_t n);

void TunClose(int fd);

// 0 when path is the tun facility's node (a character device 10:200),
// -ENOENT when nothing is there, -ENODEV when something else is.
int TunNodeState(const char* path);
// Makes the node at path: a character device 10:200 of mode 0666 (its
// folder too when missing). 0 or -errno.
int TunMakeNode(const char* path);

// True when this thread's effective capabilities hold CAP_NET_ADMIN.
bool HasCapNetAdmin();

// The MTU of the interface `name`, or -errno.
int LinkMtu(const std::string& name);

// Turns IPv6 off on the interface: "1" into
// <proc>/sys/net/ipv6/conf/<name>/disable_ipv6, <proc> being $VELMIO_PROCFS
// when set, else /proc. 0 or -errno (-ENOENT where IPv6 is not built).
int DisableIpv6(const std::string& name);

// The kernel's release ("6.1.0-18-amd64").
std::string KernelRelease();

// The test double: a device of two packet queues. *deviceFd is the device's
// side, *stackFd the network stack's. 0 or -errno.
int FakeTunOpen(int* deviceFd, int* stackFd);

}  // namespace plat
