// Loopback helpers of the engine tests in plat, kxLib and service: a
// blocking listener, a refusing port, patterned bytes, and a wait on a
// condition with a generous limit.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "plat/socket.h"

namespace kxtest {

constexpr auto kWait = std::chrono::seconds(20);

// A listening socket on 127.0.0.1 with a port of the kernel's choice.
class Listener {
public:
    Listener() {
        EXPECT_EQ(0, plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &m_fd));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, plat::Bind(m_fd, a));
        EXPECT_EQ(0, plat::Listen(m_fd, 64));
        EXPECT_EQ(0, plat::LocalAddress(m_fd, &m_addr));
    }
    ~Listener() { Close(); }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    const sockaddr_in& Addr() const { return m_addr; }
    int Fd() const { return m_fd; }
    // The next connection (blocking), -1 on failure.
    int Accept() {
        int c = -1;
        EXPECT_EQ(0, plat::Accept(m_fd, &c, nullptr));
        return c;
    }

private:
    int m_fd = -1;
    sockaddr_in m_addr{};
};

// A loopback port that refuses connections: bound but not listening, so
// it is held for the test's lifetime and no other process can take it.
class RefusingPort {
public:
    RefusingPort() {
        EXPECT_EQ(0, plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &m_fd));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, plat::Bind(m_fd, a));
        EXPECT_EQ(0, plat::LocalAddress(m_fd, &m_addr));
    }
    ~RefusingPort() { ::close(m_fd); }
    const sockaddr_in& Addr() const { return m_addr; }

private:
    int m_fd = -1;
    sockaddr_in m_addr{};
};

inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// Reads n bytes (or up to the end of the stream) in small pieces.
inline std::string ReadAll(int fd, size_t n) {
    std::string got;
    char buf[1500];
    while (got.size() < n) {
        long r = plat::Recv(fd, buf, sizeof(buf), false);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// A mutex and condition pair for waiting on what the workers do.
struct Signal {
    std::mutex lock;
    std::condition_variable changed;

    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kWait, pred);
    }
    template <class Fn>
    void Change(Fn fn) {
        std::lock_guard<std::mutex> guard(lock);
        fn();
        changed.notify_all();
    }
};

}  // namespace kxtest
