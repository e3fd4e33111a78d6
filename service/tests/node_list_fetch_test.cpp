// The node-list fetch against the test web server, plain and TLS: the request
// byte for byte, the reply's decoding and what reaches the page, the curl
// fallback, and the time limits that keep a silent server from holding the
// fetch.
#include "service/NodeListFetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kxLib/kxConstants.h"
#include "kxLib/kxHttp.h"
#include "kxLib/kxJson.h"
#include "kxLib/tests/kxTestDir.h"
#include "proto/proCipher.h"
#include "service/ProcConfig.h"
#include "service/tests/svc_test_util.h"
#include "tests/peer/webPeer.h"

namespace {

using svctest::W;

// Printed by tests/reference/nodelist_ref.py: this JSON enciphered under the
// node-list key, in Base64.
const char kGoldenJson[] = R"({"ret":0,"list":[{"id":7,"ip":"10.1.2.3","area":"hk","name":"\u9999\u6e2f"}]})";
const char kGoldenReply[] =
    "7n+K2oxCfDkDRA34h3uCsRNWsB4YQykPZWCfsM7Y3ZuH4Yl3wqHdYTsikD4dkV9z6yjuB1xd06pk8ZOC1k5QxrAnrqF113n8A2fMw/"
    "0=";

std::string Base64(const std::string& in) {
    static const char kAbc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAbc[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += std::string{kAbc[v >> 18], kAbc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += std::string{kAbc[v >> 18], kAbc[(v >> 12) & 63], kAbc[(v >> 6) & 63], '='};
    }
    return out;
}

// A reply as the service makes one: the bytes enciphered under the node-list
// key, in Base64.
std::string MakeReply(std::string plain) {
    PRO_CIPHER c;
    PRO_CipherInit(&c, kx::kNodeListKey, PRO_BlockDefault);
    PRO_Encrypt(&c, plain.data(), static_cast<int>(plain.size()));
    return Base64(plain);
}

void Fill(CKxMemBuffer& b, const std::string& bytes) {
    ASSERT_EQ(b.SetSize(static_cast<int>(bytes.size())), 1);
    // An empty buffer may have no data at all: memcpy must not see its null.
    if (!bytes.empty()) memcpy(b.GetData(), bytes.data(), bytes.size());
}

struct Sent {
    int nCmd;
    std::string data;
};

// A page sender that keeps what it was given.
class RecordingPage {
public:
    NodeListSendFn Fn() {
        return [this](int nCmd, const void* p, int n) {
            std::lock_guard<std::mutex> l(m_lock);
            m_sent.push_back({nCmd, std::string(static_cast<const char*>(p), static_cast<size_t>(n))});
            return 1;
        };
    }
    std::vector<Sent> Get() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_sent;
    }

private:
    std::mutex m_lock;
    std::vector<Sent> m_sent;
};

class NodeListFetchTest : public testing::Test {
protected:
    void SetUp() override {
        // curl would go through a proxy the environment names; the tests talk
        // to loopback only.
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            unsetenv(v);
        product = dir / "product/";
        mkdir(product.c_str(), 0700);
        caFile = peer::WriteTestFile(dir.path(), "ca.pem", peer::GetTestPki().caPem);
        SetHttpsCaFile(caFile.c_str());
        procConfig = std::make_unique<CProcConfig>(W(product), W(product + "config/"), W(dir / "data/"));
        procConfig->SaveUserConfig("langs", "cn");
    }
    void TearDown() override { SetHttpsCaFile(nullptr); }

    // A server, plain or TLS with the localhost leaf (or the one given).
    std::unique_ptr<peer::WebServer> Serve(bool bTls, const peer::TestCert* leaf = nullptr) {
        auto s =
            std::make_unique<peer::WebServer>(bTls ? (leaf ? leaf : &peer::GetTestPki().localhost) : nullptr);
        EXPECT_TRUE(s->Start());
        return s;
    }
    void Answer(peer::WebServer& s, const std::string& body) {
        peer::WebBehaviour b;
        b.reply = peer::ReplyWithLength(body);
        s.SetBehaviour(b);
    }
    NodeListConfig Config(const peer::WebServer& s, bool bTls) {
        NodeListConfig c;
        c.strUrl = W((bTls ? "https" : "http") + std::string("://localhost:") + std::to_string(s.GetPort()) +
                     "/index.php/get_nodes");
        c.strProductDir = W(product);
        c.strLogPlace = W(dir.path());
        c.strFallbackProgram = W(dir / "no-such-program");
        c.pConfig = procConfig.get();
        c.fnSendToPage = page.Fn();
        return c;
    }
    // log.txt is UTF-16: its lines as ASCII text, "<missing>" for no file.
    std::string Log() {
        const std::string raw = ReadText(dir / "log.txt");
        if (raw == "<missing>") return raw;
        std::string text;
        for (size_t i = 2; i + 1 < raw.size(); i += 2) text += raw[i];
        return text;
    }

