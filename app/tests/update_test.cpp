// Update items made by a test writer (the four passes reversed; executable
// items signed with a key made here): page packs, executable replacement and
// its rollbacks, refusals that change nothing, the pending list and 114, and
// a stand-in executable that replaces itself and starts the new image.
#include "app/Update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kxLib/kxCodec.h"
#include "app/DownCmds.h"
#include "kxLib/kxConstants.h"
#include "kxLib/kxIocp.h"
#include "kxLib/kxIocpTcp.h"
#include "kxLib/kxIni.h"
#include "kxLib/kxTea.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/file.h"
#include "plat/process.h"
#include "proto/proSession.h"
#include "service/NodeConnectionS.h"
#include "tests/peer/nodePeer.h"

namespace {

// tests/reference/update_ref.py: an html item of version 23.07.30.01 whose
// payload "<html>pack</html>" is followed by 4 extra bytes.
const char kGoldenHex[] =
    "50d466bb0c58ff5d059e44f7645c32e4e4bcdff4c85e683d82d80abd382fe14a1b5a850ee109689321a5c8e53d70c2284dd6da69"
    "1f88e9cf"
    "52888e357c37d2274cf75c2c";
const char kGoldenName[] = "373db79cf30e60f53726512e50155b7c049bbf0cf6828e58fb10ad3af87f18fa";

std::string Unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string Sha(const std::string& s) {
    return std::string(KxWideToUtf8(Sha256Hex(s.data(), s.size()).c_str()).c_str());
}

std::string Str(const std::string& b) {
    std::string s;
    if (b.size() < 0xFFFF) {
        s += static_cast<char>(b.size() & 0xFF);
        s += static_cast<char>(b.size() >> 8);
    } else {
        s += "\xff\xff";
        for (int i = 0; i < 4; ++i) s += static_cast<char>((b.size() >> (8 * i)) & 0xFF);
    }
    return s + b;
}

std::string Encipher(std::string s) {
    const int n = static_cast<int>(s.size());
    TeaEncryptBuffer(s.data(), n, kx::kUpdateKeyB, 0);
    TeaEncryptBuffer(s.data(), n, kx::kUpdateKeyA, 1);
    TeaEncryptBuffer(s.data(), n, kx::kUpdateKeyB, 0);
    TeaEncryptBuffer(s.data(), n, kx::kUpdateKeyA, 1);
    return s;
}

// An ECDSA P-256 key pair made for the test process.
struct TestKey {
    mbedtls_pk_context pk;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    std::string pem;

    TestKey() {
        mbedtls_pk_init(&pk);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
        mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random, &drbg);
        unsigned char buf[1024] = {};
        mbedtls_pk_write_pubkey_pem(&pk, buf, sizeof buf);
        pem = reinterpret_cast<char*>(buf);
    }
    ~TestKey() {
        mbedtls_pk_free(&pk);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    std::string Sign(const std::string& data) {
        unsigned char hash[32];
        mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash, 0);
        unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
        size_t n = 0;
        mbedtls_pk_sign(&pk, MBEDTLS_MD_SHA256, hash, 32, sig, &n, mbedtls_ctr_drbg_random, &drbg);
        return std::string(reinterpret_cast<char*>(sig), n);
    }
};

TestKey& Key() {
    static TestKey k;
    return k;
}
TestKey& OtherKey() {
    static TestKey k;
    return k;
}

std::string ReadFileBytes(const std::string& path) {
    std::string out;
    plat::ReadWholeFile(path.c_str(), 64 << 20, &out);
    return out;
}

// What a refusal must leave as it was: every name and byte in the folder.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> m;
    std::vector<std::string> names;
    plat::ListDir(dir.c_str(), &names);
    for (const std::string& n : names) m[n] = ReadFileBytes(dir + n);
    return m;
}

class UpdateTest : public testing::Test {
public:
    void SetUp() override {
        product = dir / "product/";
        mkdir(product.c_str(), 0700);
        setenv("VELMIO_HOME", product.c_str(), 1);
        bin = dir / "bin/";
        mkdir(bin.c_str(), 0700);
        exe = bin + "velmio";
        WriteText(exe, ReadFileBytes("/bin/true"));
        chmod(exe.c_str(), 0755);
        SetUpdateExePathForTest(exe);
        SetUpdatePublicKeyForTest(Key().pem);
        WriteText(product + "config.ini", "[F]\nU=3\n");
    }
    void TearDown() override {
        SetUpdateExePathForTest("");
        unsetenv("VELMIO_HOME");
    }

