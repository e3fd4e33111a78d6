// Linux tun devices: /dev/net/tun with IFF_TUN | IFF_NO_PI.
#include "plat/tun.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

constexpr unsigned kTunMajor = 10;
constexpr unsigned kTunMinor = 200;

int WaitOn(int fd, short events, int ms, int wakeFd) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int r = poll(p, wakeFd >= 0 ? 2 : 1, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (r == 0) return -ETIMEDOUT;
        if (p[0].revents) return 0;
        return -ECANCELED;
    }
}

}  // namespace

int TunOpen(const char* path, const char* name, std::string* ifname, int* fd) {
    if (name && strlen(name) >= IFNAMSIZ) return -ENAMETOOLONG;
    int t = open(path && *path ? path : kTunDefaultPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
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

int TunOpen(const char* name, std::string* ifname, int* fd) {
    return TunOpen(nullptr, name, ifname, fd);
}

long TunRead(int fd, void* buf, size_t n, int ms, int wakeFd) {
    // The wait first: a descriptor that is not non-blocking (the test
    // double's) must not block in the read.
    for (;;) {
        int w = TunWaitReadable(fd, ms, wakeFd);
        if (w < 0) return w;
        long r = TunReadNow(fd, buf, n);
        if (r != -EAGAIN) return r;
        if (ms == 0) return -ETIMEDOUT;
    }
}

long TunReadNow(int fd, void* buf, size_t n) {
    for (;;) {
        ssize_t r = read(fd, buf, n);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

int TunWaitReadable(int fd, int ms, int wakeFd) {
    return WaitOn(fd, POLLIN, ms, wakeFd);
}

int TunWaitWritable(int fd, int ms, int wakeFd) {
    return WaitOn(fd, POLLOUT, ms, wakeFd);
}

long TunWrite(int fd, const void* data, size_t n) {
    for (;;) {
        ssize_t r = write(fd, data, n);
        if (r >= 0) return static_cast<long>(r);
        if (errno != EINTR) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

void TunClose(int fd) {
    if (fd >= 0) close(fd);
}

int TunNodeState(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? -ENOENT : -ENODEV;
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != kTunMajor || minor(st.st_rdev) != kTunMinor)
        return -ENODEV;
    return 0;
}

int TunMakeNode(const char* path) {
    std::string folder(path);
    size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        folder.resize(slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    }
    if (mknod(path, S_IFCHR | 0666, makedev(kTunMajor, kTunMinor)) != 0) return -errno;
    // The mode as asked, whatever the umask took away.
    if (chmod(path, 0666) != 0) return -errno;
    return 0;
}

bool HasCapNetAdmin() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

int LinkMtu(const std::string& name) {
    if (name.size() >= IFNAMSIZ) return -ENAMETOOLONG;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -errno;
    ifreq ifr{};
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    int r = ioctl(s, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : -errno;
    close(s);
    return r;
}

int DisableIpv6(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return -EINVAL;
    const char* proc = getenv("VELMIO_PROCFS");
    std::string path =
        std::string(proc && *proc ? proc : "/proc") + "/sys/net/ipv6/conf/" + name + "/disable_ipv6";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int r = write(fd, "1", 1) == 1 ? 0 : -errno;
    close(fd);
    return r;
}

std::string KernelRelease() {
    utsname u{};
    if (uname(&u) != 0) return {};
    return u.release;
}

}  // namespace plat
