#include "kxLib/kxText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string U8(const CKxStringW& s) {
    return KxWideToUtf8(s.c_str()).c_str();
}
std::string U8(const char16_t* s) {
    return KxWideToUtf8(s).c_str();
}

std::vector<std::string> Fields(const char* text, const char* sep) {
    std::vector<std::string> out;
    CStrTokenizerA tok(text, sep);
    while (!tok.IsEnd()) out.push_back(tok.Next().c_str());
    return out;
}

std::vector<std::string> FieldsW(const char16_t* text, const char16_t* sep) {
    std::vector<std::string> out;
    CStrTokenizer tok(text, sep);
    while (!tok.IsEnd()) out.push_back(U8(tok.Next()));
    return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(Tokenizer, Fields) {
    struct Row {
        const char* text;
        const char* sep;
        V want;
    };
    static const Row rows[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,", ",", {"a"}},  // a separator at the very end ends the sequence
        {",a", ",", {"", "a"}},
        {"a", ",", {"a"}},
        {"", ",", {}},
        {"k1=>v1=>v2", "=>", {"k1", "v1", "v2"}},  // a separator of several characters
        {"a=>=>b=>", "=>", {"a", "", "b"}},
        {"aXb", "", {}},  // no separator: the first field is empty and the position stays
    };
    for (const Row& r : rows) {
        if (r.sep[0]) {
            EXPECT_EQ(Fields(r.text, r.sep), r.want) << r.text;
            CKxStringW t = KxUtf8ToWide(r.text), s = KxUtf8ToWide(r.sep);
            EXPECT_EQ(FieldsW(t.c_str(), s.c_str()), r.want) << r.text;
        } else {
            CStrTokenizerA tok(r.text, r.sep);
            EXPECT_FALSE(tok.IsEnd());
            EXPECT_TRUE(tok.Next().IsEmpty());
            EXPECT_FALSE(tok.IsEnd());
        }
    }
}

TEST(Tokenizer, NextPastTheEndStaysEmptyAndSetTextRestarts) {
    CStrTokenizerA tok("x;y", ";");
    EXPECT_STREQ(tok.Next().c_str(), "x");
    EXPECT_STREQ(tok.Next().c_str(), "y");
    EXPECT_TRUE(tok.IsEnd());
    EXPECT_TRUE(tok.Next().IsEmpty());
    tok.SetText("p;q", ";");
    EXPECT_FALSE(tok.IsEnd());
    EXPECT_STREQ(tok.Next().c_str(), "p");
    CStrTokenizerA none(nullptr, ";");
    EXPECT_TRUE(none.IsEnd());
}

TEST(SplitString, TrimDropsEmptyFields) {
    struct Row {
        const char* text;
        bool trim;
        V want;
    };
    static const Row rows[] = {
        {"a,,b", false, {"a", "", "b"}},
        {"a,,b", true, {"a", "b"}},
        {" a \t,\r\n, b\n", true, {"a", "b"}},
        {" a ,b", false, {" a ", "b"}},
    };
    for (const Row& r : rows) {
        std::vector<CKxStringA> got;
        SplitString(got, r.text, ",", r.trim);
        V s;
        for (auto& g : got) s.push_back(g.c_str());
        EXPECT_EQ(s, r.want) << r.text << " trim " << r.trim;
        std::vector<CKxStringW> gotW;
        CKxStringW w = KxUtf8ToWide(r.text);
        SplitString(gotW, w.c_str(), u",", r.trim);
        V sw;
        for (auto& g : gotW) sw.push_back(U8(g));
        EXPECT_EQ(sw, r.want) << r.text;
    }
    // The list is appended to, not replaced.
    std::vector<CKxStringA> list{CKxStringA("old")};
    SplitString(list, "n", ",", false);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].c_str(), "old");
    // Without a separator there is nothing to split at: the text is one field.
    for (const char* sep : {"", static_cast<const char*>(nullptr)}) {
        for (bool trim : {false, true}) {
            std::vector<CKxStringA> one;
            SplitString(one, " a,b ", sep, trim);
            ASSERT_EQ(one.size(), 1u);
            EXPECT_STREQ(one[0].c_str(), trim ? "a,b" : " a,b ");
        }
    }
    std::vector<CKxStringW> oneW;
    SplitString(oneW, u"a,b", u"", false);
    ASSERT_EQ(oneW.size(), 1u);
    EXPECT_EQ(U8(oneW[0]), "a,b");
}

