// Tests of the test DNS server: its answers read back with the client's own
// parser, its switches over loopback, the packet form and the program.
#include "tests/peer/dnsPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kxLib/kxDns.h"

namespace {

using dnspeer::CDnsPeer;
using dnspeer::Entry;

uint32_t Ip(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

// A query for name with the given type (the client's writer makes A; the
// type bytes are changed for others).
std::vector<uint8_t> Query(const char* name, uint16_t id, uint16_t qtype = 1) {
    CKxMemBuffer b;
    EXPECT_TRUE(BuildDnsQuery(&b, id, name));
    std::vector<uint8_t> q(b.GetData(), b.GetData() + b.GetSize());
    q[0] = static_cast<uint8_t>(id >> 8);  // the id in wire order
    q[1] = static_cast<uint8_t>(id);
    q[q.size() - 3] = static_cast<uint8_t>(qtype);
    return q;
}

void FillTable(CDnsPeer& peer) {
    std::string why;
    ASSERT_TRUE(
        peer.LoadTable("# the table of the tests\n"
                       "two.example A 192.0.2.1 192.0.2.2\n"
                       "alias.example CNAME target.example 198.51.100.7\n"
                       "v6.example AAAA 2001:db8::1\n"
                       "empty.example EMPTY\n"
                       "gone.example NXDOMAIN\n"
                       "broken.example SERVFAIL\n",
                       &why))
        << why;
}

TEST(DnsPeer, AnswersFromItsTable) {
    CDnsPeer peer;
    FillTable(peer);
    struct Row {
        const char* name;
        uint16_t qtype;
        int rcode;
        bool parses;  // ParseDnsResponse's verdict
        std::vector<uint32_t> addrs;
        int answers;
    };
    const Row rows[] = {
        {"two.example", 1, 0, true, {Ip("192.0.2.1"), Ip("192.0.2.2")}, 2},
        {"TWO.Example", 1, 0, true, {Ip("192.0.2.1"), Ip("192.0.2.2")}, 2},
        {"alias.example", 1, 0, true, {Ip("198.51.100.7")}, 2},
        {"v6.example", 28, 0, true, {}, 1},
        {"v6.example", 1, 0, false, {}, 0},
        {"empty.example", 1, 0, false, {}, 0},
        {"gone.example", 1, 3, false, {}, 0},
        {"broken.example", 1, 2, false, {}, 0},
        {"unknown.example", 1, 3, false, {}, 0},
    };
    for (const Row& r : rows) {
        const std::vector<uint8_t> q = Query(r.name, 0x1234, r.qtype);
        const std::vector<uint8_t> a = peer.Answer(q.data(), q.size());
        ASSERT_GE(a.size(), q.size()) << r.name;
        EXPECT_EQ(a[0], q[0]);
        EXPECT_EQ(a[1], q[1]);
        EXPECT_EQ(a[2] & 0x80, 0x80);
        EXPECT_EQ(a[3] & 0x0F, r.rcode) << r.name;
        EXPECT_EQ(a[6] << 8 | a[7], r.answers) << r.name;
        EXPECT_EQ(GetDnsQueryName(a.data(), static_cast<int>(a.size()), nullptr), CKxStringA(r.name));
        std::vector<uint32_t> addrs;
        EXPECT_EQ(ParseDnsResponse(a.data(), static_cast<int>(a.size()), addrs), r.parses) << r.name;
        EXPECT_EQ(addrs, r.addrs) << r.name;
    }
    // An answer is no query.
    const std::vector<uint8_t> q = Query("two.example", 1);
    std::vector<uint8_t> a = peer.Answer(q.data(), q.size());
    EXPECT_TRUE(peer.Answer(a.data(), a.size()).empty());
    std::string why;
    EXPECT_FALSE(peer.LoadTable("bad.example A 300.1.1.1\n", &why));
    EXPECT_FALSE(peer.LoadTable("bad.example MX\n", &why));
}

class DnsPeerUdp : public ::testing::Test {
protected:
    void SetUp() override {
        FillTable(m_peer);
        ASSERT_EQ(m_peer.Start(Ip("127.0.0.1"), 0), 0);
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override {
        m_peer.Stop();
        close(m_fd);
    }
    // Sends the query, waits up to ms for an answer (empty on none).
    std::vector<uint8_t> Ask(const std::vector<uint8_t>& q, int ms = 5000) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Ip("127.0.0.1");
        to.sin_port = htons(m_peer.Port());
        EXPECT_EQ(sendto(m_fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(q.size()));
        pollfd p = {m_fd, POLLIN, 0};
        std::vector<uint8_t> buf(65536);
        if (poll(&p, 1, ms) != 1) return {};
        ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    CDnsPeer m_peer;
    int m_fd = -1;
};

TEST_F(DnsPeerUdp, SwitchesMisbehaveAsTold) {
    dnspeer::Switches sw;
    std::vector<uint8_t> a = Ask(Query("two.example", 0x0102));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0] << 8 | a[1], 0x0102);

    sw.bWrongId = true;
    m_peer.SetSwitches(sw);
    a = Ask(Query("two.example", 0x0102));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0] << 8 | a[1], 0x0102 ^ 0x5A5A);

