// Relay node choice over node lists: the single node, both passes of the login
// choice with an exact random source, errors that exclude a failing node, and
// the transfer node rules.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "tunnel/VpnMain.h"
#include "tunnel/tests/vpn_test_util.h"

namespace {

CNodeRecord Node(int32_t nId, int32_t nDelay, uint8_t nLoad, const char* ip = nullptr, int32_t nStatus = 0) {
    CNodeRecord r;
    r.nId = nId;
    r.nDelay = nDelay;
    r.nLoad = nLoad;
    r.nStatus = nStatus;
    r.nNetworkNum = 5;
    r.strIp = ip ? ip : ("10.0.0." + std::to_string(nId)).c_str();
    r.strPort = "443";
    r.strName = ("node" + std::to_string(nId)).c_str();
    return r;
}

class NodeSelect : public ::testing::Test {
protected:
    NodeSelect() {
        main.SetRandomSource([this]() {
            ++nRandomCalls;
            if (script.empty()) return 0u;
            uint32_t v = script.front();
            script.pop_front();
            return v;
        });
    }

    // Chooses a login node; the id of the chosen node, or 0 when the tunnel
    // ended instead.
    int32_t Choose() {
        host.vtCalls.clear();
        if (main.GetConnectNode() == 0) {
            EXPECT_EQ(host.vtCalls, (std::vector<std::string>{"disconnect 1"}));
            return 0;
        }
        EXPECT_EQ(host.vtCalls, (std::vector<std::string>{"reset", "login"}));
        return main.m_pCurNodeLogin.nId;
    }

    // What a relay connection does when its connect fails: one error on the
    // node it was handed.
    void FailLoginConnection() {
        CNodeRecord* p = main.GetCurConnectNode(0);
        ASSERT_NE(p, nullptr);
        p->nErrorCount += 1;
    }

