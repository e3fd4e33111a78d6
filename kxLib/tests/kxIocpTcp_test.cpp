// The overlapped TCP connection on loopback: ordering of queued sends, large
// gathered sends, exactly one OnError per failure, closing with operations
// pending, sends from several threads, and connects that cannot start.
#include "kxLib/kxIocpTcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxMemPool.h"
#include "plat/tests/loopback_util.h"

namespace {

using kxtest::Listener;

// What a test connection saw; it outlives the connection.
struct Probe : kxtest::Signal {
    int connects = 0;
    int errors = 0;
    int sendDones = 0;
    int completions = 0;
    std::string got;
    bool deleted = false;
    bool closeOnError = true;
};

// Shares its probe, so a worker still finishing a completion after the
// object is gone never touches a probe the test has dropped.
class CTestConn : public CKxIocpTcp {
public:
    explicit CTestConn(std::shared_ptr<Probe> p) : m_p(std::move(p)) {}
    ~CTestConn() override {
        Probe* p = m_p.get();
        p->Change([p] { p->deleted = true; });
    }
    void OnProcess(KX_OVERLAPPED* pOv, int bError) override {
        std::shared_ptr<Probe> p = m_p;  // the base may delete this object
        CKxIocpTcp::OnProcess(pOv, bError);
        p->Change([&] { ++p->completions; });
    }
    bool OnRecv(CKxMemBuffer* pBuffer) override {
        std::string s(reinterpret_cast<const char*>(pBuffer->GetData()), pBuffer->GetSize());
        m_p->Change([&] { m_p->got += s; });
        return false;
    }
    int OnSendDone() override {
        m_p->Change([&] { ++m_p->sendDones; });
        return 0;
    }
    int OnConnect() override {
        m_p->Change([&] { ++m_p->connects; });
        return 0;
    }
    void OnError() override {
        m_p->Change([&] { ++m_p->errors; });
        if (m_p->closeOnError) CloseSocket();
    }

private:
    std::shared_ptr<Probe> m_p;
};

using Holder = CKxAutoReleaseT<CTestConn>;

CKxMemBuffer* Buf(const std::string& s) {
    CKxMemBuffer* p = CKxMemPool::NewMem(static_cast<int>(s.size()));
    memcpy(p->GetData(), s.data(), s.size());
    return p;
}

uint32_t LiveConnections() {
    return CKxCheckNewCount<CKxIocpTcp>::GetLiveCount();
}

// Waits until the last connection object is gone (its destructor runs on a
// worker, after the probe has been told).
bool NoLiveConnections() {
    auto until = std::chrono::steady_clock::now() + kxtest::kWait;
    while (LiveConnections() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return LiveConnections() == 0;
}

// Open TCP sockets of the process (the log's UDP socket comes and goes on
// its own thread).
int OpenTcpSockets() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        int type = 0;
        socklen_t len = sizeof(type);
        n += getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
    }
    return n;
}

// Waits until the connect's completion has been handled in full: OnConnect
// has run and the first receive is pending.
bool WaitConnected(Probe& p) {
    return p.WaitFor([&] { return p.connects == 1 && p.completions >= 1; });
}

class IocpTcp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, CKxIocp::GetInstance()->Create(3)); }
    void TearDown() override { EXPECT_TRUE(NoLiveConnections()); }
};

TEST_F(IocpTcp, BuffersSentWhileConnectingGoOutInOrderAfterTheConnect) {
    Listener l;
    auto pp = std::make_shared<Probe>();
    Probe& p = *pp;
    std::string expected;
    {
        Holder h(new CTestConn(pp));
        // Holding the object's lock keeps the connect's completion from
        // being handled, so every Send below finds the connect pending.
        h->Lock();
        ASSERT_TRUE(h->Connect(l.Addr(), 0));
        for (int i = 0; i < 50; ++i) {
            std::string line = "line " + std::to_string(i) + "\n";
            expected += line;
            h->Send(Buf(line));
        }
        EXPECT_TRUE(h->IsConnecting());
        h->Unlock();
        int fd = l.Accept();
        EXPECT_EQ(expected, kxtest::ReadAll(fd, expected.size()));
        EXPECT_TRUE(h->IsConnected());
        h->CloseSocket();
        ::close(fd);
    }
    ASSERT_TRUE(p.WaitFor([&] { return p.deleted; }));
    EXPECT_EQ(1, p.connects);
    EXPECT_EQ(0, p.errors);
}

