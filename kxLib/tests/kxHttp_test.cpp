// The HTTP client's parts without a server: URL splitting, the response
// reader fed whole, byte by byte and in random pieces, and the host lookup
// with a resolver of the test's own.
#include "kxLib/kxHttp.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>

#include "plat/clock.h"

namespace {

// ---- SplitUrl

struct UrlCase {
    const char16_t* url;
    bool ok;
    const char16_t* host = u"";
    uint32_t port = 0;
    const char16_t* path = u"";
    bool portGiven = false;
};

const UrlCase kUrls[] = {
    {u"HTTPS://Host:8443/a/b", true, u"Host", 8443, u"/a/b", true},
    {u"http://example.test", true, u"example.test", 80, u"/", false},
    {u"https://example.test", true, u"example.test", 443, u"/", false},
    {u"hTTp://10.0.0.1:1/index.php/get_nodes?x=1", true, u"10.0.0.1", 1, u"/index.php/get_nodes?x=1", true},
    {u"http://h:65535", true, u"h", 65535, u"/", true},
    {u"http://h/a:b", true, u"h", 80, u"/a:b", false},
    {u"ftp://h/", false},
    {u"http:/h/", false},
    {u"h/a", false},
    {u"", false},
    {u"http://", false},
    {u"http:///path", false},
    {u"http://:80/", false},
    {u"http://h:0/", false},
    {u"http://h:65536/", false},
    {u"http://h:8x/", false},
    {u"http://h:/", false},
    {u"http://h:+80/", false},
    {u"http://h:000080/", false},
    {u"http://h /", false},
    {u"http://h/a b", false},
    {u"http://h/a\r\nX-Injected: 1", false},
    {u"http://h/a\tb", false},
    {u"http://h/\x7f", false},
};

TEST(HttpUrl, SplitUrlTable) {
    for (const UrlCase& c : kUrls) {
        CKxStringW url(c.url);
        CKxStringW host(u"unchanged"), path(u"unchanged");
        uint32_t port = 7;
        bool given = !c.portGiven;
        bool ok = SplitUrl(url, host, port, path, &given);
        CKxStringA shown(c.url);
        ASSERT_EQ(ok, c.ok) << shown.c_str();
        if (!ok) {
            EXPECT_TRUE(host == u"unchanged" && path == u"unchanged" && port == 7) << shown.c_str();
            continue;
        }
        EXPECT_TRUE(host == c.host) << shown.c_str();
        EXPECT_EQ(port, c.port) << shown.c_str();
        EXPECT_TRUE(path == c.path) << shown.c_str();
        EXPECT_EQ(given, c.portGiven) << shown.c_str();
    }
}

// ---- CKxHttpResponse

enum class Ends { kBeforeEnd, kAtEnd, kFails };

struct ResponseCase {
    const char* name;
    std::string bytes;
    Ends ends;
    std::string body;
    const char* error;  // when it fails
};

const std::string kCl = "HTTP/1.1 200 OK\r\nContent-Length: ";
const std::string kTe = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

const ResponseCase kResponses[] = {
    {"length 0", kCl + "0\r\n\r\n", Ends::kBeforeEnd, "", ""},
    {"length 5", kCl + "5\r\n\r\nhello", Ends::kBeforeEnd, "hello", ""},
    {"bytes past the length", kCl + "2\r\n\r\nhello", Ends::kBeforeEnd, "he", ""},
    {"close before the length", kCl + "5\r\n\r\nhel", Ends::kFails, "", ""},
    {"close in the header", "HTTP/1.1 200 OK\r\nContent-Le", Ends::kFails, "", ""},
    {"close before anything", "", Ends::kFails, "", ""},
    {"lower-case name, no blank", "HTTP/1.1 200 OK\r\ncontent-length:3\r\n\r\nabc", Ends::kBeforeEnd, "abc",
     ""},
    {"blanks and tabs around the value", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: \t3 \r\n\r\nabc",
     Ends::kBeforeEnd, "abc", ""},
    {"a longer name is not the length", "HTTP/1.1 200 OK\r\nX-Content-Length: 3\r\n\r\nabcdef", Ends::kAtEnd,
     "abcdef", ""},
    {"a 3xx body is the result", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nok",
     Ends::kBeforeEnd, "ok", ""},
    {"read to the close", "HTTP/1.0 200 OK\r\nServer: t\r\n\r\nall of it", Ends::kAtEnd, "all of it", ""},
    {"read to the close, empty", "HTTP/1.0 200 OK\r\n\r\n", Ends::kAtEnd, "", ""},
    {"one chunk", kTe + "4\r\nabcd\r\n0\r\n\r\n", Ends::kBeforeEnd, "abcd", ""},
    {"chunk extension", kTe + "4;x=y\r\nabcd\r\n0\r\n\r\n", Ends::kBeforeEnd, "abcd", ""},
    {"chunk size with blanks", kTe + "4 \r\nabcd\r\n0 ; last\r\n\r\n", Ends::kBeforeEnd, "abcd", ""},
    {"several chunks, upper and lower hex",
     kTe + "3\r\nabc\r\nA\r\n0123456789\r\nb\r\nhello world\r\n0\r\n\r\n", Ends::kBeforeEnd,
     "abc0123456789hello world", ""},
    {"eight digits", kTe + "00000002\r\nab\r\n0\r\n\r\n", Ends::kBeforeEnd, "ab", ""},
    {"no trailer read after the last chunk", kTe + "2\r\nab\r\n0\r\n", Ends::kBeforeEnd, "ab", ""},
    {"chunked wins over the length",
     "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
     Ends::kBeforeEnd, "abcd", ""},
    {"chunked as the last coding",
     "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", Ends::kBeforeEnd, "z",
     ""},
    {"truncated chunked", kTe + "4\r\nabcd\r\n", Ends::kFails, "", ""},
    {"truncated inside a chunk", kTe + "8\r\nabcd", Ends::kFails, "", ""},
    {"truncated in a size line", kTe + "4\r\nabcd\r\n0", Ends::kFails, "", ""},
    {"length -1", kCl + "-1\r\n\r\n", Ends::kFails, "", "Bad response header"},
    {"length abc", kCl + "abc\r\n\r\n", Ends::kFails, "", "Bad response header"},
    {"length empty", kCl + "\r\n\r\n", Ends::kFails, "", "Bad response header"},
    {"length 12ab", kCl + "12ab\r\n\r\n", Ends::kFails, "", "Bad response header"},
    {"two lengths that differ", kCl + "1\r\nContent-Length: 2\r\n\r\nab", Ends::kFails, "",
     "Bad response header"},
    {"two lengths that agree", kCl + "2\r\nContent-Length: 2\r\n\r\nab", Ends::kBeforeEnd, "ab", ""},
    {"length 4000000000", kCl + "4000000000\r\n\r\n", Ends::kFails, "", "Response too large"},
    {"length just over 100 MiB", kCl + "104857601\r\n\r\n", Ends::kFails, "", "Response too large"},
    {"length of 11 digits", kCl + "00000000001\r\n\r\nx", Ends::kFails, "", "Bad response header"},
    {"chunk size FFFFFFFFFFFF", kTe + "FFFFFFFFFFFF\r\n", Ends::kFails, "", "Bad chunk"},
    {"chunk size over 100 MiB", kTe + "6400001\r\n", Ends::kFails, "", "Bad chunk"},
    {"chunk size without digits", kTe + ";x=y\r\nabcd\r\n0\r\n\r\n", Ends::kFails, "", "Bad chunk"},
    {"chunk size not hex", kTe + "xyz\r\n", Ends::kFails, "", "Bad chunk"},
};

// Feeds the bytes in the pieces given by `cut` (the length of each next
// piece), then ends the connection when the response is still open.
// Returns whether the response was done before the end.
bool FeedInPieces(CKxHttpResponse& r, const std::string& bytes, const std::function<size_t()>& cut) {
    size_t i = 0;
    while (i < bytes.size() && r.GetResult() == CKxHttpResponse::kMore) {
        size_t n = std::min(cut(), bytes.size() - i);
        r.Feed(bytes.data() + i, n);
        i += n;
    }
    bool before = r.GetResult() == CKxHttpResponse::kDone;
    if (r.GetResult() == CKxHttpResponse::kMore) r.End();
    return before;
}

void CheckCase(const ResponseCase& c, const std::function<size_t()>& cut, const char* how) {
    CKxHttpResponse r;
    bool before = FeedInPieces(r, c.bytes, cut);
    std::string body(reinterpret_cast<const char*>(r.GetBody()), static_cast<size_t>(r.GetBodySize()));
    SCOPED_TRACE(std::string(c.name) + ", " + how);
    switch (c.ends) {
        case Ends::kBeforeEnd:
            EXPECT_TRUE(before);
            EXPECT_EQ(r.GetResult(), CKxHttpResponse::kDone);
            EXPECT_EQ(body, c.body);
            break;
        case Ends::kAtEnd:
            EXPECT_FALSE(before);
            EXPECT_EQ(r.GetResult(), CKxHttpResponse::kDone);
            EXPECT_EQ(body, c.body);
            break;
        case Ends::kFails:
            EXPECT_EQ(r.GetResult(), CKxHttpResponse::kFailed);
            EXPECT_STREQ(r.GetError(), c.error);
            break;
    }
}

TEST(HttpResponse, FramingTableWholeAndByteByByte) {
    for (const ResponseCase& c : kResponses) {
        CheckCase(
            c, [] { return size_t(1) << 30; }, "whole");
        CheckCase(
            c, [] { return size_t(1); }, "byte by byte");
    }
}

TEST(HttpResponse, FramingTableInRandomPieces) {
    std::mt19937 rng(18);
    for (int round = 0; round < 50; ++round) {
        for (const ResponseCase& c : kResponses) {
            CheckCase(
                c, [&] { return size_t(rng() % 7 + 1); }, "random pieces");
        }
    }
}

TEST(HttpResponse, KeepsTheHeaderAndIgnoresBytesAfterTheEnd) {
    CKxHttpResponse r;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    std::string all = head + "ok";
    EXPECT_EQ(r.Feed(all.data(), all.size()), CKxHttpResponse::kDone);
    EXPECT_EQ(r.GetHeader(), head);
    EXPECT_EQ(r.GetContentLength(), 2);
    EXPECT_EQ(r.Feed("more", 4), CKxHttpResponse::kDone);
    EXPECT_EQ(r.End(), CKxHttpResponse::kDone);
    EXPECT_EQ(r.GetBodySize(), 2);

    r.Reset();
    EXPECT_EQ(r.GetResult(), CKxHttpResponse::kMore);
    EXPECT_EQ(r.GetBodySize(), 0);
    EXPECT_TRUE(r.GetHeader().empty());
}

TEST(HttpResponse, AHeaderOver64KiBFailsWithoutGrowing) {
    std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    std::string head = "HTTP/1.1 200 OK\r\n";
    while (head.size() < 65 * 1024) head += line;
    for (size_t piece : {size_t(1), size_t(4096), head.size()}) {
        CKxHttpResponse r;
        size_t i = 0;
        while (i < head.size() && r.GetResult() == CKxHttpResponse::kMore) {
            size_t n = std::min(piece, head.size() - i);
            r.Feed(head.data() + i, n);
            i += n;
        }
        EXPECT_EQ(r.GetResult(), CKxHttpResponse::kFailed) << piece;
        EXPECT_STREQ(r.GetError(), "Response header too large");
        EXPECT_LE(r.GetHeader().size(), size_t(CKxHttpResponse::MAX_HEADER_BYTES));
    }

    // Just under the limit, with the empty line, is a header.
    std::string fits = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-Pad: ";
    fits += std::string(CKxHttpResponse::MAX_HEADER_BYTES - fits.size() - 4, 'p') + "\r\n\r\nz";
    CKxHttpResponse r;
    EXPECT_EQ(r.Feed(fits.data(), fits.size()), CKxHttpResponse::kDone);
    EXPECT_EQ(r.GetHeader().size(), size_t(CKxHttpResponse::MAX_HEADER_BYTES));
}

TEST(HttpResponse, AnAnnouncedLengthReservesAtMost1MiB) {
    CKxHttpResponse r;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n";
    EXPECT_EQ(r.Feed(head.data(), head.size()), CKxHttpResponse::kMore);
    EXPECT_LE(r.GetBodyCapacity(), size_t(CKxHttpResponse::MAX_RESERVE_BYTES));

    // Past that the room grows with the data: never more than twice what
    // arrived (or 1 MiB).
    std::string piece(300000, 'b');
    for (int i = 0; i < 20; ++i) {
        r.Feed(piece.data(), piece.size());
        size_t size = static_cast<size_t>(r.GetBodySize());
        EXPECT_LE(r.GetBodyCapacity(), std::max(2 * size, size_t(CKxHttpResponse::MAX_RESERVE_BYTES)));
    }
    EXPECT_EQ(r.GetResult(), CKxHttpResponse::kMore);
}

TEST(HttpResponse, BodiesOfEveryFramingStopAt100MiB) {
    std::string piece(1 << 20, 'b');
    // Read to the close: 100 MiB fit, one byte more does not.
    CKxHttpResponse r;
    std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    r.Feed(head.data(), head.size());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(r.Feed(piece.data(), piece.size()), CKxHttpResponse::kMore);
    EXPECT_EQ(r.Feed("x", 1), CKxHttpResponse::kFailed);
    EXPECT_STREQ(r.GetError(), "Response too large");

    // Chunked: a chunk that would pass the cap fails on its size line.
    r.Reset();
    std::string chunked = kTe + "3\r\nabc\r\n63FFFFE\r\n";
    EXPECT_EQ(r.Feed(chunked.data(), chunked.size()), CKxHttpResponse::kFailed);
    EXPECT_STREQ(r.GetError(), "Response too large");
    EXPECT_EQ(r.GetBodySize(), 3);
}

TEST(HttpResponse, AChunkSizeLineWithoutEndFails) {
    CKxHttpResponse r;
    std::string s = kTe + "4;" + std::string(CKxHttpResponse::MAX_CHUNK_LINE_BYTES, 'e');
    EXPECT_EQ(r.Feed(s.data(), s.size()), CKxHttpResponse::kFailed);
    EXPECT_STREQ(r.GetError(), "Bad chunk");
}

// ---- LookupHost

std::atomic<int> g_nCalls{0};
std::mutex g_gateMutex;
std::condition_variable g_gateOpened;
bool g_bGateOpen = false;

// Knows "*.fake" as 192.0.2.<length of the name>; "slow*" names wait at the
// gate (at most 2 s) first.
int FakeResolver(const char* host, uint32_t* addr) {
    ++g_nCalls;
    std::string h = host;
    if (h.rfind("slow", 0) == 0) {
        std::unique_lock<std::mutex> lock(g_gateMutex);
        g_gateOpened.wait_for(lock, std::chrono::seconds(2), [] { return g_bGateOpen; });
    }
    if (h.size() < 5 || h.compare(h.size() - 5, 5, ".fake") != 0) return -2;
    *addr = htonl(0xC0000200u | static_cast<uint32_t>(h.size()));
    return 0;
}

class HostLookup : public testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_gateMutex);
            g_bGateOpen = false;
        }
        SetHostResolverForTest(FakeResolver);
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(g_gateMutex);
            g_bGateOpen = true;
        }
        g_gateOpened.notify_all();
        SetHostResolverForTest(nullptr);
    }
};

