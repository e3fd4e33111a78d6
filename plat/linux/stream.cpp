// Linux stream endpoints: AF_UNIX SOCK_STREAM sockets with SO_PEERCRED, and
// the epoll server thread of a listener and its clients.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "plat/clock.h"
#include "plat/endpoint.h"
#include "plat/socket.h"

namespace plat {

namespace {

constexpr int kConnectWaitMs = 1000;
constexpr uint64_t kTagListen = 0;
constexpr uint64_t kTagWake = 1;

int MakeAddress(const std::string& folder, const char* name, sockaddr_un* a, socklen_t* len) {
    if (!name || !*name || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, "..")) return -EINVAL;
    std::string path = folder + name;
    if (path.size() >= sizeof a->sun_path) return -ENAMETOOLONG;
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path, path.data(), path.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return 0;
}

int ReadCred(int fd, PeerCred* out) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -errno;
    out->pid = cred.pid;
    out->uid = cred.uid;
    return 0;
}

// Waits for events on fd until the deadline (steady ms); 0, -ETIMEDOUT or -errno.
int PollUntil(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - MonotonicMs();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) return 0;
        if (r == 0) return -ETIMEDOUT;
        if (errno != EINTR) return -errno;
    }
}

}  // namespace

bool StreamPeerAllowed(uint32_t uid, uint32_t extraUid) {
    return uid == geteuid() || uid == 0 || (extraUid != kNoUid && uid == extraUid);
}

int RuntimeFolderFor(uint32_t uid, std::string* out, const char* base) {
    std::string dir;
    if (base && *base) {
        dir = base;
        if (dir.back() != '/') dir += '/';
        dir += "velmio";
    } else {
        std::string run = "/run/user/" + std::to_string(uid);
        struct stat st {};
        if (lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
            dir = run + "/velmio";
        else
            dir = "/tmp/velmio-" + std::to_string(uid);
    }
    if (mkdir(dir.c_str(), 0700) == 0) {
        if (lchown(dir.c_str(), uid, static_cast<gid_t>(-1)) != 0) return -errno;
    } else if (errno != EEXIST) {
        return -errno;
    }
    // Checked and closed to others through one descriptor: a folder swapped
    // for a link meanwhile is not followed.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? -EPERM : -errno;
    struct stat st {};
    int r = 0;
    if (fstat(fd, &st) != 0)
        r = -errno;
    else if (st.st_uid != uid && st.st_uid != 0)
        r = -EPERM;
    else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)
        r = -EPERM;
    close(fd);
    if (r != 0) return r;
    *out = dir + "/";
    return 0;
}

int GiveSocketFileTo(const char* path, uint32_t uid) {
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st {};
    int r = 0;
    if (fstat(fd, &st) != 0)
        r = -errno;
    else if (!S_ISSOCK(st.st_mode) || st.st_nlink != 1)
        r = -EINVAL;
    else if (fchownat(fd, "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0)
        r = -errno;
    close(fd);
    return r;
}

int StreamListen(const std::string& folder, const char* name, uint32_t ownerUid, int* fd) {
    sockaddr_un a;
    socklen_t len;
    int r = MakeAddress(folder, name, &a, &len);
    if (r) return r;
    int s = -1;
    if ((r = OpenSocket(AF_UNIX, SOCK_STREAM, 0, &s))) return r;
    unlink(a.sun_path);
    // Only the folder's user (and root) may connect; the folder is closed
    // to everyone else anyway. The mode is the socket's own before bind, so
    // no path is changed after it.
    fchmod(s, 0600);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        r = -errno;
        close(s);
        return r;
    }
    if (ownerUid != kNoUid && (r = GiveSocketFileTo(a.sun_path, ownerUid)) != 0) {
        close(s);
        unlink(a.sun_path);
        return r;
    }
    if (listen(s, 64) != 0) {
        r = -errno;
        close(s);
        unlink(a.sun_path);
        return r;
    }
    *fd = s;
    return 0;
}

int StreamConnect(const std::string& folder, const char* name, uint32_t extraUid, int* fd, PeerCred* peer) {
    sockaddr_un a;
    socklen_t len;
    int r = MakeAddress(folder, name, &a, &len);
    if (r) return r;
    int s = -1;
    if ((r = OpenSocket(AF_UNIX, SOCK_STREAM, 0, &s))) return r;
    // A listener that takes no one holds a connect for at most this long.
    timeval limit{kConnectWaitMs / 1000, (kConnectWaitMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    while ((r = connect(s, reinterpret_cast<sockaddr*>(&a), len)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        r = -errno;
        close(s);
        return r == -EINPROGRESS ? -EAGAIN : r;
    }
    PeerCred cred;
    if ((r = ReadCred(s, &cred)) || !StreamPeerAllowed(cred.uid, extraUid)) {
        close(s);
        return r ? r : -EPERM;
    }
    if (peer) *peer = cred;
    *fd = s;
    return 0;
}

long StreamWriteAll(int fd, const void* data, size_t n, int ms) {
    const int64_t deadline = MonotonicMs() + ms;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t r = send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        if (int w = PollUntil(fd, POLLOUT, deadline)) return w;
    }
    return static_cast<long>(n);
}

long StreamReadFull(int fd, void* buf, size_t n, int ms) {
    const int64_t deadline = MonotonicMs() + ms;
    auto* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = recv(fd, p + done, n - done, MSG_DONTWAIT);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        if (int w = PollUntil(fd, POLLIN, deadline)) return w;
    }
    return static_cast<long>(n);
}

bool StreamStale(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return r != 0;
}

// ---- server ------------------------------------------------------------------

int StreamServer::Start(int listenFd, uint32_t extraUid, Events* events) {
    if (m_thread.joinable()) return -EBUSY;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return -errno;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int r = -errno;
        close(ep);
        return r;
    }
    SetNonBlocking(listenFd, true);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTagListen;
    int r = epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev) == 0 ? 0 : -errno;
    ev.data.u64 = kTagWake;
    if (!r) r = epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) == 0 ? 0 : -errno;
    if (r) {
        close(wake);
        close(ep);
        return r;
    }
    m_nListen = listenFd;
    m_nEpoll = ep;
    m_nWake = wake;
    m_nExtraUid = extraUid;
    m_pEvents = events;
    m_bStop = false;
    m_thread = std::thread([this] { Run(); });
    return 0;
}

