// Tests of captured child processes: output joined in order or handed on in
// chunks, bytes 0 kept, exit codes, input at its end at once, a time-out
// that kills the tool and what it started, the output cap, a program that
// does not exist, and the descriptors and process group the child gets.
#include "kxLib/kxChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kxLib/kxThread.h"

namespace {

std::vector<CKxStringW> Args(std::initializer_list<std::string> list) {
    std::vector<CKxStringW> v;
    for (const std::string& a : list) v.push_back(KxUtf8ToWide(a.c_str()));
    return v;
}

std::string Text(const CKxStringA& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.GetLength()));
}

// Runs a shell script through /bin/sh -c.
std::string Sh(const std::string& script, int* code, uint32_t timeoutMs = KX_CAPTURE_TIMEOUT_MS,
               int maxBytes = KX_CAPTURE_MAX_BYTES) {
    return Text(RunProcessCapture(u"/bin/sh", Args({"-c", script}), false, nullptr, nullptr, code, timeoutMs,
                                  maxBytes));
}

std::string Numbers(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
    return s;
}

// Whether pid has ended (gone, or a zombie waiting for its new parent).
bool Ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || line.compare(close + 2, 1, "Z") == 0;
}

bool EndsWithin(int pid, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (Ended(pid)) return true;
        usleep(10000);
    }
    return Ended(pid);
}

struct Chunks {
    int pid = 0;
    std::string joined;
    std::vector<int> sizes;
    bool terminated = true;
};

void Collect(int pid, const char* chunk, int n, void* context) {
    Chunks* c = static_cast<Chunks*>(context);
    c->pid = pid;
    c->joined.append(chunk, static_cast<size_t>(n));
    c->sizes.push_back(n);
    if (chunk[n] != '\0') c->terminated = false;
}

}  // namespace

TEST(RunProcessCapture, Table) {
    struct Row {
        const char* what;
        std::string script;
        std::string text;
        int code;
    };
    const Row rows[] = {
        {"no output", "exit 0", "", 0},
        {"exit 3", "echo out; exit 3", "out\n", 3},
        {"killed by a signal", "kill -9 $$", "", 128 + 9},
        {"more than one chunk, in order", "i=1; while [ $i -le 2000 ]; do echo $i; i=$((i+1)); done",
         Numbers(2000), 0},
        {"standard error too", "echo one; echo two >&2; echo three", "one\ntwo\nthree\n", 0},
        {"a byte 0 kept", "printf 'a\\000b\\000'", std::string("a\0b\0", 4), 0},
        {"input at its end", "cat; echo after", "after\n", 0},
    };
    for (const Row& r : rows) {
        int code = -99;
        EXPECT_EQ(Sh(r.script, &code), r.text) << r.what;
        EXPECT_EQ(code, r.code) << r.what;
    }
}

TEST(RunProcessCapture, CallbackGetsChunksInOrder) {
    Chunks c;
    int code = -99;
    CKxStringA text = RunProcessCapture(u"/bin/sh", Args({"-c", "printf 'x\\000y'; seq 1 3000"}), false,
                                        Collect, &c, &code);
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(code, 0);
    EXPECT_EQ(c.joined, std::string("x\0y", 3) + Numbers(3000));
    EXPECT_GT(c.sizes.size(), 1u);
    for (int n : c.sizes) EXPECT_LE(n, KX_CAPTURE_CHUNK);
    EXPECT_TRUE(c.terminated);
    EXPECT_GT(c.pid, 0);
}

TEST(RunProcessCapture, OutputPastTheCapIsDropped) {
    // Far more than a pipe holds: the tool must still be drained to its end.
    int code = -99;
    const std::string text = Sh("seq 1 100000", &code, KX_CAPTURE_TIMEOUT_MS, 1000);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, Numbers(100000).substr(0, 1000));
}

