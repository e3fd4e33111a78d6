// Notices of changes to the machine's IPv4 address table: a NETLINK_ROUTE
// socket bound to the kernel's IPv4 address group. Adding or removing an IPv4
// address gives a notice; links going down or up and IPv6 addresses do not.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Opens the notice socket (non-blocking, close-on-exec). 0 or -errno.
int NetWatchOpen(int* fd);

// Waits up to ms (negative: no limit) until notices arrive or wakeFd becomes
// readable, then reads every notice pending. 1 when they hold an IPv4
// address change, 0 when not (also on time-out or when only wakeFd woke it),
// -ENOBUFS when the kernel dropped notices (the socket's buffer ran over),
// other -errno on failure.
int NetWatchWait(int fd, int wakeFd, int ms);

// Whether one datagram read from the notice socket holds an IPv4 address
// notice (RTM_NEWADDR or RTM_DELADDR of family AF_INET) sent by the kernel
// (senderPid 0). Pure; never reads past n.
bool NetlinkHasIPv4AddrChange(const void* data, size_t n, uint32_t senderPid);

}  // namespace plat