TEST_F(IocpTcp, MegabytesInGatheredSendsReachASlowReaderIntact) {
    Listener l;
    auto pp = std::make_shared<Probe>();
    Probe& p = *pp;
    const std::string data = kxtest::Pattern(6 << 20, 5);
    int buffers = 0;
    {
        Holder h(new CTestConn(pp));
        ASSERT_TRUE(h->Connect(l.Addr(), 0));
        int fd = l.Accept();
        ASSERT_TRUE(WaitConnected(p));
        int small = 8192;  // partial writes inside every gathered send
        setsockopt(h->GetSocketFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        std::string got;
        std::thread reader([&] { got = kxtest::ReadAll(fd, data.size()); });
        uint32_t seed = 9;
        for (size_t at = 0; at < data.size(); ++buffers) {
            seed = seed * 69069u + 1u;
            size_t n = std::min<size_t>(1 + seed % 3000, data.size() - at);
            h->Send(Buf(data.substr(at, n)));
            at += n;
        }
        reader.join();
        EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size();
        h->CloseSocket();
        ::close(fd);
    }
    ASSERT_TRUE(p.WaitFor([&] { return p.deleted; }));
    EXPECT_GE(p.sendDones, buffers / CKxIocpTcp::kMaxSendBuffers);
    EXPECT_EQ(0, p.errors);
}

enum class Failure { kZeroByteReceive, kPeerReset, kRefused };

TEST_F(IocpTcp, EachFailureCallsOnErrorExactlyOnce) {
    for (Failure f : {Failure::kZeroByteReceive, Failure::kPeerReset, Failure::kRefused}) {
        SCOPED_TRACE(static_cast<int>(f));
        Listener l;
        kxtest::RefusingPort refusing;
        auto pp = std::make_shared<Probe>();
        Probe& p = *pp;
        {
            Holder h(new CTestConn(pp));
            ASSERT_TRUE(h->Connect(f == Failure::kRefused ? refusing.Addr() : l.Addr(), 0));
            if (f != Failure::kRefused) {
                int fd = l.Accept();
                ASSERT_TRUE(WaitConnected(p));
                if (f == Failure::kZeroByteReceive) {
                    ::shutdown(fd, SHUT_WR);
                } else {
                    linger lg{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                    ::close(fd);
                    fd = -1;
                }
                ASSERT_TRUE(p.WaitFor([&] { return p.errors >= 1; }));
                if (fd >= 0) ::close(fd);
            }
            ASSERT_TRUE(p.WaitFor([&] { return p.errors >= 1; }));
        }
        // Every operation holds a reference: once the object is gone, no
        // completion can follow.
        ASSERT_TRUE(p.WaitFor([&] { return p.deleted; }));
        EXPECT_EQ(1, p.errors);
        EXPECT_EQ(f == Failure::kRefused ? 0 : 1, p.connects);
        EXPECT_TRUE(NoLiveConnections());
    }
}

TEST_F(IocpTcp, SendEndingInAnErrorIsReportedAsAnError) {
    Listener l;
    auto pp = std::make_shared<Probe>();
    Probe& p = *pp;
    p.closeOnError = false;  // see both the receive's and the send's report
    {
        Holder h(new CTestConn(pp));
        ASSERT_TRUE(h->Connect(l.Addr(), 0));
        int fd = l.Accept();
        ASSERT_TRUE(WaitConnected(p));
        h->Send(Buf(kxtest::Pattern(32 << 20, 1)));  // more than the kernel holds
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        ::close(fd);
        ASSERT_TRUE(p.WaitFor([&] { return p.errors >= 2; }));
        h->CloseSocket();
    }
    ASSERT_TRUE(p.WaitFor([&] { return p.deleted; }));
    EXPECT_EQ(2, p.errors);
    EXPECT_EQ(0, p.sendDones);
}

TEST_F(IocpTcp, CloseSocketWithOnlyAReceivePendingClosesAtOnce) {
    Listener l;
    auto pp = std::make_shared<Probe>();
    Probe& p = *pp;
    {
        Holder h(new CTestConn(pp));
        ASSERT_TRUE(h->Connect(l.Addr(), 0));
        int fd = l.Accept();
        ASSERT_TRUE(WaitConnected(p));
        h->CloseSocket();
        EXPECT_EQ(CKxIocpTcp::STATE_CLOSED, h->GetState());
        EXPECT_EQ(-1, h->GetSocketFd());
        EXPECT_TRUE(h->IsClosed());
        // The cancelled receive comes back without an error report.
        ASSERT_TRUE(p.WaitFor([&] { return p.completions == 2; }));
        ::close(fd);
    }
    ASSERT_TRUE(p.WaitFor([&] { return p.deleted; }));
    EXPECT_EQ(0, p.errors);
}

TEST_F(IocpTcp, CloseSocketWithASendPendingShutsDownAndClosesOnTheSecondCall) {
    Listener l;
    auto pp = std::make_shared<Probe>();
    Probe& p = *pp;
    {
        Holder h(new CTestConn(pp));
        ASSERT_TRUE(h->Connect(l.Addr(), 0));
        int fd = l.Accept();
        ASSERT_TRUE(WaitConnected(p));
        h->Send(Buf(kxtest::Pattern(32 << 20, 2)));  // stays pending: the peer reads nothing
        h->CloseSocket();
        EXPECT_EQ(CKxIocpTcp::STATE_CLOSING, h->GetState());
        EXPECT_GE(h->GetSocketFd(), 0);
        EXPECT_TRUE(h->IsClosed());
        // connect, the receive (0 bytes after the shutdown) and the send.
        ASSERT_TRUE(p.WaitFor([&] { return p.completions == 3; }));
        EXPECT_EQ(CKxIocpTcp::STATE_CLOSING, h->GetState());
        h->CloseSocket();
        EXPECT_EQ(CKxIocpTcp::STATE_CLOSED, h->GetState());
        EXPECT_EQ(-1, h->GetSocketFd());
        ::close(fd);
    }
    ASSERT_TRUE(p.WaitFor([&] { return p.deleted; }));
    EXPECT_EQ(0, p.errors);
    EXPECT_EQ(0, p.sendDones);
}

TEST_F(IocpTcp, SendsFromSeveralThreadsArriveWholeAndInEachThreadsOrder) {
    constexpr int kThreads = 4, kEach = 400;
    Listener l;
    auto pp = std::make_shared<Probe>();
    Probe& p = *pp;
    {
        Holder h(new CTestConn(pp));
        ASSERT_TRUE(h->Connect(l.Addr(), 0));
        int fd = l.Accept();
        std::vector<std::string> records[kThreads];
        size_t total = 0;
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kEach; ++i) {
                std::string r = std::to_string(t) + ":" + std::to_string(i) + ":" +
                                std::string(static_cast<size_t>((i * 37 + t) % 900), 'a' + t) + ";";
                records[t].push_back(r);
                total += r.size();
            }
        std::string got;
        std::thread reader([&] { got = kxtest::ReadAll(fd, total); });
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t)
            senders.emplace_back([&, t] {
                for (const std::string& r : records[t]) h->Send(Buf(r));
            });
        for (auto& s : senders) s.join();
        reader.join();
        ASSERT_EQ(total, got.size());
        int next[kThreads] = {};
        for (size_t at = 0; at < got.size();) {
            size_t end = got.find(';', at);
            ASSERT_NE(std::string::npos, end);
            std::string r = got.substr(at, end + 1 - at);
            int t = r[0] - '0';
            ASSERT_TRUE(t >= 0 && t < kThreads) << r;
            ASSERT_EQ(records[t][static_cast<size_t>(next[t])], r);
            ++next[t];
            at = end + 1;
        }
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kEach, next[t]);
        h->CloseSocket();
        ::close(fd);
    }
    ASSERT_TRUE(p.WaitFor([&] { return p.deleted; }));
    EXPECT_EQ(0, p.errors);
}

