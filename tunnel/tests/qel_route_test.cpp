// The route code over the in-memory table: single routes and their refusals,
// the best default route, host routes, relay definitions, the home-region
// routes with their marker, and the clean-up of our routes.
#include "tunnel/QelRoute.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tunnel/MyRouteTable.h"
#include "tunnel/mklists/ListWriter.h"
#include "plat/file.h"
#include "plat/tests/route_util.h"

namespace {

using Op = plat::FakeRouteTable::Op;

using routetest::Ip;
using routetest::MakeRoute;

constexpr int kEth = 2;   // 192.168.1.0/24, default via .1 metric 100
constexpr int kWlan = 3;  // 10.20.0.0/16
constexpr int kTun = 9;   // the tunnel's device

class FakeAdapters : public IRouteAdapters {
public:
    uint32_t FirstIpv4(int nIndex) override { return nIndex == kEth ? Ip("192.168.1.5") : 0; }
    int IndexByName(const char* pszName) override { return CompareNoCase(pszName, "eth0") == 0 ? kEth : -1; }
};

class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i : {kEth, kWlan, kTun}) fake.AddLink(i);
        ASSERT_EQ(0,
                  fake.Add(MakeRoute("192.168.1.0", 24, nullptr, kEth, 0, plat::kRouteProtoKernel), false));
        ASSERT_EQ(0, fake.Add(MakeRoute("10.20.0.0", 16, nullptr, kWlan, 0, plat::kRouteProtoKernel), false));
        ASSERT_EQ(
            0, fake.Add(MakeRoute("0.0.0.0", 0, "192.168.1.1", kEth, 100, plat::kRouteProtoStatic), false));
        route->SetRouteTable(&fake);
        route->SetAdapters(&adapters);
        home = std::filesystem::temp_directory_path() / ("velmio-route-" + std::to_string(getpid()));
        std::filesystem::create_directories(home / "mem");
        setenv("VELMIO_HOME", (home.string() + "/").c_str(), 1);
        setenv("VELMIO_MEM_DIR", (home / "mem").c_str(), 1);
    }
    void TearDown() override {
        route->SetRouteTable(nullptr);
        route->SetAdapters(nullptr);
        route->SetDrivertMode(false);
        unsetenv("VELMIO_HOME");
        unsetenv("VELMIO_MEM_DIR");
        std::filesystem::remove_all(home);
    }

    // Our own region list of blocks (host order address, length).
    void RegionList(std::vector<std::pair<uint32_t, int>> blocks, size_t extraBytes = 0) {
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(mklists::BuildRegionBlocks(blocks, &bytes, &error)) << error;
        bytes.resize(bytes.size() + extraBytes, 0xAB);
        std::ofstream(home / "mem" / "106", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::path Marker() { return home / "route_china_add.txt"; }

    std::vector<plat::Route> Ours() {
        std::vector<plat::Route> out;
        for (const plat::Route& r : fake.Routes())
            if (r.protocol == VELMIO_ROUTE_PROTOCOL) out.push_back(r);
        return out;
    }
    const plat::Route* Find(const char* dst, int len, uint8_t proto = VELMIO_ROUTE_PROTOCOL) {
        static plat::Route found;
        for (const plat::Route& r : fake.Routes())
            if (r.dst == Ip(dst) && r.length == len && r.protocol == proto) return &(found = r);
        return nullptr;
    }

    plat::FakeRouteTable fake;
    FakeAdapters adapters;
    CqelRoute* route = CqelRoute::GetInstance();
    std::filesystem::path home;
};

TEST_F(Routes, OurProtocolNumberIsFixed) {
    EXPECT_EQ(118, VELMIO_ROUTE_PROTOCOL);
    EXPECT_EQ(std::u16string(u"route_china_add.txt"), ROUTE_CHINA_MARKER);
}

TEST_F(Routes, AddRouteBranches) {
    // No adapter: nothing reaches the table.
    EXPECT_FALSE(route->AddRoute(Ip("10.1.0.0"), Ip("255.255.0.0"), Ip("192.168.1.1"), -1));
    EXPECT_EQ(3, fake.Calls(Op::kAdd));  // SetUp's three

    // Host bits: warned, then refused by the kernel.
    EXPECT_FALSE(route->AddRoute(Ip("10.1.0.1"), Ip("255.255.0.0"), Ip("192.168.1.1"), kEth));
    EXPECT_EQ(nullptr, Find("10.1.0.1", 16));

    ASSERT_TRUE(route->AddRoute(Ip("10.1.0.0"), Ip("255.255.0.0"), Ip("192.168.1.1"), kEth));
    const plat::Route* r = Find("10.1.0.0", 16);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(Ip("192.168.1.1"), r->gateway);
    EXPECT_EQ(kEth, r->ifindex);
    EXPECT_EQ(1u, r->metric);
    EXPECT_TRUE(
        route->AddRoute(Ip("10.1.0.0"), Ip("255.255.0.0"), Ip("192.168.1.1"), kEth));  // exists: added

    // A gateway the interface cannot reach: once more on the link itself.
    int before = fake.Calls(Op::kAdd);
    ASSERT_TRUE(route->AddRoute(Ip("10.2.0.0"), Ip("255.255.0.0"), Ip("172.16.0.1"), kTun));
    EXPECT_EQ(before + 2, fake.Calls(Op::kAdd));
    r = Find("10.2.0.0", 16);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, r->gateway);
    EXPECT_EQ(kTun, r->ifindex);
    EXPECT_EQ(plat::kRouteScopeLink, r->scope);

    // Any other refusal fails at once; a missing right is named.
    fake.SetHook([](Op op, const plat::Route&) { return op == Op::kAdd ? -EPERM : 0; });
    before = fake.Calls(Op::kAdd);
    EXPECT_FALSE(route->AddRoute(Ip("10.3.0.0"), Ip("255.255.0.0"), Ip("192.168.1.1"), kEth));
    EXPECT_EQ(before + 1, fake.Calls(Op::kAdd));
    std::ifstream log(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "error_log.log",
                      std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>()), text;
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
        if (raw[i + 1] == 0) text += raw[i];
    EXPECT_NE(std::string::npos, text.find("needs CAP_NET_ADMIN"));
}

