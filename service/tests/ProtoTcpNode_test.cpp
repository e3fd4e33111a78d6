// The protocol connection: hellos gathered across receives, command frames,
// the switch to data mode, VPN frames cut from the stream, bad frames ending
// the connection, and a reconnect on the same object. Streams are fed
// straight into OnRecv where the split matters, and run between two engine
// endpoints on loopback for the rest.
#include "service/ProtoTcpNode.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kxLib/kxMemPool.h"
#include "plat/tests/loopback_util.h"

namespace {

using kxtest::Listener;
using Frame = std::pair<int, std::string>;

// What a test node saw; shared with the node so that it outlives it.
struct Seen : kxtest::Signal {
    std::vector<Frame> cmds;
    std::vector<Frame> vpn;                       // OnVpn, in order
    std::vector<std::vector<std::string>> lists;  // OnVpnDataList, one entry a call
    std::vector<int> vpnBlockSizes;
    int errors = 0;
    bool deleted = false;

    int Errors() {
        std::lock_guard<std::mutex> guard(lock);
        return errors;
    }
};

// Holds the worker on a node's next receive completion that carries bytes,
// before the node has seen it.
struct Gate : kxtest::Signal {
    bool armed = false, held = false, open = false, done = false;
};

class CTestNode : public CProtoTcpNode {
public:
    using CmdHook = std::function<void(CTestNode*, int, const std::string&)>;

