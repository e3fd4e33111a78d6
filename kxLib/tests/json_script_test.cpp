// JsonToScript: texts that must not become script, the re-escaping of
// strings, member order, and random documents that must keep their value.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kxLib/kxJson.h"

namespace {

// An empty string passes. The range is 0x20 to 0x7E, so a newline, DEL (0x7F) and any byte of a
// UTF-8 sequence fail.
bool IsPrintableAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// The text in a buffer of exactly its size, so a read past the end is seen.
bool Convert(const std::string& text, std::string* pOut) {
    // Empty text gets a one-byte array, but the length handed on is still 0, so a reader that
    // looks at even one byte sees one it was not given.
    std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
    memcpy(exact.get(), text.data(), text.size());
    return JsonToScript(exact.get(), text.size(), pOut);
}

// Refusal has two halves here: the call returns false, and the caller's string is left as it was.
TEST(JsonToScript, TextsThatAreNotOneValueAreDropped) {
    // The rows are std::string, not C strings, so that the one with a NUL inside keeps its full 8
    // bytes. Two rows are well-formed numbers too large for a double: 1 followed by 400 zeros, and
    // -1.8e308, just past the largest finite value of about 1.7977e308.
    static const std::string kRows[] = {
        "",
        "   \n\t",
        "1);x();(",
        "{\"a\":1};alert(1)",
        "{\"a\":1}\n//x",
        "/*c*/{\"a\":1}",
        "{\"a\":/*c*/1}",
        "[1,]",
        "{\"a\":1,}",
        "{,}",
        "{a:1}",
        "{'a':1}",
        "'single'",
        "NaN",
        "1e999",
        "[-1.8e308]",
        "{\"a\":1" + std::string(400, '0') + "}",
        "[Infinity]",
        "-Infinity",
        "undefined",
        "01",
        "-",
        "1.",
        ".5",
        "1e",
        "+1",
        "0x10",
        "true false",
        "nul",
        "truex",
        "\"abc",
        "\"a\\qb\"",
        "\"a\\u12g4\"",
        "\"tab\there\"",
        "\"nl\nhere\"",
        std::string("\"nul\0in\"", 8),
        "[1]]",
        "{\"a\":1}}",
        "[}",
        "{\"a\" 1}",
        "{\"a\":}",
        "[1 2]",
        "\xef\xbb\xbf{}",  // a byte-order mark
        "\"a\"\x0b",       // a vertical tab is not a JSON blank
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const std::string& text : kRows) {
        // The label is cut to 40 characters because the last row is 200000 brackets long.
        SCOPED_TRACE(text.substr(0, 40));
        // A marker that a failed conversion must neither clear nor partly overwrite.
        std::string out = "kept";
        EXPECT_FALSE(Convert(text, &out));
        EXPECT_EQ(out, "kept");
    }
}

TEST(JsonToScript, ValuesAreWrittenAsPureAscii) {
    static const struct {
        std::string in, out;
    } kRows[] = {
        {"{\"b\": 1, \"a\": [true, false, null]}", "{\"b\":1,\"a\":[true,false,null]}"},
        {" -0.5E-3 ", "-0.5E-3"},
        {"[1e-400,-0,4.9e-324]", "[1e-400,-0,4.9e-324]"},
        {"\"</script><script>x()</script>\"", "\"</script><script>x()</script>\""},
        {"\"1);x();(\"", "\"1);x();(\""},
        {"\"a\\\"b\\\\c\\/d\"", "\"a\\\"b\\\\c/d\""},
        {"\"\\b\\f\\n\\r\\t\"", "\"\\u0008\\u000c\\u000a\\u000d\\u0009\""},
        {"\"\\u0000\x7f\"", "\"\\u0000\\u007f\""},
        // Line and paragraph separators end a line in older script engines.
        {"\"\xe2\x80\xa8\xe2\x80\xa9\"", "\"\\u2028\\u2029\""},
        {"\"caf\xc3\xa9 \xe4\xb8\xad\"", "\"caf\\u00e9 \\u4e2d\""},
        {"\"\xf0\x9f\x98\x80\"", "\"\\ud83d\\ude00\""},
        {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
        {"\"\\uD83D\"", "\"\\ufffd\""},
        {"\"\\ude00\\ud83d\"", "\"\\ufffd\\ufffd\""},
        // Invalid UTF-8: each maximal invalid part is one U+FFFD.
        {"\"\xff\"", "\"\\ufffd\""},
        {"\"\xc0\xaf\"", "\"\\ufffd\\ufffd\""},
        {"\"\xed\xa0\x80\"", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\"\xe4\xb8\"", "\"\\ufffd\""},
        {"\"\xe4\xb8x\"", "\"\\ufffdx\""},
        {"\"\xf4\x90\x80\x80\"", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        // Blanks and NULs after the value.
        {std::string("{\"a\":1}\0\0", 9), "{\"a\":1}"},
        {"[] \r\n", "[]"},
        {"{}", "{}"},
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.in);
        std::string out;
        ASSERT_TRUE(Convert(row.in, &out));
        EXPECT_EQ(out, row.out);
        EXPECT_TRUE(IsPrintableAscii(out));
    }
}

// Both array texts are balanced, so depth alone decides between 512 and 513.
TEST(JsonToScript, DepthIsBoundedAt512) {
    std::string out;
    EXPECT_TRUE(Convert(std::string(512, '[') + std::string(512, ']'), &out));
    EXPECT_FALSE(Convert(std::string(513, '[') + std::string(513, ']'), &out));
    std::string objects;
    // Every turn opens one object, so the number 1 sits inside 512 of them. It must not count as a
    // level of its own, or this text would be refused.
    for (int k = 0; k < 512; ++k) objects += "{\"a\":";
    objects += "1" + std::string(512, '}');
    EXPECT_TRUE(Convert(objects, &out));
}

// The names are out of alphabetical order at both levels. Json::Value sorts its members, so a
// conversion that went through one would write a before z. The random test below can't see this,
// because comparing two Json::Values ignores the order in the text.
TEST(JsonToScript, MembersKeepTheirOrder) {
    std::string out;
    ASSERT_TRUE(Convert("{\"z\":1,\"b\":{\"y\":2,\"a\":3},\"a\":4}", &out));
    EXPECT_EQ(out, "{\"z\":1,\"b\":{\"y\":2,\"a\":3},\"a\":4}");
}

// ---- random documents

std::string RandomUtf8(std::mt19937& rng) {
    // One character at least for each path of the writer: quote, backslash, slash, control
    // characters, DEL, and code points of two, three and four UTF-8 bytes. The last, 0x1f600,
    // needs a surrogate pair when escaped.
    static const uint32_t kPicks[] = {'a',  '"',  '\\',   '/',    0,      0x1f,
                                      0x7f, 0xe9, 0x2028, 0x4e2d, 0xfffd, 0x1f600};
    std::string s;
    // Zero to seven characters, so empty strings, and with them empty member names, do occur.
    const int n = int(rng() % 8);
    for (int k = 0; k < n; ++k) {
        // About two in three characters come from the table; the rest are 0x20 to 0x7E.
        uint32_t cp = rng() % 3 ? kPicks[rng() % (sizeof kPicks / sizeof kPicks[0])] : 0x20 + rng() % 0x5f;
        if (cp < 0x80) {
            s += char(cp);
        } else if (cp < 0x800) {
            // Two bytes: 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
            s += char(0xC0 | cp >> 6);
            s += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += char(0xE0 | cp >> 12);
            s += char(0x80 | ((cp >> 6) & 0x3F));
            s += char(0x80 | (cp & 0x3F));
        } else {
            s += char(0xF0 | cp >> 18);
            s += char(0x80 | ((cp >> 12) & 0x3F));
            s += char(0x80 | ((cp >> 6) & 0x3F));
            s += char(0x80 | (cp & 0x3F));
        }
    }
    return s;
}

// Containers are cases 6 and 7, which can be drawn only below depth 4. That bounds the recursion:
// a value at depth 4 is a scalar.
Json::Value RandomValue(std::mt19937& rng, int depth) {
    switch (rng() % (depth < 4 ? 8 : 6)) {
        case 0:
            return Json::Value();
        case 1:
            return Json::Value(bool(rng() % 2));
        case 2:
            // The first factor lies in -2^31 to 2^31 - 1 and the second in 0 to 999, so the
            // product passes 32 bits but stays far inside Int64.
            return Json::Value(Json::Int64((int64_t(rng()) - (int64_t(1) << 31)) * int64_t(rng() % 1000)));
        case 3:
            // Dividing by 1024 is exact in a double, and the result needs at most 7 digits before
            // the point and 10 after, so 17 digits write it without loss.
            return Json::Value(double(int32_t(rng())) / 1024.0);
        case 4:
        case 5:
            return Json::Value(RandomUtf8(rng));
        case 6: {
            Json::Value a(Json::arrayValue);
            for (int k = int(rng() % 4); k > 0; --k) a.append(RandomValue(rng, depth + 1));
            return a;
        }
        default: {
            Json::Value o(Json::objectValue);
            // A name drawn twice replaces the earlier member, so the object may end up smaller
            // than the count.
            for (int k = int(rng() % 4); k > 0; --k) o[RandomUtf8(rng)] = RandomValue(rng, depth + 1);
            return o;
        }
    }
}

bool ParseStrict(const std::string& text, Json::Value* pOut) {
    Json::CharReaderBuilder b;
    // strictMode must come first, as it sets strictRoot itself and would undo the next line. It
    // also refuses duplicate names, which the random documents never hold.
    Json::CharReaderBuilder::strictMode(&b.settings_);
    b["strictRoot"] = false;  // any value may stand alone
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    return r->parse(text.data(), text.data() + text.size(), pOut, &err);
}

TEST(JsonToScript, RandomDocumentsKeepTheirValue) {
    // The fixed seed lets a failing round be repeated with the same build.
    std::mt19937 rng(2027);
    for (int round = 0; round < 1500; ++round) {
        const Json::Value v = RandomValue(rng, 0);
        Json::StreamWriterBuilder w;
        w["emitUTF8"] = true;  // raw characters beyond ASCII, as a service sends them
        // Odd rounds are compact and even rounds indented, so blanks between tokens are covered
        // too.
        w["indentation"] = round % 2 ? "" : "  ";
        const std::string text = Json::writeString(w, v);
        std::string out;
        ASSERT_TRUE(Convert(text, &out)) << text;
        EXPECT_TRUE(IsPrintableAscii(out)) << out;
        Json::Value back;
        ASSERT_TRUE(ParseStrict(out, &back)) << out;
        // Equality in JsonCpp includes the type: a real 2.0 that came back as the integer 2 would
        // fail.
        EXPECT_EQ(back, v) << text << "\n" << out;
    }
}

}  // namespace
