// The stored user configuration: golden file names and files, the rules of
// each kind over folder fixtures, the cache, saves (whole files, 115, empty
// values), the default language, the area probe against loopback resolvers,
// and the removal of folder trees.
#include "service/ProcConfig.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxAddr.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxTea.h"
#include "kxLib/kxText.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/file.h"
#include "plat/socket.h"
#include "service/ClientConstants.h"
#include "service/tests/svc_test_util.h"

namespace {

using svctest::Hex;
using svctest::S;
using svctest::Unhex;
using svctest::W;

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// A product folder with config/ and data/ in a fresh temporary folder.
struct Folders {
    KxTestDir dir;
    std::string product = dir / "product/";
    std::string config = product + "config/";
    std::string data = dir / "data/";
    Folders() {
        mkdir(product.c_str(), 0755);
        mkdir(config.c_str(), 0755);
        mkdir(data.c_str(), 0755);
    }
    CProcConfig* Make() { return new CProcConfig(W(product), W(config), W(data)); }
    static std::string Name(const char* kind) { return S(CProcConfig::GetConfigFileName(kind)); }
    // Stores value for kind in folder (config or data) as the program does.
    static void Store(const std::string& folder, const char* kind, const std::string& value) {
        const int fillers[4] = {1, 2, 3, 4};
        WriteText(folder + Name(kind), CProcConfig::BuildStoredFile(value.c_str(), fillers));
    }
};

// ---- golden vectors ------------------------------------------------------------

struct NameVector {
    const char* kind;
    const char* name;
};
// kStoredNameVectors of tests/reference/tea_crc.py.
const NameVector kStoredNameVectors[] = {
    {"area", "2202EFA3455110A6"},
    {"langs", "B468E1ECE07A92F1"},
    {"all_nodes", "E34CE30020766238B7D83CACDC13952D"},
    {"nodelist", "E3D00F07AD96E6EC"},
    {"all_nodes_backup", "E34CE300207662381ACD0C18F91ED931"},
    {"a", "B83A87A026613F17"},
};

TEST(StoredConfig, FileNamesMatchReference) {
    for (const auto& v : kStoredNameVectors) EXPECT_EQ(Folders::Name(v.kind), v.name) << v.kind;
    EXPECT_EQ(Folders::Name(""), "");
    EXPECT_EQ(Folders::Name(nullptr), "");
}

struct FileVector {
    const char* value;
    int fillers[4];
    const char* file;
};
// kStoredFileVectors of tests/reference/tea_crc.py.
const FileVector kStoredFileVectors[] = {
    {"cn", {0x1234, 0x0ABC, 0x7FFF, 0x0000}, "d7d92e471404c1a2ab202d3968e985ce3eb5"},
    {"", {0x0000, 0x0001, 0x0002, 0x0003}, "df88cbd4d0f9e4c68f9318772e38c3a5"},
    {"[{\"id\":7,\"ip\":\"10.0.0.1\"}]",
     {0x7FFF, 0x7FFF, 0x0001, 0x4E20},
     "a119887e342f7bd93a3ffeb39a673dd4053deab364beea3098900fabec609de8cbe169ce16f5f3a55c74"},
};

TEST(StoredConfig, StoredFilesMatchReference) {
    for (const auto& v : kStoredFileVectors) {
        const std::string built = CProcConfig::BuildStoredFile(v.value, v.fillers);
        EXPECT_EQ(Hex(built), Upper(v.file)) << v.value;
        const std::string file = Unhex(v.file);
        EXPECT_EQ(S(CProcConfig::ParseStoredFile(file.data(), static_cast<int>(file.size()))), v.value);
    }
}

// ---- reading by kind --------------------------------------------------------------

struct KindCase {
    const char* kind;
    const char* inConfig;  // null: no file
    const char* inData;
    const char* expected;
};

TEST(StoredConfig, EachKindReadsItsFolders) {
    // "langs" falls back to the default language and "area" to the probe,
    // whose resolvers are none here: it gives the caller's default at once.
    SetAreaResolvers({});
    setenv("LC_ALL", "en_US.UTF-8", 1);
    const KindCase cases[] = {
        {"all_nodes_base", "config copy", "data copy", "data copy"},
        {"all_nodes_base", "config copy", nullptr, "fallback"},
        {"all_nodes", "config copy", "data copy", "config copy"},
        {"all_nodes", nullptr, "data copy", "data copy"},
        {"all_nodes", nullptr, nullptr, "fallback"},
        {"langs", "cn", "xx", "cn"},
        {"langs", nullptr, "xx", "en"},
        {"area", "cn", "un", "cn"},
        {"area", nullptr, "un", "un"},
        {"area", nullptr, nullptr, "fallback"},
        {"nodes_of_mine", nullptr, "data copy", "data copy"},
        {"nodes_of_mine", nullptr, nullptr, "fallback"},
    };
    for (const auto& c : cases) {
        Folders f;
        std::unique_ptr<CProcConfig> pc(f.Make());
        // "all_nodes_base" is stored under the name of "all_nodes".
        const char* fileKind = strcmp(c.kind, "all_nodes_base") == 0 ? "all_nodes" : c.kind;
        if (c.inConfig) Folders::Store(f.config, fileKind, c.inConfig);
        if (c.inData) Folders::Store(f.data, fileKind, c.inData);
        EXPECT_EQ(S(pc->ReadUserConfig(c.kind, "fallback")), c.expected)
            << c.kind << " config=" << (c.inConfig ? c.inConfig : "-")
            << " data=" << (c.inData ? c.inData : "-");
    }
}

TEST(StoredConfig, ValueIsTheBytesBetweenTheFillers) {
    Folders f;
    // 20 bytes hold 4; 1 to 16 bytes hold nothing, and that empty value is
    // cached like any value read.
    WriteText(f.config + Folders::Name("k20"), std::string(20, 'q'));
    std::unique_ptr<CProcConfig> pc(f.Make());
    EXPECT_EQ(pc->ReadUserConfig("k20", "d").GetLength(), 4);
    for (int n = 1; n <= 16; ++n) {
        const std::string kind = "short" + std::to_string(n);
        WriteText(f.config + Folders::Name(kind.c_str()), std::string(static_cast<size_t>(n), 'x'));
        EXPECT_EQ(S(pc->ReadUserConfig(kind.c_str(), "d")), "") << n;
        Folders::Store(f.config, kind.c_str(), "later");
        EXPECT_EQ(S(pc->ReadUserConfig(kind.c_str(), "d")), "") << n << ": the empty value was cached";
    }
}

TEST(StoredConfig, DefaultsAreNotCached) {
    Folders f;
    std::unique_ptr<CProcConfig> pc(f.Make());
    WriteText(f.config + Folders::Name("all_nodes"), "");
    EXPECT_EQ(S(pc->ReadUserConfig("all_nodes", "d")), "d");  // an empty file
    Folders::Store(f.config, "all_nodes", "stored later");
    EXPECT_EQ(S(pc->ReadUserConfig("all_nodes", "d")), "stored later");
    Folders::Store(f.config, "all_nodes", "stored again");
    EXPECT_EQ(S(pc->ReadUserConfig("all_nodes", "d")), "stored later");  // now cached
}

TEST(StoredConfig, FileOverTheLimitGivesTheDefault) {
    Folders f;
    const std::string path = f.config + Folders::Name("all_nodes");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kx::kStoredFileMax + 1), 0);  // sparse
    close(fd);
    Folders::Store(f.data, "all_nodes", "installed");
    std::unique_ptr<CProcConfig> pc(f.Make());
    EXPECT_EQ(S(pc->ReadUserConfig("all_nodes", "d")), "installed");
    EXPECT_EQ(S(pc->ReadUserConfig("nodes_of_mine", "d")), "d");
}

