// Tests of the tunnel's DNS and IPv6 settings on a temporary resolv.conf,
// product folder, /proc/sys and sysfs tree: nothing of the machine's own is
// read or written.
#include "tunnel/SetDns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kxLib/kxConstants.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxString.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxTea.h"
#include "plat/file.h"
#include "plat/ipv6.h"
#include "plat/paths.h"
#include "plat/resolver.h"
#include "plat/resolvers.h"
#include "plat/tests/netif_tree.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

uint32_t Ip(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Put(const std::string& path, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

class SetDnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "setdns.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl + "/";
        fs::create_directories(m_dir + "etc");
        fs::create_directories(m_dir + "home");
        m_env.resolvConf = m_dir + "etc/resolv.conf";
        m_env.productDir = m_dir + "home/";
        m_env.procSys = m_dir + "proc";
        m_env.netRoot = m_tree.netRoot();
        m_env.fnBestRoute = [this](uint32_t* ip, std::string* name) {
            *ip = Ip("192.168.1.20");
            *name = m_strBest;
        };
        m_env.fnListIpv6 = [this](const std::string& name, Strings* out) {
            *out = name == m_strBest ? m_vtAddrs6 : Strings();
            return 0;
        };
        m_env.fnAddIpv6 = [this](const std::string& name, const std::string& a) {
            m_vtAdded.push_back(name + " " + a);
            return 0;
        };
        m_env.fnFlush = [this] { ++m_nFlushes; };
        m_env.fnListAddrs = [this](std::vector<plat::IfAddr4>* out) {
            *out = m_vtAddrs4;
            return 0;
        };
        CSetDns::SetEnv(&m_env);
    }
    void TearDown() override {
        CSetDns::SetEnv(nullptr);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::string Conf() const { return m_env.resolvConf; }
    std::string Store() const { return m_env.productDir + kDnsResolvStoreFile; }
    std::string Config() const { return m_env.productDir + kDnsConfigFile; }
    std::string Ipv6Store() const { return m_env.productDir + kIpv6ConfigFile; }
    std::string Disable(const std::string& ifname) const {
        return m_env.procSys + "/net/ipv6/conf/" + ifname + "/disable_ipv6";
    }
    Strings Servers() const {
        Strings v4, v6;
        plat::ParseResolvConf(Slurp(Conf()), &v4, &v6);
        return v4;
    }
    bool Exists(const std::string& p) const { return fs::exists(fs::symlink_status(p)); }

    std::string m_dir;
    FakeNetTree m_tree;
    SetDnsEnv m_env;
    std::string m_strBest = "eth0";
    Strings m_vtAddrs6;
    Strings m_vtAdded;
    std::vector<plat::IfAddr4> m_vtAddrs4;
    int m_nFlushes = 0;
};

// ---- resolv.conf ------------------------------------------------------------

TEST_F(SetDnsTest, RegularFileComesBackByteForByteWithItsMode) {
    const std::string original = "# home router\nsearch lan\nnameserver 192.168.1.1\noptions rotate\n";
    Put(Conf(), original, 0640);
    ASSERT_EQ(CSetDns::SetSystemDns(Ip("10.8.0.1"), Ip("10.8.0.2")), 0);
    EXPECT_EQ(Servers(), (Strings{"10.8.0.1", "10.8.0.2"}));
    const std::string own = Slurp(Conf());
    EXPECT_NE(own.find("search lan\n"), std::string::npos);
    EXPECT_NE(own.find("options rotate\n"), std::string::npos);
    EXPECT_TRUE(Exists(Store()));
    struct stat st;
    ASSERT_EQ(stat(Store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The machine's own servers stay readable meanwhile.
    plat::ResolverPaths paths;
    paths.conf = Conf();
    paths.store = Store();
    plat::SystemResolvers r;
    ASSERT_EQ(plat::ReadSystemResolvers(&r, paths), 0);
    EXPECT_EQ(r.v4, (Strings{"192.168.1.1"}));

    // The adapter record, UTF-16LE without a mark.
    const std::string config = Slurp(Config());
    const std::u16string line = u"ip:192.168.1.20 name:\"eth0\" dhcp:0 dns:\"192.168.1.1\"";
    ASSERT_EQ(config.size(), line.size() * 2);
    for (size_t i = 0; i < line.size(); ++i) EXPECT_EQ(config[2 * i], static_cast<char>(line[i]));

    CSetDns::ResetDNSConfig();
    EXPECT_EQ(Slurp(Conf()), original);
    ASSERT_EQ(stat(Conf().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(Exists(Store()));
    EXPECT_FALSE(Exists(Config()));
    EXPECT_EQ(m_nFlushes, 1);
}

TEST_F(SetDnsTest, LinkAndNothingComeBackAsTheyWere) {
    const std::string stub = m_dir + "run/stub-resolv.conf";
    Put(stub, "nameserver 127.0.0.53\nsearch corp\n");
    fs::create_symlink("../run/stub-resolv.conf", Conf());
    ASSERT_EQ(CSetDns::SetSystemDns(Ip("10.8.0.1"), Ip("10.8.0.1")), 0);
    EXPECT_FALSE(fs::is_symlink(Conf()));
    EXPECT_EQ(Servers(), (Strings{"10.8.0.1"}));
    EXPECT_NE(Slurp(Conf()).find("search corp\n"), std::string::npos);
    EXPECT_EQ(Slurp(stub), "nameserver 127.0.0.53\nsearch corp\n");
    CSetDns::ResetDNSConfig();
    ASSERT_TRUE(fs::is_symlink(Conf()));
    EXPECT_EQ(fs::read_symlink(Conf()), fs::path(m_dir + "etc/../run/stub-resolv.conf"));

    fs::remove(Conf());
    ASSERT_EQ(CSetDns::SetSystemDns(Ip("10.8.0.1"), 0), 0);
    EXPECT_EQ(Servers(), (Strings{"10.8.0.1"}));
    CSetDns::ResetDNSConfig();
    EXPECT_FALSE(Exists(Conf()));
    EXPECT_FALSE(Exists(Store()));
}

TEST_F(SetDnsTest, NoFirstServerChangesNothing) {
    Put(Conf(), "nameserver 192.168.1.1\n");
    EXPECT_EQ(CSetDns::SetSystemDns(0, Ip("10.8.0.2")), 0);
    EXPECT_EQ(Slurp(Conf()), "nameserver 192.168.1.1\n");
    EXPECT_FALSE(Exists(Store()));
}

TEST_F(SetDnsTest, FileWrittenMeanwhileStays) {
    Put(Conf(), "nameserver 192.168.1.1\n");
    ASSERT_EQ(CSetDns::SetSystemDns(Ip("10.8.0.1"), 0), 0);
    Put(Conf(), "nameserver 172.16.0.1\n");  // a network tool took over
    CSetDns::ResetDNSConfig();
    EXPECT_EQ(Slurp(Conf()), "nameserver 172.16.0.1\n");
    EXPECT_FALSE(Exists(Store()));
    EXPECT_EQ(m_nFlushes, 0);
}

TEST_F(SetDnsTest, SecondSaveAndCrashKeepTheFirstOriginal) {
    Put(Conf(), "nameserver 192.168.1.1\n");
    ASSERT_EQ(CSetDns::SetSystemDns(Ip("10.8.0.1"), 0), 0);
    // A re-login, then a new process after a crash: our file is there, the
    // store still holds the machine's original.
    ASSERT_EQ(CSetDns::SetSystemDns(Ip("10.9.0.1"), Ip("10.9.0.2")), 0);
    EXPECT_EQ(Servers(), (Strings{"10.9.0.1", "10.9.0.2"}));
    ASSERT_EQ(CSetDns::SetSystemDns(Ip("10.9.0.1"), Ip("10.9.0.2")), 0);
    CSetDns::ResetDNSConfig();
    EXPECT_EQ(Slurp(Conf()), "nameserver 192.168.1.1\n");
}

TEST_F(SetDnsTest, KilledTunnelLeavesWhatTheMainProcessRestores) {
    const std::string original = "nameserver 192.168.1.1\nsearch lan\n";
    Put(Conf(), original);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CSetDns::SetSystemDns(Ip("10.8.0.1"), Ip("10.8.0.2"));
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(Servers(), (Strings{"10.8.0.1", "10.8.0.2"}));
    CSetDns::ResetDNSConfig();
    EXPECT_EQ(Slurp(Conf()), original);
    EXPECT_FALSE(Exists(Store()));
}

TEST_F(SetDnsTest, CorruptStoresAreDroppedWithoutTouchingResolvConf) {
    const std::string own = "nameserver 10.8.0.1\n";
    char ours[16];
    snprintf(ours, sizeof ours, "%08x", plat::ResolvCrc32(own.data(), own.size()));
    const std::string head = std::string("velmio-resolv 1\nours ") + ours + "\n";
    const std::string stores[] = {
        "",
        "garbage",
        head,
        head + "file 644 99\nshort",
        head + "link relative\n",
        head + "file 644 4\nnameserver 1.2.3.4\n",
        std::string(plat::kResolvMaxOriginal + 5000, 'x'),
    };
    for (const std::string& s : stores) {
        Put(Conf(), own);
        Put(Store(), s, 0600);
        Put(Config(), "\x01", 0600);  // half a character: no line
        CSetDns::ResetDNSConfig();
        EXPECT_EQ(Slurp(Conf()), own) << s.substr(0, 60);
        EXPECT_FALSE(Exists(Store())) << s.substr(0, 60);
        EXPECT_FALSE(Exists(Config()));
    }
}

TEST_F(SetDnsTest, RestoreWithoutTheRightsKeepsTheStoreForLater) {
    Put(Conf(), "nameserver 192.168.1.1\n");
    ASSERT_EQ(CSetDns::SetSystemDns(Ip("10.8.0.1"), 0), 0);
    const std::string own = Slurp(Conf());
    // As the user's main process after the root tunnel process died: the
    // store (root's, 0600) cannot be read, resolv.conf not written.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0) {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        } else {
            chmod(Store().c_str(), 0);
        }
        CSetDns::ResetDNSConfig();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    chmod(Store().c_str(), 0600);
    EXPECT_TRUE(Exists(Store()));
    EXPECT_EQ(Slurp(Conf()), own);
    // The next process with the rights puts it back.
    CSetDns::ResetDNSConfig();
    EXPECT_EQ(Slurp(Conf()), "nameserver 192.168.1.1\n");
    EXPECT_FALSE(Exists(Store()));
}

TEST_F(SetDnsTest, AServedUsersFolderSwappedForALinkGetsNoStoreAndLosesNone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
    // A root tunnel serving user 65534 keeps its stores in that user's
    // product folder; the user moves the folder aside and leaves a link to
    // root's folder (here the one holding resolv.conf) in its place.
    const std::string original = "nameserver 192.168.1.1\n";
    Put(Conf(), original);
    ASSERT_EQ(chown(m_env.productDir.c_str(), 65534, 65534), 0);
    plat::SetFolderOwner(65534);
    struct OwnAgain {
        ~OwnAgain() { plat::SetFolderOwner(0xFFFFFFFF); }
    } ownAgain;
    fs::rename(m_dir + "home", m_dir + "home.real");
    fs::create_symlink(m_dir + "etc", m_dir + "home");
    EXPECT_NE(CSetDns::SetSystemDns(Ip("10.8.0.1"), 0), 0);
    EXPECT_EQ(Slurp(Conf()), original);
    EXPECT_FALSE(Exists(m_dir + "etc/" + kDnsResolvStoreFile));
    EXPECT_FALSE(Exists(m_dir + "etc/" + kDnsConfigFile));
    // Root's files of those names are not removed as stores of ours.
    Put(m_dir + "etc/" + kDnsResolvStoreFile, "root's", 0600);
    Put(m_dir + "etc/" + kDnsConfigFile, "root's", 0600);
    CSetDns::ResetDNSConfig();
    EXPECT_EQ(Slurp(m_dir + "etc/" + kDnsResolvStoreFile), "root's");
    EXPECT_EQ(Slurp(m_dir + "etc/" + kDnsConfigFile), "root's");
    EXPECT_EQ(Slurp(Conf()), original);
}

TEST_F(SetDnsTest, AdaptersOfTheGivenAddressesFollowThePppRule) {
    m_tree.Add({"eth0", 2, 1, "52:54:00:12:34:56", true});
    m_tree.Add({"eth1", 3, 1, "52:54:00:12:34:57", true});
    m_vtAddrs4 = {{"eth0", Ip("192.168.1.20"), Ip("255.255.255.0"), true, false},
                  {"eth1", Ip("10.0.0.5"), Ip("255.0.0.0"), true, false}};
    const uint32_t addrs[4] = {Ip("192.168.1.20"), Ip("10.0.0.5"), 0, 0};
    Put(Conf(), "nameserver 192.168.1.1\n");

    // No PPP link: both adapters are recorded, the resolver is pointed away.
    CSetDns::SetDnsToNoUse(addrs, Ip("10.8.0.1"), 0);
    EXPECT_EQ(Servers(), (Strings{"10.8.0.1"}));
    std::string config = Slurp(Config());
    EXPECT_NE(config.find(std::string("e\0t\0h\0000\0", 8)), std::string::npos);
    EXPECT_NE(config.find(std::string("\r\0\n\0", 4)), std::string::npos);
    CSetDns::ResetDNSConfig();
    EXPECT_EQ(Slurp(Conf()), "nameserver 192.168.1.1\n");

    // A PPP link: the best-route adapter is left alone, the other changed.
    m_tree.Add({"ppp0", 4, kArphrdPpp, nullptr});
    EXPECT_TRUE(HasPppAdapter(m_tree.netRoot()));
    CSetDns::SetDnsToNoUse(addrs, Ip("10.8.0.1"), 0);
    config = Slurp(Config());
    EXPECT_EQ(config.find(std::string("e\0t\0h\0000\0", 8)), std::string::npos);
    EXPECT_NE(config.find(std::string("e\0t\0h\0001\0", 8)), std::string::npos);
    CSetDns::ResetDNSConfig();

    // Only the PPP adapter's own address given: nothing changes.
    const uint32_t only[4] = {Ip("192.168.1.20"), 0, 0, 0};
    CSetDns::SetDnsToNoUse(only, Ip("10.8.0.1"), 0);
    EXPECT_EQ(Slurp(Conf()), "nameserver 192.168.1.1\n");
    EXPECT_FALSE(Exists(Store()));
}

TEST_F(SetDnsTest, ProductFolderIsTheLibrarysOne) {
    // The tunnel process and the main process must find the same stores.
    const std::string home = plat::GetEnv("VELMIO_HOME"), xdg = plat::GetEnv("XDG_DATA_HOME");
    unsetenv("VELMIO_HOME");
    setenv("XDG_DATA_HOME", (m_dir + "xdg").c_str(), 1);
    EXPECT_EQ(plat::ProductDir(), m_dir + "xdg/velmio/");
    EXPECT_EQ(plat::ProductDir(), KxWideToUtf8(GetProgramDataDir(u"velmio").c_str()).c_str());
    setenv("VELMIO_HOME", (m_dir + "vh").c_str(), 1);
    EXPECT_EQ(plat::ProductDir(), m_dir + "vh/");
    EXPECT_EQ(plat::ProductDir(), KxWideToUtf8(GetProgramDataDir(u"velmio").c_str()).c_str());
    home.empty() ? unsetenv("VELMIO_HOME") : setenv("VELMIO_HOME", home.c_str(), 1);
    xdg.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", xdg.c_str(), 1);
}

// ---- IPv6 -------------------------------------------------------------------

TEST_F(SetDnsTest, Ipv6IsSavedBeforeItIsTurnedOffAndComesBackWithItsAddresses) {
    Put(Disable("eth0"), "0\n");
    m_vtAddrs6 = {"fd00::1/64", "2001:db8::5/48"};
    EXPECT_EQ(CSetDns::SaveAndDisableIpv6Binding(), 1);
    EXPECT_EQ(Slurp(Disable("eth0")), "1\n");
    std::string name;
    Strings addrs;
    ASSERT_TRUE(CSetDns::ParseIpv6Store(Slurp(Ipv6Store()), &name, &addrs));
    EXPECT_EQ(name, "eth0");
    EXPECT_EQ(addrs, m_vtAddrs6);

    // The stored bytes: the marker, the name, the addresses, each a u16
    // count and UTF-16LE units, run through TeaDecryptBuffer.
    std::string plain = Slurp(Ipv6Store());
    TeaEncryptBuffer(plain.data(), static_cast<int>(plain.size()), kx::kIpv6StoreKey, 0);
    ASSERT_GE(plain.size(), 14u);
    EXPECT_EQ(plain.substr(0, 14), std::string("\x06\0v\0l\0m\0i\0p\0\x36\0", 14));

    // The same bytes as the independent reference made (tea_crc.py's
    // decrypt_buffer over that layout), kept as a fuzz seed.
    EXPECT_EQ(Slurp(Ipv6Store()), Slurp(VELMIO_SOURCE_DIR "/tests/fuzz/fuzz_dns_store/ipv6_store"));

    CSetDns::RestoreIpv6Binding();
    EXPECT_EQ(Slurp(Disable("eth0")), "0\n");
    EXPECT_EQ(m_vtAdded, (Strings{"eth0 fd00::1/64", "eth0 2001:db8::5/48"}));
    EXPECT_FALSE(Exists(Ipv6Store()));
}

TEST_F(SetDnsTest, Ipv6AlreadyOffOrAbsentStoresNothing) {
    Put(Disable("eth0"), "1\n");
    EXPECT_EQ(CSetDns::SaveAndDisableIpv6Binding(), 1);
    EXPECT_FALSE(Exists(Ipv6Store()));
    m_strBest = "eth9";  // no IPv6 folder
    EXPECT_EQ(CSetDns::SaveAndDisableIpv6Binding(), 1);
    EXPECT_FALSE(Exists(Ipv6Store()));
    m_strBest = "";  // no default route
    EXPECT_EQ(CSetDns::SaveAndDisableIpv6Binding(), 1);
    EXPECT_FALSE(Exists(Ipv6Store()));
}

TEST_F(SetDnsTest, LeftoverIpv6StoreReturnsBeforeANewSave) {
    Put(Disable("eth0"), "0\n");
    m_vtAddrs6 = {"fd00::1/64"};
    CSetDns::SaveAndDisableIpv6Binding();
    // The process died; the next one saves again: the user's "on" and the
    // address return first, and the new store holds them, not our "off".
    CSetDns::SaveAndDisableIpv6Binding();
    EXPECT_EQ(m_vtAdded, (Strings{"eth0 fd00::1/64"}));
    EXPECT_EQ(Slurp(Disable("eth0")), "1\n");
    CSetDns::ResetDNSConfig();
    EXPECT_EQ(Slurp(Disable("eth0")), "0\n");
    EXPECT_FALSE(Exists(Ipv6Store()));
}

TEST_F(SetDnsTest, BadIpv6StoresAreDroppedAndRunNothing) {
    const std::string key(kx::kIpv6StoreKey, 16);
    auto enciphered = [&](const std::vector<const char16_t*>& strings) {
        CKxMemBuffer b;
        for (const char16_t* s : strings) b.WriteLenPrefixedString(s);
        std::string out(reinterpret_cast<const char*>(b.GetData()), static_cast<size_t>(b.GetPos()));
        TeaDecryptBuffer(out.data(), static_cast<int>(out.size()), key.data(), 0);
        return out;
    };
    Put(Disable("eth0"), "1\n");
    fs::create_directories(m_env.procSys + "/net/ipv6/conf/all");
    const std::string cases[] = {
        enciphered({u"vlmip7", u"eth0"}),
        enciphered({u"vlmip6", u"../all"}),
        enciphered({u"vlmip6", u".."}),
        enciphered({u"vlmip6", u"eth 0"}),
        enciphered({u"vlmip6", u"a-name-too-long-16"}),
        enciphered({u"vlmip6", u""}),
        enciphered({u"vlmip6", u"eth0", u"not-an-address"}),
        enciphered({u"vlmip6", u"eth0", u"fd00::1/129"}),
        std::string(kIpv6StoreMaxBytes + 1, 'x'),
        "\x01",
    };
    for (const std::string& c : cases) {
        Put(Ipv6Store(), c, 0600);
        CSetDns::RestoreIpv6Binding();
        EXPECT_FALSE(Exists(Ipv6Store()));
        EXPECT_EQ(Slurp(Disable("eth0")), "1\n");
        EXPECT_TRUE(m_vtAdded.empty());
    }
    // A store whose interface is gone can never apply: dropped.
    Put(Ipv6Store(), CSetDns::BuildIpv6Store("eth7", {}), 0600);
    CSetDns::RestoreIpv6Binding();
    EXPECT_FALSE(Exists(Ipv6Store()));
}

TEST(Ipv6Names, OnlyInterfaceNamesMakePaths) {
    EXPECT_EQ(plat::DisableIpv6Path("/p", "eth0"), "/p/net/ipv6/conf/eth0/disable_ipv6");
    for (const char* bad : {"", ".", "..", "a/b", "a b", "a\tb", "0123456789abcdef"})
        EXPECT_EQ(plat::DisableIpv6Path("/p", bad), "") << bad;
    EXPECT_TRUE(plat::IsSafeIfName("0123456789abcde"));
}

}  // namespace
