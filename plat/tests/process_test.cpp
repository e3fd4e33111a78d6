// The platform layer's threads, processes, lock files and /proc reading.
#include "plat/file.h"
#include "plat/lockfile.h"
#include "plat/process.h"
#include "plat/thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string TempDir() {
    // A writable array is needed because mkdtemp replaces the X characters in place. The slash
    // added to the result lets callers append file names directly.
    char tmpl[] = "/tmp/plattest.XXXXXX";
    return std::string(mkdtemp(tmpl)) + "/";
}

TEST(PlatThread, WaitTimesOutWhileRunningAndSeesTheEnd) {
    // The thread body is a lambda without captures, so that it converts to a plain function
    // pointer; the flag it polls is therefore static.
    static std::atomic<bool> release{false};
    plat::ThreadRef t;
    uint32_t tid = 0;
    ASSERT_EQ(plat::StartThread(
                  [](void*) {
                      while (!release) plat::SleepMs(1);
                  },
                  nullptr, &t, &tid),
              0);
    EXPECT_NE(tid, plat::CurrentThreadId());
    EXPECT_FALSE(plat::ThreadEnded(t));
    // The flag is still false here, so the timeout does not depend on scheduling. A timed-out wait
    // leaves the thread reference usable for the next one.
    EXPECT_EQ(plat::WaitThread(t, 10), -ETIMEDOUT);
    release = true;
    EXPECT_EQ(plat::WaitThread(t, -1), 0);
    EXPECT_TRUE(plat::ThreadEnded(t));
}

TEST(PlatLockFile, ExclusiveAndNeverThroughALink) {
    std::string d = TempDir();
    int a = -1, b = -1;
    ASSERT_EQ(plat::TryLockFile((d + "x.lock").c_str(), &a), 0);
    // The second attempt comes from the same process and is still refused, so the lock belongs to
    // the open file, not to the process. The output descriptor stays -1 on failure.
    EXPECT_EQ(plat::TryLockFile((d + "x.lock").c_str(), &b), -EWOULDBLOCK);
    EXPECT_EQ(b, -1);
    // Closing the descriptor is what frees the lock; the file itself may stay behind.
    close(a);
    ASSERT_EQ(plat::TryLockFile((d + "x.lock").c_str(), &b), 0);
    close(b);

    // A link planted where the lock file goes is not followed.
    ASSERT_EQ(symlink((d + "target").c_str(), (d + "planted.lock").c_str()), 0);
    EXPECT_EQ(plat::TryLockFile((d + "planted.lock").c_str(), &a), -ELOOP);
    // The link's target must not have been created by the attempt.
    EXPECT_NE(access((d + "target").c_str(), F_OK), 0);
    std::filesystem::remove_all(d);
}

TEST(PlatProcess, SpawnFailuresAreReported) {
    plat::Process p;
    // A failed program start and a failed folder change both come back as the return value of
    // SpawnProcess, and pidfd stays -1, so there is nothing to wait for or close.
    EXPECT_EQ(plat::SpawnProcess("/nonexistent/x", {"x"}, nullptr, &p), -ENOENT);
    EXPECT_EQ(plat::SpawnProcess("/bin/true", {"true"}, "/nonexistent/folder", &p), -ENOENT);
    EXPECT_EQ(p.pidfd, -1);
}

TEST(PlatProcess, ProcReadsThisProcess) {
    std::vector<int> pids;
    ASSERT_EQ(plat::ListProcessIds("/proc", &pids), 0);
    EXPECT_NE(std::find(pids.begin(), pids.end(), plat::CurrentPid()), pids.end());
    std::string exe, self;
    ASSERT_EQ(plat::ProcessExePath("/proc", plat::CurrentPid(), &exe), 0);
    ASSERT_EQ(plat::ReadLink("/proc/self/exe", &self), 0);
    EXPECT_EQ(exe, self);
    // A start value other than the usual ids shows whether the call really filled it in.
    uint32_t uid = 12345;
    ASSERT_EQ(plat::ProcessUid("/proc", plat::CurrentPid(), &uid), 0);
    EXPECT_EQ(uid, plat::CurrentUid());
}

}  // namespace

namespace {

TEST(PlatProcess, InitProcessTurnsSigpipeIntoEpipe) {
    plat::InitProcess();
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // This closes the sole read end, which is what makes the write below hit a broken pipe.
    close(p[0]);
    EXPECT_EQ(write(p[1], "x", 1), -1);  // without the set-up this kills the process
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);
}

}  // namespace
