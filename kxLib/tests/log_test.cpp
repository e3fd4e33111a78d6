#include "kxLib/kxLog.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kxLib/kxAddr.h"
#include "kxLib/kxConstants.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxUdp.h"
#include "kxLib/tests/kxTestDir.h"
#include "plat/endpoint.h"

namespace {

std::string U8(const CKxStringW& s) {
    return KxWideToUtf8(s.c_str()).c_str();
}

sockaddr_in From(const char* dotted, uint16_t port) {
    sockaddr_in a;
    SetSockAddr(&a, inet_addr(dotted), port);
    return a;
}

std::string U32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Waits (up to 10 s) for something the log thread does on its own time.
bool Eventually(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A fake log viewer: one UDP socket on loopback.
struct FakeViewer {
    CUdpSocket sock;
    explicit FakeViewer(const char* addr = "127.0.0.1") { EXPECT_TRUE(sock.Create(MakeSockAddr(addr, 0))); }
    uint16_t Port() const { return ntohs(sock.LocalAddress().sin_port); }
    // The next datagram within 10 s ("" on time-out).
    std::string Next(sockaddr_in* from = nullptr) {
        char buf[70000];
        sockaddr_in f{};
        int n = sock.RecvFrom(buf, sizeof buf, &f, 10000);
        if (from) *from = f;
        return n > 0 ? std::string(buf, n) : std::string();
    }
    // The next datagram that is not a hello.
    std::string NextRecord() {
        for (;;) {
            std::string d = Next();
            if (d != U32(KX_UDPLOG_HELLO)) return d;
        }
    }
    void Send(const sockaddr_in& to, uint32_t v) { EXPECT_EQ(sock.SendTo(to, U32(v).data(), 4), 4); }
};

std::string Record(const std::string& line) {
    std::string r = U32(KX_UDPLOG_RECORD);
    r += static_cast<char>(line.size() & 0xFF);
    r += static_cast<char>(line.size() >> 8);
    return r + line;
}

// A table in the form of /proc/net/udp saying nothing is bound.
std::string EmptyTable() {
    std::string path = std::string(testing::TempDir()) + "udp_empty." + std::to_string(getpid());
    std::ofstream(path) << "  sl  local_address rem_address   st tx_queue rx_queue\n";
    return path;
}

// A local IPv4 address outside 127.0.0.0/8, or "" when the machine has none.
std::string NonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in a;
        memcpy(&a, p->ifa_addr, sizeof a);
        if (!IsLoopbackAddr(a)) {
            found = IpToString(a.sin_addr.s_addr);
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

struct Widget {
    void Method(int) { name = KxLogFunctionName(__PRETTY_FUNCTION__).c_str(); }
    std::string name;
};

}  // namespace

TEST(LogPlace, FunctionNamesFromSignatures) {
    struct Row {
        const char* pretty;
        const char* name;
    };
    static const Row rows[] = {
        {"void CNodeConnection::OnCmd(int, const char*)", "CNodeConnection::OnCmd"},
        {"static CKxUdpLog& CKxUdpLog::GetInstance()", "CKxUdpLog::GetInstance"},
        {"CFoo::CFoo()", "CFoo::CFoo"},
        {"virtual void CVpnMain::OnThread()", "CVpnMain::OnThread"},
        {"int main()", "main"},
        {"std::map<int, std::vector<int> > ns::Make(int)", "ns::Make"},
        {"void CTable<T>::Add(T) [with T = unsigned int]", "CTable<T>::Add"},
        {"bool CKey::operator()(int) const", "CKey::operator()"},
        {"bool CKey::operator<(const CKey&) const", "CKey::operator<"},
        {"bool CKey::operator>(const CKey&) const", "CKey::operator>"},
        {"CKey& CKey::operator>>=(int)", "CKey::operator>>="},
        {"bool CTable<T>::operator>(const T*) const [with T = char]", "CTable<T>::operator>"},
        {"Cooperator* ns::operator_set::Get(int)", "ns::operator_set::Get"},
        {"CKey::operator bool() const", "CKey::operator bool"},
        {"void {anonymous}::Helper()", "{anonymous}::Helper"},
        {"void (anonymous namespace)::Helper(int)", "(anonymous namespace)::Helper"},
        {"top level", "level"},
        {"", ""},
    };
    for (const Row& r : rows) EXPECT_STREQ(KxLogFunctionName(r.pretty).c_str(), r.name) << r.pretty;
    EXPECT_TRUE(KxLogFunctionName(nullptr).IsEmpty());
    Widget w;
    w.Method(1);
    EXPECT_EQ(w.name, "{anonymous}::Widget::Method");
}

TEST(LogTag, ExecutableProcessAndThread) {
    std::string tag = GetLogTag().c_str();
    std::string want = " kxlib_tests[" + std::to_string(getpid()) + "[" + std::to_string(gettid()) + "]]";
    EXPECT_EQ(tag, want);
    std::string other;
    std::thread([&] { other = GetLogTag().c_str(); }).join();
    EXPECT_NE(other, tag);
    EXPECT_EQ(U8(GetWndLogPrefix()), " - kxlib_tests " + std::to_string(getpid()));
}

TEST(UdpLogLink, GreetingAndSilence) {
    CKxUdpLogLink link(From("127.0.0.1", 9087), true);
    // The first pass waits 10 ms; silence then sends a hello and clears the
    // flag taken from the bound-port table.
    EXPECT_EQ(link.WaitMs(), 10);
    EXPECT_TRUE(link.OnSilence());
    EXPECT_FALSE(link.IsConnected());
    EXPECT_EQ(link.WaitMs(), 3000);
    EXPECT_TRUE(link.OnSilence());  // still no viewer: a hello every pass

    // A viewer acks from port 40000: records go there from now on.
    link.OnDatagram(U32(KX_UDPLOG_ACK).data(), 4, From("127.0.0.1", 40000));
    EXPECT_TRUE(link.IsConnected());
    EXPECT_EQ(ntohs(link.GetViewer().sin_port), 40000);
    EXPECT_EQ(link.GetMissCount(), 0);
    // Silent passes: hellos from the third on, gone after the fifth.
    struct Pass {
        bool hello;
        bool connected;
    };
    static const Pass passes[] = {{false, true}, {false, true}, {true, true}, {true, true}, {true, false}};
    for (const Pass& p : passes) {
        EXPECT_EQ(link.OnSilence(), p.hello);
        EXPECT_EQ(link.IsConnected(), p.connected);
        EXPECT_EQ(link.WaitMs(), 3000);
    }
}

TEST(UdpLogLink, AckByeAndWhatIsIgnored) {
    CKxUdpLogLink link(From("127.0.0.1", 9087), false);
    const sockaddr_in viewer = From("127.0.0.1", 40000);
    link.OnDatagram(U32(KX_UDPLOG_ACK).data(), 4, viewer);
    ASSERT_TRUE(link.IsConnected());
    link.OnSilence();
    // A bye stops records at once; a later ack restarts them.
    link.OnDatagram(U32(KX_UDPLOG_BYE).data(), 4, viewer);
    EXPECT_FALSE(link.IsConnected());
    EXPECT_EQ(link.GetMissCount(), 0);
    link.OnDatagram(U32(KX_UDPLOG_ACK).data(), 4, From("127.0.0.2", 40001));
    EXPECT_TRUE(link.IsConnected());
    EXPECT_EQ(link.GetViewer().sin_addr.s_addr, inet_addr("127.0.0.2"));
    link.OnSilence();
    ASSERT_EQ(link.GetMissCount(), 1);

    // None of these changes anything: the viewer, the flag and the count stay.
    struct Row {
        std::string data;
        sockaddr_in from;
    };
    const Row rows[] = {
        {U32(KX_UDPLOG_ACK), From("192.0.2.2", 40002)},  // an ack from outside loopback
        {U32(KX_UDPLOG_BYE), From("10.0.0.1", 40000)},   // a bye from outside loopback
        {U32(KX_UDPLOG_ACK), From("0.0.0.0", 40000)},
        {U32(KX_UDPLOG_ACK).substr(0, 3), From("127.0.0.1", 40003)},  // too short
        {U32(KX_UDPLOG_HELLO), From("127.0.0.1", 40004)},
        {U32(0x12345678) + "tail", From("127.0.0.1", 40005)},
    };
    for (const Row& r : rows) {
        link.OnDatagram(r.data.data(), static_cast<int>(r.data.size()), r.from);
        EXPECT_TRUE(link.IsConnected());
        EXPECT_EQ(link.GetViewer().sin_addr.s_addr, inet_addr("127.0.0.2"));
        EXPECT_EQ(ntohs(link.GetViewer().sin_port), 40001);
        EXPECT_EQ(link.GetMissCount(), 1);
    }
}

TEST(UdpLog, HelloAckRecordsAndBye) {
    FakeViewer greeter;  // where hellos go
    FakeViewer viewer;   // acks from another port
    CKxUdpLog log(greeter.Port());
    // The viewer's port was bound when the logger started.
    EXPECT_TRUE(log.IsConnected());

    sockaddr_in logger{};
    EXPECT_EQ(greeter.Next(&logger), U32(KX_UDPLOG_HELLO));
    // The logger listens on loopback only.
    EXPECT_EQ(log.GetSocketAddr().sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(logger.sin_port, log.GetSocketAddr().sin_port);

    viewer.Send(logger, KX_UDPLOG_ACK);
    ASSERT_TRUE(Eventually([&] { return log.GetViewerAddr().sin_port == htons(viewer.Port()); }));
    ASSERT_TRUE(log.IsConnected());

    // Records go to the port the ack came from, in the byte-buffer form.
    const std::string lines[] = {"plain line", "", "\xE4\xB8\xAD\xE6\x96\x87 text", std::string(3000, 'x')};
    for (const std::string& line : lines) {
        ASSERT_TRUE(log.Write(line.c_str()));
        std::string rec = viewer.NextRecord();
        EXPECT_EQ(rec, Record(line));
        EXPECT_EQ(rec.size(), line.size() + 6);
    }

    viewer.Send(logger, KX_UDPLOG_BYE);
    ASSERT_TRUE(Eventually([&] { return !log.IsConnected(); }));
    EXPECT_FALSE(log.Write("after bye"));

    viewer.Send(logger, KX_UDPLOG_ACK);
    ASSERT_TRUE(Eventually([&] { return log.IsConnected(); }));
    ASSERT_TRUE(log.Write("again"));
    EXPECT_EQ(viewer.NextRecord(), Record("again"));
}

TEST(UdpLog, AFormattedLineCarriesPlaceAndTag) {
    FakeViewer viewer;
    CKxUdpLog log(viewer.Port(), htonl(INADDR_LOOPBACK), EmptyTable().c_str());
    sockaddr_in logger{};
    ASSERT_EQ(viewer.Next(&logger), U32(KX_UDPLOG_HELLO));
    viewer.Send(logger, KX_UDPLOG_ACK);
    ASSERT_TRUE(Eventually([&] { return log.IsConnected(); }));
    log.WriteFormat("void CNodeConnection::OnCmd(int)", 120, "cmd %d from %s, %I64d bytes", 7, "node",
                    static_cast<int64_t>(1) << 40);
    std::string want = "cmd 7 from node, 1099511627776 bytes\t\tCNodeConnection::OnCmd(120)" +
                       std::string(GetLogTag().c_str());
    EXPECT_EQ(viewer.NextRecord(), Record(want));
}

TEST(UdpLog, NothingBoundAtStartMeansNothingSent) {
    CUdpSocket closed;
    ASSERT_TRUE(closed.Create(MakeSockAddr("127.0.0.1", 0)));
    uint16_t port = ntohs(closed.LocalAddress().sin_port);
    closed.Close();
    CKxUdpLog log(port);
    EXPECT_FALSE(log.IsConnected());
    EXPECT_FALSE(log.Write("nobody listens"));
    // The table path is the only source of the first answer.
    std::string table = std::string(testing::TempDir()) + "udp_one." + std::to_string(getpid());
    char hex[8];
    snprintf(hex, sizeof hex, "%04X", port);
    auto tableOf = [&](unsigned uid) {
        std::ofstream(table) << "  sl  local_address\n   7: 0100007F:" << hex
                             << " 00000000:0000 07 00000000:00000000 00:00000000 00000000 " << uid
                             << "        0 1 2 0000000000000000 0\n";
    };
    tableOf(geteuid());
    CKxUdpLog listed(port, htonl(INADDR_LOOPBACK), table.c_str());
    EXPECT_TRUE(listed.IsConnected());
    // A port held by another user's socket is no viewer of ours.
    tableOf(geteuid() == 4242 ? 4343 : 4242);
    CKxUdpLog foreign(port, htonl(INADDR_LOOPBACK), table.c_str());
    EXPECT_FALSE(foreign.IsConnected());
}

namespace {

// A UDP socket on 127.0.0.1 in a child running as user nobody: it sends an
// ack to `logger` (unless its port is 0), then, once told the parent is
// done, counts the records (not hellos) it got.
struct StrangerViewer {
    sockaddr_in logger{};
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    int pid = -1;

    static int Body(void* ctx) {
        auto* self = static_cast<StrangerViewer*>(ctx);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 99;
        CUdpSocket sock;
        if (!sock.Create(MakeSockAddr("127.0.0.1", 0))) return 98;
        const uint16_t port = ntohs(sock.LocalAddress().sin_port);
        if (write(self->fromChild[1], &port, sizeof port) != sizeof port) return 97;
        if (self->logger.sin_port != 0) sock.SendTo(self->logger, U32(KX_UDPLOG_ACK).data(), 4);
        char done = 0;
        if (read(self->toChild[0], &done, 1) != 1) return 96;
        // Whatever the parent sent before saying so is queued by now.
        int records = 0;
        char buf[4096];
        sockaddr_in from{};
        int n;
        while ((n = sock.RecvFrom(buf, sizeof buf, &from, 100)) > 0) {
            if (n >= 4 && std::string(buf, 4) == U32(KX_UDPLOG_RECORD)) ++records;
        }
        return records > 90 ? 90 : records;
    }
    // Starts the child; its port, or 0.
    uint16_t Start() {
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return 0;
        pid = ForkRunning(&Body, this);
        uint16_t port = 0;
        if (read(fromChild[0], &port, sizeof port) != sizeof port) return 0;
        return port;
    }
    // Tells the child the parent is done; its exit code (records received).
    int Finish() {
        char done = 1;
        EXPECT_EQ(write(toChild[1], &done, 1), 1);
        int code = WaitChild(pid);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
        return code;
    }
};

}  // namespace

TEST(UdpLog, AnotherUsersSocketIsNoViewer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a viewer as another user";
    FakeViewer greeter;
    CKxUdpLog log(greeter.Port(), htonl(INADDR_LOOPBACK), EmptyTable().c_str());
    StrangerViewer stranger;
    ASSERT_EQ(greeter.Next(&stranger.logger), U32(KX_UDPLOG_HELLO));
    const int before = log.GetReceivedCount();
    ASSERT_NE(stranger.Start(), 0);
    // The stranger's ack is taken in and ignored: no line reaches it.
    ASSERT_TRUE(Eventually([&] { return log.GetReceivedCount() > before; }));
    for (int i = 0; i < 20; ++i) log.Write("a line of the tunnel");
    EXPECT_FALSE(log.IsConnected());
    EXPECT_EQ(log.GetViewerAddr().sin_port, htons(greeter.Port()));
    EXPECT_EQ(stranger.Finish(), 0);
    // The same ack from a socket of ours connects.
    greeter.Send(stranger.logger, KX_UDPLOG_ACK);
    ASSERT_TRUE(Eventually([&] { return log.IsConnected(); }));

    // Nor does a port that another user's socket holds count as a viewer
    // that is there from the start.
    StrangerViewer holder;
    const uint16_t port = holder.Start();
    ASSERT_NE(port, 0);
    CKxUdpLog held(port);
    EXPECT_FALSE(held.IsConnected());
    EXPECT_FALSE(held.Write("not for another user"));
    EXPECT_EQ(holder.Finish(), 0);
}

TEST(UdpLog, AnAckFromOutsideLoopbackIsIgnored) {
    std::string outside = NonLoopbackAddress();
    if (outside.empty()) GTEST_SKIP() << "no IPv4 address outside 127.0.0.0/8 on this machine";
    FakeViewer greeter;
    CKxUdpLog log(greeter.Port(), htonl(INADDR_LOOPBACK), EmptyTable().c_str());
    sockaddr_in logger{};
    ASSERT_EQ(greeter.Next(&logger), U32(KX_UDPLOG_HELLO));
    ASSERT_TRUE(Eventually([&] { return !log.IsConnected(); }));

    // A local process can send from the machine's own outside address; the
    // logger takes the datagram in and ignores it.
    FakeViewer stranger(outside.c_str());
    int before = log.GetReceivedCount();
    stranger.Send(logger, KX_UDPLOG_ACK);
    ASSERT_TRUE(Eventually([&] { return log.GetReceivedCount() > before; }));
    EXPECT_FALSE(log.IsConnected());
    EXPECT_EQ(log.GetViewerAddr().sin_port, htons(greeter.Port()));

    // The same ack from loopback connects.
    greeter.Send(logger, KX_UDPLOG_ACK);
    ASSERT_TRUE(Eventually([&] { return log.IsConnected(); }));
    // And a bye from outside does not stop the log.
    before = log.GetReceivedCount();
    stranger.Send(logger, KX_UDPLOG_BYE);
    ASSERT_TRUE(Eventually([&] { return log.GetReceivedCount() > before; }));
    EXPECT_TRUE(log.IsConnected());
}

TEST(UdpLog, StopsAndJoinsPromptly) {
    // Each logger is mid-wait when destroyed; the wake ends it at once, and
    // the sanitizer builds see nothing touch a destroyed logger.
    for (int i = 0; i < 20; ++i) {
        CKxUdpLog log(1, htonl(INADDR_LOOPBACK), EmptyTable().c_str());
        EXPECT_FALSE(log.Write("x"));
    }
}

TEST(UdpLog, MacroFormatsOnlyForAConnectedLogger) {
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    KXLOG("value %d", arg());
    CKxUdpLog* log = CKxUdpLog::IfConnected();
    EXPECT_EQ(evaluated, log ? 1 : 0);
    KXLOG("no arguments");
}

namespace {

// A fake log window listening in its own folder.
struct FakeWindow {
    std::string dir;
    int listener = -1;
    int peer = -1;
    FakeWindow() {
        dir = std::string(testing::TempDir()) + "wnd_" + std::to_string(getpid()) + "/";
        mkdir(dir.c_str(), 0700);
        EXPECT_EQ(plat::EndpointListen(dir, "wnd", &listener), 0);
    }
    ~FakeWindow() {
        plat::EndpointClose(peer);
        plat::EndpointClose(listener);
    }
    void Accept() { ASSERT_EQ(plat::EndpointAccept(listener, &peer), 0); }
    std::string Next() {
        char buf[4096];
        long n = plat::EndpointRecv(peer, buf, sizeof buf, 10000);
        return n > 0 ? std::string(buf, n) : std::string();
    }
};

std::string WndMessage(const std::u16string& line) {
    std::string m = U32(kx::kWndLogCopyData) + U32(static_cast<uint32_t>(getpid()));
    for (char16_t c : line) {
        m += static_cast<char>(c & 0xFF);
        m += static_cast<char>(c >> 8);
    }
    return m;
}

}  // namespace

TEST(WndLog, LinesGoToTheWindowUntilItCloses) {
    FakeWindow window;
    CKxWndLog log(window.dir, "wnd");
    ASSERT_TRUE(log.HasWindow());
    window.Accept();
    log.WriteLog(u"h\u00e9llo \u4e2d");
    EXPECT_EQ(window.Next(), WndMessage(u"h\u00e9llo \u4e2d"));
    log.WriteFormat("void CqelRoute::AddRoute(int)", u"route %d via %s", 3, u"tun0");
    std::u16string want = u"route 3 via tun0CqelRoute::AddRoute";
    want += GetWndLogPrefix().c_str();
    EXPECT_EQ(window.Next(), WndMessage(want));

    // The window closes: the next line finds that out, later ones are not sent.
    plat::EndpointClose(window.peer);
    window.peer = -1;
    log.WriteLog(u"into the void");
    EXPECT_FALSE(log.HasWindow());
    log.WriteLog(u"not sent");
}

TEST(WndLog, NoWindowNoLines) {
    FakeWindow window;
    CKxWndLog absent(window.dir, "other-name");
    EXPECT_FALSE(absent.HasWindow());
    absent.WriteLog(u"dropped");
    unsetenv("XDG_RUNTIME_DIR");
    CKxWndLog noFolder;
    EXPECT_FALSE(noFolder.HasWindow());
    KXWNDLOG(u"nothing %d", 1);
}

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The UTF-16LE file body (after the BOM) as UTF-8.
std::string Utf16Body(const std::string& bytes) {
    std::u16string w;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        w += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
    return KxWideToUtf8(w.c_str()).c_str();
}

std::string FreshLogDir(const char* tag) {
    std::string d = std::string(testing::TempDir()) + "logfile_" + tag + "_" + std::to_string(getpid()) + "/";
    mkdir(d.c_str(), 0700);
    unlink((d + "log.txt").c_str());
    return d;
}

size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Run as a user the permissions bind (root ignores them).
int AppendToReadOnlyLog(void* ctx) {
    const std::string& d = *static_cast<std::string*>(ctx);
    std::string dir = d + "ro/";
    if (mkdir(dir.c_str(), 0755) != 0) return 10;
    CKxStringW place = KxUtf8ToWide(dir.c_str());
    if (WriteLogFileW(u"before", place.c_str()) != 1) return 11;
    if (chmod((dir + "log.txt").c_str(), 0444) != 0) return 12;
    if (access((dir + "log.txt").c_str(), W_OK) == 0) return 13;  // really read-only for us
    // A read-only log file is made writable once, as every file opened for
    // writing is, and the line still goes in.
    if (WriteLogFileW(u"after", place.c_str()) != 1) return 1;
    std::string body = Utf16Body(ReadAll(dir + "log.txt"));
    if (body.find(") before\r\n") == std::string::npos) return 2;
    if (body.size() < 7 || body.substr(body.size() - 7) != "after\r\n") return 3;
    return 0;
}

}  // namespace

TEST(LogFile, BomOnceThenLines) {
    std::string dir = FreshLogDir("bom");
    CKxStringW place = KxUtf8ToWide(dir.c_str());
    ASSERT_EQ(WriteLogFileW(u"first line", place.c_str()), 1);
    std::string bytes = ReadAll(dir + "log.txt");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::string tid = std::to_string(gettid()), pid = std::to_string(getpid());
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )" + pid + R"(\()" + tid + R"(\) )");
    std::string body = Utf16Body(bytes);
    EXPECT_TRUE(std::regex_search(body, line)) << body;
    EXPECT_EQ(body.substr(24), pid + "(" + tid + ") first line\r\n");

    ASSERT_EQ(WriteLogFileA("second \xC3\xBC", place.c_str()), 1);
    bytes = ReadAll(dir + "log.txt");
    EXPECT_EQ(Count(bytes, "\xFF\xFE"), 1u);  // no second mark
    body = Utf16Body(bytes);
    EXPECT_NE(body.find(") first line\r\n"), std::string::npos);
    const std::string last = ") second \xC3\xBC\r\n";
    EXPECT_EQ(body.substr(body.size() - last.size()), last);
    EXPECT_EQ(Count(body, "\r\n"), 2u);
}

TEST(LogFile, PlacesAndFailures) {
    std::string dir = FreshLogDir("fail");
    CKxStringW place = KxUtf8ToWide(dir.c_str());
    EXPECT_EQ(WriteLogFileW(nullptr, place.c_str()), 0);
    EXPECT_EQ(WriteLogFileA(nullptr, place.c_str()), 0);
    EXPECT_TRUE(ReadAll(dir + "log.txt").empty());  // nothing was made
    // A folder where no file can be made.
    EXPECT_EQ(WriteLogFileW(u"x", u"/proc/"), 0);
    // A place that is not a folder is a file name beside the executable.
    std::string name = "log_place_" + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(WriteLogFileW(u"named", KxUtf8ToWide(name.c_str()).c_str()), 1);
    std::string beside = std::string(KxWideToUtf8(GetExeDir().c_str()).c_str()) + name;
    EXPECT_EQ(ReadAll(beside).substr(0, 2), "\xFF\xFE");
    unlink(beside.c_str());
}

TEST(LogFile, AReadOnlyLogFileStillTakesTheLine) {
    KxTestDir dir;
    std::string d = dir.path();
    EXPECT_EQ(RunUnprivileged(AppendToReadOnlyLog, &d), 0);
}

TEST(LogFile, ProcessesAndThreadsNeverLoseLines) {
    std::string dir = FreshLogDir("many");
    CKxStringW place = KxUtf8ToWide(dir.c_str());
    constexpr int kLines = 1000;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kLines; ++i) WriteLogFileW(u"from the child", place.c_str());
        _exit(0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kLines / 2; ++i) WriteLogFileW(u"from a thread", place.c_str());
        });
    for (auto& t : threads) t.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string bytes = ReadAll(dir + "log.txt");
    EXPECT_EQ(Count(bytes, "\xFF\xFE"), 1u);
    std::string body = Utf16Body(bytes);
    EXPECT_EQ(Count(body, ") from the child\r\n"), static_cast<size_t>(kLines));
    EXPECT_EQ(Count(body, ") from a thread\r\n"), static_cast<size_t>(kLines));
    EXPECT_EQ(Count(body, "\r\n"), static_cast<size_t>(2 * kLines));
}
