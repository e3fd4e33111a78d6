// CJsonDoc: parsing, member access on every root shape, and the text of each
// JSON value type.
#include "kxLib/kxJson.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Goes through c_str(), so the comparison covers the text up to its first NUL.
std::string U8(const CKxStringW& s) {
    return std::string(KxWideToUtf8(s.c_str()).c_str());
}

// A failed Parse leaves a null root. The error offset tells the two kinds of failure apart: -1
// when there was no text to read, zero or more when the text itself is wrong.
TEST(JsonDoc, ParseRejectsNullEmptyAndInvalidText) {
    struct Row {
        const char* text;
        bool offsetKnown;
    };
    static const Row kRows[] = {
        {nullptr, false},
        {"", false},
        {"{", true},
        {"{\"a\":1,}", true},
        {"{\"pass\":\"x\" \"user\":1}", true},
        {"not json", true},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.text ? row.text : "(null)");
        CJsonDoc doc;
        EXPECT_FALSE(doc.Parse(row.text));
        EXPECT_TRUE(doc.GetRoot().isNull());
        if (row.offsetKnown) {
            // Any position will do here; FailedParseClearsEarlierRoot pins an exact one.
            EXPECT_GE(doc.GetErrorOffset(), 0);
        } else {
            EXPECT_EQ(doc.GetErrorOffset(), -1);
        }
    }
}

TEST(JsonDoc, FailedParseClearsEarlierRoot) {
    CJsonDoc doc;
    ASSERT_TRUE(doc.Parse("{\"a\":\"x\"}"));
    EXPECT_EQ(U8(doc.GetString("a")), "x");
    // The text is 5 characters long, offsets 0 to 4. The value is missing at the end, so the error
    // offset is 5.
    EXPECT_FALSE(doc.Parse("{\"a\":"));
    // The member read as x before the failure must be gone, so a caller that ignores the result
    // can't act on old data.
    EXPECT_TRUE(doc.GetMember("a").isNull());
    EXPECT_EQ(doc.GetErrorOffset(), 5);
}

// JsonCpp reports nesting beyond its stack limit by throwing, so Parse has to turn that into a
// plain false.
TEST(JsonDoc, NestingBeyondTheReaderLimitIsAFailureNotAnException) {
    std::string deep(100000, '[');
    CJsonDoc doc;
    // Starts as true so that the check below proves Parse returned false; if it threw, ok would
    // keep this value.
    bool ok = true;
    EXPECT_NO_THROW(ok = doc.Parse(deep.c_str()));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(doc.GetRoot().isNull());
}

// Parse is the lenient reader; ParseStrict refuses comments. The number 3 is also read as text
// here.
TEST(JsonDoc, CommentsAreAccepted) {
    CJsonDoc doc;
    ASSERT_TRUE(doc.Parse("// request\n{\"a\": /* inline */ 3}"));
    EXPECT_EQ(U8(doc.GetString("a")), "3");
}

// JsonCpp's own lookup by name throws on a value that is neither an object nor null, hence the
// check for exceptions. The root [{"a":1}] shows that the lookup does not descend into an array to
// find the name.
TEST(JsonDoc, MembersOfARootThatIsNotAnObjectReadAsNull) {
    static const char* const kRoots[] = {"[1,2,3]", "[{\"a\":1}]", "5", "\"text\"", "null", "true"};
    for (const char* text : kRoots) {
        SCOPED_TRACE(text);
        CJsonDoc doc;
        ASSERT_TRUE(doc.Parse(text));
        EXPECT_NO_THROW({
            EXPECT_TRUE(doc.GetMember("a").isNull());
            EXPECT_TRUE(doc.GetString("a").IsEmpty());
        });
    }
}

TEST(JsonDoc, JsonMemberOfScalarsAndArraysIsNull) {
    Json::Value arr(Json::arrayValue);
    arr.append(1);
    // "0" is a name, not an index, so the element 1 is not found.
    EXPECT_NO_THROW(EXPECT_TRUE(JsonMember(arr, "0").isNull()));
    EXPECT_TRUE(JsonMember(Json::Value(7), "x").isNull());
    EXPECT_TRUE(JsonMember(Json::Value("s"), "x").isNull());
    Json::Value obj(Json::objectValue);
    obj["x"] = "y";
    EXPECT_EQ(JsonMember(obj, "x").asString(), "y");
    // A null name gives null even on an object that has members.
    EXPECT_TRUE(JsonMember(obj, nullptr).isNull());
}

