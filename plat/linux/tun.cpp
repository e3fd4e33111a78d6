// Linux tun devices: /dev/net/tun with IFF_TUN | IFF_NO_PI.
#include "plat/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {

int TunOpen(const char* name, std::string* ifname, int* fd) {
    if (name && strlen(name) >= IFNAMSIZ) return -ENAMETOOLONG;
    int t = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (t < 0) return -errno;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (name) strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(t, TUNSETIFF, &ifr) != 0) {
        int r = -errno;
        close(t);
        return r;
    }
    if (ifname) *ifname = ifr.ifr_name;
    *fd = t;
    return 0;
}

long TunRead(int fd, void* buf, size_t n, int ms, int wakeFd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int r = poll(p, wakeFd >= 0 ? 2 : 1, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (r == 0) return -ETIMEDOUT;
        if (wakeFd >= 0 && (p[1].revents & POLLIN) && !(p[0].revents & POLLIN)) return -ECANCELED;
        break;
    }
    for (;;) {
        ssize_t r = read(fd, buf, n);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return -ETIMEDOUT;
        return -errno;
    }
}

long TunWrite(int fd, const void* data, size_t n) {
    for (;;) {
        ssize_t r = write(fd, data, n);
        if (r >= 0) return static_cast<long>(r);
        if (errno != EINTR) return -errno;
    }
}

void TunClose(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace plat