TEST_F(HostLookup, TheSecondLookupComesFromTheCache) {
    uint32_t want = htonl(0xC0000200u | 9);
    g_nCalls = 0;
    EXPECT_EQ(LookupHost(u"one9.fake", 1000), want);
    EXPECT_EQ(LookupHost(u"one9.fake", 1000), want);
    EXPECT_EQ(g_nCalls.load(), 1);
    // Skipping the cache asks again.
    EXPECT_EQ(LookupHost(u"one9.fake", 1000, true), want);
    EXPECT_EQ(g_nCalls.load(), 2);
    // A failure is not kept.
    EXPECT_EQ(LookupHost(u"nowhere.test", 1000), 0u);
    EXPECT_EQ(LookupHost(u"nowhere.test", -1), 0u);
    EXPECT_EQ(g_nCalls.load(), 4);
    // Dotted addresses and empty names ask nobody.
    EXPECT_EQ(LookupHost(u"127.0.0.1", 1000), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(LookupHost(u"", 1000), 0u);
    EXPECT_EQ(g_nCalls.load(), 4);
}

TEST_F(HostLookup, ASlowLookupGivesUpAtItsTimeOutAndALaterOneResolves) {
    int64_t t0 = plat::MonotonicMs();
    EXPECT_EQ(LookupHost(u"slow.fake", 100), 0u);
    int64_t took = plat::MonotonicMs() - t0;
    EXPECT_GE(took, 95);
    EXPECT_LT(took, 1900);  // it did not wait for the resolver
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_bGateOpen = true;
    }
    g_gateOpened.notify_all();
    EXPECT_EQ(LookupHost(u"slow.fake", 5000), htonl(0xC0000200u | 9));
}

TEST(HostLookupSystem, LocalhostFromTheHostsFile) {
    EXPECT_EQ(LookupHost(u"localhost", 5000), htonl(INADDR_LOOPBACK));
}

}  // namespace
