// Completion engine on loopback: every started operation ends in exactly one
// completion handed out by a worker, stop markers end one worker each, close
// cancels what is pending, and stale events never reach a later socket.
#include "plat/completion.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/socket.h"
#include "plat/tests/loopback_util.h"

namespace {

using kxtest::kWait;
using kxtest::Listener;
using kxtest::Pattern;
using kxtest::ReadAll;
using kxtest::RefusingPort;

// Worker threads around one port. Each completion goes to the handler (on the
// worker) and is then recorded; a stop marker ends the worker that takes it.
class Pool {
public:
    using Handler = std::function<void(const plat::Completion&)>;

    explicit Pool(int workers, Handler handler = nullptr) : m_handler(std::move(handler)) {
        EXPECT_EQ(0, m_port.Open());
        for (int i = 0; i < workers; ++i) m_threads.emplace_back([this] { Run(); });
    }
    ~Pool() { Stop(); }

    plat::CompletionPort& Port() { return m_port; }

    void Stop() {
        for (size_t i = 0; i < m_threads.size(); ++i) m_port.PostStop();
        for (auto& t : m_threads) t.join();
        m_threads.clear();
    }

    // Waits until op has had n completions; returns the last one.
    plat::Completion WaitFor(const plat::CompletionOp* op, int n = 1) {
        std::unique_lock<std::mutex> lock(m_lock);
        bool ok = m_changed.wait_for(lock, kWait, [&] { return CountLocked(op) >= n; });
        EXPECT_TRUE(ok) << "no completion in time";
        plat::Completion last;
        for (const auto& c : m_done)
            if (c.op == op) last = c;
        return last;
    }
    // Drops the records of op (an op on the stack whose address comes back).
    void Forget(const plat::CompletionOp* op) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::erase_if(m_done, [op](const plat::Completion& c) { return c.op == op; });
    }
    int Count(const plat::CompletionOp* op) {
        std::lock_guard<std::mutex> lock(m_lock);
        return CountLocked(op);
    }
    // Posts a completion of its own and waits for it: with one worker every
    // completion queued before it has been handed out by then.
    void Fence() {
        plat::CompletionOp fence;
        m_port.Post(&m_port, &fence, 0, 0);
        WaitFor(&fence);
        Forget(&fence);
    }
    int Ended() const { return m_ended.load(); }

private:
    int CountLocked(const plat::CompletionOp* op) {
        int n = 0;
        for (const auto& c : m_done) n += c.op == op;
        return n;
    }
    void Run() {
        for (;;) {
            plat::Completion c;
            int r = m_port.Get(&c, 50);
            if (r == -EAGAIN) continue;
            ASSERT_EQ(0, r);
            if (!c.key && !c.op) break;
            if (m_handler) m_handler(c);
            std::lock_guard<std::mutex> lock(m_lock);
            m_done.push_back(c);
            m_changed.notify_all();
        }
        ++m_ended;
    }

    plat::CompletionPort m_port;
    Handler m_handler;
    std::vector<std::thread> m_threads;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<plat::Completion> m_done;
    std::atomic<int> m_ended{0};
};

// A connected pair: our socket on the port and the accepted far end.
struct Pair {
    plat::CompletionSocket* s = nullptr;
    int peer = -1;
    plat::CompletionOp connect;
};

Pair Connect(Pool& pool, Listener& l, void* key) {
    Pair p;
    EXPECT_EQ(0, pool.Port().OpenTcp(key, &p.s));
    EXPECT_EQ(0, plat::SocketConnect(p.s, l.Addr(), 0, &p.connect));
    p.peer = l.Accept();
    EXPECT_EQ(0, pool.WaitFor(&p.connect).error);
    pool.Forget(&p.connect);
    return p;
}

bool FdOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(CompletionPort, StopMarkersEndOneWorkerEachAheadOfQueuedCompletions) {
    for (int workers : {1, 3, 8}) {
        Pool pool(workers);
        plat::CompletionOp behind;
        // Hold every worker's marker in the queue first, then work behind them.
        for (int i = 0; i < workers; ++i) pool.Port().PostStop();
        for (int i = 0; i < 5; ++i) pool.Port().Post(&pool, &behind, 0, 7);
        pool.Stop();  // posts further markers (left unused) and joins
        EXPECT_EQ(workers, pool.Ended());
        EXPECT_EQ(0, pool.Count(&behind)) << workers;
        // What waited behind the markers is still there, in order.
        int left = 0;
        plat::Completion c;
        while (pool.Port().Get(&c, 0) == 0) {
            if (c.op == &behind) {
                EXPECT_EQ(7u, c.bytes);
                ++left;
            }
        }
        EXPECT_EQ(5, left);
    }
}

