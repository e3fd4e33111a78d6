// The machine's texts from made-up /proc, /sys and os-release trees, and
// from this machine.
#include "app/SysInfo.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kxLib/tests/kxTestDir.h"

namespace {

std::string Narrow(const CKxStringW& w) {
    return KxWideToUtf8(w.c_str()).c_str();
}

// A fresh tree: <dir>proc/, <dir>sys/, <dir>os-release.
struct Tree {
    KxTestDir dir;
    SysInfoSources src;
    Tree() {
        mkdir((dir / "proc").c_str(), 0755);
        src.strProc = dir / "proc";
        src.strSysfs = dir / "sys";
        src.vtOsRelease = {dir / "os-release"};
        src.strMachine = "x86_64";
    }
    void Cpufreq(const std::string& file, const std::string& text) {
        std::string p = dir / "sys";
        mkdir(p.c_str(), 0755);
        for (const char* part : {"/devices", "/system", "/cpu", "/cpu0", "/cpufreq"}) {
            p += part;
            mkdir(p.c_str(), 0755);
        }
        WriteText(p + "/" + file, text);
    }
    GetSysInfo Info() const { return GetSysInfo(src); }
};

std::string CpuBlock(int n, const std::string& name, const std::string& mhz) {
    std::string s = "processor\t: " + std::to_string(n) + "\nvendor_id\t: Example\n";
    if (!name.empty()) s += "model name\t: " + name + "\n";
    if (!mhz.empty()) s += "cpu MHz\t\t: " + mhz + "\n";
    return s + "flags\t\t: fpu vme\n\n";
}

const char kMem16G[] =
    "MemTotal:       16694300 kB\nMemFree:         1000000 kB\nMemAvailable:    8912896 kB\n";

}  // namespace

TEST(SysInfoTest, InfosOfFourExampleCpusAndSixteenGigabytes) {
    Tree t;
    std::string cpu;
    for (int i = 0; i < 4; ++i) cpu += CpuBlock(i, "Example CPU", "3600.000");
    WriteText(t.dir / "proc/cpuinfo", cpu);
    WriteText(t.dir / "proc/meminfo", kMem16G);
    EXPECT_EQ("Example CPU 4 3600 total 15.92 GB (8.50 GB available) ", Narrow(t.Info().GetInfos()));
}

TEST(SysInfoTest, NothingReadableGivesBlanksAndZeros) {
    Tree t;
    EXPECT_EQ(" 0 0  ", Narrow(t.Info().GetInfos()));
    // Memory alone: the text still begins with a blank.
    WriteText(t.dir / "proc/meminfo", kMem16G);
    EXPECT_EQ(" 0 0 total 15.92 GB (8.50 GB available) ", Narrow(t.Info().GetInfos()));
}

