// The relay server driven in-process by the blocking test client: hellos,
// login and session answers, delay tests, tunnel packets, logouts and every
// misbehaviour switch.
#include "tests/peer/relayPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plat/clock.h"
#include "tests/peer/relayClient_util.h"

namespace peer {
namespace {

constexpr int kWaitMs = 5000;  // the limit of every wait that should succeed

// What a server's callbacks collect; shared with them, since a server's
// threads may still call back while a failed test unwinds.
struct Sink {
    // Guards both vectors. The callbacks fill them on server threads while the test body reads
    // them on its own.
    std::mutex lock;
    std::vector<std::vector<uint8_t>> vtPackets;
    std::vector<std::string> vtLines;
};

// Owns every server a test starts and keeps it until the test is over, so the plain pointers from
// StartServer stay valid throughout the test body. A test may run several servers at once, with
// one store or with separate ones.
class RelayPeerTest : public ::testing::Test {
protected:
    // Starts a server with cfg (sharing store when given).
    RelayServer* StartServer(RelayConfig cfg = RelayConfig(),
                             std::shared_ptr<RelaySessionStore> store = nullptr) {
        m_vtServers.push_back(std::make_unique<RelayServer>(std::move(cfg), std::move(store)));
        EXPECT_EQ(0, m_vtServers.back()->Start());
        return m_vtServers.back().get();
    }

    // A connected client that has sent a login and read an accepted answer;
    // the session text into *pstrSession.
    std::unique_ptr<TestRelayClient> Login(RelayServer* pServer, std::string* pstrSession) {
        // The checks here are EXPECT, since gtest's ASSERT macros need a function returning void.
        // After a failure the test goes on with *pstrSession unchanged, so callers that depend on
        // the text check that it is not empty.
        auto c = std::make_unique<TestRelayClient>();
        EXPECT_TRUE(c->Connect(pServer->Port()));
        EXPECT_TRUE(c->SendCmd(10, CmdPayload(1, {"alice", "secret", "cd", "rang", "prof", "7"})));
        uint8_t nCmd = 0;
        std::vector<uint8_t> v;
        EXPECT_TRUE(c->ReadCmd(&nCmd, &v, kWaitMs));
        EXPECT_EQ(10, nCmd);
        EXPECT_GE(v.size(), 3u);
        if (v.size() >= 3 && v[0] == 0) {
            // The session text follows the result byte and has a two-byte length, low byte first.
            // For 00 02 00 'S' '1' the length is 2, and bytes 3 and 4 are taken. The size test
            // keeps a length that is too large from reading past the answer.
            size_t n = v[1] | (v[2] << 8);
            if (3 + n <= v.size()) pstrSession->assign(v.begin() + 3, v.begin() + 3 + n);
        }
        return c;
    }

    // A connected client that has sent cmd with payload and read the answer.
    static std::vector<uint8_t> Ask(TestRelayClient* c, uint16_t nPort, uint8_t nCmd,
                                    const std::vector<uint8_t>& vtPayload) {
        // Ask makes the connection itself, so it is given a client that has not connected yet. The
        // client stays open afterwards for frames or for a check that the server closes it.
        EXPECT_TRUE(c->Connect(nPort));
        EXPECT_TRUE(c->SendCmd(nCmd, vtPayload));
        uint8_t nGot = 0;
        std::vector<uint8_t> v;
        EXPECT_TRUE(c->ReadCmd(&nGot, &v, kWaitMs));
        // The answer comes as command 10 for a request sent as command 30, too.
        EXPECT_EQ(10, nGot);
        return v;
    }

    static bool HasEvent(RelayServer* s, RelayEvent::Kind kind, RelayEvent* out = nullptr) {
        // Events already recorded count as well as new ones, so a test may ask for something that
        // happened several steps earlier. It fails only after kWaitMs without a match.
        return s->WaitEvent([kind](const RelayEvent& e) { return e.kind == kind; }, kWaitMs, out);
    }

