// The HTTP and HTTPS client against the test web server, plain and TLS: the
// request on the wire, the response framings, the time-outs, the
// certificate checks, and a second TLS stack (web_peer.py) as the server.
#include <fcntl.h>
#include <mbedtls/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kxLib/kxHttp.h"
#include "plat/clock.h"
#include "plat/socket.h"
#include "tests/peer/testCa.h"
#include "tests/peer/webPeer.h"

// Drives the HTTP and HTTPS client against servers that answer well, badly, slowly or not at all,
// and checks both what the client returns and what the server recorded. Most tests fill a
// WebBehaviour, start a server through the fixture's Serve, describe the request in a Call and
// hand it to RunCall, which times it and guards against hangs. The fixture sets the client's CA
// file before each test and resets it afterwards, so a test may point it elsewhere. The last two
// tests talk to a server in a separate process, which PeerProcess starts, reads the first line of
// and ends.
extern char** environ;

namespace peer {
namespace {

// A call that has not returned after this long counts as a hang.
constexpr int kWatchdogMs = 20000;

// The result is a file name prefix, not a directory: callers append a name such as "ca.pem". The
// process id keeps test programs that run at the same time from overwriting each other's files.
std::string TestDir() {
    return std::string(testing::TempDir()) + "velmio_web_" + std::to_string(getpid()) + "_";
}

std::string Text(const CKxStringW& s) {
    return KxWideToUtf8(s.c_str(), s.GetLength()).c_str();
}

std::string Body(const CKxMemBuffer& b) {
    // Built from pointer and size, so a zero byte in the body would not cut it short.
    return std::string(reinterpret_cast<const char*>(b.GetData()), static_cast<size_t>(b.GetSize()));
}

struct Outcome {
    bool ok = false;
    std::string body;
    std::string error;
    // Time spent in the client call alone, without the thread start or the conversions.
    int64_t ms = 0;
};

struct Call {
    bool bTls = false;
    std::string url;  // "%d" in it becomes the port
    std::u16string body = u"a=1";
    // Reaches the wire with bTls set, as HttpPost is called without it. Each line must bring its
    // own "\r\n".
    std::string extraHeaders;
    int connectMs = 5000;
    int recvMs = 5000;
    int sendMs = 5000;
};

// Runs one request on a thread of its own; a call that hangs stops the
// server (which ends its connections) and fails the test.
Outcome RunCall(const Call& c, uint16_t port, WebServer* server = nullptr) {
    // The default host is "localhost" because the fixture's default certificate is the one for
    // that name.
    std::string url = c.url.empty() ? std::string(c.bTls ? "https" : "http") + "://localhost:%d/t" : c.url;
    size_t at = url.find("%d");
    if (at != std::string::npos) url.replace(at, 2, std::to_string(port));
    // Captures copies, so the thread does not depend on the caller's Call or on the local url.
    auto run = [c, url] {
        Outcome o;
        CKxMemBuffer response;
        CKxStringW error;
        CKxStringW wurl(url.c_str());
        CKxStringW body(c.body.c_str());
        int64_t t0 = plat::MonotonicMs();
        o.ok = c.bTls ? HttpsPost(wurl, body, response, error, CKxStringA(c.extraHeaders.c_str()),
                                  c.connectMs, c.recvMs, c.sendMs)
                      : HttpPost(wurl, body, response, error, c.connectMs, c.recvMs, c.sendMs);
        o.ms = plat::MonotonicMs() - t0;
        o.body = Body(response);
        o.error = Text(error);
        return o;
    };
    std::future<Outcome> f = std::async(std::launch::async, run);
    if (f.wait_for(std::chrono::milliseconds(kWatchdogMs)) != std::future_status::ready) {
        ADD_FAILURE() << "the request hung";
        // Stopping the server closes the connection, which lets a client stuck in a read return,
        // so that the get below can finish.
        if (server) server->Stop();
    }
    // Blocks until the call returns. Without a server to stop, a hanging call is reported above
    // but still waited for here.
    return f.get();
}

// A TCP listener on 127.0.0.1 that never accepts; its address into *at.
// -1 on failure.
int LoopbackListener(int backlog, sockaddr_in* at) {
    int l = -1;
    if (plat::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) != 0) return -1;
    *at = sockaddr_in{};
    at->sin_family = AF_INET;
    at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bind sees port 0 and takes a free one; LocalAddress then puts the real port into the
    // caller's structure.
    if (plat::Bind(l, *at) != 0 || plat::Listen(l, backlog) != 0 || plat::LocalAddress(l, at) != 0) {
        plat::CloseSocket(l);
        return -1;
    }
    return l;
}

// The test CA and the certificate files, written once per test program.
class WebTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const TestPki& pki = GetTestPki();
        s_caFile = WriteTestFile(TestDir(), "ca.pem", pki.caPem);
        ASSERT_FALSE(s_caFile.empty());
    }
    // Set anew for each test because some tests change the CA file themselves.
    void SetUp() override { SetHttpsCaFile(s_caFile.c_str()); }
    void TearDown() override { SetHttpsCaFile(nullptr); }

    std::unique_ptr<WebServer> Serve(bool bTls, const WebBehaviour& b, const TestCert* leaf = nullptr) {
        // leaf counts only with bTls; when it is null the "localhost" certificate is used. The
        // server keeps the pointer, so a leaf passed in must outlive it.
        auto s = std::make_unique<WebServer>(bTls ? (leaf ? leaf : &GetTestPki().localhost) : nullptr);
        s->SetBehaviour(b);
        // A failed start is recorded but the server is still returned. Its destructor stops it
        // when the caller's pointer goes out of scope.
        EXPECT_TRUE(s->Start());
        return s;
    }

    static std::string s_caFile;
};

