// Linux local endpoints: AF_UNIX SOCK_SEQPACKET sockets with SO_PEERCRED.
#include "plat/endpoint.h"

#include <string>

#include "plat/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

constexpr int kConnectWaitMs = 1000;

bool ValidName(const char* name) {
    if (!name || !*name || strchr(name, '/')) return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

int MakeAddress(const std::string& folder, const char* name, sockaddr_un* a, socklen_t* len) {
    if (!ValidName(name)) return -EINVAL;
    std::string path = folder + name;
    if (path.size() >= sizeof a->sun_path) return -ENAMETOOLONG;
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path, path.data(), path.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return 0;
}

int PeerIsUs(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -errno;
    return cred.uid == geteuid() ? 0 : -EPERM;
}

int PollFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r > 0) return 0;
        if (r == 0) return -ETIMEDOUT;
        if (errno != EINTR) return -errno;
    }
}

}  // namespace

namespace {
std::string g_runtimeOverride;
}  // namespace

void SetRuntimeFolderOverride(const std::string& folder) {
    g_runtimeOverride = folder;
}

int RuntimeFolder(std::string* out, const char* base) {
    if (!base && !g_runtimeOverride.empty()) {
        *out = g_runtimeOverride;
        return 0;
    }
    if (!base) base = getenv("XDG_RUNTIME_DIR");
    std::string dir;
    if (base && *base) {
        dir = base;
        if (dir.back() != '/') dir += '/';
        dir += "velmio";  // no trailing "/" yet: lstat must not follow a link
    } else {
        // No session runtime folder (a service, a bare root shell): a folder
        // of our own in /tmp. Another user may have made it first; the owner
        // check below refuses it then.
        dir = "/tmp/velmio-" + std::to_string(geteuid());
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -errno;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return -errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return -EPERM;
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return -EPERM;
    *out = dir + "/";
    return 0;
}

int EndpointListen(const std::string& folder, const char* name, int* fd) {
    sockaddr_un a;
    socklen_t len;
    int r = MakeAddress(folder, name, &a, &len);
    if (r) return r;
    int s = -1;
    if ((r = OpenSocket(AF_UNIX, SOCK_SEQPACKET, 0, &s))) return r;
    unlink(a.sun_path);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s, 16) != 0) {
        r = -errno;
        close(s);
        return r;
    }
    *fd = s;
    return 0;
}

int EndpointConnect(const std::string& folder, const char* name, int* fd) {
    sockaddr_un a;
    socklen_t len;
    int r = MakeAddress(folder, name, &a, &len);
    if (r) return r;
    int s = -1;
    if ((r = OpenSocket(AF_UNIX, SOCK_SEQPACKET, 0, &s))) return r;
    // A listener whose queue is full (it takes no one) holds a connect for
    // at most this long, then the connect fails with EAGAIN. Sends never
    // block (they poll), so the limit changes nothing else.
    timeval limit{kConnectWaitMs / 1000, (kConnectWaitMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    while ((r = connect(s, reinterpret_cast<sockaddr*>(&a), len)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        r = -errno;
        close(s);
        return r;
    }
    if ((r = PeerIsUs(s))) {
        close(s);
        return r;
    }
    *fd = s;
    return 0;
}

int EndpointAccept(int listenFd, int* client) {
    int c = -1;
    for (;;) {
        c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) break;
        if (errno != EINTR) return -errno;
    }
    int r = PeerIsUs(c);
    if (r) {
        close(c);
        return r;
    }
    *client = c;
    return 0;
}

long EndpointSend(int fd, const void* data, size_t n, int ms) {
    for (;;) {
        ssize_t r = send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        int w = PollFor(fd, POLLOUT, ms);
        if (w) return w;
    }
}

long EndpointRecv(int fd, void* buf, size_t n, int ms) {
    int w = PollFor(fd, POLLIN, ms);
    if (w) return w;
    for (;;) {
        ssize_t r = recv(fd, buf, n, MSG_DONTWAIT);
        if (r >= 0) return static_cast<long>(r);
        if (errno != EINTR) return -errno;
    }
}

void EndpointClose(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace plat