TEST_F(IocpTcp, ConnectThatCannotStartKeepsNoReferenceAndNoSocket) {
    Listener l;
    sockaddr_in any = l.Addr();
    any.sin_addr.s_addr = INADDR_ANY;
    uint32_t notLocal = htonl(0xCB007107);  // 203.0.113.7: no address of this machine
    struct Row {
        const char* name;
        sockaddr_in remote;
        uint32_t local;
    } rows[] = {{"to 0.0.0.0", any, 0}, {"from a foreign address", l.Addr(), notLocal}};
    for (const Row& row : rows) {
        auto pp = std::make_shared<Probe>();
        Probe& p = *pp;
        int fds = OpenTcpSockets();
        {
            Holder h(new CTestConn(pp));
            EXPECT_FALSE(h->Connect(row.remote, row.local)) << row.name;
            EXPECT_EQ(fds, OpenTcpSockets()) << row.name;
            EXPECT_TRUE(h->IsClosed());
        }
        // The holder held the last reference: gone at once, on this thread.
        EXPECT_TRUE(p.deleted) << row.name;
        EXPECT_EQ(0, p.errors) << row.name;
        EXPECT_EQ(0, p.completions) << row.name;
    }
}

TEST_F(IocpTcp, ReconnectWaitsForTheEarlierSocketsLastCompletion) {
    Listener l;
    auto pp = std::make_shared<Probe>();
    Probe& p = *pp;
    {
        Holder h(new CTestConn(pp));
        ASSERT_TRUE(h->Connect(l.Addr(), 0));
        int fd1 = l.Accept();
        ASSERT_TRUE(WaitConnected(p));
        h->Lock();  // the cancelled receive cannot be handled yet
        h->CloseSocket();
        h->Send(Buf("dropped"));  // queued for the closed socket: not for the next
        ASSERT_TRUE(h->Connect(l.Addr(), 0));
        // Waiting for the old receive's completion: no socket yet, but a
        // connect under way (senders may queue).
        EXPECT_EQ(-1, h->GetSocketFd());
        EXPECT_FALSE(h->IsClosed());
        h->Unlock();
        int fd2 = l.Accept();
        ASSERT_TRUE(p.WaitFor([&] { return p.connects == 2; }));
        h->Send(Buf("fresh"));
        EXPECT_EQ("fresh", kxtest::ReadAll(fd2, 5));
        ASSERT_EQ(2, plat::Send(fd2, "hi", 2, false));
        ASSERT_TRUE(p.WaitFor([&] { return p.got == "hi"; }));
        h->CloseSocket();
        ::close(fd1);
        ::close(fd2);
    }
    ASSERT_TRUE(p.WaitFor([&] { return p.deleted; }));
    EXPECT_EQ(0, p.errors);
}

