// Child processes: exit codes, waits, killing through the handle, no leaked
// descriptors, the single-instance lock and finding other copies of us.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "kxLib/kxSystem.h"
#include "kxLib/kxThread.h"
#include "kxLib/tests/kxTestDir.h"

namespace {

constexpr uint32_t kLong = 10000;

std::vector<CKxStringW> Args(std::initializer_list<const char*> list) {
    std::vector<CKxStringW> v;
    for (const char* a : list) v.push_back(KxUtf8ToWide(a));
    return v;
}

// Waits until pid is gone (reaped, not even a zombie).
bool Vanishes(int pid) {
    for (int i = 0; i < 10000; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        SleepMs(1);
    }
    return false;
}

struct RunCase {
    const char* name;
    const char* exe;
    std::vector<const char*> args;
    int started;
    int exitCode;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class RunProcessWaitTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunProcessWaitTable, GivesTheExitCode) {
    const RunCase& c = GetParam();
    std::vector<CKxStringW> args;
    for (const char* a : c.args) args.push_back(KxUtf8ToWide(a));
    int code = 12345;
    EXPECT_EQ(RunProcessWait(KxUtf8ToWide(c.exe), args, CKxStringW(), false, &code), c.started);
    EXPECT_EQ(code, c.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunProcessWaitTable,
    ::testing::Values(RunCase{"True", "/bin/true", {}, 1, 0},
                      RunCase{"ExitSeven", "/bin/sh", {"-c", "exit 7"}, 1, 7},
                      RunCase{"FoundInPath", "sh", {"-c", "exit 3"}, 1, 3},
                      RunCase{"KilledBySignal", "/bin/sh", {"-c", "kill -9 $$"}, 1, 128 + 9},
                      // Each argument arrives as it was given: no shell splits or expands it.
                      RunCase{
                          "ArgumentsVerbatim",
                          "/bin/sh",
                          {"-c", "[ \"$1\" = 'a b;\"c\" $(x) *' ] && [ $# = 1 ]", "sh", "a b;\"c\" $(x) *"},
                          1,
                          0},
                      RunCase{"MissingProgram", "/nonexistent/program", {}, 0, -1},
                      RunCase{"MissingInPath", "no-such-program-velmio", {}, 0, -1}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST(RunProcessWait, RunsInTheGivenFolder) {
    KxTestDir dir;
    std::string real = dir.path().substr(0, dir.path().size() - 1);
    int code = -5;
    ASSERT_EQ(RunProcessWait(u"/bin/sh", Args({"-c", "[ \"$(pwd -P)\" = \"$1\" ]", "sh", real.c_str()}),
                             KxUtf8ToWide(dir.path().c_str()), false, &code),
              1);
    EXPECT_EQ(code, 0);
}

TEST(ProcessHandle, ChildSeesNoDescriptorOfTheParent) {
    // Descriptors without close-on-exec (as a careless library might open
    // them) and one with it, at numbers the child can look for.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[0], 50), 50);
    ASSERT_EQ(dup2(p[1], 51), 51);
    ASSERT_EQ(fcntl(p[0], F_DUPFD_CLOEXEC, 52), 52);
    int code = -5;
    ASSERT_EQ(
        RunProcessWait(u"/bin/sh",
                       Args({"-c",
                             "[ -e /proc/self/fd/1 ] || exit 2; "
                             "for n in 50 51 52 $1 $2; do [ -e /proc/self/fd/$n ] && exit 1; done; exit 0",
                             "sh", std::to_string(p[0]).c_str(), std::to_string(p[1]).c_str()}),
                       CKxStringW(), false, &code),
        1);
    EXPECT_EQ(code, 0);
    for (int fd : {p[0], p[1], 50, 51, 52}) close(fd);
}

TEST(ProcessHandle, WaitTimesOutThenSeesTheEnd) {
    CProcessHandle h;
    EXPECT_FALSE(h.IsRunning());
    EXPECT_EQ(h.Wait(0), KX_WAIT_FAILED);
    ASSERT_EQ(h.Start(u"/bin/sh", Args({"-c", "exec sleep 100"}), CKxStringW(), false), 1);
    EXPECT_TRUE(h.IsRunning());
    EXPECT_EQ(h.Wait(20), KX_WAIT_TIMEOUT);
    // End it through its handle.
    int pid = h.GetProcessId();
    ASSERT_TRUE(h.Terminate(0));
    EXPECT_FALSE(h.IsValid());
    EXPECT_FALSE(h.IsRunning());
    EXPECT_TRUE(Vanishes(pid));  // killed and reaped
}

TEST(ProcessHandle, KilledChildReportsTheSignal) {
    plat::Process p;
    ASSERT_EQ(plat::SpawnProcess("/bin/sleep", {"sleep", "100"}, nullptr, &p), 0);
    EXPECT_TRUE(plat::ProcessRunning(&p));
    ASSERT_EQ(plat::SignalProcess(p, SIGKILL), 0);
    int code = 0;
    ASSERT_EQ(plat::WaitProcess(&p, -1, &code), 0);
    EXPECT_EQ(code, 128 + SIGKILL);
    int pid = p.pid;
    plat::ReleaseProcess(&p);
    EXPECT_TRUE(Vanishes(pid));
}

TEST(ProcessHandle, WaitOrTerminateReleasesTheHandleBothWays) {
    struct Case {
        const char* script;
        uint32_t ms;
    };
    for (Case c : {Case{"exit 0", kLong}, Case{"exec sleep 100", 20}}) {
        CProcessHandle h;
        ASSERT_EQ(h.Start(u"/bin/sh", Args({"-c", c.script}), CKxStringW(), false), 1);
        int pid = h.GetProcessId();
        EXPECT_FALSE(h.WaitOrTerminate(c.ms, 0)) << c.script;
        EXPECT_FALSE(h.IsValid()) << c.script;
        EXPECT_TRUE(Vanishes(pid)) << c.script;
    }
}

TEST(ProcessHandle, StartReplacesTheHeldChild) {
    CProcessHandle h;
    ASSERT_EQ(h.Start(u"/bin/sleep", Args({"100"}), CKxStringW(), false), 1);
    int first = h.GetProcessId();
    EXPECT_EQ(h.Start(u"/nonexistent", {}, CKxStringW(), false), 0);
    EXPECT_FALSE(h.IsValid());
    kill(first, SIGKILL);
    EXPECT_TRUE(Vanishes(first));  // let go, yet still reaped
}

TEST(WaitAndTerminateProcess, LeavesAProcessThatEndsInTime) {
    CProcessHandle child;
    ASSERT_EQ(child.Start(u"/bin/sh", Args({"-c", "exit 5"}), CKxStringW(), false), 1);
    EXPECT_EQ(WaitAndTerminateProcess(child.GetProcessId(), 0, kLong), 1);
    ASSERT_EQ(child.Wait(kLong), KX_WAIT_OBJECT_0);
    EXPECT_EQ(child.GetExitCode(), 5);  // ended by itself, not killed
}

TEST(WaitAndTerminateProcess, KillsAProcessThatStillRuns) {
    CProcessHandle child;
    ASSERT_EQ(child.Start(u"/bin/sleep", Args({"100"}), CKxStringW(), false), 1);
    EXPECT_EQ(WaitAndTerminateProcess(child.GetProcessId(), 0, 20), 1);
    ASSERT_EQ(child.Wait(kLong), KX_WAIT_OBJECT_0);
    EXPECT_EQ(child.GetExitCode(), 128 + SIGKILL);

    CProcessHandle other;
    ASSERT_EQ(other.Start(u"/bin/sleep", Args({"100"}), CKxStringW(), false), 1);
    EXPECT_EQ(TerminateProcessById(other.GetProcessId(), 0), 1);
    ASSERT_EQ(other.Wait(kLong), KX_WAIT_OBJECT_0);
    EXPECT_EQ(other.GetExitCode(), 128 + SIGKILL);
}

TEST(WaitAndTerminateProcess, NoSuchProcess) {
    EXPECT_EQ(WaitAndTerminateProcess(0x3ffffff0, 0, 0), 0);
    EXPECT_EQ(TerminateProcessById(0x3ffffff0, 0), 0);
}

class KxMutexTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1); }
    KxTestDir m_dir;
};

TEST_F(KxMutexTest, OneHolderAtATime) {
    CKxMutex a, b;
    EXPECT_EQ(a.Create(u"Aieorjslflidekjfldskjfldskhfljds"), 0);
    EXPECT_TRUE(a.IsHeld());
    EXPECT_EQ(b.Create(u"Aieorjslflidekjfldskjfldskhfljds"), 1);
    EXPECT_FALSE(b.IsHeld());
    EXPECT_EQ(b.Create(u"another"), 0);
    a.Release();
    EXPECT_EQ(b.Create(u"Aieorjslflidekjfldskjfldskhfljds"), 0);

    struct stat st;
    ASSERT_EQ(stat((m_dir / "velmio").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KxMutexTest, AnotherProcessHoldingItIsSeen) {
    CKxMutex mine;
    ASSERT_EQ(mine.Create(u"single"), 0);
    int code = WaitChild(ForkRunning(
        [](void*) {
            CKxMutex theirs;
            return theirs.Create(u"single");
        },
        nullptr));
    EXPECT_EQ(code, 1);
}

TEST_F(KxMutexTest, NameStaysInTheRuntimeFolder) {
    CKxMutex m;
    ASSERT_EQ(m.Create(u"../../x/y"), 0);
    struct stat st;
    EXPECT_EQ(stat((m_dir / "velmio/_.._.._x_y.lock").c_str(), &st), 0);
}

TEST_F(KxMutexTest, ForeignRuntimeFolderIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    ASSERT_EQ(mkdir((m_dir / "velmio").c_str(), 0700), 0);
    ASSERT_EQ(chown((m_dir / "velmio").c_str(), 65534, 65534), 0);
    CKxMutex m;
    EXPECT_EQ(m.Create(u"single"), -1);
    EXPECT_FALSE(m.IsHeld());
}

// A fake /proc with processes of ours, of others, and of other programs.
class FindProcesses : public ::testing::Test {
protected:
    void Add(int pid, const std::string& exe, uint32_t uid) {
        std::string d = m_proc / std::to_string(pid);
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(symlink(exe.c_str(), (d + "/exe").c_str()), 0);
        WriteText(d + "/status", "Name:\tx\nPid:\t" + std::to_string(pid) + "\nUid:\t" + std::to_string(uid) +
                                     "\t" + std::to_string(uid) + "\t0\t0\n");
    }
    KxTestDir m_proc;
};

TEST_F(FindProcesses, MatchesOnlyOtherCopiesOfUsOfOurUser) {
    std::string self = KxWideToUtf8(ExePath().c_str()).c_str();
    uint32_t uid = getuid();
    Add(100, self, uid);                 // another copy: found
    Add(101, "/usr/bin/other", uid);     // another program
    Add(102, self, uid + 1);             // another user's copy
    Add(103, self + " (deleted)", uid);  // a copy whose file an update replaced: found
    Add(getpid(), self, uid);            // ourselves
    Add(104, self + ".old", uid);
    mkdir((m_proc / "self").c_str(), 0755);

    CKxStringW name = GetPathFileName(ExePath(), true);
    std::vector<int> found = FindProcessesByName(name.c_str(), m_proc.path().c_str());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int>{100, 103}));

    // The Windows form of the name, in other case, names the same program.
    std::string upper = KxWideToUtf8(name.c_str()).c_str();
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    CKxStringW upperExe = KxUtf8ToWide((upper + ".exe").c_str());
    EXPECT_EQ(FindProcessesByName(upperExe.c_str(), m_proc.path().c_str()).size(), 2u);
    EXPECT_TRUE(FindProcessesByName(u"other", m_proc.path().c_str()).empty());
    EXPECT_TRUE(FindProcessesByName(u"", m_proc.path().c_str()).empty());
}

TEST(FindProcessesReal, NeverFindsThisProcess) {
    CKxStringW name = GetPathFileName(ExePath(), true);
    for (int pid : FindProcessesByName(name.c_str())) EXPECT_NE(pid, getpid());
}

}  // namespace
