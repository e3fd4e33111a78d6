// Tests of the resolv.conf store's format and file operations on a temporary
// folder.
#include "plat/resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "plat/resolvers.h"

namespace {

namespace fs = std::filesystem;
using plat::ResolvOriginal;
using plat::ResolvStore;

// Owns a fresh folder for one test. The stored path ends in a slash, so names are simply appended,
// and the folder goes away with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "resolver.XXXXXX").string();
        m_dir = mkdtemp(tmpl.data()) ? tmpl + "/" : std::string();
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // The temporary stream closes at the end of its statement, so the text is on file before the
    // mode is set. The explicit chmod makes the mode exact whatever the umask, also when an
    // existing file is rewritten.
    std::string Write(const std::string& name, const std::string& text, unsigned mode = 0644) const {
        std::ofstream(m_dir + name, std::ios::binary | std::ios::trunc) << text;
        chmod((m_dir + name).c_str(), mode);
        return m_dir + name;
    }
    std::string operator/(const std::string& name) const { return m_dir + name; }

private:
    std::string m_dir;
};

// Opening follows links, so this yields the target's content for a link; a file that can't be
// opened yields an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ResolvStore, CrcIsTheZlibOne) {
    EXPECT_EQ(plat::ResolvCrc32("abc", 3), 0x352441C2u);
    EXPECT_EQ(plat::ResolvCrc32("", 0), 0u);
}

// The file case passes an explicit length because a plain string literal would end at the embedded
// NUL. Its content imitates the store's own keywords, so the parser must go by the byte count and
// not search for lines.
TEST(ResolvStore, FormatAndParseRoundTripEveryKind) {
    ResolvStore file;
    file.ours = 0x0badf00d;
    file.original.kind = ResolvOriginal::Kind::kFile;
    file.original.mode = 0640;
    // Bytes that look like store lines, a NUL and no final line break.
    file.original.bytes = std::string("nameserver 9.9.9.9\nnone\n\0link /x", 33);
    ResolvStore link;
    link.ours = 1;
    link.original.kind = ResolvOriginal::Kind::kLink;
    link.original.target = "/run/systemd/resolve/stub-resolv.conf";
    ResolvStore none;
    // The kind is left at its default, which formats as "none".
    none.ours = 0xFFFFFFFF;
    for (const ResolvStore& s : {file, link, none}) {
        const std::string text = plat::FormatResolvStore(s);
        ResolvStore back;
        ASSERT_TRUE(plat::ParseResolvStore(text, &back)) << text;
        EXPECT_EQ(back.ours, s.ours);
        EXPECT_EQ(back.original.kind, s.original.kind);
        EXPECT_EQ(back.original.bytes, s.original.bytes);
        EXPECT_EQ(back.original.target, s.original.target);
        // Mode is compared for files alone, as the other two kinds do not store one.
        if (s.original.kind == ResolvOriginal::Kind::kFile) {
            EXPECT_EQ(back.original.mode, s.original.mode);
        }
    }
    // Pins the exact text on disk: the checksum is eight lower-case hex digits, and each line, the
    // last one too, ends in a line break.
    EXPECT_EQ(plat::FormatResolvStore(none), "velmio-resolv 1\nours ffffffff\nnone\n");
}

TEST(ResolvStore, ParseRefusesWhatIsNotAWholeStore) {
    const std::string head = "velmio-resolv 1\nours 0000002a\n";
    // Each entry breaks one part of the format: the version, the eight hex digits, the kind line,
    // the final line break, the absolute link target, the octal mode or the byte count. A count of
    // 5, for example, is refused with 4 bytes behind it and also with 6, so neither a cut-off
    // store nor trailing data passes.
    const char* bad[] = {
        "",
        "velmio-resolv 2\nours 0000002a\nnone\n",
        "velmio-resolv 1\nours 2a\nnone\n",
        "velmio-resolv 1\nours 0000002g\nnone\n",
        "velmio-resolv 1\nours -000002a\nnone\n",
        "velmio-resolv 1\nours 0000002a\n",
        "velmio-resolv 1\nours 0000002a\nnone",
        "velmio-resolv 1\nours 0000002a\nnone\nextra",
        "velmio-resolv 1\nours 0000002a\nlink relative/target\n",
        "velmio-resolv 1\nours 0000002a\nlink /\n",
        "velmio-resolv 1\nours 0000002a\nfile 644 5\nabcd",
        "velmio-resolv 1\nours 0000002a\nfile 644 5\nabcdef",
        "velmio-resolv 1\nours 0000002a\nfile 19777 1\na",
        "velmio-resolv 1\nours 0000002a\nfile 644 65537\n",
        "velmio-resolv 1\nours 0000002a\nfile 644\n",
        "velmio-resolv 1\nours 0000002a\nfile 8 1\na",
        "velmio-resolv 1\nours 0000002a\nsomething\n",
    };
    for (const char* t : bad) {
        ResolvStore s;
        EXPECT_FALSE(plat::ParseResolvStore(t, &s)) << t;
    }
    ResolvStore s;
    // A zero-byte file is a valid original and differs from "none", where no file existed.
    EXPECT_TRUE(plat::ParseResolvStore(head + "file 600 0\n", &s));
    EXPECT_EQ(s.original.bytes, "");
}

