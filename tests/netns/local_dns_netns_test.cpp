// The machine's side of the network as the tunnel process's threads share it
// (CLocalDnsInfo), read from the kernel in namespaces of the test's own:
//
//   +------- own network and mount namespaces, sysfs mounted anew -------+
//   | lo up                                                              |
//   | va 10.77.0.2/24  <== veth ==>  vb                                  |
//   | default via 10.77.0.1 dev va                                       |
//   | resolv.conf (a temporary file): 10.203.0.53, 10.203.0.54           |
//   +--------------------------------------------------------------------+
//
// No packet is sent. Both namespaces end with the test's process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxDns.h"
#include "tests/netns/netns_util.h"

namespace {

namespace fs = std::filesystem;

uint32_t Ip(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

class LocalDnsNetns : public ::testing::Test {
protected:
    void SetUp() override {
        VELMIO_NETNS_SYSFS_OR_SKIP();
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
                 {"link", "set", "va", "up"},
                 {"link", "set", "vb", "up"},
                 {"addr", "add", "10.77.0.2/24", "dev", "va"},
                 {"route", "add", "default", "via", "10.77.0.1", "dev", "va"},
             })
            ASSERT_EQ(netns::Ip(args), 0) << args[0] << " " << args[1] << " " << args[2];
        std::string tmpl = (fs::temp_directory_path() / "localdns.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl + "/";
        std::ofstream(m_dir + "resolv.conf") << "nameserver 10.203.0.53\nnameserver 10.203.0.54\n";
        setenv("VELMIO_RESOLV_CONF", (m_dir + "resolv.conf").c_str(), 1);
        setenv("VELMIO_HOME", m_dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VELMIO_RESOLV_CONF");
        unsetenv("VELMIO_HOME");
        std::error_code ec;
        if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    }

    std::string m_dir;
};

// The device's thread and the DNS relay's refresh at once when the tunnel
// comes up, and the relay reads the servers right after its own refresh: a
// reader at any moment must find them, never a value cleared by a refresh
// in progress.
TEST_F(LocalDnsNetns, RefreshesOnSeveralThreadsNeverShowTheServersCleared) {
    CLocalDnsInfo* info = CLocalDnsInfo::GetInstance();
    info->Refresh();
    ASSERT_EQ(info->GetLocalIp().load(), Ip("10.77.0.2"));
    ASSERT_EQ(info->GetDns1().load(), Ip("10.203.0.53"));
    ASSERT_EQ(info->GetDns2().load(), Ip("10.203.0.54"));

    constexpr int kRounds = 200;
    std::atomic<int> running{3};
    std::atomic<int> cleared{0};
    std::atomic<long> reads{0};
    auto check = [&] {
        reads.fetch_add(1);
        if (info->GetDns1().load() != Ip("10.203.0.53") || info->GetDns2().load() != Ip("10.203.0.54"))
            cleared.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                info->Refresh();
                check();
            }
            running.fetch_sub(1);
        });
    threads.emplace_back([&] {
        while (running.load() > 0) check();
    });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(cleared.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(info->GetLocalIp().load(), Ip("10.77.0.2"));
}

}  // namespace
