// The completion engine on epoll.
//
// Sockets are registered one-shot under a never-reused 64-bit id (not their
// descriptor and not a pointer), so an event that a worker took out of epoll
// just before the socket was closed finds no socket, or a closed one, and is
// dropped. A registration is armed only while an operation waits for the
// kernel; its interest is recomputed from every pending operation under the
// socket's lock each time it is armed, so a receive re-arming from one thread
// cannot drop the write interest a send set from another.
//
// Completions found at once (by the starter) and extra completions found by a
// worker wait in the port's queue; a semaphore eventfd, registered level
// triggered under id 0, counts them so that some worker always wakes while the
// queue is not empty.
#include "plat/completion.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace plat {

// Shared by the port and every socket registered with it, so a socket that
// outlives its port (an engine stopped before its last connection went) can
// still be closed safely.
struct CompletionPort::Impl {
    std::atomic<int> refs{1};  // the port's, plus one per socket
    std::atomic<int> epfd{-1};
    int evfd = -1;
    // Held shared around every epoll_ctl and exclusive while Close closes
    // the epoll descriptor, so no registration change reaches a reused number.
    std::shared_mutex epollLock;

    std::mutex queueLock;
    std::deque<Completion> queue;

    std::mutex socketsLock;
    std::unordered_map<uint64_t, CompletionSocket*> sockets;
    uint64_t nextId = 1;

    void Unref() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    void Push(const Completion& c);
    bool Pop(Completion* out);
    CompletionSocket* Find(uint64_t id);
    int Register(int fd, void* key, CompletionSocket** out);
};

class CompletionSocket {
public:
    CompletionPort::Impl* port = nullptr;
    int fd = -1;
    uint64_t id = 0;
    void* key = nullptr;
    std::atomic<int> refs{1};  // the owner's, plus one per worker holding it

    std::mutex lock;
    bool closed = false;
    bool inEpoll = false;

    CompletionOp* connectOp = nullptr;

    CompletionOp* recvOp = nullptr;
    void* recvData = nullptr;
    uint32_t recvSize = 0;

    CompletionOp* sendOp = nullptr;
    iovec sendIov[kMaxSendBuffers];
    int sendCount = 0;
    int sendFirst = 0;  // first buffer not yet wholly written
    uint32_t sendTotal = 0;

    void Unref() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            if (fd >= 0) ::close(fd);
            CompletionPort::Impl* p = port;
            delete this;
            p->Unref();
        }
    }
    // Arms the registration for what the pending operations wait on (lock held).
    int Arm();
    // Works every pending operation as far as the kernel allows (lock held);
    // finished ones are appended to out.
    void Work(uint32_t events, Completion* out, int* count);
    // 1 done (result in *err), 0 still waiting.
    int TryRecv(int* err, uint32_t* bytes);
    int TrySend(int* err);
};

namespace {

Completion Done(CompletionSocket* s, CompletionOp* op, int err, uint32_t bytes) {
    Completion c;
    c.key = s->key;
    c.op = op;
    c.error = err;
    c.bytes = bytes;
    op->bytes = bytes;  // the op is still the port's here; the queue hands it over
    op->error = err;
    return c;
}

// Errors of connect() that mean the attempt was made and failed: they end in
// a completion, as a refusal found later would. Every other error means the
// connect could not be started.
bool IsConnectOutcome(int err) {
    return err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ETIMEDOUT ||
           err == ECONNRESET;
}

}  // namespace

void CompletionPort::Impl::Push(const Completion& c) {
    // The wake is written under the queue lock, which Close also takes
    // before it closes the eventfd: a push racing a close never writes to a
    // descriptor number that has been reused.
    std::lock_guard<std::mutex> guard(queueLock);
    queue.push_back(c);
    if (evfd < 0) return;  // a closed port wakes nobody
    uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(evfd, &one, sizeof(one));
    } while (r < 0 && errno == EINTR);
}

bool CompletionPort::Impl::Pop(Completion* out) {
    std::lock_guard<std::mutex> guard(queueLock);
    if (queue.empty()) return false;
    *out = queue.front();
    queue.pop_front();
    return true;
}

CompletionSocket* CompletionPort::Impl::Find(uint64_t id) {
    std::lock_guard<std::mutex> guard(socketsLock);
    auto it = sockets.find(id);
    if (it == sockets.end()) return nullptr;
    it->second->refs.fetch_add(1, std::memory_order_relaxed);
    return it->second;
}

int CompletionPort::Impl::Register(int fd, void* key, CompletionSocket** out) {
    auto* s = new CompletionSocket;
    refs.fetch_add(1, std::memory_order_relaxed);
    s->port = this;
    s->fd = fd;
    s->key = key;
    std::lock_guard<std::mutex> guard(socketsLock);
    s->id = nextId++;
    sockets[s->id] = s;
    *out = s;
    return 0;
}

