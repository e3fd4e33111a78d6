// Linux event loop: epoll over an eventfd, timerfds and a signalfd.
#include "plat/loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace plat {

namespace {

// What an epoll entry stands for: the kind in the high word, a timer's id in
// the low one.
constexpr uint64_t kKindWake = 1ull << 32;
constexpr uint64_t kKindSignal = 2ull << 32;
constexpr uint64_t kKindTimer = 3ull << 32;
constexpr uint64_t kKindMask = 0xFFFFFFFFull << 32;

int AddFd(int epoll, int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : -errno;
}

}  // namespace

int BlockSignals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    int r = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return r == 0 ? 0 : -r;
}

Loop::~Loop() {
    End();
    for (auto& [id, fd] : m_mapTimers) close(fd);
    if (m_nSignal >= 0) close(m_nSignal);
    if (m_nWake >= 0) close(m_nWake);
    if (m_nEpoll >= 0) close(m_nEpoll);
}

int Loop::Open() {
    if (m_nEpoll >= 0) return 0;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return -errno;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int r = -errno;
        close(ep);
        return r;
    }
    if (int r = AddFd(ep, wake, kKindWake)) {
        close(wake);
        close(ep);
        return r;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_nEpoll = ep;
    m_nWake = wake;
    m_bEnded = false;
    m_bQuit = false;
    return 0;
}

int Loop::Post(uint32_t nMsg, uintptr_t nParam) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_bEnded) return -EPIPE;
        m_queue.push_back({nMsg, nParam});
    }
    uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write still leaves
    // it readable.
    [[maybe_unused]] ssize_t r = write(m_nWake, &one, sizeof one);
    return 0;
}

int Loop::SetTimer(uint32_t nId, int nMs) {
    if (nMs < 1) return -EINVAL;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nEpoll < 0) return -EBADF;
    int fd;
    auto it = m_mapTimers.find(nId);
    if (it != m_mapTimers.end()) {
        fd = it->second;
    } else {
        fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd < 0) return -errno;
        if (int r = AddFd(m_nEpoll, fd, kKindTimer | nId)) {
            close(fd);
            return r;
        }
        m_mapTimers[nId] = fd;
    }
    itimerspec spec{};
    spec.it_interval.tv_sec = nMs / 1000;
    spec.it_interval.tv_nsec = static_cast<long>(nMs % 1000) * 1000000;
    spec.it_value = spec.it_interval;
    if (timerfd_settime(fd, 0, &spec, nullptr) != 0) return -errno;
    return 0;
}

int Loop::KillTimer(uint32_t nId) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_mapTimers.find(nId);
    if (it == m_mapTimers.end()) return -ENOENT;
    epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, it->second, nullptr);
    close(it->second);
    m_mapTimers.erase(it);
    return 0;
}

int Loop::WatchSignals(std::initializer_list<int> signals, uint32_t nMsg) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nEpoll < 0) return -EBADF;
    int fd = signalfd(m_nSignal, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return -errno;
    if (m_nSignal < 0) {
        if (int r = AddFd(m_nEpoll, fd, kKindSignal)) {
            close(fd);
            return r;
        }
        m_nSignal = fd;
    }
    m_nSignalMsg = nMsg;
    return 0;
}

void Loop::Quit() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bQuit = true;
    }
    if (m_nWake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(m_nWake, &one, sizeof one);
    }
}

bool Loop::Ended() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bEnded;
}

void Loop::End() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bEnded = true;
    m_queue.clear();
}

void Loop::DispatchPosted(const Handler& fn) {
    std::deque<Item> items;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        items.swap(m_queue);
    }
    for (const Item& item : items) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_bQuit) return;
        }
        fn(item.nMsg, item.nParam);
    }
}

int Loop::DispatchReady(const Handler& fn, int nMs) {
    auto quitting = [this] {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bQuit;
    };
    if (m_nEpoll < 0 || Ended()) return 1;
    epoll_event events[16];
    int n = epoll_wait(m_nEpoll, events, 16, nMs);
    if (n < 0) {
        if (errno == EINTR) return 0;
        int r = -errno;
        End();
        return r;
    }
    for (int i = 0; i < n && !quitting(); ++i) {
        const uint64_t tag = events[i].data.u64;
        switch (tag & kKindMask) {
            case kKindWake: {
                uint64_t v;
                [[maybe_unused]] ssize_t r = read(m_nWake, &v, sizeof v);
                DispatchPosted(fn);
                break;
            }
            case kKindTimer: {
                const uint32_t id = static_cast<uint32_t>(tag);
                int fd = -1;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    auto it = m_mapTimers.find(id);
                    if (it != m_mapTimers.end()) fd = it->second;
                }
                // However many periods have passed, the timer fires once.
                uint64_t expirations = 0;
                if (fd >= 0 && read(fd, &expirations, sizeof expirations) == sizeof expirations &&
                    expirations > 0)
                    fn(kLoopTimerMsg, id);
                break;
            }
            case kKindSignal: {
                signalfd_siginfo si;
                while (read(m_nSignal, &si, sizeof si) == sizeof si) {
                    fn(m_nSignalMsg, si.ssi_signo);
                    if (quitting()) break;
                }
                break;
            }
            default:
                break;
        }
    }
    if (quitting()) {
        End();
        return 1;
    }
    return 0;
}

int Loop::Run(const Handler& fn) {
    for (;;) {
        int r = DispatchReady(fn, -1);
        if (r < 0) return r;
        if (r == 1) return 0;
    }
}

}  // namespace plat
