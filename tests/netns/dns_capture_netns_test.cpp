// The capture of the system's DNS queries end to end: the real `velmio`
// tunnel role in adapter mode with "isWin10Dns" on, in the five named
// namespaces of app/demo/netnsTopology.h, with the test relay in tun mode.
//
//   cli: the tunnel; L = 172.31.1.2 on vc0, velmio0 10.77.0.2
//   gw:  S1, a test DNS server on 172.31.1.1:53 (on-link: the physical
//        path), answering www.example.com with 10.202.0.99
//   rly: D1, a test DNS server on rtun0's 10.77.0.1:53 (through the tunnel),
//        answering www.example.com with 10.202.0.7
//
// A query from L to S1 is held (S1 never sees it); the same question sent
// to D1 through the tunnel releases it with D1's answer, from S1's address
// and port, under the held query's own id. An IPv6 asker, on a link of its
// own, gets an A answer made from D1's, through loopback too. A question
// nobody asks through the tunnel gets nothing. The rules go with the
// tunnel's stop; a killed tunnel leaves them (packets then pass), and the
// next start replaces them. The namespaces go with the test, or with its
// watcher.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/demo/netnsTopology.h"
#include "app/demo/standIn.h"
#include "kxLib/kxDns.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/process.h"
#include "tests/peer/dnsPeer.h"
#include "tests/netns/netns_util.h"
#include "tunnel/VpnMain.h"

namespace {

using netns::Background;
using netns::LogFile;
using netns::ReadAll;
using netns::WaitFor;

using Bytes = std::vector<uint8_t>;

constexpr char kName[] = "www.example.com";

sockaddr_in Ep(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

Bytes Query(const char* name, uint16_t id) {
    CKxMemBuffer b;
    EXPECT_TRUE(BuildDnsQuery(&b, 0, name));
    Bytes q(b.GetData(), b.GetData() + b.GetSize());
    q[0] = static_cast<uint8_t>(id >> 8);
    q[1] = static_cast<uint8_t>(id);
    return q;
}

// A UDP socket made in cli, bound to addr (null: any).
int CliSocket(const std::string& cli, const char* addr) {
    int fd = -1;
    CNetnsTopology::InNamespace(cli, [&] {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && addr) {
            const sockaddr_in a = Ep(addr, 0);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
            }
        }
    });
    return fd;
}

struct Answer {
    bool got = false;
    sockaddr_in from{};
    uint16_t id = 0;
    std::vector<uint32_t> addrs;
};

// The next datagram within ms.
Answer Receive(int fd, int ms) {
    Answer a;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return a;
    uint8_t buf[2048];
    socklen_t len = sizeof a.from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a.from), &len);
    if (n < 12) return a;
    a.got = true;
    a.id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    ParseDnsResponse(buf, static_cast<int>(n), a.addrs);
    return a;
}

bool SendTo(int fd, const Bytes& q, const sockaddr_in& to) {
    return sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(q.size());
}

// The mangle table of cli without comments and counters.
std::string Mangle(const std::string& cli, bool v6) {
    const std::string text =
        NetnsRun(CNetnsTopology::Exec(cli, {v6 ? "ip6tables-save" : "iptables-save", "-t", "mangle"})).text;
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        out += std::regex_replace(line, std::regex("\\[[0-9]+:[0-9]+\\]"), "[0:0]") + "\n";
    }
    return out;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string Request() {
    return "{\"user\":\"u\",\"pass\":\"p\",\"connect_data\":\"c\",\"isNotUseTun\":\"0\",\"isSmart\":\"0\","
           "\"isWin10Dns\":\"1\",\"connectNode\":[{\"id\":1,\"ip\":\"172.31.2.2\",\"port\":\"4433\","
           "\"name\":\"relay\",\"network_num\":1}],\"itemdelays\":{\"1\":{\"delay\":5}}}";
}

