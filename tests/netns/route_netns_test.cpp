// The kernel's route table through plat/route.h, in a namespace of the test's
// own:
//
//   +------------------- own network namespace --------------------+
//   | lo up                                                        |
//   | vr0 10.77.0.1/24  <== veth ==>  vr1 10.77.1.1/24             |
//   | default via 10.77.0.254 dev vr0 metric 50 proto static       |
//   +--------------------------------------------------------------+
//
// No packet is sent; only the table changes.
#include "plat/route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/netns/netns_util.h"
#include "plat/tests/route_util.h"

namespace {

// Protocol tag put on each route that Ours() builds. The tests count and bulk-delete by it, so it
// has to differ from the static and kernel protocols that the routes made during setup carry.
constexpr uint8_t kProto = 118;

using routetest::Ip;
using routetest::MakeRoute;

class KernelRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        VELMIO_NETNS_OR_SKIP();
        for (auto args : std::vector<std::vector<std::string>>{
                 {"link", "add", "vr0", "type", "veth", "peer", "name", "vr1"},
                 {"addr", "add", "10.77.0.1/24", "dev", "vr0"},
                 {"addr", "add", "10.77.1.1/24", "dev", "vr1"},
                 {"link", "set", "vr0", "up"},
                 {"link", "set", "vr1", "up"},
                 {"route", "add", "default", "via", "10.77.0.254", "dev", "vr0", "metric", "50", "proto",
                  "static"},
             })
            ASSERT_EQ(0, netns::Ip(args)) << args[0] << " " << args[1] << " " << args[2];
        vr0 = netns::IfIndex("vr0");
        vr1 = netns::IfIndex("vr1");
        ASSERT_GT(vr0, 0);
    }

    // Builds a main-table candidate with metric 1, which lets it stand beside the kernel's metric
    // 0 route to the same prefix. A null gw gives a route straight onto the link.
    plat::Route Ours(const char* dst, int len, const char* gw, int ifindex) {
        return MakeRoute(dst, len, gw, ifindex, 1, kProto);
    }

    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void. A failed dump still fails the test.
    std::vector<plat::Route> Main() {
        std::vector<plat::Route> all;
        EXPECT_EQ(0, plat::SystemRoutes().Dump(plat::kRouteTableMain, &all));
        return all;
    }

    int CountProto(uint8_t proto) {
        auto all = Main();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](auto& r) { return r.protocol == proto; }));
    }

    plat::RouteTable& k = plat::SystemRoutes();
    int vr0 = 0;
    int vr1 = 0;
};

