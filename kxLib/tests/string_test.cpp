#include "kxLib/kxString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The two 32-bit words just before the characters: capacity, then length.
template <typename T>
void ExpectHeader(const CKxStringT<T>& s, int cap, int len) {
    const auto* h = reinterpret_cast<const int32_t*>(s.c_str()) - 2;
    EXPECT_EQ(h[0], cap);
    EXPECT_EQ(h[1], len);
    EXPECT_EQ(s.c_str()[len], T(0));
}

std::u16string W(const CKxStringW& s) {
    return std::u16string(s.c_str(), static_cast<size_t>(s.GetLength()));
}
std::string A(const CKxStringA& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.GetLength()));
}

TEST(KxString, NullStringOwnsNothing) {
    CKxStringA a;
    CKxStringW w(u"");
    EXPECT_NE(a.c_str(), nullptr);
    EXPECT_EQ(a.c_str()[0], 0);
    EXPECT_EQ(a.GetLength(), 0);
    EXPECT_EQ(a.GetCapacity(), 0);
    EXPECT_EQ(w.GetCapacity(), 0);
    EXPECT_TRUE(w.IsEmpty());
    CKxStringA b(static_cast<const char*>(nullptr));
    EXPECT_EQ(b.GetCapacity(), 0);
}

TEST(KxString, GrowthRuleTable) {
    struct Row {
        int from;  // -1: a null string
        int to, cap;
    } rows[] = {
        {-1, 0, 16},   // a null string grows even for 0
        {-1, 3, 16},   // small results round up to 16
        {-1, 15, 16},  // 15 + 0 + 1
        {-1, 16, 17},  // the capacity must exceed the length
        {10, 16, 22},  // capacity 16 is full: 16 + 5 + 1
        {20, 21, 32},  // capacity 21 is full: 21 + 10 + 1
        {20, 20, 21},  // fits: kept
        {30, 5, 31},   // never shrinks
    };
    for (const Row& r : rows) {
        for (int wide = 0; wide < 2; ++wide) {
            CKxStringA a;
            CKxStringW w;
            if (r.from >= 0) {
                a.SetLength(r.from);
                w.SetLength(r.from);
            }
            a.SetLength(r.to);
            w.SetLength(r.to);
            if (wide) {
                ExpectHeader(w, r.cap, r.to);
            } else {
                ExpectHeader(a, r.cap, r.to);
            }
        }
    }
}

TEST(KxString, GrowthZeroesNewCharactersAndKeepsOld) {
    CKxStringW s(u"abc");
    s.SetLength(40);
    EXPECT_EQ(s.c_str()[0], u'a');
    EXPECT_EQ(s.c_str()[2], u'c');
    for (int i = 3; i <= 40; ++i) EXPECT_EQ(s.c_str()[i], 0) << i;
    s.SetLength(2);
    ExpectHeader(s, s.GetCapacity(), 2);
    EXPECT_GT(s.GetCapacity(), 40);  // never shrinks
    s.Empty();
    ExpectHeader(s, s.GetCapacity(), 0);
}

TEST(KxString, AppendAndAssign) {
    CKxStringA s("ab");
    s.Append("xyz", 0);
    s.Append(nullptr, -1);
    EXPECT_EQ(A(s), "ab");
    s.Append("xyz", 2);
    s += "!";
    s.AppendChar('?');
    EXPECT_EQ(A(s), "abxy!?");
    const char* own = s.c_str();
    s = own;
    EXPECT_EQ(A(s), "abxy!?");
    s = s.c_str() + 2;  // a tail of its own text
    EXPECT_EQ(A(s), "xy!?");
    CKxStringA t(s);
    EXPECT_NE(t.c_str(), s.c_str());
    EXPECT_EQ(A(t + "-" + s), "xy!?-xy!?");
    EXPECT_EQ(A("<" + t), "<xy!?");
}

TEST(KxString, SelfAppendSurvivesReallocation) {
    CKxStringW s(u"0123456789abcde");  // 15 characters, capacity 16
    ASSERT_EQ(s.GetCapacity(), 16);
    s += s.c_str();
    EXPECT_EQ(W(s), u"0123456789abcde0123456789abcde");
    CKxStringA a("xy");
    for (int i = 0; i < 6; ++i) a.Append(a.c_str(), a.GetLength());
    EXPECT_EQ(a.GetLength(), 128);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(a.c_str()[i], i % 2 ? 'y' : 'x');
    a += a;
    EXPECT_EQ(a.GetLength(), 256);
}

