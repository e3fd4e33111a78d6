// Tests of the adapter information on crafted sysfs trees, address lists,
// route tables and resolv.conf files.
#include "kxLib/kxAdapterInfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kxLib/tests/kxTestDir.h"
#include "plat/tests/netif_tree.h"

namespace {

using Strings = std::vector<std::string>;

uint32_t Ip(const char* s) {
    return inet_addr(s);
}

// A machine: its sysfs tree, addresses, routes and resolv.conf files.
struct Machine {
    // Must stay ahead of resolv, whose initialiser builds its paths from dir; members are
    // initialised in the order they are declared.
    KxTestDir dir;
    FakeNetTree tree;
    std::vector<plat::IfAddr4> addrs;
    plat::FakeRouteTable routes;
    plat::ResolverPaths resolv{dir / "resolv.conf", dir / "upstream.conf", ""};
    // Refers back to the members above by pointer, so a Machine must stay where it was built: a
    // copy's src would still read the first object.
    AdapterSources src;

    Machine() {
        src.netRoot = tree.netRoot();
        // Copies addrs when it is called, so addresses added after construction are seen by the
        // next Enum.
        src.listAddrs = [this](std::vector<plat::IfAddr4>* out) {
            *out = addrs;
            return 0;
        };
        src.pRoutes = &routes;
        src.pResolv = &resolv;
    }
    // An interface with an address and, when gw is given, a default route.
    void Wire(const FakeNetIf& n, const char* ip, int prefix, const char* gw = nullptr,
              uint32_t metric = 100) {
        tree.Add(n);
        // Without an address the interface exists in the tree alone: no address, no link or route
        // in the table, and gw is ignored.
        if (!ip) return;
        addrs.push_back({n.name, Ip(ip), plat::PrefixMask(prefix)});
        routes.AddLink(n.index);
        plat::Route link;
        link.dst = Ip(ip) & plat::PrefixMask(prefix);
        link.length = static_cast<uint8_t>(prefix);
        link.ifindex = n.index;
        link.scope = plat::kRouteScopeLink;
        routes.Add(link, true);
        if (gw) DefaultRoute(n.index, gw, metric);
    }
    // Leaves dst and length as Route sets them, and fails the test if the table refuses the route.
    void DefaultRoute(int ifindex, const char* gw, uint32_t metric, uint32_t table = plat::kRouteTableMain) {
        plat::Route r;
        r.gateway = Ip(gw);
        r.ifindex = ifindex;
        r.metric = metric;
        r.table = table;
        EXPECT_EQ(routes.Add(r, false), 0) << gw;
    }
    // Lists the adapters from this machine's sources and returns them by value. The copies are
    // made before DeleteAdapterInfos frees the objects, so a test can keep them without owning
    // anything; the list itself must come back empty.
    std::vector<AdapterInfo> Enum() {
        std::vector<AdapterInfo*> list;
        EnumNetAdapters(list, &src);
        std::vector<AdapterInfo> v;
        for (AdapterInfo* p : list) v.push_back(*p);
        DeleteAdapterInfos(list);
        EXPECT_TRUE(list.empty());
        return v;
    }
};

// Seven interfaces go in and four come out: lo, the wireless wlan0 and tun0 are left out. Virtual
// Ethernet interfaces stay, even br0, which has no address.
TEST(AdapterInfo, WiredAdaptersWithTheirAddressesAndGateways) {
    Machine m;
    WriteText(m.resolv.conf, "nameserver 192.168.1.1\n");
    m.Wire({.name = "lo", .index = 1, .type = 772, .address = "00:00:00:00:00:00"}, "127.0.0.1", 8);
    m.Wire({.name = "enp3s0", .index = 2, .address = "3c:7c:3f:1e:a0:5b", .card = true, .driver = "r8169"},
           "192.168.1.20", 24, "192.168.1.1", 100);
    m.Wire({.name = "wlan0", .index = 3, .address = "a0:b1:c2:d3:e4:f5", .card = true, .wireless = true},
           "10.9.0.5", 16, "10.9.0.1", 600);
    m.Wire({.name = "tun0", .index = 4, .type = 65534, .address = nullptr}, "10.8.0.2", 24);
    m.Wire({.name = "veth0", .index = 5, .address = "02:00:00:00:00:05"}, "172.16.5.1", 30);
    m.Wire({.name = "br0", .index = 6, .address = "02:00:00:00:00:06"}, nullptr, 0);
    m.Wire({.name = "tap0", .index = 7, .address = "02:00:00:00:00:07"}, "10.20.0.9", 8, "10.20.0.1", 50);
    // Two default routes on tap0 (the lower metric wins), one on the card in
    // another table, and one leaving through veth0 without a gateway.
    m.DefaultRoute(7, "10.20.0.2", 20);
    // Table 100 gets its own subnet route first, as Wire does for the main table, so that the
    // gateway added next can be reached there.
    plat::Route link100;
    link100.dst = Ip("192.168.1.0");
    link100.length = 24;
    link100.ifindex = 2;
    link100.scope = plat::kRouteScopeLink;
    link100.table = 100;
    ASSERT_EQ(m.routes.Add(link100, false), 0);
    m.DefaultRoute(2, "192.168.1.254", 1, 100);
    plat::Route onLink;
    onLink.ifindex = 5;
    onLink.metric = 5;
    onLink.scope = plat::kRouteScopeLink;
    ASSERT_EQ(m.routes.Add(onLink, false), 0);
    // A second address of the card comes after its first.
    m.addrs.push_back({"enp3s0", Ip("192.168.7.7"), plat::PrefixMask(24)});

    std::vector<AdapterInfo> v = m.Enum();
    Strings names;
    for (const auto& a : v) names.push_back(a.strName);
    // In the order of the interface index, 2, 5, 6, 7; by name br0 would come first.
    EXPECT_EQ(names, (Strings{"enp3s0", "veth0", "br0", "tap0"}));
    // Stops the test here on a wrong count, since the checks below index v up to 3.
    ASSERT_EQ(v.size(), 4u);

    // The driver's name where the interface has one; veth0 has none and shows its own name
    // instead. The instance id is the interface index as text.
    EXPECT_EQ(v[0].strDescription, "r8169");
    EXPECT_EQ(v[0].strInstanceId, "2");
    EXPECT_EQ(v[0].strIp, "192.168.1.20");
    EXPECT_EQ(v[0].strMask, "255.255.255.0");
    EXPECT_EQ(v[0].strBroadcast, "192.168.1.255");
    EXPECT_EQ(v[0].strGateway, "192.168.1.1");

    EXPECT_EQ(v[1].strDescription, "veth0");
    EXPECT_EQ(v[1].strBroadcast, "172.16.5.3");
    // The default route through veth0 has no gateway, so there is none to report.
    EXPECT_EQ(v[1].strGateway, "");

    EXPECT_EQ(v[2].strIp, "");
    EXPECT_EQ(v[2].strMask, "");
    EXPECT_EQ(v[2].strBroadcast, "");
    EXPECT_EQ(v[2].strGateway, "");

    EXPECT_EQ(v[3].strBroadcast, "10.255.255.255");
    // The route with metric 20 was added after the one with 50, so it wins by metric and not by
    // order.
    EXPECT_EQ(v[3].strGateway, "10.20.0.2");
    // The servers come from resolv.conf, which serves the whole machine, so even br0 without an
    // address shows them.
    for (const auto& a : v) EXPECT_EQ(a.strDns, "192.168.1.1") << a.strName;
}

TEST(AdapterInfo, DnsServersFromResolvConf) {
    struct Row {
        const char* name;
        const char* conf;      // nullptr: no file
        const char* upstream;  // nullptr: no file
        bool link;             // resolv.conf is a link to a tool's file
        const char* dns;
        // True in the rows where resolv.conf is a link, whatever servers it names.
        bool dhcp;
        const char* ipv6;
        // True when no IPv6 server was found.
        bool ipv6Auto;
        const char* dns1;  // what GetAdapterDnsServers gives for the card
        const char* dns2;
    };
    const Row rows[] = {
        {"two static servers", "nameserver 8.8.8.8\nnameserver 8.8.4.4\n", nullptr, false, "8.8.8.8,8.8.4.4",
         false, "", true, "8.8.8.8", "8.8.4.4"},
        {"one server", "nameserver 9.9.9.9\n", nullptr, false, "9.9.9.9", false, "", true, "9.9.9.9",
         "9.9.9.9"},
        {"managed by a tool", "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n", nullptr,
         true, "10.0.0.1,10.0.0.2,10.0.0.3", true, "", true, "10.0.0.1", "10.0.0.2"},
        {"stub to upstream", "nameserver 127.0.0.53\n", "nameserver 192.168.1.1\nnameserver 2001:db8::1\n",
         true, "192.168.1.1", true, "2001:db8::1", false, "192.168.1.1", "192.168.1.1"},
        {"IPv6 servers", "nameserver 1.1.1.1\nnameserver 2606:4700::1111\nnameserver fe80::1%enp3s0\n",
         nullptr, false, "1.1.1.1", false, "2606:4700::1111,fe80::1%enp3s0", false, "1.1.1.1", "1.1.1.1"},
        {"no servers", "search example.org\n", nullptr, false, "", false, "", true, "0.0.0.7", "0.0.0.7"},
        {"no file", nullptr, nullptr, false, "", false, "", true, "0.0.0.7", "0.0.0.7"},
    };
    for (const Row& r : rows) {
        Machine m;
        m.Wire({.name = "enp3s0", .index = 2, .address = "3c:7c:3f:1e:a0:5b", .card = true}, "192.168.1.20",
               24, "192.168.1.1");
        if (r.conf) {
            // For a link the text goes into tool.conf and resolv.conf becomes a symlink to it;
            // otherwise resolv.conf is written directly.
            std::string file = r.link ? m.dir / "tool.conf" : m.resolv.conf;
            WriteText(file, r.conf);
            if (r.link) {
                ASSERT_EQ(symlink(file.c_str(), m.resolv.conf.c_str()), 0);
            }
        }
        if (r.upstream) WriteText(m.resolv.upstream, r.upstream);
        std::vector<AdapterInfo> v = m.Enum();
        ASSERT_EQ(v.size(), 1u) << r.name;
        EXPECT_EQ(v[0].strDns, r.dns) << r.name;
        EXPECT_EQ(v[0].bDnsFromDhcp, r.dhcp) << r.name;
        EXPECT_EQ(v[0].strIpv6Dns, r.ipv6) << r.name;
        EXPECT_EQ(v[0].bIpv6DnsAuto, r.ipv6Auto) << r.name;

        // Preset to an address that no row uses as a server, so an output that was never written
        // can be told from one that was.
        uint32_t d1 = Ip("0.0.0.7"), d2 = Ip("0.0.0.7");
        // The adapter is looked up by its own IPv4 address, the one Wire gave the card.
        GetAdapterDnsServers(Ip("192.168.1.20"), d1, d2, &m.src);
        EXPECT_EQ(d1, Ip(r.dns1)) << r.name;
        EXPECT_EQ(d2, Ip(r.dns2)) << r.name;
        // No adapter has this address: the outputs stay.
        d1 = d2 = 7;
        GetAdapterDnsServers(Ip("192.168.1.21"), d1, d2, &m.src);
        EXPECT_EQ(d1, 7u);
        EXPECT_EQ(d2, 7u);
    }
}

// A source that fails costs its own fields, not the adapter: the name comes from the sysfs tree,
// which can still be read.
TEST(AdapterInfo, UnreadableSourcesLeaveFieldsEmpty) {
    Machine m;
    m.Wire({.name = "eth0", .index = 2, .address = "02:00:00:00:00:02", .card = true}, "10.0.0.2", 24,
           "10.0.0.1");
    m.src.listAddrs = [](std::vector<plat::IfAddr4>*) { return -EIO; };
    // Set after Wire, since from here on the table answers -EPERM and DefaultRoute expects its
    // route to be accepted.
    m.routes.SetHook([](plat::FakeRouteTable::Op, const plat::Route&) { return -EPERM; });
    std::vector<AdapterInfo> v = m.Enum();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].strName, "eth0");
    EXPECT_EQ(v[0].strIp, "");
    EXPECT_EQ(v[0].strGateway, "");
    // No resolv.conf was written for this machine, so there are no servers either.
    EXPECT_EQ(v[0].strDns, "");

    // No tree at all: nothing is appended, and what the list held stays.
    m.src.netRoot = m.dir / "nowhere/";
    // Starts with one entry to show that EnumNetAdapters appends and does not clear. The list owns
    // its objects, so DeleteAdapterInfos frees this one too.
    std::vector<AdapterInfo*> list{new AdapterInfo};
    EnumNetAdapters(list, &m.src);
    EXPECT_EQ(list.size(), 1u);
    DeleteAdapterInfos(list);
}

}  // namespace