    struct Form {
        std::string marker = kx::kUpdateMarker;
        std::string kind = "html";
        std::string version = "23.07.30.01";
        std::string payload = "<html>new</html>";
        std::string size;  // empty: the payload's length
        std::string extra;
        // Executable items: the trailer.
        enum Sign { kNone, kGood, kOther, kLenZero, kLenTooLong, kLenOverContent } sign = kNone;
        bool flipAfterSigning = false;
    };
    // Writes the item and its ".txt" into the product folder; its name.
    std::string Write(const Form& s) {
        std::string c = Str("note") + Str(s.marker) + Str(s.kind) + Str(s.version) +
                        Str(s.size.empty() ? std::to_string(s.payload.size()) : s.size) + s.payload + s.extra;
        std::string sig;
        switch (s.sign) {
            case Form::kNone:
                break;
            case Form::kGood:
                sig = Key().Sign(c);
                c += sig + std::string{static_cast<char>(sig.size()), static_cast<char>(sig.size() >> 8)};
                break;
            case Form::kOther:
                sig = OtherKey().Sign(c);
                c += sig + std::string{static_cast<char>(sig.size()), static_cast<char>(sig.size() >> 8)};
                break;
            case Form::kLenZero:
                c += std::string(2, '\0');
                break;
            case Form::kLenTooLong:
                c += std::string(1025, 'S') + "\x01\x04";
                break;
            case Form::kLenOverContent:
                c += "\xff\x03";
                break;
        }
        if (s.flipAfterSigning) c[c.size() / 3] ^= 1;
        const std::string item = Encipher(c);
        const std::string name = Sha(item);
        WriteText(product + name, item);
        WriteText(product + name + ".txt", "1,1");
        return name;
    }
    int Apply(const std::string& name) { return ApplyUpdateFile(CKxStringW(name.c_str())); }
    std::string Ini(const char16_t* section, const char16_t* key) {
        return std::string(
            KxWideToUtf8(
                ReadIniString(section, key, u"", KxUtf8ToWide((product + "config.ini").c_str())).c_str())
                .c_str());
    }

    KxTestDir dir;
    std::string product, bin, exe;
};

TEST_F(UpdateTest, GoldenPackItemInstallsOnlyItsPayload) {
    WriteText(product + kGoldenName, Unhex(kGoldenHex));
    WriteText(product + kGoldenName + std::string(".txt"), "1,1");
    EXPECT_EQ(Apply(kGoldenName), 1);
    EXPECT_EQ(ReadText(product + "velmio23.07.30.01.res"), "<html>pack</html>");
    EXPECT_EQ(Ini(u"F", u"RESURCE"), product + "velmio23.07.30.01.res");
    EXPECT_EQ(Ini(u"F", u"RESURCE_VERSION"), "23.07.30.01");
    EXPECT_EQ(ReadText(product + kGoldenName), "<missing>");
    EXPECT_EQ(ReadText(product + kGoldenName + std::string(".txt")), "<missing>");
    EXPECT_EQ(Apply(kGoldenName), 0);  // the same item twice: gone
    EXPECT_EQ(ReadText(product + "velmio23.07.30.01.res.tmp"), "<missing>");
}

TEST_F(UpdateTest, ItemOverTheLimitCountsAsEmpty) {
    const std::string name = Sha("big");
    const std::string path = product + name;
    ASSERT_EQ(truncate((WriteText(path, ""), path).c_str(), kx::kUpdateMaxBytes + 1), 0);
    WriteText(path + ".txt", "1,1");
    EXPECT_EQ(Apply(name), 0);
    EXPECT_EQ(ReadText(path), "<missing>");
    EXPECT_EQ(ReadText(path + ".txt"), "<missing>");
}

