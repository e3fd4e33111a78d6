// Downloads by SHA-256 against a link that records every request and a clock
// the test moves: the request pairs, the packs in flight and their resend,
// the pack checks, resume, the hash check and its restarts, and full disks.
#include "service/DownShaFile.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kxLib/kxCodec.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/file.h"

namespace {

struct Request {
    std::string hash;
    int64_t seek;
    int len;
    NodePairs pairs;
};

// The node side in miniature: every request recorded; sends fail while
// bOffline is set.
class FakeLink : public IDownLink {
public:
    int64_t Now() override { return now; }
    bool SendDownRequest(const NodePairs& pairs) override {
        std::lock_guard<std::mutex> l(lock);
        if (bOffline) return false;
        Request r;
        for (const auto& [k, v] : pairs) {
            if (k == "sha256") r.hash = v.c_str();
            if (k == "seek") r.seek = std::stoll(v.c_str());
            if (k == "len") r.len = std::stoi(v.c_str());
        }
        r.pairs = pairs;
        requests.push_back(r);
        return true;
    }
    std::vector<Request> Take() {
        std::lock_guard<std::mutex> l(lock);
        std::vector<Request> v;
        v.swap(requests);
        return v;
    }

    int64_t now = 1000000;
    bool bOffline = false;
    std::mutex lock;
    std::vector<Request> requests;
};

std::string Bytes(size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string Sha(const std::string& s) {
    return std::string(KxWideToUtf8(Sha256Hex(s.data(), s.size()).c_str()).c_str());
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    plat::ListDir(dir.c_str(), &names);
    std::sort(names.begin(), names.end());
    return names;
}

class DownTest : public testing::Test {
public:
    void SetUp() override {
        folder = dir / "product/";
        mkdir(folder.c_str(), 0700);
        CDownShaFileS::SetPreallocate(true);
        Make();
    }
    void Make() {
        table = std::make_unique<CDownShaFileS>(folder, &link, [this](int nCmd, const void* p, int n) {
            std::lock_guard<std::mutex> l(pageLock);
            page.emplace_back(nCmd, std::string(static_cast<const char*>(p), static_cast<size_t>(n)));
        });
    }
    // Answers each request with the bytes of file (a pack may be spoiled by
    // fnSpoil) until nothing more is asked; the packs of one round go back
    // in reverse order.
    void Serve(const std::string& file, const std::function<void(int64_t, std::string&)>& fnSpoil = {}) {
        for (int round = 0; round < 100000; ++round) {
            auto reqs = link.Take();
            if (reqs.empty()) return;
            std::reverse(reqs.begin(), reqs.end());
            for (const Request& r : reqs) {
                std::string pack = file.substr(static_cast<size_t>(r.seek), static_cast<size_t>(r.len));
                if (fnSpoil) fnSpoil(r.seek, pack);
                table->OnPack(CKxStringA(r.hash.c_str()), r.seek, pack.data(), static_cast<int>(pack.size()));
            }
        }
        FAIL() << "the download never ended";
    }
    std::vector<std::pair<int, std::string>> Page() {
        std::lock_guard<std::mutex> l(pageLock);
        return page;
    }

    KxTestDir dir;
    std::string folder;
    FakeLink link;
    std::unique_ptr<CDownShaFileS> table;
    std::mutex pageLock;
    std::vector<std::pair<int, std::string>> page;
};

TEST(DownShaText, HashAndSizeRules) {
    const std::string h(64, 'a');
    EXPECT_TRUE(IsShaHashText(h));
    EXPECT_TRUE(IsShaHashText(Upper(Sha("x"))));
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string("../../.bashrc"), std::string(62, 'a') + "/x", std::string()})
        EXPECT_FALSE(IsShaHashText(bad)) << bad;
    struct Row {
        const char* text;
        int64_t size;
    };
    static const Row kRows[] = {{"1", 1},           {"5000", 5000},     {"2147483647", 2147483647},
                                {"2147483648", -1}, {"0", -1},          {"-5", -1},
                                {"+5", -1},         {" 5", -1},         {"5x", -1},
                                {"", -1},           {"99999999999", -1}};
    for (const Row& r : kRows) EXPECT_EQ(ParseDownSize(r.text), r.size) << r.text;
}