    std::vector<std::unique_ptr<RelayServer>> m_vtServers;
};

TEST_F(RelayPeerTest, LoginAnswerMatchesItsBytes) {
    RelayConfig cfg;
    // A fixed session text makes the whole answer predictable, so it can be compared byte for byte
    // instead of field by field.
    cfg.fnNewSession = [] { return std::string("S1"); };
    cfg.strDns2 = "10.77.0.53";
    RelayServer* s = StartServer(cfg);

    TestRelayClient c;
    std::vector<uint8_t> v = Ask(&c, s->Port(), 10, CmdPayload(1, {"alice", "secret", "cd", "r", "p", "7"}));

    // The server's hello: client type 1, a 16-byte session key.
    ASSERT_NE(nullptr, c.ServerHello());
    EXPECT_EQ(1u, c.ServerHello()->nClientType);
    EXPECT_EQ(16u, strlen(c.ServerHello()->szKey));

    // 0, session "S1", config {"vpn":"3,1,16800,500,400,25,2,100"} (36
    // bytes), tunnel address 10.77.0.2, DNS 10.77.0.1 and 10.77.0.53.
    static const char kWant[] =
        "\x00"
        "\x02\x00S1"
        "\x24\x00{\"vpn\":\"3,1,16800,500,400,25,2,100\"}"
        "\x0a\x4d\x00\x02"
        "\x0a\x4d\x00\x01"
        "\x0a\x4d\x00\x35";
    // The answer holds zero bytes, so the vector is built from the array's size, less the
    // terminating zero, and not from a string length. That makes 1 + 4 + 38 + 12 = 55 bytes.
    std::vector<uint8_t> want(kWant, kWant + sizeof kWant - 1);
    EXPECT_EQ(want, v);
    EXPECT_TRUE(s->Store().Has("S1"));
}

TEST_F(RelayPeerTest, VpnSettingsChangeForLaterLogins) {
    RelayServer* s = StartServer();
    // Changed while the server is running; the login that follows must already carry the new text.
    s->SetVpnSettings("1,1,16800,5,400,25,3,100");
    TestRelayClient c;
    std::vector<uint8_t> v = Ask(&c, s->Port(), 10, CmdPayload(1, {"alice", "secret", "", "", "", ""}));
    static const char kConfig[] = "\x22\x00{\"vpn\":\"1,1,16800,5,400,25,3,100\"}";
    std::string strAnswer(v.begin(), v.end());
    // The length is given explicitly because the second byte of kConfig is zero and would end a
    // plain C string. 0x22 is 34, the length of the config text with its braces.
    EXPECT_NE(std::string::npos, strAnswer.find(std::string(kConfig, sizeof kConfig - 1)));
}

TEST_F(RelayPeerTest, HelloAndCommandInPiecesAreReassembled) {
    RelayServer* s = StartServer();
    TestRelayClient c;
    ASSERT_TRUE(c.Connect(s->Port()));
    // On a fresh connection the packed bytes begin with the client's hello and go on with the
    // login command.
    std::vector<uint8_t> v = c.PackCmd(10, CmdPayload(1, {"alice", "secret", "", "", "", ""}));
    // One byte, then the rest of the hello's first 16 bytes, then the rest.
    ASSERT_TRUE(c.SendRaw(v.data(), 1));
    // The wait separates the first byte from the rest. Sent back to back, the pieces could reach
    // the server in a single read and test nothing.
    ASSERT_TRUE(s->WaitEvent([](const RelayEvent& e) { return e.kind == RelayEvent::kAccepted; }, kWaitMs));
    ASSERT_TRUE(c.SendRaw(v.data() + 1, 15));
    // This piece holds the end of the hello together with the whole login, so the server must also
    // keep the bytes that follow the hello.
    ASSERT_TRUE(c.SendRaw(v.data() + 16, v.size() - 16));
    uint8_t nCmd = 0;
    std::vector<uint8_t> a;
    ASSERT_TRUE(c.ReadCmd(&nCmd, &a, kWaitMs));
    EXPECT_EQ(0, a.at(0));
}

TEST_F(RelayPeerTest, SessionJoinsOnAnotherConnectionAndAnotherServer) {
    // Servers a and b share this store, which is what lets a session made on one be joined on the
    // other.
    auto store = std::make_shared<RelaySessionStore>();
    RelayServer* a = StartServer(RelayConfig(), store);
    RelayServer* b = StartServer(RelayConfig(), store);
    RelayServer* other = StartServer();  // a store of its own
    std::string strSession;
    auto login = Login(a, &strSession);
    ASSERT_FALSE(strSession.empty());

    // Kind 2 joins a session directly. Kind 12, under command 30, puts the address of the
    // session's login node first, and that has to be the server where the login took place: a
    // passes, b does not. An unknown, lengthened or empty text is refused like a wrong node.
    struct Row {
        RelayServer* pServer;
        uint8_t nCmd;
        std::vector<uint8_t> vtPayload;
        std::vector<uint8_t> vtAnswer;
    } rows[] = {
        {a, 10, CmdPayload(2, {strSession}), {0}},
        {b, 10, CmdPayload(2, {strSession}), {0}},
        {b, 30, CmdPayload(12, {a->Address(), strSession}), {0}},
        {a, 30, CmdPayload(12, {b->Address(), strSession}), {kRelaySessionRefused}},  // not its login node
        {other, 10, CmdPayload(2, {strSession}), {kRelaySessionRefused}},
        {a, 10, CmdPayload(2, {strSession + "x"}), {kRelaySessionRefused}},
        {a, 10, CmdPayload(2, {""}), {kRelaySessionRefused}},
    };
    // The clients are kept until the end of the test. If each were destroyed after its row, its
    // connection would close and the count below would come out too low.
    std::vector<std::unique_ptr<TestRelayClient>> clients;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        clients.push_back(std::make_unique<TestRelayClient>());
        EXPECT_EQ(rows[i].vtAnswer,
                  Ask(clients.back().get(), rows[i].pServer->Port(), rows[i].nCmd, rows[i].vtPayload))
            << "row " << i;
    }
    // The login connection and the three accepted joins.
    EXPECT_EQ(4u, store->ConnectionCount(strSession));
}

TEST_F(RelayPeerTest, LoginThroughTransferNodeBelongsToTheNamedLoginNode) {
    auto store = std::make_shared<RelaySessionStore>();
    RelayConfig cfg;
    // Only the transfer server gets a fixed session text. Finding "T1" in the answer shows that
    // the server which took the request made the text, although the session belongs to the other
    // one.
    cfg.fnNewSession = [] { return std::string("T1"); };
    RelayServer* transfer = StartServer(cfg, store);
    RelayServer* login = StartServer(RelayConfig(), store);

    TestRelayClient c1, c2, c3;
    std::vector<uint8_t> v =
        Ask(&c1, transfer->Port(), 30, CmdPayload(11, {login->Address(), "alice", "secret", "", "", "", ""}));
    // One result byte, two length bytes and the two characters of "T1" make at least 5 bytes,
    // which the reads below rely on.
    ASSERT_GE(v.size(), 5u);
    EXPECT_EQ(0, v[0]);
    EXPECT_EQ(std::string("T1"), std::string(v.begin() + 3, v.begin() + 5));
    // The session is the named login node's: a direct session there joins it,
    // a transfer session naming the transfer node does not.
    EXPECT_EQ(std::vector<uint8_t>{0}, Ask(&c2, login->Port(), 10, CmdPayload(2, {"T1"})));
    EXPECT_EQ(std::vector<uint8_t>{kRelaySessionRefused},
              Ask(&c3, login->Port(), 30, CmdPayload(12, {transfer->Address(), "T1"})));
}

TEST_F(RelayPeerTest, BadRequestsAreRefusedAndClosed) {
    RelayConfig cfg;
    cfg.strUser = "alice";
    cfg.strPass = "secret";
    RelayServer* s = StartServer(cfg);
    // Two kinds of refusal are told apart. A login of the right kind with wrong or missing
    // credentials gets kRelayLoginRefused. A kind that does not fit its command, or an address
    // that is not a full dotted one with a port up to 65535, gets kRelayBadRequest.
    struct Row {
        const char* pszWhat;
        uint8_t nCmd;
        std::vector<uint8_t> vtPayload;
        uint8_t nResult;
    } rows[] = {
        {"wrong password", 10, CmdPayload(1, {"alice", "guess", "", "", "", ""}), kRelayLoginRefused},
        {"wrong user", 10, CmdPayload(1, {"bob", "secret", "", "", "", ""}), kRelayLoginRefused},
        {"no fields", 10, CmdPayload(1, {}), kRelayLoginRefused},
        {"transfer kind on 10", 10, CmdPayload(11, {"127.0.0.1:1", "alice", "secret"}), kRelayBadRequest},
        {"direct kind on 30", 30, CmdPayload(1, {"alice", "secret"}), kRelayBadRequest},
        {"unknown kind", 10, CmdPayload(9, {}), kRelayBadRequest},
        {"address without port", 30, CmdPayload(11, {"127.0.0.1", "alice", "secret"}), kRelayBadRequest},
        {"address with a port too big", 30, CmdPayload(12, {"127.0.0.1:65536", "x"}), kRelayBadRequest},
        {"short address", 30, CmdPayload(12, {"1:80", "x"}), kRelayBadRequest},
        {"name for address", 30, CmdPayload(12, {"localhost:80", "x"}), kRelayBadRequest},
    };
    for (const Row& r : rows) {
        TestRelayClient c;
        // A refusal is the single result byte, with no session text or config after it.
        EXPECT_EQ(std::vector<uint8_t>{r.nResult}, Ask(&c, s->Port(), r.nCmd, r.vtPayload)) << r.pszWhat;
        EXPECT_TRUE(c.WaitClosed(kWaitMs)) << r.pszWhat;
    }
    // None of the rows may leave a session behind.
    EXPECT_EQ(0u, s->Store().Count());
}

TEST_F(RelayPeerTest, RefuseSwitches) {
    RelayServer* s = StartServer();
    std::string strSession;
    // This login comes before the switches are set, so that there is a session to join while
    // logins are refused.
    auto login = Login(s, &strSession);

    RelayBehaviour bh;
    bh.bRefuseLogin = true;
    s->SetBehaviour(bh);
    TestRelayClient c1, c2;
    EXPECT_EQ(std::vector<uint8_t>{kRelayLoginRefused},
              Ask(&c1, s->Port(), 10, CmdPayload(1, {"alice", "secret"})));
    EXPECT_TRUE(c1.WaitClosed(kWaitMs));
    // Refusing logins leaves joins alone: the session made earlier still accepts a connection.
    EXPECT_EQ(std::vector<uint8_t>{0}, Ask(&c2, s->Port(), 10, CmdPayload(2, {strSession})));

    // Starting again from the defaults clears bRefuseLogin, so the next refusal comes from
    // bRefuseSession alone.
    bh = RelayBehaviour();
    bh.bRefuseSession = true;
    s->SetBehaviour(bh);
    TestRelayClient c3;
    EXPECT_EQ(std::vector<uint8_t>{kRelaySessionRefused},
              Ask(&c3, s->Port(), 10, CmdPayload(2, {strSession})));
    EXPECT_TRUE(c3.WaitClosed(kWaitMs));
}

TEST_F(RelayPeerTest, DelayTestsAreAnswered) {
    RelayServer* s = StartServer();
    std::string strSession;
    auto c = Login(s, &strSession);

    // Type 2 frames carry five 32-bit values, 20 bytes, the first being the step of the test. The
    // client's test runs 5, 6, 7, 8: the server answers 5 with 6 and 7 with 8, returning the
    // serial 1234 each time.
    ASSERT_TRUE(c->SendVpn(2, ControlPayload(5, 1234)));
    uint8_t nType = 0;
    std::vector<uint8_t> v;
    ASSERT_TRUE(c->ReadVpn(&nType, &v, kWaitMs));
    EXPECT_EQ(2, nType);
    ASSERT_EQ(20u, v.size());
    EXPECT_EQ(6u, ReadU32(v, 0));
    EXPECT_EQ(1234u, ReadU32(v, 4));

    // The client returns the two values with its time: 8 carries all four back.
    uint32_t nTag = ReadU32(v, 8);
    ASSERT_TRUE(c->SendVpn(2, ControlPayload(7, 1234, nTag, 99, 0)));
    ASSERT_TRUE(c->ReadVpn(&nType, &v, kWaitMs));
    EXPECT_EQ(ControlPayload(8, 1234, nTag, 99, 0), v);
}

TEST_F(RelayPeerTest, OwnDelayTestWhenIdle) {
    RelayConfig cfg;
    // Short, so that the server's test comes soon. With the program's default of 10000 ms the wait
    // of 5000 ms would run out first.
    cfg.nProbeIdleMs = 50;
    RelayServer* s = StartServer(cfg);
    std::string strSession;
    auto c = Login(s, &strSession);

    uint8_t nType = 0;
    std::vector<uint8_t> v;
    ASSERT_TRUE(c->ReadVpn(&nType, &v, kWaitMs));
    EXPECT_EQ(2, nType);
    // The server's own test runs 2, 3, 4, with the server sending 2 and 4. The client must return
    // the serial and stamp it was given.
    EXPECT_EQ(2u, ReadU32(v, 0));
    uint32_t nSerial = ReadU32(v, 4);
    uint32_t nStamp = ReadU32(v, 8);
    ASSERT_TRUE(c->SendVpn(2, ControlPayload(3, nSerial, nStamp, 5, 0)));
    RelayEvent e;
    ASSERT_TRUE(HasEvent(s, RelayEvent::kProbeAnswered, &e));
    EXPECT_EQ(nSerial, e.nValue2);
    // The server ends its test with 4, carrying the client's values back.
    ASSERT_TRUE(c->ReadVpn(&nType, &v, kWaitMs));
    EXPECT_EQ(2, nType);
    EXPECT_EQ(ControlPayload(4, nSerial, nStamp, 5, 0), v);
}

TEST_F(RelayPeerTest, EchoNumbersPacketsPerSessionAcrossConnections) {
    RelayServer* s = StartServer();
    std::string strSession;
    auto c1 = Login(s, &strSession);
    TestRelayClient c2;
    ASSERT_EQ(std::vector<uint8_t>{0}, Ask(&c2, s->Port(), 10, CmdPayload(2, {strSession})));

    // The numbers sent back are 0, 1, 2 in the order of the rows, whichever connection a packet
    // used and whatever number the client gave it (0, 7, 1). An empty packet takes a number too.
    struct Row {
        TestRelayClient* c;
        std::vector<uint8_t> vtPacket;
        uint32_t nSeqSent;
        uint32_t nSeqBack;
    } rows[] = {
        {c1.get(), {0x45, 0, 0, 20}, 0, 0},
        {&c2, {0x45, 1}, 7, 1},
        {c1.get(), {}, 1, 2},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(r.c->SendVpn(6, DataPayload(r.vtPacket, r.nSeqSent)));
        uint8_t nType = 0;
        std::vector<uint8_t> v;
        // Each echo is read before the next packet goes out. Packets under way on two connections
        // at once would have no fixed order, and neither would their numbers.
        ASSERT_TRUE(r.c->ReadVpn(&nType, &v, kWaitMs));
        EXPECT_EQ(6, nType);
        EXPECT_EQ(DataPayload(r.vtPacket, r.nSeqBack), v);
        RelayEvent e;
        // nValue is the client's own number, different in each row, so the wait finds this row's
        // packet among the recorded ones. nValue2 is the packet's length.
        ASSERT_TRUE(s->WaitEvent(
            [&](const RelayEvent& x) { return x.kind == RelayEvent::kDataRecv && x.nValue == r.nSeqSent; },
            kWaitMs, &e));
        EXPECT_EQ(r.vtPacket.size(), e.nValue2);
    }
}

TEST_F(RelayPeerTest, PacketsGoToTheCallbackAndBackThroughTheStore) {
    RelayConfig cfg;
    cfg.packetMode = PacketMode::kCallback;
    std::shared_ptr<RelaySessionStore> store = std::make_shared<RelaySessionStore>();
    auto sink = std::make_shared<Sink>();
    // The callback holds its own references to the sink and the store, so both outlive any call
    // still running on a server thread.
    cfg.fnPacket = [sink, store](const std::string& strSession, const uint8_t* p, size_t n, uint32_t nSeq) {
        {
            // The lock covers only the append and is released before SendPacket, so the test's
            // lock is not held while the store sends.
            std::lock_guard<std::mutex> g(sink->lock);
            sink->vtPackets.emplace_back(p, p + n);
        }
        std::vector<uint8_t> reply(p, p + n);
        // Adding the client's number to the reply shows that the callback received it: packet {1,
        // 2, 3} with number 9 comes back as {1, 2, 3, 9}, now numbered 0 by the server.
        reply.push_back(static_cast<uint8_t>(nSeq));
        store->SendPacket(strSession, reply.data(), reply.size());
    };
    RelayServer* s = StartServer(cfg, store);
    std::string strSession;
    auto c = Login(s, &strSession);

    ASSERT_TRUE(c->SendVpn(6, DataPayload({1, 2, 3}, 9)));
    uint8_t nType = 0;
    std::vector<uint8_t> v;
    ASSERT_TRUE(c->ReadVpn(&nType, &v, kWaitMs));
    EXPECT_EQ(6, nType);
    EXPECT_EQ(DataPayload({1, 2, 3, 9}, 0), v);
    std::lock_guard<std::mutex> g(sink->lock);
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{{1, 2, 3}}), sink->vtPackets);
    // A session the store does not know gives false.
    EXPECT_FALSE(store->SendPacket("no such session", "x", 1));
}