TEST_F(UpdateTest, SetupVersionsReplaceOnlyWhenNewer) {
    const std::string oldExe = ReadFileBytes(exe);
    const std::string payload = ReadFileBytes("/bin/echo");
    struct Row {
        const char* version;
        bool replaced;
    };
    static const Row kRows[] = {
        {"23.07.27.51", false}, {"23.07.27.50", false}, {"23.07.28.01", true}, {"24", true}};
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.version);
        WriteText(exe, oldExe);
        unlink((exe + ".old").c_str());
        Form s;
        s.kind = "setup";
        s.version = r.version;
        s.payload = payload;
        s.sign = Form::kGood;
        EXPECT_EQ(Apply(Write(s)), 1);
        EXPECT_TRUE(ReadFileBytes(exe) == (r.replaced ? payload : oldExe));
        EXPECT_EQ(ReadText(exe + ".new"), "<missing>");
        if (r.replaced) {
            EXPECT_TRUE(ReadFileBytes(exe + ".old") == oldExe);
            struct stat st {};
            stat(exe.c_str(), &st);
            EXPECT_EQ(st.st_mode & 0777, 0755u);
        }
    }
    EXPECT_TRUE(UpdateRestartRequested());
}

TEST_F(UpdateTest, RefusedItemsChangeNothingAndAreGone) {
    const std::string elf = ReadFileBytes("/bin/echo");
    auto setup = [&](Form s) {
        s.kind = "setup";
        s.version = "23.07.28.01";
        s.payload = elf;
        return s;
    };
    struct Row {
        const char* why;
        Form form;
        int result;
        std::string key;  // the key in force; "-": none
    };
    std::vector<Row> rows;
    auto add = [&](const char* why, Form s, int result, std::string key = "") {
        rows.push_back({why, s, result, key});
    };
    Form s;
    s.marker = "velmio.update.v0";
    add("wrong marker", s, 0);
    s = setup(Form());
    add("setup without trailer", s, 0);
    s.sign = Form::kLenZero;
    add("setup with a zero-length trailer", s, 0);
    s.sign = Form::kLenOverContent;
    add("setup with a trailer longer than the item", s, 0);
    s.sign = Form::kLenTooLong;
    add("setup with a 1025-byte signature", s, 0);
    s.sign = Form::kGood;
    s.flipAfterSigning = true;
    add("setup with a flipped byte", s, 0);
    s = setup(Form());
    s.sign = Form::kOther;
    add("setup signed with another key", s, 0);
    s.sign = Form::kGood;
    add("setup with no key built in", s, 0, "-");
    s.size = "-5";
    add("setup with a negative size", s, 1);
    s = Form();
    s.size = "-5";
    add("pack with a negative size", s, 1);
    s.size = "99999";
    add("pack with a size past the end", s, 1);
    s.size = "1e3";
    add("pack with a size that is not digits", s, 1);
    s = Form();
    s.version = "../x";
    add("pack with a path in its version", s, 1);
    s.version = ".hidden";
    add("pack with a leading dot", s, 1);
    s.version = std::string(32, '1');
    add("pack with a 32-character version", s, 1);
    s = Form();
    s.kind = "zip";
    add("another kind", s, 1);
    const std::string ini = ReadText(product + "config.ini");
    const std::string oldExe = ReadFileBytes(exe);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        SetUpdatePublicKeyForTest(r.key == "-" ? "" : Key().pem);
        const auto before = Snapshot(product);
        const std::string name = Write(r.form);
        EXPECT_EQ(Apply(name), r.result);
        EXPECT_TRUE(Snapshot(product) == before);
        EXPECT_EQ(ReadText(product + "config.ini"), ini);
        EXPECT_TRUE(ReadFileBytes(exe) == oldExe);
        EXPECT_EQ(ReadText(bin + "velmio.new"), "<missing>");
        EXPECT_EQ(ReadText(dir / "x.res"), "<missing>");
    }
    EXPECT_FALSE(UpdateRestartRequested());
}

