// The tunnel process's host drives the address table, the domain lists and
// the route code: over the in-memory route table.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "app/TunnelRole.h"
#include "tunnel/DnsTrans.h"
#include "plat/endpoint.h"
#include "plat/loop.h"
#include "tunnel/DomainLists.h"
#include "tunnel/MyRouteTable.h"
#include "tunnel/QelRoute.h"
#include "plat/tests/route_util.h"

namespace {

using routetest::Ip;
using routetest::MakeRoute;

TEST(TunnelHostRoutes, PinsListsModeAndRelayRoutes) {
    plat::FakeRouteTable fake;
    fake.AddLink(2);
    plat::Route net;
    net.dst = Ip("192.168.7.0");
    net.length = 24;
    net.ifindex = 2;
    net.scope = plat::kRouteScopeLink;
    net.protocol = plat::kRouteProtoKernel;
    ASSERT_EQ(0, fake.Add(net, false));
    plat::Route def;
    def.gateway = Ip("192.168.7.1");
    def.ifindex = 2;
    def.protocol = plat::kRouteProtoStatic;
    ASSERT_EQ(0, fake.Add(def, false));
    CqelRoute::GetInstance()->SetRouteTable(&fake);

    plat::Loop loop;
    CTunnelProcessHost host(&loop, plat::kNoUid);
    host.PinDirect(Ip("203.0.113.1"));
    EXPECT_EQ(IP_STATU_LOCAL, CMyRouteTable::GetInstance()->GetIpStatus(Ip("203.0.113.1")));
    EXPECT_EQ(IP_STATU_NODE, CMyRouteTable::GetInstance()->GetIpStatus(Ip("203.0.113.2")));

    host.LoadDomainLists();
    EXPECT_EQ(1, CheckDomainLists(host.BlackList().GetData(), host.WhiteList().GetData(), "www.baidu.com"));
    EXPECT_EQ(-1, CheckDomainLists(host.BlackList().GetData(), host.WhiteList().GetData(), "www.google.com"));
    // The lists came with the DNS relay's thread; it ends here, not with
    // the test program.
    CDnsTrans::GetInstance()->Stop();

    // The adapter mode: relay host routes are added when first defined.
    host.TakeDevice(false);
    EXPECT_FALSE(CqelRoute::GetInstance()->IsDrivertMode());
    EXPECT_TRUE(host.HoldHostRoute(Ip("198.51.100.20")));
    int ours = 0;
    for (const plat::Route& r : fake.Routes()) ours += r.protocol == VELMIO_ROUTE_PROTOCOL;
    EXPECT_EQ(1, ours);
    EXPECT_EQ(1, CleanUpOwnRoutes());
    CqelRoute::GetInstance()->SetRouteTable(nullptr);
}

}  // namespace