TEST_F(RelayPeerTest, DropModeSendsNothingBack) {
    RelayConfig cfg;
    cfg.packetMode = PacketMode::kDrop;
    RelayServer* s = StartServer(cfg);
    std::string strSession;
    auto c = Login(s, &strSession);
    ASSERT_TRUE(c->SendVpn(6, DataPayload({1, 2, 3}, 0)));
    // A delay test is sent behind the packet to get an answer that can be waited for, so the
    // missing echo is shown without a timed pause.
    ASSERT_TRUE(c->SendVpn(2, ControlPayload(5, 77)));
    // The answer to the test is the next frame: no echo came before it.
    uint8_t nType = 0;
    std::vector<uint8_t> v;
    ASSERT_TRUE(c->ReadVpn(&nType, &v, kWaitMs));
    EXPECT_EQ(2, nType);
    EXPECT_EQ(6u, ReadU32(v, 0));
}

TEST_F(RelayPeerTest, ClientLogoutEndsTheSession) {
    RelayServer* s = StartServer();
    std::string strSession;
    auto c1 = Login(s, &strSession);
    TestRelayClient c2;
    ASSERT_EQ(std::vector<uint8_t>{0}, Ask(&c2, s->Port(), 10, CmdPayload(2, {strSession})));

    // A type-5 frame with another payload is no logout.
    ASSERT_TRUE(c1->SendVpn(5, {'l', 'o', 'g'}));
    // Waiting for the event makes sure the server has handled the frame before the session is
    // checked; otherwise the check could pass too early.
    ASSERT_TRUE(HasEvent(s, RelayEvent::kIgnored));
    EXPECT_TRUE(s->Store().Has(strSession));

    ASSERT_TRUE(c1->SendVpn(5, {'l', 'o', 'g', 'o', 'u', 't'}));
    EXPECT_TRUE(HasEvent(s, RelayEvent::kLogoutRecv));
    EXPECT_TRUE(c1->WaitClosed(kWaitMs));
    // A logout on one connection closes the session's other connections as well, and the session
    // can no longer be joined.
    EXPECT_TRUE(c2.WaitClosed(kWaitMs));
    EXPECT_FALSE(s->Store().Has(strSession));
    TestRelayClient c3;
    EXPECT_EQ(std::vector<uint8_t>{kRelaySessionRefused},
              Ask(&c3, s->Port(), 10, CmdPayload(2, {strSession})));
}

