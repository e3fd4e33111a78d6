// The address table: prefix maps, the shortest covering prefix, statuses
// pinned and remembered, the system's routes entered in packet-filter mode,
// and the lookup against a plain scan over random ranges.
#include "tunnel/MyRouteTable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tunnel/QelRoute.h"
#include "plat/tests/route_util.h"

namespace {

using routetest::Ip;
using routetest::MakeRoute;

uint32_t Mask(int n) {
    return plat::PrefixMask(n);
}

TEST(AddressTable, MaskToIndex) {
    struct Case {
        const char* mask;
        int index;
    } cases[] = {
        {"0.0.0.0", 0},          {"128.0.0.0", 0},   {"255.0.0.0", 7}, {"255.255.255.0", 23},
        {"255.255.255.255", 31}, {"255.0.255.0", 0}, {"0.0.0.255", 0}, {"255.255.255.254", 30},
    };
    for (const Case& c : cases) EXPECT_EQ(c.index, CMyRouteTable::MaskToIndex(Ip(c.mask))) << c.mask;
}

TEST(AddressTable, ShortestCoveringPrefixDecides) {
    CMyRouteTable t;
    t.AddRange(Ip("10.0.0.0"), Mask(8), 5, 1);
    EXPECT_EQ(5u, t.LookupAddress(Ip("10.1.2.3")));
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip("10.1.2.3")));
    t.AddRange(Ip("10.1.2.0"), Mask(24), 3, 1);
    EXPECT_EQ(5u, t.LookupAddress(Ip("10.1.2.3")));  // the /8, not the longer /24
    EXPECT_EQ(3u, t.LookupPrefix(Ip("10.1.2.99"), Mask(24)));
    EXPECT_EQ(ROUTE_KEY_NONE, t.LookupPrefix(Ip("10.1.3.0"), Mask(24)));
    EXPECT_EQ(ROUTE_KEY_NONE, t.LookupAddress(Ip("11.0.0.1")));
    EXPECT_EQ(IP_STATU_NODE, t.GetIpStatus(Ip("11.0.0.1")));

    // The smallest key of a network's entries; the same key only renews its metric.
    t.AddRange(Ip("10.0.0.0"), Mask(8), 7, 1);
    t.AddRange(Ip("10.9.9.9"), Mask(8), 2, 1);  // masked on entry
    t.AddRange(Ip("10.0.0.0"), Mask(8), 7, 40);
    EXPECT_EQ(2u, t.LookupAddress(Ip("10.200.0.1")));
    auto entries = t.Entries(Ip("10.0.0.0"), Mask(8));
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(7u, entries[1].nKey);
    EXPECT_EQ(40u, entries[1].nMetric);

    // A mask that is not contiguous lands in the table of length 1.
    t.AddRange(Ip("128.0.0.0"), Ip("255.0.255.0"), 9, 1);
    EXPECT_EQ(9u, t.LookupPrefix(Ip("128.1.2.3"), Mask(1)));
}

TEST(AddressTable, SpecialAddressesAndPinnedStatuses) {
    CMyRouteTable t;
    for (const char* a : {"0.0.0.0", "255.255.255.255", "192.168.1.255"}) {
        EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip(a))) << a;
        EXPECT_TRUE(t.IsChinaIp(Ip(a))) << a;
    }
    EXPECT_EQ(0u, t.RememberedCount());  // none of them is remembered

    t.AddRange(Ip("8.0.0.0"), Mask(8), 0, 9999);
    t.SetIpStatus(Ip("1.2.3.4"), IP_STATU_LOCAL);
    t.SetIpStatus(Ip("8.8.8.8"), IP_STATU_NODE);
    t.SetIpStatus(0, IP_STATU_NODE);  // refused
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip("1.2.3.4")));
    EXPECT_EQ(IP_STATU_NODE, t.GetIpStatus(Ip("8.8.8.8")));
    t.AddRange(Ip("1.0.0.0"), Mask(8), 0, 9999);
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip("1.2.3.4")));
    EXPECT_EQ(IP_STATU_NODE, t.GetIpStatus(Ip("8.8.8.8")));  // pinned is final
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(0));
}