std::string WebTest::s_caFile;

TEST_F(WebTest, TheRequestOnTheWire) {
    for (bool bTls : {false, true}) {
        SCOPED_TRACE(bTls ? "TLS" : "plain");
        WebBehaviour b;
        b.reply = ReplyWithLength("ok");
        auto server = Serve(bTls, b);
        Call c;
        c.bTls = bTls;
        c.url = std::string(bTls ? "https" : "http") + "://localhost:%d/index.php/get_nodes?a=1";
        // The 22 bytes are 17 for "version=1.0&name=" and 5 for the rest, since each accented
        // letter takes two bytes and the "t" one. Counting characters would give 20.
        c.body = u"version=1.0&name=\u00e9t\u00e9";  // 22 UTF-8 bytes
        // The plain call has no way to pass extra headers, so there the expected text below gets
        // an empty string in their place.
        if (bTls) c.extraHeaders = "X-One: 1\r\nX-Two: 2\r\n";
        Outcome o = RunCall(c, server->GetPort(), server.get());
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.body, "ok");
        std::vector<std::string> reqs = server->GetRequests();
        ASSERT_EQ(reqs.size(), 1u);
        std::string want =
            "POST /index.php/get_nodes?a=1 HTTP/1.1\r\n"
            "Content-Type: application/x-www-form-urlencoded;\r\n" +
            c.extraHeaders +
            "Accept: */*\r\n"
            "User-Agent: kxhttp\r\n"
            "Host: localhost\r\n"
            "Content-Length: 22\r\n"
            "Connection: keep-alive\r\n"
            "Cache-Control: no-cache\r\n"
            "\r\n"
            "version=1.0&name=\xc3\xa9t\xc3\xa9";
        // Compares the whole request, so the order of the headers and their exact spelling count
        // too.
        EXPECT_EQ(reqs[0], want);
    }
}

TEST_F(WebTest, ALargeBodyArrivesWholeInPieces) {
    for (bool bTls : {false, true}) {
        SCOPED_TRACE(bTls ? "TLS" : "plain");
        WebBehaviour b;
        b.reply = ReplyWithLength("ok");
        auto server = Serve(bTls, b);
        Call c;
        c.bTls = bTls;
        c.body.clear();
        // The server reads at most 16384 bytes at a time, so this takes at least 13 reads. As 26
        // does not divide 16384, a lost or repeated block of that size would shift the letters and
        // show up.
        for (int i = 0; i < 200000; ++i) c.body += static_cast<char16_t>(u'a' + i % 26);
        Outcome o = RunCall(c, server->GetPort(), server.get());
        ASSERT_TRUE(o.ok) << o.error;
        std::vector<std::string> reqs = server->GetRequests();
        ASSERT_EQ(reqs.size(), 1u);
        size_t end = reqs[0].find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        // Searching with the CRLF on both sides matches the complete header line, not a longer
        // number that begins the same way.
        EXPECT_NE(reqs[0].substr(0, end).find("\r\nContent-Length: 200000\r\n"), std::string::npos);
        std::string body = reqs[0].substr(end + 4);
        ASSERT_EQ(body.size(), 200000u);
        // Compared byte by byte so that a failure names the first wrong position instead of
        // printing 200000 characters.
        for (size_t i = 0; i < body.size(); ++i)
            if (body[i] != static_cast<char>('a' + i % 26)) FAIL() << "byte " << i;
    }
}

