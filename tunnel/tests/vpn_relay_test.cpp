// The relay side of the tunnel against test relay servers on 127.0.0.1: the
// login, session connections up to the configured count, delay tests and
// their error types, refusals, dead nodes and the transfer node, dropped
// connections, relay silence, logouts from either side, the send choice on
// live connections and the traffic figures. Time-outs are reached by moving
// the rig's fake clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "tunnel/tests/relay_rig_util.h"

namespace {

using peer::RelayConfig;
using peer::RelayEvent;
using peer::RelayServer;

RelayConfig Config(const char* pszVpn) {
    RelayConfig cfg;
    cfg.strVpn = pszVpn;
    cfg.strUser = "ann";
    cfg.strPass = "pw";
    return cfg;
}

bool NoClosedInSendList(CVpnConnectionS& set) {
    for (auto& conn : set.GetSendList()) {
        if (conn->IsClosed()) return false;
    }
    return true;
}

TEST(VpnRelay, LoginThenSessionsUpToTheConfiguredCount) {
    CRelayRig rig;
    RelayServer* login = rig.StartServer(Config("3,1,16800,500,400,25,2,100"));
    RelayServer* t1 = rig.StartServer(Config(""));
    RelayServer* t2 = rig.StartServer(Config(""));
    ASSERT_TRUE(login && t1 && t2);
    rig.Connect({{1, login->Port()}}, {{11, t1->Port(), 20}, {12, t2->Port(), 30}});

    ASSERT_TRUE(rig.WaitLogin());
    RelayEvent ev;
    ASSERT_TRUE(WaitEvent(*login, RelayEvent::kLogin, 10, &ev));
    // user, connect_data, rang, profession, node_id (the chosen node's id).
    EXPECT_EQ(ev.vtFields, (std::vector<std::string>{"ann", "cd", "", "p", "1"}));
    EXPECT_EQ(rig.TunnelIp(), inet_addr("10.77.0.2"));
    EXPECT_EQ(rig.main.m_strSession.c_str(), rig.Session());
    EXPECT_EQ(rig.set.GetLoginTries(), 1);
    ASSERT_EQ(rig.set.GetSendList().size(), 1u);
    EXPECT_TRUE(rig.set.GetSendList()[0]->IsLoginConnection());
    EXPECT_EQ(rig.routes.Held(), (std::vector<uint32_t>{inet_addr("127.0.0.1")}));

    // One tick opens the two further sessions, through the transfer nodes
    // (only one connection may go to the login node itself).
    rig.Tick();
    EXPECT_EQ(rig.set.GetConnectionCount(), 3);
    ASSERT_TRUE(WaitEvent(*t1, RelayEvent::kSessionJoined, 30));
    ASSERT_TRUE(WaitEvent(*t2, RelayEvent::kSessionJoined, 30));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendList().size() == 3; }));
    EXPECT_EQ(rig.set.CountLoginConnections(), 1);
    EXPECT_EQ(rig.store->ConnectionCount(rig.Session()), 3u);
    // A further tick opens nothing more.
    rig.Tick();
    EXPECT_EQ(rig.set.GetConnectionCount(), 3);
    EXPECT_FALSE(HasEvent(*login, RelayEvent::kSessionJoined));
}

TEST(VpnRelay, SessionsToTheLoginNodeUpToDirectionConnection) {
    CRelayRig rig;
    RelayServer* login = rig.StartServer(Config("3,2,16800,500,400,25,2,100"));
    ASSERT_TRUE(login);
    rig.Connect({{1, login->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    // Two to the login node; no transfer node for the third.
    rig.Tick();
    ASSERT_TRUE(WaitEvent(*login, RelayEvent::kSessionJoined, 10));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendList().size() == 2; }));
    EXPECT_EQ(rig.set.GetConnectionCount(), 2);
    EXPECT_EQ(rig.set.CountLoginConnections(), 2);
}