int CompletionSocket::Arm() {
    uint32_t interest = 0;
    if (connectOp || sendOp) interest |= EPOLLOUT;
    if (recvOp) interest |= EPOLLIN | EPOLLRDHUP;
    if (interest == 0) return 0;
    epoll_event ev{};
    ev.events = interest | EPOLLONESHOT;
    ev.data.u64 = id;
    // Added at the first arming only: a socket not yet connected reports a
    // hang-up, which must not reach the connect started right after.
    std::shared_lock<std::shared_mutex> guard(port->epollLock);
    int ep = port->epfd.load();
    if (ep < 0) return -EBADF;
    if (epoll_ctl(ep, inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return -errno;
    inEpoll = true;
    return 0;
}

int CompletionSocket::TryRecv(int* err, uint32_t* bytes) {
    for (;;) {
        ssize_t n = ::recv(fd, recvData, recvSize, MSG_DONTWAIT);
        if (n >= 0) {
            *err = 0;
            *bytes = static_cast<uint32_t>(n);
            return 1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        *err = -errno;
        *bytes = 0;
        return 1;
    }
}

int CompletionSocket::TrySend(int* err) {
    while (sendFirst < sendCount) {
        msghdr m{};
        m.msg_iov = sendIov + sendFirst;
        m.msg_iovlen = static_cast<size_t>(sendCount - sendFirst);
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            *err = -errno;
            return 1;
        }
        size_t left = static_cast<size_t>(n);
        while (sendFirst < sendCount && left >= sendIov[sendFirst].iov_len) {
            left -= sendIov[sendFirst].iov_len;
            ++sendFirst;
        }
        if (left > 0) {
            sendIov[sendFirst].iov_base = static_cast<char*>(sendIov[sendFirst].iov_base) + left;
            sendIov[sendFirst].iov_len -= left;
        }
    }
    *err = 0;
    return 1;
}

void CompletionSocket::Work(uint32_t events, Completion* out, int* count) {
    if (connectOp) {
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        if (soerr != 0) {
            out[(*count)++] = Done(this, connectOp, -soerr, 0);
            connectOp = nullptr;
        } else if (events & EPOLLOUT) {
            out[(*count)++] = Done(this, connectOp, 0, 0);
            connectOp = nullptr;
        } else if (events & (EPOLLERR | EPOLLHUP)) {
            out[(*count)++] = Done(this, connectOp, -ECONNRESET, 0);
            connectOp = nullptr;
        }
    }
    if (recvOp) {
        int err;
        uint32_t bytes;
        if (TryRecv(&err, &bytes)) {
            out[(*count)++] = Done(this, recvOp, err, bytes);
            recvOp = nullptr;
        }
    }
    if (sendOp) {
        int err;
        if (TrySend(&err)) {
            out[(*count)++] = Done(this, sendOp, err, err == 0 ? sendTotal : 0);
            sendOp = nullptr;
        }
    }
    int err = Arm();
    if (err != 0) {
        // The registration cannot wait any longer: end what waits with the error.
        for (CompletionOp** op : {&connectOp, &recvOp, &sendOp}) {
            if (*op) {
                out[(*count)++] = Done(this, *op, err, 0);
                *op = nullptr;
            }
        }
    }
}

CompletionPort::CompletionPort() : m_impl(new Impl) {}

CompletionPort::~CompletionPort() {
    Close();
    m_impl->Unref();
}

int CompletionPort::Open() {
    if (m_impl->epfd.load() >= 0) return 0;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return -errno;
    int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (ev < 0) {
        int err = -errno;
        ::close(ep);
        return err;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = 0;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) != 0) {
        int err = -errno;
        ::close(ev);
        ::close(ep);
        return err;
    }
    m_impl->evfd = ev;
    m_impl->epfd.store(ep);
    return 0;
}

bool CompletionPort::IsOpen() const {
    return m_impl->epfd.load() >= 0;
}

void CompletionPort::Close() {
    std::unique_lock<std::shared_mutex> epollGuard(m_impl->epollLock);
    int ep = m_impl->epfd.exchange(-1);
    if (ep < 0) return;
    std::lock_guard<std::mutex> guard(m_impl->queueLock);
    ::close(m_impl->evfd);
    m_impl->evfd = -1;
    ::close(ep);
    m_impl->queue.clear();
}

int CompletionPort::Post(void* key, CompletionOp* op, int error, uint32_t bytes) {
    if (!IsOpen()) return -EBADF;
    Completion c;
    c.key = key;
    c.op = op;
    c.error = error;
    c.bytes = bytes;
    m_impl->Push(c);
    return 0;
}

int CompletionPort::Get(Completion* out, int timeoutMs) {
    int ep = m_impl->epfd.load();
    if (ep < 0) return -EBADF;
    bool got = m_impl->Pop(out);
    if (!got) {
        epoll_event ev{};
        int n = epoll_wait(ep, &ev, 1, timeoutMs);
        if (n < 0) return errno == EINTR ? -EAGAIN : -errno;
        if (n == 0) return -EAGAIN;
        if (ev.data.u64 == 0) {
            uint64_t v;
            ssize_t r = ::read(m_impl->evfd, &v, sizeof(v));
            (void)r;  // another worker may have taken the count first
            got = m_impl->Pop(out);
        } else if (CompletionSocket* s = m_impl->Find(ev.data.u64)) {
            Completion done[3];
            int count = 0;
            {
                std::lock_guard<std::mutex> guard(s->lock);
                if (!s->closed) s->Work(ev.events, done, &count);
            }
            s->Unref();
            for (int i = 1; i < count; ++i) m_impl->Push(done[i]);
            if (count > 0) {
                *out = done[0];
                got = true;
            }
        }
    }
    return got ? 0 : -EAGAIN;
}

int CompletionPort::OpenTcp(void* key, CompletionSocket** out) {
    if (!IsOpen()) return -EBADF;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    return m_impl->Register(fd, key, out);
}

int CompletionPort::Adopt(int fd, void* key, CompletionSocket** out) {
    if (fd < 0) return -EBADF;
    int fl = fcntl(fd, F_GETFL);
    if (!IsOpen() || fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        int err = IsOpen() ? -errno : -EBADF;
        ::close(fd);
        return err;
    }
    return m_impl->Register(fd, key, out);
}

int SocketConnect(CompletionSocket* s, const sockaddr_in& remote, uint32_t localAddr, CompletionOp* op) {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->closed) return -ENOTCONN;
    if (s->connectOp) return -EBUSY;
    if (localAddr != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = localAddr;
        if (::bind(s->fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return -errno;
    }
    int one = 1;
    if (setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) return -errno;
    int r = ::connect(s->fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote));
    int err = r == 0 ? 0 : errno;
    if (err == 0) {
        s->port->Push(Done(s, op, 0, 0));
        return 0;
    }
    if (err == EINPROGRESS || err == EINTR) {  // after EINTR the connect goes on by itself
        s->connectOp = op;
        int a = s->Arm();
        if (a != 0) s->connectOp = nullptr;
        return a;
    }
    if (IsConnectOutcome(err)) {
        s->port->Push(Done(s, op, -err, 0));
        return 0;
    }
    return -err;
}

int SocketConnected(CompletionSocket* s, CompletionOp* op) {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->closed) return -ENOTCONN;
    s->port->Push(Done(s, op, 0, 0));
    return 0;
}