TEST_F(DownTest, RequestPairsAndWholeFilesForEachSize) {
    struct Row {
        int64_t size;
        int64_t packs;
        int lastLen;
    };
    static const Row kRows[] = {
        {1, 1, 1}, {4096, 1, 4096}, {5000, 2, 904}, {8192, 2, 4096}, {(1 << 20) + 1, 257, 1}};
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.size);
        const std::string file = Bytes(static_cast<size_t>(r.size), static_cast<unsigned>(r.size));
        const std::string hash = Upper(Sha(file));  // the page's text in upper case
        const std::string key = Sha(file);
        auto d = table->GetDownFile(hash, r.size);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->GetPackCount(), r.packs);
        d->CheckDownFile();
        {
            std::lock_guard<std::mutex> l(link.lock);
            ASSERT_EQ(link.requests.size(), static_cast<size_t>(std::min<int64_t>(r.packs, kDownInFlight)));
            const NodePairs want0 = {{"sha256", hash.c_str()},
                                     {"seek", "0"},
                                     {"type", "1"},
                                     {"context", hash.c_str()},
                                     {"len", r.packs == 1 ? std::to_string(r.lastLen).c_str() : "4096"}};
            EXPECT_EQ(link.requests[0].pairs, want0);
        }
        if (r.packs <= kDownInFlight) {
            const NodePairs wantLast = {{"sha256", hash.c_str()},
                                        {"seek", std::to_string((r.packs - 1) * 4096).c_str()},
                                        {"type", "1"},
                                        {"context", hash.c_str()},
                                        {"len", std::to_string(r.lastLen).c_str()}};
            EXPECT_EQ(d->RequestPairs(r.packs - 1), wantLast);
        }
        Serve(file);
        EXPECT_TRUE(d->IsDone());
        EXPECT_TRUE(ReadText(folder + key) == file);
        EXPECT_EQ(ReadText(folder + key + ".part"), "<missing>");
        EXPECT_EQ(ReadText(folder + key + ".txt"), std::to_string(r.packs) + "," + std::to_string(r.size));
    }
    // 129 of the done 5000-byte file: the page's hash, the size, every pack.
    const std::string file = Bytes(5000, 5000);
    std::vector<std::string> states;
    for (auto& [cmd, text] : Page())
        if (cmd == kPageCmdDownState && text.find(Upper(Sha(file))) != std::string::npos)
            states.push_back(text);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], "{\n   \"down\" : \"8192\",\n   \"pack_size\" : \"5000\",\n   \"sha256\" : \"" +
                             Upper(Sha(file)) + "\"\n}\n" + '\0');
}

TEST_F(DownTest, FinishedGrowsOnlyOverTheLeadingRun) {
    const std::string file = Bytes(5 * 4096);
    const std::string hash = Sha(file);
    auto d = table->GetDownFile(hash, static_cast<int64_t>(file.size()));
    d->CheckDownFile();
    ASSERT_EQ(link.Take().size(), 5u);
    auto pack = [&](int n) { return file.substr(static_cast<size_t>(n) * 4096, 4096); };
    struct Step {
        int pack;
        bool written;
        int64_t finished;
    };
    static const Step kSteps[] = {{2, true, 0}, {0, true, 1}, {0, false, 1}, {2, false, 1},
                                  {1, true, 3}, {4, true, 3}, {3, true, 5}};
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.pack);
        const std::string p = pack(s.pack);
        EXPECT_EQ(d->WritePack(int64_t(s.pack) * 4096, p.data(), 4096), s.written);
        EXPECT_EQ(d->GetFinished(), s.finished);
    }
    EXPECT_TRUE(d->IsDone());
    EXPECT_EQ(table->DroppedCount(), 2u);
}

TEST_F(DownTest, TwentyInFlightAndAnUnansweredPackIsAskedAgainAfter3000ms) {
    const std::string file = Bytes(40 * 4096);
    auto d = table->GetDownFile(Sha(file), static_cast<int64_t>(file.size()));
    d->CheckDownFile();
    auto first = link.Take();
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(first.back().seek, 19 * 4096);
    // Pack 0 answered a second later: one slot frees, pack 20 goes out at once.
    link.now += 1000;
    const std::string p0 = file.substr(0, 4096);
    d->WritePack(0, p0.data(), 4096);
    auto next = link.Take();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].seek, 20 * 4096);
    link.now += 2000;
    table->CheckAll();
    EXPECT_TRUE(link.Take().empty());  // not before 3000 ms have passed
    link.now += 1;
    table->CheckAll();
    auto again = link.Take();
    ASSERT_EQ(again.size(), 19u);  // packs 1..19; pack 20 is younger
    EXPECT_EQ(again.front().seek, 4096);
}