// ---- saving -------------------------------------------------------------------------

TEST(StoredConfig, SaveWritesAFileAFreshReaderSees) {
    Folders f;
    std::unique_ptr<CProcConfig> writer(f.Make());
    writer->SaveUserConfig("all_nodes", "[1,2,3]");
    std::unique_ptr<CProcConfig> reader(f.Make());
    EXPECT_EQ(S(reader->ReadUserConfig("all_nodes", "d")), "[1,2,3]");

    // The plain text is 8 hex digits, the value, 8 hex digits.
    std::string bytes = ReadText(f.config + Folders::Name("all_nodes"));
    ASSERT_EQ(bytes.size(), 7u + 16u);
    TeaDecryptBuffer(bytes.data(), static_cast<int>(bytes.size()), kx::kStoredFileKey, 0);
    const std::string plain = bytes;
    EXPECT_EQ(plain.substr(8, 7), "[1,2,3]");
    for (size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u})
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(plain[i])) && !islower(plain[i])) << plain;
    // No temporary file stays behind, and the data folder is never written.
    std::vector<std::string> names;
    ASSERT_EQ(plat::ListDir(f.config.c_str(), &names), 0);
    EXPECT_EQ(names.size(), 1u);
    ASSERT_EQ(plat::ListDir(f.data.c_str(), &names), 0);
    EXPECT_TRUE(names.empty());
}