TEST_F(UpdateTest, ItemThatIsALinkOrNotItsNameIsRefused) {
    Form s;
    const std::string real = Write(s);
    const std::string realBytes = ReadFileBytes(product + real);
    // A link named by the right hash: refused, the target stays.
    const std::string outside = dir / "outside";
    ASSERT_EQ(rename((product + real).c_str(), outside.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (product + real).c_str()), 0);
    EXPECT_EQ(Apply(real), 0);
    EXPECT_TRUE(ReadFileBytes(outside) == realBytes);
    EXPECT_EQ(ReadText(product + "velmio23.07.30.01.res"), "<missing>");
    // Good bytes under another hash.
    const std::string wrong = Sha("something else");
    WriteText(product + wrong, realBytes);
    EXPECT_EQ(Apply(wrong), 0);
    EXPECT_EQ(ReadText(product + wrong), "<missing>");
    EXPECT_EQ(ReadText(product + "velmio23.07.30.01.res"), "<missing>");
    // Names that are not hashes touch nothing.
    WriteText(dir / "victim", "v");
    EXPECT_EQ(ApplyUpdateFile(u"../victim"), 0);
    EXPECT_EQ(ReadText(dir / "victim"), "v");
}

TEST_F(UpdateTest, PendingItemsApplyLastFirst) {
    std::vector<std::string> names;
    for (const char* v : {"23.07.30.01", "23.07.30.02", "23.07.30.03"}) {
        Form s;
        s.version = v;
        s.payload = std::string("pack ") + v;
        names.push_back(Write(s));
    }
    WriteText(product + "config.ini",
              "[UPDATE]\nUPDATE= " + names[0] + " , " + names[1] + ",," + names[2] + "\n");
    ApplyPendingUpdates();
    // c, then b, then a: a's pack is the one named last.
    EXPECT_EQ(Ini(u"F", u"RESURCE_VERSION"), "23.07.30.01");
    for (const char* v : {"23.07.30.01", "23.07.30.02", "23.07.30.03"})
        EXPECT_EQ(ReadText(product + "velmio" + v + ".res"), std::string("pack ") + v);
    EXPECT_EQ(Ini(u"UPDATE", u"UPDATE"), "");
    EXPECT_EQ(ReadText(product + "update.lock"), "");
}

TEST_F(UpdateTest, Command114StoresOnceOrAppliesNow) {
    const std::string a = Write(Form());
    OnCmdUpdataShaFile("sha:" + a + ":later" + '\0', {});
    OnCmdUpdataShaFile("sha:" + a + ":other", {});
    EXPECT_EQ(Ini(u"UPDATE", u"UPDATE"), a);
    const std::string b = Sha("b");
    OnCmdUpdataShaFile("sha:" + b + ":1", {});
    EXPECT_EQ(Ini(u"UPDATE", u"UPDATE"), a + "," + b);
    OnCmdUpdataShaFile("sha:../../x:1", {});
    EXPECT_EQ(Ini(u"UPDATE", u"UPDATE"), a + "," + b);
    bool quit = false;
    OnCmdUpdataShaFile("sha:" + a + ":now", [&] { quit = true; });
    EXPECT_EQ(ReadText(product + "velmio23.07.30.01.res"), "<html>new</html>");
    EXPECT_FALSE(quit);  // a pack asks for no restart

    // The list stops short of what the settings file gives back whole.
    std::string list;
    while (list.size() + 65 <= 4094) list += (list.empty() ? "" : ",") + Sha(std::to_string(list.size()));
    WriteText(product + "config.ini", "[UPDATE]\nUPDATE=" + list + "\n");
    OnCmdUpdataShaFile("sha:" + Sha("one more") + ":1", {});
    EXPECT_EQ(Ini(u"UPDATE", u"UPDATE"), list);
}