TEST(KxString, CompareTable) {
    struct Row {
        const char* s;
        const char* t;
        int cmp;
    } rows[] = {
        {"", nullptr, 0}, {"", "", 0},    {"", "a", -1},   {"a", nullptr, 1}, {"a", "a", 0}, {"a", "b", -1},
        {"b", "a", 1},    {"ab", "a", 1}, {"a", "ab", -1}, {"\xE4", "a", 1},  // ordinal and unsigned
    };
    for (const Row& r : rows)
        EXPECT_EQ(CKxStringA(r.s).Compare(r.t), r.cmp) << r.s << " vs " << (r.t ? r.t : "null");
    EXPECT_EQ(CKxStringW().CompareNoCase(u""), -1);
    EXPECT_EQ(CKxStringW(u"x").CompareNoCase(nullptr), 1);
    EXPECT_EQ(CKxStringW(u"HeLLo").CompareNoCase(u"hello"), 0);
    EXPECT_EQ(CKxStringW(u"abc").CompareNoCase(u"ABD"), -1);
    EXPECT_TRUE(CKxStringW(u"b") > u"a");
    EXPECT_TRUE(CKxStringW(u"a") < CKxStringW(u"b"));
    EXPECT_TRUE(CKxStringA("a") != "b");
}

TEST(KxString, PiecesAndSearch) {
    CKxStringA s("abc");
    EXPECT_EQ(A(s.Mid(5)), "");
    EXPECT_EQ(A(s.Mid(1)), "bc");
    EXPECT_EQ(A(s.Mid(1, 1)), "b");
    EXPECT_EQ(A(s.Mid(1, 9)), "bc");
    EXPECT_EQ(A(s.Left(10)), "abc");
    EXPECT_EQ(A(s.Left(2)), "ab");
    EXPECT_EQ(W(CKxStringW(u"abc").Right(2)), u"bc");
    EXPECT_TRUE(s.StartsWith(""));
    EXPECT_TRUE(s.StartsWith("ab"));
    EXPECT_FALSE(s.StartsWith("abcd"));
    CKxStringW w(u"a.b.c");
    EXPECT_EQ(w.Find(u"."), 1);
    EXPECT_EQ(w.Find(u".", 2), 3);
    EXPECT_EQ(w.Find(u"b.c"), 2);
    EXPECT_EQ(w.Find(u"x"), -1);
    EXPECT_EQ(w.ReverseFind(u'.'), 3);
    EXPECT_EQ(CKxStringW().Find(u"a"), -1);
}

TEST(KxString, TrimAndCase) {
    CKxStringW w(u" \t x y \r\n");
    w.Trim(u" \t\r\n");
    EXPECT_EQ(W(w), u"x y");
    w.Trim(nullptr);
    EXPECT_EQ(W(w), u"x y");
    CKxStringA a("path///");
    EXPECT_EQ(a.TrimRight('/'), 3);
    EXPECT_EQ(A(a), "path");
    CKxStringA b("MiXeD\xC4");
    b.MakeLower();
    EXPECT_EQ(A(b), "mixed\xC4");
}

TEST(KxString, SplitAtFirst) {
    CKxStringW l(u"L"), r(u"R");
    EXPECT_TRUE(SplitAtFirstW(CKxStringW(u"k=v=w"), u"=", l, r));
    EXPECT_EQ(W(l), u"k");
    EXPECT_EQ(W(r), u"v=w");
    EXPECT_FALSE(SplitAtFirstW(CKxStringW(u"kv"), u"=", l, r));
    EXPECT_EQ(W(l), u"kv");
    EXPECT_TRUE(r.IsEmpty());
    CKxStringA la("L"), ra("R");
    EXPECT_FALSE(SplitAtFirstA(CKxStringA("kv"), "=", la, ra));
    EXPECT_EQ(A(la), "L");
    EXPECT_EQ(A(ra), "R");
    EXPECT_TRUE(SplitAtFirstA(CKxStringA("a:b"), ":", la, ra));
    EXPECT_EQ(A(la) + "|" + A(ra), "a|b");
}