TEST(StoredConfig, SavedEmptyValueDeletesTheFileAndStaysCached) {
    Folders f;
    Folders::Store(f.config, "area", "cn");
    std::unique_ptr<CProcConfig> pc(f.Make());
    pc->SaveUserConfig("area", "");
    EXPECT_EQ(ReadText(f.config + Folders::Name("area")), "<missing>");
    EXPECT_EQ(S(pc->ReadUserConfig("area", "d")), "");
    // An empty kind names no file: only the cache holds it.
    pc->SaveUserConfig("", "v");
    EXPECT_EQ(S(pc->ReadUserConfig("", "d")), "v");
    std::vector<std::string> names;
    ASSERT_EQ(plat::ListDir(f.config.c_str(), &names), 0);
    EXPECT_TRUE(names.empty());
    std::unique_ptr<CProcConfig> fresh(f.Make());
    EXPECT_EQ(S(fresh->ReadUserConfig("", "d")), "d");
}

TEST(StoredConfig, SavingLangsSends115WithItsNul) {
    Folders f;
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    std::unique_ptr<CProcConfig> pc(f.Make());
    std::vector<std::pair<int, std::string>> sent;
    pc->SetSendToMain([&](int cmd, const void* p, int n) {
        sent.emplace_back(cmd, std::string(static_cast<const char*>(p), static_cast<size_t>(n)));
        return true;
    });
    pc->SaveUserConfig("langs", "en");
    pc->SaveUserConfig("langs", "");  // the default language goes instead
    pc->SaveUserConfig("area", "cn");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::make_pair(115, std::string("en\0", 3)));
    EXPECT_EQ(sent[1], std::make_pair(115, std::string("cn\0", 3)));
}

TEST(StoredConfig, CachedValueSetWithoutWriting) {
    Folders f;
    std::unique_ptr<CProcConfig> pc(f.Make());
    int sends = 0;
    pc->SetSendToMain([&](int, const void*, int) { return ++sends > 0; });
    pc->SetCachedUserConfig("langs", "cn");
    EXPECT_EQ(S(pc->ReadUserConfig("langs", "")), "cn");
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(ReadText(f.config + Folders::Name("langs")), "<missing>");
}