TEST_F(KernelRoutes, AddDumpLookupDelete) {
    // Compared with a fresh dump at the end. Vector equality also compares order, so the table
    // must come back with the same routes in the same sequence.
    auto before = Main();
    auto def = std::find_if(before.begin(), before.end(), [](auto& r) { return r.length == 0; });
    ASSERT_NE(def, before.end());
    EXPECT_EQ(Ip("10.77.0.254"), def->gateway);
    EXPECT_EQ(vr0, def->ifindex);
    EXPECT_EQ(50u, def->metric);
    EXPECT_EQ(plat::kRouteProtoStatic, def->protocol);
    // Nobody added this route by hand: the kernel creates it when vr0 has its address and is up,
    // with that address as preferred source.
    auto link = std::find_if(before.begin(), before.end(), [](auto& r) { return r.dst == Ip("10.77.0.0"); });
    ASSERT_NE(link, before.end());
    EXPECT_EQ(plat::kRouteProtoKernel, link->protocol);
    EXPECT_EQ(plat::kRouteScopeLink, link->scope);
    EXPECT_EQ(Ip("10.77.0.1"), link->prefsrc);

    plat::Route r = Ours("10.200.0.0", 16, "10.77.0.9", vr0);
    ASSERT_EQ(0, k.Add(r, false));
    auto after = Main();
    auto got = std::find_if(after.begin(), after.end(), [](auto& x) { return x.dst == Ip("10.200.0.0"); });
    ASSERT_NE(got, after.end());
    EXPECT_EQ(r, *got);

    plat::Route hit;
    ASSERT_EQ(0, k.Lookup(Ip("10.200.3.4"), &hit));
    EXPECT_EQ(Ip("10.200.0.0"), hit.dst);
    EXPECT_EQ(16, hit.length);
    EXPECT_EQ(Ip("10.77.0.9"), hit.gateway);
    ASSERT_EQ(0, k.Lookup(Ip("8.8.8.8"), &hit));
    EXPECT_EQ(0, hit.length);

    EXPECT_EQ(-EEXIST, k.Add(r, false));
    r.gateway = Ip("10.77.0.10");
    // With true, the route of equal destination, length and metric is swapped in place. No second
    // one appears, since a single Delete below restores the first dump.
    EXPECT_EQ(0, k.Add(r, true));
    ASSERT_EQ(0, k.Lookup(Ip("10.200.3.4"), &hit));
    EXPECT_EQ(Ip("10.77.0.10"), hit.gateway);

    // r now holds gateway 10.77.0.10. Each copy differs from it in one field, and each must miss
    // the installed route.
    plat::Route del = r;
    del.gateway = Ip("10.77.0.11");
    EXPECT_EQ(-ESRCH, k.Delete(del));  // another gateway
    del = r;
    del.protocol = plat::kRouteProtoStatic;
    EXPECT_EQ(-ESRCH, k.Delete(del));  // another protocol
    EXPECT_EQ(0, k.Delete(r));
    EXPECT_EQ(-ESRCH, k.Delete(r));
    EXPECT_EQ(before, Main());
}

TEST_F(KernelRoutes, RefusalsCarryTheKernelsErrno) {
    // Rows two to four share a destination without clashing, because a refused Add leaves nothing
    // behind. The last row is the one that succeeds, and cases[4] is used again below, so its
    // position matters.
    struct Case {
        const char* what;
        plat::Route route;
        int err;
    } cases[] = {
        {"host bits", Ours("10.200.0.1", 16, "10.77.0.9", vr0), -EINVAL},
        {"gateway off the link", Ours("10.200.0.0", 16, "172.31.0.1", vr0), -ENETUNREACH},
        {"gateway on the other link", Ours("10.200.0.0", 16, "10.77.1.9", vr0), -ENETUNREACH},
        {"no such link", Ours("10.200.0.0", 16, nullptr, 999), -ENODEV},
        {"the kernel's own", Ours("10.77.0.0", 24, nullptr, vr0), 0},
    };
    // An equal destination, length and metric is the only clash: the
    // kernel's route to 10.77.0.0/24 has metric 0, ours 1.
    for (const Case& c : cases) EXPECT_EQ(c.err, k.Add(c.route, false)) << c.what;
    EXPECT_EQ(-EEXIST, k.Add(cases[4].route, false));
}

TEST_F(KernelRoutes, DeleteProtocolTakesOnlyThatProtocol) {
    ASSERT_EQ(0, k.Add(Ours("10.201.0.0", 16, "10.77.0.9", vr0), false));
    ASSERT_EQ(0, k.Add(Ours("10.202.0.1", 32, "10.77.0.9", vr0), false));
    ASSERT_EQ(0, k.Add(Ours("10.203.0.0", 24, nullptr, vr1), false));
    // Same prefix as the first route above; metric 7 instead of 1 lets both exist, so the delete
    // has to tell them apart by protocol.
    plat::Route user = Ours("10.201.0.0", 16, "10.77.0.8", vr0);
    user.protocol = plat::kRouteProtoStatic;
    user.metric = 7;
    ASSERT_EQ(0, k.Add(user, false));

    // Starts at -1 so that a count never written can't pass for a real one.
    int n = -1;
    ASSERT_EQ(0, k.DeleteProtocol(plat::kRouteTableMain, kProto, &n));
    EXPECT_EQ(3, n);
    EXPECT_EQ(0, CountProto(kProto));
    EXPECT_EQ(2, CountProto(plat::kRouteProtoStatic));  // the default route and the user's
    // Nothing left to delete is a success, and n is overwritten from 3 to 0.
    ASSERT_EQ(0, k.DeleteProtocol(plat::kRouteTableMain, kProto, &n));
    EXPECT_EQ(0, n);
}

