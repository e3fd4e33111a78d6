// The in-memory route table answers as the kernel does for the cases the
// tunnel's route code meets; its tests lean on these answers.
#include "plat/route.h"
#include "plat/tests/route_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

using routetest::Ip;
using routetest::MakeRoute;

// A null gateway makes a directly connected route. All routes built here carry protocol 118, the
// tag by which DeleteProtocol finds them later.
plat::Route R(const char* dst, int len, const char* gw, int ifindex, uint32_t metric = 0) {
    return MakeRoute(dst, len, gw, ifindex, metric, 118);
}

// Each test starts with links 2 and 3 and one connected network on link 2. That network is what
// makes the gateways used below reachable.
class FakeRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        t.AddLink(2);
        t.AddLink(3);
        ASSERT_EQ(0, t.Add(R("192.168.1.0", 24, nullptr, 2), false));
    }
    plat::FakeRouteTable t;
};

TEST_F(FakeRoutes, RefusalsCarryTheKernelsErrno) {
    struct Case {
        plat::Route route;
        int err;
    } cases[] = {
        {R("10.0.0.1", 8, "192.168.1.1", 2), -EINVAL},       // host bits set
        {R("10.0.0.0", 8, "172.16.0.1", 2), -ENETUNREACH},   // gateway on no network
        {R("10.0.0.0", 8, "192.168.1.1", 3), -ENETUNREACH},  // network of another link
        {R("10.0.0.0", 8, nullptr, 9), -ENODEV},
        {R("192.168.1.0", 24, nullptr, 2), -EEXIST},
    };
    for (const Case& c : cases) EXPECT_EQ(c.err, t.Add(c.route, false)) << c.route.dst;
    // Just the route from SetUp remains, so a refused add leaves no trace.
    EXPECT_EQ(1u, t.Routes().size());
}

TEST_F(FakeRoutes, ReplaceDeleteAndProtocol) {
    ASSERT_EQ(0, t.Add(R("10.0.0.0", 8, "192.168.1.1", 0, 5), false));
    EXPECT_EQ(2, t.Routes().back().ifindex);                            // taken from the gateway's network
    EXPECT_EQ(0, t.Add(R("10.0.0.0", 8, "192.168.1.1", 0, 6), false));  // another metric coexists
    // Replacing swaps the gateway of the route with metric 6 and leaves the one with metric 5
    // alone.
    EXPECT_EQ(0, t.Add(R("10.0.0.0", 8, "192.168.1.2", 2, 6), true));
    EXPECT_EQ(Ip("192.168.1.2"), t.Routes().back().gateway);

    plat::Route del = R("10.0.0.0", 8, "192.168.1.9", 0);
    EXPECT_EQ(-ESRCH, t.Delete(del));  // another gateway
    // A zero gateway matches any gateway. One of the two routes to this destination goes, although
    // their metrics differ from the 0 given here.
    del.gateway = 0;
    EXPECT_EQ(0, t.Delete(del));
    int n = -1;
    EXPECT_EQ(0, t.DeleteProtocol(plat::kRouteTableMain, 118, &n));
    // Of three routes one was deleted, so the SetUp route and the remaining one are counted.
    EXPECT_EQ(2, n);
    EXPECT_TRUE(t.Routes().empty());
}

// Prefix length is compared first: the /16 route wins with metric 30 over defaults with 10 and 20.
// Between the two defaults metric 10 wins.
TEST_F(FakeRoutes, LookupTakesLongestPrefixThenLowestMetric) {
    ASSERT_EQ(0, t.Add(R("0.0.0.0", 0, "192.168.1.1", 2, 20), false));
    ASSERT_EQ(0, t.Add(R("0.0.0.0", 0, "192.168.1.2", 2, 10), false));
    ASSERT_EQ(0, t.Add(R("10.1.0.0", 16, "192.168.1.3", 2, 30), false));
    plat::Route got;
    ASSERT_EQ(0, t.Lookup(Ip("10.1.2.3"), &got));
    EXPECT_EQ(Ip("192.168.1.3"), got.gateway);
    ASSERT_EQ(0, t.Lookup(Ip("8.8.8.8"), &got));
    EXPECT_EQ(Ip("192.168.1.2"), got.gateway);
}

TEST_F(FakeRoutes, HookFailsChosenCallsAndLinksKeepTheirSettings) {
    // A non-zero result from the hook becomes the result of the call; 0 lets the call go ahead.
    t.SetHook([](plat::FakeRouteTable::Op op, const plat::Route& r) {
        return op == plat::FakeRouteTable::Op::kAdd && r.length == 32 ? -EPERM : 0;
    });
    EXPECT_EQ(-EPERM, t.Add(R("10.0.0.1", 32, "192.168.1.1", 2), false));
    EXPECT_EQ(0, t.Add(R("10.0.0.0", 31, "192.168.1.1", 2), false));
    // Refused calls are counted as well: SetUp's add, the failed one and the successful one make
    // 3.
    EXPECT_EQ(2, t.Calls(plat::FakeRouteTable::Op::kAdd) - 1);  // SetUp's add counts too

    EXPECT_EQ(0, t.SetMtu(3, 1400));
    EXPECT_EQ(0, t.SetLinkUp(3, true));
    EXPECT_EQ(0, t.SetPointToPoint(3, Ip("10.8.0.2"), Ip("10.8.0.1")));
    EXPECT_EQ(-ENODEV, t.SetMtu(7, 1400));
    plat::FakeRouteTable::Link l = t.GetLink(3);
    EXPECT_TRUE(l.up);
    EXPECT_EQ(1400, l.mtu);
    EXPECT_EQ(Ip("10.8.0.1"), l.peer);
    plat::Route got;
    // No route to the peer was added by hand; setting the address pair created it, marked as the
    // kernel's own.
    ASSERT_EQ(0, t.Lookup(Ip("10.8.0.1"), &got));
    EXPECT_EQ(plat::kRouteProtoKernel, got.protocol);
}

}  // namespace