    sw = dnspeer::Switches();
    sw.bWrongQuestion = true;
    m_peer.SetSwitches(sw);
    a = Ask(Query("two.example", 7));
    EXPECT_EQ(GetDnsQueryName(a.data(), static_cast<int>(a.size()), nullptr), CKxStringA("xwo.example"));

    sw = dnspeer::Switches();
    sw.bTruncated = true;
    m_peer.SetSwitches(sw);
    a = Ask(Query("two.example", 8));
    ASSERT_GE(a.size(), 12u);
    EXPECT_EQ(a[2] & 0x02, 0x02);
    EXPECT_EQ(a[6] << 8 | a[7], 0);

    sw = dnspeer::Switches();
    sw.bBig = true;
    m_peer.SetSwitches(sw);
    a = Ask(Query("two.example", 9));
    EXPECT_GT(a.size(), 5000u);
    std::vector<uint32_t> addrs;
    ASSERT_TRUE(ParseDnsResponse(a.data(), static_cast<int>(a.size()), addrs));
    EXPECT_EQ(addrs[0], Ip("192.0.2.1"));

    sw = dnspeer::Switches();
    sw.nDelayMs = 50;
    m_peer.SetSwitches(sw);
    EXPECT_FALSE(Ask(Query("two.example", 10)).empty());

    sw = dnspeer::Switches();
    sw.bSilent = true;
    m_peer.SetSwitches(sw);
    EXPECT_TRUE(Ask(Query("two.example", 11), 300).empty());

    // Every query was recorded, the silent one too, with its sender.
    const std::vector<dnspeer::Query> qs = m_peer.Queries();
    ASSERT_EQ(qs.size(), 7u);
    EXPECT_EQ(qs.back().id, 11);
    EXPECT_EQ(qs.back().qtype, 1);
    EXPECT_EQ(qs.back().from.sin_addr.s_addr, Ip("127.0.0.1"));
    EXPECT_EQ(m_peer.CountFor("TWO.example"), 7u);
}

TEST(DnsPeer, AnswersQueriesInsidePacketsAsTheRelaySide) {
    CDnsPeer peer;
    FillTable(peer);
    const std::vector<uint8_t> q = Query("alias.example", 0xBEEF);
    sockaddr_in app{}, server{};
    app.sin_addr.s_addr = Ip("10.77.0.2");
    app.sin_port = htons(40000);
    server.sin_addr.s_addr = Ip("10.77.0.1");
    server.sin_port = htons(53);
    CKxMemBuffer pkt;
    ASSERT_TRUE(BuildUdpPacket(&pkt, server, app, q.data(), static_cast<int>(q.size())));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(peer.AnswerPacket(pkt.GetData(), static_cast<size_t>(pkt.GetSize()), &reply));

    // From the server asked to the asker, checksums that verify.
    std::vector<uint8_t> check = reply;
    SetPacketChecksums(check.data(), static_cast<int>(check.size()));
    EXPECT_EQ(check, reply);
    unsigned char* payload = nullptr;
    int n = 0;
    sockaddr_in from{}, to{};
    ASSERT_TRUE(GetUdpPayload(reply.data(), static_cast<int>(reply.size()), &payload, &n, &from, &to));
    EXPECT_EQ(from.sin_addr.s_addr, server.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, server.sin_port);
    EXPECT_EQ(to.sin_addr.s_addr, app.sin_addr.s_addr);
    EXPECT_EQ(to.sin_port, app.sin_port);
    std::vector<uint32_t> addrs;
    ASSERT_TRUE(ParseDnsResponse(payload, n, addrs));
    EXPECT_EQ(addrs, std::vector<uint32_t>{Ip("198.51.100.7")});
    EXPECT_EQ(peer.CountFor("alias.example"), 1u);

    // Not a DNS query: left alone.
    server.sin_port = htons(5353);
    ASSERT_TRUE(BuildUdpPacket(&pkt, server, app, q.data(), static_cast<int>(q.size())));
    EXPECT_FALSE(peer.AnswerPacket(pkt.GetData(), static_cast<size_t>(pkt.GetSize()), &reply));
    EXPECT_FALSE(peer.AnswerPacket(pkt.GetData(), 20, &reply));
}

TEST(DnsPeerProgram, ServesATableFile) {
    const std::string dir = std::filesystem::temp_directory_path() / ("dnspeer." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/table") << "one.example A 203.0.113.1\n";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        execl(VELMIO_DNS_PEER_EXE, VELMIO_DNS_PEER_EXE, "--listen", "127.0.0.1:0", "--table",
              (dir + "/table").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    unsigned port = 0;
    ASSERT_EQ(sscanf(line, "listening on 127.0.0.1:%u", &port), 1) << line;

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = Ip("127.0.0.1");
    to.sin_port = htons(static_cast<uint16_t>(port));
    const std::vector<uint8_t> q = Query("one.example", 5);
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    std::vector<uint8_t> a(4096);
    a.resize(static_cast<size_t>(recv(fd, a.data(), a.size(), 0)));
    std::vector<uint32_t> addrs;
    ASSERT_TRUE(ParseDnsResponse(a.data(), static_cast<int>(a.size()), addrs));
    EXPECT_EQ(addrs, std::vector<uint32_t>{Ip("203.0.113.1")});
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "query one.example 1 5\n");
    close(fd);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fclose(f);
    std::filesystem::remove_all(dir);
}

}  // namespace