TEST_F(RelayPeerTest, ServerLogoutReachesTheClient) {
    RelayServer* s = StartServer();
    std::string strSession;
    auto c1 = Login(s, &strSession);
    TestRelayClient c2;
    ASSERT_EQ(std::vector<uint8_t>{0}, Ask(&c2, s->Port(), 10, CmdPayload(2, {strSession})));
    // c2 delivered data last, so the logout goes there.
    ASSERT_TRUE(c2.SendVpn(6, DataPayload({1}, 0)));
    uint8_t nType = 0;
    std::vector<uint8_t> v;
    // Reading the echo shows that the server has taken in c2's packet before Logout picks a
    // connection.
    ASSERT_TRUE(c2.ReadVpn(&nType, &v, kWaitMs));

    ASSERT_TRUE(s->Store().Logout(strSession));
    ASSERT_TRUE(c2.ReadVpn(&nType, &v, kWaitMs));
    EXPECT_EQ(5, nType);
    EXPECT_EQ((std::vector<uint8_t>{'l', 'o', 'g', 'o', 'u', 't'}), v);
    EXPECT_TRUE(c2.WaitClosed(kWaitMs));
    EXPECT_TRUE(c1->WaitClosed(kWaitMs));
    // The session is gone after the first logout, so a second one finds nothing and returns false.
    EXPECT_FALSE(s->Store().Logout(strSession));
}