TEST(VpnRelay, RelaySettingsAreClampedBeforeTheyApply) {
    CRelayRig rig;
    RelayServer* login = rig.StartServer(Config("5000,5000,1,0,0,0,2,0"));
    ASSERT_TRUE(login);
    rig.Connect({{1, login->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    EXPECT_EQ(rig.main.MaxConnection, kVpnRelayMaxConnections);
    EXPECT_EQ(rig.main.time_out, 100);
    EXPECT_EQ(rig.main.IntervalCheckDelayMs, 1000);
    // No disconnect time-out given: the tunnel waits 300 s for relay data.
    EXPECT_EQ(rig.main.m_nTimeoutMsDisconect, 300000);
}

// Runs an own delay test on the login connection; the relay holds each answer
// 400 ms so that the clock can be moved before it arrives: by llBeforeEcho
// before the relay's first answer (delay 2), by llBeforeEnd before its last
// (delay 1).
void RunDelayTest(CRelayRig& rig, RelayServer* server, int64_t llBeforeEcho, int64_t llBeforeEnd) {
    peer::RelayBehaviour b;
    b.nDelayMs = 400;
    server->SetBehaviour(b);
    rig.Advance(20001);
    rig.Tick();
    auto conn = rig.set.GetSendList().at(0);
    ASSERT_NE(conn->GetTestStamp(), 0u);
    rig.Advance(llBeforeEcho);
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kControlRecv, VPN_CODE_OWN_TEST_ANSWER));
    rig.Advance(llBeforeEnd);
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kControlSent, VPN_CODE_OWN_TEST_END));
    ASSERT_TRUE(rig.WaitFor([&] { return conn->GetTestStamp() == 0; }));
}

TEST(VpnRelay, DelayTestVerdicts) {
    struct Row {
        const char* name;
        int64_t beforeEcho, beforeEnd;
        int32_t errors;  // added to the login node (young connection)
    };
    // time_out 2000: both delays above it make a slow relay; a second delay
    // above 4000 a very slow one. Each delay is the move plus the relay's
    // 400 ms hold.
    const Row kRows[] = {
        {"fast", 0, 0, 0},
        {"one slow leg", 2600, 0, 0},
        {"PING_MINI", 2600, 2600, 2},
        {"PING_MAX", 6000, 2600, 3},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        CRelayRig rig;
        RelayServer* server = rig.StartServer(Config("1,1,16800,1,2000,25,2,100"));
        ASSERT_TRUE(server);
        rig.Connect({{1, server->Port()}}, {});
        ASSERT_TRUE(rig.WaitLogin());
        RunDelayTest(rig, server, row.beforeEcho, row.beforeEnd);
        EXPECT_EQ(rig.main.m_vtNodesConnect[0].nErrorCount, row.errors);
        // A slow relay is scored, its connection stays.
        EXPECT_EQ(rig.set.GetConnectionCount(), 1);
        EXPECT_FALSE(rig.set.GetSendList().at(0)->IsClosed());
    }
}

TEST(VpnRelay, DelayTestsNoMoreThanEvery20Seconds) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(Config("1,1,16800,1,1000,25,2,100"));
    ASSERT_TRUE(server);
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    auto conn = rig.set.GetSendList().at(0);
    // A silent relay, so that an answer cannot end the test before it is seen.
    peer::RelayBehaviour b;
    b.bSilent = true;
    server->SetBehaviour(b);
    // The interval is 1 s, but the last command came less than 20 s ago.
    rig.Advance(18000);
    rig.Tick();
    EXPECT_EQ(conn->GetTestStamp(), 0u);
    rig.Advance(2100);
    rig.Tick();
    EXPECT_NE(conn->GetTestStamp(), 0u);
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kControlRecv, VPN_CODE_OWN_TEST));
}