TEST(SysInfoTest, CpuFacts) {
    const std::string name49(49, 'n'), name50(50, 'n');
    // 20 three-byte characters: 60 bytes but 20 UTF-16 units.
    std::string wide20;
    for (int i = 0; i < 20; ++i) wide20 += "\xe5\x8d\x8e";
    struct Case {
        const char* what;
        std::string cpuinfo;  // empty: no file
        const char* baseFreq;
        const char* maxFreq;
        std::string name;
        int count, mhz;
    } cases[] = {
        {"cpu MHz truncated", CpuBlock(0, "  Padded Name  ", "2596.999") + CpuBlock(1, "Other", "1.0"),
         nullptr, nullptr, "Padded Name", 2, 2596},
        {"49 units fit", CpuBlock(0, name49, "1000"), nullptr, nullptr, name49, 1, 1000},
        {"50 units do not", CpuBlock(0, name50, "1000"), nullptr, nullptr, "", 1, 1000},
        {"units, not bytes", CpuBlock(0, wide20, "1000"), nullptr, nullptr, wide20, 1, 1000},
        {"arm64: no name, no MHz", CpuBlock(0, "", "") + CpuBlock(1, "", "") + CpuBlock(2, "", ""), nullptr,
         nullptr, "", 3, 0},
        {"base frequency first", CpuBlock(0, "A", "2596.1"), "3600000\n", "4500000\n", "A", 1, 3600},
        {"then the highest", CpuBlock(0, "A", "2596.1"), nullptr, "4500000\n", "A", 1, 4500},
        {"unreadable cpufreq values", CpuBlock(0, "A", "2596.1"), "junk\n", "\n", "A", 1, 2596},
        {"no cpuinfo: cpufreq unused", "", "3600000\n", nullptr, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t;
        if (!c.cpuinfo.empty()) WriteText(t.dir / "proc/cpuinfo", c.cpuinfo);
        if (c.baseFreq) t.Cpufreq("base_frequency", c.baseFreq);
        if (c.maxFreq) t.Cpufreq("cpuinfo_max_freq", c.maxFreq);
        CKxStringW name;
        int count = 0, mhz = 0;
        t.Info().GetCpuInfo(name, count, mhz);
        EXPECT_EQ(c.name, Narrow(name));
        EXPECT_EQ(c.count, count);
        EXPECT_EQ(c.mhz, mhz);
    }
}

TEST(SysInfoTest, MemoryText) {
    struct Case {
        const char* meminfo;  // null: no file
        const char* text;
    } cases[] = {
        {kMem16G, "total 15.92 GB (8.50 GB available)"},
        // No MemAvailable (old kernels): free + buffers + cached.
        {"MemTotal: 2097152 kB\nMemFree: 524288 kB\nBuffers: 262144 kB\nCached: 262144 kB\n",
         "total 2.00 GB (1.00 GB available)"},
        // Whole MiB only: 5.999 MiB counts as 5 (0.0049 GB), 6 MiB is 0.0059 GB.
        {"MemTotal: 6143 kB\nMemAvailable: 6144 kB\n", "total 0.00 GB (0.01 GB available)"},
        {"MemFree: 1 kB\n", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meminfo ? c.meminfo : "no meminfo");
        Tree t;
        if (c.meminfo) WriteText(t.dir / "proc/meminfo", c.meminfo);
        CKxStringW text;
        t.Info().GetMemInfo(text);
        EXPECT_EQ(c.text, Narrow(text));
    }
    // The figures' rule itself: 943 MiB is 0.9208... GB, printed 0.92.
    EXPECT_DOUBLE_EQ(15.0 + 943.0 / 1024.0, SysInfoGigabytes(17094963200ull));
}

// A locale with a decimal comma: an installed one, else de_DE compiled from
// the system's locale sources into dir (LOCPATH). False when neither works.
bool SetCommaLocale(const std::string& dir) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
        if (setlocale(LC_ALL, name)) return true;
    const std::string out = dir + "de_DE.UTF-8";
    const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    setenv("LOCPATH", dir.c_str(), 1);
    return setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(SysInfoTest, NumbersIgnoreTheLocale) {
    Tree t;
    if (!SetCommaLocale(t.dir.path())) GTEST_SKIP() << "no locale with a decimal comma can be had";
    char probe[16];
    snprintf(probe, sizeof probe, "%.2f", 15.92);
    EXPECT_STREQ("15,92", probe);  // the locale is in force
    WriteText(t.dir / "proc/meminfo", kMem16G);
    CKxStringW text;
    t.Info().GetMemInfo(text);
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    EXPECT_EQ("total 15.92 GB (8.50 GB available)", Narrow(text));
}

TEST(SysInfoTest, Operation) {
    struct Case {
        const char* what;
        const char* osRelease;  // null: no file
        const char* machine;
        const char* text;
    } cases[] = {
        {"quoted", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "x86_64", "debian12 x64"},
        {"unquoted, comments, blanks", "# made up\n\n  ID=fedora\nVERSION_ID=40\n", "x86_64", "fedora40 x64"},
        {"single quotes", "ID='ubuntu'\nVERSION_ID='24.04'\n", "aarch64", "ubuntu24.04"},
        {"ia64", "ID=debian\nVERSION_ID=12\n", "ia64", "debian12 x64"},
        {"no version", "ID=arch\n", "x86_64", "arch x64"},
        {"escaped quote is kept, then refused", "ID=debian\nVERSION_ID=\"1\\\"2\"\n", "x86_64", "debian x64"},
        {"escaped plain character", "ID=deb\\ian\nVERSION_ID=12\n", "i686", "debian12"},
        {"upper case id refused", "ID=Debian\nVERSION_ID=12\n", "x86_64", "linux x64"},
        {"id with a blank refused", "ID=\"my os\"\n", "x86_64", "linux x64"},
        {"33 characters refused", "ID=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", "x86_64", "linux x64"},
        {"32 characters taken", "ID=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", "armv7l",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"no id", "VERSION_ID=12\n", "x86_64", "linux x64"},
        {"missing file", nullptr, "aarch64", "linux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t;
        if (c.osRelease) WriteText(t.dir / "os-release", c.osRelease);
        t.src.strMachine = c.machine;
        EXPECT_EQ(c.text, Narrow(t.Info().GetOperation()));
    }
}

TEST(SysInfoTest, OsReleaseFallsBackToTheSecondFile) {
    Tree t;
    WriteText(t.dir / "lib-os-release", "ID=debian\nVERSION_ID=12\n");
    t.src.vtOsRelease = {t.dir / "os-release", t.dir / "lib-os-release"};
    EXPECT_EQ("debian12 x64", Narrow(t.Info().GetOperation()));
    // The first readable file is the only one read.
    WriteText(t.dir / "os-release", "ID=other\n");
    EXPECT_EQ("other x64", Narrow(t.Info().GetOperation()));
}

TEST(SysInfoTest, OversizedFileCountsAsUnreadable) {
    Tree t;
    std::string big = CpuBlock(0, "Example CPU", "3600");
    big.resize(kSysInfoMaxFileBytes + 1, '\n');
    WriteText(t.dir / "proc/cpuinfo", big);
    CKxStringW name;
    int count = -1, mhz = -1;
    t.Info().GetCpuInfo(name, count, mhz);
    EXPECT_EQ(-1, count);
    EXPECT_EQ(-1, mhz);
}

TEST(SysInfoTest, ThisMachine) {
    GetSysInfo info;
    CKxStringW name;
    int count = 0, mhz = 0;
    info.GetCpuInfo(name, count, mhz);
    EXPECT_EQ(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), count);
    EXPECT_GT(mhz, 0);
#if defined(__x86_64__)
    EXPECT_FALSE(name.IsEmpty());
    const std::string os = Narrow(info.GetOperation());
    EXPECT_EQ(" x64", os.substr(os.size() - 4)) << os;
#endif
    const std::string infos = Narrow(info.GetInfos());
    EXPECT_NE(std::string::npos, infos.find(" GB available) ")) << infos;
}
