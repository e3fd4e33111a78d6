// Linux sockets: BSD sockets with SOCK_CLOEXEC, poll, eventfd, getaddrinfo
// and /proc/net/udp.
#include "plat/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace plat {

namespace {

int64_t NowMonoMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll with EINTR retried against the time left.
int PollRetry(pollfd* fds, nfds_t n, int ms) {
    int64_t end = ms >= 0 ? NowMonoMs() + ms : 0;
    for (;;) {
        int r = poll(fds, n, ms);
        if (r >= 0) return r;
        if (errno != EINTR) return -errno;
        if (ms >= 0) {
            int64_t left = end - NowMonoMs();
            ms = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

}  // namespace

void IgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

int OpenSocket(int family, int type, int protocol, int* fd) {
    IgnoreSigpipe();
    int s = socket(family, type | SOCK_CLOEXEC, protocol);
    if (s < 0) return -errno;
    *fd = s;
    return 0;
}

void CloseSocket(int fd) {
    if (fd < 0) return;
    shutdown(fd, SHUT_WR);
    close(fd);  // not retried on EINTR: the descriptor is released either way
}

int Bind(int fd, const sockaddr_in& addr) {
    return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -errno;
}

int Connect(int fd, const sockaddr_in& addr) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    // An interrupted connect goes on in the background; it is not restarted.
    return -errno;
}

int ConnectTimeout(int fd, const sockaddr_in& addr, int ms) {
    if (ms < 0) return Connect(fd, addr);
    int r = SetNonBlocking(fd, true);
    if (r != 0) return r;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            r = -errno;
            SetNonBlocking(fd, false);
            return r;
        }
        pollfd p{fd, POLLOUT, 0};
        r = PollRetry(&p, 1, ms);
        if (r == 0) {
            SetNonBlocking(fd, false);
            return -ETIMEDOUT;
        }
        if (r < 0) {
            SetNonBlocking(fd, false);
            return r;
        }
        int err = 0;
        r = GetIntOption(fd, SOL_SOCKET, SO_ERROR, &err);
        if (r == 0 && err != 0) r = -err;
        if (r != 0) {
            SetNonBlocking(fd, false);
            return r;
        }
    }
    return SetNonBlocking(fd, false);
}

int SetSocketTimeouts(int fd, int recvMs, int sendMs) {
    auto set = [fd](int name, int ms) {
        timeval tv{};
        if (ms > 0) {
            tv.tv_sec = ms / 1000;
            tv.tv_usec = (ms % 1000) * 1000;
        }
        return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0 ? 0 : -errno;
    };
    int r = set(SO_RCVTIMEO, recvMs);
    return r != 0 ? r : set(SO_SNDTIMEO, sendMs);
}

int Listen(int fd, int backlog) {
    return listen(fd, backlog) == 0 ? 0 : -errno;
}

int Accept(int fd, int* client, sockaddr_in* peer) {
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int c = accept4(fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
        if (c >= 0) {
            if (peer) *peer = a;
            *client = c;
            return 0;
        }
        if (errno != EINTR) return -errno;
    }
}

int SetIntOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : -errno;
}

int GetIntOption(int fd, int level, int name, int* value) {
    socklen_t len = sizeof *value;
    return getsockopt(fd, level, name, value, &len) == 0 ? 0 : -errno;
}

int SetNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -errno;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -errno;
}

int BindToDevice(int fd, const char* ifname) {
    const socklen_t n = static_cast<socklen_t>(strlen(ifname));
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, n) == 0 ? 0 : -errno;
}

int LocalAddress(int fd, sockaddr_in* addr) {
    socklen_t len = sizeof *addr;
    return getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) == 0 ? 0 : -errno;
}

long SendTo(int fd, const void* data, size_t n, const sockaddr_in& to, bool dontWait) {
    int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t r = sendto(fd, data, n, flags, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (r >= 0) return static_cast<long>(r);
        if (errno != EINTR) return -errno;
    }
}

long Send(int fd, const void* data, size_t n, bool dontWait) {
    int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t r = send(fd, data, n, flags);
        if (r >= 0) return static_cast<long>(r);
        if (errno != EINTR) return -errno;
    }
}

long RecvFrom(int fd, void* buf, size_t n, sockaddr_in* from, bool dontWait) {
    int flags = dontWait ? MSG_DONTWAIT : 0;
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ssize_t r = recvfrom(fd, buf, n, flags, reinterpret_cast<sockaddr*>(&a), &len);
        if (r >= 0) {
            if (from) *from = a;
            return static_cast<long>(r);
        }
        if (errno != EINTR) return -errno;
    }
}

long Recv(int fd, void* buf, size_t n, bool dontWait) {
    int flags = dontWait ? MSG_DONTWAIT : 0;
    for (;;) {
        ssize_t r = recv(fd, buf, n, flags);
        if (r >= 0) return static_cast<long>(r);
        if (errno != EINTR) return -errno;
    }
}

int WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r = PollRetry(&p, 1, ms);
    if (r <= 0) return r;
    int mask = 0;
    if (p.revents & POLLIN) mask |= kPollReadable;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) mask |= kPollError;
    return mask;
}

