// The JsCall wire: golden frames, the decoders' refusals, split input and
// the UTF-8 repair of answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plat/linux/gui/jscall_wire.h"

namespace {

using namespace plat::jscall;

// Takes two digits at a time and drops an odd last one; "feff" gives the bytes fe and ff.
// Separators are not handled, so the long frames below are split into adjacent literals instead.
std::string Unhex(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// The pointer borrows the string's own buffer, so the string must outlive the call and stay
// unchanged while it is read.
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(JsCallWire, GoldenFrames) {
    // JsCall("Ab", 7) from a page: the name is a value (int 0), 7 both ways.
    std::string call;
    ASSERT_TRUE(EncodeCall({{kArgValue, 0, "Ab"}, {kArgValue, 7, "7"}, {kArgMissing, 0, ""}}, &call));
    // Integers are little-endian, and the leading length does not count itself. Each argument
    // takes 9 bytes (kind, int, text length) plus its text, so the body is 1 + (9 + 2) + (9 + 1) +
    // 9 = 31, or 1f. A missing argument still sends its full head.
    EXPECT_EQ(call, Unhex("1f000000"
                          "03"
                          "01"
                          "00000000"
                          "02000000"
                          "4162"
                          "01"
                          "07000000"
                          "01000000"
                          "37"
                          "00"
                          "00000000"
                          "00000000"));
    std::string none;
    ASSERT_TRUE(EncodeCall({}, &none));
    // With no arguments the body is the count byte alone, hence length 1 and not 0.
    EXPECT_EQ(none, Unhex("0100000000"));
    // -2 as ToInt32 of "-2.5".
    std::string neg;
    ASSERT_TRUE(EncodeCall({{kArgValue, -2, "-2.5"}}, &neg));
    // 1 count byte + 9 head bytes + 4 text bytes = 14, or 0e.
    EXPECT_EQ(neg, Unhex("0e00000001"
                         "01"
                         "feffffff"
                         "04000000"
                         "2d322e35"));

    // An answer's text has no length of its own: it is whatever follows the type byte, so "ok"
    // gives length 3 and an empty text gives 1. An integer has a fixed four-byte payload, hence 5.
    const struct {
        Answer a;
        const char* hex;
    } answers[] = {
        {{kAnswerUndefined, 0, ""}, "0100000000"},
        {{kAnswerString, 0, "ok"}, "03000000016f6b"},
        {{kAnswerString, 0, ""}, "0100000001"},
        {{kAnswerInteger, -1, ""}, "0500000002ffffffff"},
        {{kAnswerInteger, 0x01020304, ""}, "050000000204030201"},
    };
    for (const auto& r : answers) {
        std::string out;
        EncodeAnswer(r.a, &out);
        EXPECT_EQ(out, Unhex(r.hex)) << r.hex;
        Answer back;
        size_t used = 0;
        ASSERT_EQ(DecodeAnswer(U(out), out.size(), &back, &used), Decode::kDone) << r.hex;
        // The count of used bytes includes the four length bytes, because a reader advances by it
        // to reach the next frame.
        EXPECT_EQ(used, out.size());
        EXPECT_EQ(back.type, r.a.type);
        EXPECT_EQ(back.i, r.a.i);
        EXPECT_EQ(back.s, r.a.s);
    }
}

TEST(JsCallWire, CallsRoundTripWhateverTheSplit) {
    std::vector<Arg> args;
    // Twelve arguments, two over the limit, with alternating kinds, ints from -3 upwards and texts
    // of 0 to 11 bytes, so a mixed-up field or offset shows.
    for (int k = 0; k < 12; ++k)
        args.push_back({uint8_t(k % 2), k * 1000 - 3, std::string(size_t(k), char('a' + k))});
    std::string two;
    ASSERT_TRUE(EncodeCall(args, &two));
    // EncodeCall appends to its output, so the size after the first call is where the second frame
    // begins.
    const size_t first = two.size();
    // The explicit length 3 keeps the leading zero byte; a plain literal would end there and give
    // an empty text.
    ASSERT_TRUE(EncodeCall({{kArgValue, 5, std::string("\0x\xff", 3)}}, &two));
    // Only the first ten arguments are sent.
    std::vector<Arg> got;
    size_t used = 0;
    ASSERT_EQ(DecodeCall(U(two), two.size(), &got, &used), Decode::kDone);
    // The surplus is dropped without an error: EncodeCall still returned true for twelve.
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(used, first);
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].kind, args[k].kind);
        EXPECT_EQ(got[k].i, args[k].i);
        EXPECT_EQ(got[k].s, args[k].s);
    }
    // Every prefix of the first frame asks for more; it never reads past.
    for (size_t n = 0; n < first; ++n) EXPECT_EQ(DecodeCall(U(two), n, &got, &used), Decode::kMore) << n;
    // The same vector is passed in again uncleared, so the check of got[0] also needs the decoder
    // to start its list afresh.
    ASSERT_EQ(DecodeCall(U(two) + first, two.size() - first, &got, &used), Decode::kDone);
    EXPECT_EQ(got[0].s, std::string("\0x\xff", 3));
}