struct FramingRow {
    const char* name;
    std::string reply;
    bool ok;
    // Compared when ok is true; for a failing row it is left empty and not looked at.
    std::string body;
    bool bKeepOpen = false;  // and no receive time-out
};

TEST_F(WebTest, FramingOverPlainAndTlsWholeAndByteByByte) {
    const std::string kTe = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Rows without bKeepOpen have the server close after the reply, which "read to the close"
    // depends on. Rows with it must find the end from the framing alone: in "chunked wins", a
    // client that believed the length of 50 would wait for bytes that do not come.
    const FramingRow rows[] = {
        {"length 0", ReplyWithLength(""), true, ""},
        {"length 10", ReplyWithLength("0123456789"), true, "0123456789"},
        {"close before the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", false, ""},
        {"announced length, no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, ""},
        {"one chunk", kTe + "4\r\nabcd\r\n0\r\n\r\n", true, "abcd"},
        {"chunk extension", kTe + "4;x=y\r\nabcd\r\n0\r\n\r\n", true, "abcd"},
        {"several chunks", ReplyChunked("the quick brown fox", {3, 1, 7}), true, "the quick brown fox"},
        {"truncated chunked", kTe + "4\r\nabcd\r\n", false, ""},
        {"chunked on a connection kept open", ReplyChunked("kept open", {4}), true, "kept open", true},
        {"read to the close", ReplyToClose("to the end"), true, "to the end"},
        {"lower-case header", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", true, "abc", true},
        {"chunked wins",
         "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         true, "ab", true},
    };
    for (bool bTls : {false, true}) {
        // With a drip of 1 the reply goes out in one-byte writes, each a TLS record of its own
        // under TLS, so size lines and CRLFs can arrive split. The pause between pieces stays 0.
        for (int drip : {0, 1}) {
            for (const FramingRow& row : rows) {
                SCOPED_TRACE(std::string(row.name) + (bTls ? ", TLS" : ", plain") +
                             (drip ? ", dripping" : ""));
                WebBehaviour b;
                b.reply = row.reply;
                b.nDripBytes = drip;
                b.bKeepOpen = row.bKeepOpen;
                auto server = Serve(bTls, b);
                Call c;
                c.bTls = bTls;
                // With neither a close nor a time-out to end the read, a client that misses the
                // end of the body runs into the watchdog.
                if (row.bKeepOpen) c.recvMs = -1;
                Outcome o = RunCall(c, server->GetPort(), server.get());
                EXPECT_EQ(o.ok, row.ok) << o.error;
                if (row.ok) {
                    EXPECT_EQ(o.body, row.body);
                }
            }
        }
    }
}

TEST_F(WebTest, BadResponsesFailFastWithTheirText) {
    const std::string kCl = "HTTP/1.1 200 OK\r\nContent-Length: ";
    // The rows cover a header block above 64 KiB, lengths that are huge, negative or not a number,
    // and a chunk size of 48 bits. The length 4000000000 fits an unsigned 32-bit integer but not a
    // signed one.
    struct Row {
        const char* name;
        std::string reply;
        int padKiB;
        const char* error;
    } rows[] = {
        {"65 KiB header", ReplyWithLength("x"), 65, "Response header too large"},
        {"length 4000000000", kCl + "4000000000\r\n\r\n", 0, "Response too large"},
        {"length -1", kCl + "-1\r\n\r\n", 0, "Bad response header"},
        {"length abc", kCl + "abc\r\n\r\n", 0, "Bad response header"},
        {"chunk size FFFFFFFFFFFF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n",
         0, "Bad chunk"},
    };
    for (bool bTls : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (bTls ? ", TLS" : ", plain"));
            WebBehaviour b;
            b.reply = row.reply;
            b.nPadHeaderKiB = row.padKiB;
            b.bKeepOpen = true;  // only a fast failure returns
            auto server = Serve(bTls, b);
            Call c;
            c.bTls = bTls;
            c.recvMs = -1;
            Outcome o = RunCall(c, server->GetPort(), server.get());
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(o.error, row.error);
        }
    }
}

TEST_F(WebTest, AConnectToAListenerThatTakesNoOneTimesOut) {
    sockaddr_in at{};
    // On Linux a backlog of 0 still leaves room for one finished connection. The socket below
    // takes that place, and later connection attempts then get no answer.
    int l = LoopbackListener(0, &at);
    ASSERT_GE(l, 0);
    int queued = -1;
    ASSERT_EQ(plat::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &queued), 0);
    ASSERT_EQ(plat::ConnectTimeout(queued, at, 2000), 0);
    uint16_t port = ntohs(at.sin_port);
    for (bool bTls : {false, true}) {
        Call c;
        c.bTls = bTls;
        // Uses the address instead of the name because the expected error text quotes the host.
        c.url = std::string(bTls ? "https" : "http") + "://127.0.0.1:%d/";
        c.connectMs = 300;
        Outcome o = RunCall(c, port);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, "connect server fail!127.0.0.1:" + std::to_string(port) + "Time out:300");
        // The floor is 10 ms under the 300 ms time-out, to leave room for timer rounding. The
        // ceiling of 10000 ms only tells a time-out from a hang, so a slow machine does not fail
        // the test.
        EXPECT_GE(o.ms, 290);
        EXPECT_LT(o.ms, kWatchdogMs / 2);
    }
    // Held open until both rounds are done, as it is what keeps the queue full.
    plat::CloseSocket(queued);
    plat::CloseSocket(l);
}