TEST(CompletionPort, GetTimesOutWithNothingQueued) {
    plat::CompletionPort port;
    plat::Completion c;
    EXPECT_EQ(-EBADF, port.Get(&c, 0));
    ASSERT_EQ(0, port.Open());
    EXPECT_EQ(-EAGAIN, port.Get(&c, 10));
}

TEST(CompletionSocket, ConnectEndsInExactlyOneCompletion) {
    Listener l;
    RefusingPort refusing;
    struct Row {
        const char* name;
        sockaddr_in addr;
        int error;
    } rows[] = {
        {"listening", l.Addr(), 0},
        {"refused", refusing.Addr(), -ECONNREFUSED},
    };
    for (const Row& row : rows) {
        Pool pool(1);
        plat::CompletionSocket* s;
        plat::CompletionOp op;
        ASSERT_EQ(0, pool.Port().OpenTcp(&pool, &s));
        ASSERT_EQ(0, plat::SocketConnect(s, row.addr, 0, &op)) << row.name;
        plat::Completion c = pool.WaitFor(&op);
        EXPECT_EQ(row.error, c.error) << row.name;
        EXPECT_EQ(&pool, c.key);
        plat::SocketClose(s);
        pool.Fence();
        EXPECT_EQ(1, pool.Count(&op)) << row.name;
        if (row.error == 0) ::close(l.Accept());
    }
}

TEST(CompletionSocket, ConnectThatCannotStartGivesNoCompletion) {
    Pool pool(1);
    plat::CompletionSocket* s;
    plat::CompletionOp op;
    ASSERT_EQ(0, pool.Port().OpenTcp(&pool, &s));
    sockaddr_in bad{};
    bad.sin_family = AF_INET6;  // not an IPv4 address
    EXPECT_LT(plat::SocketConnect(s, bad, 0, &op), 0);
    plat::SocketClose(s);
    pool.Fence();
    EXPECT_EQ(0, pool.Count(&op));
}

// How the far end ends a pending receive, and what the receive reports.
enum class PeerDoes { kSends, kShutsDown, kResets };

TEST(CompletionSocket, ReceiveOutcomes) {
    struct Row {
        PeerDoes what;
        int error;
        uint32_t bytes;
    } rows[] = {
        {PeerDoes::kSends, 0, 3},
        {PeerDoes::kShutsDown, 0, 0},
        {PeerDoes::kResets, -ECONNRESET, 0},
    };
    for (const Row& row : rows) {
        Listener l;
        Pool pool(1);
        Pair p = Connect(pool, l, &pool);
        char buf[4096];
        plat::CompletionOp op;
        ASSERT_EQ(0, plat::SocketRecv(p.s, buf, sizeof(buf), &op));
        switch (row.what) {
            case PeerDoes::kSends:
                ASSERT_EQ(3, plat::Send(p.peer, "abc", 3, false));
                break;
            case PeerDoes::kShutsDown:
                ::shutdown(p.peer, SHUT_WR);
                break;
            case PeerDoes::kResets: {
                linger lg{1, 0};
                setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                break;
            }
        }
        if (row.what != PeerDoes::kShutsDown) {
            ::close(p.peer);
            p.peer = -1;
        }
        plat::Completion c = pool.WaitFor(&op);
        EXPECT_EQ(row.error, c.error) << static_cast<int>(row.what);
        EXPECT_EQ(row.bytes, c.bytes) << static_cast<int>(row.what);
        if (row.bytes == 3) {
            EXPECT_EQ(0, memcmp(buf, "abc", 3));
        }
        plat::SocketClose(p.s);  // a receive still pending would be cancelled here
        pool.Fence();
        EXPECT_EQ(1, pool.Count(&op)) << static_cast<int>(row.what);
        if (p.peer >= 0) ::close(p.peer);
    }
}

