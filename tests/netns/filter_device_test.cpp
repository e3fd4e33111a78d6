// The tunnel end to end in its packet-filter mode ("isNotUseTun" 1): the real
// `velmio` tunnel role in cli with no virtual adapter, its own packets
// captured through the netfilter queue, the test relay program in tun mode
// in rly, in the five named namespaces of app/demo/netnsTopology.h:
//
//  cli 172.31.1.2 (vc0, fd00:31::2) --- gw 172.31.1.1 (vg0, fd00:31::1), ip_forward
//                                        |-- rly 172.31.2.2: the relay, rtun0 10.77.0.1
//                                        |-- far 172.31.3.2: echo servers
//
// gw drops what cli sends to far directly (FORWARD -s 172.31.1.2 -d
// 172.31.3.2 -j DROP), so far is reached through the tunnel alone, and
// far's servers report the source they saw (the tunnel address). gw's own
// address is on cli's link: it stays direct. This test is the stand-in
// main process; the tunnel's log comes to a viewer made in cli.
//
// The namespaces, with every process in them, are removed by the fixture
// and, should this process die first, by the topology's watcher process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/demo/netnsTopology.h"
#include "app/demo/standIn.h"
#include "tests/peer/dnsPeer.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/pktqueue.h"
#include "plat/process.h"
#include "tests/netns/netns_util.h"
#include "tests/netns/firewall_util.h"
#include "tunnel/VpnMain.h"

namespace {

using netns::Background;
using netns::LogFile;
using netns::ReadAll;
using netns::WaitFor;

sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(port);
    return a;
}