TEST(JoinStrings, PrefixSeparatorSuffix) {
    std::vector<CKxStringA> items{CKxStringA("a"), CKxStringA("b"), CKxStringA("c")};
    EXPECT_STREQ(JoinStrings(items, "[", ", ", "]").c_str(), "[a, b, c]");
    EXPECT_STREQ(JoinStrings(std::vector<CKxStringA>{CKxStringA("x")}, "(", ",", ")").c_str(), "(x)");
    EXPECT_STREQ(JoinStrings(std::vector<CKxStringA>{}, "(", ",", ")").c_str(), "()");
    std::vector<CKxStringW> w{CKxStringW(u"1"), CKxStringW(u"2")};
    EXPECT_EQ(U8(JoinStrings(w, u"", u"|", u"")), "1|2");
}

TEST(CharRun, PicksRunsOfTheSet) {
    struct Row {
        const char16_t* text;
        V want;
    };
    static const Row rows[] = {
        {u"10.0.0.1, 192.168.1.20", {"10.0.0.1", "192.168.1.20"}},
        {u"dns: 8.8.8.8;", {"8.8.8.8"}},
        {u"none here", {}},
        {u"", {}},
        {u"1", {"1"}},
    };
    for (const Row& r : rows) {
        CStrCharRun run(r.text, u"1234567890.");
        V got;
        for (;;) {
            CKxStringW s = run.Next();
            if (s.IsEmpty()) break;
            got.push_back(U8(s));
        }
        EXPECT_EQ(got, r.want) << U8(r.text);
        EXPECT_TRUE(run.IsEnd());
        EXPECT_TRUE(run.Next().IsEmpty());
    }
}

TEST(CmdLine, Arguments) {
    struct Row {
        const char16_t* line;
        V want;
    };
    static const Row rows[] = {
        {u"\"/opt/my app/velmio\" /dns  127.0.0.1:53", {"/opt/my app/velmio", "/dns", "127.0.0.1:53"}},
        {u"a \"b c\"", {"a", "b c"}},                  // last argument in quotes, nothing after it
        {u"  a   b  ", {"a", "b"}},                    // runs of blanks give no empty arguments
        {u"a \"\" b", {"a", "b"}},                     // an empty pair of quotes is skipped
        {u"\"x y\"z", {"x y", "z"}},                   // the text after a closing quote is a new argument
        {u"a \"unclosed arg", {"a", "unclosed arg"}},  // an unclosed quote runs to the end
        {u"", {}},
        {u"single", {"single"}},
    };
    for (const Row& r : rows) {
        CCmdLineParser p(r.line);
        V got;
        for (;;) {
            const char16_t* a = p.NextArg();
            ASSERT_NE(a, nullptr);
            if (!*a) break;
            got.push_back(U8(a));
        }
        EXPECT_EQ(got, r.want) << U8(r.line);
        EXPECT_EQ(*p.NextArg(), u'\0');
    }
}

