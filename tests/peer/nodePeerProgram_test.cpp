// velmio-node-peer run as a process: it reports its port on its first line,
// answers speed tests, DB commands and downloads with the switches of its
// command line, logs pairs as tags only, and ends cleanly on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/peer/nodePeer.h"
#include "tests/peer/peerProcess_util.h"
#include "tests/peer/relayClient_util.h"
#include "tests/peer/relayPeer.h"

namespace peer {
namespace {

constexpr int kWaitMs = 5000;
constexpr char kContext[] = "81709394";

class NodeProcess : public PeerProcess {
public:
    NodeProcess() : PeerProcess(VELMIO_NODE_PEER_EXE) {}
};

std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::string Text(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

std::string SpeedTest() {
    return std::string(1, '\x0a') + NodeU32(12345);
}

// A DB command (4) or a stream command (6) with its pairs.
std::string Request(uint8_t nCmd, const std::string& strName, const NodePairList& pairs) {
    std::string s = NodeU32(0);
    if (nCmd == 4) {
        s += static_cast<char>(pairs.size()) + NodeStr(strName);
    } else {
        s += std::string(1, '\0') + NodeStr(strName) + static_cast<char>(pairs.size());
    }
    for (const auto& kv : pairs) s += NodeStr(kv.first) + NodeStr(kv.second);
    if (nCmd == 6) s += NodeU32(0);
    return s;
}

TEST(NodePeerProgram, ServesASpeedTestAndTheReadinessAndStopsOnSigterm) {
    NodeProcess p;
    ASSERT_TRUE(p.Start({"--listen", "127.0.0.1:0"}));
    uint16_t nPort = PortOfFirstLine(&p, kWaitMs);
    ASSERT_NE(0, nPort);

    TestRelayClient c;
    ASSERT_TRUE(c.Connect(nPort));
    ASSERT_TRUE(c.SendCmd(5, Bytes(SpeedTest())));
    uint8_t nCmd = 0;
    std::vector<uint8_t> v;
    ASSERT_TRUE(c.ReadCmd(&nCmd, &v, kWaitMs));
    EXPECT_EQ(5, nCmd);
    EXPECT_EQ(std::string(1, '\x0a') + NodeU32(100) + NodeU32(200) + NodeU32(300) + NodeU32(400), Text(v));
    ASSERT_NE(nullptr, c.ServerHello());
    EXPECT_STREQ("velmio-node-peer", c.ServerHello()->szMid);

    ASSERT_TRUE(c.SendCmd(4, Bytes(Request(4, "user_client_download_qrcode", {{"context", kContext}}))));
    ASSERT_TRUE(c.ReadCmd(&nCmd, &v, kWaitMs));
    EXPECT_EQ(4, nCmd);
    EXPECT_EQ(NodeU32(0) + NodeStr("user_client_download_qrcode") + std::string(1, '\x01') + NodeStr("json") +
                  NodeStr(std::string("{\"context\":\"") + kContext + "\"}"),
              Text(v));

    // The pair's value is in the log as its tag only.
    std::string line;
    ASSERT_TRUE(p.WaitLine("user_client_download_qrcode, 1 pairs", kWaitMs, &line));
    EXPECT_NE(std::string::npos, line.find("context=" + SessionTag(kContext))) << line;
    EXPECT_EQ(std::string::npos, line.find(kContext)) << line;

    EXPECT_EQ(0, p.Stop(SIGTERM));
    EXPECT_NE(std::string::npos, p.Rest().find("stopped\n"));
    EXPECT_TRUE(c.WaitClosed(kWaitMs));
}

TEST(NodePeerProgram, SwitchesAndFilesFromTheCommandLine) {
    const std::string strPath = testing::TempDir() + "node-peer-file-" + std::to_string(getpid());
    FILE* f = fopen(strPath.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fputs("0123456789", f);
    fclose(f);
    const std::string strHash(64, 'a');
    const std::string strDownload =
        Request(6, "user_download", {{"sha256", strHash}, {"seek", "2"}, {"len", "5"}});

    struct Row {
        const char* name;
        std::vector<std::string> vtArgs;
        uint8_t nCmd;
        std::string strRequest;
        bool bAnswered;
        std::string strContains;  // in the answer's payload
    } rows[] = {
        {"context",
         {"--context", "other"},
         4,
         Request(4, "user_client_download_qrcode", {{"context", "mine"}}),
         true,
         "{\"context\":\"other\"}"},
        {"silent", {"--silent"}, 5, SpeedTest(), false, ""},
        {"no speed answers", {"--speed-answers", "0"}, 5, SpeedTest(), false, ""},
        {"file", {"--file", strHash, strPath}, 6, strDownload, true, "\"ret\":0"},
        {"no such file", {}, 6, strDownload, true, "\"ret\":1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
        args.insert(args.end(), r.vtArgs.begin(), r.vtArgs.end());
        NodeProcess p;
        ASSERT_TRUE(p.Start(args));
        uint16_t nPort = PortOfFirstLine(&p, kWaitMs);
        ASSERT_NE(0, nPort);
        TestRelayClient c;
        ASSERT_TRUE(c.Connect(nPort));
        ASSERT_TRUE(c.SendCmd(r.nCmd, Bytes(r.strRequest)));
        if (!r.bAnswered) {
            // The command was read, and nothing comes back.
            ASSERT_TRUE(p.WaitLine("command " + std::to_string(r.nCmd), kWaitMs));
            EXPECT_TRUE(c.QuietFor(200));
        } else {
            uint8_t nCmd = 0;
            std::vector<uint8_t> v;
            ASSERT_TRUE(c.ReadCmd(&nCmd, &v, kWaitMs));
            EXPECT_EQ(r.nCmd, nCmd);
            EXPECT_NE(std::string::npos, Text(v).find(r.strContains)) << Text(v);
            if (r.nCmd == 6) {
                const std::string strData = r.strContains == "\"ret\":0" ? "23456" : "";
                EXPECT_EQ(NodeU32(static_cast<uint32_t>(strData.size())) + strData,
                          Text(v).substr(v.size() - 4 - strData.size()));
            }
        }
        EXPECT_EQ(0, p.Stop(SIGINT));
    }
    unlink(strPath.c_str());
}

TEST(NodePeerProgram, BadArgumentsEndWithUsage) {
    struct Row {
        std::vector<std::string> vtArgs;
        int nCode;
        const char* pszSays;
    } rows[] = {
        {{"--bogus"}, 2, "usage: velmio-node-peer"},
        {{"--listen"}, 2, "usage: velmio-node-peer"},
        {{"--delay", "soon"}, 2, "usage: velmio-node-peer"},
        {{"--close-after", "-1"}, 2, "usage: velmio-node-peer"},
        {{"--file", "hash", "/nonexistent/velmio-node-peer-file"}, 2, "usage: velmio-node-peer"},
        {{"--listen", "localhost:1"}, 1, "cannot listen on localhost:1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.vtArgs[0]);
        NodeProcess p;
        ASSERT_TRUE(p.Start(r.vtArgs, true));
        EXPECT_EQ(r.nCode, p.Wait());
        EXPECT_NE(std::string::npos, p.Rest().find(r.pszSays)) << p.Rest();
    }
}

}  // namespace
}  // namespace peer
