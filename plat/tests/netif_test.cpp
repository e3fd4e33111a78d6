// Tests of the interface reader on crafted sysfs trees, and of the address
// list on this machine's loopback.
#include "plat/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iterator>

#include <string>
#include <vector>

#include "plat/tests/netif_tree.h"

namespace {

// The result points into v, so it holds only while v is unchanged; nullptr if no name matches.
const plat::NetIf* Find(const std::vector<plat::NetIf>& v, const std::string& name) {
    for (const auto& n : v)
        if (n.name == name) return &n;
    return nullptr;
}

TEST(NetIf, ReadsEachInterfaceInIfindexOrder) {
    // The entries are added neither in index nor in name order. "aaa-veth" would be first by name
    // but has index 10, and its place after 9 also shows that indexes are compared as numbers, not
    // as text.
    FakeNetTree t;
    t.Add({.name = "wlp3s0",
           .index = 4,
           .address = "a0:b1:c2:d3:e4:f5",
           .card = true,
           .wireless = true,
           .driver = "iwlwifi"});
    t.Add(
        {.name = "enp0s3", .index = 2, .address = "02:FC:00:00:00:01", .card = true, .driver = "virtio_net"});
    t.Add({.name = "lo", .index = 1, .type = 772, .address = "00:00:00:00:00:00"});
    t.Add({.name = "aaa-veth", .index = 10, .address = "02:00:00:00:00:0a"});
    t.Add({.name = "tun0", .index = 7, .type = 65534, .address = nullptr});
    t.Add({.name = "wlx", .index = 9, .address = "02:00:00:00:00:09", .card = true, .phy80211 = true});
    std::vector<plat::NetIf> v;
    ASSERT_EQ(plat::ListNetIfs(t.netRoot(), &v), 0);
    std::vector<std::string> names;
    for (const auto& n : v) names.push_back(n.name);
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "enp0s3", "wlp3s0", "tun0", "wlx", "aaa-veth"}));

    const plat::NetIf* e = Find(v, "enp0s3");
    EXPECT_EQ(e->type, 1);
    EXPECT_TRUE(e->hasMac);
    // The address was written with upper-case FC, so both cases of hex digits are read.
    EXPECT_EQ(std::vector<int>(e->mac, e->mac + 6), (std::vector<int>{0x02, 0xFC, 0, 0, 0, 1}));
    EXPECT_FALSE(e->isVirtual);
    EXPECT_FALSE(e->wireless);
    EXPECT_EQ(e->driver, "virtio_net");

    // Either mark is enough: wlp3s0 has only the wireless one, wlx only phy80211.
    EXPECT_TRUE(Find(v, "wlp3s0")->wireless);
    EXPECT_TRUE(Find(v, "wlx")->wireless);
    // Added without a card, so it counts as virtual and has no driver name.
    EXPECT_TRUE(Find(v, "aaa-veth")->isVirtual);
    EXPECT_EQ(Find(v, "aaa-veth")->driver, "");
    EXPECT_FALSE(Find(v, "lo")->hasMac);  // all zero
    EXPECT_FALSE(Find(v, "tun0")->hasMac);
    // 65534 does not fit a signed 16-bit field, so the type needs a wider or unsigned one.
    EXPECT_EQ(Find(v, "tun0")->type, 65534);
}

TEST(NetIf, AddressMustBeSixHexBytes) {
    // The all-zero row is well formed but still counts as no address. The last row has twenty
    // bytes: a reader that stopped after six would wrongly accept it.
    const char* bad[] = {"",
                         "02:00:00:00:00",
                         "02:00:00:00:00:00:01",
                         "02-00-00-00-00-01",
                         "0g:00:00:00:00:01",
                         "00:00:00:00:00:00",
                         "02:00:00:00:00:1",
                         "80:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"};
    FakeNetTree t;
    int i = 1;
    for (const char* a : bad) {
        std::string name = "if" + std::to_string(i);
        // Indexes rise with the rows, so after sorting v[k] belongs to bad[k], and index 99 keeps
        // "good" at the back.
        t.Add({.name = name.c_str(), .index = i++, .address = a});
    }
    t.Add({.name = "good", .index = 99, .address = "Ff:eE:00:11:22:33"});
    std::vector<plat::NetIf> v;
    ASSERT_EQ(plat::ListNetIfs(t.netRoot(), &v), 0);
    // A bad address does not remove the interface from the list; it only leaves hasMac false.
    ASSERT_EQ(v.size(), std::size(bad) + 1);
    for (size_t k = 0; k + 1 < v.size(); k++) EXPECT_FALSE(v[k].hasMac) << bad[k];
    EXPECT_TRUE(v.back().hasMac);
    EXPECT_EQ(v.back().mac[0], 0xFF);
    EXPECT_EQ(v.back().mac[1], 0xEE);
}

TEST(NetIf, SkipsEntriesWithoutIfindexAndFailsOnAMissingRoot) {
    FakeNetTree t;
    t.Add({.name = "eth0", .index = 2, .address = "02:00:00:00:00:02", .card = true});
    FakeNetTree::Write(t.netRoot() + "bonding_masters", "bond0\n");  // a plain file in the folder
    std::vector<plat::NetIf> v;
    ASSERT_EQ(plat::ListNetIfs(t.netRoot(), &v), 0);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].name, "eth0");
    // v still holds eth0 from the call above, so the failed call must empty it rather than leave
    // old entries.
    EXPECT_LT(plat::ListNetIfs(t.root() + "nowhere/", &v), 0);
    EXPECT_TRUE(v.empty());
}

TEST(NetIf, RootFromTheEnvironment) {
    // The value is used as a plain prefix and brings its own final slash. It is looked up on each
    // call, as the answer changes once the variable is unset.
    setenv("VELMIO_SYSFS", "/tmp/some-sysfs/", 1);
    EXPECT_EQ(plat::NetClassRoot(), "/tmp/some-sysfs/class/net/");
    unsetenv("VELMIO_SYSFS");
    EXPECT_EQ(plat::NetClassRoot(), "/sys/class/net/");
}

TEST(NetIf, Ipv4AddressesHoldLoopback) {
    std::vector<plat::IfAddr4> v;
    ASSERT_EQ(plat::ListIpv4Addrs(&v), 0);
    bool found = false;
    // Address and mask are both in network byte order, hence htonl on each side; the mask is
    // 255.0.0.0. The found flag keeps an empty list from passing.
    for (const auto& a : v)
        if (a.addr == htonl(INADDR_LOOPBACK)) {
            found = true;
            EXPECT_EQ(a.mask, htonl(0xFF000000u));
        }
    EXPECT_TRUE(found);
}

}  // namespace