    explicit CTestNode(std::shared_ptr<Seen> s, CmdHook hook = nullptr)
        : m_s(std::move(s)), m_hook(std::move(hook)) {}
    ~CTestNode() override {
        Seen* s = m_s.get();
        s->Change([s] { s->deleted = true; });
    }
    void OnProcess(KX_OVERLAPPED* pOv, int bError) override {
        std::shared_ptr<Seen> keep = m_s;  // the base may delete this object
        std::shared_ptr<Gate> gate = m_gate;
        bool bHeld = false;
        if (gate && pOv == &m_ovRecv && pOv->bytes > 0) {
            gate->Change([&] {
                bHeld = gate->armed;
                gate->armed = false;
                gate->held = gate->held || bHeld;
            });
            if (bHeld) gate->WaitFor([&] { return gate->open; });
        }
        CProtoTcpNode::OnProcess(pOv, bError);
        if (bHeld) gate->Change([&] { gate->done = true; });
    }
    void SetGate(std::shared_ptr<Gate> gate) { m_gate = std::move(gate); }
    void OnCmd(uint8_t nCmd, BUF* pPayload) override {
        std::string s(reinterpret_cast<const char*>(BUF_Data(pPayload)), BUF_Len(pPayload));
        if (m_hook) m_hook(this, nCmd, s);  // before telling: a waiter sees the hook's work
        m_s->Change([&] { m_s->cmds.emplace_back(nCmd, s); });
    }
    bool OnVpn(uint8_t nType, CKxMemBuffer* pBlock) override {
        std::string s(reinterpret_cast<const char*>(pBlock->GetCurPtr()), pBlock->GetRemaining());
        m_s->Change([&] {
            m_s->vpn.emplace_back(nType, s);
            m_s->vpnBlockSizes.push_back(pBlock->GetSize());
        });
        return false;
    }
    void OnVpnDataList(std::list<CKxMemBuffer*>& list) override {
        std::vector<std::string> v;
        for (CKxMemBuffer* p : list) {
            EXPECT_EQ(kVpnBlockHeadroom, p->GetPos());
            v.emplace_back(reinterpret_cast<const char*>(p->GetCurPtr()), p->GetRemaining());
        }
        CProtoTcpNode::OnVpnDataList(list);
        m_s->Change([&] { m_s->lists.push_back(v); });
    }
    void OnError() override {
        m_s->Change([&] { ++m_s->errors; });
        CloseSocket();
    }

private:
    std::shared_ptr<Seen> m_s;
    CmdHook m_hook;
    std::shared_ptr<Gate> m_gate;
};

using Holder = CKxAutoReleaseT<CTestNode>;

// Command 3 switches the receiving node to data mode.
constexpr int kCmdSwitch = 3;
void SwitchOnCmd3(CTestNode* n, int cmd, const std::string&) {
    if (cmd == kCmdSwitch) n->SetCmdRecv(0, 0);
}

// The far end of a stream, built with the protocol library itself.
class PeerStream {
public:
    PeerStream() : m_s(PRO_NewDefault(nullptr)) {}
    ~PeerStream() { PRO_Free(m_s); }
    PeerStream& Hello() {
        EXPECT_EQ(0, PRO_ToBuffer(m_s));
        return Take();
    }
    PeerStream& Cmd(int cmd, const std::string& payload) {
        EXPECT_EQ(
            0, PRO_PackCmd(m_s, static_cast<uint8_t>(cmd), payload.data(), static_cast<int>(payload.size())));
        return Take();
    }
    PeerStream& Vpn(int type, const std::string& payload) {
        EXPECT_EQ(0, PRO_PackVpn(m_s, static_cast<uint8_t>(type), payload.data(),
                                 static_cast<int>(payload.size())));
        return Take();
    }
    // A VPN header of any length and type, with `body` bytes after it.
    PeerStream& RawVpn(uint32_t len, int type, size_t body) {
        std::string f(5 + body, 'x');
        for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<char>(len >> (8 * i));
        f[4] = static_cast<char>(type);
        PRO_Encrypt(&m_s->cipher, f.data(), static_cast<int>(f.size()));
        bytes += f;
        return *this;
    }
    std::string bytes;

private:
    PeerStream& Take() {
        bytes.append(reinterpret_cast<const char*>(BUF_Data(m_s->pBuf)), BUF_Len(m_s->pBuf));
        BUF_Reset(m_s->pBuf);
        return *this;
    }
    PRO_SESSION* m_s;
};

// Hands the bytes to the node's receive path as one receive.
void Feed(CTestNode* node, const std::string& bytes) {
    CKxMemBuffer* p = CKxMemPool::NewMem(static_cast<int>(bytes.size()));
    if (!bytes.empty()) memcpy(p->GetData(), bytes.data(), bytes.size());
    if (!node->OnRecv(p)) CKxMemPool::FreeMem(p);
}

class ProtoTcpNode : public ::testing::Test {
protected:
    void SetUp() override {
        PRO_SetDefaultClientType(1);
        PRO_SetDefaultVersion("1.0.0");
        ASSERT_EQ(1, CKxIocp::GetInstance()->Create(3));
    }
};

TEST_F(ProtoTcpNode, HelloInPiecesIsGatheredUntilItsLengthHasArrived) {
    PeerStream hello;
    hello.Hello();
    const size_t h = hello.bytes.size();
    const std::string stream = hello.Cmd(7, "abc").bytes;
    // Cut points of the stream into receives.
    struct Row {
        const char* name;
        std::vector<size_t> cuts;
    } rows[] = {
        {"whole", {}},
        {"first receive of 1 byte", {1}},
        {"first receive under 16 bytes", {15}},
        {"hello short by one byte", {h - 1}},
        {"hello, then the frame", {h}},
        {"frame split", {h + 5}},
        {"several pieces", {3, 16, 17, h - 2, h + 1}},
    };
    for (const Row& row : rows) {
        auto seen = std::make_shared<Seen>();
        Holder node(new CTestNode(seen));
        size_t at = 0;
        for (size_t cut : row.cuts) {
            Feed(node.Get(), stream.substr(at, cut - at));
            at = cut;
            EXPECT_TRUE(seen->cmds.empty()) << row.name << " at " << cut;
        }
        Feed(node.Get(), stream.substr(at));
        ASSERT_EQ(1u, seen->cmds.size()) << row.name;
        EXPECT_EQ(Frame(7, "abc"), seen->cmds[0]) << row.name;
        EXPECT_EQ(0, seen->errors) << row.name;
    }
}

TEST_F(ProtoTcpNode, SwitchInsideOnCmdCutsTheRestOfTheReceiveAsVpnFrames) {
    PeerStream peer;
    peer.Hello().Cmd(kCmdSwitch, "go");
    peer.Vpn(6, "a").Vpn(2, "ctl").Vpn(6, "bb").Vpn(3, "").Vpn(6, std::string(1400, 'c'));
    auto seen = std::make_shared<Seen>();
    Holder node(new CTestNode(seen, SwitchOnCmd3));
    Feed(node.Get(), peer.bytes);  // hello, answer and frames in one receive
    EXPECT_FALSE(node->IsCmdRecv());
    ASSERT_EQ(1u, seen->cmds.size());
    EXPECT_EQ((std::vector<Frame>{{2, "ctl"}, {3, ""}}), seen->vpn);
    EXPECT_EQ((std::vector<int>{16 + 3, 16}), seen->vpnBlockSizes);  // headroom + payload
    ASSERT_EQ(1u, seen->lists.size());
    EXPECT_EQ((std::vector<std::string>{"a", "bb", std::string(1400, 'c')}), seen->lists[0]);
}

TEST_F(ProtoTcpNode, VpnFrameSplitOverThreeReceivesIsHandedOverOnce) {
    PeerStream peer;
    peer.Hello().Cmd(kCmdSwitch, "go");
    auto seen = std::make_shared<Seen>();
    Holder node(new CTestNode(seen, SwitchOnCmd3));
    Feed(node.Get(), peer.bytes);
    peer.bytes.clear();
    const std::string frame = peer.Vpn(6, "0123456789").bytes;  // 15 bytes
    Feed(node.Get(), frame.substr(0, 2));
    Feed(node.Get(), frame.substr(2, 9));
    EXPECT_TRUE(seen->lists.empty());
    Feed(node.Get(), frame.substr(11));
    ASSERT_EQ(1u, seen->lists.size());
    EXPECT_EQ(std::vector<std::string>{"0123456789"}, seen->lists[0]);
}

// Two engine endpoints on loopback: the client connects, the server side
// takes the accepted socket.
struct Link {
    std::shared_ptr<Seen> cs = std::make_shared<Seen>(), ss = std::make_shared<Seen>();
    Holder client, server;