TEST(AddressTable, RangesEnteredLaterChangeEarlierAnswers) {
    CMyRouteTable t;
    EXPECT_EQ(IP_STATU_NODE, t.GetIpStatus(Ip("1.0.1.7")));
    EXPECT_EQ(1u, t.RememberedCount());
    t.AddRange(Ip("1.0.1.0"), Mask(24), 0, 9999);
    EXPECT_EQ(0u, t.RememberedCount());
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip("1.0.1.7")));
}

TEST(AddressTable, RememberedStatusesAreDroppedAtTheirLimit) {
    CMyRouteTable t;
    t.SetIpStatus(Ip("9.9.9.9"), IP_STATU_LOCAL);
    for (uint32_t i = 0; i < IP_STATUS_REMEMBER_MAX; ++i)
        t.GetIpStatus(htonl(0x0B000000u + 2 * i));  // even: never .255
    EXPECT_EQ(IP_STATUS_REMEMBER_MAX, t.RememberedCount());
    t.GetIpStatus(Ip("12.0.0.1"));
    EXPECT_EQ(1u, t.RememberedCount());
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip("9.9.9.9")));
}

// The answer written plainly: every entered range, prefix lengths from the
// shortest, the smallest key among the ranges of that length covering it.
struct PlainRange {
    uint32_t net;
    int length;
    uint32_t key;
};

uint32_t PlainLookup(const std::vector<PlainRange>& ranges, uint32_t ip) {
    for (int n = 1; n <= 32; ++n) {
        uint32_t best = ROUTE_KEY_NONE;
        for (const PlainRange& r : ranges)
            if (r.length == n && (ip & Mask(n)) == r.net && r.key < best) best = r.key;
        if (best != ROUTE_KEY_NONE) return best;
    }
    return ROUTE_KEY_NONE;
}

TEST(AddressTable, MatchesThePlainScan) {
    std::mt19937 rng(130);
    for (int round = 0; round < 20; ++round) {
        CMyRouteTable t;
        std::vector<PlainRange> ranges;
        // Addresses in 10.0.0.0/12 and a few short prefixes, so that ranges overlap.
        auto address = [&] { return htonl(0x0A000000u | (rng() & 0x000FFFFFu)); };
        for (int i = 0; i < 200; ++i) {
            int n = i % 10 == 0 ? 1 + static_cast<int>(rng() % 8) : 8 + static_cast<int>(rng() % 25);
            uint32_t net = address() & Mask(n);
            uint32_t key = rng() % 5;
            if (net == 0 || net == 0xFFFFFFFF) continue;
            t.AddRange(net, Mask(n), key, 1);
            ranges.push_back({net, n, key});
        }
        for (int q = 0; q < 500; ++q) {
            uint32_t ip = q % 3 ? address() : static_cast<uint32_t>(rng());
            if (ip == 0 || ip == 0xFFFFFFFF) continue;
            uint32_t want = PlainLookup(ranges, ip);
            ASSERT_EQ(want, t.LookupAddress(ip)) << std::hex << ntohl(ip);
            if ((ntohl(ip) & 0xFF) != 255) {
                ASSERT_EQ(want == ROUTE_KEY_NONE ? IP_STATU_NODE : IP_STATU_LOCAL, t.GetIpStatus(ip));
            }
        }
    }
}

// ---- the system's routes in packet-filter mode ----

class FakeAdapters : public IRouteAdapters {
public:
    uint32_t FirstIpv4(int nIndex) override {
        ++lookups[nIndex];
        auto it = addrs.find(nIndex);
        return it == addrs.end() ? 0 : it->second;
    }
    int IndexByName(const char* pszName) override {
        for (auto& [name, index] : names)
            if (CompareNoCase(name.c_str(), pszName) == 0) return index;
        return -1;
    }
    std::map<int, uint32_t> addrs;
    std::map<int, int> lookups;
    std::map<std::string, int> names;
};