TEST(IsUtf8, Vectors) {
    struct Row {
        const char* bytes;
        int n;
        bool want;
    };
    static const Row rows[] = {
        {"plain ascii", 11, true},
        {"", 0, true},
        {"\xE4\xB8\xAD\xE6\x96\x87", 6, true},  // two CJK characters
        {"\xC3\xA9", 2, true},
        {"ab\xE4", 3, true},  // cut off by the end of the buffer
        {"\xE4\xB8", 2, true},
        {"\xC3", 1, true},
        {"\xF0\x9F\x98\x80", 4, false},  // four-byte forms are not taken
        {"\x80", 1, false},
        {"a\xBF", 2, false},
        {"\xC3\x28", 2, false},  // lead byte without continuation
        {"\xE4\xB8\x41", 3, false},
        {"\xC0\x80", 2, true},           // overlong forms pass
        {"caf\xE9 au lait", 12, false},  // Latin-1
        {"\xFF", 1, false},
    };
    for (const Row& r : rows) EXPECT_EQ(IsUtf8(r.bytes, r.n), r.want) << BytesToHex(r.bytes, r.n).c_str();
}

TEST(AnsiConversions, ValidUtf8AndOtherBytes) {
    EXPECT_STREQ(Utf8ToAnsi("ascii 123").c_str(), "ascii 123");
    EXPECT_STREQ(Utf8ToAnsi("\xE4\xB8\xAD").c_str(), "\xE4\xB8\xAD");
    EXPECT_STREQ(Utf8ToAnsi("caf\xE9 x").c_str(), "caf\xE9 x");  // not UTF-8: copied
    EXPECT_TRUE(Utf8ToAnsi(nullptr).IsEmpty());
    EXPECT_TRUE(Utf8ToAnsi("").IsEmpty());
    EXPECT_STREQ(AnsiToUtf8("\xE4\xB8\xAD").c_str(), "\xE4\xB8\xAD");
    // Bytes that are not UTF-8 become U+FFFD, never raw invalid text.
    CKxStringA u = AnsiToUtf8("caf\xE9 x");
    EXPECT_TRUE(IsUtf8(u.c_str(), u.GetLength()));
    EXPECT_STREQ(u.c_str(), "caf\xEF\xBF\xBD x");
    // A lead byte cut off by the end counts as UTF-8 and is converted.
    EXPECT_STREQ(Utf8ToAnsi("caf\xE9").c_str(), "caf\xEF\xBF\xBD");
    EXPECT_TRUE(AnsiToUtf8(nullptr).IsEmpty());
}

TEST(Hex, BytesAndDigits) {
    const unsigned char b[] = {0x0A, 0xFF, 0x00, 0x5c};
    EXPECT_STREQ(BytesToHex(b, 2).c_str(), "0AFF");
    EXPECT_STREQ(BytesToHex(b, 4).c_str(), "0AFF005C");
    EXPECT_TRUE(BytesToHex(b, 0).IsEmpty());
    EXPECT_TRUE(BytesToHex(b, -3).IsEmpty());
    EXPECT_EQ(HexHighDigit(0xA5), 'A');
    EXPECT_EQ(HexLowDigit(0xA5), '5');
    EXPECT_EQ(HexLowDigit(0x0F), 'F');
}

TEST(TimeTexts, Formats) {
    struct Row {
        plat::LocalTime t;
        const char* full;
        const char* ms;
        const char* day;
    };
    static const Row rows[] = {
        {{2026, 12, 31, 9, 5, 7, 3}, "2026-12-31 09:05:07", "2026-12-31 09:05:07.003", "09:05:07.003"},
        {{1999, 1, 2, 23, 59, 59, 999}, "1999-01-02 23:59:59", "1999-01-02 23:59:59.999", "23:59:59.999"},
        {{987, 10, 11, 0, 0, 0, 0}, "0987-10-11 00:00:00", "0987-10-11 00:00:00.000", "00:00:00.000"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(U8(LocalTimeString(r.t)), r.full);
        EXPECT_EQ(U8(GetDateTimeMsText(r.t)), r.ms);
        EXPECT_EQ(U8(GetTimeOfDayText(r.t)), r.day);
    }
    // The texts of now have the same shapes.
    EXPECT_EQ(LocalTimeString().GetLength(), 19);
    EXPECT_EQ(GetDateTimeMsText().GetLength(), 23);
    EXPECT_EQ(GetTimeOfDayText().GetLength(), 12);
}