TEST(RunProcessCapture, TimeOutKillsTheToolAndWhatItStarted) {
    // The tool starts a grandchild that holds the output open, prints its
    // id and then waits for ever.
    int code = -99;
    const std::string text = Sh("sleep 1000 & echo $!; while :; do sleep 1; done", &code, 2000);
    EXPECT_EQ(code, -1);
    const int grandchild = atoi(text.c_str());
    ASSERT_GT(grandchild, 0) << "the tool printed nothing before the time-out: '" << text << "'";
    EXPECT_TRUE(EndsWithin(grandchild, 10000)) << "the grandchild still runs";
}

TEST(RunProcessCapture, ToolThatEndsLeavingItsOutputOpen) {
    // The tool ends at once, but what it started keeps the output open:
    // the time-out ends that too.
    int code = -99;
    const std::string text = Sh("sleep 1000 & echo $!", &code, 1000);
    EXPECT_EQ(code, -1);
    const int grandchild = atoi(text.c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(EndsWithin(grandchild, 10000));
}

TEST(RunProcessCapture, MissingProgramLeavesTheExitCode) {
    int code = 77;
    CKxStringA text =
        RunProcessCapture(u"/nonexistent/velmio-tool", Args({"x"}), false, nullptr, nullptr, &code);
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(code, 77);
}

TEST(RunProcessCapture, ChildGetsOnlyItsThreeDescriptors) {
    // Descriptors without close-on-exec, as a careless library might leave
    // them, at numbers the child looks for.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[0], 60), 60);
    ASSERT_EQ(dup2(p[1], 61), 61);
    int code = -99;
    const std::string text = Sh("for n in 60 61 " + std::to_string(p[0]) + " " + std::to_string(p[1]) +
                                    "; do [ -e /proc/self/fd/$n ] && echo leaked $n; done; "
                                    "readlink /proc/self/fd/0; readlink /proc/self/fd/1 | cut -c1-5; "
                                    "readlink /proc/self/fd/2 | cut -c1-5",
                                &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, "/dev/null\npipe:\npipe:\n");
    for (int fd : {p[0], p[1], 60, 61}) close(fd);
}

TEST(RunProcessCapture, ToolLeadsItsOwnProcessGroup) {
    int code = -99;
    const std::string text = Sh("echo $$; cut -d' ' -f5 /proc/$$/stat", &code);
    EXPECT_EQ(code, 0);
    std::istringstream lines(text);
    int pid = 0, group = 0;
    lines >> pid >> group;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(group, pid);
    EXPECT_NE(group, getpgrp());
}

TEST(PipePair, EndsAndReads) {
    CPipePair pipe;
    EXPECT_EQ(pipe.GetRead(), -1);
    EXPECT_EQ(pipe.GetWrite(), -1);
    char buf[8] = {};
    EXPECT_EQ(pipe.Read(buf, sizeof buf), 0);

    ASSERT_EQ(pipe.Create(), 1);
    ASSERT_GE(pipe.GetRead(), 0);
    ASSERT_GE(pipe.GetWrite(), 0);
    EXPECT_TRUE(fcntl(pipe.GetRead(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(pipe.GetWrite(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(write(pipe.GetWrite(), "abc", 3), 3);
    EXPECT_EQ(pipe.Read(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    pipe.CloseWrite();
    EXPECT_EQ(pipe.GetWrite(), -1);
    EXPECT_EQ(pipe.Read(buf, sizeof buf), 0) << "the end of the input";

    // A new pipe replaces the old one; the old read end is closed.
    const int oldRead = pipe.GetRead();
    ASSERT_EQ(pipe.Create(), 1);
    ASSERT_EQ(write(pipe.GetWrite(), "z", 1), 1);
    EXPECT_EQ(pipe.Read(buf, sizeof buf), 1);
    pipe.Close();
    EXPECT_EQ(pipe.GetRead(), -1);
    EXPECT_EQ(pipe.GetWrite(), -1);
    EXPECT_EQ(fcntl(oldRead, F_GETFD), -1);
}