    Link(Listener& l, CTestNode::CmdHook clientHook, CTestNode::CmdHook serverHook)
        : client(new CTestNode(cs, std::move(clientHook))), server(new CTestNode(ss, std::move(serverHook))) {
        EXPECT_TRUE(client->Connect(l.Addr(), 0));
        EXPECT_TRUE(server->AttachSocket(l.Accept()));
    }
    ~Link() {
        client->CloseSocket();
        server->CloseSocket();
    }
};

TEST_F(ProtoTcpNode, CommandsBothWaysThenDataModeWithVpnFramesBothWays) {
    Listener l;
    {
        // The server answers command 1 with command 2, then command 3 (the
        // switch) and its first VPN frame right behind it in the same stream.
        Link link(l, SwitchOnCmd3, [](CTestNode* n, int cmd, const std::string& s) {
            if (cmd != 1) return;
            ASSERT_TRUE(n->SendCmd(2, ("re: " + s).data(), static_cast<int>(s.size() + 4), true));
            ASSERT_TRUE(n->SendCmd(kCmdSwitch, "data", 4, true));
            n->SetCmdRecv(0, 0);
            ASSERT_TRUE(n->SendVpn(6, "down 0", 6, true));
        });
        EXPECT_FALSE(link.client->SendVpn(6, "too early", 9, true));  // still command mode
        ASSERT_TRUE(link.client->SendCmd(1, "hi", 2, true));
        ASSERT_TRUE(link.cs->WaitFor([&] { return link.cs->cmds.size() == 2; }));
        EXPECT_EQ((std::vector<Frame>{{2, "re: hi"}, {kCmdSwitch, "data"}}), link.cs->cmds);
        ASSERT_TRUE(link.ss->WaitFor([&] { return link.ss->cmds.size() == 1; }));
        EXPECT_EQ((std::vector<Frame>{{1, "hi"}}), link.ss->cmds);
        // A connect on a live connection is refused and leaves its stream alone.
        EXPECT_FALSE(link.client->Connect(l.Addr(), 0));

        for (int i = 1; i <= 20; ++i) {
            std::string up = "up " + std::to_string(i), down = "down " + std::to_string(i);
            ASSERT_TRUE(link.client->SendVpn(6, up.data(), static_cast<int>(up.size()), true));
            ASSERT_TRUE(link.server->SendVpn(6, down.data(), static_cast<int>(down.size()), true));
        }
        ASSERT_TRUE(link.client->SendVpnControl(1, 2, 3, 4, 0xA1B2C3D4));
        auto count = [](Seen& s) {
            size_t n = 0;
            for (auto& v : s.lists) n += v.size();
            return n;
        };
        ASSERT_TRUE(link.cs->WaitFor([&] { return count(*link.cs) == 21; }));
        ASSERT_TRUE(link.ss->WaitFor([&] { return count(*link.ss) == 20 && link.ss->vpn.size() == 1; }));
        std::vector<std::string> down, up;
        for (auto& v : link.cs->lists) down.insert(down.end(), v.begin(), v.end());
        for (auto& v : link.ss->lists) up.insert(up.end(), v.begin(), v.end());
        for (int i = 0; i <= 20; ++i) EXPECT_EQ("down " + std::to_string(i), down[static_cast<size_t>(i)]);
        for (int i = 1; i <= 20; ++i) EXPECT_EQ("up " + std::to_string(i), up[static_cast<size_t>(i - 1)]);
        const unsigned char ctl[20] = {1, 0, 0, 0, 2, 0, 0,    0,    3,    0,
                                       0, 0, 4, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1};
        EXPECT_EQ(Frame(2, std::string(reinterpret_cast<const char*>(ctl), 20)), link.ss->vpn[0]);
        EXPECT_EQ(0, link.cs->Errors());
        EXPECT_EQ(0, link.ss->Errors());
    }
}

TEST_F(ProtoTcpNode, BadFramesEndTheConnection) {
    struct Row {
        const char* name;
        bool switchFirst;
        std::function<void(PeerStream&)> then;
        int errors;  // 0: the frame is taken
    } rows[] = {
        {"VPN length 32768 is taken", true, [](PeerStream& p) { p.Vpn(7, std::string(32763, 'v')); }, 0},
        {"VPN length 32769", true, [](PeerStream& p) { p.RawVpn(32769, 7, 0); }, 1},
        {"VPN length 4", true, [](PeerStream& p) { p.RawVpn(4, 7, 0); }, 1},
        {"VPN type 20 is taken", true, [](PeerStream& p) { p.Vpn(20, "t"); }, 0},
        {"VPN type 21", true, [](PeerStream& p) { p.RawVpn(6, 21, 1); }, 1},
        {"command frame with a bad checksum", false,
         [](PeerStream& p) {
             p.Cmd(9, "payload");
             p.bytes[p.bytes.size() - 1] ^= 0x55;
         },
         1},
        {"command frame of length 13", false, [](PeerStream& p) { p.Cmd(9, ""); }, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Listener l;
        auto seen = std::make_shared<Seen>();
        {
            Holder node(new CTestNode(seen, SwitchOnCmd3));
            ASSERT_TRUE(node->Connect(l.Addr(), 0));
            ASSERT_TRUE(node->SendCmd(1, "x", 1, true));  // our hello goes out too
            int fd = l.Accept();
            PeerStream peer;
            peer.Hello();
            if (row.switchFirst) peer.Cmd(kCmdSwitch, "go");
            row.then(peer);
            ASSERT_EQ(static_cast<long>(peer.bytes.size()),
                      plat::Send(fd, peer.bytes.data(), peer.bytes.size(), false));
            if (row.errors) {
                // The node closes: the far end reads to the end of the stream.
                kxtest::ReadAll(fd, SIZE_MAX);
                EXPECT_TRUE(node->IsClosed());
            } else {
                ASSERT_TRUE(seen->WaitFor([&] { return seen->vpn.size() == 1; }));
                EXPECT_FALSE(node->IsClosed());
                node->CloseSocket();
            }
            ::close(fd);
        }
        ASSERT_TRUE(seen->WaitFor([&] { return seen->deleted; }));
        EXPECT_EQ(row.errors, seen->Errors());
    }
}

TEST_F(ProtoTcpNode, UnreadableHelloClosesTheConnection) {
    Listener l;
    auto seen = std::make_shared<Seen>();
    {
        Holder node(new CTestNode(seen));
        ASSERT_TRUE(node->Connect(l.Addr(), 0));
        int fd = l.Accept();
        std::string junk(64, '\x5a');
        ASSERT_EQ(64, plat::Send(fd, junk.data(), junk.size(), false));
        kxtest::ReadAll(fd, SIZE_MAX);  // ends when the node has closed
        EXPECT_TRUE(node->IsClosed());
        ::close(fd);
    }
    ASSERT_TRUE(seen->WaitFor([&] { return seen->deleted; }));
    EXPECT_TRUE(seen->cmds.empty());
}

// After a connection in data mode ends, the same object connects again: it
// sends a new hello, reads the new peer's hello and is back in command mode.
TEST_F(ProtoTcpNode, ReconnectOnTheSameObjectStartsBothStreamsAfresh) {
    Listener l;
    auto cs = std::make_shared<Seen>();
    Holder client(new CTestNode(cs, SwitchOnCmd3));
    auto echo = [](CTestNode* n, int cmd, const std::string& s) {
        if (cmd == 1) n->SendCmd(kCmdSwitch, s.data(), static_cast<int>(s.size()), true);
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto ss = std::make_shared<Seen>();
        {
            Holder server(new CTestNode(ss, echo));
            ASSERT_TRUE(client->Connect(l.Addr(), 0));
            EXPECT_TRUE(client->IsCmdRecv());
            ASSERT_TRUE(server->AttachSocket(l.Accept()));
            std::string msg = "round " + std::to_string(round);
            ASSERT_TRUE(client->SendCmd(1, msg.data(), static_cast<int>(msg.size()), true));
            ASSERT_TRUE(cs->WaitFor([&] { return cs->cmds.size() == static_cast<size_t>(round + 1); }));
            EXPECT_EQ(Frame(kCmdSwitch, msg), cs->cmds.back());
            EXPECT_FALSE(client->IsCmdRecv());
            EXPECT_FALSE(server->SendVpn(6, "v", 1, true));  // the server stayed in command mode
            client->CloseSocket();  // the server may see the end as an error; the client must not
            server->CloseSocket();
        }
        ASSERT_TRUE(ss->WaitFor([&] { return ss->deleted; }));
    }
    EXPECT_EQ(0, cs->Errors());
}

// Bytes of the earlier socket that come in after the owner has closed it and
// asked for a new connection belong to the old stream: they are not read under
// the reset command mode, and they cannot end the new connection.
TEST_F(ProtoTcpNode, BytesOfTheEarlierSocketDoNotEndAReconnect) {
    Listener l;
    auto cs = std::make_shared<Seen>();
    auto gate = std::make_shared<Gate>();
    Holder client(new CTestNode(cs, SwitchOnCmd3));
    client->SetGate(gate);
    ASSERT_TRUE(client->Connect(l.Addr(), 0));
    ASSERT_TRUE(client->SendCmd(1, "x", 1, true));
    int fd1 = l.Accept();
    PeerStream peer;
    peer.Hello().Cmd(kCmdSwitch, "go");
    ASSERT_EQ(static_cast<long>(peer.bytes.size()),
              plat::Send(fd1, peer.bytes.data(), peer.bytes.size(), false));
    ASSERT_TRUE(cs->WaitFor([&] { return cs->cmds.size() == 1; }));
    EXPECT_FALSE(client->IsCmdRecv());
    // A VPN frame that makes no sense as a command frame, held on its way in.
    peer.bytes.clear();
    peer.Vpn(6, std::string(100, 'v'));
    gate->Change([&] { gate->armed = true; });
    ASSERT_EQ(static_cast<long>(peer.bytes.size()),
              plat::Send(fd1, peer.bytes.data(), peer.bytes.size(), false));
    ASSERT_TRUE(gate->WaitFor([&] { return gate->held; }));
    client->CloseSocket();
    ASSERT_TRUE(client->Connect(l.Addr(), 0));  // waits for the held receive
    gate->Change([&] { gate->open = true; });
    ASSERT_TRUE(gate->WaitFor([&] { return gate->done; }));
    EXPECT_EQ(0, cs->Errors());
    ASSERT_FALSE(client->IsClosed());  // the new connect goes on
    int fd2 = l.Accept();
    PeerStream peer2;
    peer2.Hello().Cmd(5, "new");
    ASSERT_EQ(static_cast<long>(peer2.bytes.size()),
              plat::Send(fd2, peer2.bytes.data(), peer2.bytes.size(), false));
    ASSERT_TRUE(cs->WaitFor([&] { return cs->cmds.size() == 2; }));
    EXPECT_EQ(Frame(5, "new"), cs->cmds.back());
    EXPECT_TRUE(cs->lists.empty());
    EXPECT_EQ(0, cs->Errors());
    client->CloseSocket();
    ::close(fd1);
    ::close(fd2);
}

// Several links at once in data mode, each client sending VPN frames from
// several threads into its one enciphered stream while the server answers:
// every frame arrives whole, in each thread's order, and every node is gone
// once the links close.
TEST_F(ProtoTcpNode, VpnFramesFromSeveralThreadsOnSeveralLinksArriveInOrder) {
    constexpr int kLinks = 4, kThreads = 3, kEach = 200;
    Listener l;
    auto answer = [](CTestNode* n, int cmd, const std::string&) {
        if (cmd != 1) return;
        n->SendCmd(kCmdSwitch, "go", 2, true);
        n->SetCmdRecv(0, 0);
    };
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < kLinks; ++i) links.push_back(std::make_unique<Link>(l, SwitchOnCmd3, answer));
    for (auto& link : links) ASSERT_TRUE(link->client->SendCmd(1, "hi", 2, true));
    for (auto& link : links) ASSERT_TRUE(link->cs->WaitFor([&] { return !link->client->IsCmdRecv(); }));
    std::vector<std::thread> senders;
    for (auto& link : links)
        for (int t = 0; t < kThreads; ++t)
            senders.emplace_back([&link, t] {
                for (int i = 0; i < kEach; ++i) {
                    std::string f = std::to_string(t) + ":" + std::to_string(i) + ":" +
                                    std::string(static_cast<size_t>((i * 131 + t) % 1400), 'p');
                    ASSERT_TRUE(link->client->SendVpn(6, f.data(), static_cast<int>(f.size()), true));
                    if (i % 50 == 0) {
                        ASSERT_TRUE(link->server->SendVpnControl(1, 2, 3, 4, 5));
                    }
                }
            });
    for (auto& s : senders) s.join();
    auto count = [](Seen& s) {
        size_t n = 0;
        for (auto& v : s.lists) n += v.size();
        return n;
    };
    for (auto& link : links) {
        ASSERT_TRUE(link->ss->WaitFor([&] { return count(*link->ss) == size_t{kThreads * kEach}; }));
        ASSERT_TRUE(link->cs->WaitFor([&] { return link->cs->vpn.size() == size_t{kThreads * kEach / 50}; }));
        int next[kThreads] = {};
        std::lock_guard<std::mutex> guard(link->ss->lock);
        for (auto& v : link->ss->lists)
            for (const std::string& f : v) {
                int t = f[0] - '0';
                ASSERT_TRUE(t >= 0 && t < kThreads) << f.substr(0, 20);
                std::string head = std::to_string(t) + ":" + std::to_string(next[t]) + ":";
                ASSERT_EQ(head, f.substr(0, head.size()));
                ASSERT_EQ(head.size() + static_cast<size_t>((next[t] * 131 + t) % 1400), f.size());
                ++next[t];
            }
        EXPECT_EQ(0, link->ss->errors);
    }
    for (auto& link : links) EXPECT_EQ(0, link->cs->Errors());
    std::vector<std::shared_ptr<Seen>> all;
    for (auto& link : links) {
        all.push_back(link->cs);
        all.push_back(link->ss);
    }
    links.clear();  // closes both ends and lets go of the nodes
    for (auto& s : all) ASSERT_TRUE(s->WaitFor([&] { return s->deleted; }));
    auto until = std::chrono::steady_clock::now() + kxtest::kWait;
    while (CKxCheckNewCount<CKxIocpTcp>::GetLiveCount() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(0u, CKxCheckNewCount<CKxIocpTcp>::GetLiveCount());
}

}  // namespace