TEST_F(IocpTcp, CloseSocketCallsOffAConnectStillWaitingToStart) {
    Listener l;
    auto pp = std::make_shared<Probe>();
    Probe& p = *pp;
    {
        Holder h(new CTestConn(pp));
        ASSERT_TRUE(h->Connect(l.Addr(), 0));
        int fd = l.Accept();
        ASSERT_TRUE(WaitConnected(p));
        h->Lock();  // the cancelled receive cannot be handled yet
        h->CloseSocket();
        ASSERT_TRUE(h->Connect(l.Addr(), 0));  // waits for that receive
        h->CloseSocket();                      // and is called off
        EXPECT_TRUE(h->IsClosed());
        h->Unlock();
        ::close(fd);
    }
    ASSERT_TRUE(p.WaitFor([&] { return p.deleted; }));
    EXPECT_EQ(1, p.connects);
    EXPECT_EQ(0, p.errors);
}

// The peer side of the stress test: sends back what it receives and closes
// when its peer does.
class CEchoConn : public CKxIocpTcp {
public:
    bool OnRecv(CKxMemBuffer* pBuffer) override {
        CKxMemBuffer* p = CKxMemPool::NewMem(pBuffer->GetSize());
        memcpy(p->GetData(), pBuffer->GetData(), static_cast<size_t>(pBuffer->GetSize()));
        Send(p);
        return false;
    }
    void OnError() override { CloseSocket(); }
};

