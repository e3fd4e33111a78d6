// Tests of the resolv.conf reader on crafted files.
#include "plat/resolvers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Gives each test its own folder, removed with the object; the stored path ends in a slash so that
// names can be appended.
class Dir {
public:
    Dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "resolv.XXXXXX").string();
        m_dir = mkdtemp(tmpl.data()) ? tmpl + "/" : std::string();
    }
    ~Dir() {
        // With an error_code the removal can't throw from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string Write(const std::string& name, const std::string& text) const {
        // The temporary stream is closed by the end of this statement, so a reader called next
        // sees the whole text.
        std::ofstream(m_dir + name, std::ios::binary | std::ios::trunc) << text;
        return m_dir + name;
    }
    std::string operator/(const std::string& name) const { return m_dir + name; }

private:
    std::string m_dir;
};

// The keyword must match as a whole word, though blanks may precede it and tabs may follow.
// Addresses are checked strictly: an octet of 300, three parts instead of four and a host name are
// all dropped. Words after the address are ignored, and an IPv6 zone is kept.
TEST(Resolvers, ParseKeepsNameserversInOrderAndSkipsTheRest) {
    const std::string text =
        "# written by hand\n"
        "; another comment\n"
        "#nameserver 9.9.9.9\n"
        "search example.org\n"
        "options edns0 trust-ad\n"
        "nameserver 8.8.8.8\n"
        "nameserver\t 2001:4860:4860::8888  # trailing words\n"
        "nameserver 300.1.1.1\n"
        "nameserver 1.2.3\n"
        "nameserver example.com\n"
        "nameserver\n"
        "nameservers 7.7.7.7\n"
        "  nameserver 8.8.4.4\n"
        "nameserver fe80::1%eth0\n"
        "nameserver fe80::zz\n"
        "nameserver 1.1.1.1";  // no line break at the end
    Strings v4, v6;
    plat::ParseResolvConf(text, &v4, &v6);
    EXPECT_EQ(v4, (Strings{"8.8.8.8", "8.8.4.4", "1.1.1.1"}));
    EXPECT_EQ(v6, (Strings{"2001:4860:4860::8888", "fe80::1%eth0"}));
}

// The upstream file replaces the result when the IPv4 servers are all loopback addresses and the
// upstream file names a server. One real server beside the stub, a missing or empty upstream file,
// or an IPv6 loopback server alone leaves resolv.conf's own list in place.
TEST(Resolvers, StubResolverTakesTheUpstreamFile) {
    struct Row {
        const char* name;
        const char* conf;
        const char* upstream;  // nullptr: no file
        Strings v4, v6;
        bool fromUpstream;
    };
    const Row rows[] = {
        {"plain servers", "nameserver 192.168.1.1\n", "nameserver 10.0.0.1\n", {"192.168.1.1"}, {}, false},
        {"stub",
         "nameserver 127.0.0.53\noptions edns0\n",
         "nameserver 10.0.0.1\nnameserver fd00::1\n",
         {"10.0.0.1"},
         {"fd00::1"},
         true},
        {"two local servers",
         "nameserver 127.0.0.1\nnameserver 127.1.2.3\n",
         "nameserver 10.0.0.1\n",
         {"10.0.0.1"},
         {},
         true},
        {"a stub beside a real server",
         "nameserver 127.0.0.53\nnameserver 192.168.1.1\n",
         "nameserver 10.0.0.1\n",
         {"127.0.0.53", "192.168.1.1"},
         {},
         false},
        {"stub without upstream file", "nameserver 127.0.0.53\n", nullptr, {"127.0.0.53"}, {}, false},
        {"stub with an empty upstream", "nameserver 127.0.0.53\n", "# nothing\n", {"127.0.0.53"}, {}, false},
        {"IPv6 only", "nameserver ::1\n", "nameserver 10.0.0.1\n", {}, {"::1"}, false},
    };
    for (const Row& r : rows) {
        // A new folder for each row keeps one row's upstream file from being found by the next.
        // The upstream path is passed even when no file is written there.
        Dir d;
        plat::ResolverPaths p{d.Write("resolv.conf", r.conf), d / "upstream.conf", ""};
        if (r.upstream) d.Write("upstream.conf", r.upstream);
        plat::SystemResolvers s;
        ASSERT_EQ(plat::ReadSystemResolvers(&s, p), 0) << r.name;
        EXPECT_EQ(s.v4, r.v4) << r.name;
        EXPECT_EQ(s.v6, r.v6) << r.name;
        EXPECT_EQ(s.fromUpstream, r.fromUpstream) << r.name;
        EXPECT_FALSE(s.managed) << r.name;
    }
}

TEST(Resolvers, LinkMeansManagedAndMissingFileFails) {
    Dir d;
    std::string target = d.Write("real.conf", "nameserver 10.1.1.1\n");
    ASSERT_EQ(symlink(target.c_str(), (d / "resolv.conf").c_str()), 0);
    plat::SystemResolvers s;
    ASSERT_EQ(plat::ReadSystemResolvers(&s, {d / "resolv.conf", "", ""}), 0);
    // The link is reported through "managed", yet the servers are still read through it.
    EXPECT_TRUE(s.managed);
    EXPECT_EQ(s.v4, Strings{"10.1.1.1"});

    EXPECT_EQ(plat::ReadSystemResolvers(&s, {d / "none.conf", "", ""}), -ENOENT);
    // The same object held a server from the previous call, so this shows that a failed read
    // clears old results.
    EXPECT_TRUE(s.v4.empty());
}

TEST(Resolvers, ReadsOnlyTheFirst64KiB) {
    Dir d;
    std::string text = "nameserver 10.0.0.1\n";
    // The first line takes 20 bytes and the filler 65496 plus a line break, which ends at 65517
    // and leaves 19 bytes below the limit of 65536.
    text += std::string((64 << 10) - text.size() - 20, '#') + "\n";
    // Its first 19 bytes lie inside the limit: "nameserver 10.0.0.2", a line
    // that is not in the file.
    text += "nameserver 10.0.0.25\n";
    text += "nameserver 10.0.0.3\n";
    plat::SystemResolvers s;
    ASSERT_EQ(plat::ReadSystemResolvers(&s, {d.Write("resolv.conf", text), "", ""}), 0);
    // The line cut by the limit must be dropped whole, and the one after it lies fully beyond the
    // limit.
    EXPECT_EQ(s.v4, (Strings{"10.0.0.1"}));
}

// The variable is looked up on each call, since the second call already returns the default.
// Unsetting it also keeps it from reaching later tests in this process.
TEST(Resolvers, PathFromTheEnvironment) {
    setenv("VELMIO_RESOLV_CONF", "/tmp/x/resolv.conf", 1);
    EXPECT_EQ(plat::DefaultResolverPaths().conf, "/tmp/x/resolv.conf");
    unsetenv("VELMIO_RESOLV_CONF");
    EXPECT_EQ(plat::DefaultResolverPaths().conf, "/etc/resolv.conf");
    EXPECT_EQ(plat::DefaultResolverPaths().upstream, "/run/systemd/resolve/resolv.conf");
}

}  // namespace