class DnsCaptureE2E : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN) for named namespaces";
        std::string why;
        ASSERT_TRUE(topo.Build(&why)) << why;
        exe = dir / "velmio";
        ASSERT_EQ(0, NetnsRun({"cp", VELMIO_EXE, exe}).code);
        home = dir / "home/";
        mkdir(home.c_str(), 0700);
        WriteText(dir / "resolv.conf", "nameserver 172.31.1.1\n");

        ASSERT_TRUE(CNetnsTopology::InNamespace(topo.Cli(), [&] { ASSERT_TRUE(viewer.Start()); }));
        ASSERT_TRUE(standIn.Start(dir.path()));
        standIn.UseRealDevice(true);
        standIn.SetTunnelPrefix({NetnsProgram("ip"), "netns", "exec", topo.Cli()});
        for (const std::string& e : {"VELMIO_HOME=" + home, "VELMIO_RESOLV_CONF=" + dir / "resolv.conf"})
            standIn.AddTunnelEnv(e);
        standIn.SetRequest(Request());

        ASSERT_TRUE(relayLog.Open(dir / "relay.log"));
        ASSERT_TRUE(relay.Start(
            CNetnsTopology::Exec(topo.Rly(), {VELMIO_RELAY_PEER, "--listen", "172.31.2.2:4433", "--packets",
                                              "tun", "--tun", "rtun0", "--tun-local", "10.77.0.1",
                                              "--tun-peer", "10.77.0.2", "--quiet-data", "--probe-ms", "0"}),
            relayLog.fd));
        ASSERT_TRUE(WaitFor([&] { return relayLog.Text().find("listening on") != std::string::npos; }, 10000))
            << relayLog.Text();

        s1.Set(kName, {{"10.202.0.99"}, {}, "", 0});
        d1.Set(kName, {{"10.202.0.7"}, {}, "", 0});
        int r = -1;
        ASSERT_TRUE(CNetnsTopology::InNamespace(topo.Gw(),
                                                [&] { r = s1.Start(inet_addr("172.31.1.1"), htons(53)); }));
        ASSERT_EQ(r, 0) << strerror(-r);
        // rtun0's address comes with the relay's device.
        ASSERT_TRUE(WaitFor(
            [&] {
                CNetnsTopology::InNamespace(topo.Rly(),
                                            [&] { r = d1.Start(inet_addr("10.77.0.1"), htons(53)); });
                return r == 0;
            },
            10000))
            << strerror(-r);
        before4 = Mangle(topo.Cli(), false);
        before6 = Mangle(topo.Cli(), true);
    }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) close(fd);
        tunnel.Stop();
        standIn.Stop();
        viewer.Stop();
        s1.Stop();
        d1.Stop();
        if (HasFailure()) {
            std::string log;
            for (const std::string& l : viewer.Lines()) log += "  tunnel | " + l + "\n";
            ADD_FAILURE() << "relay:\n" << relayLog.Text() << "tunnel:\n" << log;
        }
    }

    // Lines of the tunnel's log that hold text.
    size_t LogCount(const std::string& text) {
        size_t n = 0;
        for (const std::string& l : viewer.Lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    // The tunnel up, its capture holding the queries from L: the capture
    // says so once its queue is bound and its rules are hooked.
    bool Connect() {
        const char* opened = "the DNS capture holds the queries from 172.31.1.2";
        const size_t logged = LogCount(opened);
        const int before = standIn.Count(kCmdVpnConnected);
        if (!standIn.SpawnTunnel(exe, viewer.Port(), &tunnel.proc)) return false;
        return standIn.WaitCmd(kCmdVpnConnected, 20000, before + 1) &&
               WaitFor(
                   [&] {
                       return CNetnsTopology::Routes(topo.Cli())
                                  .find("0.0.0.0/1 via 10.77.0.1 dev velmio0") != std::string::npos;
                   },
                   10000) &&
               WaitFor([&] { return LogCount(opened) > logged; }, 10000);
    }
    bool Disconnect() {
        const int before = standIn.Count(kCmdVpnDisconnected);
        if (standIn.SendToTunnel(kCmdVpnDisconnect, nullptr, 0) != 1) return false;
        if (!standIn.WaitCmd(kCmdVpnDisconnected, 10000, before + 1)) return false;
        int code = -1;
        const bool ended = plat::WaitProcess(&tunnel.proc, 10000, &code) == 0;
        plat::ReleaseProcess(&tunnel.proc);
        return ended && code == 0;
    }
    int Socket(const char* addr) {
        fds.push_back(CliSocket(topo.Cli(), addr));
        return fds.back();
    }

    CNetnsTopology topo;
    KxTestDir dir;
    std::string exe, home, before4, before6;
    CLogViewer viewer;
    CStandInMain standIn;
    LogFile relayLog;
    Background relay, tunnel;
    dnspeer::CDnsPeer s1, d1;
    std::vector<int> fds;
};

TEST_F(DnsCaptureE2E, HeldQueryIsAnsweredFromTheTunnelAndTheRulesGoWithTheStop) {
    ASSERT_TRUE(Connect());
    const int held = Socket("172.31.1.2");
    ASSERT_GE(held, 0);
    ASSERT_TRUE(SendTo(held, Query(kName, 0x1111), Ep("172.31.1.1", 53)));

    // The same question through the tunnel: D1 answers it, and its answer
    // releases the held query. Asked again should the first ask have
    // overtaken the hold.
    const int tunnelAsker = Socket(nullptr);
    ASSERT_GE(tunnelAsker, 0);
    Answer released;
    for (int i = 0; i < 10 && !released.got; ++i) {
        ASSERT_TRUE(
            SendTo(tunnelAsker, Query(kName, static_cast<uint16_t>(0x2200 + i)), Ep("10.77.0.1", 53)));
        const Answer viaTunnel = Receive(tunnelAsker, 3000);
        ASSERT_TRUE(viaTunnel.got) << "no answer from D1 through the tunnel; D1 saw " << d1.Queries().size();
        EXPECT_EQ(viaTunnel.id, 0x2200 + i);
        released = Receive(held, 1000);
    }
    ASSERT_TRUE(released.got);
    EXPECT_EQ(released.from.sin_addr.s_addr, inet_addr("172.31.1.1"));
    EXPECT_EQ(ntohs(released.from.sin_port), 53);
    EXPECT_EQ(released.id, 0x1111);
    ASSERT_EQ(released.addrs.size(), 1u);
    EXPECT_EQ(released.addrs[0], inet_addr("10.202.0.7"));
    EXPECT_EQ(s1.CountFor(kName), 0u);

    // A question nobody asks through the tunnel: held, never answered.
    const int unanswered = Socket("172.31.1.2");
    ASSERT_TRUE(SendTo(unanswered, Query("nobody.example.com", 0x3333), Ep("172.31.1.1", 53)));
    EXPECT_FALSE(Receive(unanswered, 1500).got);
    EXPECT_EQ(s1.Queries().size(), 0u);

    ASSERT_TRUE(Disconnect());
    EXPECT_EQ(Mangle(topo.Cli(), false), before4);
    EXPECT_EQ(Mangle(topo.Cli(), true), before6);
}

TEST_F(DnsCaptureE2E, AnIpv6AskerGetsTheSynthesizedAnswerThroughLoopback) {
    // An IPv6 link of its own, a veth pair (the capture turns IPv6 off on
    // vc0 only): queries to fd00::1 leave by it and are captured.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "link", "add", "d6", "type", "veth", "peer", "name", "d6p"},
          {"sysctl", "-q", "-w", "net.ipv6.conf.d6.disable_ipv6=0"},
          {"ip", "addr", "add", "fd00::2/64", "dev", "d6", "nodad"},
          {"ip", "link", "set", "d6p", "up"},
          {"ip", "link", "set", "d6", "up"}})
        ASSERT_EQ(0, NetnsRun(CNetnsTopology::Exec(topo.Cli(), argv)).code);
    ASSERT_TRUE(Connect());
    int asker = -1;
    CNetnsTopology::InNamespace(topo.Cli(), [&] {
        asker = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "fd00::2", &a.sin6_addr);
        if (asker >= 0 && bind(asker, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            close(asker);
            asker = -1;
        }
    });
    fds.push_back(asker);
    ASSERT_GE(asker, 0) << strerror(errno);
    sockaddr_in6 server{};
    server.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00::1", &server.sin6_addr);
    server.sin6_port = htons(53);
    const Bytes q = Query(kName, 0x6666);
    ASSERT_EQ(sendto(asker, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server),
              static_cast<ssize_t>(q.size()));

    const int tunnelAsker = Socket(nullptr);
    ASSERT_GE(tunnelAsker, 0);
    bool got = false;
    uint8_t buf[512];
    sockaddr_in6 from{};
    ssize_t n = 0;
    for (int i = 0; i < 10 && !got; ++i) {
        ASSERT_TRUE(
            SendTo(tunnelAsker, Query(kName, static_cast<uint16_t>(0x6600 + i)), Ep("10.77.0.1", 53)));
        ASSERT_TRUE(Receive(tunnelAsker, 3000).got);
        pollfd p{asker, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) continue;
        socklen_t len = sizeof from;
        n = recvfrom(asker, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        got = n > 0;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(0, memcmp(&from.sin6_addr, &server.sin6_addr, 16));
    EXPECT_EQ(ntohs(from.sin6_port), 53);
    ASSERT_GE(n, 12);
    EXPECT_EQ(buf[0] << 8 | buf[1], 0x6666);
    std::vector<uint32_t> addrs;
    ASSERT_TRUE(ParseDnsResponse(buf, static_cast<int>(n), addrs));
    EXPECT_EQ(addrs, std::vector<uint32_t>{inet_addr("10.202.0.7")});
    ASSERT_TRUE(Disconnect());
}

TEST_F(DnsCaptureE2E, AKilledCaptureLeavesRulesThatLetQueriesPassAndTheNextStartReplaces) {
    ASSERT_TRUE(Connect());
    plat::SignalProcess(tunnel.proc, SIGKILL);
    plat::WaitProcess(&tunnel.proc, 10000, nullptr);
    plat::ReleaseProcess(&tunnel.proc);
    const std::string left = Mangle(topo.Cli(), false);
    EXPECT_EQ(Count(left, "-A OUTPUT -j velmio-dns"), 1u) << left;
    EXPECT_EQ(Count(Mangle(topo.Cli(), true), "-A OUTPUT -j velmio-dns"), 1u);

    // Nobody holds the queue: the physical server answers.
    const int asker = Socket("172.31.1.2");
    ASSERT_GE(asker, 0);
    ASSERT_TRUE(SendTo(asker, Query(kName, 0x4444), Ep("172.31.1.1", 53)));
    const Answer direct = Receive(asker, 3000);
    ASSERT_TRUE(direct.got);
    ASSERT_EQ(direct.addrs.size(), 1u);
    EXPECT_EQ(direct.addrs[0], inet_addr("10.202.0.99"));

    // The next start clears what was left and hooks its own rules once.
    ASSERT_TRUE(Connect());
    const std::string again = Mangle(topo.Cli(), false);
    EXPECT_EQ(Count(again, "-A OUTPUT -j velmio-dns"), 1u) << again;
    EXPECT_EQ(Count(again, "-A velmio-dns -s 172.31.1.2/32"), 1u) << again;
    const size_t seen = s1.Queries().size();
    ASSERT_TRUE(SendTo(asker, Query(kName, 0x5555), Ep("172.31.1.1", 53)));
    EXPECT_FALSE(Receive(asker, 1500).got);
    EXPECT_EQ(s1.Queries().size(), seen);
    ASSERT_TRUE(Disconnect());
    EXPECT_EQ(Mangle(topo.Cli(), false), before4);
    EXPECT_EQ(Mangle(topo.Cli(), true), before6);
}

}  // namespace