TEST(VpnRelay, UnansweredDelayTestIsPingError) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(Config("1,1,16800,1,1000,25,2,100"));
    ASSERT_TRUE(server);
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    peer::RelayBehaviour b;
    b.bSilent = true;
    server->SetBehaviour(b);
    rig.Advance(20001);
    rig.Tick();
    auto conn = rig.set.GetSendList().at(0);
    ASSERT_NE(conn->GetTestStamp(), 0u);
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kControlRecv, VPN_CODE_OWN_TEST));
    // Outstanding within the limit (2 x time_out = 2000 ms): still waiting.
    // Only the set's watchdogs run, so no replacement is opened.
    rig.Advance(1000);
    rig.set.OnTimer(rig.Now());
    EXPECT_EQ(rig.set.GetConnectionCount(), 1);
    rig.Advance(1100);
    rig.set.OnTimer(rig.Now());
    EXPECT_EQ(rig.set.GetConnectionCount(), 0);
    EXPECT_TRUE(rig.set.GetSendList().empty());
    EXPECT_TRUE(conn->IsClosed());
    // Scored once, as PING_ERROR (4), not again as a disconnect.
    EXPECT_EQ(rig.main.m_vtNodesConnect[0].nErrorCount, 4);
    // With a session the last connection's failure starts no login; the
    // timer's session top-up replaces it.
    EXPECT_EQ(rig.set.GetLoginTries(), 1);
    rig.Tick();
    EXPECT_EQ(rig.set.GetConnectionCount(), 1);
    EXPECT_EQ(rig.set.GetLoginTries(), 1);
}

TEST(VpnRelay, OwnDelayTestLimitsToTheMillisecond) {
    // The watchdog gives an unanswered test min(2 x time_out, 10000) ms;
    // the connection is busy from 6001 ms on; tests start 20000 ms after the
    // last command. Times are passed in, so each edge is exact.
    struct Row {
        int32_t timeOut;
        int64_t limit;
    };
    const Row kRows[] = {{400, 800}, {1000, 2000}, {5000, 10000}, {6000, 10000}};
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.timeOut);
        CRelayRig rig;
        const std::string vpn = "1,1,16800,500," + std::to_string(row.timeOut) + ",25,2,100";
        RelayServer* server = rig.StartServer(Config(vpn.c_str()));
        ASSERT_TRUE(server);
        rig.Connect({{1, server->Port()}}, {});
        ASSERT_TRUE(rig.WaitLogin());
        ASSERT_EQ(rig.main.time_out, row.timeOut);
        peer::RelayBehaviour b;
        b.bSilent = true;
        server->SetBehaviour(b);
        auto conn = rig.set.GetSendList().at(0);

        const int64_t llLastCmd = conn->GetLastCmdTime();
        ASSERT_NE(llLastCmd, 0);
        conn->CheckSendCheckDelay(llLastCmd + 19999);
        EXPECT_EQ(conn->GetTestStamp(), 0u);
        const int64_t llSent = llLastCmd + 20000;
        conn->CheckSendCheckDelay(llSent);
        ASSERT_NE(conn->GetTestStamp(), 0u);
        EXPECT_EQ(conn->GetLastCmdTime(), llSent);

        EXPECT_FALSE(conn->IsBusy(llSent + 6000));
        EXPECT_TRUE(conn->IsBusy(llSent + 6001));

        conn->CheckTimeOut(llSent + row.limit);
        EXPECT_EQ(rig.set.GetConnectionCount(), 1);
        EXPECT_EQ(rig.main.m_vtNodesConnect[0].nErrorCount, 0);
        conn->CheckTimeOut(llSent + row.limit + 1);
        EXPECT_EQ(rig.set.GetConnectionCount(), 0);
        EXPECT_EQ(rig.main.m_vtNodesConnect[0].nErrorCount, 4);
    }
}

TEST(VpnRelay, RelayDelayTestIsAnsweredWithItsOwnValues) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(Config("1,1,16800,500,400,25,2,100"), 50);
    ASSERT_TRUE(server);
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    RelayEvent sent, answer;
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kControlSent, VPN_CODE_RELAY_TEST, &sent));
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kControlRecv, VPN_CODE_RELAY_TEST_ANSWER, &answer));
    EXPECT_EQ(answer.nValue2, sent.nValue2);
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kProbeAnswered));
    // The relay ends its test with 4; the client takes it as a command.
    RelayEvent end;
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kControlSent, VPN_CODE_RELAY_TEST_END, &end));
    EXPECT_EQ(end.nValue2, sent.nValue2);
    // The relay's test is not the client's own: nothing is outstanding.
    EXPECT_EQ(rig.set.GetSendList().at(0)->GetTestStamp(), 0u);
}