TEST_F(Routes, BestDefaultRoute) {
    std::vector<plat::Route> rows = {
        MakeRoute("0.0.0.0", 0, "10.0.0.1", kEth, 25, plat::kRouteProtoStatic),
        MakeRoute("10.0.0.0", 8, "10.0.0.1", kEth, 1, plat::kRouteProtoStatic),
        MakeRoute("0.0.0.0", 0, "10.0.0.2", kEth, 10, plat::kRouteProtoStatic),
        MakeRoute("0.0.0.0", 0, "10.0.0.3", kEth, 10, plat::kRouteProtoStatic),
        MakeRoute("0.0.0.0", 0, "10.0.0.4", kTun, 0, VELMIO_ROUTE_PROTOCOL),  // the tunnel's own
    };
    const plat::Route* best = CqelRoute::GetBestRoute(rows);
    ASSERT_NE(nullptr, best);
    EXPECT_EQ(Ip("10.0.0.2"), best->gateway);  // 10 below 25; the first of two tens
    rows.erase(rows.begin() + 2, rows.begin() + 4);
    EXPECT_EQ(Ip("10.0.0.1"), CqelRoute::GetBestRoute(rows)->gateway);
    rows.erase(rows.begin());
    EXPECT_EQ(nullptr, CqelRoute::GetBestRoute(rows));

    EXPECT_EQ(Ip("192.168.1.5"), route->GetBestRouteIp());
    fake.SetHook([](Op op, const plat::Route&) { return op == Op::kDump ? -ENOBUFS : 0; });
    EXPECT_EQ(0u, route->GetBestRouteIp());
}

TEST_F(Routes, HostRouteCopiesTheDefaultRow) {
    plat::Route def = *Find("0.0.0.0", 0, plat::kRouteProtoStatic);
    def.prefsrc = Ip("192.168.1.5");
    ASSERT_EQ(0, fake.Add(def, true));
    ASSERT_TRUE(route->AddHostRoute(Ip("203.0.113.7")));
    const plat::Route* r = Find("203.0.113.7", 32);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(Ip("192.168.1.1"), r->gateway);
    EXPECT_EQ(kEth, r->ifindex);
    EXPECT_EQ(100u, r->metric);
    EXPECT_EQ(Ip("192.168.1.5"), r->prefsrc);
    EXPECT_TRUE(route->AddHostRoute(Ip("203.0.113.7")));  // exists
    EXPECT_FALSE(route->AddHostRoute(0));

    // The copy refused: AddRoute through the row's gateway, metric 1.
    fake.SetHook([](Op op, const plat::Route& r) { return op == Op::kAdd && r.metric == 100 ? -EINVAL : 0; });
    ASSERT_TRUE(route->AddHostRoute(Ip("203.0.113.8")));
    EXPECT_EQ(1u, Find("203.0.113.8", 32)->metric);

    // No default route: no host route.
    fake.SetHook(nullptr);
    plat::Route del;
    del.length = 0;
    ASSERT_EQ(0, fake.Delete(del));
    EXPECT_FALSE(route->AddHostRoute(Ip("203.0.113.9")));
}