TEST_F(WebTest, ReceiveAndHandshakeTimeOuts) {
    struct Row {
        const char* name;
        bool bTls;
        WebBehaviour b;
        int connectMs, recvMs;
        bool ok;
        const char* error;
    };
    WebBehaviour silent;
    silent.bSilent = true;
    WebBehaviour drip;
    drip.reply = ReplyWithLength("dripping slowly but surely");
    // The reply is 39 header bytes and 26 body bytes, 65 in all: 13 pieces of 5 with 12 pauses of
    // 20 ms, or about 240 ms. That stays well inside the 2000 ms receive time-out.
    drip.nDripBytes = 5;
    drip.nDripMs = 20;
    WebBehaviour late;
    late.reply = ReplyWithLength("late");
    late.nHeaderDelayMs = 100;
    WebBehaviour stall;
    stall.reply = ReplyToClose("part of it, then nothing");
    // Sends the header and "part of", then goes silent with the connection open. As the reply
    // announces no length, the client can learn of the trouble only through its receive time-out.
    stall.nStopAfterBodyBytes = 7;
    stall.bKeepOpen = true;
    // Each failing row sets one time-out to 300 ms and the other to 5000: the connect one for the
    // handshake, the receive one for the reads.
    const Row rows[] = {
        {"silent server, plain read", false, silent, 5000, 300, false, "Recv socket Error"},
        {"silent server, TLS handshake", true, silent, 300, 5000, false,
         "TLS handshake fail: SSL - The operation timed out"},
        {"dripping within the time-out, plain", false, drip, 5000, 2000, true, ""},
        {"dripping within the time-out, TLS", true, drip, 5000, 2000, true, ""},
        {"header after a delay", false, late, 5000, 2000, true, ""},
        {"stall in a body read to the close, plain", false, stall, 5000, 300, false, "Recv socket Error"},
        {"stall in a body read to the close, TLS", true, stall, 5000, 300, false,
         "SSL - The operation timed out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto server = Serve(row.bTls, row.b);
        Call c;
        c.bTls = row.bTls;
        c.connectMs = row.connectMs;
        c.recvMs = row.recvMs;
        Outcome o = RunCall(c, server->GetPort(), server.get());
        EXPECT_EQ(o.ok, row.ok) << o.error;
        // Checked for the successful rows as well, which must leave the error text empty.
        EXPECT_EQ(o.error, row.error);
        if (!row.ok) {
            EXPECT_GE(o.ms, 290);
            EXPECT_LT(o.ms, kWatchdogMs / 2);
        }
    }
}

TEST_F(WebTest, ATcpCloseInMidBodyFails) {
    for (bool bTls : {false, true}) {
        SCOPED_TRACE(bTls ? "TLS" : "plain");
        WebBehaviour b;
        b.reply = ReplyWithLength("a body that is cut short");
        // Sends 6 of the 24 announced bytes. Because the reply is cut short, the TLS server closes
        // without a close-notify, so both rounds end in a bare TCP close.
        b.nStopAfterBodyBytes = 6;
        auto server = Serve(bTls, b);
        Call c;
        c.bTls = bTls;
        Outcome o = RunCall(c, server->GetPort(), server.get());
        EXPECT_FALSE(o.ok);
        // The 6 bytes that did arrive must not be handed to the caller.
        EXPECT_EQ(o.body, "");
    }
}

TEST_F(WebTest, CertificatesAreChecked) {
    const TestPki& pki = GetTestPki();
    struct Row {
        const char* name;
        const TestCert* leaf;
        const char* host;
        // The exact verify result expected, so a second, unexpected flag fails the row too. 0
        // marks the row whose connection must succeed.
        uint32_t flags;
    } rows[] = {
        {"good leaf", &pki.localhost, "localhost", 0},
        {"wrong host", &pki.wrongHost, "localhost", MBEDTLS_X509_BADCERT_CN_MISMATCH},
        {"dotted address against a name", &pki.localhost, "127.0.0.1", MBEDTLS_X509_BADCERT_CN_MISMATCH},
        {"expired", &pki.expired, "localhost", MBEDTLS_X509_BADCERT_EXPIRED},
        {"second CA", &pki.otherCa, "localhost", MBEDTLS_X509_BADCERT_NOT_TRUSTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WebBehaviour b;
        b.reply = ReplyWithLength("secret");
        auto server = Serve(true, b, row.leaf);
        // Uses the client class directly because RunCall does not give access to the verify
        // result. There is no watchdog here; the 5000 ms time-outs limit the waiting.
        CKxHttps client;
        client.SetServer(CKxStringW(row.host), server->GetPort(), u"/");
        bool ok = client.Connect(5000, 5000, 5000);
        EXPECT_EQ(client.GetVerifyResult(), row.flags);
        if (row.flags == 0) {
            ASSERT_TRUE(ok) << Text(client.GetError());
            ASSERT_TRUE(client.Post(u"x=1"));
            const CKxHttpResponse& r = client.GetResponse();
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.GetBody()), r.GetBodySize()), "secret");
        } else {
            EXPECT_FALSE(ok);
            // rfind with position 0 tests whether the text starts with the prefix; what follows it
            // is not pinned down.
            EXPECT_EQ(Text(client.GetError()).rfind("Certificate verify fail: ", 0), 0u)
                << Text(client.GetError());
            // A rejected certificate must end the exchange before the request is sent.
            EXPECT_TRUE(server->GetRequests().empty());
        }
    }
}