    KxTestDir dir;
    std::string product;
    std::string caFile;
    std::unique_ptr<CProcConfig> procConfig;
    RecordingPage page;
};

const bool kPlainAndTls[] = {false, true};

TEST(NodeListBody, ByteForByte) {
    struct Row {
        const char* channel;
        const char* langs;
        const char* body;
    };
    static const Row kRows[] = {
        {"default", "cn",
         "version=1.0&trans_info=0%2C6%2C0%2Cdefault%2C23.07.27.51%2C00-0000-00%2Ccn&context=test001"},
        {"default", "en",
         "version=1.0&trans_info=0%2C6%2C0%2Cdefault%2C23.07.27.51%2C00-0000-00%2Cen&context=test001"},
        {"a b&c", "",
         "version=1.0&trans_info=0%2C6%2C0%2Ca%20b%26c%2C23.07.27.51%2C00-0000-00%2C&context=test001"},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.channel);
        EXPECT_EQ(std::string(BuildNodeListBody(r.channel, r.langs).c_str()), r.body);
    }
}

TEST_F(NodeListFetchTest, RecordedPostIsTheRequestByteForByte) {
    for (bool bTls : kPlainAndTls) {
        for (const char* langs : {"cn", "en"}) {
            SCOPED_TRACE(std::string(bTls ? "tls " : "plain ") + langs);
            procConfig->SaveUserConfig("langs", langs);
            // A fresh reader of the fixture folder: the language comes from the stored file.
            CProcConfig fresh(W(product), W(product + "config/"), W(dir / "data/"));
            auto s = Serve(bTls);
            Answer(*s, MakeReply(R"({"ret":0})"));
            NodeListConfig c = Config(*s, bTls);
            c.pConfig = &fresh;
            EXPECT_EQ(FetchNodeList(c), NodeListResult::kSent);
            const std::string body = std::string(
                                         "version=1.0&trans_info=0%2C6%2C0%2Cdefault%2C23.07.27.51%2C00-"
                                         "0000-00%2C") +
                                     langs + "&context=test001";
            const std::string want =
                "POST /index.php/get_nodes HTTP/1.1\r\n"
                "Content-Type: application/x-www-form-urlencoded;\r\n"
                "Accept: */*\r\n"
                "User-Agent: kxhttp\r\n"
                "Host: localhost\r\n"
                "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "Connection: keep-alive\r\n"
                "Cache-Control: no-cache\r\n"
                "\r\n" +
                body;
            ASSERT_EQ(s->GetRequests().size(), 1u);
            EXPECT_EQ(s->GetRequests()[0], want);
        }
    }
}

TEST_F(NodeListFetchTest, GoldenReplyDecodesAndReachesThePageUnchanged) {
    CKxMemBuffer reply;
    Fill(reply, kGoldenReply);
    std::string json;
    ASSERT_TRUE(DecodeNodeListReply(reply, &json));
    EXPECT_EQ(json, kGoldenJson);
    EXPECT_EQ(MakeReply(kGoldenJson), kGoldenReply);

    auto s = Serve(true);
    Answer(*s, kGoldenReply);
    EXPECT_EQ(FetchNodeList(Config(*s, true)), NodeListResult::kSent);
    const auto sent = page.Get();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].nCmd, 134);
    EXPECT_EQ(sent[0].data, std::string(kGoldenJson) + '\0');
}

