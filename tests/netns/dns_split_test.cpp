// The smart mode's DNS split and the resolver setting, end to end: the real
// tunnel process with a real tun device, a test relay and a test resolver.
//
//   namespace "c" (the test's own)            namespace "l" (a thread's own)
//   +----------------------------------+     +-------------------------------+
//   | velmio tunnel process            |     | test relay 10.201.0.1:port    |
//   |   velmio0 10.77.0.2 peer .1,     |     |   answers the DNS packets the |
//   |   0/1 and 128/1 through it       |     |   tunnel carries: table R     |
//   | vethC 10.201.0.2/24 <=== veth ===|====>| vethL 10.201.0.1/24           |
//   |   default via 10.201.0.1         |     | lo 10.203.0.53: the machine's |
//   | queries to 10.77.0.1:53          |     |   resolver, table L           |
//   | resolv.conf (a temporary file):  |     +-------------------------------+
//   |   nameserver 10.203.0.53         |
//   +----------------------------------+
//
// Lists of the tunnel: black "black.example", white "white.example", home
// region 100.88.0.0/16. The machine's resolver lies behind the default
// route, so a local copy reaches it only through the physical link, never
// through the tunnel's two halves. The relay and the resolver answer every
// name with different addresses, so each answer names its side.
//
// The namespaces have no name: they go with the test's process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/TunnelRole.h"
#include "app/demo/standIn.h"
#include "kxLib/kxDns.h"
#include "plat/process.h"
#include "tests/netns/netns_util.h"
#include "tests/peer/dnsPeer.h"
#include "tests/peer/relayPeer.h"
#include "tunnel/SetDns.h"
#include "tunnel/VpnMain.h"
#include "tunnel/mklists/ListWriter.h"

