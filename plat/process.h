// Processes of the platform layer: starting programs with an argv array (no
// shell, ever), handles on processes as pidfds, waiting with a time-out,
// signalling, reaping, and reading the process table under /proc.
//
// Every child started here is reaped: by the wait that sees it end, or, when
// its handle is released while it runs, by a background thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Process-wide set-up of the platform layer; call once at start: SIGPIPE is
// ignored (sockets and pipes report EPIPE instead).
void InitProcess();

// A handle on one process. pidfd -1 = none.
struct Process {
    int pid = -1;
    int pidfd = -1;
    bool child = false;  // started by us, so ours to reap
    bool ended = false;  // seen ended (and reaped when a child)
    int exitCode = -1;   // of an ended child: its status, or 128 + signal
};

// What a started child gets besides its program and arguments.
struct SpawnOptions {
    const char* cwd = nullptr;  // null or empty: the current folder
    // Descriptors (above 2) that become the child's 0, 1 and 2; -1 passes
    // on ours.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // The child leads a process group of its own (its id the child's pid),
    // so SignalProcessGroup reaches it and whatever it starts.
    bool newProcessGroup = false;
    // "NAME=value" entries that the child's environment gets on top of ours
    // (replacing our value of the same name).
    std::vector<std::string> env;
};

// Starts program with args (args[0] is the program's name as it sees it). A
// program without a "/" is looked up in PATH. The child gets descriptors 0,
// 1 and 2 and no others. 0 or -errno (also when the program cannot be
// executed).
int SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                 const SpawnOptions& options, Process* out);
// The same with our 0, 1 and 2, in folder cwd.
int SpawnProcess(const std::string& program, const std::vector<std::string>& args, const char* cwd,
                 Process* out);

// A handle on any process by its id (pidfd_open).
int OpenProcess(int pid, Process* out);

// Waits up to ms (negative: no limit) for the process to end: 0 when it has
// (a child is reaped and *exitCode set when asked; -1 for other processes),
// -ETIMEDOUT when it still runs.
int WaitProcess(Process* p, int64_t ms, int* exitCode);

// Waits without limit until the process ends (1) or wakeFd becomes readable
// (0); -errno when it cannot wait (no pidfd held).
int WaitProcessOrWake(Process* p, int wakeFd);

// True when a handle is held and the process has not ended.
bool ProcessRunning(Process* p);

// Sends sig through the handle (pidfd_send_signal).
int SignalProcess(const Process& p, int sig);

// Sends sig to the process group a child started with newProcessGroup
// leads, as long as that child is not reaped (until then its id cannot
// be reused). -ESRCH for any other handle.
int SignalProcessGroup(const Process& p, int sig);

// Closes the handle. A child still running is reaped when it ends.
void ReleaseProcess(Process* p);

int CurrentPid();
uint32_t CurrentUid();

// Ids of the processes listed under procRoot ("/proc" normally).
int ListProcessIds(const std::string& procRoot, std::vector<int>* pids);
// Replaces this process's image with the program at exe, given this
// process's own arguments (from /proc/self/cmdline; the first is kept as the
// program's name). The pid stays. Returns only on failure: -errno.
int ExecSelf(const std::string& exe);

// Target of procRoot/PID/exe.
int ProcessExePath(const std::string& procRoot, int pid, std::string* path);
// Real uid from procRoot/PID/status.
int ProcessUid(const std::string& procRoot, int pid, uint32_t* uid);

}  // namespace plat