TEST_F(WebTest, NoTrustedCaCertificatesMeansNoConnection) {
    sockaddr_in at{};
    // The backlog leaves room for a connection, so an attempt would be queued and make the
    // listener readable, although nothing accepts it.
    int l = LoopbackListener(8, &at);
    ASSERT_GE(l, 0);
    std::string empty = WriteTestFile(TestDir(), "empty.pem", "");
    std::string junk = WriteTestFile(TestDir(), "junk.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
    // Three ways to end up without a certificate: no file, an empty file, and a PEM block that is
    // cut off.
    for (const std::string& file : {TestDir() + "missing.pem", empty, junk}) {
        SCOPED_TRACE(file);
        SetHttpsCaFile(file.c_str());
        Call c;
        c.bTls = true;
        Outcome o = RunCall(c, ntohs(at.sin_port));
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, "No trusted CA certificates");
        // A result of 0 means that nothing connected within 100 ms, so the client gave up before
        // it opened a connection.
        EXPECT_EQ(plat::WaitReadable(l, 100), 0) << "a connection came";
    }
    plat::CloseSocket(l);
}

TEST_F(WebTest, TheDefaultCaFileLoads) {
    // Undoes what SetUp did, so the built-in path applies. The test needs a CA bundle installed
    // there on the machine it runs on.
    SetHttpsCaFile(nullptr);
    EXPECT_EQ(GetHttpsCaFile(), "/etc/ssl/certs/ca-certificates.crt");
    CKxHttps client;
    EXPECT_GE(client.GetCaCount(), 1);
}

// A server program run as a process, its first line of output read.
class PeerProcess {
public:
    ~PeerProcess() {
        // Covers a test that leaves early through a failed ASSERT. The check matters because kill
        // with -1 would signal every process the user is allowed to signal. Waiting afterwards
        // keeps a zombie from being left behind.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0) close(m_fd);
    }

