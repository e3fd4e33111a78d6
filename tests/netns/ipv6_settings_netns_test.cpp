// The tunnel's IPv6 setting on a real interface: a static address survives
// the setting's round trip, also when the process that turned IPv6 off was
// killed.
//
//   own namespace:  v0 (up, fd00::1/64 static) <-veth-> v1
//
// /proc/sys/net shows the namespace of the process reading it, so the
// setting written is v0's in the test's own namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plat/ipv6.h"
#include "tests/netns/netns_util.h"
#include "tunnel/SetDns.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

bool Has(const Strings& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

class Ipv6Netns : public ::testing::Test {
protected:
    void SetUp() override {
        VELMIO_NETNS_OR_SKIP();
        ASSERT_EQ(netns::Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}), 0);
        ASSERT_EQ(netns::Ip({"link", "set", "v0", "up"}), 0);
        ASSERT_EQ(netns::Ip({"-6", "addr", "add", "fd00::1/64", "dev", "v0", "nodad"}), 0);
        std::string tmpl = (fs::temp_directory_path() / "ipv6ns.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl + "/";
        m_env.productDir = m_dir;
        m_env.resolvConf = m_dir + "resolv.conf";
        m_env.fnBestRoute = [](uint32_t* ip, std::string* name) {
            *ip = 0;
            *name = "v0";
        };
        m_env.fnFlush = [] {};
        CSetDns::SetEnv(&m_env);
    }
    void TearDown() override {
        CSetDns::SetEnv(nullptr);
        std::error_code ec;
        if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    }
    std::string Setting() const { return Slurp("/proc/sys/net/ipv6/conf/v0/disable_ipv6"); }
    Strings Addrs() const {
        Strings a;
        EXPECT_EQ(plat::ListPermanentIpv6("v0", &a), 0);
        return a;
    }

    std::string m_dir;
    SetDnsEnv m_env;
};

TEST_F(Ipv6Netns, StaticAddressAndSettingComeBack) {
    ASSERT_TRUE(Has(Addrs(), "fd00::1/64"));
    EXPECT_EQ(CSetDns::SaveAndDisableIpv6Binding(), 1);
    EXPECT_EQ(Setting(), "1");
    EXPECT_TRUE(Addrs().empty());
    CSetDns::RestoreIpv6Binding();
    EXPECT_EQ(Setting(), "0");
    EXPECT_TRUE(Has(Addrs(), "fd00::1/64"));
    EXPECT_FALSE(fs::exists(m_dir + kIpv6ConfigFile));
    // Adding an address that is there already is no failure.
    EXPECT_EQ(plat::AddIpv6Address("v0", "fd00::1/64"), 0);
    EXPECT_EQ(plat::AddIpv6Address("v0", "fd00::1/129"), -EINVAL);
    EXPECT_EQ(plat::AddIpv6Address("../v0", "fd00::1/64"), -EINVAL);
}

TEST_F(Ipv6Netns, KilledProcessLeavesWhatTheNextOneRestores) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CSetDns::SaveAndDisableIpv6Binding();
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(Setting(), "1");
    EXPECT_TRUE(Addrs().empty());
    // As the main process does at its start.
    CSetDns::ResetDNSConfig();
    EXPECT_EQ(Setting(), "0");
    EXPECT_TRUE(Has(Addrs(), "fd00::1/64"));
}

}  // namespace