// Echo servers in one namespace: TCP and UDP on one port, each reporting
// the source address of what it served.
class EchoServers {
public:
    ~EchoServers() { Stop(); }
    bool Start(const std::string& ns, const char* ip, uint16_t port) {
        bool ok = CNetnsTopology::InNamespace(ns, [&] {
            m_tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        });
        int one = 1;
        setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = Addr(ip, port);
        if (!ok || m_tcp < 0 || m_udp < 0 || bind(m_tcp, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(m_tcp, 4) != 0 || bind(m_udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return false;
        pipe2(m_wake, O_CLOEXEC);
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        if (m_thread.joinable()) {
            (void)!write(m_wake[1], "x", 1);
            m_thread.join();
        }
        for (int fd : {m_tcp, m_udp, m_wake[0], m_wake[1]})
            if (fd >= 0) close(fd);
        m_tcp = m_udp = m_wake[0] = m_wake[1] = -1;
    }
    std::vector<std::string> Sources() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sources;
    }

private:
    void Note(const sockaddr_in& from) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_sources.push_back(inet_ntoa(from.sin_addr));
    }
    void Run() {
        std::vector<std::thread> conns;
        for (;;) {
            pollfd p[3] = {{m_tcp, POLLIN, 0}, {m_udp, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0) continue;
            if (p[2].revents) break;
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            if (p[1].revents) {
                char buf[2048];
                ssize_t n = recvfrom(m_udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n > 0) {
                    Note(from);
                    sendto(m_udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
                }
            }
            if (p[0].revents) {
                int c = accept4(m_tcp, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
                if (c < 0) continue;
                Note(from);
                conns.emplace_back([c, wake = m_wake[0]] {
                    char buf[65536];
                    for (;;) {
                        pollfd q[2] = {{c, POLLIN, 0}, {wake, POLLIN, 0}};
                        if (poll(q, 2, -1) < 0 || q[1].revents) break;
                        ssize_t n = recv(c, buf, sizeof(buf), 0);
                        if (n <= 0) break;
                        for (ssize_t off = 0; off < n;) {
                            ssize_t w = send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                            if (w <= 0) break;
                            off += w;
                        }
                    }
                    close(c);
                });
            }
        }
        for (std::thread& t : conns) t.join();
    }

    int m_tcp = -1, m_udp = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_sources;
};

// Sends n bytes over TCP from namespace ns to ip:port and reads them back;
// true when every byte came back as sent.
bool TcpEcho(const std::string& ns, const char* ip, uint16_t port, size_t n) {
    int s = -1;
    CNetnsTopology::InNamespace(ns, [&] { s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (s < 0) return false;
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in a = Addr(ip, port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return false;
    }
    std::vector<uint8_t> out(n), in;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
    std::thread writer([&] {
        for (size_t off = 0; off < n;) {
            ssize_t w = send(s, out.data() + off, std::min<size_t>(16384, n - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
    });
    in.reserve(n);
    char buf[65536];
    while (in.size() < n) {
        ssize_t r = recv(s, buf, sizeof(buf), 0);
        if (r <= 0) break;
        in.insert(in.end(), buf, buf + r);
    }
    writer.join();
    close(s);
    return in == out;
}

// One datagram from ns to ip:port; true when its echo came back.
bool UdpEcho(const std::string& ns, const char* ip, uint16_t port) {
    int s = -1;
    CNetnsTopology::InNamespace(ns, [&] { s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (s < 0) return false;
    sockaddr_in a = Addr(ip, port);
    bool ok = false;
    for (int tries = 0; tries < 3 && !ok; ++tries) {
        sendto(s, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        pollfd p{s, POLLIN, 0};
        char buf[16];
        ok = poll(&p, 1, 2000) == 1 && recv(s, buf, sizeof(buf), 0) == 8 && memcmp(buf, "datagram", 8) == 0;
    }
    close(s);
    return ok;
}

// A DNS query for name (type A) from namespace ns to server:53 under id;
// the answer's source address and bytes, or "" when none came.
std::string DnsAsk(const std::string& ns, const char* server, uint16_t id, const std::string& name,
                   std::vector<uint8_t>* answer) {
    int s = -1;
    CNetnsTopology::InNamespace(ns, [&] { s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (s < 0) return "";
    std::vector<uint8_t> q = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    for (size_t dot = 0; dot <= name.size(); ++dot) {
        if (dot == name.size() || name[dot] == '.') {
            q.push_back(static_cast<uint8_t>(dot - start));
            q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
            start = dot + 1;
        }
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    sockaddr_in a = Addr(server, 53);
    std::string from;
    for (int tries = 0; tries < 3 && from.empty(); ++tries) {
        sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) continue;
        uint8_t buf[1500];
        sockaddr_in src{};
        socklen_t sl = sizeof(src);
        ssize_t n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&src), &sl);
        if (n < 12) continue;
        answer->assign(buf, buf + n);
        from = inet_ntoa(src.sin_addr);
    }
    close(s);
    return from;
}

std::string Request() {
    return "{\"user\":\"u\",\"pass\":\"p\",\"connect_data\":\"c\",\"isNotUseTun\":\"1\",\"isSmart\":\"0\","
           "\"connectNode\":[{\"id\":1,\"ip\":\"172.31.2.2\",\"port\":\"4433\",\"name\":\"relay\","
           "\"network_num\":1}],\"itemdelays\":{\"1\":{\"delay\":5}}}";
}

class FilterDevice : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN) for named namespaces";
        std::string why;
        ASSERT_TRUE(topo.Build(&why)) << why;
        cli = {NetnsProgram("ip"), "netns", "exec", topo.Cli()};
        // Only the tunnel reaches far from cli.
        ASSERT_EQ(0,
                  NetnsRun(CNetnsTopology::Exec(topo.Gw(), {"iptables", "-w", "-A", "FORWARD", "-s",
                                                            "172.31.1.2", "-d", "172.31.3.2", "-j", "DROP"}))
                      .code);
        // IPv6 on the cli-gw link.
        for (const auto& [ns, dev, addr] :
             {std::tuple{topo.Cli(), "vc0", "fd00:31::2/64"}, std::tuple{topo.Gw(), "vg0", "fd00:31::1/64"}})
            ASSERT_EQ(0, NetnsRun({"ip", "-n", ns, "addr", "add", addr, "dev", dev, "nodad"}).code);

        exe = dir / "velmio";
        ASSERT_EQ(0, NetnsRun({"cp", VELMIO_EXE, exe}).code);
        home = dir / "home/";
        mkdir(home.c_str(), 0700);
        WriteText(dir / "resolv.conf", "nameserver 172.31.1.1\n");

        ASSERT_TRUE(CNetnsTopology::InNamespace(topo.Cli(), [&] { ASSERT_TRUE(viewer.Start()); }));
        ASSERT_TRUE(standIn.Start(dir.path()));
        standIn.UseRealDevice(true);
        standIn.SetTunnelPrefix(cli);
        for (const std::string& e : {"VELMIO_HOME=" + home, "VELMIO_RESOLV_CONF=" + dir / "resolv.conf"})
            standIn.AddTunnelEnv(e);

        ASSERT_TRUE(relayLog.Open(dir / "relay.log"));
        ASSERT_TRUE(relay.Start(
            CNetnsTopology::Exec(topo.Rly(), {VELMIO_RELAY_PEER, "--listen", "172.31.2.2:4433", "--packets",
                                              "tun", "--tun", "rtun0", "--tun-local", "10.77.0.1",
                                              "--tun-peer", "10.77.0.2", "--quiet-data", "--probe-ms", "0"}),
            relayLog.fd));
        ASSERT_TRUE(far.Start(topo.Far(), "172.31.3.2", 7000));
        ASSERT_TRUE(gw.Start(topo.Gw(), "172.31.1.1", 7000));
        ASSERT_TRUE(WaitFor([&] { return relayLog.Text().find("listening on") != std::string::npos; }, 10000))
            << relayLog.Text();
        before4 = netns::MangleListing(false, cli);
        before6 = netns::MangleListing(true, cli);
    }
    void TearDown() override {
        tunnel.Stop();
        standIn.Stop();
        viewer.Stop();
        far.Stop();
        gw.Stop();
        if (HasFailure()) {
            std::string log;
            for (const std::string& l : viewer.Lines()) log += "  tunnel | " + l + "\n";
            ADD_FAILURE() << "relay:\n" << relayLog.Text() << "tunnel:\n" << log;
        }
    }

    bool Connect() {
        standIn.SetRequest(Request());
        const int before = standIn.Count(kCmdVpnConnected);
        if (!standIn.SpawnTunnel(exe, viewer.Port(), &tunnel.proc)) return false;
        return standIn.WaitCmd(kCmdVpnConnected, 20000, before + 1) &&
               WaitFor([&] { return netns::ChainRules(false, plat::kPacketChain, cli).size() == 4; },
                       10000) &&
               WaitFor([&] { return viewer.WaitLine("packet queue 7150 open", 0); }, 10000);
    }
    bool Disconnect() {
        const int before = standIn.Count(kCmdVpnDisconnected);
        if (standIn.SendToTunnel(kCmdVpnDisconnect, nullptr, 0) != 1) return false;
        if (!standIn.WaitCmd(kCmdVpnDisconnected, 10000, before + 1)) return false;
        int code = -1;
        bool ended = plat::WaitProcess(&tunnel.proc, 15000, &code) == 0;
        plat::ReleaseProcess(&tunnel.proc);
        return ended && code == 0;
    }
    bool Ping(const std::string& to, bool v6 = false) {
        std::vector<std::string> argv = {"ping", "-c", "2", "-i", "0.2", "-W", "2", to};
        if (v6) argv.insert(argv.begin() + 1, "-6");
        return NetnsRun(CNetnsTopology::Exec(topo.Cli(), argv)).code == 0;
    }

    CNetnsTopology topo;
    KxTestDir dir;
    std::vector<std::string> cli;
    std::string exe, home, before4, before6;
    CLogViewer viewer;
    CStandInMain standIn;
    LogFile relayLog;
    Background relay, tunnel;
    EchoServers far, gw;
};

TEST_F(FilterDevice, CarriesTrafficAndPutsTheFirewallBack) {
    EXPECT_FALSE(Ping("172.31.3.2")) << "far must not be reachable directly";
    EXPECT_TRUE(Ping("fd00:31::1", true));
    ASSERT_TRUE(Connect());
    EXPECT_NE(std::string::npos, relayLog.Text().find("login accepted")) << relayLog.Text();
    EXPECT_TRUE(netns::QueueBound(plat::kPacketQueueNum, cli));

    EXPECT_TRUE(Ping("172.31.3.2"));
    EXPECT_TRUE(TcpEcho(topo.Cli(), "172.31.3.2", 7000, 1 << 20));
    EXPECT_TRUE(UdpEcho(topo.Cli(), "172.31.3.2", 7000));
    for (const std::string& s : far.Sources()) EXPECT_EQ(s, "10.77.0.2");
    EXPECT_EQ(far.Sources().size(), 2u);
    // On cli's link: direct, with the real address.
    EXPECT_TRUE(UdpEcho(topo.Cli(), "172.31.1.1", 7000));
    ASSERT_EQ(gw.Sources().size(), 1u);
    EXPECT_EQ(gw.Sources()[0], "172.31.1.2");

    // IPv6 out of vc0 is dropped; loopback is left alone.
    EXPECT_FALSE(Ping("fd00:31::1", true));
    EXPECT_TRUE(Ping("::1", true));

    // Idle: the relay connection's own packets pass by their mark, nothing
    // is queued.
    const int64_t queued = netns::RuleCounter(false, plat::kPacketChain, 3, cli);
    const int64_t marked = netns::RuleCounter(false, plat::kPacketChain, 2, cli);
    EXPECT_TRUE(
        WaitFor([&] { return netns::RuleCounter(false, plat::kPacketChain, 2, cli) > marked; }, 30000));
    EXPECT_EQ(netns::RuleCounter(false, plat::kPacketChain, 3, cli), queued);

    // A second owner in the namespace is refused and leaves the rules alone.
    const std::string during = netns::MangleListing(false, cli);
    int second = 0;
    std::string err;
    ASSERT_TRUE(CNetnsTopology::InNamespace(topo.Cli(), [&] {
        std::unique_ptr<plat::PacketQueue> q;
        second = plat::OpenPacketQueue(plat::PacketQueueSetup(), inet_addr("172.31.1.2"), &q, &err);
    }));
    EXPECT_EQ(second, -EPERM) << err;
    EXPECT_EQ(netns::MangleListing(false, cli), during);
    EXPECT_TRUE(Ping("172.31.3.2"));

    ASSERT_TRUE(Disconnect());
    EXPECT_EQ(netns::MangleListing(false, cli), before4);
    EXPECT_EQ(netns::MangleListing(true, cli), before6);
    EXPECT_FALSE(netns::QueueBound(plat::kPacketQueueNum, cli));
    EXPECT_TRUE(Ping("fd00:31::1", true));
    EXPECT_FALSE(Ping("172.31.3.2"));
}

TEST_F(FilterDevice, AKilledTunnelsRulesLetPacketsPassAndTheNextStartClearsThem) {
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(Ping("172.31.3.2"));
    plat::SignalProcess(tunnel.proc, SIGKILL);
    plat::WaitProcess(&tunnel.proc, 10000, nullptr);
    plat::ReleaseProcess(&tunnel.proc);
    // The rules stay; with nobody on the queue its packets pass.
    EXPECT_EQ(netns::ChainRules(false, plat::kPacketChain, cli).size(), 4u);
    EXPECT_FALSE(netns::QueueBound(plat::kPacketQueueNum, cli));
    EXPECT_TRUE(UdpEcho(topo.Cli(), "172.31.1.1", 7000));
    EXPECT_TRUE(Ping("fd00:31::1", true));

    ASSERT_TRUE(Connect());
    std::vector<std::string> output = netns::ChainRules(false, "OUTPUT", cli);
    EXPECT_EQ(std::count(output.begin(), output.end(), "-A OUTPUT -j velmio-out"), 1);
    EXPECT_TRUE(Ping("172.31.3.2"));
    ASSERT_TRUE(Disconnect());
    EXPECT_EQ(netns::MangleListing(false, cli), before4);
    EXPECT_EQ(netns::MangleListing(true, cli), before6);
}

TEST_F(FilterDevice, QueriesToTheSystemsServersAreAnsweredThroughTheTunnelFromTheServerAsked) {
    // Two system servers behind the relay; the relay's two DNS servers are
    // one address, where a test server answers.
    WriteText(dir / "resolv.conf", "nameserver 10.203.0.53\nnameserver 10.203.0.54\n");
    ASSERT_TRUE(Connect());
    dnspeer::CDnsPeer dns;
    dnspeer::Entry e;
    e.a = {"10.202.0.7"};
    dns.Set("far.test", e);
    ASSERT_TRUE(WaitFor(
        [&] {
            int r = -1;
            CNetnsTopology::InNamespace(topo.Rly(),
                                        [&] { r = dns.Start(inet_addr("10.77.0.1"), htons(53)); });
            return r == 0;
        },
        10000));
    const uint8_t want[] = {10, 202, 0, 7};
    for (const auto& [server, id] : {std::pair{"10.203.0.54", 0x5401}, std::pair{"10.203.0.53", 0x5301}}) {
        std::vector<uint8_t> answer;
        EXPECT_EQ(DnsAsk(topo.Cli(), server, static_cast<uint16_t>(id), "far.test", &answer), server);
        ASSERT_GE(answer.size(), 12u) << server;
        EXPECT_EQ(answer[0] << 8 | answer[1], id) << server;
        EXPECT_NE(std::search(answer.begin(), answer.end(), want, want + 4), answer.end()) << server;
    }
    ASSERT_EQ(dns.Queries().size(), 2u);
    for (const dnspeer::Query& q : dns.Queries()) EXPECT_STREQ(inet_ntoa(q.from.sin_addr), "10.77.0.2");
    dns.Stop();
    ASSERT_TRUE(Disconnect());
}

TEST_F(FilterDevice, TheRuleFollowsANewAddress) {
    ASSERT_TRUE(Connect());
    ASSERT_EQ(0, NetnsRun(CNetnsTopology::Exec(topo.Cli(),
                                               {"sysctl", "-qw", "net.ipv4.conf.vc0.promote_secondaries=1"}))
                     .code);
    ASSERT_EQ(0, NetnsRun({"ip", "-n", topo.Cli(), "addr", "add", "172.31.1.5/24", "dev", "vc0"}).code);
    ASSERT_EQ(0, NetnsRun({"ip", "-n", topo.Cli(), "addr", "del", "172.31.1.2/24", "dev", "vc0"}).code);
    // Address changes right after the start fall in the watcher's quiet
    // period: another notice (an extra address come and gone) is given on
    // each try until the tunnel has followed.
    int nudge = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            std::vector<std::string> rules = netns::ChainRules(false, plat::kPacketChain, cli);
            if (rules.size() == 4 &&
                rules[3].find("-s 172.31.1.5/32 ! -d 172.31.1.5/32") != std::string::npos)
                return true;
            if (++nudge % 25 == 0) {
                NetnsRun({"ip", "-n", topo.Cli(), "addr", "add", "172.31.1.9/24", "dev", "vc0"});
                NetnsRun({"ip", "-n", topo.Cli(), "addr", "del", "172.31.1.9/24", "dev", "vc0"});
            }
            return false;
        },
        30000))
        << netns::ChainRules(false, plat::kPacketChain, cli).back();
    // The relay connection went with the old address; whatever the tunnel
    // does next, its end leaves the firewall as before.
    standIn.SendToTunnel(kCmdVpnDisconnect, nullptr, 0);
    int code = -1;
    EXPECT_EQ(plat::WaitProcess(&tunnel.proc, 20000, &code), 0);
    plat::ReleaseProcess(&tunnel.proc);
    EXPECT_EQ(netns::MangleListing(false, cli), before4);
    EXPECT_EQ(netns::MangleListing(true, cli), before6);
}

TEST_F(FilterDevice, InjectedPacketsPassStrictReversePathAndAnInputPolicyThatTakesOnlyLo) {
    // Strict reverse-path checks everywhere, and an INPUT chain that drops
    // all but loopback and the relay's own connection: the relay's packets
    // come in by lo, so they still reach their sockets.
    for (const char* key : {"net.ipv4.conf.all.rp_filter=1", "net.ipv4.conf.default.rp_filter=1",
                            "net.ipv4.conf.vc0.rp_filter=1", "net.ipv4.conf.lo.rp_filter=1"})
        ASSERT_EQ(0, NetnsRun(CNetnsTopology::Exec(topo.Cli(), {"sysctl", "-qw", key})).code) << key;
    for (const std::vector<std::string>& rule :
         {std::vector<std::string>{"-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
          std::vector<std::string>{"-A", "INPUT", "-p", "tcp", "-s", "172.31.2.2", "--sport", "4433", "-j",
                                   "ACCEPT"},
          std::vector<std::string>{"-P", "INPUT", "DROP"}}) {
        std::vector<std::string> argv = {"iptables", "-w"};
        argv.insert(argv.end(), rule.begin(), rule.end());
        ASSERT_EQ(0, NetnsRun(CNetnsTopology::Exec(topo.Cli(), argv)).code);
    }
    EXPECT_FALSE(UdpEcho(topo.Cli(), "172.31.1.1", 7000)) << "the INPUT policy must drop what comes by vc0";
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(Ping("172.31.3.2"));
    EXPECT_TRUE(TcpEcho(topo.Cli(), "172.31.3.2", 7000, 256 << 10));
    EXPECT_TRUE(UdpEcho(topo.Cli(), "172.31.3.2", 7000));
    ASSERT_TRUE(Disconnect());
}

}  // namespace
