// Linux processes: posix_spawn with an argv array, pidfds, waitpid reaping.
#include "plat/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/file.h"
#include "plat/thread.h"

extern char** environ;

namespace plat {

namespace {

// Called through syscall: the C library's header lacks C linkage for C++.
int PidfdOpen(int pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

void InitProcess() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

int StatusToCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reaps an ended child without blocking: 0 reaped, -EAGAIN not yet ended.
int ReapNow(Process* p) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(p->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return -EAGAIN;
    p->ended = true;
    p->exitCode = r > 0 ? StatusToCode(status) : -1;
    return 0;
}

void ReapInBackground(void* arg) {
    int pid = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int SpawnProcess(const std::string& program, const std::vector<std::string>& args, const char* cwd,
                 Process* out) {
    SpawnOptions options;
    options.cwd = cwd;
    return SpawnProcess(program, args, options, out);
}

int SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                 const SpawnOptions& options, Process* out) {
    *out = Process();
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int stdio[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
    for (int i = 0; i < 3; ++i)
        if (stdio[i] >= 0) posix_spawn_file_actions_adddup2(&actions, stdio[i], i);
    // Descriptors are opened close-on-exec anyway; this also covers any a
    // library opened without the flag.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (options.cwd && *options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    // Our environment with the given entries replacing or added to it.
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = strchr(*e, '=');
        const size_t nameLen = eq ? static_cast<size_t>(eq - *e) + 1 : strlen(*e);
        bool replaced = false;
        for (const std::string& add : options.env)
            if (add.compare(0, nameLen, *e, nameLen) == 0) replaced = true;
        if (!replaced) envp.push_back(*e);
    }
    for (const std::string& add : options.env) envp.push_back(const_cast<char*>(add.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc;
    if (program.find('/') == std::string::npos)
        rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    else
        rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -rc;

    out->pid = pid;
    out->child = true;
    out->pidfd = PidfdOpen(pid);
    if (out->pidfd < 0) {
        // Without a pidfd the waits fall back to the pid, which stays ours
        // until the child is reaped.
        out->pidfd = -1;
    }
    return 0;
}

int OpenProcess(int pid, Process* out) {
    *out = Process();
    if (pid <= 0) return -EINVAL;
    int fd = PidfdOpen(pid);
    if (fd < 0) return -errno;
    out->pid = pid;
    out->pidfd = fd;
    return 0;
}

int WaitProcess(Process* p, int64_t ms, int* exitCode) {
    if (p->pid <= 0) return -EBADF;
    if (!p->ended) {
        if (p->pidfd >= 0) {
            struct pollfd pfd = {p->pidfd, POLLIN, 0};
            int64_t left = ms;
            int r;
            for (;;) {
                int wait = left < 0 ? -1 : static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left);
                r = poll(&pfd, 1, wait);
                if (r >= 0 || errno != EINTR) break;
            }
            if (r < 0) return -errno;
            if (r == 0) return -ETIMEDOUT;
            if (p->child) ReapNow(p);
            p->ended = true;
        } else if (p->child) {
            // No pidfd: poll the child with waitpid.
            int64_t waited = 0;
            while (ReapNow(p) != 0) {
                if (ms >= 0 && waited >= ms) return -ETIMEDOUT;
                SleepMs(1);
                ++waited;
            }
        } else {
            return -EBADF;
        }
    }
    if (exitCode) *exitCode = p->child ? p->exitCode : -1;
    return 0;
}

int WaitProcessOrWake(Process* p, int wakeFd) {
    if (p->ended) return 1;
    if (p->pidfd < 0) return -EBADF;
    struct pollfd pfd[2] = {{p->pidfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int r = poll(pfd, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (pfd[0].revents) {
            if (p->child) ReapNow(p);
            p->ended = true;
            return 1;
        }
        return 0;
    }
}

bool ProcessRunning(Process* p) {
    if (p->pid <= 0 || (p->pidfd < 0 && !p->child)) return false;
    return WaitProcess(p, 0, nullptr) == -ETIMEDOUT;
}

int SignalProcess(const Process& p, int sig) {
    if (p.pidfd < 0) {
        if (!p.child || p.ended) return -EBADF;
        return kill(p.pid, sig) == 0 ? 0 : -errno;
    }
    return PidfdSendSignal(p.pidfd, sig) == 0 ? 0 : -errno;
}

int SignalProcessGroup(const Process& p, int sig) {
    // An unreaped child keeps its id, and with it the group's, from reuse.
    if (!p.child || p.ended || p.pid <= 0) return -ESRCH;
    return kill(-p.pid, sig) == 0 ? 0 : -errno;
}

void ReleaseProcess(Process* p) {
    if (p->child && !p->ended && p->pid > 0 && ReapNow(p) != 0) {
        ThreadRef reaper;
        if (StartThread(ReapInBackground, reinterpret_cast<void*>(static_cast<intptr_t>(p->pid)), &reaper,
                        nullptr) != 0) {
            // No thread for it: wait here rather than leave a zombie.
            ReapInBackground(reinterpret_cast<void*>(static_cast<intptr_t>(p->pid)));
        }
    }
    if (p->pidfd >= 0) close(p->pidfd);
    *p = Process();
}

int CurrentPid() {
    return static_cast<int>(getpid());
}

uint32_t CurrentUid() {
    return static_cast<uint32_t>(getuid());
}

int ListProcessIds(const std::string& procRoot, std::vector<int>* pids) {
    pids->clear();
    std::vector<std::string> names;
    int rc = ListDir(procRoot.c_str(), &names);
    if (rc != 0) return rc;
    for (const std::string& n : names) {
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        pids->push_back(atoi(n.c_str()));
    }
    return 0;
}

int ProcessExePath(const std::string& procRoot, int pid, std::string* path) {
    return ReadLink((procRoot + "/" + std::to_string(pid) + "/exe").c_str(), path);
}

int ProcessUid(const std::string& procRoot, int pid, uint32_t* uid) {
    std::string file = procRoot + "/" + std::to_string(pid) + "/status";
    FILE* f = fopen(file.c_str(), "re");
    if (!f) return -errno;
    char line[256];
    int rc = -ENOENT;
    while (fgets(line, sizeof line, f)) {
        unsigned long real;
        if (sscanf(line, "Uid: %lu", &real) == 1) {
            *uid = static_cast<uint32_t>(real);
            rc = 0;
            break;
        }
    }
    fclose(f);
    return rc;
}

int ExecSelf(const std::string& exe) {
    std::string cmdline;
    int r = ReadWholeFile("/proc/self/cmdline", 1 << 20, &cmdline);
    if (r != 0) return r;
    std::vector<std::string> args;
    for (size_t at = 0; at < cmdline.size();) {
        const size_t end = cmdline.find('\0', at);
        args.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (args.empty()) args.push_back(exe);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    return -errno;
}

}  // namespace plat
