// The default-area probe with its built-in resolver list, and the local
// address of the hello, each in a network namespace of the test's own:
//
//   area:    +------------------- own network namespace -------------------+
//            | lo up: 127.0.0.1, 8.8.8.8/32, 114.114.114.114/32,             |
//            |        223.5.5.5/32, 119.29.29.29/32                          |
//            | a responder on port 53 of each; the probe with the built-in   |
//            | list. No other interface, no route out: nothing leaves.       |
//            +---------------------------------------------------------------+
//
//   address: +------------------- own network namespace -------------------+
//            | lo up 127.0.0.1                                               |
//            | v0 up 10.9.0.5/24  <-veth->  v1 up, IPv6 fd00:9::1/64 only    |
//            | v2 down 10.9.1.1/24 <-veth-> v3 down                          |
//            +---------------------------------------------------------------+
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxAddr.h"
#include "plat/socket.h"
#include "service/ClientConstants.h"
#include "service/ClientInfo.h"
#include "service/ProcConfig.h"
#include "tests/netns/netns_util.h"

namespace {

// ---- area -----------------------------------------------------------------------

// Answers the probe from the built-in resolvers: once each has the query,
// `first` answers, and 50 ms later all the others. 0 when all went well.
int ProbeWithBuiltInList(int first, const char* expected) {
    const char* addrs[4] = {"8.8.8.8", "114.114.114.114", "223.5.5.5", "119.29.29.29"};
    int fds[4];
    for (int i = 0; i < 4; ++i) {
        if (plat::OpenSocket(AF_INET, SOCK_DGRAM, 0, &fds[i]) != 0) return 10;
        sockaddr_in a;
        SetSockAddr(&a, HostToIp(addrs[i]), 53);
        if (plat::Bind(fds[i], a) != 0) return 11;
    }
    unsetenv(kx::kAreaResolversEnv);
    ClearAreaResolvers();
    int queries = 0;
    std::thread responders([&] {
        sockaddr_in prober{};
        for (int i = 0; i < 4; ++i) {
            char buf[512];
            if (plat::WaitReadable(fds[i], 10000) <= 0) return;
            if (plat::RecvFrom(fds[i], buf, sizeof buf, &prober, false) > 0) ++queries;
        }
        plat::SendTo(fds[first], "a", 1, prober, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < 4; ++i)
            if (i != first) plat::SendTo(fds[i], "a", 1, prober, false);
    });
    const CKxStringA area = CProcConfig::GetDefaultArea("zz");
    responders.join();
    for (int fd : fds) plat::CloseSocket(fd);
    if (queries != 4) return 12;
    return area == expected ? 0 : 13;
}

TEST(NetnsArea, BuiltInResolversOnTheLoopbackOfANamespace) {
    VELMIO_NETNS_OR_SKIP();
    for (const char* a : {"8.8.8.8/32", "114.114.114.114/32", "223.5.5.5/32", "119.29.29.29/32"})
        ASSERT_EQ(netns::Ip({"addr", "add", a, "dev", "lo"}), 0) << a;
    EXPECT_EQ(ProbeWithBuiltInList(1, "cn"), 0);
    EXPECT_EQ(ProbeWithBuiltInList(0, "un"), 0);
}

// ---- local address -----------------------------------------------------------------

TEST(NetnsLocalIp, FirstUpNonLoopbackIPv4) {
    VELMIO_NETNS_OR_SKIP();
    const std::vector<std::vector<std::string>> setup = {
        {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"link", "add", "v2", "type", "veth", "peer", "name", "v3"},
        {"addr", "add", "10.9.1.1/24", "dev", "v2"},
        {"addr", "add", "10.9.0.5/24", "dev", "v0"},
        {"-6", "addr", "add", "fd00:9::1/64", "dev", "v1", "nodad"},
        {"link", "set", "v0", "up"},
        {"link", "set", "v1", "up"},
    };
    for (const auto& args : setup) ASSERT_EQ(netns::Ip(args), 0) << args[0] << " " << args[1];
    EXPECT_EQ(GetLocalIp(0), inet_addr("10.9.0.5"));
    EXPECT_EQ(GetLocalIp(1), 0u);  // not v1's IPv6, not the down v2, not lo
}

}  // namespace