TEST(ResolvStore, OwnFileListsServersOnceAndKeepsSearchDomainOptions) {
    const std::string original =
        "# managed\nnameserver 10.0.0.1\nsearch corp.example lab.example\r\n"
        "domain corp.example\noptions edns0 ndots:2\nsortlist 10.0.0.0\n";
    // The repeated server must appear once, in its first position, while the original's own
    // nameserver line is dropped.
    const std::string own = plat::BuildOwnResolvConf({"1.1.1.1", "1.1.1.1", "8.8.8.8"}, original);
    std::vector<std::string> v4, v6;
    // Reading the result back with the resolv.conf parser checks that writer and reader agree on
    // the format.
    plat::ParseResolvConf(own, &v4, &v6);
    EXPECT_EQ(v4, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    // The line breaks on both sides force a whole-line match, which also shows that the carriage
    // return of the original search line is gone.
    EXPECT_NE(own.find("\nsearch corp.example lab.example\n"), std::string::npos);
    EXPECT_NE(own.find("\ndomain corp.example\n"), std::string::npos);
    EXPECT_NE(own.find("\noptions edns0 ndots:2\n"), std::string::npos);
    EXPECT_EQ(own.find("sortlist"), std::string::npos);
    EXPECT_EQ(own.find("10.0.0.1"), std::string::npos);
    EXPECT_EQ(own[0], '#');
}

// Runs capture, install and restore in turn for a file, a link and a missing path. The same
// ResolvOriginal is reused, so each capture must overwrite what the previous one left.
TEST(ResolvStore, CaptureAndRestoreEveryKindExactly) {
    TempDir d;
    const std::string conf = d / "resolv.conf";
    const std::string target = d.Write("stub.conf", "nameserver 127.0.0.53\n");

    // A file: bytes and mode come back, whatever stood there meanwhile.
    d.Write("resolv.conf", "nameserver 10.1.1.1\n", 0640);
    ResolvOriginal o;
    ASSERT_EQ(plat::CaptureResolvConf(conf, &o), 0);
    EXPECT_EQ(o.kind, ResolvOriginal::Kind::kFile);
    EXPECT_EQ(o.mode, 0640u);
    ASSERT_EQ(plat::InstallResolvConf(conf, "nameserver 1.1.1.1\n"), 0);
    struct stat st;
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    // The mask drops the file type bits. The installed file gets 0644 although the one it replaced
    // had 0640.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(plat::RestoreResolvConf(conf, o), 0);
    EXPECT_EQ(Slurp(conf), "nameserver 10.1.1.1\n");
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A link, relative: stored absolute, put back as a link, and our file
    // replaced the link instead of writing through it.
    fs::remove(conf);
    // The link text is relative to the link's own folder, so the captured target has to be the
    // full path built above.
    fs::create_symlink("stub.conf", conf);
    ASSERT_EQ(plat::CaptureResolvConf(conf, &o), 0);
    EXPECT_EQ(o.kind, ResolvOriginal::Kind::kLink);
    EXPECT_EQ(o.target, target);
    // The text is obtained through the stored target, since a link original holds no bytes of its
    // own.
    EXPECT_EQ(plat::OriginalResolvText(o), "nameserver 127.0.0.53\n");
    ASSERT_EQ(plat::InstallResolvConf(conf, "nameserver 1.1.1.1\n"), 0);
    EXPECT_FALSE(fs::is_symlink(conf));
    // The unchanged target proves that the install did not write through the link.
    EXPECT_EQ(Slurp(target), "nameserver 127.0.0.53\n");
    ASSERT_EQ(plat::RestoreResolvConf(conf, o), 0);
    ASSERT_TRUE(fs::is_symlink(conf));
    // The restored link carries the absolute target, not the relative text it had at first.
    EXPECT_EQ(fs::read_symlink(conf).string(), target);

    // Nothing: nothing comes back.
    fs::remove(conf);
    ASSERT_EQ(plat::CaptureResolvConf(conf, &o), 0);
    EXPECT_EQ(o.kind, ResolvOriginal::Kind::kNone);
    ASSERT_EQ(plat::InstallResolvConf(conf, "nameserver 1.1.1.1\n"), 0);
    ASSERT_EQ(plat::RestoreResolvConf(conf, o), 0);
    // symlink_status looks at the path itself, so a dangling link left behind would be noticed
    // too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(conf)));
    // Restoring "none" when nothing is there succeeds, so the call can be repeated.
    EXPECT_EQ(plat::RestoreResolvConf(conf, o), 0);

    // After all the installs and restores no temporary sibling may remain.
    EXPECT_FALSE(fs::exists(conf + ".velmio-tmp"));
}

// The limit is inclusive: kResolvMaxOriginal bytes are captured, one more is refused with -EFBIG
// instead of being saved cut off.
TEST(ResolvStore, CaptureRefusesAnOriginalOver64KiB) {
    TempDir d;
    const std::string conf = d.Write("resolv.conf", std::string(plat::kResolvMaxOriginal + 1, '#'));
    ResolvOriginal o;
    EXPECT_EQ(plat::CaptureResolvConf(conf, &o), -EFBIG);
    d.Write("resolv.conf", std::string(plat::kResolvMaxOriginal, '#'));
    EXPECT_EQ(plat::CaptureResolvConf(conf, &o), 0);
}

// Follows the choice of source: if the checksum of resolv.conf equals the store's "ours", the
// saved original is read in its place, and if that names just a local stub, the upstream file is
// read next.
TEST(ResolvStore, SystemResolversReadTheSavedOriginalWhileOursStands) {
    TempDir d;
    plat::ResolverPaths paths;
    paths.conf = d / "resolv.conf";
    paths.upstream = d.Write("upstream.conf", "nameserver 192.0.2.53\n");
    paths.store = d / "dns_config.resolv";
    const std::string own = "nameserver 10.8.0.1\n";
    d.Write("resolv.conf", own);

    ResolvStore store;
    // The checksum is taken over the same bytes that were written to resolv.conf; this match is
    // what makes the store count.
    store.ours = plat::ResolvCrc32(own.data(), own.size());
    store.original.kind = ResolvOriginal::Kind::kFile;
    store.original.bytes = "nameserver 127.0.0.53\n";  // a stub: its upstream counts
    d.Write("dns_config.resolv", plat::FormatResolvStore(store), 0600);
    plat::SystemResolvers r;
    ASSERT_EQ(plat::ReadSystemResolvers(&r, paths), 0);
    EXPECT_TRUE(r.fromStore);
    EXPECT_TRUE(r.fromUpstream);
    EXPECT_EQ(r.v4, (std::vector<std::string>{"192.0.2.53"}));

    // With a real server in the original, the upstream file is left aside although it still
    // exists.
    store.original.bytes = "nameserver 203.0.113.9\n";
    d.Write("dns_config.resolv", plat::FormatResolvStore(store), 0600);
    ASSERT_EQ(plat::ReadSystemResolvers(&r, paths), 0);
    EXPECT_EQ(r.v4, (std::vector<std::string>{"203.0.113.9"}));

    // Someone wrote resolv.conf since: it is read as it stands.
    d.Write("resolv.conf", "nameserver 10.9.9.9\n");
    // The store is still on disk, but its checksum no longer matches, so its servers must not
    // appear.
    ASSERT_EQ(plat::ReadSystemResolvers(&r, paths), 0);
    EXPECT_FALSE(r.fromStore);
    EXPECT_EQ(r.v4, (std::vector<std::string>{"10.9.9.9"}));
}

TEST(ResolvStore, SmallFileReadsAreBoundedAndFollowNoLink) {
    TempDir d;
    std::string out;
    d.Write("f", "12345");
    EXPECT_EQ(plat::ReadSmallFile(d / "f", 5, true, &out), 0);
    EXPECT_EQ(out, "12345");
    // The limit is inclusive, so 5 bytes pass with a limit of 5 and fail with 4. The failed read
    // also clears the output, which still held the earlier content.
    EXPECT_EQ(plat::ReadSmallFile(d / "f", 4, true, &out), -EFBIG);
    EXPECT_EQ(out, "");
    fs::create_symlink(d / "f", d / "l");
    EXPECT_EQ(plat::ReadSmallFile(d / "l", 5, true, &out), -ELOOP);
    EXPECT_EQ(plat::ReadSmallFile(d / "missing", 5, true, &out), -ENOENT);
    uint32_t crc = 0;
    // The checksum call rejects a link with -EINVAL, whereas the read above reports -ELOOP.
    EXPECT_EQ(plat::ResolvConfCrc(d / "l", &crc), -EINVAL);
    EXPECT_EQ(plat::ResolvConfCrc(d / "f", &crc), 0);
    EXPECT_EQ(crc, plat::ResolvCrc32("12345", 5));
}

}  // namespace