TEST_F(Routes, RelayDefinitionsOncePerAddressAndNoneInPacketFilterMode) {
    CKxAutoReleaseT<CQelRouteDef> a, b, c;
    GetRelayRouteDef(Ip("198.51.100.1"), a);
    int adds = fake.Calls(Op::kAdd);
    GetRelayRouteDef(Ip("198.51.100.1"), b);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(adds, fake.Calls(Op::kAdd));
    EXPECT_NE(nullptr, Find("198.51.100.1", 32));

    route->SetDrivertMode(true);
    GetRelayRouteDef(Ip("198.51.100.2"), c);
    EXPECT_EQ(nullptr, Find("198.51.100.2", 32));
    ASSERT_TRUE(c->AddHostRoute());  // in either mode
    EXPECT_NE(nullptr, Find("198.51.100.2", 32));

    // Through the relay connections' seam: renewed on every connect.
    CRelayHostRoutes hosts;
    CKxAutoReleaseT<CKxRef> held = hosts.HoldHostRoute(Ip("198.51.100.3"));
    EXPECT_TRUE(held);
    EXPECT_NE(nullptr, Find("198.51.100.3", 32));
    // A relay on loopback needs no route.
    route->SetDrivertMode(false);
    EXPECT_TRUE(hosts.HoldHostRoute(Ip("127.0.0.1")));
    EXPECT_EQ(nullptr, Find("127.0.0.1", 32));
}

TEST_F(Routes, HostRouteThroughAnotherGatewayIsReplaced) {
    CRelayHostRoutes hosts;
    hosts.HoldHostRoute(Ip("198.51.100.9"));
    ASSERT_EQ(Ip("192.168.1.1"), Find("198.51.100.9", 32)->gateway);

    // The network changes: the default route moves to the other link.
    plat::Route del;
    ASSERT_EQ(0, fake.Delete(del));
    ASSERT_EQ(0, fake.Add(MakeRoute("0.0.0.0", 0, "10.20.0.1", kWlan, 600, plat::kRouteProtoStatic), false));
    hosts.HoldHostRoute(Ip("198.51.100.9"));
    auto ours = Ours();
    ASSERT_EQ(1u, ours.size());
    EXPECT_EQ(Ip("10.20.0.1"), ours[0].gateway);
    EXPECT_EQ(kWlan, ours[0].ifindex);

    int adds = fake.Calls(Op::kAdd);
    hosts.HoldHostRoute(Ip("198.51.100.9"));  // already right: untouched
    EXPECT_EQ(adds, fake.Calls(Op::kAdd));
}

TEST_F(Routes, DelRouteAndInterfaceRoutes) {
    plat::Route user = MakeRoute("10.5.0.0", 16, "192.168.1.1", kEth, 5, plat::kRouteProtoStatic);
    ASSERT_EQ(0, fake.Add(user, false));
    ASSERT_TRUE(route->AddRoute(Ip("10.5.0.0"), Ip("255.255.0.0"), Ip("192.168.1.1"), kEth));
    EXPECT_TRUE(route->DelRoute(Ip("10.5.0.0"), Ip("255.255.0.0"), Ip("192.168.1.1"), kEth));
    EXPECT_NE(nullptr, Find("10.5.0.0", 16, plat::kRouteProtoStatic));  // the user's stays
    EXPECT_EQ(nullptr, Find("10.5.0.0", 16));
    EXPECT_TRUE(
        route->DelRoute(Ip("10.5.0.0"), Ip("255.255.0.0"), Ip("192.168.1.1"), kEth));  // gone: deleted
    EXPECT_FALSE(route->DelRoute(Ip("10.5.0.0"), Ip("255.255.0.0"), 0, -1));
    fake.SetHook([](Op op, const plat::Route&) { return op == Op::kDelete ? -EPERM : 0; });
    EXPECT_FALSE(route->DelRoute(Ip("10.5.0.0"), Ip("255.255.0.0"), 0, kEth));
    fake.SetHook(nullptr);

    ASSERT_EQ(0, fake.SetPointToPoint(kTun, Ip("10.8.0.2"), Ip("10.8.0.1")));
    ASSERT_TRUE(route->AddRoute(0, 0, Ip("10.8.0.1"), kTun));
    ASSERT_TRUE(route->AddRoute(Ip("10.9.0.0"), Ip("255.255.0.0"), 0, kTun));
    route->DelInterfaceRoutes(kTun);
    int left = 0;
    for (const plat::Route& r : fake.Routes())
        if (r.ifindex == kTun) {
            ++left;
            EXPECT_EQ(plat::kRouteProtoKernel, r.protocol);
        }
    EXPECT_EQ(1, left);
}

