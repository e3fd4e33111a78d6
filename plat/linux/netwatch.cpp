// Linux address notices: rtnetlink, group RTMGRP_IPV4_IFADDR.
#include "plat/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {

int NetWatchOpen(int* fd) {
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (s < 0) return -errno;
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_IPV4_IFADDR;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int r = -errno;
        close(s);
        return r;
    }
    *fd = s;
    return 0;
}

bool NetlinkHasIPv4AddrChange(const void* data, size_t n, uint32_t senderPid) {
    if (senderPid != 0 || !data) return false;
    int len = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    // NLMSG_NEXT needs an aligned header; copy out of the caller's bytes
    // one header at a time instead of casting them.
    const auto* base = static_cast<const uint8_t*>(data);
    size_t off = 0;
    while (len >= static_cast<int>(sizeof(nlmsghdr))) {
        nlmsghdr h;
        memcpy(&h, base + off, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > static_cast<uint32_t>(len)) return false;
        if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) return false;
        if ((h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) &&
            h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            ifaddrmsg ifa;
            memcpy(&ifa, base + off + NLMSG_HDRLEN, sizeof ifa);
            if (ifa.ifa_family == AF_INET) return true;
        }
        const size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step >= static_cast<size_t>(len)) break;
        off += step;
        len -= static_cast<int>(step);
    }
    return false;
}

int NetWatchWait(int fd, int wakeFd, int ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r;
    while ((r = poll(p, wakeFd >= 0 ? 2 : 1, ms)) < 0 && errno == EINTR) {
    }
    if (r < 0) return -errno;
    if (r == 0 || !(p[0].revents & (POLLIN | POLLERR))) return 0;
    bool bChange = false, bLost = false;
    alignas(nlmsghdr) uint8_t buf[16384];
    for (;;) {
        sockaddr_nl from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                bLost = true;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return -errno;
        }
        if (NetlinkHasIPv4AddrChange(buf, static_cast<size_t>(n), from.nl_pid)) bChange = true;
    }
    if (bLost) return -ENOBUFS;
    return bChange ? 1 : 0;
}

}  // namespace plat