TEST_F(RelayPeerTest, ClosedConnectionLeavesItsSessionJoinable) {
    RelayServer* s = StartServer();
    std::string strSession;
    auto c1 = Login(s, &strSession);
    c1->Close();
    RelayEvent e;
    // The server notices the close on its own thread, so the counts below are read only after its
    // event.
    ASSERT_TRUE(HasEvent(s, RelayEvent::kClosed, &e));
    EXPECT_EQ(1u, e.nValue);
    EXPECT_TRUE(s->Store().Has(strSession));
    EXPECT_EQ(0u, s->Store().ConnectionCount(strSession));
    // The session still exists but has no connection to send on, so the packet is turned down.
    EXPECT_FALSE(s->Store().SendPacket(strSession, "x", 1));
    TestRelayClient c2;
    EXPECT_EQ(std::vector<uint8_t>{0}, Ask(&c2, s->Port(), 10, CmdPayload(2, {strSession})));
}

TEST_F(RelayPeerTest, SilentServerSendsNothing) {
    RelayConfig cfg;
    // A short idle time puts the server's own delay test under the switch too: 200 quiet
    // milliseconds would leave room for about ten of them.
    cfg.nProbeIdleMs = 20;
    RelayServer* s = StartServer(cfg);
    RelayBehaviour bh;
    bh.bSilent = true;
    s->SetBehaviour(bh);
    TestRelayClient c;
    ASSERT_TRUE(c.Connect(s->Port()));
    ASSERT_TRUE(c.SendCmd(10, CmdPayload(1, {"alice", "secret"})));
    // Shows that the login has been read and passed over, so the silence that follows is not just
    // a server that has yet to get to it.
    ASSERT_TRUE(HasEvent(s, RelayEvent::kIgnored));
    // Not even the hello; later frames are read and dropped.
    ASSERT_TRUE(c.SendVpn(2, ControlPayload(5, 1)));
    EXPECT_TRUE(c.QuietFor(200));
    EXPECT_EQ(0u, s->Store().Count());
}