TEST_F(Routes, RegionRoutesOncePerProcessWithMarker) {
    RegionList({{0x01000100, 24}, {0x01000800, 21}, {0x3A000000, 8}});
    CMyRouteTable t;
    EXPECT_EQ(IP_STATU_NODE, t.GetIpStatus(Ip("58.1.2.3")));
    t.WriteChinaRoute(false);
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip("58.1.2.3")));  // asked before: answered anew
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip("1.0.9.9")));
    ASSERT_EQ(3u, Ours().size());
    const plat::Route* r = Find("1.0.8.0", 21);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(Ip("192.168.1.1"), r->gateway);
    EXPECT_EQ(kEth, r->ifindex);
    ASSERT_EQ(0u, t.Entries(Ip("58.0.0.0"), Ip("255.0.0.0")).at(0).nKey);
    EXPECT_EQ(REGION_ROUTE_METRIC, t.Entries(Ip("58.0.0.0"), Ip("255.0.0.0")).at(0).nMetric);
    std::ifstream in(Marker(), std::ios::binary);
    std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("yes", marker);

    int adds = fake.Calls(Op::kAdd);
    t.WriteChinaRoute(false);
    EXPECT_EQ(adds, fake.Calls(Op::kAdd));

    // A user's route of the same prefix through another gateway stays.
    plat::Route user = MakeRoute("58.0.0.0", 8, "10.20.0.1", kWlan, 50, plat::kRouteProtoStatic);
    ASSERT_EQ(0, fake.Add(user, false));
    // The default route changed meanwhile: ours go all the same.
    plat::Route del;
    ASSERT_EQ(0, fake.Delete(del));
    t.DeleteChinaRoute(false);
    EXPECT_TRUE(Ours().empty());
    EXPECT_NE(nullptr, Find("58.0.0.0", 8, plat::kRouteProtoStatic));
    EXPECT_FALSE(std::filesystem::exists(Marker()));
}

TEST_F(Routes, TheMarkerDoesNotFollowALink) {
    // A product folder of a user whom a root tunnel serves: a link in the
    // marker's place must not make root write where it points.
    RegionList({{0x01000100, 24}});
    const std::filesystem::path target = home / "precious";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, Marker());
    CMyRouteTable t;
    t.WriteChinaRoute(false);
    EXPECT_EQ(1u, Ours().size());
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ("keep", std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    t.DeleteChinaRoute(false);
    EXPECT_TRUE(Ours().empty());
    EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(Routes, AServedUsersFolderSwappedForALinkGetsNoMarkerAndLosesNone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
    // A root tunnel serving user 65534 in that user's product folder; the
    // user then moves the folder aside and puts a link to root's folder in
    // its place.
    RegionList({{0x01000100, 24}});
    const std::filesystem::path user = home / "user", rootDir = home / "root";
    std::filesystem::create_directories(user);
    std::filesystem::create_directories(rootDir);
    ASSERT_EQ(0, chown(user.c_str(), 65534, 65534));
    setenv("VELMIO_HOME", (user.string() + "/").c_str(), 1);
    plat::SetFolderOwner(65534);
    struct OwnAgain {
        ~OwnAgain() { plat::SetFolderOwner(0xFFFFFFFF); }
    } ownAgain;
    std::filesystem::rename(user, home / "user.real");
    std::filesystem::create_symlink(rootDir, user);
    CMyRouteTable t;
    t.WriteChinaRoute(false);
    EXPECT_EQ(1u, Ours().size());
    EXPECT_FALSE(std::filesystem::exists(rootDir / "route_china_add.txt"));
    // Neither the end nor the next start's clean-up removes root's file of
    // that name.
    std::ofstream(rootDir / "route_china_add.txt") << "root's";
    t.DeleteChinaRoute(false);
    CleanUpOwnRoutes();
    EXPECT_TRUE(Ours().empty());
    EXPECT_TRUE(std::filesystem::exists(rootDir / "route_china_add.txt"));
}

TEST_F(Routes, RegionRoutesInPacketFilterModeFillTheTableOnly) {
    RegionList({{0x01000100, 24}, {0x3A000000, 8}}, 5);  // a partial record at the end
    CMyRouteTable t;
    int adds = fake.Calls(Op::kAdd), dumps = fake.Calls(Op::kDump);
    t.WriteChinaRoute(true);
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip("1.0.1.1")));
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip("58.9.9.9")));
    EXPECT_EQ(adds, fake.Calls(Op::kAdd));
    EXPECT_EQ(dumps, fake.Calls(Op::kDump));
    EXPECT_FALSE(std::filesystem::exists(Marker()));
    t.DeleteChinaRoute(true);
    EXPECT_EQ(0, fake.Calls(Op::kDelete));
}