int SocketRecv(CompletionSocket* s, void* data, uint32_t size, CompletionOp* op) {
    if (size == 0) return -EINVAL;
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->closed) return -ENOTCONN;
    if (s->recvOp) return -EBUSY;
    s->recvData = data;
    s->recvSize = size;
    int err;
    uint32_t bytes;
    if (s->TryRecv(&err, &bytes)) {
        s->port->Push(Done(s, op, err, bytes));
        return 0;
    }
    s->recvOp = op;
    int a = s->Arm();
    if (a != 0) s->recvOp = nullptr;
    return a;
}

int SocketSend(CompletionSocket* s, const SendBuffer* buffers, int count, CompletionOp* op) {
    if (count < 0 || count > kMaxSendBuffers) return -EINVAL;
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->closed) return -ENOTCONN;
    if (s->sendOp) return -EBUSY;
    s->sendCount = count;
    s->sendFirst = 0;
    s->sendTotal = 0;
    for (int i = 0; i < count; ++i) {
        s->sendIov[i].iov_base = const_cast<void*>(buffers[i].data);
        s->sendIov[i].iov_len = buffers[i].size;
        s->sendTotal += buffers[i].size;
    }
    int err;
    if (s->TrySend(&err)) {
        s->port->Push(Done(s, op, err, err == 0 ? s->sendTotal : 0));
        return 0;
    }
    s->sendOp = op;
    int a = s->Arm();
    if (a != 0) s->sendOp = nullptr;
    return a;
}

int SocketShutdown(CompletionSocket* s) {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->closed) return -ENOTCONN;
    return ::shutdown(s->fd, SHUT_RDWR) == 0 ? 0 : -errno;
}

void SocketClose(CompletionSocket* s) {
    Completion cancelled[3];
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        if (s->closed) return;
        s->closed = true;
        ::shutdown(s->fd, SHUT_RDWR);
        if (s->inEpoll) {
            std::shared_lock<std::shared_mutex> epollGuard(s->port->epollLock);
            int ep = s->port->epfd.load();
            if (ep >= 0) epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, nullptr);
        }
        for (CompletionOp** op : {&s->connectOp, &s->recvOp, &s->sendOp}) {
            if (*op) {
                cancelled[count++] = Done(s, *op, -ECANCELED, 0);
                *op = nullptr;
            }
        }
    }
    for (int i = 0; i < count; ++i) s->port->Push(cancelled[i]);
    {
        std::lock_guard<std::mutex> guard(s->port->socketsLock);
        s->port->sockets.erase(s->id);
    }
    s->Unref();
}

int SocketFd(const CompletionSocket* s) {
    return s ? s->fd : -1;
}

}  // namespace plat