namespace {

namespace fs = std::filesystem;

constexpr char kOriginal[] =
    "# the machine's resolver\nnameserver 10.203.0.53\nsearch example.test\noptions edns0\n";
constexpr int kWaitMs = 15000;

uint32_t Ip(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A query with recursion desired; the id as given (host order).
std::vector<uint8_t> Query(const std::string& name, uint16_t id, uint16_t qtype) {
    std::vector<uint8_t> q = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::istringstream labels(name);
    std::string label;
    while (std::getline(labels, label, '.')) {
        q.push_back(static_cast<uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
    }
    q.insert(q.end(), {0, static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1});
    return q;
}

struct Answer {
    sockaddr_in from{};
    std::vector<uint8_t> bytes;
};

bool Holds(const std::vector<uint8_t>& bytes, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::search(bytes.begin(), bytes.end(), b, b + n) != bytes.end();
}

// What the answers give: the first A record's address, or of AAAA records
// whether one carries addr.
uint32_t FirstA(const Answer& a) {
    std::vector<uint32_t> addrs;
    if (!ParseDnsResponse(a.bytes.data(), static_cast<int>(a.bytes.size()), addrs) || addrs.empty()) return 0;
    return addrs[0];
}

bool HasAaaa(const Answer& a, const char* addr) {
    in6_addr v6{};
    inet_pton(AF_INET6, addr, &v6);
    return Holds(a.bytes, &v6, sizeof v6);
}

class DnsSplitNetns : public ::testing::Test {
protected:
    void SetUp() override {
        VELMIO_NETNS_SYSFS_OR_SKIP();
        std::string tmpl = (fs::temp_directory_path() / "dnssplit.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl + "/";
        fs::create_directories(m_dir + "home");
        fs::create_directories(m_dir + "lists");
        fs::create_directories(m_dir + "run");
        m_resolvConf = m_dir + "resolv.conf";
        std::ofstream(m_resolvConf) << kOriginal;
        chmod(m_resolvConf.c_str(), 0644);
        WriteLists();

        MakeFarSide();
        ASSERT_TRUE(m_bFarSide) << "namespace \"l\" could not be made";
        for (auto args : std::vector<std::vector<std::string>>{
                 {"addr", "add", "10.201.0.2/24", "dev", "vethC"},
                 {"link", "set", "vethC", "up"},
                 {"route", "add", "default", "via", "10.201.0.1", "dev", "vethC"},
             })
            ASSERT_EQ(netns::Ip(args), 0) << args[0] << " " << args[1] << " " << args[2];
        // Replies from a resolver behind the default route come in on the
        // physical link while the tunnel's halves claim their source: a
        // strict reverse-path filter (a machine's choice, inherited by new
        // namespaces) would drop them.
        std::ofstream("/proc/sys/net/ipv4/conf/all/rp_filter") << "2";
        std::ofstream("/proc/sys/net/ipv4/conf/vethC/rp_filter") << "2";

        ASSERT_TRUE(m_viewer.Start());
        ASSERT_TRUE(m_standIn.Start(m_dir + "run/"));
        m_standIn.SetRequest(
            "{\"user\":\"u\",\"pass\":\"p\",\"connect_data\":\"d\",\"isSmart\":\"1\",\"isNotUseTun\":\"0\","
            "\"connectNode\":[{\"id\":1,\"ip\":\"10.201.0.1\",\"port\":\"" +
            std::to_string(m_relay->Port()) +
            "\",\"name\":\"far relay\",\"network_num\":1}],\"itemdelays\":{\"1\":{\"delay\":5}}}");
        m_standIn.UseRealDevice(true);
        for (const std::string& e : {"VELMIO_HOME=" + m_dir + "home/", "VELMIO_RESOLV_CONF=" + m_resolvConf,
                                     "VELMIO_MEM_DIR=" + m_dir + "lists/"})
            m_standIn.AddTunnelEnv(e);

        m_env.resolvConf = m_resolvConf;
        m_env.productDir = m_dir + "home/";
        m_env.fnFlush = [] {};
    }

    void TearDown() override {
        if (m_bSpawned) {
            plat::SignalProcess(m_tunnel, SIGKILL);
            int code = 0;
            plat::WaitProcess(&m_tunnel, 5000, &code);
            plat::ReleaseProcess(&m_tunnel);
        }
        if (HasFailure())
            for (const std::string& l : m_viewer.Lines()) std::fprintf(stderr, "  tunnel | %s\n", l.c_str());
        m_standIn.Stop();
        m_viewer.Stop();
        if (m_relay) m_relay->Stop();
        m_resolver.Stop();
        CSetDns::SetEnv(nullptr);
        std::error_code ec;
        if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    }

    void WriteLists() {
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(mklists::BuildDomainList({"black.example"}, &bytes, &error)) << error;
        WriteBytes(m_dir + "lists/104", bytes);
        ASSERT_TRUE(mklists::BuildDomainList({"white.example"}, &bytes, &error)) << error;
        WriteBytes(m_dir + "lists/105", bytes);
        ASSERT_TRUE(mklists::BuildRegionBlocks({{ntohl(Ip("100.88.0.0")), 16}}, &bytes, &error)) << error;
        WriteBytes(m_dir + "lists/106", bytes);
    }

    // Namespace "l", made by a thread of this process: the sockets and
    // threads it starts there stay in it, and the test reads their records
    // directly.
    void MakeFarSide() {
        const std::string pid = std::to_string(getpid());
        m_relayTable.Set("white.example", {{"203.0.113.1"}, {}, "", 0});
        m_relayTable.Set("black.example", {{"203.0.113.2"}, {}, "", 0});
        m_relayTable.Set("home.example", {{"100.88.0.10"}, {}, "", 0});
        m_relayTable.Set("abroad.example", {{"198.51.100.10"}, {}, "", 0});
        m_relayTable.Set("v6.example", {{}, {"2001:db8::10"}, "", 0});
        m_resolver.Set("white.example", {{"100.88.0.1"}, {}, "", 0});
        m_resolver.Set("black.example", {{"100.88.0.2"}, {}, "", 0});
        m_resolver.Set("home.example", {{"100.88.0.9"}, {}, "", 0});
        m_resolver.Set("abroad.example", {{"198.51.100.9"}, {}, "", 0});
        m_resolver.Set("v6.example", {{}, {"2001:db8::9"}, "", 0});

        auto store = std::make_shared<peer::RelaySessionStore>();
        peer::RelayConfig cfg;
        cfg.strListen = "10.201.0.1:0";
        cfg.packetMode = peer::PacketMode::kCallback;
        cfg.fnPacket = [this, store](const std::string& session, const uint8_t* p, size_t n, uint32_t) {
            std::vector<uint8_t> reply;
            if (m_relayTable.AnswerPacket(p, n, &reply))
                store->SendPacket(session, reply.data(), reply.size());
        };
        m_relay = std::make_unique<peer::RelayServer>(cfg, store);

        std::thread far([&] {
            if (unshare(CLONE_NEWNET) != 0) return;
            for (auto args : std::vector<std::vector<std::string>>{
                     {"link", "set", "lo", "up"},
                     {"addr", "add", "10.203.0.53/32", "dev", "lo"},
                     {"link", "add", "vethL", "type", "veth", "peer", "name", "vethC", "netns", pid},
                     {"addr", "add", "10.201.0.1/24", "dev", "vethL"},
                     {"link", "set", "vethL", "up"},
                 })
                if (netns::Ip(args) != 0) return;
            m_bFarSide = m_relay->Start() == 0 && m_resolver.Start(Ip("10.203.0.53"), htons(53)) == 0;
        });
        far.join();
    }

    void SpawnTunnel() {
        ASSERT_TRUE(m_standIn.SpawnTunnel(VELMIO_EXE, m_viewer.Port(), &m_tunnel));
        m_bSpawned = true;
        ASSERT_TRUE(m_standIn.WaitCmd(kCmdVpnConnected, kWaitMs)) << "no login";
    }

    // Waits until resolv.conf is the tunnel's.
    bool WaitOurResolvConf() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < end) {
            if (Slurp(m_resolvConf).find("nameserver 10.77.0.1\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A socket asking the tunnel's DNS server.
    void OpenAsker() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_fd, 0);
    }
    void Ask(const std::string& name, uint16_t id, uint16_t qtype = 1) {
        const std::vector<uint8_t> q = Query(name, id, qtype);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Ip("10.77.0.1");
        to.sin_port = htons(53);
        ASSERT_EQ(sendto(m_fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(q.size()));
    }
    // The next answer carrying id, within ms; answers to other ids (late
    // ones of the first, repeated query) are passed over.
    bool Receive(uint16_t id, int ms, Answer* out) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<uint8_t> buf(65536);
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            timeval tv{static_cast<time_t>(left.count() / 1000),
                       static_cast<suseconds_t>(left.count() % 1000 * 1000)};
            setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            socklen_t len = sizeof out->from;
            const ssize_t n =
                recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&out->from), &len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n >= 2 && (buf[0] << 8 | buf[1]) == id) {
                out->bytes.assign(buf.begin(), buf.begin() + n);
                return true;
            }
        }
    }
    // Nothing more for id waiting on the socket.
    bool NothingMore(uint16_t id) {
        std::vector<uint8_t> buf(65536);
        ssize_t n;
        while ((n = recv(m_fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
            if (n >= 2 && (buf[0] << 8 | buf[1]) == id) return false;
        return true;
    }

    std::string m_dir;
    std::string m_resolvConf;
    dnspeer::CDnsPeer m_relayTable;  // table R (answers packets; never started)
    dnspeer::CDnsPeer m_resolver;    // table L, on 10.203.0.53:53
    std::unique_ptr<peer::RelayServer> m_relay;
    bool m_bFarSide = false;
    CLogViewer m_viewer;
    CStandInMain m_standIn;
    plat::Process m_tunnel;
    bool m_bSpawned = false;
    SetDnsEnv m_env;
    int m_fd = -1;
};

TEST_F(DnsSplitNetns, ListsAndAnswersSplitTheQueriesAndResolvConfComesBack) {
    SpawnTunnel();
    ASSERT_TRUE(WaitOurResolvConf()) << Slurp(m_resolvConf);
    const std::string ours = Slurp(m_resolvConf);
    EXPECT_EQ(ours.find("10.203.0.53"), std::string::npos) << ours;
    EXPECT_NE(ours.find("search example.test\n"), std::string::npos) << ours;
    OpenAsker();

    // White: the resolver alone. Asked again until the device carries it.
    Answer a;
    bool bWhite = false;
    for (int i = 0; i < 30 && !bWhite; ++i) {
        Ask("white.example", 0x1001);
        bWhite = Receive(0x1001, 500, &a);
    }
    ASSERT_TRUE(bWhite) << "no answer through the tunnel device";
    EXPECT_EQ(a.from.sin_addr.s_addr, Ip("10.77.0.1"));
    EXPECT_EQ(a.from.sin_port, htons(53));
    EXPECT_EQ(FirstA(a), Ip("100.88.0.1"));

    // Black: the relay alone.
    Ask("black.example", 0x1002);
    ASSERT_TRUE(Receive(0x1002, kWaitMs, &a));
    EXPECT_EQ(FirstA(a), Ip("203.0.113.2"));
    EXPECT_EQ(a.from.sin_addr.s_addr, Ip("10.77.0.1"));

    // Unlisted, home-region answer: the resolver's passes, the relay's is
    // dropped once judged.
    Ask("home.example", 0x1003);
    ASSERT_TRUE(Receive(0x1003, kWaitMs, &a));
    EXPECT_EQ(FirstA(a), Ip("100.88.0.9"));
    EXPECT_TRUE(m_viewer.WaitLine("bRecvNode[1] domain[home.example] is china ip [100.88.0.10]", kWaitMs));
    EXPECT_TRUE(NothingMore(0x1003));

    // Unlisted, answer abroad: the relay's passes, the resolver's is dropped.
    Ask("abroad.example", 0x1004);
    ASSERT_TRUE(Receive(0x1004, kWaitMs, &a));
    EXPECT_EQ(FirstA(a), Ip("198.51.100.10"));
    EXPECT_TRUE(
        m_viewer.WaitLine("bRecvNode[0] domain[abroad.example] is not china ip [198.51.100.9]", kWaitMs));
    EXPECT_TRUE(NothingMore(0x1004));

    // AAAA: no A record to judge by, so both sides' answers pass.
    Ask("v6.example", 0x1005, 28);
    Answer b;
    ASSERT_TRUE(Receive(0x1005, kWaitMs, &a));
    ASSERT_TRUE(Receive(0x1005, kWaitMs, &b));
    EXPECT_TRUE((HasAaaa(a, "2001:db8::9") && HasAaaa(b, "2001:db8::10")) ||
                (HasAaaa(a, "2001:db8::10") && HasAaaa(b, "2001:db8::9")));

    // Each side saw only what it is asked: white unseen by the relay, black
    // unseen by the resolver, the others by both.
    EXPECT_EQ(m_relayTable.CountFor("white.example"), 0u);
    EXPECT_GE(m_resolver.CountFor("white.example"), 1u);
    EXPECT_EQ(m_resolver.CountFor("black.example"), 0u);
    EXPECT_EQ(m_relayTable.CountFor("black.example"), 1u);
    for (const char* name : {"home.example", "abroad.example", "v6.example"}) {
        EXPECT_EQ(m_relayTable.CountFor(name), 1u) << name;
        EXPECT_EQ(m_resolver.CountFor(name), 1u) << name;
    }
    // The resolver was asked from the physical address.
    for (const dnspeer::Query& q : m_resolver.Queries()) EXPECT_EQ(q.from.sin_addr.s_addr, Ip("10.201.0.2"));

    // A disconnect: the tunnel ends, its last step puts resolv.conf back.
    ASSERT_EQ(m_standIn.SendToTunnel(kCmdVpnDisconnect, nullptr, 0), 1);
    int code = -1;
    ASSERT_EQ(plat::WaitProcess(&m_tunnel, kWaitMs, &code), 0);
    m_bSpawned = false;
    plat::ReleaseProcess(&m_tunnel);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Slurp(m_resolvConf), kOriginal);
    struct stat st {};
    ASSERT_EQ(stat(m_resolvConf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(m_dir + "home/" + kDnsResolvStoreFile));
}

TEST_F(DnsSplitNetns, KilledTunnelLeavesWhatTheMainProcessPutsBack) {
    SpawnTunnel();
    ASSERT_TRUE(WaitOurResolvConf()) << Slurp(m_resolvConf);
    ASSERT_EQ(plat::SignalProcess(m_tunnel, SIGKILL), 0);
    int code = 0;
    plat::WaitProcess(&m_tunnel, kWaitMs, &code);
    m_bSpawned = false;
    plat::ReleaseProcess(&m_tunnel);
    EXPECT_NE(Slurp(m_resolvConf), kOriginal);

    // The main process's reset, at its next start or at the disconnect.
    CSetDns::SetEnv(&m_env);
    CSetDns::ResetDNSConfig();
    EXPECT_EQ(Slurp(m_resolvConf), kOriginal);
    struct stat st {};
    ASSERT_EQ(stat(m_resolvConf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(m_dir + "home/" + kDnsResolvStoreFile));
}

}  // namespace
