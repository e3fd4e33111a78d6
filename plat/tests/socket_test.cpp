#include "plat/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "plat/clock.h"

namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A UDP socket bound to 127.0.0.1 on a free port.
int BoundUdp(sockaddr_in* where) {
    int fd = -1;
    EXPECT_EQ(plat::OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &fd), 0);
    EXPECT_EQ(plat::Bind(fd, Loopback(0)), 0);
    EXPECT_EQ(plat::LocalAddress(fd, where), 0);
    return fd;
}

std::string WriteTable(const char* name, const char* text) {
    std::string path = std::string(testing::TempDir()) + name + "." + std::to_string(getpid());
    FILE* f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
    return path;
}

}  // namespace

TEST(Socket, DescriptorsAreCloseOnExec) {
    int fd = -1;
    ASSERT_EQ(plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &fd), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(plat::Listen(fd, 4), 0);
    sockaddr_in at{};
    ASSERT_EQ(plat::LocalAddress(fd, &at), 0);
    int c = -1;
    ASSERT_EQ(plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &c), 0);
    ASSERT_EQ(plat::Connect(c, Loopback(ntohs(at.sin_port))), 0);
    int a = -1;
    ASSERT_EQ(plat::Accept(fd, &a, nullptr), 0);
    EXPECT_TRUE(fcntl(a, F_GETFD) & FD_CLOEXEC);
    int w = -1;
    ASSERT_EQ(plat::OpenWake(&w), 0);
    EXPECT_TRUE(fcntl(w, F_GETFD) & FD_CLOEXEC);
    plat::CloseSocket(a);
    plat::CloseSocket(c);
    plat::CloseSocket(fd);
    close(w);
}

TEST(Socket, SendToAClosedPeerFailsInsteadOfRaisingSigpipe) {
    int l = -1, c = -1, a = -1;
    ASSERT_EQ(plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &l), 0);
    ASSERT_EQ(plat::Bind(l, Loopback(0)), 0);
    ASSERT_EQ(plat::Listen(l, 1), 0);
    sockaddr_in at{};
    ASSERT_EQ(plat::LocalAddress(l, &at), 0);
    ASSERT_EQ(plat::OpenSocket(AF_INET, SOCK_STREAM, 0, &c), 0);
    ASSERT_EQ(plat::Connect(c, at), 0);
    ASSERT_EQ(plat::Accept(l, &a, nullptr), 0);
    close(a);
    // The first send may still be taken; the peer's reset makes a later one fail.
    long r = 0;
    for (int i = 0; i < 100 && r >= 0; ++i) {
        r = plat::Send(c, "x", 1, false);
        if (r >= 0) plat::WaitReadable(c, 10);
    }
    EXPECT_TRUE(r == -EPIPE || r == -ECONNRESET) << r;
    plat::CloseSocket(c);
    plat::CloseSocket(l);
}

TEST(Socket, WaitsWorkOnDescriptorsAbove1024) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 2100) GTEST_SKIP() << "descriptor limit below 2100";
    sockaddr_in at{};
    int low = BoundUdp(&at);
    int fd = fcntl(low, F_DUPFD_CLOEXEC, 2000);
    ASSERT_GE(fd, 2000);
    close(low);
    EXPECT_EQ(plat::WaitReadable(fd, 0), 0);
    int s = -1;
    ASSERT_EQ(plat::OpenSocket(AF_INET, SOCK_DGRAM, 0, &s), 0);
    ASSERT_EQ(plat::SendTo(s, "ping", 4, at, false), 4);
    EXPECT_EQ(plat::WaitReadable(fd, 5000), plat::kPollReadable);
    char buf[8];
    sockaddr_in from{};
    EXPECT_EQ(plat::RecvFrom(fd, buf, sizeof buf, &from, true), 4);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    plat::CloseSocket(s);
    plat::CloseSocket(fd);
}

TEST(Socket, WaitAnyReadableReportsTheWakeAndTheTimeOut) {
    sockaddr_in at{};
    int u = BoundUdp(&at);
    int w = -1;
    ASSERT_EQ(plat::OpenWake(&w), 0);
    int fds[2] = {u, w};
    EXPECT_EQ(plat::WaitAnyReadable(fds, 2, 0), 2);
    plat::Wake(w);
    EXPECT_EQ(plat::WaitAnyReadable(fds, 2, 5000), 1);
    plat::DrainWake(w);
    EXPECT_EQ(plat::WaitAnyReadable(fds, 2, 0), 2);
    int none[2] = {-1, w};
    EXPECT_EQ(plat::WaitAnyReadable(none, 2, 0), 2);
    plat::CloseSocket(u);
    close(w);
}

