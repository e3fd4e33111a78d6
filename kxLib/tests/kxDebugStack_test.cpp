// Tests of the function-trace stack: the switch read from fixture ini files,
// nested scopes, the exact dump bytes, the dump thread rewriting its file and
// ending at once on destruction, and many threads tracing while dumps run.
// Each test makes its own instance with its own files; none uses the
// process's instance, whose files sit beside the test program.
#include "kxLib/kxDebugStack.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxIni.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxText.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/thread.h"

namespace {

CKxStringW W(const std::string& s) {
    return KxUtf8ToWide(s.c_str());
}

std::string S(const CKxStringA& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.GetLength()));
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Waits up to 20 s for the file to hold exactly want.
bool FileBecomes(const std::string& path, const std::string& want) {
    for (int i = 0; i < 2000; ++i) {
        if (ReadText(path) == want) return true;
        usleep(10000);
    }
    return false;
}

class DebugStackTest : public ::testing::Test {
protected:
    void SetIni(const std::string& text) { WriteText(ini(), text); }
    std::string ini() const { return dir / "config.ini"; }
    std::string dump() const { return dir / "debug_function.txt"; }
    // An instance over this test's files with a fixed tick.
    std::unique_ptr<CKxDebugStack> Make(uint32_t periodMs = KX_DEBUG_STACK_PERIOD_MS) {
        return std::make_unique<CKxDebugStack>(W(ini()), W(dump()), periodMs, [this] { return tick.load(); });
    }

    KxTestDir dir;
    std::atomic<uint32_t> tick{42};
};

}  // namespace

TEST_F(DebugStackTest, SwitchTable) {
    struct Row {
        const char* what;
        const char* ini;  // null: no file
        bool on;
    };
    const Row rows[] = {
        {"no file", nullptr, false},
        {"no key", "[DEBUG]\nOTHER=3\n", false},
        {"key in another section", "[F]\nFUNCTIONS=3\n", false},
        {"empty", "[DEBUG]\nFUNCTIONS=\n", false},
        {"0", "[DEBUG]\nFUNCTIONS=0\n", false},
        {"2", "[DEBUG]\nFUNCTIONS=2\n", false},
        {"-3", "[DEBUG]\nFUNCTIONS=-3\n", false},
        {"x", "[DEBUG]\nFUNCTIONS=x\n", false},
        {"33", "[DEBUG]\nFUNCTIONS=33\n", false},
        {"3", "[DEBUG]\nFUNCTIONS=3\n", true},
        {"3 and a blank", "[debug]\r\nFUNCTIONS=3 \r\n", true},
        {"3 and more", "[DEBUG]\nFUNCTIONS=3x\n", true},
    };
    for (const Row& r : rows) {
        unlink(ini().c_str());
        if (r.ini) SetIni(r.ini);
        auto stack = Make(20);
        EXPECT_EQ(stack->IsEnabled(), r.on) << r.what;
        EXPECT_EQ(stack->IsRunning(), r.on) << r.what << ": the dump thread";
        {
            CKxDebugStackScope scope(stack.get(), "scope", 1);
            EXPECT_EQ(S(stack->BuildDump()) != "42", r.on) << r.what;
        }
        if (!r.on) {
            stack.reset();
            EXPECT_FALSE(Exists(dump())) << r.what;
        }
        unlink(dump().c_str());
    }
}

TEST(GetExeIniInt, LeadingDigitsAndDefault) {
    KxTestDir dir;
    WriteText(dir / "config.ini", "[S]\na=12x\nb=\nc=-4\nd=99999999999\ne= 7 \n");
    const CKxStringW file = W(dir / "config.ini");
    struct Row {
        const char16_t* key;
        int want;
    };
    const Row rows[] = {{u"a", 12}, {u"b", 0}, {u"c", 0}, {u"d", 0}, {u"e", 7}, {u"missing", -5}};
    for (const Row& r : rows)
        EXPECT_EQ(ReadIniInt(u"S", r.key, -5, file), r.want) << KxWideToUtf8(r.key).c_str();
    EXPECT_EQ(ReadIniInt(u"S", u"a", -5, W(dir / "none.ini")), -5);
    // The debug file beside the executable: its path is built once.
    EXPECT_STREQ(KxWideToUtf8(GetExeIniPath().c_str()).c_str(),
                 (KxWideToUtf8(GetExeDir().c_str()).c_str() + std::string("config.ini")).c_str());
    EXPECT_EQ(&GetExeIniPath(), &GetExeIniPath());
}

TEST_F(DebugStackTest, NestedScopesOnOneThread) {
    SetIni("[DEBUG]\nFUNCTIONS=3\n");
    auto stack = Make();
    const std::string thread = "\r\n\r\nThread: " + std::to_string(plat::CurrentThreadId()) + "\r\n";
    {
        CKxDebugStackScope outer(stack.get(), "outer", 7);
        tick = 43;
        {
            CKxDebugStackScope inner(stack.get(), "inner", -1);
            EXPECT_EQ(S(stack->BuildDump()), "43" + thread + "\touter -7 42\r\n\tinner --1 43\r\n\r\n");
        }
        EXPECT_EQ(S(stack->BuildDump()), "43" + thread + "\touter -7 42\r\n\r\n");
    }
    // The thread keeps its block, now empty.
    EXPECT_EQ(S(stack->BuildDump()), "43" + thread + "\r\n");
    // A pop with nothing left leaves the list empty.
    stack->Pop();
    EXPECT_EQ(S(stack->BuildDump()), "43" + thread + "\r\n");
    // A null text is traced as an empty one.
    stack->Push(nullptr, 5);
    EXPECT_EQ(S(stack->BuildDump()), "43" + thread + "\t -5 43\r\n\r\n");
}