TEST_F(KernelRoutes, ManyRoutesInAndOut) {
    // The size of the home-region list: 6,755 /24 networks in 10.0.0.0/8.
    constexpr int kCount = 6755;
    for (int i = 0; i < kCount; ++i) {
        plat::Route r = Ours("0.0.0.0", 24, "10.77.0.254", vr0);
        r.dst = htonl(0x0A000000u | (static_cast<uint32_t>(i + 256) << 8));
        ASSERT_EQ(0, k.Add(r, false)) << i;
    }
    EXPECT_EQ(kCount, CountProto(kProto));
    for (int i = 0; i < kCount; i += 2) {
        // No gateway and interface 0, yet the delete succeeds: fields left unset are not matched
        // against the installed route.
        plat::Route r = Ours("0.0.0.0", 24, nullptr, 0);
        r.dst = htonl(0x0A000000u | (static_cast<uint32_t>(i + 256) << 8));
        ASSERT_EQ(0, k.Delete(r)) << i;
    }
    int n = 0;
    ASSERT_EQ(0, k.DeleteProtocol(plat::kRouteTableMain, kProto, &n));
    // The loop removed the even indexes, 3378 of 6755, which leaves 3377, the rounded-down half.
    EXPECT_EQ(kCount / 2, n);
    EXPECT_EQ(0, CountProto(kProto));
}

TEST_F(KernelRoutes, LinkSettings) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    ifreq ifr{};
    // The ioctls find the link by this name. Their results share one union apart from the name, so
    // ifr can be reused, but each result must be read before the next call.
    std::strcpy(ifr.ifr_name, "vr1");

    ASSERT_EQ(0, k.SetMtu(vr1, 1380));
    ASSERT_EQ(0, ioctl(s, SIOCGIFMTU, &ifr));
    EXPECT_EQ(1380, ifr.ifr_mtu);
    EXPECT_EQ(-EINVAL, k.SetMtu(vr1, 0));
    EXPECT_EQ(-ENODEV, k.SetMtu(999, 1400));

    ASSERT_EQ(0, k.SetLinkUp(vr1, false));
    ASSERT_EQ(0, ioctl(s, SIOCGIFFLAGS, &ifr));
    EXPECT_FALSE(ifr.ifr_flags & IFF_UP);
    // Must be up again before the address is set, as the kernel adds the route to the peer only on
    // a link that is up.
    ASSERT_EQ(0, k.SetLinkUp(vr1, true));
    ASSERT_EQ(0, ioctl(s, SIOCGIFFLAGS, &ifr));
    EXPECT_TRUE(ifr.ifr_flags & IFF_UP);
    close(s);

    ASSERT_EQ(0, k.SetPointToPoint(vr1, Ip("10.8.0.2"), Ip("10.8.0.1")));
    ASSERT_EQ(0, k.SetPointToPoint(vr1, Ip("10.8.0.2"), Ip("10.8.0.1")));  // again: replaced
    plat::Route hit;
    // Without the peer's /32 this lookup would fall through to the default route on vr0.
    ASSERT_EQ(0, k.Lookup(Ip("10.8.0.1"), &hit));
    EXPECT_EQ(vr1, hit.ifindex);
    EXPECT_EQ(32, hit.length);
    EXPECT_EQ(plat::kRouteProtoKernel, hit.protocol);
}

}  // namespace
