// Connect requests: texts, flags, node records, delays, addresses, the order
// of the steps, and the refusal of requests that are not JSON or have the
// wrong shape.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kxLib/kxJson.h"
#include "kxLib/kxSystem.h"
#include "kxLib/tests/kxTestDir.h"
#include "tunnel/VpnMain.h"
#include "tunnel/VpnRelayProto.h"
#include "tunnel/tests/vpn_test_util.h"

namespace {

class ConnectRequest : public ::testing::Test {
protected:
    void Begin(const std::string& json) {
        main.BeginConnect(json.c_str(), static_cast<int32_t>(json.size() + 1));
    }

    CRecordingHost host;
    CVpnMain main{&host};
};

TEST_F(ConnectRequest, FlagsAreOnOnlyForTheIntegerValueOne) {
    struct Row {
        const char* value;  // JSON of the flag's value; null: member absent
        int32_t on;
    };
    static const Row kRows[] = {
        {"\"1\"", 1},   {"1", 1},    {"1.0", 1},  {"1.9", 1},   {"\" 1\"", 1},
        {"\"0\"", 0},   {"0", 0},    {"2", 0},    {"-1", 0},    {"true", 0},
        {"\"yes\"", 0}, {"\"\"", 0}, {"null", 0}, {nullptr, 0}, {"4294967297", 0},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.value ? row.value : "(absent)");
        CRecordingHost h;
        CVpnMain m(&h);
        std::string json = "{\"user\":\"u\"";
        if (row.value) {
            json += std::string(",\"isSmart\":") + row.value + ",\"isNotUseTun\":" + row.value +
                    ",\"isWin10Dns\":" + row.value;
        }
        json += "}";
        m.BeginConnect(json.c_str(), static_cast<int32_t>(json.size() + 1));
        ASSERT_TRUE(h.vtErrorLines.empty());
        EXPECT_EQ(m.m_bSmart, row.on);
        EXPECT_EQ(m.m_bDrivertMode, row.on);
        EXPECT_EQ(m.m_bDisabelWin10Dns, row.on);
        EXPECT_EQ(h.vtCalls.front(), row.on ? "device filter" : "device adapter");
        EXPECT_EQ(std::count(h.vtCalls.begin(), h.vtCalls.end(), "domains"), row.on);
    }
}

TEST_F(ConnectRequest, BeforeAnyRequestTheFilterDeviceModeIsSet) {
    EXPECT_EQ(main.m_bDrivertMode, 1);
    EXPECT_EQ(main.m_bSmart, 0);
    EXPECT_EQ(main.m_bDisabelWin10Dns, 0);
}

TEST_F(ConnectRequest, RequestTextsAreKeptAndNumbersBecomeText) {
    Begin(R"({"type":"t","connect_data":"cd","user":"\u674e","pass":"p w","ip":"1.2.3.4:5",
              "rang":3,"profession":1.5,"node_id":"n","isSmart":"0","isNotUseTun":0,
              "isWin10Dns":false})");
    EXPECT_EQ(U8(main.m_strType), "t");
    EXPECT_EQ(U8(main.m_strConnectData), "cd");
    EXPECT_EQ(U8(main.m_strUser), "\xe6\x9d\x8e");
    EXPECT_EQ(U8(main.m_strPass), "p w");
    EXPECT_EQ(U8(main.m_strRang), "3");
    EXPECT_EQ(U8(main.m_strProfession), "1.500000");
    EXPECT_EQ(U8(main.m_strIsSmart), "0");
    EXPECT_EQ(U8(main.m_strIsNotUseTun), "0");
    EXPECT_EQ(U8(main.m_strIsWin10Dns), "false");
    // No node: "ip" and "node_id" stay as sent and the tunnel ends.
    EXPECT_EQ(U8(main.m_strIp), "1.2.3.4:5");
    EXPECT_EQ(U8(main.m_strNodeId), "n");
    EXPECT_EQ(host.vtCalls.back(), "disconnect 1");
}