// One process saves 1 MiB values in a loop while another reads them with a
// fresh cache each time: every read is a whole value.
TEST(StoredConfig, ReaderInAnotherProcessSeesOnlyWholeValues) {
    Folders f;
    constexpr size_t kSize = 1 << 20;
    constexpr int kSaves = 12;
    struct Ctx {
        Folders* f;
    } ctx{&f};
    const int pid = ForkRunning(
        [](void* p) {
            Folders* f = static_cast<Ctx*>(p)->f;
            std::unique_ptr<CProcConfig> pc(f->Make());
            for (int i = 0; i < kSaves; ++i)
                pc->SaveUserConfig("all_nodes", std::string(kSize, 'a' + i).c_str());
            return 0;
        },
        &ctx);
    int whole = 0;
    bool done = false;
    while (!done) {
        int status = 0;
        done = waitpid(pid, &status, WNOHANG) == pid;
        if (done) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::unique_ptr<CProcConfig> pc(f.Make());
        const std::string v = S(pc->ReadUserConfig("all_nodes", "none"));
        if (v == "none") continue;
        ASSERT_EQ(v.size(), kSize);
        ASSERT_EQ(v.find_first_not_of(v[0]), std::string::npos) << "a mixed value";
        ++whole;
    }
    EXPECT_GT(whole, 0);
    std::unique_ptr<CProcConfig> pc(f.Make());
    EXPECT_EQ(S(pc->ReadUserConfig("all_nodes", "none")), std::string(kSize, 'a' + kSaves - 1));
}

// ---- default language -------------------------------------------------------------------