TEST(DebugStackFormat, ExactBytes) {
    CKxDebugStack::ThreadLists lists;
    lists[4012].push_back("write -1 -10");
    lists[77].push_back("a -1 5");
    lists[77].push_back("b -2 6");
    lists[9];  // a thread whose scopes have all ended
    EXPECT_EQ(S(CKxDebugStack::FormatDump(0xFFFFFFF6u, lists)),
              "-10"
              "\r\n\r\nThread: 9\r\n\r\n"
              "\r\n\r\nThread: 77\r\n\ta -1 5\r\n\tb -2 6\r\n\r\n"
              "\r\n\r\nThread: 4012\r\n\twrite -1 -10\r\n\r\n");
    EXPECT_EQ(S(CKxDebugStack::FormatDump(123, {})), "123");
}

TEST_F(DebugStackTest, DumpThreadRewritesTheFileWhole) {
    SetIni("[DEBUG]\nFUNCTIONS=3\n");
    auto stack = Make(50);
    const std::string thread = "\r\n\r\nThread: " + std::to_string(plat::CurrentThreadId()) + "\r\n";
    {
        CKxDebugStackScope scope(stack.get(), std::string(300, 'L').c_str(), 1);
        EXPECT_TRUE(FileBecomes(dump(), "42" + thread + "\t" + std::string(300, 'L') + " -1 42\r\n\r\n"));
    }
    // The shorter dump leaves nothing of the longer one behind.
    tick = 44;
    EXPECT_TRUE(FileBecomes(dump(), "44" + thread + "\r\n"));
}

TEST_F(DebugStackTest, DestructionEndsTheDumpThreadAtOnce) {
    SetIni("[DEBUG]\nFUNCTIONS=3\n");
    {
        // The thread waits out its 5000 ms period; destruction wakes it.
        auto stack = Make(5000);
        ASSERT_TRUE(stack->IsRunning());
        const auto start = std::chrono::steady_clock::now();
        stack.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        // Woken, it ends at once; a thread left asleep would hold destruction
        // for the whole 2000 ms it waits.
        EXPECT_LT(took, std::chrono::milliseconds(1000)) << "the dump thread was not woken";
        EXPECT_FALSE(Exists(dump()));
    }
    // A thread that dumps often writes nothing once its instance is gone.
    auto stack = Make(1);
    for (int i = 0; i < 2000 && !Exists(dump()); ++i) usleep(10000);
    ASSERT_TRUE(Exists(dump()));
    stack.reset();
    unlink(dump().c_str());
    usleep(100000);
    EXPECT_FALSE(Exists(dump()));
}

// Threads nest scopes while dumps run every millisecond: every dump parses,
// and each list it shows is a prefix of its thread's nesting.
TEST_F(DebugStackTest, ManyThreadsWhileDumping) {
    SetIni("[DEBUG]\nFUNCTIONS=3\n");
    auto stack = Make(1);
    constexpr int kThreads = 8;
    constexpr int kScopes = 10000;
    std::vector<uint32_t> tids(kThreads);
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The id is stored before the thread traces anything.
            tids[static_cast<size_t>(t)] = plat::CurrentThreadId();
            ready.fetch_add(1);
            const std::string text = "T" + std::to_string(t);
            int made = 0;
            // Nests 1 to 5 deep, again and again, kScopes scopes in all.
            std::function<void(int, int)> nest = [&](int level, int depth) {
                CKxDebugStackScope scope(stack.get(), text.c_str(), level);
                ++made;
                if (level + 1 < depth && made < kScopes) nest(level + 1, depth);
            };
            for (int round = 0; made < kScopes; ++round) nest(0, 1 + round % 5);
            done.fetch_add(1);
        });
    }
    int dumps = 0;
    auto check = [&](const std::string& dumpText) {
        std::istringstream in(dumpText);
        std::string line;
        std::getline(in, line);
        if (dumpText == "42") {  // before any thread has traced
            ++dumps;
            return;
        }
        ASSERT_EQ(line, "42\r");
        int thread = -1;
        int expectLevel = 0;
        while (std::getline(in, line)) {
            if (line == "\r") continue;
            if (line.rfind("Thread: ", 0) == 0) {
                const uint32_t tid = static_cast<uint32_t>(std::stoul(line.substr(8)));
                thread = -1;
                for (int t = 0; t < kThreads; ++t)
                    if (tids[static_cast<size_t>(t)] == tid) thread = t;
                ASSERT_NE(thread, -1) << "a block of a thread that never traced: " << line;
                expectLevel = 0;
                continue;
            }
            ASSERT_NE(thread, -1) << line;
            ASSERT_EQ(line, "\tT" + std::to_string(thread) + " -" + std::to_string(expectLevel) + " 42\r");
            ++expectLevel;
        }
        ++dumps;
    };
    // The ids are read only once every thread has stored its own.
    while (ready.load() < kThreads) std::this_thread::yield();
    while (done.load() < kThreads) {
        check(S(stack->BuildDump()));
        if (HasFatalFailure()) break;
    }
    for (auto& th : threads) th.join();
    check(S(stack->BuildDump()));
    stack.reset();
    // The last file the dump thread wrote is whole.
    check(ReadText(dump()));
    EXPECT_GT(dumps, 1);
}