TEST(VpnRelay, UnansweredLoginIsRespondError) {
    CRelayRig rig;
    RelayConfig cfg = Config("");
    RelayServer* server = rig.StartServer(cfg);
    ASSERT_TRUE(server);
    peer::RelayBehaviour b;
    b.bSilent = true;
    server->SetBehaviour(b);
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kHello));
    ASSERT_TRUE(rig.WaitFor([&] {
        auto vt = rig.set.GetConnections();
        return vt.size() == 1 && vt[0]->IsConnected();
    }));
    rig.Advance(2000);
    rig.Tick();
    EXPECT_EQ(rig.set.GetConnectionCount(), 1);
    rig.Advance(2001);
    rig.Tick();
    // RESPOND_ERROR (2); the next try finds no transfer node, and the only
    // login node has failed: the tunnel ends.
    EXPECT_EQ(rig.main.m_vtNodesConnect[0].nErrorCount, 2);
    EXPECT_EQ(rig.host.Disconnects(), (std::vector<int32_t>{1}));
}

TEST(VpnRelay, RefusedLoginMovesToTheNextNodeOnTheNextTick) {
    CRelayRig rig;
    RelayConfig refusing = Config("");
    RelayServer* a = rig.StartServer(refusing);
    RelayServer* b = rig.StartServer(Config("1,1,16800,500,400,25,2,100"));
    ASSERT_TRUE(a && b);
    peer::RelayBehaviour refuse;
    refuse.bRefuseLogin = true;
    a->SetBehaviour(refuse);
    // a is the only node within the first delay bound, so it is tried first.
    rig.Connect({{1, a->Port(), 10}, {2, b->Port(), 100}}, {});
    ASSERT_TRUE(WaitEvent(*a, RelayEvent::kRefused));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetConnectionCount() == 0; }));
    // Nothing new until the timer runs.
    EXPECT_FALSE(HasEvent(*b, RelayEvent::kAccepted));
    EXPECT_EQ(rig.main.m_vtNodesConnect[0].nErrorCount, 1);
    rig.Tick();
    ASSERT_TRUE(rig.WaitLogin());
    EXPECT_TRUE(HasEvent(*b, RelayEvent::kLogin, 10));
    EXPECT_EQ(rig.main.m_pCurNodeLogin.nId, 2);
}

// A VPN frame in the clear, as the relay puts it into its stream.
std::vector<uint8_t> VpnFrame(uint8_t nType, const std::string& payload, uint32_t nLen = 0) {
    if (nLen == 0) nLen = static_cast<uint32_t>(payload.size() + 5);
    std::vector<uint8_t> v;
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(nLen >> (8 * i)));
    v.push_back(nType);
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

// Frames that arrive in the same write as the login answer are handled
// only once the login has been applied.
TEST(VpnRelay, FramesGluedToTheLoginAnswerComeAfterTheLogin) {
    enum Glue { kLogout, kPacket, kBadFrame };
    for (Glue glue : {kLogout, kPacket, kBadFrame}) {
        SCOPED_TRACE(static_cast<int>(glue));
        CRelayRig rig;
        RelayServer* server = rig.StartServer(Config("1,1,16800,500,400,25,2,100"));
        ASSERT_TRUE(server);
        peer::RelayBehaviour bh;
        if (glue == kLogout) bh.vtGlueAfterLogin = VpnFrame(VPN_TYPE_LOGOUT, "logout");
        if (glue == kPacket) bh.vtGlueAfterLogin = VpnFrame(VPN_TYPE_DATA, "PKT-0000");
        if (glue == kBadFrame) bh.vtGlueAfterLogin = VpnFrame(VPN_TYPE_DATA, "", 3);
        server->SetBehaviour(bh);
        rig.Connect({{1, server->Port()}}, {});
        ASSERT_TRUE(WaitEvent(*server, RelayEvent::kLogin));
        if (glue == kLogout) {
            // The relay's logout ends a tunnel that is logged in; it is not
            // undone by a login applied after it.
            ASSERT_TRUE(rig.WaitFor([&] { return !rig.host.Disconnects().empty(); }));
            EXPECT_EQ(rig.host.Disconnects(), (std::vector<int32_t>{0}));
            EXPECT_FALSE(rig.host.DisconnectSessions()[0].empty());
        } else if (glue == kPacket) {
            ASSERT_TRUE(rig.WaitFor([&] { return rig.Packets().size() == 1; }));
            EXPECT_EQ(rig.PacketsBeforeLogin(), 0);
            EXPECT_FALSE(rig.Session().empty());
        } else {
            // The login stands and the broken connection leaves; no second
            // login is started for want of a session.
            ASSERT_TRUE(
                rig.WaitFor([&] { return !rig.Session().empty() && rig.set.GetConnectionCount() == 0; }));
            EXPECT_EQ(rig.set.GetLoginTries(), 1);
            EXPECT_TRUE(rig.set.GetSendList().empty());
        }
    }
}

