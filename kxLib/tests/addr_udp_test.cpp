/*
 * Checks the IPv4 address helpers against tables of texts and raw bytes, then drives real UDP
 * sockets over loopback. The address tests pin down byte order, the layout of sockaddr_in and the
 * results for empty or null hosts. The socket tests bind to port 0 and read the chosen port back
 * through LocalAddress, so they need no fixed free port. Each test builds its own sockets and
 * shares no state with the others.
 */
#include "kxLib/kxAddr.h"
#include "kxLib/kxUdp.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Gives the address in network byte order, as s_addr holds it, so results compare without
// swapping.
uint32_t Ip(const char* dotted) {
    return inet_addr(dotted);
}

}  // namespace

TEST(Addr, HostToIp) {
    struct Row {
        const char* host;
        uint32_t want;
    };
    const Row rows[] = {
        {"127.0.0.1", Ip("127.0.0.1")},
        {"10.20.30.40", Ip("10.20.30.40")},
        {"0.0.0.0", 0},  // the same value as a name that does not resolve
        {"localhost", Ip("127.0.0.1")},
        {"", 0},
        {nullptr, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(HostToIp(r.host), r.want) << (r.host ? r.host : "null");
    EXPECT_EQ(HostToIpW(u"192.168.7.9"), Ip("192.168.7.9"));
    EXPECT_EQ(HostToIpW(nullptr), 0u);
}

TEST(Addr, Texts) {
    EXPECT_EQ(IpToString(Ip("192.168.1.20")), "192.168.1.20");
    EXPECT_EQ(IpToString(0), "0.0.0.0");
    // All bits set is also what inet_addr returns for a malformed text; here it must still print
    // as an ordinary address.
    EXPECT_EQ(IpToString(0xFFFFFFFFu), "255.255.255.255");
    sockaddr_in a;
    SetSockAddr(&a, Ip("127.0.0.1"), 9087);
    EXPECT_STREQ(SockAddrToString(a).c_str(), "127.0.0.1:9087");
    EXPECT_STREQ(SockAddrToString(reinterpret_cast<const sockaddr*>(&a)).c_str(), "127.0.0.1:9087");
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(53);
    inet_pton(AF_INET6, "fe80::1:2", &six.sin6_addr);
    // The IPv6 text carries no port although 53 was set: the final 2 belongs to the address.
    EXPECT_STREQ(SockAddrToString(reinterpret_cast<const sockaddr*>(&six)).c_str(), "fe80::1:2");
}

TEST(Addr, SocketAddressLayout) {
    struct Row {
        const char* text;
        const char* addr;
        // The port's two bytes as they lie in memory, high byte first: 9087 is 0x237F, so 0x23
        // then 0x7F.
        uint8_t portHi, portLo;
    };
    static const Row rows[] = {
        {"127.0.0.1:9087", "127.0.0.1", 0x23, 0x7F},
        {"127.0.0.1", "127.0.0.1", 0, 0},
        {"10.0.0.2:65535", "10.0.0.2", 0xFF, 0xFF},
        {"localhost:53", "127.0.0.1", 0, 53},
        {":80", "0.0.0.0", 0, 80},
        {"1.2.3.4:", "1.2.3.4", 0, 0},
    };
    for (const Row& r : rows) {
        // The narrow and the wide parser must give the same bytes for each row.
        for (int wide = 0; wide < 2; ++wide) {
            sockaddr_in a = wide ? ParseSockAddr(KxUtf8ToWide(r.text).c_str()) : StringToSockAddr(r.text);
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);
            ASSERT_EQ(sizeof a, 16u);
            EXPECT_EQ(b[0], 2) << r.text;  // family 2, little-endian
            EXPECT_EQ(b[1], 0) << r.text;
            EXPECT_EQ(b[2], r.portHi) << r.text;
            EXPECT_EQ(b[3], r.portLo) << r.text;
            EXPECT_EQ(a.sin_addr.s_addr, Ip(r.addr)) << r.text;
            for (int i = 8; i < 16; ++i) EXPECT_EQ(b[i], 0) << r.text;
        }
    }
    sockaddr_in n;
    // Filled with junk so that a byte the setter leaves untouched shows up, such as the last one
    // of sin_zero checked below.
    memset(&n, 0xAB, sizeof n);
    // This setter takes the port already in network order; swapping it again would print 47873
    // instead of 443.
    SetSockAddrNet(&n, Ip("1.2.3.4"), htons(443));
    EXPECT_STREQ(SockAddrToString(n).c_str(), "1.2.3.4:443");
    EXPECT_EQ(n.sin_zero[7], 0);
    SetSockAddrHost(&n, "localhost", 8080);
    EXPECT_STREQ(SockAddrToString(n).c_str(), "127.0.0.1:8080");
}

TEST(Addr, WhatCountsAsLoopback) {
    struct Row {
        const char* addr;
        bool loopback;
    };
    static const Row rows[] = {
        {"127.0.0.1", true}, {"127.0.0.2", true},  {"127.255.255.254", true}, {"128.0.0.1", false},
        {"0.0.0.0", false},  {"192.0.2.2", false}, {"10.127.0.1", false},     {"126.255.255.255", false},
    };
    for (const Row& r : rows) {
        sockaddr_in a;
        SetSockAddr(&a, Ip(r.addr), 1);
        EXPECT_EQ(IsLoopbackAddr(a), r.loopback) << r.addr;
    }
    sockaddr_in wrongFamily;
    SetSockAddr(&wrongFamily, Ip("127.0.0.1"), 1);
    wrongFamily.sin_family = AF_INET6;
    EXPECT_FALSE(IsLoopbackAddr(wrongFamily));
}

TEST(UdpSocket, RoundTripOnLoopback) {
    CUdpSocket a, b;
    ASSERT_TRUE(a.Create(MakeSockAddr("127.0.0.1", 0)));
    ASSERT_TRUE(b.Create(MakeSockAddr("127.0.0.1", 0)));
    sockaddr_in at = a.LocalAddress(), bt = b.LocalAddress();
    ASSERT_NE(at.sin_port, 0);
    EXPECT_EQ(b.SendTo(at, "hello", 5), 5);
    char buf[32];
    sockaddr_in from{};
    // The 5000 ms are an upper bound for a slow machine; the call returns as soon as the datagram
    // is there.
    ASSERT_EQ(a.RecvFrom(buf, sizeof buf, &from, 5000), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(from.sin_port, bt.sin_port);
    EXPECT_EQ(from.sin_addr.s_addr, Ip("127.0.0.1"));
    // Nothing pending: a time-out of 10 ms gives 0.
    EXPECT_EQ(a.RecvFrom(buf, sizeof buf, &from, 10), 0);
}

TEST(UdpSocket, AClosedPortDoesNotFailLaterReceives) {
    CUdpSocket s, gone;
    ASSERT_TRUE(s.Create(MakeSockAddr("127.0.0.1", 0)));
    ASSERT_TRUE(gone.Create(MakeSockAddr("127.0.0.1", 0)));
    sockaddr_in closed = gone.LocalAddress();
    // Frees the port, so the datagram sent next finds no receiver.
    gone.Close();
    EXPECT_EQ(s.SendTo(closed, "x", 1), 1);
    char buf[4];
    sockaddr_in from{};
    // 0 means a plain time-out; an error passed on from the closed port would give -1.
    EXPECT_EQ(s.RecvFrom(buf, sizeof buf, &from, 50), 0);
    // The socket sends to itself to show that it still receives after the failed delivery.
    EXPECT_EQ(s.SendTo(s.LocalAddress(), "y", 1), 1);
    EXPECT_EQ(s.RecvFrom(buf, sizeof buf, &from, 5000), 1);
}

TEST(UdpSocket, NoSocketAndBindFailures) {
    CUdpSocket s;
    char buf[4];
    sockaddr_in from{};
    sockaddr_in to = MakeSockAddr("127.0.0.1", 9);
    EXPECT_FALSE(s.IsValid());
    EXPECT_EQ(s.SendTo(to, "x", 1), -1);
    // Without a socket, receiving gives 0 like a time-out, whereas sending gives -1.
    EXPECT_EQ(s.RecvFrom(buf, sizeof buf, &from, 10), 0);
    EXPECT_FALSE(s.Close());
    CUdpSocket taken;
    ASSERT_TRUE(taken.Create(MakeSockAddr("127.0.0.1", 0)));
    EXPECT_FALSE(s.Create(taken.LocalAddress()));  // the port is in use
    EXPECT_FALSE(s.IsValid());
    // The same object can be used again after a failed Create.
    ASSERT_TRUE(s.CreateAny(0));
    // The port is left unchecked because the system picks it.
    EXPECT_EQ(s.LocalAddress().sin_addr.s_addr, 0u);
    EXPECT_TRUE(s.Close());
    EXPECT_FALSE(s.IsValid());
}
