// The tunnel's route code against the kernel, in a namespace of the test's
// own:
//
//   +------------------- own network namespace --------------------+
//   | lo up                                                        |
//   | vt0 10.78.0.1/24  <== veth ==>  vt1 (up, no address)         |
//   | default via 10.78.0.254 dev vt0 metric 100 proto static      |
//   | 1.0.1.0/24 via 10.78.0.253 dev vt0 metric 7 proto static     |
//   |   (a user's route of a home-region prefix)                   |
//   +--------------------------------------------------------------+
//
// No packet is sent; only the table changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/netns/netns_util.h"
#include "tunnel/MyRouteTable.h"
#include "tunnel/QelRoute.h"
#include "plat/tests/route_util.h"

namespace {

using routetest::Ip;
using routetest::MakeRoute;

class TunnelRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        VELMIO_NETNS_OR_SKIP();
        for (auto args : std::vector<std::vector<std::string>>{
                 {"link", "add", "vt0", "type", "veth", "peer", "name", "vt1"},
                 {"addr", "add", "10.78.0.1/24", "dev", "vt0"},
                 {"link", "set", "vt0", "up"},
                 {"link", "set", "vt1", "up"},
                 {"route", "add", "default", "via", "10.78.0.254", "dev", "vt0", "metric", "100", "proto",
                  "static"},
                 {"route", "add", "1.0.1.0/24", "via", "10.78.0.253", "dev", "vt0", "metric", "7", "proto",
                  "static"},
             })
            ASSERT_EQ(0, netns::Ip(args)) << args[0] << " " << args[1] << " " << args[2];
        home = std::filesystem::temp_directory_path() / ("velmio-netns-" + std::to_string(getpid()));
        std::filesystem::create_directories(home);
        setenv("VELMIO_HOME", (home.string() + "/").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VELMIO_HOME");
        if (!home.empty()) std::filesystem::remove_all(home);
    }

    std::vector<plat::Route> Main() {
        std::vector<plat::Route> all;
        EXPECT_EQ(0, plat::SystemRoutes().Dump(plat::kRouteTableMain, &all));
        return all;
    }
    int Ours() {
        auto all = Main();
        return static_cast<int>(std::count_if(all.begin(), all.end(),
                                              [](auto& r) { return r.protocol == VELMIO_ROUTE_PROTOCOL; }));
    }
    std::filesystem::path Marker() { return home / "route_china_add.txt"; }

    std::filesystem::path home;
};

TEST_F(TunnelRoutes, RegionRoutesInAndOut) {
    auto before = Main();
    CKxMemBuffer list;
    LoadChinaIpList(list);
    const int nRecords = list.GetSize() / 8;
    ASSERT_GT(nRecords, 6000);

    CMyRouteTable t;
    t.WriteChinaRoute(false);
    EXPECT_EQ(nRecords, Ours());
    EXPECT_TRUE(std::filesystem::exists(Marker()));
    plat::Route hit;
    ASSERT_EQ(0, plat::SystemRoutes().Lookup(Ip("1.0.2.9"), &hit));
    EXPECT_EQ(VELMIO_ROUTE_PROTOCOL, hit.protocol);
    EXPECT_EQ(Ip("10.78.0.254"), hit.gateway);
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip("1.0.2.9")));

    t.DeleteChinaRoute(false);
    EXPECT_EQ(0, Ours());
    EXPECT_EQ(before, Main());  // the user's 1.0.1.0/24 among them
    EXPECT_FALSE(std::filesystem::exists(Marker()));
}

TEST_F(TunnelRoutes, AdaptersOfTheNamespace) {
    EXPECT_EQ(netns::IfIndex("vt0"), GetAdapterIndexByGuid("vt0"));
    EXPECT_EQ(-1, GetAdapterIndexByGuid("vt9"));
    EXPECT_EQ(Ip("10.78.0.1"), CqelRoute::GetInstance()->GetBestRouteIp());
    std::vector<AdapterInfo*> holder;
    EXPECT_EQ(nullptr, FindAdapterInfoByIndex(-1, holder));
    DeleteAdapterInfos(holder);

    // Packet-filter mode: the namespace's routes keyed by the local side.
    CMyRouteTable t;
    t.ReadAllRoutTableToDrivert();
    EXPECT_EQ(Ip("10.78.0.1"), t.LookupAddress(Ip("10.78.0.77")));  // on the link: its source
    EXPECT_EQ(Ip("10.78.0.1"), t.LookupAddress(Ip("1.0.1.1")));  // through a gateway: the adapter's address
    EXPECT_EQ(IP_STATU_NODE, t.GetIpStatus(Ip("8.8.8.8")));      // the default route is never entered
    EXPECT_EQ(IP_STATU_LOCAL, t.GetIpStatus(Ip("127.0.0.1")));   // the local table's loopback
}

TEST_F(TunnelRoutes, KilledProcessLeavesNothingAfterTheStartCleanUp) {
    auto before = Main();
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A tunnel process: relay host routes, a tunnel default route and
        // the home-region routes, then it waits to be killed.
        close(ready[0]);
        CRelayHostRoutes hosts;
        bool ok = true;
        for (const char* relay : {"203.0.113.10", "203.0.113.11", "198.51.100.7"})
            ok = ok && hosts.HoldHostRoute(Ip(relay)) && CqelRoute::GetInstance()->RenewHostRoute(Ip(relay));
        ok = ok &&
             CqelRoute::GetInstance()->AddRoute(Ip("10.99.0.0"), Ip("255.255.0.0"), 0, netns::IfIndex("vt1"));
        CMyRouteTable::GetInstance()->WriteChinaRoute(false);
        char c = ok ? '1' : '0';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    EXPECT_EQ('1', c);
    ASSERT_EQ(0, kill(child, SIGKILL));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));

    EXPECT_GT(Ours(), 6000);
    EXPECT_TRUE(std::filesystem::exists(Marker()));
    int n = CleanUpOwnRoutes();
    EXPECT_GT(n, 6000);
    EXPECT_EQ(before, Main());
    EXPECT_FALSE(std::filesystem::exists(Marker()));
}

}  // namespace