TEST(CompletionSocket, GatheredSendsToSlowReaderArriveWholeAndInOrder) {
    Listener l;
    Pool pool(3);
    Pair p = Connect(pool, l, &pool);
    int small = 4096;  // force partial writes
    setsockopt(plat::SocketFd(p.s), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    const std::string data = Pattern(6 << 20, 1);
    std::string got;
    std::thread reader([&] { got = ReadAll(p.peer, data.size()); });

    size_t at = 0;
    uint32_t seed = 7;
    int sends = 0;
    plat::CompletionOp op;
    while (at < data.size()) {
        plat::SendBuffer bufs[12];
        uint32_t total = 0;
        int n = 0;
        for (; n < 12 && at < data.size(); ++n) {
            seed = seed * 69069u + 1u;
            size_t len = std::min<size_t>(1 + seed % 60000, data.size() - at);
            bufs[n] = {data.data() + at, static_cast<uint32_t>(len)};
            at += len;
            total += static_cast<uint32_t>(len);
        }
        ASSERT_EQ(0, plat::SocketSend(p.s, bufs, n, &op));
        ++sends;
        plat::Completion c = pool.WaitFor(&op, sends);
        ASSERT_EQ(0, c.error);
        ASSERT_EQ(total, c.bytes);
    }
    reader.join();
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
    plat::SocketClose(p.s);
    ::close(p.peer);
}

TEST(CompletionSocket, CloseCancelsWhatIsPendingAndThenClosesTheDescriptor) {
    for (bool sendPending : {false, true}) {
        Listener l;
        Pool pool(1);
        Pair p = Connect(pool, l, &pool);
        int fd = plat::SocketFd(p.s);
        char buf[4096];
        plat::CompletionOp recv, send;
        ASSERT_EQ(0, plat::SocketRecv(p.s, buf, sizeof(buf), &recv));
        const std::string big = Pattern(32 << 20, 3);  // more than the kernel takes
        if (sendPending) {
            plat::SendBuffer b{big.data(), static_cast<uint32_t>(big.size())};
            ASSERT_EQ(0, plat::SocketSend(p.s, &b, 1, &send));
        }
        plat::SocketClose(p.s);
        EXPECT_EQ(-ECANCELED, pool.WaitFor(&recv).error);
        if (sendPending) {
            EXPECT_EQ(-ECANCELED, pool.WaitFor(&send).error);
        }
        pool.Fence();
        EXPECT_EQ(1, pool.Count(&recv));
        EXPECT_EQ(sendPending ? 1 : 0, pool.Count(&send));
        EXPECT_FALSE(FdOpen(fd));
        ::close(p.peer);
    }
}

// An engine stopped before its last connection: the socket is still closed
// cleanly (its pending receive simply never completes).
TEST(CompletionSocket, SocketOutlivingItsPortClosesSafely) {
    Listener l;
    auto* port = new plat::CompletionPort;
    ASSERT_EQ(0, port->Open());
    plat::CompletionSocket* s;
    plat::CompletionOp connect, recv;
    ASSERT_EQ(0, port->OpenTcp(port, &s));
    ASSERT_EQ(0, plat::SocketConnect(s, l.Addr(), 0, &connect));
    int peer = l.Accept();
    char buf[16];
    EXPECT_EQ(0, plat::SocketRecv(s, buf, sizeof(buf), &recv));
    int fd = plat::SocketFd(s);
    delete port;
    plat::SocketClose(s);
    EXPECT_FALSE(FdOpen(fd));
    ::close(peer);
}

TEST(CompletionSocket, ShutdownEndsPendingReceiveWithZeroBytes) {
    Listener l;
    Pool pool(1);
    Pair p = Connect(pool, l, &pool);
    char buf[64];
    plat::CompletionOp op;
    ASSERT_EQ(0, plat::SocketRecv(p.s, buf, sizeof(buf), &op));
    ASSERT_EQ(0, plat::SocketShutdown(p.s));
    plat::Completion c = pool.WaitFor(&op);
    EXPECT_EQ(0, c.error);
    EXPECT_EQ(0u, c.bytes);
    plat::SocketClose(p.s);
    ::close(p.peer);
}

// Sockets closed while their far end writes, with a new socket opened at once
// (it usually gets the same descriptor number): every old receive ends exactly
// once, and every new one gets only its own bytes.
TEST(CompletionSocket, StaleEventsNeverReachASocketThatReusesTheDescriptor) {
    Listener l;
    Pool pool(4);
    struct Side {
        Pair p;
        char buf[64];
        plat::CompletionOp op;
    };
    // Kept to the end: a freed op's address could come back for a later op.
    std::vector<std::unique_ptr<Side>> sides;
    for (int round = 0; round < 200; ++round) {
        auto* a = sides.emplace_back(new Side).get();
        a->p = Connect(pool, l, a);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "round " << round;
        ASSERT_EQ(0, plat::SocketRecv(a->p.s, a->buf, sizeof(a->buf), &a->op));
        std::thread writer([fd = a->p.peer] { plat::Send(fd, "old", 3, false); });
        plat::SocketClose(a->p.s);
        auto* b = sides.emplace_back(new Side).get();
        b->p = Connect(pool, l, b);
        ASSERT_EQ(0, plat::SocketRecv(b->p.s, b->buf, sizeof(b->buf), &b->op));
        ASSERT_EQ(3, plat::Send(b->p.peer, "new", 3, false));
        plat::Completion cb = pool.WaitFor(&b->op);
        ASSERT_EQ(b, cb.key);
        ASSERT_EQ(3u, cb.bytes);
        ASSERT_EQ(0, memcmp(b->buf, "new", 3));
        plat::Completion ca = pool.WaitFor(&a->op);
        EXPECT_EQ(a, ca.key);
        writer.join();
        plat::SocketClose(b->p.s);
        pool.Fence();
        ASSERT_EQ(1, pool.Count(&a->op));
        ASSERT_EQ(1, pool.Count(&b->op));
        ::close(a->p.peer);
        ::close(b->p.peer);
    }
}

// Both ends on the port, each keeping one receive pending (re-posted by the
// worker) while sends run from other threads: a receive re-arm must never
// drop the write interest of a pending send, or the sends stall.
TEST(CompletionSocket, ReceivesAndSendsFromSeveralThreadsAtOnce) {
    constexpr size_t kBytes = 4 << 20;
    struct End {
        plat::CompletionSocket* s = nullptr;
        char buf[4096];
        plat::CompletionOp recv;
        std::string got;
        std::mutex lock;
        std::condition_variable done;
    };
    End ends[2];
    Pool pool(4, [&](const plat::Completion& c) {
        End* e = static_cast<End*>(c.key);
        if (c.op != &e->recv || c.error != 0) return;  // the final close cancels
        std::lock_guard<std::mutex> lock(e->lock);
        e->got.append(e->buf, c.bytes);
        if (c.bytes > 0 && e->got.size() < kBytes)
            ASSERT_EQ(0, plat::SocketRecv(e->s, e->buf, sizeof(e->buf), &e->recv));
        else
            e->done.notify_all();
    });
    Listener l;
    plat::CompletionOp connect, accepted;
    ASSERT_EQ(0, pool.Port().OpenTcp(&ends[0], &ends[0].s));
    ASSERT_EQ(0, plat::SocketConnect(ends[0].s, l.Addr(), 0, &connect));
    ASSERT_EQ(0, pool.Port().Adopt(l.Accept(), &ends[1], &ends[1].s));
    ASSERT_EQ(0, plat::SocketConnected(ends[1].s, &accepted));
    pool.WaitFor(&connect);
    pool.WaitFor(&accepted);
    int small = 8192;
    for (End& e : ends) {
        setsockopt(plat::SocketFd(e.s), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        std::lock_guard<std::mutex> lock(e.lock);
        ASSERT_EQ(0, plat::SocketRecv(e.s, e.buf, sizeof(e.buf), &e.recv));
    }
    const std::string data[2] = {Pattern(kBytes, 11), Pattern(kBytes, 12)};
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
        senders.emplace_back([&, i] {
            plat::CompletionOp op;
            for (size_t at = 0, n = 0; at < kBytes; at += 100000) {
                plat::SendBuffer b{data[i].data() + at,
                                   static_cast<uint32_t>(std::min<size_t>(100000, kBytes - at))};
                ASSERT_EQ(0, plat::SocketSend(ends[i].s, &b, 1, &op));
                ASSERT_EQ(0, pool.WaitFor(&op, static_cast<int>(++n)).error);
            }
        });
    }
    for (auto& t : senders) t.join();
    for (int i = 0; i < 2; ++i) {
        std::unique_lock<std::mutex> lock(ends[i].lock);
        ASSERT_TRUE(ends[i].done.wait_for(lock, kWait, [&] { return ends[i].got.size() >= kBytes; }));
        EXPECT_TRUE(ends[i].got == data[1 - i]) << i;
    }
    for (End& e : ends) plat::SocketClose(e.s);
    pool.Stop();
}

}  // namespace