    CRecordingHost host;
    CVpnMain main{&host};
    std::deque<uint32_t> script;
    int nRandomCalls = 0;
};

TEST_F(NodeSelect, SingleNodeIsChosenWhateverItsDelayLoadAndStatus) {
    main.m_vtNodesConnect = {Node(7, 9000, 255, "10.0.0.7", 3)};
    main.m_vtNodesConnect[0].strPort = "8443";
    EXPECT_EQ(Choose(), 7);
    EXPECT_EQ(U8(main.m_strIp), "10.0.0.7:8443");
    EXPECT_EQ(U8(main.m_strNodeId), "7");
    EXPECT_EQ(main.m_addrNodeLogin.sin_family, AF_INET);
    EXPECT_EQ(ntohs(main.m_addrNodeLogin.sin_port), 8443);
    EXPECT_EQ(main.m_addrNodeLogin.sin_addr.s_addr, TestIp("10.0.0.7"));
    EXPECT_EQ(main.GetCurConnectNode(0), &main.m_vtNodesConnect[0]);
    EXPECT_EQ(nRandomCalls, 0);
}

TEST_F(NodeSelect, SingleNodeWithAnErrorEndsTheTunnel) {
    main.m_vtNodesConnect = {Node(7, 10, 10)};
    main.m_vtNodesConnect[0].nErrorCount = 1;
    EXPECT_EQ(Choose(), 0);
}

TEST_F(NodeSelect, SingleNodeWithoutAddressCountsAFailedConnectAndEndsTheTunnel) {
    main.m_vtNodesConnect = {Node(7, 10, 10)};
    main.m_vtNodesConnect[0].strIp.Empty();
    EXPECT_EQ(Choose(), 0);
    EXPECT_EQ(main.m_vtNodesConnect[0].nErrorCount, 1);
}

TEST_F(NodeSelect, FailedLoginConnectionsCountOnTheListedRecord) {
    // Single node: its failed connect ends the tunnel at the next choice
    // instead of retrying the dead node.
    main.m_vtNodesConnect = {Node(7, 10, 10)};
    ASSERT_EQ(Choose(), 7);
    FailLoginConnection();
    EXPECT_EQ(main.m_vtNodesConnect[0].nErrorCount, 1);
    EXPECT_EQ(Choose(), 0);
}

TEST_F(NodeSelect, DeadNodeIsExcludedFromLaterChoices) {
    main.m_vtNodesConnect = {Node(1, 60, 10), Node(2, 60, 10), Node(3, 60, 10)};
    // The source always says 0: the first candidate of each collection.
    EXPECT_EQ(Choose(), 1);
    FailLoginConnection();
    EXPECT_EQ(Choose(), 2);
    FailLoginConnection();
    EXPECT_EQ(Choose(), 3);
    FailLoginConnection();
    EXPECT_EQ(Choose(), 0);
    main.ResetNodeErrors();
    EXPECT_EQ(Choose(), 1);
}

TEST_F(NodeSelect, TwoNodesAtDifferentDelays) {
    // Bound 50 finds only the node at 40.
    main.m_vtNodesConnect = {Node(1, 120, 10), Node(2, 40, 10)};
    script = {1};
    EXPECT_EQ(Choose(), 2);
    // At 60 and 120 the bound of 130 finds both; the source picks.
    for (uint32_t r : {0u, 1u, 2u, 7u}) {
        SCOPED_TRACE(r);
        main.m_vtNodesConnect = {Node(1, 60, 10), Node(2, 120, 10)};
        script = {r};
        EXPECT_EQ(Choose(), r % 2 == 0 ? 1 : 2);
    }
}

TEST_F(NodeSelect, WhichNodesEachPassCanFind) {
    struct Row {
        const char* what;
        CNodeRecord node;
        bool found;
    };
    const Row kRows[] = {
        {"delay 5010 load 75: last step of pass 1", Node(1, 5010, 75), true},
        {"delay 5011 load 75: past pass 1, and pass 2 stops at 3010", Node(1, 5011, 75), false},
        {"delay 3010 load 76: found in pass 2 only", Node(1, 3010, 76), true},
        {"delay 3010 load 101: last step of pass 2", Node(1, 3010, 101), true},
        {"delay 3011 load 90", Node(1, 3011, 90), false},
        {"delay 4000 load 80", Node(1, 4000, 80), false},
        {"load 102", Node(1, 0, 102), false},
        {"status 2", Node(1, 0, 0, nullptr, 2), false},
        {"status 3", Node(1, 0, 0, nullptr, 3), false},
        {"status 1", Node(1, 0, 0, nullptr, 1), true},
        {"status 4", Node(1, 0, 0, nullptr, 4), true},
        {"no address", Node(1, 0, 0, ""), false},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        // A second node that never qualifies makes it a choice among several.
        main.m_vtNodesConnect = {Node(9, 0, 0, nullptr, 2), row.node};
        EXPECT_EQ(Choose(), row.found ? 1 : 0);
    }
}

TEST_F(NodeSelect, Pass1WinsOverALowerDelayWithHigherLoad) {
    main.m_vtNodesConnect = {Node(1, 10, 90), Node(2, 4900, 70)};
    EXPECT_EQ(Choose(), 2);
    main.m_vtNodesConnect[1].nErrorCount = 1;
    EXPECT_EQ(Choose(), 1);
}

TEST_F(NodeSelect, NoNodesEndTheTunnel) {
    EXPECT_EQ(Choose(), 0);
    EXPECT_EQ(main.GetCurConnectNode(0), nullptr);
}

TEST_F(NodeSelect, SeededSourcePicksExactlyAndCoversEveryCandidate) {
    std::mt19937 source(12345), expect(12345);
    main.SetRandomSource([&source]() { return static_cast<uint32_t>(source()); });
    main.m_vtNodesConnect = {Node(1, 60, 10), Node(2, 100, 20), Node(3, 129, 75), Node(4, 131, 10)};
    std::vector<int> seen(5, 0);
    for (int i = 0; i < 200; ++i) {
        int32_t want = static_cast<int32_t>(expect() % 3) + 1;
        int32_t got = Choose();
        ASSERT_EQ(got, want);
        ++seen[got];
    }
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
    EXPECT_GT(seen[3], 0);
    EXPECT_EQ(seen[4], 0);
}

TEST_F(NodeSelect, OverloadCollectsWithinAllBounds) {
    main.m_vtNodesConnect = {Node(1, 50, 75), Node(2, 51, 75), Node(3, 50, 76), Node(4, 10, 10)};
    main.m_vtNodesConnect[3].nErrorCount = 2;
    script = {1};
    CNodeRecord* p = main.GetConnectNode(50, 75, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nId, 4);
    EXPECT_EQ(main.GetConnectNode(49, 100, 5), main.m_vtNodesConnect.data() + 3);
    EXPECT_EQ(main.GetConnectNode(49, 100, 1), nullptr);
}

TEST_F(NodeSelect, SingleNodeLoginMayChooseAgainOnTheSameThread) {
    main.m_vtNodesConnect = {Node(7, 10, 10)};
    int nNested = 0;
    host.fnOnStartLogin = [&]() {
        if (nNested++ == 0) main.GetConnectNode();
    };
    EXPECT_EQ(main.GetConnectNode(), 1u);
    EXPECT_EQ(nNested, 2);
}

class TransferSelect : public NodeSelect {
protected:
    void SetUp() override {
        main.m_vtNodesConnect = {Node(1, 10, 10, "10.0.0.1")};
        ASSERT_EQ(Choose(), 1);
    }