TEST(JsCallWire, BadFramesAreRefused) {
    // The over-limit row gives the length 0x08000001, one byte more than 128 MiB, and no body at
    // all. It must be refused from the length alone, since kMore would have the reader wait for
    // the rest. In the row near 2^32, adding the text length to a 32-bit position would wrap round
    // and seem to fit, so the length has to be compared with the bytes left.
    const struct {
        const char* what;
        const char* hex;
    } rows[] = {
        {"length 0", "00000000"},
        {"length over 128 MiB", "01000008"},
        {"more than ten arguments", "010000000b"},
        {"argument head past the body", "050000000101000000"},
        {"argument text past the body",
         "0a00000001"
         "01"
         "00000000"
         "05000000"},
        {"argument text length near 2^32",
         "0a00000001"
         "01"
         "00000000"
         "ffffffff"},
        {"unknown kind",
         "0a00000001"
         "02"
         "00000000"
         "00000000"},
        {"bytes after the last argument",
         "0300000000"
         "ffff"},
    };
    for (const auto& r : rows) {
        const std::string f = Unhex(r.hex);
        std::vector<Arg> got;
        size_t used = 0;
        EXPECT_EQ(DecodeCall(U(f), f.size(), &got, &used), Decode::kBad) << r.what;
    }
    // In order: an undefined answer with a payload byte, an integer with no payload, an integer
    // with five payload bytes instead of four, and an unknown type.
    const char* badAnswers[] = {"0200000000ff", "0100000002", "0600000002000000000000", "0100000003"};
    for (const char* hex : badAnswers) {
        const std::string f = Unhex(hex);
        Answer a;
        size_t used = 0;
        EXPECT_EQ(DecodeAnswer(U(f), f.size(), &a, &used), Decode::kBad) << hex;
    }
    // A call over the limit is not encoded at all.
    std::string out = "keep";
    // The text alone is kMaxFrame bytes, so the count and the argument head push the body over.
    // The preset "keep" shows that a refusal leaves the output as it was, which matters as frames
    // are appended to it.
    EXPECT_FALSE(EncodeCall({{kArgValue, 0, std::string(kMaxFrame, 'x')}}, &out));
    EXPECT_EQ(out, "keep");
}

TEST(JsCallWire, ValidUtf8Table) {
    // Each maximal bad part becomes one U+FFFD (ef bf bd). The byte c0 can start no sequence, so
    // af after it counts separately, while e4 b8 is a good beginning and counts once. "a\xff" is
    // split from "b" because the hex escape would take the b as a further digit.
    const struct {
        std::string in;
        std::string want;
    } rows[] = {
        {"plain", "plain"},
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong: two bad bytes
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xe4\xb8", "\xef\xbf\xbd"},                              // cut short: one maximal part
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& r : rows) EXPECT_EQ(ValidUtf8(r.in), r.want);
}

TEST(JsCallWire, OriginTable) {
    // A matching prefix is not enough: the origin must be followed by the end of the text, '/',
    // '?' or '#'. Otherwise ".evil" would extend the host and ":1" would name another port.
    const struct {
        const char* url;
        bool at;
    } rows[] = {
        {"https://uihost.localhost", true},
        {"https://uihost.localhost/", true},
        {"https://uihost.localhost/?#/", true},
        {"https://uihost.localhost?x", true},
        {"https://uihost.localhost#y", true},
        {"https://uihost.localhost.evil/", false},
        {"https://uihost.localhost:1/", false},
        {"http://uihost.localhost/", false},
        {"data:text/html,x", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(IsAtOrigin(r.url, "https://uihost.localhost"), r.at) << r.url;
}

}  // namespace