TEST(JsonDoc, TextOfEachValueType) {
    // Members of one document, each with the text GetString must give.
    static const char kDoc[] =
        "{\"umax\":4294967295, \"neg\":-1, \"zero\":0, \"i\":7,"
        " \"big\":5000000000, \"nbig\":-5000000000, \"i64max\":9223372036854775807,"
        " \"u64max\":18446744073709551615, \"i64min\":-9223372036854775808,"
        " \"one\":1.0, \"half\":-0.5, \"exp\":1e3,"
        " \"s\":\"text\", \"empty\":\"\", \"t\":true, \"f\":false, \"n\":null,"
        " \"arr\":[1,2], \"obj\":{\"x\":1},"
        " \"cjk\":\"\\u4e2d\xe6\x96\x87\", \"pair\":\"\\ud83d\\ude00\", \"nul\":\"a\\u0000b\","
        " \"latin1\":\"caf\xe9!\"}";
    struct Row {
        const char* name;
        const char* text;  // UTF-8 of the expected UTF-16 text
    };
    // Integers are written in full over the signed and unsigned 64-bit ranges; umax and neg share
    // their low 32 bits, so narrowing would mix them up. Reals get six decimals, so 1e3 reads as
    // 1000.000000. Null, arrays, objects and a missing member all read as empty text. In latin1,
    // E9 would start a three-byte sequence, but the ! after it can't continue one, so E9 alone is
    // replaced and the ! stays.
    static const Row kRows[] = {
        {"umax", "4294967295"},
        {"neg", "-1"},
        {"zero", "0"},
        {"i", "7"},
        {"big", "5000000000"},
        {"nbig", "-5000000000"},
        {"i64max", "9223372036854775807"},
        {"u64max", "18446744073709551615"},
        {"i64min", "-9223372036854775808"},
        {"one", "1.000000"},
        {"half", "-0.500000"},
        {"exp", "1000.000000"},
        {"s", "text"},
        {"empty", ""},
        {"t", "true"},
        {"f", "false"},
        {"n", ""},
        {"arr", ""},
        {"obj", ""},
        {"missing", ""},
        {"cjk", "\xe4\xb8\xad\xe6\x96\x87"},
        {"pair", "\xf0\x9f\x98\x80"},
        {"nul", "a"},
        // A byte that is not UTF-8 becomes U+FFFD instead of failing.
        {"latin1", "caf\xef\xbf\xbd!"},
    };
    CJsonDoc doc;
    ASSERT_TRUE(doc.Parse(kDoc));
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(U8(doc.GetString(row.name)), row.text);
    }
}

// The pair stands for U+1F600. Less 0x10000 that is 0xF600: the top ten bits, 0x3D, give D83D and
// the low ten, 0x200, give DE00.
TEST(JsonDoc, SurrogatePairIsTwoUtf16Units) {
    CJsonDoc doc;
    ASSERT_TRUE(doc.Parse("{\"p\":\"\\ud83d\\ude00\"}"));
    CKxStringW w = doc.GetString("p");
    ASSERT_EQ(w.GetLength(), 2);
    EXPECT_EQ(w.c_str()[0], 0xD83D);
    EXPECT_EQ(w.c_str()[1], 0xDE00);
}

// Null and empty input give an empty string. The same three bytes give U+4E2D under both code
// pages, so the ANSI one is read as UTF-8 here, and the lone byte FF becomes U+FFFD.
TEST(JsonDoc, MultiByteToWString) {
    EXPECT_TRUE(MultiByteToWString(nullptr, kKxCodePageUtf8).IsEmpty());
    EXPECT_TRUE(MultiByteToWString("", kKxCodePageAnsi).IsEmpty());
    EXPECT_EQ(U8(MultiByteToWString("\xe4\xb8\xad", kKxCodePageAnsi)), "\xe4\xb8\xad");
    EXPECT_EQ(U8(MultiByteToWString("\xe4\xb8\xad", kKxCodePageUtf8)), "\xe4\xb8\xad");
    EXPECT_EQ(U8(MultiByteToWString("\xff", kKxCodePageUtf8)), "\xef\xbf\xbd");
}

}  // namespace

namespace {

TEST(JsonDoc, ParseStrictTakesExactlyOneValue) {
    struct Row {
        // A std::string, since two rows hold a NUL that must reach the parser as data.
        std::string text;
        bool ok;
    };
    // The number rules must not reach into strings: "+01" is fine as text, and so is "-." after an
    // escaped quote, which a scan that took that quote for the string's end would refuse.
    const Row kRows[] = {
        {R"({"ret":0})", true},
        {"[1,\"a\",null]\r\n\t ", true},
        {"7", true},
        // What the old reader lets pass, each of which a script would read on.
        {R"({"ret":0}); alert(1); ({)", false},
        {R"({"ret":0} {"ret":1})", false},
        {"{\"ret\":0}//x", false},
        {"/*x*/{\"ret\":0}", false},
        {R"({"ret":0,})", false},
        {R"({'ret':0})", false},
        {R"({"ret":NaN})", false},
        {R"({"ret":Infinity})", false},
        {std::string("{\"ret\":0}\0", 10), false},
        {std::string("{\"ret\":\"a\0b\"}", 13), false},
        {"", false},
        {std::string(100000, '['), false},
        // Numbers only as JSON writes them, which the web page reads alike.
        {"-0", true},
        {"[0.5,-2.5E-3,1e+5,10]", true},
        {R"({"a":"+01","b":"\"-."})", true},
        {"+4", false},
        {"[+1]", false},
        {"01", false},
        {"1.", false},
        {"-", false},
        {"1.e3", false},
        {"-01", false},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.text.substr(0, 40));
        CJsonDoc doc;
        bool ok = false;
        // The size is passed along, so a NUL is seen as a byte of the text rather than as its end.
        EXPECT_NO_THROW(ok = doc.ParseStrict(row.text.data(), row.text.size()));
        EXPECT_EQ(ok, row.ok);
        if (!ok) {
            EXPECT_TRUE(doc.GetRoot().isNull());
        }
    }
    // One document for both calls: after the refused null text it must still take a good one.
    CJsonDoc doc;
    EXPECT_FALSE(doc.ParseStrict(nullptr, 0));
    // 22 is the exact length without the closing NUL; with 23 the text would end in a NUL, which
    // the rows above show is refused.
    ASSERT_TRUE(doc.ParseStrict("{\"ret\":0,\"msg\":\"busy\"}", 22));
    EXPECT_EQ(U8(doc.GetString("msg")), "busy");
}

}  // namespace