TEST(VpnRelay, RefusedSessionThatEndsTheTunnelOpensNothingInTheSameTick) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(Config("2,2,16800,500,400,25,2,100"));
    ASSERT_TRUE(server);
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    peer::RelayBehaviour refuse;
    refuse.bRefuseSession = true;
    server->SetBehaviour(refuse);
    rig.Tick();
    ASSERT_EQ(rig.set.GetConnectionCount(), 2);
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kRefused));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetConnectionCount() == 1; }));
    // The refusal is handled on this tick: the only node has failed, so the
    // tunnel ends, and nothing is opened after that.
    // Every connection opened holds its relay's host route first.
    ASSERT_EQ(rig.routes.Held().size(), 2u);
    rig.Tick();
    EXPECT_EQ(rig.host.Disconnects(), (std::vector<int32_t>{1}));
    EXPECT_EQ(rig.routes.Held().size(), 2u);
    rig.Tick();
    EXPECT_EQ(rig.routes.Held().size(), 2u);
}

TEST(VpnRelay, LoginStringOf70000BytesReachesTheRelayWhole) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(RelayConfig());
    ASSERT_TRUE(server);
    const std::string strUser(70000, 'u');
    rig.Connect({{1, server->Port()}}, {}, "", strUser);
    RelayEvent ev;
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kLogin, 10, &ev));
    ASSERT_FALSE(ev.vtFields.empty());
    EXPECT_EQ(ev.vtFields[0], strUser);
    EXPECT_EQ(ev.vtFields[1], "cd");
}

TEST(VpnRelay, DeadLoginNodeReachesTheTransferNode) {
    CRelayRig rig;
    RelayServer* t = rig.StartServer(Config("1,1,16800,500,400,25,2,100"));
    ASSERT_TRUE(t);
    rig.Connect({{1, rig.DeadPort()}}, {{11, t->Port()}});
    ASSERT_TRUE(rig.WaitLogin());
    RelayEvent ev;
    ASSERT_TRUE(WaitEvent(*t, RelayEvent::kLogin, 30, &ev));
    EXPECT_EQ(ev.vtFields, (std::vector<std::string>{"ann", "cd", "", "p", "1"}));
    EXPECT_LE(rig.set.GetLoginTries(), 3);
    EXPECT_EQ(rig.set.GetLoginTries(), 2);
    // The refused connect counted once against the login node.
    EXPECT_EQ(rig.main.m_vtNodesConnect[0].nErrorCount, 1);
    EXPECT_FALSE(rig.set.GetSendList().at(0)->IsLoginConnection());
}

TEST(VpnRelay, ThreeFailedTriesChooseAnotherNode) {
    CRelayRig rig;
    // Three dead hops: the login node and two transfer nodes. After the third
    // try the only login node has failed, so the tunnel ends.
    rig.Connect({{1, rig.DeadPort()}}, {{11, rig.DeadPort()}, {12, rig.DeadPort()}});
    ASSERT_TRUE(rig.WaitFor([&] { return !rig.host.Disconnects().empty(); }));
    EXPECT_EQ(rig.host.Disconnects(), (std::vector<int32_t>{1}));
    EXPECT_EQ(rig.routes.Held().size(), 3u);
    EXPECT_EQ(rig.main.m_vtNodesConnect[0].nErrorCount, 1);
    EXPECT_EQ(rig.main.m_mapNodesTransfer[1][0].nErrorCount, 1);
    EXPECT_EQ(rig.main.m_mapNodesTransfer[1][1].nErrorCount, 1);
    EXPECT_EQ(rig.set.GetConnectionCount(), 0);
}

