// The real tun device in a network namespace of the test's own:
//
//   +------------------------ own network namespace ------------------------+
//   | lo up                                                                 |
//   | vt0 / velmio0: a tun device, 10.77.0.2 peer 10.77.0.1, MTU 1400        |
//   |   (the test writes the peer's packets into it and reads the replies)  |
//   +-----------------------------------------------------------------------+
//
// The platform calls: the node, the address, MTU, IPv6 off, an ICMP echo
// written in and the kernel's reply read back. The adapter-mode device: its
// address, routes and link in the kernel's table, a packet routed into it
// reaching the reader, a packet written by it answered, and the device gone
// after CloseTun. The namespace ends with the test's process, with every
// link and route in it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxMemPool.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/route.h"
#include "plat/tun.h"
#include "tests/netns/netns_util.h"
#include "tunnel/QelRoute.h"
#include "tunnel/QelTapWindows.h"

namespace {

uint32_t Ip(const char* s) {
    return inet_addr(s);
}

// Reads packets until one answers pred, for up to 5 s.
bool ReadUntil(int fd, const std::function<bool(const uint8_t*, long)>& pred) {
    uint8_t buf[9000];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        long n = plat::TunRead(fd, buf, sizeof buf, 200);
        if (n > 0 && pred(buf, n)) return true;
    }
    return false;
}

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(TunNetns, PlatformDeviceAddressMtuAndEcho) {
    VELMIO_NETNS_OR_SKIP();
    // The node: the system's, a missing one, another device, one made anew.
    EXPECT_EQ(0, plat::TunNodeState("/dev/net/tun"));
    EXPECT_EQ(-ENOENT, plat::TunNodeState("/nonexistent/tun"));
    EXPECT_EQ(-ENODEV, plat::TunNodeState("/dev/null"));
    KxTestDir dir;
    const std::string node = dir / "net/tun";
    ASSERT_EQ(0, plat::TunMakeNode(node.c_str()));
    EXPECT_EQ(0, plat::TunNodeState(node.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(node.c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    EXPECT_TRUE(plat::HasCapNetAdmin());

    int fd = -1;
    std::string name;
    ASSERT_EQ(0, plat::TunOpen(node.c_str(), "vt0", &name, &fd));
    EXPECT_EQ("vt0", name);
    const int idx = plat::LinkIndex(name);
    ASSERT_GT(idx, 0);
    plat::RouteTable& k = plat::SystemRoutes();
    ASSERT_EQ(0, k.SetMtu(idx, 1400));
    EXPECT_EQ(1400, plat::LinkMtu(name));
    ASSERT_EQ(0, plat::DisableIpv6(name));
    EXPECT_EQ("1", ReadLine("/proc/sys/net/ipv6/conf/vt0/disable_ipv6"));
    ASSERT_EQ(0, k.SetPointToPoint(idx, Ip("10.77.0.2"), Ip("10.77.0.1")));
    ASSERT_EQ(0, k.SetLinkUp(idx, true));
    std::vector<plat::LinkAddr> addrs;
    ASSERT_EQ(0, k.Addresses(idx, &addrs));
    ASSERT_EQ(1u, addrs.size());
    EXPECT_EQ((plat::LinkAddr{Ip("10.77.0.2"), Ip("10.77.0.1"), 32}), addrs[0]);

    // Nothing waits: the non-blocking read says so at once.
    uint8_t buf[64];
    EXPECT_EQ(-EAGAIN, plat::TunReadNow(fd, buf, sizeof buf));

    // The peer's echo request in, the kernel's reply out.
    std::vector<uint8_t> req = netns::EchoRequest(Ip("10.77.0.1"), Ip("10.77.0.2"), 0x4242);
    ASSERT_EQ(static_cast<long>(req.size()), plat::TunWrite(fd, req.data(), req.size()));
    EXPECT_TRUE(ReadUntil(fd, [&](const uint8_t* p, long n) {
        return netns::IsEchoReply(p, n, Ip("10.77.0.2"), Ip("10.77.0.1"), 0x4242);
    }));

    // A second address, then the first removed: one address is left.
    ASSERT_EQ(0, k.SetPointToPoint(idx, Ip("10.77.1.6"), Ip("10.77.1.5")));
    ASSERT_EQ(0, k.DeleteAddress(idx, addrs[0]));
    EXPECT_EQ(-EADDRNOTAVAIL, k.DeleteAddress(idx, addrs[0]));
    ASSERT_EQ(0, k.Addresses(idx, &addrs));
    ASSERT_EQ(1u, addrs.size());
    EXPECT_EQ(Ip("10.77.1.6"), addrs[0].local);
    EXPECT_EQ(-ENODEV, k.Addresses(9999, &addrs));

    // Not persistent: the device goes with its descriptor.
    plat::TunClose(fd);
    EXPECT_EQ(0, netns::IfIndex("vt0"));
}

// Keeps every packet it is given.
class CKeepAll : public CTunDataReadInterface {
public:
    ~CKeepAll() override {
        for (auto* p : m_kept) CKxMemPool::FreeMem(p);
    }
    int OnReadTun(CKxMemBuffer* pMem) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_packets.emplace_back(pMem->GetCurPtr(), pMem->GetCurPtr() + pMem->GetRemaining());
        m_kept.push_back(pMem);
        return 1;
    }
    bool WaitFor(const std::function<bool(const std::vector<uint8_t>&)>& pred) {
        for (int i = 0; i < 2500; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                for (const auto& p : m_packets)
                    if (pred(p)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    std::mutex m_lock;
    std::vector<std::vector<uint8_t>> m_packets;
    std::vector<CKxMemBuffer*> m_kept;
};

TEST(TunNetns, AdapterDeviceRoutesReadsWritesAndCloses) {
    VELMIO_NETNS_OR_SKIP();
    CQelTun::SetDnsFlush("/bin/true", "/nonexistent/");
    CKeepAll reader;
    TapSettings settings;
    settings.nMtu = 1400;
    CQelTapWindows tap(settings);
    std::atomic<int> reports{0};
    tap.SetOpenErrorReport([&] { ++reports; });
    tap.Start(&reader, Ip("10.77.0.2"), Ip("10.77.0.1"), 0, 0, 1);
    for (int i = 0; i < 2500 && !tap.IsOpened(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(1, tap.IsOpened());
    EXPECT_EQ(0, reports.load());
    const std::string name = tap.GetIfName();
    EXPECT_EQ("velmio0", name);
    const int idx = netns::IfIndex(name.c_str());
    ASSERT_GT(idx, 0);
    EXPECT_EQ(1400, plat::LinkMtu(name));
    EXPECT_EQ("1", ReadLine("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6"));

    // Both halves through the peer, ours; the kernel's own route to the peer.
    std::vector<plat::Route> routes;
    ASSERT_EQ(0, plat::SystemRoutes().Dump(plat::kRouteTableMain, &routes));
    int halves = 0;
    for (const plat::Route& r : routes)
        if (r.length == 1 && r.gateway == Ip("10.77.0.1") && r.ifindex == idx &&
            r.protocol == VELMIO_ROUTE_PROTOCOL)
            ++halves;
    EXPECT_EQ(2, halves);
    plat::Route via;
    ASSERT_EQ(0, plat::SystemRoutes().Lookup(Ip("198.51.100.7"), &via));
    EXPECT_EQ(idx, via.ifindex);

    // A datagram to anywhere goes into the device and reaches the reader.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = Ip("198.51.100.7");
    ASSERT_EQ(5, sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    close(s);
    EXPECT_TRUE(reader.WaitFor([&](const std::vector<uint8_t>& p) {
        uint32_t dst;
        if (p.size() < 33 || p[9] != 17) return false;
        memcpy(&dst, &p[16], 4);
        return dst == Ip("198.51.100.7") && memcmp(&p[28], "hello", 5) == 0;
    }));

    // An echo request written by the device is answered into the reader.
    std::vector<uint8_t> req = netns::EchoRequest(Ip("10.77.0.1"), Ip("10.77.0.2"), 0x5151);
    CKxMemBuffer* m = CKxMemPool::NewMem(static_cast<int>(req.size()));
    m->Write(req.data(), static_cast<int>(req.size()));
    m->Rewind();
    std::list<CKxMemBuffer*> list{m};
    tap.WriteTun(list);
    EXPECT_TRUE(reader.WaitFor([&](const std::vector<uint8_t>& p) {
        return netns::IsEchoReply(p.data(), static_cast<long>(p.size()), Ip("10.77.0.2"), Ip("10.77.0.1"),
                                  0x5151);
    }));

    tap.CloseTun();
    EXPECT_FALSE(tap.IsDeviceRunning());
    EXPECT_EQ(0, netns::IfIndex(name.c_str()));
    ASSERT_EQ(0, plat::SystemRoutes().Dump(plat::kRouteTableMain, &routes));
    for (const plat::Route& r : routes) EXPECT_NE(VELMIO_ROUTE_PROTOCOL, r.protocol);
}

}  // namespace