TEST(DefaultLanguage, LocaleTable) {
    const struct {
        const char* locale;
        const char* lang;
    } cases[] = {
        {"zh_CN.UTF-8", "cn"},
        {"zh_CN", "cn"},
        {"zh_TW", "cn"},
        {"zh_TW.Big5", "cn"},
        {"zh_CN.GB18030@stroke", "cn"},
        {"zh_HK.UTF-8", "en"},
        {"zh_SG", "en"},
        {"zh", "en"},
        {"zh_CNX", "en"},
        {"en_US.UTF-8", "en"},
        {"C", "en"},
        {"POSIX", "en"},
        {"", "en"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(CProcConfig::DefaultLanguageForLocale(c.locale)), c.lang) << c.locale;
}

TEST(DefaultLanguage, FirstSetVariableDecides) {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
    EXPECT_EQ(S(CProcConfig::GetDefaultLanguage()), "en");
    setenv("LANG", "zh_TW.UTF-8", 1);
    EXPECT_EQ(S(CProcConfig::GetDefaultLanguage()), "cn");
    setenv("LC_MESSAGES", "en_GB.UTF-8", 1);
    EXPECT_EQ(S(CProcConfig::GetDefaultLanguage()), "en");
    setenv("LC_ALL", "", 1);  // empty counts as unset
    EXPECT_EQ(S(CProcConfig::GetDefaultLanguage()), "en");
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    EXPECT_EQ(S(CProcConfig::GetDefaultLanguage()), "cn");
}

// ---- default area ---------------------------------------------------------------------

const char kAreaQueryGolden[] = "11BF01000001000000000000076578616D706C6503636F6D0000010001";

// Four resolvers and one stranger on 127.0.0.1. Once every resolver has the
// probe's query, the script's answers go out in order, each after its delay.
class Resolvers {
public:
    static constexpr int kStranger = 4;
    struct Answer {
        int from;  // resolver 0..3, or kStranger
        int delayMs;
    };

    Resolvers() {
        for (auto& fd : m_fds) {
            EXPECT_EQ(plat::OpenSocket(AF_INET, SOCK_DGRAM, 0, &fd), 0);
            sockaddr_in a;
            SetSockAddr(&a, htonl(INADDR_LOOPBACK), 0);
            EXPECT_EQ(plat::Bind(fd, a), 0);
        }
    }
    ~Resolvers() {
        if (m_thread.joinable()) m_thread.join();
        for (int fd : m_fds) plat::CloseSocket(fd);
    }

    std::vector<sockaddr_in> List() const {
        std::vector<sockaddr_in> list;
        for (int i = 0; i < 4; ++i) {
            sockaddr_in a;
            plat::LocalAddress(m_fds[i], &a);
            list.push_back(a);
        }
        return list;
    }

    void Run(std::vector<Answer> script) {
        m_thread = std::thread([this, script] {
            sockaddr_in prober{};
            for (int i = 0; i < 4; ++i) {
                if (plat::WaitReadable(m_fds[i], 10000) <= 0) return;
                char buf[512];
                long n = plat::RecvFrom(m_fds[i], buf, sizeof buf, &prober, false);
                m_queries[i] = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
            }
            for (const Answer& a : script) {
                std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
                plat::SendTo(m_fds[a.from], "answer", 6, prober, false);
            }
        });
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    const std::string& Query(int i) const { return m_queries[i]; }

private:
    int m_fds[5] = {-1, -1, -1, -1, -1};
    std::string m_queries[4];
    std::thread m_thread;
};

TEST(DefaultArea, FirstAnswerFromAResolverDecides) {
    const struct {
        const char* what;
        std::vector<Resolvers::Answer> script;
        const char* area;
    } cases[] = {
        {"second first", {{1, 0}, {0, 50}}, "cn"},
        {"first first", {{0, 0}, {1, 50}}, "un"},
        {"fourth alone", {{3, 0}}, "cn"},
        {"stranger skipped", {{Resolvers::kStranger, 0}, {2, 50}, {0, 50}}, "cn"},
        {"stranger then first", {{Resolvers::kStranger, 0}, {0, 50}}, "un"},
    };
    for (const auto& c : cases) {
        Resolvers r;
        r.Run(c.script);
        // A long wait: these cases end with their first answer.
        EXPECT_EQ(S(ProbeArea(r.List(), 10000, "zz")), c.area) << c.what;
        r.Join();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Hex(r.Query(i)), kAreaQueryGolden) << c.what << " resolver " << i;
    }
}

TEST(DefaultArea, SilenceOrOnlyStrangersGiveTheCallersDefault) {
    for (bool stranger : {false, true}) {
        Resolvers r;
        r.Run(stranger ? std::vector<Resolvers::Answer>{{Resolvers::kStranger, 0}}
                       : std::vector<Resolvers::Answer>{});
        SetAreaResolvers(r.List());
        const int64_t start = NowMs();
        EXPECT_EQ(S(CProcConfig::GetDefaultArea("zz")), "zz");
        EXPECT_GE(NowMs() - start, kx::kAreaWaitMs - 10);  // one whole deadline
        r.Join();
    }
}

TEST(DefaultArea, ResolverListFromTheSetterTheVariableOrBuiltIn) {
    std::vector<sockaddr_in> list;
    ASSERT_TRUE(ParseAreaResolvers(kx::kAreaResolvers, &list));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(S(SockAddrToString(list[0])), "8.8.8.8:53");
    EXPECT_EQ(S(SockAddrToString(list[1])), "114.114.114.114:53");
    EXPECT_EQ(S(SockAddrToString(list[2])), "223.5.5.5:53");
    EXPECT_EQ(S(SockAddrToString(list[3])), "119.29.29.29:53");

    const struct {
        const char* text;
        int count;  // -1: refused
    } cases[] = {
        {"127.0.0.1:5353", 1},
        {" 127.0.0.1:1 , 10.0.0.2:53 ", 2},
        {"1.1.1.1:1,2.2.2.2:2,3.3.3.3:3,4.4.4.4:4", 4},
        {"1.1.1.1:1,2.2.2.2:2,3.3.3.3:3,4.4.4.4:4,5.5.5.5:5", -1},
        {"", -1},
        {"dns.example:53", -1},
        {"1.2.3.4", -1},
        {"1.2.3.4:", -1},
        {"1.2.3.4:0", -1},
        {"1.2.3.4:65536", -1},
        {"1.2.3.4:5x", -1},
        {"1.2.3.4:53,", 1},  // an empty item is no item
    };
    for (const auto& c : cases) {
        const bool ok = ParseAreaResolvers(c.text, &list);
        EXPECT_EQ(ok ? static_cast<int>(list.size()) : -1, c.count) << c.text;
    }

    ClearAreaResolvers();
    setenv(kx::kAreaResolversEnv, "127.0.0.1:9,127.0.0.2:10", 1);
    list = GetAreaResolvers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(S(SockAddrToString(list[1])), "127.0.0.2:10");
    setenv(kx::kAreaResolversEnv, "not a list", 1);
    EXPECT_TRUE(GetAreaResolvers().empty());  // never the built-in list then
    SetAreaResolvers({list[0]});
    EXPECT_EQ(GetAreaResolvers().size(), 1u);
    unsetenv(kx::kAreaResolversEnv);
    ClearAreaResolvers();
    EXPECT_EQ(GetAreaResolvers().size(), 4u);
}

TEST(DefaultArea, SenderTable) {
    std::vector<sockaddr_in> res(3);
    SetSockAddr(&res[0], HostToIp("10.0.0.1"), 53);
    SetSockAddr(&res[1], HostToIp("10.0.0.2"), 53);
    SetSockAddr(&res[2], HostToIp("10.0.0.3"), 53);
    const struct {
        const char* from;
        int port;
        int area;
    } cases[] = {
        {"10.0.0.1", 53, 0},  {"10.0.0.2", 53, 1},  {"10.0.0.3", 53, 1},
        {"10.0.0.1", 54, -1}, {"10.0.0.4", 53, -1}, {"0.0.0.0", 0, -1},
    };
    for (const auto& c : cases) {
        sockaddr_in from;
        SetSockAddr(&from, HostToIp(c.from), static_cast<uint16_t>(c.port));
        EXPECT_EQ(AreaFromSender(res, from), c.area) << c.from << ":" << c.port;
    }
}

// ---- removal ------------------------------------------------------------------------------

void MakeTree(const std::string& root) {
    mkdir(root.c_str(), 0755);
    mkdir((root + "a").c_str(), 0755);
    mkdir((root + "a/b").c_str(), 0755);
    mkdir((root + "a/b/c").c_str(), 0755);
    mkdir((root + "empty").c_str(), 0755);
    WriteText(root + "top.txt", "1");
    WriteText(root + "a/mid.txt", "2");
    WriteText(root + "a/b/c/deep.txt", "3");
}

bool Exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST(DeleteFolderTree, RemovesANestedTree) {
    KxTestDir dir;
    MakeTree(dir / "t/");
    EXPECT_EQ(DeleteFolderTree(W(dir / "t/")), 1);
    EXPECT_FALSE(Exists(dir / "t"));
    EXPECT_EQ(DeleteFolderTree(W(dir / "t/")), 1);  // never there
    WriteText(dir / "file", "x");
    EXPECT_EQ(DeleteFolderTree(W(dir / "file")), 1);  // not a folder: left alone
    EXPECT_TRUE(Exists(dir / "file"));
}

TEST(DeleteFolderTree, LinksGoTheirTargetsStay) {
    KxTestDir dir;
    const std::string outside = dir / "outside/";
    MakeTree(outside);
    MakeTree(dir / "t/");
    ASSERT_EQ(symlink(outside.c_str(), (dir / "t/a/to_outside").c_str()), 0);
    ASSERT_EQ(symlink((outside + "top.txt").c_str(), (dir / "t/to_file").c_str()), 0);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "t/dangling").c_str()), 0);
    EXPECT_EQ(DeleteFolderTree(W(dir / "t/")), 1);
    EXPECT_FALSE(Exists(dir / "t"));
    EXPECT_EQ(ReadText(outside + "a/b/c/deep.txt"), "3");
    EXPECT_EQ(ReadText(outside + "top.txt"), "1");

    // A link given as the tree itself is removed as a link.
    ASSERT_EQ(symlink(outside.c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(DeleteFolderTree(W(dir / "link/")), 1);
    EXPECT_FALSE(Exists(dir / "link"));
    EXPECT_EQ(ReadText(outside + "a/mid.txt"), "2");
}

int DeleteAroundReadOnlyFolder(void* ctx) {
    const std::string& root = *static_cast<std::string*>(ctx);
    MakeTree(root);
    WriteText(root + "a/b/kept.txt", "k");
    if (chmod((root + "a/b").c_str(), 0555) != 0) return 10;
    if (DeleteFolderTree(W(root)) != 0) return 1;
    // Everything else went; what lies above the closed folder stays.
    if (Exists(root + "top.txt") || Exists(root + "empty") || Exists(root + "a/mid.txt")) return 2;
    if (!Exists(root + "a/b/kept.txt")) return 3;
    // The closed folder's sub-folder was emptied, but its entry cannot go.
    if (!Exists(root + "a/b/c") || Exists(root + "a/b/c/deep.txt")) return 4;
    return 0;
}

TEST(DeleteFolderTree, AnEntryThatCannotGoEndsTheWalkWithZero) {
    KxTestDir dir;
    std::string root = dir / "t/";
    EXPECT_EQ(RunUnprivileged(DeleteAroundReadOnlyFolder, &root), 0);
}

int DeleteOverMountPoint(void* ctx) {
    const std::string& root = *static_cast<std::string*>(ctx);
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    MakeTree(root);
    if (mount("tmpfs", (root + "a/b").c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    WriteText(root + "a/b/on_tmpfs.txt", "t");
    if (DeleteFolderTree(W(root)) != 0) return 1;
    if (!Exists(root + "a/b")) return 2;              // the mount point stays
    if (Exists(root + "a/b/on_tmpfs.txt")) return 3;  // what it held went
    if (Exists(root + "top.txt")) return 4;
    umount((root + "a/b").c_str());
    return 0;
}

TEST(DeleteFolderTree, AMountPointStaysAndTheWalkEnds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    KxTestDir dir;
    std::string root = dir / "t/";
    const int r = WaitChild(ForkRunning(DeleteOverMountPoint, &root));
    if (r == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r, 0);
}

TEST(DeleteConfigs, RefusesRootHomeAndItsAncestors) {
    const struct {
        const char* product;
        const char* home;
        bool ok;
    } cases[] = {
        {"/", "/home/u", false},
        {"/", "", false},
        {"/home/u", "/home/u", false},
        {"/home", "/home/u", false},
        {"/home/u/.local/share/velmio", "/home/u", true},
        {"/home/us", "/home/u", true},
        {"/home/u2/velmio", "/home/u", true},
        {"/opt/velmio", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(CanDeleteProductDir(c.product, c.home), c.ok) << c.product;
}

TEST(DeleteConfigs, RemovesTheProductFolderButNeverHome) {
    KxTestDir dir;
    const std::string home = dir / "home/";
    mkdir(home.c_str(), 0755);
    WriteText(home + "precious", "p");
    setenv("HOME", home.c_str(), 1);
    for (const std::string& product : {home, dir.path()}) {
        CProcConfig pc(W(product), CKxStringW(), W(dir / "data/"));
        pc.DeleteConfigs();
        EXPECT_EQ(ReadText(home + "precious"), "p") << product;
    }
    const std::string product = home + ".local/share/velmio/";
    ASSERT_EQ(CreateDirectoryTree(W(product)), 1);
    CProcConfig pc(W(product), CKxStringW(), W(dir / "data/"));
    pc.SaveUserConfig("area", "cn");
    ASSERT_TRUE(Exists(product + "config/" + Folders::Name("area")));
    pc.DeleteConfigs();
    EXPECT_FALSE(Exists(product));
    EXPECT_EQ(ReadText(home + "precious"), "p");
}

}  // namespace