TEST_F(DownTest, WithoutADbConnectionEntriesGoAndAreAskedAtTheFirstTickAfter) {
    const std::string file = Bytes(3 * 4096);
    link.bOffline = true;
    auto d = table->GetDownFile(Sha(file), static_cast<int64_t>(file.size()));
    d->CheckDownFile();
    table->CheckAll();
    EXPECT_TRUE(link.Take().empty());
    link.bOffline = false;
    table->CheckAll();  // no 3000 ms wait: the failed sends left no entries
    EXPECT_EQ(link.Take().size(), 3u);
}

TEST_F(DownTest, ResumeFromTheProgressSavedEvery100Writes) {
    const std::string file = Bytes(400 * 4096);
    const std::string hash = Sha(file);
    {
        auto d = table->GetDownFile(hash, static_cast<int64_t>(file.size()));
        for (int n = 0; n < 250; ++n) {
            d->CheckDownFile();
            for (const Request& r : link.Take()) {
                if (r.seek >= 250 * 4096) continue;  // never answered
                const std::string p = file.substr(static_cast<size_t>(r.seek), 4096);
                d->WritePack(r.seek, p.data(), 4096);
            }
            if (d->GetFinished() >= 250) break;
        }
        EXPECT_EQ(d->GetFinished(), 250);
        link.Take();
    }
    EXPECT_EQ(ReadText(folder + hash + ".txt"), "200," + std::to_string(file.size()));
    Make();  // the next run
    auto d = table->GetDownFile(hash, static_cast<int64_t>(file.size()));
    EXPECT_EQ(d->GetFinished(), 200);
    d->CheckDownFile();
    {
        std::lock_guard<std::mutex> l(link.lock);
        ASSERT_FALSE(link.requests.empty());
        EXPECT_EQ(link.requests[0].seek, 200 * 4096);
    }
    Serve(file);
    EXPECT_TRUE(ReadText(folder + hash) == file);
}

TEST_F(DownTest, ProgressFileIsCheckedBeforeItIsBelieved) {
    const std::string file = Bytes(10 * 4096);
    const std::string hash = Sha(file);
    struct Row {
        std::string progress;
        bool part;  // a ".part" of the right size is there
        int64_t finished;
    };
    const Row kRows[] = {
        {"5," + std::to_string(file.size()), true, 5},
        {"99," + std::to_string(file.size()), true, 10},  // clamped, then checked: no match
        {"5,4096", true, 0},                              // another size
        {"5," + std::to_string(file.size()), false, 0},   // no ".part"
        {std::string(100, '7') + "," + std::to_string(file.size()), true, 0},
        {"-3," + std::to_string(file.size()), true, 0},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.progress.substr(0, 20));
        unlink((folder + hash + ".part").c_str());
        WriteText(folder + hash + ".txt", r.progress);
        if (r.part) WriteText(folder + hash + ".part", std::string(file.size(), 'z'));
        Make();
        auto d = table->GetDownFile(hash, static_cast<int64_t>(file.size()));
        ASSERT_TRUE(d);
        if (r.finished == 10) {
            // Every pack claimed: checked at once, wrong, fetched again from 0.
            EXPECT_EQ(d->GetFinished(), 0);
            EXPECT_EQ(d->GetRestarts(), 1);
        } else {
            EXPECT_EQ(d->GetFinished(), r.finished);
        }
        link.Take();
    }
}

