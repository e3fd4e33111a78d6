// The domain lists: the writer's bytes, the verdict's candidates and
// bisection, the check of lists given from outside, and the fast lookup
// against a plain scan over random lists.
#include "tunnel/DomainLists.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tunnel/mklists/ListWriter.h"

namespace {

std::vector<uint8_t> List(const std::vector<std::string>& names) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(mklists::BuildDomainList(names, &out, &error)) << error;
    return out;
}

TEST(DomainListWriter, ThreeNamesByteForByte) {
    std::vector<uint8_t> expect(108, 0);
    expect[0] = 108;       // bucket "0"
    expect[30] = 108 + 9;  // bucket "a"
    const uint8_t buckets[] = {
        1, 0, 4, 0, '0', '.', 'i', 'o', 0,                                        // "0": one name
        2, 0, 6, 0, 11,  0,   'a', '.', 'c', 'n', 0, 'a', 'b', '.', 'c', 'n', 0,  // "a": two, "." before "b"
    };
    expect.insert(expect.end(), std::begin(buckets), std::end(buckets));
    EXPECT_EQ(expect, List({"ab.cn", "0.io", "a.cn", "ab.cn"}));
}

TEST(DomainListWriter, RefusesWhatTheFormatCannotHold) {
    std::vector<std::string> big;
    for (int i = 0; i < 5000; ++i) big.push_back("a" + std::to_string(1000000 + i) + ".example");
    struct Case {
        const char* what;
        std::vector<std::string> names;
    } cases[] = {
        {"empty", {"a.com", ""}},
        {"first character", {"-a.com"}},
        {"first character upper case", {"Abc.com"}},
        {"upper case inside", {"aBc.com"}},
        {"blank inside", {"a b.com"}},
        {"bucket over 65535 bytes", big},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_FALSE(mklists::BuildDomainList(c.names, &out, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    big.resize(3000);  // 3000 x (17 + 2) bytes fit
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(mklists::BuildDomainList(big, &out, &error)) << error;
}

class Verdict : public ::testing::Test {
protected:
    std::vector<uint8_t> white = List({"cn", "com.cn", "baidu.com", "both.org", "c.d", "b.c.d", "a.b.c.d"});
    std::vector<uint8_t> black = List({"google.com", "both.org", "e.f", "d.e.f", "c.d.e.f", "b.c.d.e.f",
                                       "a.b.c.d.e.f", "c.d.", "m1.net", "m3.net", "m5.net"});
    int Check(const char* name) { return CheckDomainLists(black.data(), white.data(), name); }
};

TEST_F(Verdict, Candidates) {
    struct Case {
        const char* name;
        int verdict;
    } cases[] = {
        {"cn", 1},               // one label: itself
        {"www.cn", 0},           // a last label alone is never tried
        {"www.sina.com.cn", 1},  // com.cn, the shortest candidate
        {"baidu.com", 1},
        {"x.y.z.baidu.com", 1},
        {"b.c.d", 1},  // c.d first
        {"mail.google.com", -1},
        {"a.b.c.d.e.f", -1},  // e.f
        {"both.org", 1},      // on both lists: the white list wins
        {"c.d.", -1},         // trailing dot: d. then c.d.; the white list's c.d is not it
        {"", 0},
        {"example.org", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.verdict, Check(c.name)) << (c.name ? c.name : "null");
}

TEST_F(Verdict, SixLabelsNeverTryTheWholeName) {
    // Only the whole name is listed: five or more labels never reach it.
    std::vector<uint8_t> only = List({"a.b.c.d.e.f", "a.b.c.d.e"});
    EXPECT_EQ(0, CheckDomainLists(only.data(), nullptr, "a.b.c.d.e.f"));
    EXPECT_EQ(0, CheckDomainLists(only.data(), nullptr, "a.b.c.d.e"));
    std::vector<uint8_t> four = List({"a.b.c.d"});
    EXPECT_EQ(-1, CheckDomainLists(four.data(), nullptr, "a.b.c.d"));
}

TEST_F(Verdict, NamesAreComparedWithoutCase) {
    EXPECT_EQ(1, Check("WWW.Baidu.COM"));
    EXPECT_EQ(-1, Check("Mail.GOOGLE.com"));
    EXPECT_EQ(0, DomainBucketFind(black.data(), "GOOGLE.COM"));
}

TEST_F(Verdict, BucketSearchEdges) {
    struct Case {
        const char* name;
        int found;
    } cases[] = {
        {"m1.net", 0}, {"m5.net", 0}, {"m3.net", 0},  // first, last, middle
        {"m0.net", 1}, {"m9.net", 1},                 // before the first, after the last
        {"m2.net", 1}, {"m4.net", 1},                 // between entries
        {".net", 1},   {"-m.net", 1}, {"", 1},       {"\xC3\xA4.net", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.found, DomainBucketFind(black.data(), c.name) != 0) << c.name;
    std::vector<uint8_t> two = List({"ka.com", "kc.com"});
    EXPECT_NE(0, DomainBucketFind(two.data(), "kb.com"));
    EXPECT_EQ(0, DomainBucketFind(two.data(), "kc.com"));
    EXPECT_NE(0, DomainBucketFind(nullptr, "ka.com"));
    EXPECT_NE(0, DomainBucketFind(two.data(), nullptr));
}

// ---- lists from outside ----

void PutU16(std::vector<uint8_t>& b, size_t at, unsigned v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

TEST(DomainListCheck, RefusesCorruptedLists) {
    const std::vector<uint8_t> good = List({"ab.cn", "0.io", "a.cn"});  // as in ThreeNamesByteForByte
    ASSERT_TRUE(IsDomainListSound(good.data(), good.size()));
    struct Case {
        const char* what;
        void (*corrupt)(std::vector<uint8_t>&);
    } cases[] = {
        {"bucket offset past the end", [](std::vector<uint8_t>& b) { b[30] = 200; }},
        {"bucket offset inside the index", [](std::vector<uint8_t>& b) { b[30] = 50; }},
        {"count past the end", [](std::vector<uint8_t>& b) { PutU16(b, 117, 60); }},
        {"empty bucket with an offset", [](std::vector<uint8_t>& b) { PutU16(b, 117, 0); }},
        {"name offset past the end", [](std::vector<uint8_t>& b) { PutU16(b, 121, 40); }},
        {"unterminated name", [](std::vector<uint8_t>& b) { b.pop_back(); }},
        {"swapped order", [](std::vector<uint8_t>& b) { PutU16(b, 119, 11), PutU16(b, 121, 6); }},
        {"name in another bucket", [](std::vector<uint8_t>& b) { b[112] = 'x'; }},
        {"upper case", [](std::vector<uint8_t>& b) { b[128] = 'B'; }},
        {"shorter than the index", [](std::vector<uint8_t>& b) { b.resize(100); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        c.corrupt(b);
        EXPECT_FALSE(IsDomainListSound(b.data(), b.size())) << c.what;
    }
}

class MemDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("velmio-mem-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        setenv("VELMIO_MEM_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VELMIO_MEM_DIR");
        std::filesystem::remove_all(dir);
    }
    void Put(int id, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir / std::to_string(id), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::path dir;
};

TEST_F(MemDir, OwnListsReplaceTheBuiltInOnesAndBadOnesStayEmpty) {
    std::vector<uint8_t> mine = List({"mine.example"});
    Put(104, mine);
    std::vector<uint8_t> bad = List({"ab.cn", "0.io", "a.cn"});
    bad.pop_back();
    Put(105, bad);
    CKxMemBuffer b;
    LoadMemResource(b, MEM_BLACK_LIST);
    EXPECT_EQ(mine, std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetSize()));
    LoadMemResource(b, MEM_WHITE_LIST);
    EXPECT_EQ(0, b.GetSize());
    LoadMemResource(b, MEM_REGION_LIST);  // none given: the built-in list
    EXPECT_GT(b.GetSize(), 0);
    EXPECT_EQ(0, b.GetPos());
}

TEST(BuiltInLists, AreSoundAndAnswer) {
    CKxMemBuffer black, white, region;
    LoadMemResource(black, MEM_BLACK_LIST);
    LoadMemResource(white, MEM_WHITE_LIST);
    LoadMemResource(region, MEM_REGION_LIST);
    ASSERT_TRUE(IsDomainListSound(black.GetData(), static_cast<size_t>(black.GetSize())));
    ASSERT_TRUE(IsDomainListSound(white.GetData(), static_cast<size_t>(white.GetSize())));
    EXPECT_EQ(1, CheckDomainLists(black.GetData(), white.GetData(), "www.baidu.com"));
    EXPECT_EQ(1, CheckDomainLists(black.GetData(), white.GetData(), "news.sina.com.cn"));
    EXPECT_EQ(-1, CheckDomainLists(black.GetData(), white.GetData(), "www.google.com"));
    EXPECT_EQ(0, CheckDomainLists(black.GetData(), white.GetData(), "www.example.org"));

    // Home-region blocks: whole records, ascending, no host bits.
    ASSERT_GT(region.GetSize(), 8000);
    ASSERT_EQ(0, region.GetSize() % 8);
    uint32_t prev = 0;
    for (int i = 0; i < region.GetSize() / 8; ++i) {
        uint32_t addr = region.ReadU32(), mask = region.ReadU32();
        EXPECT_EQ(0u, addr & ~mask) << i;
        EXPECT_EQ(0u, ~mask & (~mask + 1)) << i;  // contiguous
        EXPECT_TRUE(i == 0 || addr > prev) << i;
        prev = addr;
    }
    LoadMemResource(region, 4);
    EXPECT_EQ(0, region.GetSize());
}

// ---- the fast lookup against a plain one ----

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The verdict written plainly: split into labels, try the suffixes of 2, 3
// and 4 labels, and the whole name when it has fewer than five, each by a
// linear scan of the names.
int PlainVerdict(const std::vector<std::string>& black, const std::vector<std::string>& white,
                 const std::string& name) {
    std::vector<size_t> dots;
    for (size_t i = 0; i < name.size(); ++i)
        if (name[i] == '.') dots.push_back(i);
    std::vector<std::string> candidates;
    for (int labels = 2; labels <= 4; ++labels)
        if (static_cast<int>(dots.size()) >= labels)
            candidates.push_back(name.substr(dots[dots.size() - labels] + 1));
    if (dots.size() < 4) candidates.push_back(name);
    auto in = [](const std::vector<std::string>& list, const std::string& c) {
        return std::find(list.begin(), list.end(), Lower(c)) != list.end();
    };
    for (auto& c : candidates)
        if (in(white, c)) return 1;
    for (auto& c : candidates)
        if (in(black, c)) return -1;
    return 0;
}

TEST(DomainListRandom, MatchesThePlainScan) {
    std::mt19937 rng(12);
    auto label = [&] {
        static const char kChars[] = "ab0-z";
        std::string s(1 + rng() % 2, 'a');
        for (char& c : s) c = kChars[rng() % 5];
        if (s[0] == '-') s[0] = 'b';
        return s;
    };
    auto name = [&](int labels) {
        std::string s = label();
        for (int i = 1; i < labels; ++i) s += "." + label();
        return s;
    };
    for (int round = 0; round < 40; ++round) {
        std::set<std::string> b, w;
        for (int i = 0; i < 60; ++i) b.insert(name(1 + rng() % 4));
        for (int i = 0; i < 30; ++i) w.insert(name(1 + rng() % 4));
        std::vector<std::string> vb(b.begin(), b.end()), vw(w.begin(), w.end());
        std::vector<uint8_t> lb = List(vb), lw = List(vw);
        for (int q = 0; q < 300; ++q) {
            std::string query = name(1 + rng() % 6);
            if (rng() % 4 == 0) query[rng() % query.size()] ^= 0x20;  // some upper case
            if (rng() % 10 == 0) query += ".";
            ASSERT_EQ(PlainVerdict(vb, vw, query), CheckDomainLists(lb.data(), lw.data(), query.c_str()))
                << query;
        }
    }
}

}  // namespace
