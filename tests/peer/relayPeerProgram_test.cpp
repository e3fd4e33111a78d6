// velmio-relay-peer run as a process: it reports its port on its first line,
// serves a login, prints its log, and ends cleanly on SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "tests/peer/peerProcess_util.h"
#include "tests/peer/relayClient_util.h"

namespace peer {
namespace {

constexpr int kWaitMs = 5000;

// The program with its standard output on a pipe.
class RelayProcess : public PeerProcess {
public:
    RelayProcess() : PeerProcess(VELMIO_RELAY_PEER_EXE) {}
};

TEST(RelayPeerProgram, ServesALoginAndStopsOnSigterm) {
    RelayProcess p;
    // Port 0 lets the system choose, so parallel runs do not collide, and the program's first line
    // tells which port it got. A probe time of 0 turns off the server's own delay tests.
    ASSERT_TRUE(
        p.Start({"--listen", "127.0.0.1:0", "--vpn", "2,1,16800,30,400,25,1,100", "--probe-ms", "0"}));
    uint16_t nPort = PortOfFirstLine(&p, kWaitMs);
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
    // The --vpn text has to come back unchanged inside the login answer's config.
    EXPECT_NE(std::string::npos, strAnswer.find("{\"vpn\":\"2,1,16800,30,400,25,1,100\"}"));

    std::string line;
    ASSERT_TRUE(p.WaitLine("login accepted", kWaitMs, &line));
    // The log line gives only the password's length: "secret" has 6 bytes.
    EXPECT_NE(std::string::npos, line.find("pass <6 bytes>"));
    EXPECT_EQ(std::string::npos, line.find("secret"));

    // The client is still connected when the signal is sent, so this also covers a stop with an
    // open connection, whose closing is checked last.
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
        // The child inherits the environment at its start, so the variable is set or removed
        // before Start. It is removed again right after, so that no later row or test inherits it.
        if (r.pszPassEnv)
            setenv("VELMIO_RELAY_PEER_PASS", r.pszPassEnv, 1);
        else
            unsetenv("VELMIO_RELAY_PEER_PASS");
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--probe-ms", "0"};
        args.insert(args.end(), r.vtArgs.begin(), r.vtArgs.end());
        RelayProcess p;
        ASSERT_TRUE(p.Start(args));
        unsetenv("VELMIO_RELAY_PEER_PASS");
        uint16_t nPort = PortOfFirstLine(&p, kWaitMs);
        ASSERT_NE(0, nPort);
        TestRelayClient c;
        ASSERT_TRUE(c.Connect(nPort));
        ASSERT_TRUE(c.SendCmd(10, CmdPayload(1, {"alice", r.pszPass, "", "", "", ""})));
        uint8_t nCmd = 0;
        std::vector<uint8_t> v;
        ASSERT_TRUE(c.ReadCmd(&nCmd, &v, kWaitMs));
        ASSERT_FALSE(v.empty());
        // In the last row the missing variable makes the expected password empty, so "secret" is
        // refused with 1.
        EXPECT_EQ(r.nResult, v[0]) << r.vtArgs[0] << " " << r.pszPass;
        // SIGINT here and SIGTERM in the test above cover both signals the program waits for.
        EXPECT_EQ(0, p.Stop(SIGINT));
    }
}

TEST(RelayPeerProgram, BadArgumentsEndWithUsage) {
    // Most rows end in the argument checks with code 2. "localhost:1" passes them and fails only
    // when the server starts, with code 1. The last row lacks --tun-peer and ends before a device
    // is opened.
    const std::vector<std::vector<std::string>> rows = {
        {"--bogus"},
        {"--listen"},
        {"--delay", "soon"},
        {"--packets", "juggle"},
        {"--listen", "localhost:1"},
        {"--packets", "tun", "--tun", "rtun0", "--tun-local", "10.77.0.1"},
    };
    for (const auto& args : rows) {
        RelayProcess p;
        ASSERT_TRUE(p.Start(args));
        // No signal is sent: the program has to end by itself.
        int nCode = p.Wait();
        EXPECT_TRUE(nCode == 1 || nCode == 2) << args[0] << " gave " << nCode;
    }
}

}  // namespace
}  // namespace peer
