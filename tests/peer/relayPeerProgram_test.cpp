// velmio-relay-peer run as a process: it reports its port on its first line,
// serves a login, prints its log, and ends cleanly on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "plat/clock.h"
#include "tests/peer/relayClient_util.h"

extern char** environ;

namespace peer {
namespace {

constexpr int kWaitMs = 5000;

// The program with its standard output on a pipe.
class PeerProcess {
public:
    ~PeerProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd != -1) close(m_fd);
    }

    bool Start(const std::vector<std::string>& args) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        std::vector<std::string> all = {VELMIO_RELAY_PEER_EXE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int r = posix_spawn(&m_pid, VELMIO_RELAY_PEER_EXE, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        m_fd = p[0];
        if (r != 0) m_pid = -1;
        return r == 0;
    }

    // The next line of its output, without the newline; false on time-out
    // or end of output.
    bool ReadLine(std::string* line, int nMs) {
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
            if (llLeft <= 0 || poll(&pfd, 1, static_cast<int>(llLeft)) <= 0) return false;
            char buf[4096];
            ssize_t got = read(m_fd, buf, sizeof buf);
            if (got <= 0) return false;
            m_strBuf.append(buf, static_cast<size_t>(got));
        }
    }

    // Reads lines until one contains what; false when none does in time.
    bool WaitLine(const std::string& what, int nMs, std::string* line = nullptr) {
        std::string l;
        while (ReadLine(&l, nMs)) {
            if (l.find(what) != std::string::npos) {
                if (line) *line = l;
                return true;
            }
        }
        return false;
    }

    // Sends sig and waits for the exit code (-1 when it does not end).
    int Stop(int sig) {
        kill(m_pid, sig);
        int64_t llDeadline = plat::MonotonicMs() + kWaitMs;
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (plat::MonotonicMs() > llDeadline) return -1;
            pollfd pfd = {m_fd, POLLIN, 0};
            if (poll(&pfd, 1, 10) > 0) {
                char buf[4096];
                ssize_t got = read(m_fd, buf, sizeof buf);
                if (got > 0) m_strBuf.append(buf, static_cast<size_t>(got));
            }
        }
        m_pid = -1;
        // What it wrote just before its end may still be in the pipe.
        for (;;) {
            char buf[4096];
            ssize_t got = read(m_fd, buf, sizeof buf);
            if (got <= 0) break;
            m_strBuf.append(buf, static_cast<size_t>(got));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int Wait() {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& Rest() const { return m_strBuf; }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_strBuf;
};

uint16_t PortOfFirstLine(PeerProcess* p) {
    std::string line;
    if (!p->ReadLine(&line, kWaitMs)) return 0;
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(RelayPeerProgram, ServesALoginAndStopsOnSigterm) {
    PeerProcess p;
    ASSERT_TRUE(
        p.Start({"--listen", "127.0.0.1:0", "--vpn", "2,1,16800,30,400,25,1,100", "--probe-ms", "0"}));
    uint16_t nPort = PortOfFirstLine(&p);
    ASSERT_NE(0, nPort);

    TestRelayClient c;
    ASSERT_TRUE(c.Connect(nPort));
    ASSERT_TRUE(c.SendCmd(10, CmdPayload(1, {"alice", "secret", "", "", "", ""})));
    uint8_t nCmd = 0;
    std::vector<uint8_t> v;
    ASSERT_TRUE(c.ReadCmd(&nCmd, &v, kWaitMs));
    ASSERT_GE(v.size(), 1u);
    EXPECT_EQ(0, v[0]);
    std::string strAnswer(v.begin(), v.end());
    EXPECT_NE(std::string::npos, strAnswer.find("{\"vpn\":\"2,1,16800,30,400,25,1,100\"}"));

    std::string line;
    ASSERT_TRUE(p.WaitLine("login accepted", kWaitMs, &line));
    EXPECT_NE(std::string::npos, line.find("pass <6 bytes>"));
    EXPECT_EQ(std::string::npos, line.find("secret"));

    EXPECT_EQ(0, p.Stop(SIGTERM));
    EXPECT_NE(std::string::npos, p.Rest().find("stopped\n"));
    EXPECT_TRUE(c.WaitClosed(kWaitMs));
}

TEST(RelayPeerProgram, LoginSwitchesFromTheCommandLine) {
    struct Row {
        std::vector<std::string> vtArgs;
        const char* pszPassEnv;  // VELMIO_RELAY_PEER_PASS, null: unset
        const char* pszPass;     // the password the client sends
        uint8_t nResult;
    } rows[] = {
        {{"--refuse"}, nullptr, "secret", 1},
        {{"--user", "alice"}, "secret", "secret", 0},
        {{"--user", "alice"}, "secret", "guess", 1},
        {{"--user", "alice"}, nullptr, "secret", 1},
    };
    for (const Row& r : rows) {
        if (r.pszPassEnv)
            setenv("VELMIO_RELAY_PEER_PASS", r.pszPassEnv, 1);
        else
            unsetenv("VELMIO_RELAY_PEER_PASS");
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--probe-ms", "0"};
        args.insert(args.end(), r.vtArgs.begin(), r.vtArgs.end());
        PeerProcess p;
        ASSERT_TRUE(p.Start(args));
        unsetenv("VELMIO_RELAY_PEER_PASS");
        uint16_t nPort = PortOfFirstLine(&p);
        ASSERT_NE(0, nPort);
        TestRelayClient c;
        ASSERT_TRUE(c.Connect(nPort));
        ASSERT_TRUE(c.SendCmd(10, CmdPayload(1, {"alice", r.pszPass, "", "", "", ""})));
        uint8_t nCmd = 0;
        std::vector<uint8_t> v;
        ASSERT_TRUE(c.ReadCmd(&nCmd, &v, kWaitMs));
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(r.nResult, v[0]) << r.vtArgs[0] << " " << r.pszPass;
        EXPECT_EQ(0, p.Stop(SIGINT));
    }
}

TEST(RelayPeerProgram, BadArgumentsEndWithUsage) {
    const std::vector<std::vector<std::string>> rows = {
        {"--bogus"},
        {"--listen"},
        {"--delay", "soon"},
        {"--packets", "juggle"},
        {"--listen", "localhost:1"},
        {"--packets", "tun", "--tun", "rtun0", "--tun-local", "10.77.0.1"},
    };
    for (const auto& args : rows) {
        PeerProcess p;
        ASSERT_TRUE(p.Start(args));
        int nCode = p.Wait();
        EXPECT_TRUE(nCode == 1 || nCode == 2) << args[0] << " gave " << nCode;
    }
}

}  // namespace
}  // namespace peer
