// INI files: the reading rules, changes in place, refused writes, and two
// processes writing one file at once.
#include "kxLib/kxIni.h"

#include <gtest/gtest.h>

#include <string>

#include "kxLib/tests/kxTestDir.h"

namespace {

std::string U8(const CKxStringW& s) {
    return KxWideToUtf8(s.c_str()).c_str();
}
CKxStringW W(const std::string& s) {
    return KxUtf8ToWide(s.c_str());
}

const char kFixture[] =
    "; settings\n"
    "[F]\n"
    "U = 123\n"
    "RESURCE=\"/opt/velmio dir/velmio.res\"  \n"
    "single='x'\n"
    "half=\"x\n"
    "empty=\n"
    "\tpadded\t=\t a b \t\n"
    "dup=first\n"
    "dup=second\n"
    "; U=commented\n"
    "no equals sign\n"
    "[f]\n"
    "U=999\n"
    "late=only in the second F\n"
    "[ UPDATE ]\n"
    "list=a=b=c\n"
    "\xC3\xA4=\xE4\xB8\xAD\n";

struct ReadCase {
    const char* section;
    const char* key;
    const char* expect;  // with default "dflt"
};

TEST(ReadIniString, Table) {
    KxTestDir dir;
    WriteText(dir / "config.ini", kFixture);
    ReadCase rows[] = {
        {"F", "U", "123"},
        {"f", "u", "123"},      // names ignore case; the first section wins
        {"F", "late", "dflt"},  // a second section of the same name is not read
        {"F", "RESURCE", "/opt/velmio dir/velmio.res"},
        {"F", "single", "x"},
        {"F", "half", "\"x"},  // unmatched quote stays
        {"F", "empty", ""},    // present but empty: not the default
        {"F", "padded", "a b"},
        {"F", " padded ", "a b"},
        {"F", "dup", "first"},
        {"F", "; U", "dflt"},
        {"F", "missing", "dflt"},
        {"UPDATE", "list", "a=b=c"},  // only the first "=" separates
        {"update", "\xC3\xA4", "\xE4\xB8\xAD"},
        {"NONE", "U", "dflt"},
    };
    for (const ReadCase& r : rows)
        EXPECT_EQ(U8(ReadIniString(W(r.section).c_str(), W(r.key).c_str(), u"dflt", W(dir / "config.ini"))),
                  r.expect)
            << "[" << r.section << "] " << r.key;
}

TEST(ReadIniString, MissingFileOrNullDefault) {
    KxTestDir dir;
    EXPECT_EQ(U8(ReadIniString(u"F", u"U", u"0", W(dir / "none.ini"))), "0");
    EXPECT_EQ(U8(ReadIniString(u"F", u"U", nullptr, W(dir / "none.ini"))), "");
}

TEST(ReadIniString, CrLfAndByteOrderMark) {
    KxTestDir dir;
    WriteText(dir / "a.ini", "\xEF\xBB\xBF[A]\r\nk=v\r\nq=\"w\"\r\n");
    EXPECT_EQ(U8(ReadIniString(u"A", u"k", u"", W(dir / "a.ini"))), "v");
    EXPECT_EQ(U8(ReadIniString(u"A", u"q", u"", W(dir / "a.ini"))), "w");
}

TEST(ReadIniString, LongValues) {
    KxTestDir dir;
    std::string v300(300, 'a'), v5000(5000, 'b');
    WriteText(dir / "l.ini", "[S]\nv300=" + v300 + "\nv5000=" + v5000 + "\n");
    EXPECT_EQ(U8(ReadIniString(u"S", u"v300", u"", W(dir / "l.ini"))), v300);
    EXPECT_EQ(ReadIniString(u"S", u"v5000", u"", W(dir / "l.ini")).GetLength(), KX_INI_VALUE_MAX);
}

TEST(WriteIniString, ChangesOnlyWhatItNames) {
    KxTestDir dir;
    std::string f = dir / "config.ini";
    CKxStringW wf = W(f);
    ASSERT_TRUE(WriteIniString(u"F", u"U", u"1", wf));  // creates the file
    EXPECT_EQ(ReadText(f), "[F]\nU=1\n");

    WriteText(f, "; keep me\n[F]\nU = 7\nRESURCE=x\n\n[UPDATE]\nv=1\n");
    ASSERT_TRUE(WriteIniString(u"f", u"u", u"8", wf));                 // replaced in place, any case
    ASSERT_TRUE(WriteIniString(u"F", u"RESURCE_VERSION", u"23", wf));  // after the section's last key
    ASSERT_TRUE(WriteIniString(u"DEBUG", u"FUNCTIONS", u"a b", wf));   // a new section at the end
    EXPECT_EQ(
        ReadText(f),
        "; keep me\n[F]\nu=8\nRESURCE=x\nRESURCE_VERSION=23\n\n[UPDATE]\nv=1\n[DEBUG]\nFUNCTIONS=a b\n");
    EXPECT_EQ(U8(ReadIniString(u"F", u"U", u"", wf)), "8");

    ASSERT_TRUE(WriteIniString(u"F", u"RESURCE", nullptr, wf));    // null value removes the key
    ASSERT_TRUE(WriteIniString(u"UPDATE", nullptr, nullptr, wf));  // null key removes the section
    ASSERT_TRUE(WriteIniString(u"F", u"gone", nullptr, wf));       // removing a missing key: no change
    EXPECT_EQ(ReadText(f), "; keep me\n[F]\nu=8\nRESURCE_VERSION=23\n\n[DEBUG]\nFUNCTIONS=a b\n");
    EXPECT_EQ(ReadText(f + ".tmp"), "<missing>");
}

TEST(WriteIniString, RefusesTextThatWouldAddLines) {
    KxTestDir dir;
    std::string f = dir / "config.ini";
    WriteText(f, "[F]\nU=1\n");
    struct Row {
        const char16_t* section;
        const char16_t* key;
        const char16_t* value;
    } rows[] = {
        {u"F", u"U", u"2\n[UPDATE]\nx=1"},
        {u"F", u"U", u"2\r"},
        {u"F", u"U\nV", u"2"},
        {u"F", u"a=b", u"2"},
        {u"F", u"[G]", u"2"},
        {u"F", u"", u"2"},
        {u"F]\n[G", u"U", u"2"},
        {nullptr, u"U", u"2"},
    };
    for (const Row& r : rows) EXPECT_FALSE(WriteIniString(r.section, r.key, r.value, W(f)));
    EXPECT_EQ(ReadText(f), "[F]\nU=1\n");
}

TEST(WriteIniString, UnwritableFolderFails) {
    KxTestDir dir;
    EXPECT_FALSE(WriteIniString(u"F", u"U", u"1", W(dir / "no/such/folder/config.ini")));
}

struct Writer {
    std::string file;
    char tag;
};

constexpr int kKeysEach = 40;

int WriteKeys(void* p) {
    Writer* w = static_cast<Writer*>(p);
    for (int i = 0; i < kKeysEach; ++i) {
        std::string key = std::string(1, w->tag) + std::to_string(i);
        if (!WriteIniString(u"F", W(key).c_str(), W("v" + key).c_str(), W(w->file))) return 1;
    }
    return 0;
}

TEST(WriteIniString, TwoProcessesAtOnceLoseNoKey) {
    KxTestDir dir;
    std::string f = dir / "config.ini";
    WriteText(f, "[F]\nU=5\n");
    Writer a{f, 'a'}, b{f, 'b'};
    int pa = ForkRunning(WriteKeys, &a);
    int pb = ForkRunning(WriteKeys, &b);
    EXPECT_EQ(WaitChild(pa), 0);
    EXPECT_EQ(WaitChild(pb), 0);
    for (char tag : {'a', 'b'}) {
        for (int i = 0; i < kKeysEach; ++i) {
            std::string key = std::string(1, tag) + std::to_string(i);
            EXPECT_EQ(U8(ReadIniString(u"F", W(key).c_str(), u"lost", W(f))), "v" + key);
        }
    }
    EXPECT_EQ(U8(ReadIniString(u"F", u"U", u"lost", W(f))), "5");
}

}  // namespace