TEST(Socket, ParseIPv4) {
    struct Row {
        const char* text;
        int rc;
        const char* dotted;
    };
    static const Row rows[] = {
        {"127.0.0.1", 0, "127.0.0.1"},
        {"0.0.0.0", 0, "0.0.0.0"},
        {"255.255.255.255", 0, "255.255.255.255"},
        {"10.1", 0, "10.0.0.1"},
        {"256.1.1.1", -EINVAL, nullptr},
        {"host.example", -EINVAL, nullptr},
        {"", -EINVAL, nullptr},
        {nullptr, -EINVAL, nullptr},
    };
    for (const Row& r : rows) {
        uint32_t a = 0;
        EXPECT_EQ(plat::ParseIPv4(r.text, &a), r.rc) << (r.text ? r.text : "null");
        if (r.rc == 0) {
            EXPECT_EQ(a, inet_addr(r.dotted)) << r.text;
        }
    }
}

TEST(Socket, ResolveIPv4FromTheHostsFileAndNumbers) {
    uint32_t a = 0;
    ASSERT_EQ(plat::ResolveIPv4("localhost", &a), 0);
    EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
    ASSERT_EQ(plat::ResolveIPv4("10.20.30.40", &a), 0);
    EXPECT_EQ(a, inet_addr("10.20.30.40"));
    EXPECT_EQ(plat::ResolveIPv4("", &a), -ENOENT);
    EXPECT_EQ(plat::ResolveIPv4(nullptr, &a), -ENOENT);
}

TEST(Socket, UdpPortBoundReadsTheTable) {
    const char* head =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode ref pointer drops\n";
    std::string with = std::string(head) +
                       "  120: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 "
                       "00000000     0        0 1 2 0000000000000000 0\n"
                       " 1023: 0100007F:237F 00000000:0000 07 00000000:00000000 00:00000000 "
                       "00000000  1000        0 2 2 0000000000000000 0\n";
    std::string path = WriteTable("udp_with", with.c_str());
    EXPECT_EQ(plat::UdpPortBound(9087, path.c_str()), 1);
    EXPECT_EQ(plat::UdpPortBound(68, path.c_str()), 1);
    EXPECT_EQ(plat::UdpPortBound(9088, path.c_str()), 0);
    // The header's own columns are never read as an entry.
    std::string only = WriteTable("udp_head", head);
    EXPECT_EQ(plat::UdpPortBound(0, only.c_str()), 0);
    EXPECT_EQ(plat::UdpPortBound(9087, (path + ".missing").c_str()), -ENOENT);
}

TEST(Socket, UdpPortHolderNamesWhoseSocketsHoldAPort) {
    const unsigned self = geteuid();
    const unsigned other = self == 4242 ? 4343 : 4242;
    auto row = [](const char* local, unsigned uid) {
        return std::string("  1: ") + local + " 00000000:0000 07 00000000:00000000 00:00000000 00000000 " +
               std::to_string(uid) + "        0 1 2 0000000000000000 0\n";
    };
    std::string text =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode ref pointer drops\n";
    text += row("0100007F:237F", other);              // 9087 on 127.0.0.1, another user
    text += row("00000000:2380", self);               // 9088 on every address, ours
    text += row("0200007F:2381", other);              // 9089 on 127.0.0.2, another user
    text += row("0100007F:2381", self);               // 9089 on 127.0.0.1, ours
    text += "  9: 0100007F:2382 00000000:0000 07\n";  // 9090: no owner on the line
    text += row("00000000:0044", 0);                  // 68, root
    std::string path = WriteTable("udp_owners", text.c_str());
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    struct Row {
        uint16_t port;
        uint32_t addr;
        int want;
    };
    const Row kRows[] = {
        {9087, 0, plat::kUdpPortOthers}, {9087, lo, plat::kUdpPortOthers}, {9088, lo, plat::kUdpPortOurs},
        {9089, lo, plat::kUdpPortOurs},  {9089, 0, plat::kUdpPortOthers},  {9090, lo, plat::kUdpPortOthers},
        {68, 0, plat::kUdpPortOurs},     {9091, 0, plat::kUdpPortFree},
    };
    for (const Row& r : kRows)
        EXPECT_EQ(plat::UdpPortHolder(r.port, r.addr, path.c_str()), r.want) << r.port << " " << r.addr;
    EXPECT_EQ(plat::UdpPortHolder(9087, 0, (path + ".missing").c_str()), -ENOENT);
}

TEST(Socket, UdpPortBoundSeesALiveSocket) {
    sockaddr_in at{};
    int u = BoundUdp(&at);
    EXPECT_EQ(plat::UdpPortBound(ntohs(at.sin_port)), 1);
    plat::CloseSocket(u);
    EXPECT_EQ(plat::UdpPortBound(ntohs(at.sin_port)), 0);
}