TEST_F(RelayPeerTest, DelaySwitchHoldsAnswers) {
    RelayServer* s = StartServer();
    RelayBehaviour bh;
    bh.nDelayMs = 300;
    s->SetBehaviour(bh);
    int64_t llStart = plat::MonotonicMs();
    std::string strSession;
    auto c = Login(s, &strSession);
    // Only the lower limit is checked, as a loaded machine may take longer. The second measurement
    // shows that the delay holds for answers to frames after the login, too.
    EXPECT_GE(plat::MonotonicMs() - llStart, 300);
    ASSERT_FALSE(strSession.empty());

    llStart = plat::MonotonicMs();
    ASSERT_TRUE(c->SendVpn(2, ControlPayload(5, 1)));
    uint8_t nType = 0;
    std::vector<uint8_t> v;
    ASSERT_TRUE(c->ReadVpn(&nType, &v, kWaitMs));
    EXPECT_EQ(6u, ReadU32(v, 0));
    EXPECT_GE(plat::MonotonicMs() - llStart, 300);
}

TEST_F(RelayPeerTest, CloseAfterFramesResetsTheConnectionButKeepsTheSession) {
    RelayServer* s = StartServer();
    RelayBehaviour bh;
    // The login does not count, only the frames after it: two tests are answered and the third
    // closes the connection.
    bh.nCloseAfterFrames = 3;
    s->SetBehaviour(bh);
    std::string strSession;
    auto c = Login(s, &strSession);
    uint8_t nType = 0;
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(c->SendVpn(2, ControlPayload(5, i)));
        ASSERT_TRUE(c->ReadVpn(&nType, &v, kWaitMs)) << i;
    }
    ASSERT_TRUE(c->SendVpn(2, ControlPayload(5, 2)));
    EXPECT_TRUE(c->WaitClosed(kWaitMs));
    EXPECT_TRUE(s->Store().Has(strSession));
}

TEST_F(RelayPeerTest, ReorderSwapsSequenceNumbersInPairs) {
    RelayConfig cfg;
    // The time a packet without a partner is held. It is far below kWaitMs, so the third packet
    // arrives within its read.
    cfg.nReorderHoldMs = 500;
    RelayServer* s = StartServer(cfg);
    RelayBehaviour bh;
    bh.bReorder = true;
    s->SetBehaviour(bh);
    std::string strSession;
    auto c = Login(s, &strSession);

    for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(c->SendVpn(6, DataPayload({i}, i)));
    // 0 and 1 leave swapped; 2 waits for a partner, then goes alone.
    std::vector<std::vector<uint8_t>> want = {DataPayload({1}, 1), DataPayload({0}, 0), DataPayload({2}, 2)};
    for (const auto& w : want) {
        uint8_t nType = 0;
        std::vector<uint8_t> v;
        ASSERT_TRUE(c->ReadVpn(&nType, &v, kWaitMs));
        EXPECT_EQ(6, nType);
        EXPECT_EQ(w, v);
    }
}

TEST_F(RelayPeerTest, SkipSeqLeavesOneNumberOut) {
    RelayServer* s = StartServer();
    RelayBehaviour bh;
    bh.nSkipSeq = 1;
    s->SetBehaviour(bh);
    std::string strSession;
    auto c = Login(s, &strSession);
    for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(c->SendVpn(6, DataPayload({i}, i)));
    // All three packets arrive; only number 1 is never used. The second echo gets 2 and the third
    // 3, which looks to the client like one lost packet.
    std::vector<std::vector<uint8_t>> want = {DataPayload({0}, 0), DataPayload({1}, 2), DataPayload({2}, 3)};
    for (const auto& w : want) {
        uint8_t nType = 0;
        std::vector<uint8_t> v;
        ASSERT_TRUE(c->ReadVpn(&nType, &v, kWaitMs));
        EXPECT_EQ(w, v);
    }
}

