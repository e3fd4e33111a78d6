// The relay set's handling of a login answer, from hand-written answer bytes
// handed straight to CVpnConnectionS::OnCmd with a recording core: an answer
// read whole logs in; one whose fields cannot be read whole is a refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proto/proBuf.h"
#include "tunnel/VpnConnectionS.h"
#include "tunnel/VpnRelayProto.h"
#include "tunnel/tests/vpn_test_util.h"

namespace {

class CRecordingCore : public IVpnRelayCore {
public:
    CNodeRecord* GetCurConnectNode(int32_t) override { return nullptr; }
    CNodeRecord* GetTransferNode() override { return nullptr; }
    uint32_t GetConnectNode() override { return 0; }
    CNodeRecord GetLoginNode() override { return CNodeRecord(); }
    CKxStringA GetLoginNodeAddress() override { return CKxStringA(); }
    CKxStringA GetSession() override { return strSession; }
    VpnLoginFields GetLoginFields() override { return VpnLoginFields(); }
    VpnRelaySettings GetRelaySettings() override { return VpnRelaySettings(); }
    void OnLoginOk(const CKxStringA& s, const CKxStringA& config, uint32_t ip, uint32_t dns1,
                   uint32_t dns2) override {
        ++nLoginOk;
        strSession = s;
        strConfig = config;
        nIp = ip;
        nDns1 = dns1;
        nDns2 = dns2;
    }
    void OnLoginFail() override { ++nLoginFail; }
    void DisConnect(int32_t) override {}
    void OnRecvVpnData(std::list<CKxMemBuffer*>&) override {}

    CKxStringA strSession;
    CKxStringA strConfig;
    uint32_t nIp = 0, nDns1 = 0, nDns2 = 0;
    int nLoginOk = 0;
    int nLoginFail = 0;
};

struct Rig {
    Rig() {
        set.SetCore(&core);
        set.SetClock([] { return int64_t{1} << 40; });
        node.nId = 1;
        node.strIp = "127.0.0.1";
        node.strPort = "1";
        node.strName = "n1";
        conn = CVpnConnectionS::Holder(new CVpnConnection(&set, &node));
        set.AddTcpConnection(conn.Get());
    }
    ~Rig() { set.CloseAllConnections(); }

    // Command 10 with result 0 and these bytes behind it.
    void Answer(const std::vector<uint8_t>& bytes) {
        BUF* b = BUF_New(static_cast<int>(bytes.size() + 1));
        BUF_Data(b)[0] = 0;
        if (!bytes.empty()) memcpy(BUF_Data(b) + 1, bytes.data(), bytes.size());
        set.OnCmd(conn.Get(), VPN_CMD_LOGIN, b);
        BUF_Free(b);
    }

    CRecordingCore core;
    CVpnConnectionS set;
    CNodeRecord node;
    CVpnConnectionS::Holder conn;
};

const std::vector<uint8_t> kAddrs = {10, 77, 0, 2, 10, 77, 0, 1, 8, 8, 4, 4};

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(VpnLoginAnswer, AnswerReadWholeLogsIn) {
    Rig rig;
    rig.Answer(Cat({2, 0, 'S', '1', 2, 0, '{', '}'}, kAddrs));
    EXPECT_EQ(rig.core.nLoginOk, 1);
    EXPECT_STREQ(rig.core.strSession.c_str(), "S1");
    EXPECT_STREQ(rig.core.strConfig.c_str(), "{}");
    EXPECT_EQ(TestDotted(rig.core.nIp), "10.77.0.2");
    EXPECT_EQ(TestDotted(rig.core.nDns2), "8.8.4.4");
    EXPECT_EQ(rig.set.GetSendList().size(), 1u);
    EXPECT_FALSE(rig.conn->IsCmdRecv());
}

TEST(VpnLoginAnswer, UnreadableAnswerIsARefusalNeverALogin) {
    const std::vector<std::vector<uint8_t>> kAnswers = {
        // The session's long form claims 4 GiB; what follows would read as
        // a config and addresses.
        Cat({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, '{', '}'}, kAddrs),
        // The second DNS server is cut.
        Cat({2, 0, 'S', '1', 2, 0, '{', '}'}, std::vector<uint8_t>(kAddrs.begin(), kAddrs.end() - 2)),
        // No config at all.
        {2, 0, 'S', '1'},
    };
    for (size_t i = 0; i < kAnswers.size(); ++i) {
        Rig rig;
        rig.Answer(kAnswers[i]);
        EXPECT_EQ(rig.core.nLoginOk, 0) << i;
        EXPECT_TRUE(rig.core.strSession.IsEmpty()) << i;
        EXPECT_TRUE(rig.set.GetSendList().empty()) << i;
        EXPECT_EQ(rig.set.GetConnectionCount(), 0) << i;
        // Scored as its node's failure, and another node is chosen on the
        // next tick, as for a refusal.
        EXPECT_EQ(rig.node.nErrorCount, 1) << i;
        EXPECT_EQ(rig.core.nLoginFail, 0) << i;
        rig.set.OnTimer(int64_t{1} << 40);
        EXPECT_EQ(rig.core.nLoginFail, 1) << i;
    }
}

}  // namespace
