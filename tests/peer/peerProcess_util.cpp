// Test server programs as processes.
#include "tests/peer/peerProcess_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "plat/clock.h"

// Starts a program with its output on a pipe, hands that output out line by line, and reports how
// the program ended. Start sets m_pid and m_fd; ReadLine, Drain and Stop collect raw bytes in
// m_strBuf, from which ReadLine cuts whole lines. Once Stop or Wait has reaped the process, m_pid
// is -1 again and the rest of the pipe has been drained.
extern char** environ;

namespace peer {

namespace {

constexpr int kStopWaitMs = 5000;

}  // namespace

PeerProcess::~PeerProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_fd != -1) close(m_fd);
}

bool PeerProcess::Start(const std::vector<std::string>& args, bool bStderr) {
    int p[2];
    // O_CLOEXEC keeps both pipe ends out of the started program; the copies that dup2 makes as 1
    // and 2 do not inherit the flag.
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    if (bStderr) posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<std::string> all = {m_strExe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, which must not change until posix_spawn has
    // returned.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int r = posix_spawn(&m_pid, m_strExe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While this process held a write end, read would never report the end of output.
    close(p[1]);
    m_fd = p[0];
    if (r != 0) m_pid = -1;
    return r == 0;
}

bool PeerProcess::ReadLine(std::string* line, int nMs) {
    int64_t llDeadline = plat::MonotonicMs() + nMs;
    for (;;) {
        size_t n = m_strBuf.find('\n');
        if (n != std::string::npos) {
            *line = m_strBuf.substr(0, n);
            m_strBuf.erase(0, n + 1);
            return true;
        }
        pollfd pfd = {m_fd, POLLIN, 0};
        int64_t llLeft = llDeadline - plat::MonotonicMs();
        // A line already buffered is returned above even with nMs 0; only waiting for more is
        // limited.
        if (llLeft <= 0 || poll(&pfd, 1, static_cast<int>(llLeft)) <= 0) return false;
        char buf[4096];
        ssize_t got = read(m_fd, buf, sizeof buf);
        if (got <= 0) return false;
        m_strBuf.append(buf, static_cast<size_t>(got));
    }
}

bool PeerProcess::WaitLine(const std::string& what, int nMs, std::string* line) {
    std::string l;
    // Each line gets the full nMs anew, and lines that do not match are dropped.
    while (ReadLine(&l, nMs)) {
        if (l.find(what) != std::string::npos) {
            if (line) *line = l;
            return true;
        }
    }
    return false;
}

void PeerProcess::Drain() {
    // The write end is closed once the program has ended: read to the end.
    for (;;) {
        char buf[4096];
        ssize_t got = read(m_fd, buf, sizeof buf);
        if (got <= 0) break;
        m_strBuf.append(buf, static_cast<size_t>(got));
    }
}

int PeerProcess::Stop(int sig) {
    kill(m_pid, sig);
    int64_t llDeadline = plat::MonotonicMs() + kStopWaitMs;
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        // m_pid is kept on time-out, so the destructor still kills and reaps the process.
        if (plat::MonotonicMs() > llDeadline) return -1;
        // Keeps the pipe from filling while the program writes its last lines.
        pollfd pfd = {m_fd, POLLIN, 0};
        if (poll(&pfd, 1, 10) > 0) {
            char buf[4096];
            ssize_t got = read(m_fd, buf, sizeof buf);
            if (got > 0) m_strBuf.append(buf, static_cast<size_t>(got));
        }
    }
    m_pid = -1;
    // What it wrote just before its end may still be in the pipe.
    Drain();
    // An end by SIGKILL (9) gives 128 + 9 = 137 here, where Wait gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int PeerProcess::Wait() {
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    Drain();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint16_t PortOfFirstLine(PeerProcess* p, int nMs) {
    std::string line;
    if (!p->ReadLine(&line, nMs)) return 0;
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

}  // namespace peer