plat::Route Row(const char* dst, int len, const char* gw, int ifindex, uint32_t metric, uint32_t table,
                uint8_t type = plat::kRouteTypeUnicast, const char* src = nullptr) {
    plat::Route r = MakeRoute(dst, len, gw, ifindex, metric, plat::kRouteProtoKernel);
    r.table = table;
    r.type = type;
    r.prefsrc = src ? Ip(src) : 0;
    return r;
}

TEST(AddressTable, SystemRoutesInPacketFilterMode) {
    FakeAdapters adapters;
    adapters.addrs[2] = Ip("192.168.1.5");
    adapters.addrs[3] = Ip("172.20.0.2");
    CqelRoute::GetInstance()->SetAdapters(&adapters);
    const uint32_t kMain = plat::kRouteTableMain, kLocal = plat::kRouteTableLocal;

    CMyRouteTable t;
    plat::FakeRouteTable fake;
    for (int i : {2, 3, 7}) fake.AddLink(i);
    CqelRoute::GetInstance()->SetRouteTable(&fake);
    // The networks on the links first: the gateways lie on them.
    for (const plat::Route& r : {
             Row("192.168.1.0", 24, nullptr, 2, 0, kMain, plat::kRouteTypeUnicast, "192.168.1.5"),
             Row("172.20.0.0", 16, nullptr, 3, 0, kMain),
             Row("198.18.0.0", 16, nullptr, 7, 0, kMain, plat::kRouteTypeUnicast, "198.18.0.3"),
         })
        ASSERT_EQ(0, fake.Add(r, false));
    for (const plat::Route& r : {
             Row("0.0.0.0", 0, "192.168.1.1", 2, 100, kMain),
             Row("10.0.0.0", 8, "192.168.1.1", 2, 30, kMain),
             Row("10.64.0.0", 10, "192.168.1.1", 2, 30, kMain),
             Row("100.64.0.0", 10, "172.20.0.1", 3, 5, kMain),
             Row("203.0.113.0", 24, "198.18.0.9", 7, 5, kMain),
             Row("192.168.1.5", 32, nullptr, 2, 0, kLocal, plat::kRouteTypeLocal, "192.168.1.5"),
             Row("255.255.255.255", 32, nullptr, 2, 0, kLocal, plat::kRouteTypeBroadcast, "192.168.1.5"),
         })
        ASSERT_EQ(0, fake.Add(r, false));
    t.ReadAllRoutTableToDrivert();

    EXPECT_EQ(Ip("192.168.1.5"), t.LookupAddress(Ip("10.1.1.1")));
    EXPECT_EQ(Ip("192.168.1.5"), t.LookupAddress(Ip("192.168.1.77")));
    EXPECT_EQ(Ip("172.20.0.2"), t.LookupAddress(Ip("172.20.9.9")));
    EXPECT_EQ(Ip("172.20.0.2"), t.LookupAddress(Ip("100.64.0.1")));
    EXPECT_EQ(Ip("198.18.0.3"), t.LookupAddress(Ip("198.18.0.200")));  // on the link: its source
    EXPECT_EQ(ROUTE_KEY_NONE, t.LookupAddress(Ip("203.0.113.5")));     // its adapter has no address
    EXPECT_EQ(IP_STATU_NODE, t.GetIpStatus(Ip("8.8.8.8")));            // only the default route covers it
    EXPECT_EQ(1, adapters.lookups[2]);                                 // once per interface
    EXPECT_EQ(1, adapters.lookups[7]);
    ASSERT_EQ(1u, t.Entries(Ip("10.64.0.0"), Mask(10)).size());
    EXPECT_EQ(30u, t.Entries(Ip("10.64.0.0"), Mask(10))[0].nMetric);

    // An unreadable table changes nothing.
    CMyRouteTable empty;
    fake.SetHook([](plat::FakeRouteTable::Op, const plat::Route&) { return -EPERM; });
    empty.ReadAllRoutTableToDrivert();
    EXPECT_EQ(ROUTE_KEY_NONE, empty.LookupAddress(Ip("10.1.1.1")));
    CqelRoute::GetInstance()->SetRouteTable(nullptr);
    CqelRoute::GetInstance()->SetAdapters(nullptr);
}

}  // namespace