TEST(VpnRelay, DroppedConnectionIsReplacedAndLeavesTheSendList) {
    CRelayRig rig;
    RelayServer* login = rig.StartServer(Config("3,1,16800,500,400,25,2,100"));
    RelayServer* t1 = rig.StartServer(Config(""));
    RelayServer* t2 = rig.StartServer(Config(""));
    RelayServer* t3 = rig.StartServer(Config(""));
    ASSERT_TRUE(login && t1 && t2 && t3);
    rig.Connect({{1, login->Port()}}, {{11, t1->Port(), 20}, {12, t2->Port(), 30}, {13, t3->Port(), 40}});
    ASSERT_TRUE(rig.WaitLogin());
    rig.Tick();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendList().size() == 3; }));
    EXPECT_FALSE(HasEvent(*t3, RelayEvent::kAccepted));

    t1->Stop();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendList().size() == 2; }));
    EXPECT_TRUE(NoClosedInSendList(rig.set));
    EXPECT_EQ(rig.set.GetConnectionCount(), 2);
    EXPECT_EQ(rig.main.m_mapNodesTransfer[1][0].nErrorCount, 1);

    rig.Tick();
    ASSERT_TRUE(WaitEvent(*t3, RelayEvent::kSessionJoined, 30));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendList().size() == 3; }));
    EXPECT_TRUE(NoClosedInSendList(rig.set));
    // The send choice never hands out a closed connection.
    for (int i = 0; i < 6; ++i) {
        auto conn = rig.set.GetSendConnection();
        ASSERT_TRUE(conn);
        EXPECT_FALSE(conn->IsClosed());
    }
}

TEST(VpnRelay, ResetEmptiesTheSendListAndFreesTransferNodes) {
    CRelayRig rig;
    RelayServer* login = rig.StartServer(Config("2,1,16800,500,400,25,2,100"));
    RelayServer* t1 = rig.StartServer(Config(""));
    ASSERT_TRUE(login && t1);
    rig.Connect({{1, login->Port()}}, {{11, t1->Port()}});
    ASSERT_TRUE(rig.WaitLogin());
    rig.Tick();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendList().size() == 2; }));
    EXPECT_EQ(rig.main.m_mapNodesTransfer[1][0].bInUse, 1);
    auto conns = rig.set.GetSendList();
    rig.set.ResetConnectData();
    EXPECT_TRUE(rig.set.GetSendList().empty());
    EXPECT_FALSE(rig.set.GetSendConnection());
    EXPECT_EQ(rig.set.GetConnectionCount(), 0);
    EXPECT_EQ(rig.main.m_mapNodesTransfer[1][0].bInUse, 0);
    for (auto& c : conns) EXPECT_TRUE(c->IsClosed());
    // Nothing was scored for connections the set closed itself.
    EXPECT_EQ(rig.main.m_mapNodesTransfer[1][0].nErrorCount, 0);
    EXPECT_EQ(rig.main.m_vtNodesConnect[0].nErrorCount, 0);
}

TEST(VpnRelay, RelaySilenceEndsTheTunnelAfterTheConfiguredSeconds) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(Config("1,1,16800,500,400,25,2,5"));
    ASSERT_TRUE(server);
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    peer::RelayBehaviour b;
    b.bSilent = true;
    server->SetBehaviour(b);
    const int64_t llLast = rig.set.GetLastDecodeTime();
    ASSERT_NE(llLast, 0);
    // Silent means more than 5000 ms since the last decoded command.
    EXPECT_FALSE(rig.set.IsRelaySilent(llLast + 5000, 5000));
    EXPECT_TRUE(rig.set.IsRelaySilent(llLast + 5001, 5000));
    EXPECT_FALSE(rig.set.IsRelaySilent(llLast - 1, 5000));
    rig.Advance(4000);
    rig.Tick();
    EXPECT_TRUE(rig.host.Disconnects().empty());
    rig.Advance(2000);
    rig.Tick();
    EXPECT_EQ(rig.host.Disconnects(), (std::vector<int32_t>{1}));
    // The disconnect logs out on the live connection.
    ASSERT_TRUE(WaitEvent(*server, RelayEvent::kLogoutRecv));
}