TEST_F(ConnectRequest, EmptyRequestCompletesTheStepsAndDisconnects) {
    Begin("{}");
    EXPECT_TRUE(host.vtErrorLines.empty());
    EXPECT_TRUE(main.m_strUser.IsEmpty());
    EXPECT_TRUE(main.m_vtNodesConnect.empty());
    EXPECT_TRUE(main.m_mapNodesTransfer.empty());
    EXPECT_EQ(host.vtStages, (std::vector<int32_t>{210, 211, 212, 213, 214, 215}));
    EXPECT_EQ(host.vtCalls, (std::vector<std::string>{"device adapter", "disconnect 1"}));
    EXPECT_EQ(main.MaxConnection, 3);
}

TEST_F(ConnectRequest, NodeRecordsFromTheNodeObjects) {
    host.mapHosts["relay.example"] = TestIp("10.0.0.9");
    Begin(R"({
        "connectNode": [
            {"id":"7", "name":"Tokyo", "node_id":"jp1", "info":" fast", "ip":"10.0.0.1", "port":"443",
             "load_add":300, "status":"1", "network_num":"5", "bandwidth":"5000000000"},
            {"id":0, "ip":"10.0.0.2"},
            {"id":-3, "ip":"10.0.0.3"},
            {"id":"abc", "ip":"10.0.0.4"},
            {"id":8.0, "ip":"relay.example", "port":8080, "load_add":-1},
            {"id":9, "ip":"nowhere.example", "port":"1"}
        ],
        "transfer": [
            {"id":20, "network_num":5, "ip":"10.1.0.1", "port":"1"},
            {"id":21, "network_num":6, "ip":"10.1.0.2", "port":"2"},
            {"id":22, "network_num":5, "ip":"10.1.0.3", "port":"3"},
            {"id":0, "network_num":5, "ip":"10.1.0.4", "port":"4"}
        ]})");
    ASSERT_TRUE(host.vtErrorLines.empty());
    ASSERT_EQ(main.m_vtNodesConnect.size(), 3u);

    const CNodeRecord& a = main.m_vtNodesConnect[0];
    EXPECT_EQ(a.nId, 7);
    EXPECT_EQ(U8(a.strName), "Tokyo [7][jp1] fast");
    EXPECT_EQ(U8(a.strIp), "10.0.0.1");
    EXPECT_EQ(U8(a.strPort), "443");
    EXPECT_EQ(a.nLoad, 44);
    EXPECT_EQ(a.nStatus, 1);
    EXPECT_EQ(a.nNetworkNum, 5);
    EXPECT_EQ(a.llBandwidth, 5000000000LL);
    EXPECT_EQ(a.nDelay, 0);
    EXPECT_EQ(a.nErrorCount, 0);
    EXPECT_EQ(a.bTransfer, 0);
    EXPECT_EQ(a.bInUse, 0);
    EXPECT_TRUE(a.strExtra.IsEmpty());

    const CNodeRecord& b = main.m_vtNodesConnect[1];
    EXPECT_EQ(b.nId, 8);
    EXPECT_EQ(U8(b.strName), " [8][]");
    EXPECT_EQ(U8(b.strIp), "10.0.0.9");
    EXPECT_EQ(U8(b.strPort), "8080");
    EXPECT_EQ(b.nLoad, 255);

    // A name that does not resolve leaves the node without an address.
    const CNodeRecord& c = main.m_vtNodesConnect[2];
    EXPECT_EQ(c.nId, 9);
    EXPECT_TRUE(c.strIp.IsEmpty());
    EXPECT_FALSE(c.HasAddress());

    ASSERT_EQ(main.m_mapNodesTransfer.size(), 2u);
    const std::vector<CNodeRecord>& net5 = main.m_mapNodesTransfer[5];
    ASSERT_EQ(net5.size(), 2u);
    EXPECT_EQ(net5[0].nId, 20);
    EXPECT_EQ(net5[1].nId, 22);
    EXPECT_EQ(net5[0].bTransfer, 1);
    ASSERT_EQ(main.m_mapNodesTransfer[6].size(), 1u);
    EXPECT_EQ(main.m_mapNodesTransfer[6][0].nId, 21);
}