// In a child: the file size limit below the payload.
int ReplaceUnderLimit(void* ctx) {
    auto* t = static_cast<UpdateTest*>(ctx);
    signal(SIGXFSZ, SIG_IGN);
    const std::string payload = ReadFileBytes("/bin/echo");
    rlimit rl{};
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = 4096;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    const auto e =
        ReplaceExecutable(t->exe, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    return e == kReplaceWriteFailed ? 0 : 20 + e;
}

TEST_F(UpdateTest, FailedReplacementsKeepTheOldExecutable) {
    const std::string oldExe = ReadFileBytes(exe);
    std::string otherMachine = ReadFileBytes("/bin/echo");
    otherMachine[18] = static_cast<char>(otherMachine[18] ^ 0x7f);
    std::string elf32 = ReadFileBytes("/bin/echo");
    elf32[4] = 1;
    struct Row {
        const char* why;
        std::string payload;
        UpdateReplaceError error;
    };
    const Row kRows[] = {
        {"the probe fails", ReadFileBytes("/bin/false"), kReplaceProbeFailed},
        {"not an ELF", "#!/bin/sh\nexit 0\n", kReplaceNotElf},
        {"another machine", otherMachine, kReplaceNotElf},
        {"32-bit", elf32, kReplaceNotElf},
        {"empty", "", kReplaceNotElf},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(ReplaceExecutable(exe, reinterpret_cast<const unsigned char*>(r.payload.data()),
                                    r.payload.size()),
                  r.error);
        EXPECT_TRUE(ReadFileBytes(exe) == oldExe);
        EXPECT_EQ(ReadText(exe + ".new"), "<missing>");
        EXPECT_EQ(ReadText(exe + ".old"), "<missing>");
    }
    const std::string good = ReadFileBytes("/bin/echo");
    EXPECT_EQ(WaitChild(ForkRunning(ReplaceUnderLimit, this)), 0);
    EXPECT_TRUE(ReadFileBytes(exe) == oldExe);
    EXPECT_EQ(ReadText(exe + ".new"), "<missing>");
    if (geteuid() == 0) {
        // Another user's executable belongs to whoever installed it.
        ASSERT_EQ(chown(exe.c_str(), 65534, 65534), 0);
        EXPECT_EQ(ReplaceExecutable(exe, reinterpret_cast<const unsigned char*>(good.data()), good.size()),
                  kReplaceNotOurs);
        EXPECT_TRUE(ReadFileBytes(exe) == oldExe);
        ASSERT_EQ(chown(exe.c_str(), 0, 0), 0);
    }
    // A folder we cannot write: its mode keeps out its owner, and a root
    // run tries as another user.
    ASSERT_EQ(chmod(bin.c_str(), 0500), 0);
    const int code = RunUnprivileged(
        [](void* ctx) -> int {
            auto* t = static_cast<UpdateTest*>(ctx);
            const std::string payload = ReadFileBytes("/bin/echo");
            return ReplaceExecutable(t->exe, reinterpret_cast<const unsigned char*>(payload.data()),
                                     payload.size()) == kReplaceNotOurs
                       ? 0
                       : 1;
        },
        this);
    ASSERT_EQ(chmod(bin.c_str(), 0700), 0);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ReadFileBytes(exe) == oldExe);
    EXPECT_EQ(ReplaceExecutable(exe, reinterpret_cast<const unsigned char*>(good.data()), good.size()),
              kReplaceOk);
    EXPECT_TRUE(ReadFileBytes(exe) == good);
    EXPECT_TRUE(ReadFileBytes(exe + ".old") == oldExe);
}

// In a child: the new image cannot be started (no execute bit), so the old
// one goes back under the name and is started instead (/bin/true: exit 0).
int NewImageThatCannotStart(void* ctx) {
    auto* t = static_cast<UpdateTest*>(ctx);
    const std::string payload = ReadFileBytes("/bin/echo");
    if (ReplaceExecutable(t->exe, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) !=
        kReplaceOk)
        return 10;
    if (chmod(t->exe.c_str(), 0644) != 0) return 11;
    ExecUpdatedSelf();
    return 12;  // neither started
}

TEST_F(UpdateTest, ImageThatCannotStartPutsTheOldOneBack) {
    const std::string oldExe = ReadFileBytes(exe);
    EXPECT_EQ(WaitChild(ForkRunning(NewImageThatCannotStart, this)), 0);
    EXPECT_TRUE(ReadFileBytes(exe) == oldExe);
    EXPECT_EQ(ReadText(exe + ".old"), "<missing>");
}