TEST_F(NodeListFetchTest, RepliesAndWhatThePageGets) {
    struct Row {
        const char* name;
        std::string reply;  // the HTTP body
        NodeListResult result;
        std::string toPage;   // 134's data; empty: no 134
        const char* logLine;  // in log.txt; null: no log file
    };
    const std::string ok = R"({"ret":0,"list":[1,2]})";
    const Row kRows[] = {
        {"ret 0", MakeReply(ok), NodeListResult::kSent, ok + '\0', nullptr},
        {"ret 0 as text", MakeReply(R"({"ret":"0"})"), NodeListResult::kSent,
         std::string(R"({"ret":"0"})") + '\0', nullptr},
        {"trailing NULs are cut", MakeReply(ok + std::string(3, '\0')), NodeListResult::kSent, ok + '\0',
         nullptr},
        {"blanks after the value stay", MakeReply(ok + " \r\n"), NodeListResult::kSent, ok + " \r\n" + '\0',
         nullptr},
        {"ret 1 busy", MakeReply(R"({"ret":1,"msg":"busy"})"), NodeListResult::kServiceError, "",
         "thread_get_nodes, error:busy"},
        {"not Base64", "%%%% this is not base64 %%%%", NodeListResult::kBadReply, "", nullptr},
        {"not JSON", MakeReply("ret=0&list=1"), NodeListResult::kBadReply, "", nullptr},
        {"script after the value", MakeReply(R"({"ret":0}); alert(1); ({)"), NodeListResult::kBadReply, "",
         nullptr},
        {"comment after the value",
         MakeReply("{\"ret\":0}//\xe2\x80\xa8"
                   "alert(1)"),
         NodeListResult::kBadReply, "", nullptr},
        {"embedded NUL", MakeReply(std::string("{\"ret\":0}\0x", 11)), NodeListResult::kBadReply, "",
         nullptr},
    };
    for (bool bTls : kPlainAndTls) {
        for (const Row& r : kRows) {
            SCOPED_TRACE(std::string(bTls ? "tls: " : "plain: ") + r.name);
            unlink((dir / "log.txt").c_str());
            RecordingPage rec;
            auto s = Serve(bTls);
            Answer(*s, r.reply);
            NodeListConfig c = Config(*s, bTls);
            c.fnSendToPage = rec.Fn();
            EXPECT_EQ(FetchNodeList(c), r.result);
            const auto sent = rec.Get();
            if (r.toPage.empty()) {
                EXPECT_TRUE(sent.empty());
            } else {
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].nCmd, 134);
                EXPECT_EQ(sent[0].data, r.toPage);
            }
            if (r.logLine) {
                EXPECT_NE(Log().find(r.logLine), std::string::npos) << Log();
            } else {
                EXPECT_EQ(Log(), "<missing>");
            }
        }
    }
}

TEST_F(NodeListFetchTest, FiveMiBListArrivesWholeInOne134) {
    std::string json = R"({"ret":0,"list":")" + std::string(5 << 20, 'n') + "\"}";
    auto s = Serve(true);
    Answer(*s, MakeReply(json));
    EXPECT_EQ(FetchNodeList(Config(*s, true)), NodeListResult::kSent);
    const auto sent = page.Get();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data.size(), json.size() + 1);
    EXPECT_TRUE(sent[0].data == json + '\0');
}

TEST_F(NodeListFetchTest, ListOverTheCommandLimitIsLoggedNotSent) {
    const std::string json = R"({"ret":0,"list":")" + std::string(1000, 'n') + "\"}";
    auto s = Serve(false);
    Answer(*s, MakeReply(json));
    NodeListConfig c = Config(*s, false);
    c.nMaxSendBytes = static_cast<int>(json.size());  // one byte short of the text and its NUL
    EXPECT_EQ(FetchNodeList(c), NodeListResult::kTooLarge);
    EXPECT_TRUE(page.Get().empty());
    EXPECT_NE(Log().find("over the command limit"), std::string::npos) << Log();
    c.nMaxSendBytes = static_cast<int>(json.size() + 1);
    EXPECT_EQ(FetchNodeList(c), NodeListResult::kSent);
}

TEST_F(NodeListFetchTest, FallbackGetsTheListWhenThePostIsAnsweredEmpty) {
    for (bool bTls : kPlainAndTls) {
        SCOPED_TRACE(bTls ? "tls" : "plain");
        RecordingPage rec;
        auto s = Serve(bTls);
        peer::WebBehaviour b;
        b.reply = peer::ReplyWithLength("");
        b.replyByMethod["GET"] = peer::ReplyWithLength(kGoldenReply);
        s->SetBehaviour(b);
        NodeListConfig c = Config(*s, bTls);
        c.strFallbackProgram = u"curl";
        c.fnSendToPage = rec.Fn();
        // A file left by an earlier fetch is not what is read.
        WriteText(product + "htpsn.hex", MakeReply(R"({"ret":0,"stale":1})"));
        EXPECT_EQ(FetchNodeList(c), NodeListResult::kSent);
        const auto reqs = s->GetRequests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].rfind("POST /index.php/get_nodes HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(reqs[1].rfind("GET /index.php/get_nodes HTTP/1.1\r\n", 0), 0u) << reqs[1];
        EXPECT_EQ(reqs[1].substr(reqs[1].size() - 4), "\r\n\r\n");  // no body
        const auto sent = rec.Get();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].data, std::string(kGoldenJson) + '\0');
    }
}

TEST_F(NodeListFetchTest, NothingWhenBothAreEmptyOrTheFallbackIsMissing) {
    auto s = Serve(false);
    Answer(*s, "");
    NodeListConfig c = Config(*s, false);
    c.strFallbackProgram = u"curl";
    EXPECT_EQ(FetchNodeList(c), NodeListResult::kNoReply);
    EXPECT_EQ(s->GetRequests().size(), 2u);  // the POST and curl's GET

    WriteText(product + "htpsn.hex", kGoldenReply);
    c.strFallbackProgram = W(dir / "no-such-program");
    EXPECT_EQ(FetchNodeList(c), NodeListResult::kNoReply);
    EXPECT_EQ(ReadText(product + "htpsn.hex"), "<missing>");  // deleted before the fallback ran
    EXPECT_TRUE(page.Get().empty());
}