int WaitWritable(int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    int r = PollRetry(&p, 1, ms);
    if (r <= 0) return r;
    int mask = 0;
    if (p.revents & POLLOUT) mask |= kPollReadable;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) mask |= kPollError;
    return mask;
}

int WaitAnyReadable(const int* fds, int count, int ms) {
    pollfd p[8];
    if (count < 0 || count > 8) return -EINVAL;
    for (int i = 0; i < count; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    int r = PollRetry(p, static_cast<nfds_t>(count), ms);
    if (r < 0) return r;
    for (int i = 0; i < count; ++i)
        if (p[i].revents) return i;
    return count;
}

int OpenWake(int* fd) {
    int e = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (e < 0) return -errno;
    *fd = e;
    return 0;
}

void Wake(int fd) {
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void DrainWake(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) < 0 && errno == EINTR) {
    }
}

int ParseIPv4(const char* text, uint32_t* addrNet) {
    in_addr a{};
    if (!text || inet_aton(text, &a) == 0) return -EINVAL;
    *addrNet = a.s_addr;
    return 0;
}

int ResolveIPv4(const char* host, uint32_t* addrNet) {
    if (!host || !*host) return -ENOENT;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int r = getaddrinfo(host, nullptr, &hints, &res);
    if (r != 0 || !res) {
        if (res) freeaddrinfo(res);
        return r == EAI_SYSTEM && errno ? -errno : -ENOENT;
    }
    int rc = -ENOENT;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            *addrNet = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            rc = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return rc;
}

int IPv6Text(const void* addr16, char* out, size_t n) {
    if (!inet_ntop(AF_INET6, addr16, out, static_cast<socklen_t>(n))) return -errno;
    return 0;
}

namespace {

constexpr char kProcUdp[] = "/proc/net/udp";

// Folds one socket of the port into result; false once another user's is met.
bool FoldHolder(uint32_t addr, bool bHasUid, unsigned uid, uint32_t addrNet, int* result) {
    if (addrNet != 0 && addr != addrNet && addr != 0) return true;
    if (!bHasUid || (uid != 0 && uid != static_cast<unsigned>(geteuid()))) {
        *result = kUdpPortOthers;
        return false;
    }
    *result = kUdpPortOurs;
    return true;
}

// The system's table asked through the kernel's socket diagnostics, for the
// port alone. The kernel walks its table once, each slot under its lock, so a
// socket bound all along is always listed; /proc/net/udp is read a page at a
// time and each page starts again by position, so while other sockets close
// a line can be skipped. -errno when the kernel does not answer.
int UdpPortHolderDiag(uint16_t port, uint32_t addrNet) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -errno;
    struct {
        nlmsghdr nh;
        inet_diag_req_v2 r;
    } req{};
    req.nh.nlmsg_len = sizeof req;
    req.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.r.sdiag_family = AF_INET;
    req.r.sdiag_protocol = IPPROTO_UDP;
    req.r.idiag_states = ~0u;
    req.r.id.idiag_sport = htons(port);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        int e = -errno;
        close(fd);
        return e;
    }
    int result = kUdpPortFree;
    bool bOthers = false;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? -errno : -EIO;
            close(fd);
            return e;
        }
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return result;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                close(fd);
                return err->error < 0 ? err->error : -EIO;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
                bOthers)
                continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(m->id.idiag_sport) != port) continue;
            bOthers = !FoldHolder(m->id.idiag_src[0], true, m->idiag_uid, addrNet, &result);
        }
    }
}

}  // namespace

int UdpPortBound(uint16_t port, const char* path) {
    if (strcmp(path, kProcUdp) == 0) {
        int r = UdpPortHolderDiag(port, 0);
        if (r >= 0) return r == kUdpPortFree ? 0 : 1;
    }
    FILE* f = fopen(path, "re");
    if (!f) return -errno;
    char line[512];
    int found = 0;
    bool header = true;
    while (fgets(line, sizeof line, f)) {
        if (header) {  // "  sl  local_address rem_address ..."
            header = false;
            continue;
        }
        // "   0: 0100007F:237F 00000000:0000 07 ..."
        unsigned addr = 0, localPort = 0;
        if (sscanf(line, " %*[0-9]: %8x:%4x", &addr, &localPort) == 2 && localPort == port) {
            found = 1;
            break;
        }
    }
    fclose(f);
    return found;
}

int UdpPortHolder(uint16_t port, uint32_t addrNet, const char* path) {
    if (strcmp(path, kProcUdp) == 0) {
        int r = UdpPortHolderDiag(port, addrNet);
        if (r >= 0) return r;
    }
    FILE* f = fopen(path, "re");
    if (!f) return -errno;
    char line[512];
    int result = kUdpPortFree;
    bool header = true;
    while (fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        // "   0: 0100007F:237F 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000 ..."
        // sl, local, remote, state, queues, timer, retransmits, then the uid.
        unsigned addr = 0, localPort = 0, uid = 0;
        int n = sscanf(line, " %*[0-9]: %8x:%4x %*8x:%*4x %*2x %*8x:%*8x %*2x:%*8x %*8x %u", &addr,
                       &localPort, &uid);
        if (n < 2 || localPort != port) continue;
        if (!FoldHolder(addr, n >= 3, uid, addrNet, &result)) break;
    }
    fclose(f);
    return result;
}

}  // namespace plat