    // Starts argv[0] (found on the search path) and returns its first line
    // without the newline; empty on failure.
    std::string Start(std::vector<std::string> all) {
        int p[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy made on descriptor 1 does
        // not inherit the flag, so the child's standard output stays connected.
        if (pipe2(p, O_CLOEXEC) != 0) return "";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        std::vector<char*> argv;
        // The pointers lead into the strings of the by-value parameter, which live until the
        // function returns and so outlast the spawn.
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int r = posix_spawnp(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // With the parent's copy of the write end closed, a child that exits early shows up as end
        // of file in the loop below, not as a wait for the full ten seconds.
        close(p[1]);
        m_fd = p[0];
        if (r != 0) {
            // The value is unspecified after a failed spawn; -1 keeps the destructor from
            // signalling it.
            m_pid = -1;
            return "";
        }
        std::string line;
        // One deadline for the whole line: the time left is worked out again for each byte, so
        // slow output cannot extend it.
        int64_t end = plat::MonotonicMs() + 10000;
        while (line.find('\n') == std::string::npos) {
            int64_t left = end - plat::MonotonicMs();
            if (left <= 0 || plat::WaitReadable(m_fd, static_cast<int>(left)) <= 0) return "";
            char c;
            // Reads single bytes so that nothing after the newline is taken from the pipe.
            if (read(m_fd, &c, 1) != 1) return "";
            line += c;
        }
        line.pop_back();
        return line;
    }

    // Asks it to stop and returns its exit status.
    int Stop() {
        kill(m_pid, SIGTERM);
        int status = -1;
        waitpid(m_pid, &status, 0);
        // The process has been reaped and its id may be used again, so the destructor must not
        // signal it.
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
};

TEST_F(WebTest, AgainstASecondTlsStack) {
    const TestPki& pki = GetTestPki();
    std::string cert = WriteTestFile(TestDir(), "leaf.pem", pki.localhost.certPem);
    std::string key = WriteTestFile(TestDir(), "leaf.key", pki.localhost.keyPem);
    PeerProcess py;
    std::string script = std::string(VELMIO_SOURCE_DIR) + "/tests/peer/web_peer.py";
    // The script's first line is its port number. If the start fails the line is empty, atoi gives
    // 0, and the check below reports it.
    uint16_t port =
        static_cast<uint16_t>(atoi(py.Start({"python3", script, "--cert", cert, "--key", key}).c_str()));
    ASSERT_NE(port, 0) << "web_peer.py did not start";
    for (const char* path : {"/length", "/chunked"}) {
        SCOPED_TRACE(path);
        Call c;
        c.bTls = true;
        c.url = std::string("https://localhost:%d") + path;
        c.body = u"version=1.0&trans_info=x";
        c.recvMs = -1;  // the chunked reply keeps its connection open
        Outcome o = RunCall(c, port);
        ASSERT_TRUE(o.ok) << o.error;
        // The script echoes the body it received with its size: 11 bytes for "version=1.0", 1 for
        // "&" and 12 for "trans_info=x" make 24.
        EXPECT_EQ(o.body, "got 24 bytes: version=1.0&trans_info=x");
    }
}

TEST_F(WebTest, TheServerAsAProgram) {
    std::string ca = TestDir() + "program_ca.pem";
    PeerProcess prog;
    std::string first =
        prog.Start({VELMIO_WEB_PEER_EXE, "--tls", "--ca-out", ca, "--body", "from a program", "--chunked"});
    const std::string kPrefix = "listening on 127.0.0.1:";
    // The program writes its CA file before it listens and prints this line, so once the line is
    // here the file can be loaded.
    ASSERT_EQ(first.rfind(kPrefix, 0), 0u) << first;
    // Replaces the CA from SetUp with the one the program wrote for its own certificates.
    SetHttpsCaFile(ca.c_str());
    Call c;
    c.bTls = true;
    Outcome o = RunCall(c, static_cast<uint16_t>(atoi(first.c_str() + kPrefix.size())));
    ASSERT_TRUE(o.ok) << o.error;
    // The program asks for chunks of 4096, so these 14 bytes arrive as one chunk with the size
    // "e".
    EXPECT_EQ(o.body, "from a program");
    int status = prog.Stop();
    // The program blocks SIGTERM and collects it with sigwait, then returns 0 from main. Death by
    // the signal itself would make WIFEXITED false and fail here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace peer