void StreamServer::Stop() {
    if (m_thread.joinable()) {
        m_bStop = true;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(m_nWake, &one, sizeof one);
        m_thread.join();
    }
    for (auto& [id, c] : m_mapClients) close(c.fd);
    m_mapClients.clear();
    for (int* fd : {&m_nListen, &m_nWake, &m_nEpoll}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void StreamServer::Run() {
    epoll_event events[32];
    while (!m_bStop) {
        int n = epoll_wait(m_nEpoll, events, 32, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n && !m_bStop; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kTagWake) continue;
            if (tag == kTagListen) {
                Accept();
                continue;
            }
            if (!m_mapClients.count(tag)) continue;
            if (events[i].events & EPOLLOUT) Flush(tag);
            if (m_mapClients.count(tag) && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) Read(tag);
        }
    }
}

void StreamServer::Accept() {
    for (;;) {
        int c = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors (or memory): the listener stays readable, so
            // pause a moment instead of spinning on it.
            if (errno != EAGAIN && errno != EWOULDBLOCK) poll(nullptr, 0, 10);
            return;
        }
        PeerCred cred;
        if (ReadCred(c, &cred) != 0 || !StreamPeerAllowed(cred.uid, m_nExtraUid)) {
            close(c);
            if (m_pEvents) m_pEvents->OnRefused(cred);
            continue;
        }
        const uint64_t id = ++m_nNextId;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, c, &ev) != 0) {
            close(c);
            continue;
        }
        m_mapClients[id].fd = c;
    }
}

void StreamServer::Read(uint64_t id) {
    uint8_t buf[65536];
    for (;;) {
        auto it = m_mapClients.find(id);
        if (it == m_mapClients.end()) return;
        if (it->second.bClosing) {
            if (it->second.out.empty()) Drop(id);
            return;
        }
        ssize_t r = recv(it->second.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            m_pEvents->OnData(id, buf, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        Drop(id);  // closed or failed
        return;
    }
}

void StreamServer::Send(uint64_t id, const void* data, size_t n) {
    auto it = m_mapClients.find(id);
    if (it == m_mapClients.end() || n == 0) return;
    Client& c = it->second;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    if (c.out.empty()) {
        while (done < n) {
            ssize_t r = send(c.fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                done += static_cast<size_t>(r);
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // full (kept for EPOLLOUT) or failed (the read side sees it)
            }
        }
    }
    if (done < n) {
        const bool bWasEmpty = c.out.empty();
        c.out.insert(c.out.end(), p + done, p + n);
        if (bWasEmpty) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT;
            ev.data.u64 = id;
            epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, c.fd, &ev);
        }
    }
}

void StreamServer::Flush(uint64_t id) {
    auto it = m_mapClients.find(id);
    if (it == m_mapClients.end()) return;
    Client& c = it->second;
    while (!c.out.empty()) {
        ssize_t r = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            c.out.erase(c.out.begin(), c.out.begin() + r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            Drop(id);
            return;
        }
    }
    if (c.bClosing) {
        Drop(id);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, c.fd, &ev);
}

void StreamServer::Close(uint64_t id) {
    auto it = m_mapClients.find(id);
    if (it == m_mapClients.end()) return;
    it->second.bClosing = true;
    // Dropped by the read or flush that runs next on this thread; a client
    // closed outside a read goes now when nothing waits to be written.
    if (it->second.out.empty()) {
        // Wake the read path through the descriptor: shutting down our
        // receiving side makes it readable (end of stream) at once.
        shutdown(it->second.fd, SHUT_RD);
    }
}

void StreamServer::Drop(uint64_t id) {
    auto it = m_mapClients.find(id);
    if (it == m_mapClients.end()) return;
    epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    m_mapClients.erase(it);
    m_pEvents->OnClosed(id);
}

}  // namespace plat