    int32_t Transfer() {
        CNodeRecord* p = main.GetTransferNode();
        return p ? p->nId : 0;
    }

    std::vector<CNodeRecord>& Net(int32_t n) { return main.m_mapNodesTransfer[n]; }
};

TEST_F(TransferSelect, NoListGivesNone) {
    EXPECT_EQ(Transfer(), 0);
    Net(6) = {Node(20, 10, 10)};
    Net(6)[0].nNetworkNum = 6;
    EXPECT_EQ(Transfer(), 0);
}

TEST_F(TransferSelect, LeastFailedFirstThenOneErrorMore) {
    Net(5) = {Node(20, 10, 10), Node(21, 10, 10)};
    Net(5)[0].nErrorCount = 5;
    Net(5)[1].nErrorCount = 3;
    EXPECT_EQ(Transfer(), 21);
    // With 21 busy the bound is still 3, then 4: the node with 5 never serves.
    Net(5)[1].bInUse = 1;
    EXPECT_EQ(Transfer(), 0);
    Net(5)[0].nErrorCount = 4;
    EXPECT_EQ(Transfer(), 20);
}

TEST_F(TransferSelect, SmallestDelayBoundThenListOrder) {
    Net(5) = {Node(20, 100, 10), Node(21, 40, 10), Node(22, 30, 10)};
    EXPECT_EQ(Transfer(), 21);
    Net(5)[1].nDelay = 81;
    Net(5)[2].nDelay = 81;
    EXPECT_EQ(Transfer(), 20);
}

TEST_F(TransferSelect, NodesThatNeverQualify) {
    struct Row {
        const char* what;
        CNodeRecord node;
        bool found;
    };
    CNodeRecord busy = Node(20, 10, 10);
    busy.bInUse = 1;
    CNodeRecord loginSelf = Node(20, 10, 10, "10.0.0.1");
    CNodeRecord otherPort = Node(20, 10, 10, "10.0.0.1");
    otherPort.strPort = "444";
    const Row kRows[] = {
        {"delay 3020", Node(20, 3020, 70), true},
        {"delay 3021", Node(20, 3021, 10), false},
        {"load 71", Node(20, 10, 71), false},
        {"in use", busy, false},
        {"the login node's address and port", loginSelf, false},
        {"the login node's address, another port", otherPort, true},
        {"no address", Node(20, 10, 10, ""), false},
        // Status does not exclude a transfer node.
        {"status 2", Node(20, 10, 10, nullptr, 2), true},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        Net(5) = {row.node};
        EXPECT_EQ(Transfer(), row.found ? 20 : 0);
    }
}

TEST_F(TransferSelect, NodeWithoutAddressDoesNotLowerTheErrorBound) {
    Net(5) = {Node(20, 10, 10, ""), Node(21, 10, 10)};
    Net(5)[1].nErrorCount = 2;
    EXPECT_EQ(Transfer(), 21);
}

TEST_F(TransferSelect, LaterConnectionsTakeTransferNodesAndErrorsLandOnThem) {
    Net(5) = {Node(20, 10, 10), Node(21, 20, 10)};
    CNodeRecord* p = main.GetCurConnectNode(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nId, 20);
    p->nErrorCount += 1;
    EXPECT_EQ(main.GetCurConnectNode(2)->nId, 21);
    main.ResetNodeErrors();
    EXPECT_EQ(Net(5)[0].nErrorCount, 0);
    EXPECT_EQ(main.GetCurConnectNode(1)->nId, 20);
}

}  // namespace
