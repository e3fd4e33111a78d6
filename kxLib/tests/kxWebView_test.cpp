// StartWebViewProcess: the executable started again with the web-view
// switch, the start time and the extra argument, in its own folder; a child
// still running is ended first.
//
// The child is this test program itself: the environment it inherits makes
// it write its pid, folder and arguments to a file before any test runs, and
// then wait to be ended.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kxLib/kxSystem.h"
#include "kxLib/tests/kxTestDir.h"

namespace {

constexpr const char* kOutEnv = "KX_TEST_WEBVIEW_OUT";

std::vector<std::string> OwnArguments() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string a;
    while (std::getline(f, a, '\0')) args.push_back(a);
    return args;
}

// In the child (the environment names the record folder) this runs before
// main: write the record, then wait to be ended.
const bool g_bIsChild = [] {
    const char* out = getenv(kOutEnv);
    if (!out) return false;
    char cwd[4096];
    std::ostringstream text;
    text << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "/\n";
    for (const std::string& a : OwnArguments()) text << a << "\n";
    std::string file = std::string(out) + std::to_string(getpid());
    WriteText(file + ".tmp", text.str());
    rename((file + ".tmp").c_str(), file.c_str());
    for (;;) pause();
    return true;
}();

// Waits for a record of a child not in seen; returns its pid and lines.
int NextRecord(const KxTestDir& dir, std::vector<int>* seen, std::vector<std::string>* lines) {
    for (int i = 0; i < 20000; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            std::string name = entry.path().filename().string();
            if (name.find('.') != std::string::npos) continue;
            int pid = atoi(name.c_str());
            if (std::find(seen->begin(), seen->end(), pid) != seen->end()) continue;
            seen->push_back(pid);
            std::istringstream text(ReadText(entry.path().string()));
            lines->clear();
            for (std::string l; std::getline(text, l);) lines->push_back(l);
            return pid;
        }
        SleepMs(1);
    }
    return 0;
}

bool Vanishes(int pid) {
    for (int i = 0; i < 10000; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        SleepMs(1);
    }
    return false;
}

TEST(StartWebViewProcess, StartsItselfAndEndsTheOldChildFirst) {
    KxTestDir dir;
    setenv(kOutEnv, dir.path().c_str(), 1);
    g_llStartTimeValue = 13312345678901LL;

    std::vector<int> seen;
    std::vector<std::string> lines;
    ASSERT_EQ(StartWebViewProcess(CKxStringW()), 1);
    int first = NextRecord(dir, &seen, &lines);
    ASSERT_NE(first, 0);
    std::string exe = KxWideToUtf8(ExePath().c_str()).c_str();
    std::string folder = KxWideToUtf8(GetExeDir().c_str()).c_str();
    EXPECT_EQ(lines, (std::vector<std::string>{folder, exe, "/zoqpewnrtyvxmbcuagl5ua", "13312345678901"}));

    ASSERT_EQ(StartWebViewProcess(u"dGlw"), 1);
    EXPECT_TRUE(Vanishes(first));  // the old child was ended (and reaped)
    int second = NextRecord(dir, &seen, &lines);
    ASSERT_NE(second, 0);
    EXPECT_EQ(lines,
              (std::vector<std::string>{folder, exe, "/zoqpewnrtyvxmbcuagl5ua", "13312345678901", "dGlw"}));

    unsetenv(kOutEnv);
    kill(second, SIGKILL);
}

}  // namespace