TEST_F(ConnectRequest, DelayOfANodeFromItemDelays) {
    struct Row {
        const char* entry;  // JSON of "itemdelays"."7"; null: no entry
        int32_t delay;
    };
    static const Row kRows[] = {
        {"{\"delay\":85}", 85},
        {"{\"delay\":-1}", 5000},
        {"{\"delay\":0}", 0},
        {"{\"delay\":85.9}", 85},
        {"{\"delay\":2147483647}", 2147483647},
        {"{\"delay\":null}", 0},
        {"{}", 0},
        {"null", 0},
        {nullptr, 0},
        {"85", 100},
        {"\"85\"", 100},
        {"[85]", 100},
        {"true", 100},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.entry ? row.entry : "(absent)");
        CRecordingHost h;
        CVpnMain m(&h);
        std::string json =
            R"({"connectNode":[{"id":7,"ip":"10.0.0.1","port":"1"}], "itemdelays":{"8":{"delay":1})";
        if (row.entry) json += std::string(",\"7\":") + row.entry;
        json += "}}";
        m.BeginConnect(json.c_str(), static_cast<int32_t>(json.size() + 1));
        ASSERT_TRUE(h.vtErrorLines.empty());
        ASSERT_EQ(m.m_vtNodesConnect.size(), 1u);
        EXPECT_EQ(m.m_vtNodesConnect[0].nDelay, row.delay);
    }
}

TEST_F(ConnectRequest, FilterModePinsNodeAddressesToTheDirectPath) {
    host.mapHosts["all.example"] = TestIp("10.9.9.9");
    Begin(R"({"isNotUseTun":"1",
              "connectNode":[{"id":1,"ip":"10.0.0.1","port":"1"},{"id":2,"ip":"gone.example","port":"1"}],
              "transfer":[{"id":3,"ip":"10.0.0.3","port":"1"}],
              "allNodeIp":["10.0.0.4","all.example","gone.example",""]})");
    ASSERT_TRUE(host.vtErrorLines.empty());
    EXPECT_EQ(host.vtPinned, (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4", "10.9.9.9"}));
}

TEST_F(ConnectRequest, SingleAllNodeIpTextIsPinned) {
    Begin(R"({"isNotUseTun":1, "allNodeIp":"10.0.0.5"})");
    EXPECT_EQ(host.vtPinned, (std::vector<std::string>{"10.0.0.5"}));
}

TEST_F(ConnectRequest, AdapterModePinsNothing) {
    Begin(R"({"connectNode":[{"id":1,"ip":"10.0.0.1","port":"1"}], "allNodeIp":["10.0.0.4"]})");
    EXPECT_TRUE(host.vtPinned.empty());
}

TEST_F(ConnectRequest, StepsRunInOrderAndEndWithTheLogin) {
    Begin(R"({"isSmart":1,"vpn_config":"6,2,1,1,1,1,1,1",
              "connectNode":[{"id":7,"ip":"10.0.0.1","port":"443"}]})");
    EXPECT_EQ(host.vtStages, (std::vector<int32_t>{210, 211, 212, 213, 214, 215}));
    EXPECT_EQ(host.vtCalls, (std::vector<std::string>{"device adapter", "domains", "reset", "login"}));
    EXPECT_EQ(main.MaxConnection, 6);
    EXPECT_EQ(U8(main.m_strIp), "10.0.0.1:443");
    EXPECT_EQ(U8(main.m_strNodeId), "7");
}

TEST_F(ConnectRequest, EmptyVpnConfigKeepsTheSettings) {
    Begin(R"({"vpn_config":""})");
    EXPECT_EQ(main.MaxConnection, 3);
    EXPECT_EQ(main.m_nTimeoutMsDisconect, 100000);
}