TEST_F(Routes, RegionDeleteNeedsAFlagOrAMarker) {
    RegionList({{0x01000100, 24}, {0x3A000000, 8}});
    CMyRouteTable fresh;
    fresh.DeleteChinaRoute(false);
    EXPECT_EQ(0, fake.Calls(Op::kDelete));

    // Left by a process that ended without its shutdown.
    ASSERT_EQ(0, fake.Add(MakeRoute("1.0.1.0", 24, "192.168.1.1", kEth, 100, VELMIO_ROUTE_PROTOCOL), false));
    ASSERT_EQ(0, fake.Add(MakeRoute("58.0.0.0", 8, "192.168.1.1", kEth, 100, VELMIO_ROUTE_PROTOCOL), false));
    std::ofstream(Marker()) << "yes";
    fresh.DeleteChinaRoute(false);
    EXPECT_TRUE(Ours().empty());
    EXPECT_FALSE(std::filesystem::exists(Marker()));
}

TEST_F(Routes, StartCleanUpLeavesOnlyTheUsersRoutes) {
    std::vector<plat::Route> before = fake.Routes();
    ASSERT_EQ(0, fake.Add(MakeRoute("1.0.1.0", 24, "192.168.1.1", kEth, 100, VELMIO_ROUTE_PROTOCOL), false));
    ASSERT_EQ(
        0, fake.Add(MakeRoute("198.51.100.1", 32, "192.168.1.1", kEth, 100, VELMIO_ROUTE_PROTOCOL), false));
    ASSERT_EQ(0, fake.Add(MakeRoute("0.0.0.0", 0, nullptr, kTun, 0, VELMIO_ROUTE_PROTOCOL), false));
    std::ofstream(Marker()) << "yes";
    EXPECT_EQ(3, CleanUpOwnRoutes());
    EXPECT_EQ(before, fake.Routes());
    EXPECT_FALSE(std::filesystem::exists(Marker()));

    // A table that cannot be read keeps the marker for the next try.
    std::ofstream(Marker()) << "yes";
    fake.SetHook([](Op op, const plat::Route&) { return op == Op::kDeleteProtocol ? -EPERM : 0; });
    EXPECT_EQ(-1, CleanUpOwnRoutes());
    EXPECT_TRUE(std::filesystem::exists(Marker()));
}

TEST_F(Routes, AdapterLookupsAndErrorTexts) {
    EXPECT_EQ(kEth, GetAdapterIndexByGuid("ETH0"));
    EXPECT_EQ(-1, GetAdapterIndexByGuid("wlan9"));
    EXPECT_EQ(0, CompareNoCase("Tun-Velmio", "tun-VELMIO"));
    EXPECT_NE(0, CompareNoCase("tun", "tun0"));
    EXPECT_EQ(std::u16string(u"Error:2 No such file or directory"), FormatErrorText(2).c_str());
    std::vector<AdapterInfo*> holder;
    EXPECT_EQ(nullptr, FindAdapterInfoByIndex(TUN_ADAPTER_INDEX_INVALID, holder));
    DeleteAdapterInfos(holder);
}

}  // namespace