TEST_F(RelayPeerTest, CloseOnceResetsOnlyTheFirstConnection) {
    RelayServer* s = StartServer();
    RelayBehaviour bh;
    bh.nCloseAfterFrames = 2;
    // The first connection that reaches the limit uses up the switch: nCloseAfterFrames goes back
    // to 0, which closes nothing.
    bh.bCloseOnce = true;
    s->SetBehaviour(bh);
    std::string strSession;
    auto a = Login(s, &strSession);
    auto b = std::make_unique<TestRelayClient>();
    // b joins before a is reset, so it is an older connection that must survive and not one made
    // after the switch was cleared.
    ASSERT_EQ(Ask(b.get(), s->Port(), 10, CmdPayload(2, {strSession})), std::vector<uint8_t>{0});
    for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(a->SendVpn(2, ControlPayload(5, i)));
    EXPECT_TRUE(a->WaitClosed(kWaitMs));
    EXPECT_EQ(s->GetBehaviour().nCloseAfterFrames, 0);
    // Three frames are one more than the limit that ended a, and each must still be answered.
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(b->SendVpn(2, ControlPayload(5, i)));
        uint8_t nType = 0;
        std::vector<uint8_t> v;
        ASSERT_TRUE(b->ReadVpn(&nType, &v, kWaitMs)) << i;
    }
}

TEST_F(RelayPeerTest, BadStreamsCloseTheConnection) {
    RelayServer* s = StartServer();
    struct Row {
        const char* pszWhat;
        std::function<void(TestRelayClient*)> fnSend;
    } rows[] = {
        {"garbage for a hello",
         [](TestRelayClient* c) {
             std::vector<uint8_t> v(64, 0x5A);
             c->SendRaw(v.data(), v.size());
         }},
        {"command frame with a bad checksum",
         [](TestRelayClient* c) {
             std::vector<uint8_t> v = c->PackCmd(10, CmdPayload(1, {"alice", "secret"}));
             // One flipped bit in the last byte leaves the frame complete in length, so the server
             // rejects it for its content and not for missing bytes.
             v.back() ^= 0x01;
             c->SendRaw(v.data(), v.size());
         }},
        {"VPN frame longer than 32768 bytes",
         [](TestRelayClient* c) {
             std::vector<uint8_t> v = c->PackCmd(10, CmdPayload(1, {"alice"}));
             c->SendRaw(v.data(), v.size());
             // Read the answer, then a VPN frame whose length is too large.
             uint8_t n;
             std::vector<uint8_t> a;
             c->ReadCmd(&n, &a, kWaitMs);
             // The length is stored low byte first: 40 9C 00 00 is 0x9C40, or 40000. The type, 2,
             // is a valid one, so only the length is at fault. No payload follows, so the server
             // has to refuse on the header alone.
             c->SendEnciphered({0x40, 0x9C, 0x00, 0x00, 0x02});
         }},
        {"VPN frame of an unknown type",
         [](TestRelayClient* c) {
             std::vector<uint8_t> v = c->PackCmd(10, CmdPayload(1, {"alice"}));
             c->SendRaw(v.data(), v.size());
             uint8_t n;
             std::vector<uint8_t> a;
             c->ReadCmd(&n, &a, kWaitMs);
             // The length 5 covers the four length bytes and the type byte, so this is a complete
             // frame without payload, and only its type, 21, is wrong.
             c->SendEnciphered({0x05, 0x00, 0x00, 0x00, 21});
         }},
    };
    for (const Row& r : rows) {
        // All rows use one server, which keeps its earlier events. Errors already on record are
        // therefore counted before this row's client connects; with one on record, the wait asks
        // for a count above 1.
        size_t nErrors = 0;
        for (const RelayEvent& e : s->Events()) nErrors += e.kind == RelayEvent::kError;
        TestRelayClient c;
        ASSERT_TRUE(c.Connect(s->Port()));
        r.fnSend(&c);
        EXPECT_TRUE(c.WaitClosed(kWaitMs)) << r.pszWhat;
        size_t nSeen = 0;
        EXPECT_TRUE(s->WaitEvent(
            [&](const RelayEvent& e) { return e.kind == RelayEvent::kError && ++nSeen > nErrors; }, kWaitMs))
            << r.pszWhat;
    }
}