TEST_F(ConnectRequest, TextEndsAtTheDataLengthWhenItHasNoNul) {
    static const char kData[] = "{\"user\":\"a\"}{{{";
    main.BeginConnect(kData, 12);
    EXPECT_TRUE(host.vtErrorLines.empty());
    EXPECT_EQ(U8(main.m_strUser), "a");
}

TEST_F(ConnectRequest, RefusedRequestsLogTheirLengthAndPlaceNeverTheirText) {
    struct Row {
        const char* json;  // null: no text at all
        const char* where;
    };
    static const Row kRows[] = {
        {nullptr, "Connect Error: NULL"},
        {"", "not JSON at byte -1"},
        {"{\"pass\":\"hunter2\",", "not JSON at byte"},
        {"{\"pass\":\"hunter2\", \"user\": hunter2}", "not JSON at byte 27"},
        {"{\"pass\":\"hunter2\", \"n\": 1e99999}", "not JSON at byte"},
        {"[{\"pass\":\"hunter2\"}]", "the request is not an object"},
        {"\"hunter2\"", "the request is not an object"},
        {"{\"pass\":[\"hunter2\"]}", "\"pass\" is not a text or number"},
        {"{\"pass\":\"hunter2\",\"user\":{\"a\":1}}", "\"user\" is not a text or number"},
        {"{\"pass\":\"hunter2\",\"connectNode\":{\"id\":1}}", "\"connectNode\" is not an array"},
        {"{\"pass\":\"hunter2\",\"connectNode\":[7]}", "\"connectNode\"[0] is not an object"},
        {"{\"pass\":\"hunter2\",\"transfer\":\"10.0.0.1\"}", "\"transfer\" is not an array"},
        {"{\"pass\":\"hunter2\",\"transfer\":[{\"id\":1},[]]}", "\"transfer\"[1] is not an object"},
        {"{\"pass\":\"hunter2\",\"connectNode\":[{\"id\":1,\"ip\":[\"10.0.0.1\"]}]}",
         "\"connectNode\"[0].\"ip\" is not a text or number"},
        {"{\"pass\":\"hunter2\",\"itemdelays\":[1]}", "\"itemdelays\" is not an object"},
        {"{\"pass\":\"hunter2\",\"connectNode\":[{\"id\":7}],\"itemdelays\":{\"7\":{\"delay\":\"85\"}}}",
         "\"itemdelays\".\"7\".\"delay\" of \"connectNode\"[0] is not a 32-bit number"},
        {"{\"pass\":\"hunter2\",\"connectNode\":[{\"id\":7}],\"itemdelays\":{\"7\":{\"delay\":true}}}",
         "is not a 32-bit number"},
        {"{\"pass\":\"hunter2\",\"connectNode\":[{\"id\":7}],\"itemdelays\":{\"7\":{\"delay\":1e12}}}",
         "is not a 32-bit number"},
        {"{\"pass\":\"hunter2\",\"connectNode\":[{\"id\":7}],\"itemdelays\":{\"7\":{\"delay\":[1]}}}",
         "is not a 32-bit number"},
        {"{\"pass\":\"hunter2\",\"allNodeIp\":{\"a\":1}}", "\"allNodeIp\" is not a text or an array"},
        {"{\"pass\":\"hunter2\",\"allNodeIp\":[\"1.2.3.4\",{}]}", "\"allNodeIp\"[1] is not a text"},
        {"{\"pass\":\"hunter2\",\"vpn_config\":[3]}", "\"vpn_config\" is not a text"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.json ? row.json : "(null)");
        CRecordingHost h;
        CVpnMain m(&h);
        if (row.json) {
            m.BeginConnect(row.json, static_cast<int32_t>(std::char_traits<char>::length(row.json) + 1));
        } else {
            m.BeginConnect(nullptr, 0);
        }
        ASSERT_EQ(h.vtErrorLines.size(), 1u);
        const std::string& line = h.vtErrorLines[0];
        EXPECT_EQ(line.rfind("Connect Error: ", 0), 0u) << line;
        EXPECT_NE(line.find(row.where), std::string::npos) << line;
        if (row.json) {
            std::string len = std::to_string(std::char_traits<char>::length(row.json)) + " bytes, ";
            EXPECT_NE(line.find(len), std::string::npos) << line;
        }
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        // Nothing of the request is applied; the process loop ends.
        EXPECT_EQ(h.vtCalls, (std::vector<std::string>{"error log", "quit"}));
        EXPECT_EQ(h.vtStages, (std::vector<int32_t>{210}));
        EXPECT_TRUE(m.m_strPass.IsEmpty());
        EXPECT_TRUE(m.m_vtNodesConnect.empty());
        EXPECT_EQ(m.m_bDrivertMode, 1);
    }
}

