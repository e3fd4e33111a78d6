// Adapter information and the machine id read from the kernel's own sysfs,
// routes and addresses, in namespaces of the test's own:
//
//   +------------- own network and mount namespaces, sysfs mounted anew -------------+
//   | lo up                                                                          |
//   | va 02:00:00:77:00:0a 10.77.0.2/24  <== veth ==>  vb 02:00:00:77:00:0b           |
//   | default via 10.77.0.9 dev va metric 70                                         |
//   | default via 10.77.0.1 dev va metric 30                                         |
//   | tn0: a tun device, 10.88.0.1/24                                                |
//   +--------------------------------------------------------------------------------+
//
// No packet is sent. Both namespaces end with the test's process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kxLib/kxAdapterInfo.h"
#include "service/MachineId.h"
#include "tests/netns/netns_util.h"

namespace {

void BuildTopology() {
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", "va", "address", "02:00:00:77:00:0a", "type", "veth", "peer", "name", "vb", "address",
         "02:00:00:77:00:0b"},
        {"link", "set", "va", "up"},
        {"link", "set", "vb", "up"},
        {"addr", "add", "10.77.0.2/24", "dev", "va"},
        {"route", "add", "default", "via", "10.77.0.9", "dev", "va", "metric", "70"},
        {"route", "add", "default", "via", "10.77.0.1", "dev", "va", "metric", "30"},
        {"tuntap", "add", "dev", "tn0", "mode", "tun"},
        {"addr", "add", "10.88.0.1/24", "dev", "tn0"},
    };
    for (const auto& s : steps) {
        std::string line;
        for (const auto& w : s) line += w + " ";
        ASSERT_EQ(netns::Ip(s), 0) << "ip " << line;
    }
}

TEST(NetifNetns, AdaptersFromTheKernel) {
    VELMIO_NETNS_SYSFS_OR_SKIP();
    ASSERT_NO_FATAL_FAILURE(BuildTopology());
    char path[] = "/tmp/resolv.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Remove {
        const char* p;
        ~Remove() { unlink(p); }
    } remove{path};
    std::ofstream(path) << "nameserver 10.77.0.1\n";
    plat::ResolverPaths resolv{path, "", ""};
    AdapterSources src;
    src.pResolv = &resolv;

    std::vector<AdapterInfo*> list;
    EnumNetAdapters(list, &src);
    const AdapterInfo* va = nullptr;
    std::vector<std::string> names;
    for (const AdapterInfo* a : list) {
        names.push_back(a->strName);
        if (a->strName == "va") va = a;
    }
    const int ia = netns::IfIndex("va"), ib = netns::IfIndex("vb");
    EXPECT_EQ(names,
              ia < ib ? (std::vector<std::string>{"va", "vb"}) : (std::vector<std::string>{"vb", "va"}));
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va->strIp, "10.77.0.2");
    EXPECT_EQ(va->strMask, "255.255.255.0");
    EXPECT_EQ(va->strBroadcast, "10.77.0.255");
    EXPECT_EQ(va->strGateway, "10.77.0.1");
    EXPECT_EQ(va->strDescription, "va");
    EXPECT_EQ(va->strInstanceId, std::to_string(ia));
    EXPECT_EQ(va->strDns, "10.77.0.1");

    uint32_t d1 = 0, d2 = 0;
    GetAdapterDnsServers(inet_addr("10.77.0.2"), d1, d2, &src);
    EXPECT_EQ(d1, inet_addr("10.77.0.1"));
    EXPECT_EQ(d2, inet_addr("10.77.0.1"));
    DeleteAdapterInfos(list);
}

TEST(NetifNetns, MachineIdIsTheLowerVethAddress) {
    VELMIO_NETNS_SYSFS_OR_SKIP();
    ASSERT_NO_FATAL_FAILURE(BuildTopology());
    SetMachineIdSources("/nonexistent/product_uuid", "");
    ResetMachineId();
    const char* want =
        netns::IfIndex("va") < netns::IfIndex("vb") ? "02-00-00-77-00-0A" : "02-00-00-77-00-0B";
    testing::internal::CaptureStdout();
    CKxStringW id = GetMachineId();
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(KxWideToUtf8(id.c_str()).c_str(), want);
}

}  // namespace