// The system's table is no snapshot when read as /proc/net/udp: while other
// sockets close, a line of one bound all along can be skipped. Each look-up
// must find the live socket, and as this user's.
TEST(Socket, UdpPortHolderFindsALiveSocketWhileOthersComeAndGo) {
    sockaddr_in at{};
    int u = BoundUdp(&at);
    std::atomic<bool> bStop{false};
    std::thread churn([&] {
        std::vector<int> socks;
        sockaddr_in a{};
        for (int i = 0; i < 300; ++i) socks.push_back(BoundUdp(&a));
        for (size_t i = 0; !bStop.load(); i = (i + 1) % socks.size()) {
            plat::CloseSocket(socks[i]);
            socks[i] = BoundUdp(&a);
        }
        for (int fd : socks) plat::CloseSocket(fd);
    });
    int missed = 0, others = 0;
    for (int i = 0; i < 300; ++i) {
        if (plat::UdpPortBound(ntohs(at.sin_port)) != 1) ++missed;
        const int holder = plat::UdpPortHolder(ntohs(at.sin_port), at.sin_addr.s_addr);
        if (holder == plat::kUdpPortFree) ++missed;
        if (holder == plat::kUdpPortOthers) ++others;
    }
    bStop = true;
    churn.join();
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(others, 0);
    plat::CloseSocket(u);
    EXPECT_EQ(plat::UdpPortHolder(ntohs(at.sin_port), at.sin_addr.s_addr), plat::kUdpPortFree);
}

TEST(Socket, IPv6Text) {
    unsigned char a[16] = {0x20, 0x01, 0x0d, 0xb8};
    a[15] = 1;
    char out[64];
    ASSERT_EQ(plat::IPv6Text(a, out, sizeof out), 0);
    EXPECT_STREQ(out, "2001:db8::1");
}

namespace {

// A TCP listener on 127.0.0.1 with the given backlog; its port into *where.
int TcpListener(int backlog, sockaddr_in* where) {
    int fd = -1;
    EXPECT_EQ(plat::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &fd), 0);
    EXPECT_EQ(plat::Bind(fd, Loopback(0)), 0);
    EXPECT_EQ(plat::Listen(fd, backlog), 0);
    EXPECT_EQ(plat::LocalAddress(fd, where), 0);
    return fd;
}

int TcpSocket() {
    int fd = -1;
    EXPECT_EQ(plat::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &fd), 0);
    return fd;
}

}  // namespace

TEST(Socket, ConnectTimeoutConnectsAndLeavesTheSocketBlocking) {
    sockaddr_in at{};
    int l = TcpListener(8, &at);
    int c = TcpSocket();
    ASSERT_EQ(plat::ConnectTimeout(c, at, 2000), 0);
    EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0);
    plat::CloseSocket(c);

    // A refused connect gives its own error, with or without a limit.
    sockaddr_in closed = at;
    plat::CloseSocket(l);
    for (int ms : {2000, -1}) {
        c = TcpSocket();
        EXPECT_EQ(plat::ConnectTimeout(c, closed, ms), -ECONNREFUSED) << ms;
        plat::CloseSocket(c);
    }
}

TEST(Socket, ConnectTimeoutGivesUpOnAListenerThatTakesNoOne) {
    // listen(0) queues one connection; with it never accepted, later
    // connects get no answer.
    sockaddr_in at{};
    int l = TcpListener(0, &at);
    int queued = TcpSocket();
    ASSERT_EQ(plat::ConnectTimeout(queued, at, 2000), 0);
    int c = TcpSocket();
    int64_t t0 = plat::MonotonicMs();
    EXPECT_EQ(plat::ConnectTimeout(c, at, 300), -ETIMEDOUT);
    int64_t took = plat::MonotonicMs() - t0;
    EXPECT_GE(took, 290);
    EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0);
    plat::CloseSocket(c);
    plat::CloseSocket(queued);
    plat::CloseSocket(l);
}

TEST(Socket, SetSocketTimeoutsEndsASilentReceive) {
    sockaddr_in at{};
    int l = TcpListener(8, &at);
    int c = TcpSocket();
    ASSERT_EQ(plat::ConnectTimeout(c, at, 2000), 0);
    ASSERT_EQ(plat::SetSocketTimeouts(c, 100, 100), 0);
    char b[4];
    int64_t t0 = plat::MonotonicMs();
    EXPECT_EQ(plat::Recv(c, b, sizeof b, false), -EAGAIN);
    EXPECT_GE(plat::MonotonicMs() - t0, 90);

    // 0 and negative values clear the limits.
    ASSERT_EQ(plat::SetSocketTimeouts(c, -1, 0), 0);
    timeval tv{1, 0};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec + tv.tv_usec, 0);
    plat::CloseSocket(c);
    plat::CloseSocket(l);
}
