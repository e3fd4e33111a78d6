// Paths, folders, the last-error text, opening web addresses and the
// home-page thread.
#include "kxLib/kxSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "kxLib/tests/kxTestDir.h"

namespace {

std::string U8(const CKxStringW& s) {
    return KxWideToUtf8(s.c_str()).c_str();
}
CKxStringW W(const std::string& s) {
    return KxUtf8ToWide(s.c_str());
}

TEST(ExePath, IsThisProgramAndItsFolder) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string self(buf, static_cast<size_t>(n));
    EXPECT_EQ(U8(ExePath()), self);
    std::string dir = U8(GetExeDir());
    EXPECT_EQ(dir, self.substr(0, self.rfind('/') + 1));
    EXPECT_EQ(U8(GetExeDirPath(u"data/")), dir + "data/");
    EXPECT_EQ(&ExePath(), &ExePath());  // cached
}

TEST(GetPathFileName, Table) {
    struct Row {
        const char* path;
        bool keep;
        const char* name;
    } rows[] = {
        {"/a/b.tar.gz", false, "b.tar"},
        {"/a/b.tar.gz", true, "b.tar.gz"},
        {"b.txt", false, "b"},
        {"b", false, "b"},
        {"/a.d/b", false, "b"},  // a dot in a folder name is not the extension
        {"/a/", false, ""},
        {"", false, ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(U8(GetPathFileName(W(r.path), r.keep)), r.name) << r.path << " " << r.keep;
}

TEST(Folders, CreateDirectoryTreeMakesEveryLevel) {
    KxTestDir dir;
    CKxStringW deep = W(dir / "one/two/three");
    EXPECT_FALSE(IsDirectory(deep));
    EXPECT_EQ(CreateDirectoryTree(deep), 1);
    EXPECT_TRUE(IsDirectory(deep));
    EXPECT_TRUE(IsDirectory(W(dir / "one/two/")));
    EXPECT_EQ(CreateDirectoryTree(W(dir / "one/two/three/")), 1);  // exists: fine

    WriteText(dir / "file", "x");
    EXPECT_TRUE(FileExists(W(dir / "file")));
    EXPECT_FALSE(IsDirectory(W(dir / "file")));
    EXPECT_EQ(CreateDirectoryTree(W(dir / "file/sub")), 0);
    EXPECT_FALSE(FileExists(W(dir / "missing")));

    EXPECT_TRUE(CreateDir(W(dir / "single")));
    EXPECT_FALSE(CreateDir(W(dir / "single")));
    EXPECT_EQ(U8(AddPathBackslash(W(dir / "made/here"), true)), dir / "made/here/");
    EXPECT_TRUE(IsDirectory(W(dir / "made/here")));
    EXPECT_EQ(U8(AddPathBackslash(u"/x/", false)), "/x/");
}

// The environment each case starts from: unset when null.
struct FolderCase {
    const char* name;
    const char* xdgDataHome;
    const char* home;
    int csidl;
    const char* expect;  // "<dir>" stands for the test's folder
};

void PrintTo(const FolderCase& c, std::ostream* os) {
    *os << c.name;
}

class SpecialFolder : public ::testing::TestWithParam<FolderCase> {};

std::string Expand(const char* text, const std::string& dir) {
    std::string s = text;
    size_t at = s.find("<dir>");
    if (at != std::string::npos) s.replace(at, 5, dir);
    return s;
}

TEST_P(SpecialFolder, FollowsTheEnvironment) {
    const FolderCase& c = GetParam();
    KxTestDir dir;
    std::string d = dir.path().substr(0, dir.path().size() - 1);
    if (c.xdgDataHome)
        setenv("XDG_DATA_HOME", Expand(c.xdgDataHome, d).c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    if (c.home)
        setenv("HOME", Expand(c.home, d).c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_EQ(U8(GetSpecialFolderPath(c.csidl)), Expand(c.expect, d));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpecialFolder,
    ::testing::Values(
        FolderCase{"XdgDataHome", "<dir>/data", "<dir>", KX_CSIDL_COMMON_APPDATA, "<dir>/data/"},
        FolderCase{"XdgWithSlash", "<dir>/data/", "<dir>", KX_CSIDL_APPDATA, "<dir>/data/"},
        FolderCase{"XdgRelativeIsIgnored", "rel", "<dir>", KX_CSIDL_COMMON_APPDATA, "<dir>/.local/share/"},
        FolderCase{"XdgRootIsIgnored", "/", "<dir>", KX_CSIDL_COMMON_APPDATA, "<dir>/.local/share/"},
        FolderCase{"HomeDefault", nullptr, "<dir>/", KX_CSIDL_LOCAL_APPDATA, "<dir>/.local/share/"},
        FolderCase{"HomeAtRoot", nullptr, "/", KX_CSIDL_COMMON_APPDATA, "/.local/share/"},
        FolderCase{"UnknownFolder", "<dir>/data", "<dir>", 0x25, ""}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

TEST(ProgramDataDir, VelmioHomeWinsAndIsCreated) {
    KxTestDir dir;
    setenv("VELMIO_HOME", (dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    EXPECT_EQ(U8(GetProgramDataDir(u"velmio")), dir / "home/");
    EXPECT_TRUE(IsDirectory(W(dir / "home")));

    unsetenv("VELMIO_HOME");
    EXPECT_EQ(U8(GetProgramDataDir(u"velmio")), dir / "xdg/velmio/");
    EXPECT_TRUE(IsDirectory(W(dir / "xdg/velmio")));
}

TEST(LastErrorText, FormatsTheNumberAndTheText) {
    errno = 0;
    EXPECT_EQ(U8(GetLastErrorText()), "Last Error is:0  - Success");
    errno = ENOENT;
    EXPECT_EQ(U8(GetLastErrorText()), "Last Error is:2  - No such file or directory");
}

// Records what ShellOpen would start instead of starting it.
class ShellOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetShellOpenLauncher([this](const std::vector<std::string>& argv) {
            m_started.push_back(argv);
            return true;
        });
    }
    void TearDown() override { SetShellOpenLauncher(nullptr); }
    std::vector<std::vector<std::string>> m_started;
};

TEST_F(ShellOpenTest, OpensOnlyWebAddresses) {
    struct Row {
        const char* file;
        const char16_t* params;
        bool opened;
    } rows[] = {
        {"https://www.example.com/a?b=c&d=e", u"", true},
        {"HTTP://example.com", u"", true},
        {"http://", u"", false},
        {"ftp://example.com", u"", false},
        {"file:///etc/passwd", u"", false},
        {"/etc/passwd", u"", false},
        {"cmd.exe", u"/c del *", false},
        {"-https://x", u"", false},
        {"https://a b", u"", false},
        {"https://a\nb", u"", false},
        {"https://example.com", u"/SILENT", false},
    };
    for (const Row& r : rows) {
        m_started.clear();
        EXPECT_EQ(ShellOpen(W(r.file), CKxStringW(r.params), CKxStringW(), true), r.opened) << r.file;
        if (r.opened) {
            ASSERT_EQ(m_started.size(), 1u) << r.file;
            EXPECT_EQ(m_started[0], (std::vector<std::string>{"xdg-open", r.file}));
        } else {
            EXPECT_TRUE(m_started.empty()) << r.file;
        }
    }
}

TEST_F(ShellOpenTest, HomePageOpensUnlessTheHostIsLocalOrInvalid) {
    struct Row {
        const char* host;
        bool opened;
    } rows[] = {
        {"127.0.0.2", true}, {"localhost", false},       {"127.0.0.1", false},
        {"0.0.0.0", false},  {"255.255.255.255", false}, {"", false},
    };
    for (const Row& r : rows) {
        m_started.clear();
        SetHomePageHost(r.host);
        EXPECT_EQ(OpenHomePageThread(nullptr), 0u);
        if (r.opened) {
            ASSERT_EQ(m_started.size(), 1u) << r.host;
            EXPECT_EQ(m_started[0][1], std::string("http://") + r.host);
        } else {
            EXPECT_TRUE(m_started.empty()) << r.host;
        }
    }
    SetHomePageHost(nullptr);
}

TEST(ProcessorCount, IsPositive) {
    EXPECT_GE(GetProcessorCount(), 1);
}

}  // namespace