TEST_F(UpdateTest, StandInReplacesItselfAndStartsTheNewImage) {
    const std::string v1 = ReadFileBytes(UPDATE_PROBE_V1);
    const std::string v2 = ReadFileBytes(UPDATE_PROBE_V2);
    ASSERT_FALSE(v1.empty());
    ASSERT_FALSE(v2.empty());
    WriteText(exe, v1);
    chmod(exe.c_str(), 0755);
    Form s;
    s.kind = "setup";
    s.version = "23.07.28.01";
    s.payload = v2;
    s.sign = Form::kGood;
    const std::string name = Write(s);
    WriteText(product + "config.ini", "[UPDATE]\nUPDATE=" + name + "\n");
    const std::string out = dir / "out";
    int fd = -1;
    ASSERT_EQ(plat::OpenFile(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd), 0);
    plat::SpawnOptions o;
    o.stdoutFd = fd;
    o.env = {"VELMIO_HOME=" + product, "PROBE_PUBKEY=" + Key().pem};
    plat::Process p;
    ASSERT_EQ(plat::SpawnProcess(exe, {exe}, o, &p), 0);
    int code = -1;
    ASSERT_EQ(plat::WaitProcess(&p, 60000, &code), 0);
    close(fd);
    EXPECT_EQ(code, 0);
    const std::string pid = std::to_string(p.pid);
    EXPECT_EQ(ReadText(out), "v1 " + pid + "\nv2 " + pid + "\n");
    EXPECT_TRUE(ReadFileBytes(exe) == v2);
    EXPECT_TRUE(ReadFileBytes(exe + ".old") == v1);
    EXPECT_EQ(ReadText(exe + ".new"), "<missing>");
    EXPECT_EQ(Ini(u"UPDATE", u"UPDATE"), "");
}

// The link of a given manager, as the main process's is of its own.
class ManagerLink : public IDownLink {
public:
    explicit ManagerLink(CNodeConnectionS* p) : m_p(p) {}
    int64_t Now() override { return m_p->Now(); }
    bool SendDownRequest(const NodePairs& pairs) override {
        return m_p->SendStreamToDb(kDownloadCmd, 0, 1, pairs, nullptr, 0);
    }

private:
    CNodeConnectionS* m_p;
};

template <class F>
bool WaitUntil(F f) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!f()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(UpdateTest, DownloadedFromTheNodeThenInstalledBy114Now) {
    Form s;
    s.payload = std::string(9000, 'p');
    const std::string name = Write(s);
    const std::string item = ReadFileBytes(product + name);
    unlink((product + name).c_str());
    unlink((product + name + ".txt").c_str());

    PRO_SetDefaultClientType(1);
    PRO_SetDefaultLang("en");
    ASSERT_EQ(1, CKxIocp::GetInstance()->Create(2));
    peer::NodeServer server;
    server.AddFile(name, item);
    ASSERT_EQ(0, server.Start());
    std::atomic<bool> ready{false};
    std::mutex lock;
    std::vector<std::string> states;
    auto* mgr = new CNodeConnectionS();
    mgr->SetPageSender([&](int nCmd, const void* p, int n) {
        if (nCmd == kPageCmdDbState && n >= 12 && static_cast<const uint8_t*>(p)[8] == 1) ready = true;
    });
    ManagerLink link(mgr);
    CDownShaFileS table(product, &link, [&](int nCmd, const void* p, int n) {
        std::lock_guard<std::mutex> l(lock);
        if (nCmd == kPageCmdDownState)
            states.emplace_back(static_cast<const char*>(p), static_cast<size_t>(n));
    });
    mgr->SetDownloads(&table);
    const std::string addr = server.Address();
    const size_t colon = addr.find(':');
    mgr->SetDbNode(
        ("ip:" + addr.substr(0, colon) + " port:" + addr.substr(colon + 1) + " id:1 key:k area:a type:t end.")
            .c_str());
    ASSERT_TRUE(WaitUntil([&] { return ready.load(); }));

    OnCmdDownShaFile(&table, "sha:" + name + ":" + std::to_string(item.size()) + '\0');
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> l(lock);
        return !states.empty();
    }));
    EXPECT_NE(states[0].find("\"down\" : \"" + std::to_string((item.size() + 4095) / 4096 * 4096) + "\""),
              std::string::npos)
        << states[0];
    OnCmdUpdataShaFile("sha:" + name + ":now" + '\0', {});
    EXPECT_TRUE(ReadText(product + "velmio23.07.30.01.res") == s.payload);
    EXPECT_EQ(ReadText(product + name), "<missing>");

    mgr->SetDownloads(nullptr);
    mgr->Shutdown();
    server.Stop();
    WaitUntil([] { return CKxCheckNewCount<CKxIocpTcp>::GetLiveCount() == 0; });
    delete mgr;
    CKxIocp::GetInstance()->Destroy();
}

}  // namespace