TEST_F(ConnectRequest, NestingTooDeepIsRefused) {
    std::string deep = "{\"pass\":\"hunter2\",\"a\":" + std::string(50000, '[');
    Begin(deep);
    ASSERT_EQ(host.vtErrorLines.size(), 1u);
    EXPECT_EQ(host.vtErrorLines[0].find("hunter2"), std::string::npos);
    EXPECT_EQ(host.vtCalls, (std::vector<std::string>{"error log", "quit"}));
}

// A host that keeps the process's own error log.
class CErrorLogHost : public CRecordingHost {
public:
    void WriteErrorLog(const CKxStringW& line) override { IVpnHost::WriteErrorLog(line); }
};

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The refusal below, run by a copy of this program in a temporary folder so
// that the build tree's folder gets no error log.
TEST(ConnectRequestLog, RefusalIsAppendedToTheErrorLogBesideTheExecutable) {
    static const char kRequest[] = "{\"pass\":\"hunter2\",";
    if (getenv("VELMIO_ERROR_LOG_CHILD")) {
        CErrorLogHost host;
        CVpnMain main(&host);
        main.BeginConnect(kRequest, sizeof kRequest);
        EXPECT_EQ(host.vtCalls.back(), "quit");
        return;
    }
    KxTestDir dir;
    const std::string copy = dir / "tunnel_tests";
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::copy_file("/proc/self/exe", copy, ec)) << ec.message();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("VELMIO_ERROR_LOG_CHILD", "1", 1);
        execl(copy.c_str(), copy.c_str(),
              "--gtest_filter=ConnectRequestLog.RefusalIsAppendedToTheErrorLogBeside*",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string added = ReadBytes(dir / "error_log.log");
    // UTF-16LE: keep the low bytes of the ASCII text.
    std::string text;
    for (size_t i = 0; i + 1 < added.size(); i += 2) {
        if (added[i + 1] == 0) text += added[i];
    }
    EXPECT_NE(text.find("Connect Error: 18 bytes, not JSON at byte"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST(ConnectRequestLog, LeavesThePasswordOutAndTagsTheAccount) {
    CJsonDoc doc;
    ASSERT_TRUE(doc.Parse(R"({"user":"ann@example.org","pass":"hunter2","connect_data":"tok-5150",)"
                          R"("rang":"r1","connectNode":[{"id":7,"name":"pass"}]})"));
    std::string line = ConnectRequestForLog(doc.GetRoot());
    for (const char* secret : {"hunter2", "ann@example.org", "tok-5150"})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    const std::string userTag = VpnSecretTag("ann@example.org").c_str();
    const std::string dataTag = VpnSecretTag("tok-5150").c_str();
    EXPECT_NE(line.find("\"user\":\"" + userTag + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"connect_data\":\"" + dataTag + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"rang\":\"r1\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"name\":\"pass\""), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // The parsed document itself keeps the member.
    EXPECT_EQ(doc.GetMember("pass").asString(), "hunter2");
}

}  // namespace