TEST(VpnRelay, ServerLogoutEndsTheTunnelWithoutALogout) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(Config("1,1,16800,500,400,25,2,100"));
    ASSERT_TRUE(server);
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    ASSERT_TRUE(rig.store->Logout(rig.Session()));
    ASSERT_TRUE(rig.WaitFor([&] { return !rig.host.Disconnects().empty(); }));
    EXPECT_EQ(rig.host.Disconnects(), (std::vector<int32_t>{0}));
    EXPECT_FALSE(HasEvent(*server, RelayEvent::kLogoutRecv));
}

TEST(VpnRelay, ClientLogoutGoesOnTheFirstLiveConnection) {
    CRelayRig rig;
    RelayServer* login = rig.StartServer(Config("2,1,16800,500,400,25,2,100"));
    RelayServer* t1 = rig.StartServer(Config(""));
    ASSERT_TRUE(login && t1);
    rig.Connect({{1, login->Port()}}, {{11, t1->Port()}});
    ASSERT_TRUE(rig.WaitLogin());
    rig.Tick();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendList().size() == 2; }));
    rig.core.DisConnect(1);
    ASSERT_TRUE(WaitEvent(*login, RelayEvent::kLogoutRecv));
    EXPECT_FALSE(HasEvent(*t1, RelayEvent::kLogoutRecv));
    ASSERT_TRUE(rig.WaitFor([&] { return !rig.store->Has(rig.Session()); }));
}

TEST(VpnRelay, SendChoiceOnLiveConnections) {
    CRelayRig rig;
    RelayServer* login = rig.StartServer(Config("2,1,16800,500,400,25,2,100"));
    RelayServer* t1 = rig.StartServer(Config(""));
    ASSERT_TRUE(login && t1);
    rig.Connect({{1, login->Port()}}, {{11, t1->Port()}});
    ASSERT_TRUE(rig.WaitLogin());
    rig.Tick();
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendList().size() == 2; }));
    auto list = rig.set.GetSendList();
    CVpnConnection* pLogin = list[0].Get();
    CVpnConnection* pOther = list[1].Get();
    ASSERT_TRUE(pLogin->IsLoginConnection());

    auto SetType = [&](int32_t nType) {
        CAutoLock lock(&rig.main);
        rig.main.type = nType;
    };
    // Mode 2: the login connection every time.
    SetType(VPN_SEND_LOGIN_FIRST);
    EXPECT_EQ(rig.set.GetSendConnection().Get(), pLogin);
    EXPECT_EQ(rig.set.GetSendConnection().Get(), pLogin);
    // Mode 1: alternating.
    SetType(VPN_SEND_ROUND_ROBIN);
    CVpnConnection* p1 = rig.set.GetSendConnection().Get();
    CVpnConnection* p2 = rig.set.GetSendConnection().Get();
    EXPECT_NE(p1, p2);
    // Mode 3: staying.
    SetType(VPN_SEND_STAY);
    CVpnConnection* p3 = rig.set.GetSendConnection().Get();
    EXPECT_EQ(rig.set.GetSendConnection().Get(), p3);

    // Mode 5: the connection that delivered tunnel data last. The relay
    // echoes a packet on the connection it came in on.
    SetType(VPN_SEND_FOLLOW_DATA);
    const std::vector<uint8_t> packet = {0x45, 0, 0, 20, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> frame = packet;
    frame.insert(frame.end(), {7, 0, 0, 0});  // sequence 7
    ASSERT_TRUE(pOther->SendVpnData(VPN_TYPE_DATA, frame.data(), static_cast<int>(frame.size()), true));
    ASSERT_TRUE(rig.WaitFor([&] { return !rig.Packets().empty(); }));
    ASSERT_TRUE(rig.WaitFor([&] { return rig.set.GetSendConnection().Get() == pOther; }));
    const std::vector<uint8_t> got = rig.Packets().at(0);
    ASSERT_EQ(got.size(), packet.size() + 4);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), got.begin()));

    // A busy login connection (own test outstanding 6001 ms) is passed over
    // in mode 2.
    SetType(VPN_SEND_LOGIN_FIRST);
    peer::RelayBehaviour silent;
    silent.bSilent = true;
    login->SetBehaviour(silent);
    rig.Advance(20001);
    pLogin->CheckSendCheckDelay(rig.Now());
    ASSERT_NE(pLogin->GetTestStamp(), 0u);
    EXPECT_EQ(rig.set.GetSendConnection().Get(), pLogin);
    rig.Advance(6001);
    EXPECT_TRUE(pLogin->IsBusy(rig.Now()));
    EXPECT_EQ(rig.set.GetSendConnection().Get(), pOther);
}