TEST_F(DownTest, StrayRepliesLeaveTheFileUntouched) {
    const std::string file = Bytes(3 * 4096 + 100);
    const std::string hash = Sha(file);
    CDownShaFileS::SetPreallocate(false);
    auto d = table->GetDownFile(hash, static_cast<int64_t>(file.size()));
    d->CheckDownFile();
    link.Take();
    const std::string p0 = file.substr(0, 4096);
    ASSERT_TRUE(d->WritePack(0, p0.data(), 4096));
    const std::string before = ReadText(folder + hash + ".part");
    const std::string junk(8192, 'J');
    struct Row {
        const char* why;
        std::string hash;
        int64_t seek;
        int len;
    };
    const Row kRows[] = {
        {"no download", Sha("other"), 4096, 4096},
        {"seek inside a pack", hash, 100, 4096},
        {"seek past the last pack", hash, 4 * 4096, 100},
        {"negative seek", hash, -4096, 4096},
        {"far seek", hash, int64_t(1) << 40, 4096},
        {"written already", hash, 0, 4096},
        {"short", hash, 4096, 4095},
        {"long", hash, 4096, 4097},
        {"last pack too long", hash, 3 * 4096, 4096},
    };
    uint64_t dropped = table->DroppedCount();
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.why);
        table->OnPack(CKxStringA(r.hash.c_str()), r.seek, junk.data(), r.len);
        EXPECT_EQ(table->DroppedCount(), ++dropped);
        EXPECT_EQ(ReadText(folder + hash + ".part"), before);
    }
    EXPECT_EQ(d->GetFinished(), 1);
    EXPECT_EQ(Names(folder), (std::vector<std::string>{hash + ".part"}));
}

TEST_F(DownTest, BadNamesAndSizesMakeNothing) {
    for (const std::string& name : {std::string("../../.bashrc"), std::string(64, 'x'), std::string(63, 'a'),
                                    "../" + std::string(61, 'a')}) {
        EXPECT_FALSE(table->GetDownFile(name, 100)) << name;
    }
    for (int64_t size : {int64_t(0), int64_t(-1), int64_t(1) << 31})
        EXPECT_FALSE(table->GetDownFile(Sha("x"), size));
    EXPECT_TRUE(Names(folder).empty());
    EXPECT_TRUE(Names(dir.path()) == std::vector<std::string>{"product"});
    EXPECT_EQ(table->Count(), 0u);
}

TEST_F(DownTest, ACorruptPackRestartsTwiceThenStaysFailed) {
    const std::string file = Bytes(3 * 4096);
    const std::string hash = Sha(file);
    auto d = table->GetDownFile(hash, static_cast<int64_t>(file.size()));
    d->CheckDownFile();
    Serve(file, [](int64_t seek, std::string& p) {
        if (seek == 4096) p[7] ^= 1;
    });
    EXPECT_TRUE(d->IsFailed());
    EXPECT_FALSE(d->IsDone());
    EXPECT_EQ(d->GetRestarts(), 3);
    EXPECT_TRUE(Names(folder).empty());  // no "<hash>", no ".part", no progress
    // Stays failed in this process, also for a new 112.
    EXPECT_EQ(table->GetDownFile(hash, static_cast<int64_t>(file.size())).Get(), d.Get());
    d->CheckDownFile();
    EXPECT_TRUE(link.Take().empty());
    for (auto& [cmd, text] : Page()) EXPECT_NE(cmd, kPageCmdDownState);
}

TEST_F(DownTest, AStoredFileIsCheckedWhenTheDownloadIsMade) {
    const std::string file = Bytes(5000);
    const std::string hash = Sha(file);
    WriteText(folder + hash, file);
    auto good = table->GetDownFile(hash, 5000);
    EXPECT_TRUE(good->IsDone());
    EXPECT_EQ(good->CheckFinish(), 1);
    good->CheckDownFile();
    EXPECT_TRUE(link.Take().empty());

    const std::string other = Bytes(5000, 9);
    const std::string otherHash = Sha(other);
    WriteText(folder + otherHash, "stale bytes");
    auto stale = table->GetDownFile(otherHash, 5000);
    EXPECT_FALSE(stale->IsDone());
    EXPECT_EQ(ReadText(folder + otherHash), "<missing>");
    stale->CheckDownFile();
    EXPECT_EQ(link.Take().size(), 2u);
}

TEST_F(DownTest, ASymlinkedPartLeavesItsTargetAlone) {
    const std::string file = Bytes(4096);
    const std::string hash = Sha(file);
    const std::string target = dir / "precious";
    WriteText(target, "keep me");
    ASSERT_EQ(symlink(target.c_str(), (folder + hash + ".part").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (folder + hash + ".txt").c_str()), 0);
    auto d = table->GetDownFile(hash, 4096);
    d->CheckDownFile();
    Serve(file);
    EXPECT_TRUE(d->IsDone());
    EXPECT_EQ(ReadText(target), "keep me");
    EXPECT_TRUE(ReadText(folder + hash) == file);
}