TEST(KxString, Numbers) {
    EXPECT_EQ(CKxStringA("  -42x").ToInt(), -42);
    EXPECT_EQ(CKxStringA().ToInt(), 0);
    EXPECT_EQ(CKxStringW(u"+17").ToInt(), 17);
    EXPECT_EQ(CKxStringW(u"99999999999").ToInt(), 2147483647);
    EXPECT_EQ(CKxStringW(u"-9223372036854775808").ToInt64(), INT64_MIN);
    EXPECT_EQ(CKxStringW(u"12345678901").ToInt64(), 12345678901LL);
    EXPECT_EQ(A(CKxStringA::FromInt(-5)), "-5");
    EXPECT_EQ(A(CKxStringA::FromInt64(-12345678901LL)), "-12345678901");
    EXPECT_EQ(W(IntToStringW(-1)), u"-1");
    EXPECT_EQ(W(UIntToStringW(4294967295u)), u"4294967295");
    EXPECT_EQ(W(Int64ToStringW(INT64_MAX)), u"9223372036854775807");
}

TEST(KxString, Utf8Utf16Conversions) {
    struct Row {
        const char* utf8;
        std::u16string utf16;
        const char* back;  // UTF-8 after the round trip
    } rows[] = {
        {"plain ascii", u"plain ascii", "plain ascii"},
        {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},  // CJK
        {"\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},                    // pair
        {"a\xFF"
         "b",
         u"a\uFFFD"
         "b",
         "a\xEF\xBF\xBD"
         "b"},                                                                            // bad byte
        {"\xE4\xB8", u"\uFFFD", "\xEF\xBF\xBD"},                                          // truncated
        {"\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE4"
         "x",
         u"\uFFFDx", "\xEF\xBF\xBDx"},
    };
    for (const Row& r : rows) {
        CKxStringW w(r.utf8);
        EXPECT_EQ(W(w), r.utf16) << r.utf8;
        CKxStringA a(w.c_str());
        EXPECT_EQ(A(a), r.back);
        EXPECT_EQ(A(KxWideToUtf8(w.c_str(), w.GetLength())), r.back);
    }
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(A(CKxStringA(lone)),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(W(CKxStringW(std::string("std"))), u"std");
    CKxStringA z("old");
    z.AssignWide(u"\u00E9t\u00E9");
    EXPECT_EQ(A(z), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(W(KxUtf8ToWide("abcdef", 3)), u"abc");
}

TEST(KxString, WideFormat) {
    CKxStringW s;
    struct Row {
        std::u16string got, want;
    } rows[] = {
        {W(s.Format(u"%s=%d", u"key", -7)), u"key=-7"},
        {W(s.Format(u"%S|%hs|%ls", "nar", "row", u"wide")), u"nar|row|wide"},
        {W(s.Format(u"%I64d %I64u", INT64_MIN, UINT64_MAX)), u"-9223372036854775808 18446744073709551615"},
        {W(s.Format(u"%5d|%-5d|%05d", 42, 42, 42)), u"   42|42   |00042"},
        {W(s.Format(u"%x %X %08x", 255u, 255u, 0xBEEFu)), u"ff FF 0000beef"},
        {W(s.Format(u"[%6s][%-6s][%.2s]", u"ab", u"ab", u"abcdef")), u"[    ab][ab    ][ab]"},
        {W(s.Format(u"%c%c %%", u'\u4E2D', 'x')), u"\u4E2Dx %"},
        {W(s.Format(u"%.3f %ld %lu", 3.14159, 7, 8u)), u"3.142 7 8"},
        {W(s.Format(u"%s", static_cast<const char16_t*>(nullptr))), u"(null)"},
        {W(s.Format(u"%*d|%-*d", 4, 1, 3, 2)), u"   1|2  "},
        {W(s.Format(u"%S", "\xE4\xB8\xAD")), u"\u4E2D"},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(KxString, NarrowFormatAndLongResults) {
    CKxStringA a;
    EXPECT_EQ(A(a.Format("%s:%I64d:%S", "n", int64_t(1) << 40, u"\u00E9")), "n:1099511627776:\xC3\xA9");
    std::u16string longText(5000, u'z');
    CKxStringW w;
    w.Format(u"<%s>", longText.c_str());
    EXPECT_EQ(w.GetLength(), 5002);
    EXPECT_GT(w.GetCapacity(), 5002);
    EXPECT_EQ(w.c_str()[5001], u'>');
    w.AppendFormat(u"%d", 9);
    EXPECT_EQ(w.GetLength(), 5003);
    // Formatting a string's own text into itself.
    CKxStringA self("abc");
    self.Format("%s%s", self.c_str(), self.c_str());
    EXPECT_EQ(A(self), "abcabc");
    // The length ends at the first NUL produced.
    a.Format("ab%cde", 0);
    EXPECT_EQ(a.GetLength(), 2);
}

}  // namespace