// A client of the stress test: checks that what comes back is a prefix of
// what it sent.
class CStressConn : public CKxIocpTcp {
public:
    explicit CStressConn(std::atomic<int>* pBad) : m_pBad(pBad) {}
    bool OnRecv(CKxMemBuffer* pBuffer) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_got.append(reinterpret_cast<const char*>(pBuffer->GetData()),
                     static_cast<size_t>(pBuffer->GetSize()));
        if (m_sent.compare(0, m_got.size(), m_got) != 0) ++*m_pBad;
        return false;
    }
    void OnError() override { CloseSocket(); }
    void SendText(const std::string& s) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_sent += s;
        }
        Send(Buf(s));
    }
    size_t Echoed() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_got.size();
    }

private:
    std::atomic<int>* m_pBad;
    std::mutex m_lock;
    std::string m_sent, m_got;
};

TEST_F(IocpTcp, ManyConnectionsConnectSendAndCloseFromSeveralThreadsAtOnce) {
    constexpr int kThreads = 6, kEach = 40;
    const int fdsBefore = OpenTcpSockets();
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    {
        Listener l;
        // Accepts and hands every connection to an echoing peer on the engine.
        std::thread acceptor([&] {
            while (!stop.load()) {
                int fd = -1;
                if (plat::WaitReadable(l.Fd(), 20) <= 0) continue;
                if (plat::Accept(l.Fd(), &fd, nullptr) != 0) continue;
                CKxAutoReleaseT<CEchoConn> echo(new CEchoConn);
                echo->AttachSocket(fd);
            }
        });
        std::vector<std::thread> clients;
        for (int t = 0; t < kThreads; ++t)
            clients.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    CKxAutoReleaseT<CStressConn> h(new CStressConn(&bad));
                    if (!h->Connect(l.Addr(), 0)) {
                        ++bad;
                        continue;
                    }
                    std::string line = std::to_string(t) + "/" + std::to_string(i) + ";";
                    switch ((t + i) % 4) {
                        case 0:  // closed while the connect may still be pending
                            h->SendText(line);
                            h->CloseSocket();
                            break;
                        case 1: {  // closed once some bytes came back
                            for (int k = 0; k < 20; ++k) h->SendText(line);
                            auto until = std::chrono::steady_clock::now() + kxtest::kWait;
                            while (h->Echoed() < line.size() && std::chrono::steady_clock::now() < until)
                                std::this_thread::yield();
                            if (h->Echoed() < line.size()) ++bad;
                            h->CloseSocket();
                            break;
                        }
                        case 2: {  // sends from one thread while another closes
                            std::thread closer([&] { h->CloseSocket(); });
                            for (int k = 0; k < 50; ++k) h->SendText(line);
                            closer.join();
                            h->CloseSocket();
                            break;
                        }
                        case 3:  // closed and connected again at once, on the same object
                            // (an echo of the first line may still come in from the
                            // earlier socket: every line is the same)
                            h->SendText(line);
                            h->CloseSocket();
                            if (h->Connect(l.Addr(), 0)) {
                                h->SendText(line);
                                h->SendText(line);
                            }
                            h->CloseSocket();
                            break;
                    }
                }
            });
        for (auto& c : clients) c.join();
        stop = true;
        acceptor.join();
        l.Close();
        // The echoing peers end once their clients' ends are gone.
        EXPECT_TRUE(NoLiveConnections());
    }
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0u, LiveConnections());
    // A worker that was handling a socket's last event closes its descriptor
    // as it lets go of it, just after the object has gone.
    auto until = std::chrono::steady_clock::now() + kxtest::kWait;
    while (OpenTcpSockets() != fdsBefore && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(fdsBefore, OpenTcpSockets());
}

}  // namespace