// In a child: the file size limit below the download, SIGXFSZ ignored so a
// write past it fails with EFBIG.
int PreallocationPastTheLimit(void* ctx) {
    auto* t = static_cast<DownTest*>(ctx);
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{};
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = 64 * 1024;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    FakeLink link;
    CDownShaFileS table(t->folder, &link, {});
    const std::string file = Bytes(128 * 1024);
    auto d = table.GetDownFile(Sha(file), static_cast<int64_t>(file.size()));
    if (!d || !d->IsClosedByFailure()) return 11;
    if (!Names(t->folder).empty()) return 12;
    d->CheckDownFile();
    if (!link.Take().empty()) return 13;
    return 0;
}

// In a child, preallocation off: the limit is met in the middle; the pack
// stays unwritten, the progress is kept, and a new 112 with the limit lifted
// resumes and finishes.
int WriteFailsInTheMiddle(void* ctx) {
    auto* t = static_cast<DownTest*>(ctx);
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{};
    getrlimit(RLIMIT_FSIZE, &rl);
    const rlim_t old = rl.rlim_cur;
    rl.rlim_cur = 3 * 4096;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 10;
    CDownShaFileS::SetPreallocate(false);
    FakeLink link;
    CDownShaFileS table(t->folder, &link, {});
    const std::string file = Bytes(6 * 4096);
    const std::string hash = Sha(file);
    auto d = table.GetDownFile(hash, static_cast<int64_t>(file.size()));
    d->CheckDownFile();
    for (const Request& r : link.Take()) {
        const std::string p = file.substr(static_cast<size_t>(r.seek), 4096);
        d->WritePack(r.seek, p.data(), 4096);
    }
    if (!d->IsClosedByFailure() || d->GetFinished() != 3) return 11;
    if (ReadText(t->folder + hash + ".txt") != "3," + std::to_string(file.size())) return 12;
    rl.rlim_cur = old;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 13;
    auto again = table.GetDownFile(hash, static_cast<int64_t>(file.size()));
    if (again.Get() == d.Get() || again->GetFinished() != 3) return 14;
    again->CheckDownFile();
    for (int round = 0; round < 10 && !again->IsDone(); ++round)
        for (const Request& r : link.Take()) {
            const std::string p = file.substr(static_cast<size_t>(r.seek), 4096);
            again->WritePack(r.seek, p.data(), 4096);
        }
    if (!again->IsDone() || ReadText(t->folder + hash) != file) return 15;
    return 0;
}

TEST_F(DownTest, FileSizeLimitFailsAtOnceOrMidwayAndARetryFinishes) {
    EXPECT_EQ(WaitChild(ForkRunning(PreallocationPastTheLimit, this)), 0);
    EXPECT_EQ(WaitChild(ForkRunning(WriteFailsInTheMiddle, this)), 0);
}

// In a child with a mount namespace of its own: the product folder is a
// 256 KiB tmpfs; a 1 MiB download cannot be reserved and leaves nothing.
int FullTmpfs(void* ctx) {
    auto* t = static_cast<DownTest*>(ctx);
    if (unshare(CLONE_NEWNS) != 0) return 20;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 21;
    if (mount("tmpfs", t->folder.c_str(), "tmpfs", 0, "size=256k") != 0) return 22;
    FakeLink link;
    CDownShaFileS table(t->folder, &link, {});
    const std::string file = Bytes(1 << 20);
    auto d = table.GetDownFile(Sha(file), static_cast<int64_t>(file.size()));
    if (!d || !d->IsClosedByFailure()) return 11;
    if (!Names(t->folder).empty()) return 12;
    // A small one still fits.
    const std::string small = Bytes(5000);
    auto s = table.GetDownFile(Sha(small), 5000);
    s->CheckDownFile();
    for (const Request& r : link.Take()) {
        const std::string p = small.substr(static_cast<size_t>(r.seek), static_cast<size_t>(r.len));
        s->WritePack(r.seek, p.data(), r.len);
    }
    return s->IsDone() ? 0 : 13;
}

TEST_F(DownTest, FullDiskLeavesNoFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const int code = WaitChild(ForkRunning(FullTmpfs, this));
    if (code == 20 || code == 21 || code == 22) GTEST_SKIP() << "no mount namespace here (" << code << ")";
    EXPECT_EQ(code, 0);
}

}  // namespace