TEST(VpnRelay, TrafficFigures) {
    // Bytes per second fed as 1, 2, 3, 4: averages over three seconds.
    CVpnConnectionS set;
    const uint64_t kDown[] = {1, 2, 3, 4};
    const uint64_t kWant[][4] = {{1, 10, 1, 10}, {3, 30, 1, 15}, {6, 60, 2, 20}, {10, 100, 3, 30}};
    for (int i = 0; i < 4; ++i) {
        set.AddFlow(kDown[i], 0);
        set.AddFlow(0, kDown[i] * 10);
        uint64_t f[4];
        set.FlowReport(&f[0], &f[1], &f[2], &f[3]);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(f[k], kWant[i][k]) << "second " << i << " figure " << k;
    }
    // A second with nothing moved: totals stay, the averages fall.
    uint64_t f[4];
    set.FlowReport(&f[0], &f[1], &f[2], &f[3]);
    EXPECT_EQ(f[0], 10u);
    EXPECT_EQ(f[2], (3u + 4u + 0u) / 3);
}

TEST(VpnRelay, TrafficOfALogin) {
    CRelayRig rig;
    RelayServer* server = rig.StartServer(Config("1,1,16800,500,400,25,2,100"));
    ASSERT_TRUE(server);
    uint64_t f[4] = {};
    rig.core.fnFlowReport = [&](uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
        f[0] = a, f[1] = b, f[2] = c, f[3] = d;
    };
    rig.Connect({{1, server->Port()}}, {});
    ASSERT_TRUE(rig.WaitLogin());
    rig.Tick();  // the first tick of the session reports
    auto conn = rig.set.GetSendList().at(0);
    // Up: the login payload (u8 1 and six strings: 3+2+2+0+1+1 bytes of text)
    // plus 64.
    const uint64_t llLoginUp = 1 + 6 * 2 + 9 + 64;
    EXPECT_EQ(f[1], llLoginUp);
    EXPECT_EQ(f[0], conn->GetBytesDown());
    EXPECT_GT(f[0], 0u);
    EXPECT_EQ(f[2], f[0]);
    EXPECT_EQ(conn->GetBytesUp(), 0u);

    // An own delay test counts 28 bytes up in the figures; a VPN frame its
    // payload + 8, in the figures and on the connection.
    peer::RelayBehaviour silent;
    silent.bSilent = true;
    server->SetBehaviour(silent);
    conn->CheckSendCheckDelay(conn->GetLastCmdTime() + 20000);
    ASSERT_NE(conn->GetTestStamp(), 0u);
    const std::vector<uint8_t> frame(24, 0x45);
    ASSERT_TRUE(conn->SendVpnData(VPN_TYPE_DATA, frame.data(), static_cast<int>(frame.size()), true));
    uint64_t g[4];
    rig.set.FlowReport(&g[0], &g[1], &g[2], &g[3]);
    EXPECT_EQ(g[1], llLoginUp + 28 + 24 + 8);
    EXPECT_EQ(g[3], (llLoginUp + 28 + 24 + 8) / 2);
    EXPECT_EQ(conn->GetBytesUp(), 24u + 8);
}

}  // namespace