TEST_F(NodeListFetchTest, FallbackArgumentsAndAFileOverTheLimitIsNotRead) {
    // Stands in for curl: keeps its arguments and writes a sparse file one
    // byte over 100 MiB where -o says.
    const std::string script = dir / "fake-curl";
    WriteText(script,
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                  dir.path() +
                  "args\"\n"
                  "while [ \"$1\" != -o ]; do shift; done\n"
                  "truncate -s 104857601 \"$2\"\n");
    chmod(script.c_str(), 0700);
    auto s = Serve(false);
    Answer(*s, "");
    NodeListConfig c = Config(*s, false);
    c.strFallbackProgram = W(script);
    EXPECT_EQ(FetchNodeList(c), NodeListResult::kNoReply);
    EXPECT_EQ(ReadText(dir / "args"), "--silent\n--max-time\n60\n--max-filesize\n104857600\n--cacert\n" +
                                          caFile + "\n-o\n" + product + "htpsn.hex\nhttp://localhost:" +
                                          std::to_string(s->GetPort()) + "/index.php/get_nodes\n");
    struct stat st {};
    ASSERT_EQ(stat((product + "htpsn.hex").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 104857601);
    EXPECT_TRUE(page.Get().empty());
}

TEST_F(NodeListFetchTest, WrongHostCertificateGivesNothingAlsoThroughCurl) {
    auto s = Serve(true, &peer::GetTestPki().wrongHost);
    Answer(*s, kGoldenReply);
    NodeListConfig c = Config(*s, true);
    c.strFallbackProgram = u"curl";
    EXPECT_EQ(FetchNodeList(c), NodeListResult::kNoReply);
    EXPECT_TRUE(page.Get().empty());
    EXPECT_TRUE(s->GetRequests().empty());
    EXPECT_EQ(s->GetAcceptCount(), 2);  // our client, then curl, both refused the server
}

TEST_F(NodeListFetchTest, SilentServerEndsTheFetchWithinItsLimits) {
    auto s = Serve(false);
    peer::WebBehaviour b;
    b.bSilent = true;
    s->SetBehaviour(b);
    NodeListConfig c = Config(*s, false);
    c.nRecvMs = 300;
    c.strFallbackProgram = u"curl";
    c.nFallbackMaxMs = 500;
    c.nFallbackWaitMs = 5000;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(FetchNodeList(c), NodeListResult::kNoReply);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 300 + 500);
    EXPECT_LT(ms, 60000);  // far below: without the limits it would never end
    EXPECT_EQ(s->GetAcceptCount(), 2);
}

TEST_F(NodeListFetchTest, FallbackThatOutlivesItsWaitIsKilled) {
    const std::string script = dir / "stuck-curl";
    WriteText(script, "#!/bin/sh\nexec sleep 600\n");
    chmod(script.c_str(), 0700);
    auto s = Serve(false);
    Answer(*s, "");
    NodeListConfig c = Config(*s, false);
    c.strFallbackProgram = W(script);
    c.nFallbackWaitMs = 200;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(FetchNodeList(c), NodeListResult::kNoReply);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

TEST(NodeListDecode, OnlyOneStrictJsonTextSucceeds) {
    struct Row {
        std::string plain;
        bool ok;
    };
    const Row kRows[] = {
        {R"({"ret":0})", true},
        {R"([1,2,3])", true},
        {"{\"ret\":0}\n", true},
        {"", false},
        {std::string(4, '\0'), false},
        {R"({"ret":0,})", false},
        {R"({"ret":0} {"ret":1})", false},
        {"{\"ret\":0}/*x*/", false},
        {R"({'ret':0})", false},
        {R"({"ret":NaN})", false},
        {std::string("{\"ret\":0}\0\0 ", 12), false},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.plain);
        const std::string text = MakeReply(r.plain);
        CKxMemBuffer reply;
        Fill(reply, text);
        std::string json = "untouched";
        EXPECT_EQ(DecodeNodeListReply(reply, &json), r.ok);
        if (!r.ok) {
            EXPECT_EQ(json, "untouched");
        }
    }
}

}  // namespace

namespace {

// The test runner points every test at a closed loopback port; the process's
// settings take it from there, never the built-in host.
TEST(NodeListConfig, UrlComesFromTheEnvironment) {
    const char* env = getenv("VELMIO_NODELIST_URL");
    if (!env) GTEST_SKIP() << "run outside ctest";
    EXPECT_EQ(std::string(KxWideToUtf8(ProcessNodeListConfig().strUrl.c_str()).c_str()), std::string(env));
    EXPECT_EQ(thread_get_nodes(nullptr), 0u);  // nothing listens there: it ends
}

}  // namespace