TEST_F(RelayPeerTest, LogHoldsNoSessionTextPasswordOrLoginText) {
    auto sink = std::make_shared<Sink>();
    RelayConfig cfg;
    cfg.fnLog = [sink](const RelayEvent& e) {
        std::lock_guard<std::mutex> g(sink->lock);
        sink->vtLines.push_back(e.strLine);
    };
    RelayServer* s = StartServer(cfg);
    // Every login text but the password ends in the same mark, so one search for "-zq" in a line
    // finds any of them.
    const std::vector<std::string> vtFields = {"user-zq", "connect-zq", "rang-zq", "prof-zq", "node-zq"};
    TestRelayClient c1;
    std::vector<uint8_t> v = Ask(
        &c1, s->Port(), 10,
        CmdPayload(1, {vtFields[0], "pw-very-secret", vtFields[1], vtFields[2], vtFields[3], vtFields[4]}));
    // The result byte, two length bytes and a session text of 32 characters make 35.
    ASSERT_GE(v.size(), 35u);
    std::string strSession(v.begin() + 3, v.begin() + 35);
    TestRelayClient c2, c3;
    ASSERT_EQ(std::vector<uint8_t>{0}, Ask(&c2, s->Port(), 10, CmdPayload(2, {strSession})));
    // A text one character short must be refused, and it puts a near copy of the session text in
    // the way of the log.
    ASSERT_EQ(std::vector<uint8_t>{kRelaySessionRefused},
              Ask(&c3, s->Port(), 10, CmdPayload(2, {strSession.substr(0, 31)})));
    ASSERT_TRUE(c1.SendVpn(5, {'l', 'o', 'g', 'o', 'u', 't'}));
    ASSERT_TRUE(HasEvent(s, RelayEvent::kLogoutRecv));
    // The texts reach the test through the event, not through the line.
    RelayEvent e;
    ASSERT_TRUE(HasEvent(s, RelayEvent::kLogin, &e));
    EXPECT_EQ(vtFields, e.vtFields);
    // Stop comes before the lock is taken. The log callback takes the same lock, so stopping while
    // holding it could leave a server thread waiting for this one.
    s->Stop();  // its last lines too

    std::lock_guard<std::mutex> g(sink->lock);
    bool bLoginLine = false;
    for (const std::string& l : sink->vtLines) {
        // Searching for the first 8 characters also catches a shortened session text, such as the
        // one c3 sent.
        EXPECT_EQ(std::string::npos, l.find(strSession.substr(0, 8))) << l;
        EXPECT_EQ(std::string::npos, l.find("secret")) << l;
        EXPECT_EQ(std::string::npos, l.find("-zq")) << l;
        if (l.find("login accepted") != std::string::npos) {
            bLoginLine = true;
            EXPECT_NE(std::string::npos, l.find("pass <14 bytes>")) << l;
            EXPECT_NE(std::string::npos, l.find("user " + SessionTag("user-zq"))) << l;
            EXPECT_NE(std::string::npos, l.find(SessionTag(strSession))) << l;
        }
    }
    // Without this the loop would also pass on a log that is empty or has no login line.
    EXPECT_TRUE(bLoginLine);
}

TEST_F(RelayPeerTest, StopEndsOpenConnections) {
    RelayServer* s = StartServer();
    std::string strSession;
    auto c = Login(s, &strSession);
    TestRelayClient idle;
    ASSERT_TRUE(idle.Connect(s->Port()));
    // Connect can succeed on the client's side before the server has accepted. The wait for
    // connection 2 makes sure that Stop meets an idle connection that has not sent a command,
    // besides the logged-in one.
    ASSERT_TRUE(s->WaitEvent(
        [](const RelayEvent& e) { return e.kind == RelayEvent::kAccepted && e.nConn == 2; }, kWaitMs));
    s->Stop();
    EXPECT_TRUE(c->WaitClosed(kWaitMs));
    EXPECT_TRUE(idle.WaitClosed(kWaitMs));
    // A second Stop on a stopped server must return without harm.
    s->Stop();
}

TEST(RelayPeerHelpers, ParseHostPort) {
    // Four decimal parts and a port are required. The two-part and hexadecimal forms, which
    // inet_aton would take, are refused, as are names and an empty port. Port 0 is valid, since it
    // asks for a free one.
    struct Row {
        const char* psz;
        bool bOk;
        uint16_t nPort;
    } rows[] = {
        {"127.0.0.1:0", true, 0},
        {"127.0.0.1:65535", true, 65535},
        {"10.1.2.3:80", true, 80},
        {"127.0.0.1:65536", false, 0},
        {"127.0.0.1:", false, 0},
        {"127.0.0.1", false, 0},
        {":80", false, 0},
        {"1:80", false, 0},
        {"127.1:80", false, 0},
        {"256.0.0.1:80", false, 0},
        {"1.2.3.4.5:80", false, 0},
        {"1..3.4:80", false, 0},
        {"0x7f.0.0.1:80", false, 0},
        {"127.0.0.1:8a", false, 0},
        {"127.0.0.1:-1", false, 0},
        {"localhost:80", false, 0},
        {"", false, 0},
    };
    for (const Row& r : rows) {
        sockaddr_in a{};
        EXPECT_EQ(r.bOk, ParseHostPort(r.psz, &a)) << r.psz;
        // The port is compared only after success; for refused texts nothing is assumed about the
        // address.
        if (r.bOk) {
            EXPECT_EQ(r.nPort, ntohs(a.sin_port)) << r.psz;
        }
    }
}

TEST(RelayPeerHelpers, SessionTagShowsLengthAndHashOnly) {
    EXPECT_EQ("#811c9dc5/0", SessionTag(""));
    // The tag ends in the length, /16 here, and must show none of the text. Changing just the last
    // character has to change the tag, so that log lines can still tell sessions apart.
    std::string t = SessionTag("0123456789abcdef");
    EXPECT_EQ(std::string::npos, t.find("0123"));
    EXPECT_NE(t, SessionTag("0123456789abcdee"));
    EXPECT_EQ("/16", t.substr(t.size() - 3));
}

}  // namespace
}  // namespace peer
