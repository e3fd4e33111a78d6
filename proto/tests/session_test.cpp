// Hello records, command frames and VPN frames: the writers against the
// readers, the readers against a peer stream made by the independent
// reference (tests/reference/proto_ref.py; run it with python3 to print the
// vectors again), and the hello reader against crafted and corrupted records.
#include "proto/proSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "proto/tests/proto_util.h"

namespace {

using prototest::BufPtr;
using prototest::Bytes;
using prototest::FromHex;
using prototest::LiveBytes;
using prototest::SessionPtr;
using prototest::ToHex;

// Reads four bytes, lowest first: 34 12 5E 5F gives 0x5F5E1234. The top byte is cast before its
// shift because, as a plain int, a value of 0x80 or more would be shifted into the sign bit.
uint32_t Le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- the reference's peer stream: hello, command 9 "ping", VPN frame ----

const char kPeerKeyHex[] = "41c87f80019a5a33b02210c863770599";
const char kPeerHelloPlainHex[] =
    "01020304050607085400ee01100041c87f80019a5a33b02210c86377059934125e5f921000007a6808006d69642d30"
    "31323303007765620500332e312e340b003139322e3136382e312e35111111111112ea2519";
const char kPeerWireHex[] =
    "95b1bdfed8af310da61e852743091d40bd5d8eb4270209af523ea690709226771e6ed15bd3b42ff35e01a739391f55"
    "69f464a6730a76c9299a0cceead5a705febc4f8659e41ac98ecd79a3164a0568ea2b43cf537544586731bbeb9f51d1"
    "651cb07a3936865a5e68b346f352929476acb385a1bd92445c36bbf3fa4962c2";
// The three lengths add up to the 126 wire bytes. The hello's 84 are 36 fixed bytes, a 16-byte
// key, 27 bytes of texts and 5 of padding; the command frame is a 13-byte header and "ping"; the
// VPN frame is a 5-byte header and 20 payload bytes.
const int kPeerHelloLen = 84, kPeerFrameLen = 17, kPeerVpnLen = 25;

// All three records are given in a single call, so the hello reader has to leave the 42 bytes
// behind the hello in rx->pBuf, and the command reader has to leave the last 25 there in turn. The
// steps follow the wire's order, since one cipher state runs through the whole stream.
TEST(Session, ReaderTakesTheReferencePeerStream) {
    const Bytes wire = FromHex(kPeerWireHex);
    ASSERT_EQ(static_cast<int>(wire.size()), kPeerHelloLen + kPeerFrameLen + kPeerVpnLen);
    int result = -1;
    SessionPtr rx(PRO_FromBuffer(nullptr, wire.data(), static_cast<int>(wire.size()), &result));
    ASSERT_TRUE(rx) << result;
    EXPECT_EQ(result, PRO_HELLO_OK);
    EXPECT_EQ(ToHex(Bytes(rx->szKey, rx->szKey + strlen(rx->szKey))), kPeerKeyHex);
    EXPECT_EQ(rx->nClientType, 1u);
    EXPECT_EQ(rx->nTime, 0x5F5E1234u);
    EXPECT_EQ(rx->nUserId, 4242u);
    EXPECT_STREQ(rx->szLang, "zh");
    EXPECT_STREQ(rx->szMid, "mid-0123");
    EXPECT_STREQ(rx->szChannel, "web");
    EXPECT_STREQ(rx->szVersion, "3.1.4");
    EXPECT_STREQ(rx->szIps, "192.168.1.5");

    BufPtr payload(BUF_New(2048));
    uint8_t cmd = 0;
    ASSERT_EQ(PRO_UnPackCmd(rx.get(), &cmd, payload.get()), 0);
    EXPECT_EQ(cmd, 9);
    EXPECT_EQ(LiveBytes(payload.get()), (Bytes{'p', 'i', 'n', 'g'}));
    // The payload comes back rewound, so its fields can be read from the first byte without
    // setting the position.
    EXPECT_EQ(payload->nPos, 0);

    // What is left is the VPN frame, deciphered on the same state.
    ASSERT_EQ(BUF_Len(rx->pBuf), kPeerVpnLen);
    int len = 0, type = 0;
    EXPECT_EQ(PRO_PeekVpn(BUF_Data(rx->pBuf), BUF_Len(rx->pBuf), &len, &type), 0);
    EXPECT_EQ(len, kPeerVpnLen);
    EXPECT_EQ(type, 2);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(BUF_Data(rx->pBuf)[5 + i], i);
}

// A hello that arrives in pieces is "more" until its last byte, and the
// reader never changes the bytes it was given.
TEST(Session, HelloSplitAcrossReceivesIsMoreUntilComplete) {
    const Bytes wire = FromHex(kPeerWireHex);
    for (int n = 0; n < kPeerHelloLen; ++n) {
        // Each round hands over its own copy of the prefix, so the comparison at the end of the
        // round catches a reader that deciphers in place.
        Bytes chunk(wire.begin(), wire.begin() + n);
        int result = -1;
        EXPECT_EQ(PRO_FromBuffer(nullptr, chunk.data(), n, &result), nullptr);
        EXPECT_EQ(result, PRO_HELLO_MORE) << n;
        EXPECT_EQ(chunk, Bytes(wire.begin(), wire.begin() + n)) << n;
    }
    int result = -1;
    SessionPtr rx(PRO_FromBuffer(nullptr, wire.data(), kPeerHelloLen, &result));
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->pBuf, nullptr);  // nothing after the hello
    // The rest then comes as ordinary receives.
    ASSERT_EQ(PRO_RecvData(rx.get(), wire.data() + kPeerHelloLen, kPeerFrameLen), 0);
    BufPtr payload(BUF_New(0));
    uint8_t cmd = 0;
    EXPECT_EQ(PRO_UnPackCmd(rx.get(), &cmd, payload.get()), 0);
    EXPECT_EQ(cmd, 9);
}

// ---- crafted hellos ----

// Builds a plaintext hello field by field; the corruption helpers change a
// length or a byte and mend the checksum, so each case fails at one check.
struct HelloSpec {
    int clientType = 1;
    std::string key = "0123456789abcdef";
    std::string lang = "en";
    std::string mid = "m", channel = "c", version = "v", ips = "i";
    int pad = 3;
};

// The record is built as plaintext, then a test may patch it, then FixChecksum mends it and Wire
// enciphers a copy; a patch made after FixChecksum leaves a wrong checksum. The default spec gives
// 59 bytes: the key length at 12, the text lengths at 40, 43, 46 and 49, padding from 52 and the
// checksum at 55. The worked numbers of the cases below rest on this layout.
struct CraftedHello {
    Bytes plain;
    int keyLenAt = 0;       // offset of the key's length field
    int textLenAt[4] = {};  // mid, channel, version, ips length fields

    explicit CraftedHello(const HelloSpec& s) {
        plain.assign(8, 0x21);
        // The two zeros hold the place of the total, which is known only once every field is in
        // and is written by SetTotal at the end.
        plain.insert(plain.end(), {0, 0, PRO_HELLO_MAGIC, static_cast<unsigned char>(s.clientType)});
        keyLenAt = static_cast<int>(plain.size());
        Text(s.key);
        // Eight bytes fill the time and the user id, four each; their values play no part in the
        // checks.
        for (int i = 0; i < 8; ++i) plain.push_back(static_cast<unsigned char>(i + 1));
        // The language has no length field: it takes two bytes in every record, with NUL standing
        // in for a missing letter.
        plain.push_back(s.lang.size() > 0 ? s.lang[0] : 0);
        plain.push_back(s.lang.size() > 1 ? s.lang[1] : 0);
        const std::string* texts[4] = {&s.mid, &s.channel, &s.version, &s.ips};
        for (int i = 0; i < 4; ++i) {
            textLenAt[i] = static_cast<int>(plain.size());
            Text(*texts[i]);
        }
        plain.insert(plain.end(), static_cast<size_t>(s.pad), 0x33);
        plain.insert(plain.end(), 4, 0);
        // The total counts the whole record, from the leading random bytes through the padding and
        // the four checksum bytes.
        SetTotal(static_cast<int>(plain.size()));
    }
    // A text is a two-byte length, low byte first, and then its characters without a NUL.
    void Text(const std::string& t) {
        plain.push_back(static_cast<unsigned char>(t.size()));
        plain.push_back(static_cast<unsigned char>(t.size() >> 8));
        plain.insert(plain.end(), t.begin(), t.end());
    }
    // Read back from the record itself, so after SetTotal this is the patched value and not the
    // number of bytes in plain.
    int Total() const { return plain[8] | plain[9] << 8; }
    void SetTotal(int total) {
        plain[8] = static_cast<unsigned char>(total);
        plain[9] = static_cast<unsigned char>(total >> 8);
    }
    // Changes a length without moving the bytes behind it, so later fields are read from the wrong
    // place. FillToEnd on the default record's mid writes 59 - 4 - 42 = 13, and the mid then ends
    // at 55, where the checksum starts.
    void SetU16(int at, int v) {
        plain[at] = static_cast<unsigned char>(v);
        plain[at + 1] = static_cast<unsigned char>(v >> 8);
    }
    // A length that runs a field exactly to the checksum, so the next field
    // finds no room.
    void FillToEnd(int lenAt) { SetU16(lenAt, Total() - 4 - (lenAt + 2)); }
    void FixChecksum() {
        const int total = Total();
        // A total that is too small to hold a checksum, or that points beyond the record, leaves
        // the bytes as they are. The cases with total 0 and with a total one too large therefore
        // go out with a zero checksum, and expect a verdict that does not depend on it.
        if (total < 4 || total > static_cast<int>(plain.size())) return;
        const uint32_t sum = PRO_CheckSum(plain.data(), total - 4, 0);
        for (int i = 0; i < 4; ++i) plain[total - 4 + i] = static_cast<unsigned char>(sum >> (8 * i));
    }
    Bytes Wire() const {
        Bytes w = plain;
        PRO_CIPHER c;
        // A hello is the first thing on a stream, so it is enciphered from a newly set up default
        // state. Working on a copy leaves plain readable for the test.
        PRO_CipherInit(&c, nullptr, PRO_BlockDefault);
        PRO_Encrypt(&c, w.data(), static_cast<int>(w.size()));
        return w;
    }
};

// A negative len stands for the whole record; any other value cuts the input short. Besides
// returning the result code, every call checks that a session comes back exactly when the code is
// PRO_HELLO_OK.
int ReadHello(const Bytes& wire, int len = -1) {
    int result = -1;
    SessionPtr rx(
        PRO_FromBuffer(nullptr, wire.data(), len < 0 ? static_cast<int>(wire.size()) : len, &result));
    EXPECT_EQ(rx != nullptr, result == PRO_HELLO_OK);
    return result;
}

TEST(Session, CraftedHellosFailAtTheirCheck) {
    struct Case {
        const char* what;
        void (*change)(HelloSpec&, CraftedHello&);
        int result;
    };
    // The "no room" cases stretch the key, whose text starts at 14, towards the checksum at 55.
    // For the time, 59 - 4 - 14 - 3 = 38 leaves 3 bytes where 4 are needed. Leaving 7 holds the
    // time but not the user id, 9 holds both and half a language, and 11 holds those and half of
    // the mid's length. These lengths all stay under the key's limit of 63, so the key itself
    // passes.
    static const Case kCases[] = {
        {"well formed", [](HelloSpec&, CraftedHello&) {}, PRO_HELLO_OK},
        {"texts at their capacity",
         [](HelloSpec& s, CraftedHello& h) {
             // These are the longest texts the session's fields take: one character less than the
             // field's size, because the last place is for the NUL.
             s.key.assign(63, 'k'), s.mid.assign(63, 'm'), s.channel.assign(31, 'c');
             s.version.assign(31, 'v'), s.ips.assign(127, 'i');
             h = CraftedHello(s);
         },
         PRO_HELLO_OK},
        {"every text empty, no padding",
         [](HelloSpec& s, CraftedHello& h) {
             // With no text and no padding the record is 36 bytes, the smallest there is. That is
             // why the case with a total of 35 expects to be refused on the total.
             s = HelloSpec{1, "", "", "", "", "", "", 0};
             h = CraftedHello(s);
         },
         PRO_HELLO_OK},
        {"bad magic", [](HelloSpec&, CraftedHello& h) { h.plain[10] = 0xEF; }, PRO_HELLO_ERR_MAGIC},
        {"total below the smallest record", [](HelloSpec&, CraftedHello& h) { h.SetTotal(35); },
         PRO_HELLO_ERR_TOTAL},
        {"total 0", [](HelloSpec&, CraftedHello& h) { h.SetTotal(0); }, PRO_HELLO_ERR_TOTAL},
        {"total beyond the bytes", [](HelloSpec&, CraftedHello& h) { h.SetTotal(h.Total() + 1); },
         PRO_HELLO_MORE},
        {"key longer than its field",
         [](HelloSpec& s, CraftedHello& h) {
             // All 64 characters are really in the record, so only the field's own limit can
             // refuse them. The next case does the reverse and claims a length that the record
             // does not hold.
             s.key.assign(64, 'k');
             h = CraftedHello(s);
         },
         PRO_HELLO_ERR_KEY},
        {"key past the record", [](HelloSpec&, CraftedHello& h) { h.SetU16(h.keyLenAt, 0xFFFF); },
         PRO_HELLO_ERR_KEY},
        {"no room for the time",
         [](HelloSpec&, CraftedHello& h) { h.SetU16(h.keyLenAt, h.Total() - 4 - 14 - 3); },
         PRO_HELLO_ERR_TIME},
        {"no room for the user id",
         [](HelloSpec&, CraftedHello& h) { h.SetU16(h.keyLenAt, h.Total() - 4 - 14 - 7); },
         PRO_HELLO_ERR_USER},
        {"no room for the language",
         [](HelloSpec&, CraftedHello& h) { h.SetU16(h.keyLenAt, h.Total() - 4 - 14 - 9); },
         PRO_HELLO_ERR_LANG},
        {"no room for the mid length",
         [](HelloSpec&, CraftedHello& h) { h.SetU16(h.keyLenAt, h.Total() - 4 - 14 - 11); },
         PRO_HELLO_ERR_MID_LEN},
        {"mid past the record", [](HelloSpec&, CraftedHello& h) { h.SetU16(h.textLenAt[0], 500); },
         PRO_HELLO_ERR_MID},
        {"mid longer than its field",
         [](HelloSpec& s, CraftedHello& h) {
             s.mid.assign(64, 'm');
             h = CraftedHello(s);
         },
         PRO_HELLO_ERR_MID},
        {"no room for the channel length", [](HelloSpec&, CraftedHello& h) { h.FillToEnd(h.textLenAt[0]); },
         PRO_HELLO_ERR_CHANNEL_LEN},
        {"channel past the record", [](HelloSpec&, CraftedHello& h) { h.SetU16(h.textLenAt[1], 30); },
         PRO_HELLO_ERR_CHANNEL},
        {"channel longer than its field",
         [](HelloSpec& s, CraftedHello& h) {
             // The channel length of 30 in the case above is within the limit of 31 but runs past
             // the record. Here the 32 characters are present and the field is too small, so the
             // two checks are told apart although they share a result code.
             s.channel.assign(32, 'c');
             h = CraftedHello(s);
         },
         PRO_HELLO_ERR_CHANNEL},
        {"no room for the version length", [](HelloSpec&, CraftedHello& h) { h.FillToEnd(h.textLenAt[1]); },
         PRO_HELLO_ERR_VERSION_LEN},
        {"version longer than its field",
         [](HelloSpec& s, CraftedHello& h) {
             s.version.assign(32, 'v');
             h = CraftedHello(s);
         },
         PRO_HELLO_ERR_VERSION},
        {"no room for the ips length", [](HelloSpec&, CraftedHello& h) { h.FillToEnd(h.textLenAt[2]); },
         PRO_HELLO_ERR_IPS_LEN},
        // Ips running into the checksum: the fields end where the checksum
        // begins, not at the total.
        {"ips over the checksum", [](HelloSpec&, CraftedHello& h) { h.SetU16(h.textLenAt[3], 1 + 3 + 1); },
         PRO_HELLO_ERR_IPS},
        {"ips longer than its field",
         [](HelloSpec& s, CraftedHello& h) {
             // The case above reaches the same code by another way: its length of 5, counted from
             // the text's start at 51, ends at 56, one byte into the checksum. These 128
             // characters all lie before the checksum and are one too many for the field.
             s.ips.assign(128, 'i');
             h = CraftedHello(s);
         },
         PRO_HELLO_ERR_IPS},
        {"client type 2", [](HelloSpec&, CraftedHello& h) { h.plain[11] = 2; }, PRO_HELLO_ERR_CLIENT_TYPE},
    };
    for (const auto& c : kCases) {
        HelloSpec spec;
        CraftedHello hello(spec);
        // The spec is handed over along with the record because cases that change a text's size
        // must rebuild the record, which moves every later offset. Cases that patch bytes ignore
        // the spec.
        c.change(spec, hello);
        hello.FixChecksum();
        EXPECT_EQ(ReadHello(hello.Wire()), c.result) << c.what;
    }
}

// A refused hello is reported on standard output as "error. PRO_FromBuffer
// (number)", except a missing channel length field, which is refused
// silently; a hello still arriving is no failure and prints nothing.
TEST(Session, RefusedHelloMessagesOnStandardOutput) {
    struct Case {
        const char* what;
        void (*change)(CraftedHello&);
        const char* printed;
    };
    static const Case kCases[] = {
        {"well formed", [](CraftedHello&) {}, ""},
        {"bad magic", [](CraftedHello& h) { h.plain[10] = 0xEF; }, "error. PRO_FromBuffer (746)\n"},
        {"total beyond the bytes", [](CraftedHello& h) { h.SetTotal(h.Total() + 1); }, ""},
        {"mid past the record", [](CraftedHello& h) { h.SetU16(h.textLenAt[0], 500); },
         "error. PRO_FromBuffer (806)\n"},
        {"no room for the channel length", [](CraftedHello& h) { h.FillToEnd(h.textLenAt[0]); }, ""},
        {"no room for the version length", [](CraftedHello& h) { h.FillToEnd(h.textLenAt[1]); },
         "error. PRO_FromBuffer (829)\n"},
        {"client type 2", [](CraftedHello& h) { h.plain[11] = 2; }, "error. PRO_FromBuffer (894)\n"},
    };
    for (const auto& c : kCases) {
        // The extra parentheses are needed: without them C++ reads the line as the declaration of
        // a function named hello.
        CraftedHello hello((HelloSpec()));
        c.change(hello);
        hello.FixChecksum();
        const Bytes wire = hello.Wire();
        // Flushed before the capture starts, so text still buffered from earlier is not counted as
        // this case's output.
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        int result = -1;
        SessionPtr rx(PRO_FromBuffer(nullptr, wire.data(), static_cast<int>(wire.size()), &result));
        // The message may still sit in the C library's buffer, so it is pushed out before the
        // captured text is read.
        fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.what;
    }
}

TEST(Session, DamagedChecksumOrBodyFailsTheChecksum) {
    // None of these bytes belongs to a length, the magic or the client type. The record still
    // parses after the change, and the checksum alone can tell that it was damaged.
    for (int at : {0, 7, 20, 31}) {  // random bytes, key, time
        CraftedHello hello((HelloSpec()));
        hello.FixChecksum();
        hello.plain[at] ^= 0x40;
        EXPECT_EQ(ReadHello(hello.Wire()), PRO_HELLO_ERR_CHECKSUM) << at;
    }
    CraftedHello hello((HelloSpec()));
    hello.FixChecksum();
    // This time the body is intact and the stored checksum is off by a bit in its last byte.
    hello.plain[hello.Total() - 1] ^= 1;
    EXPECT_EQ(ReadHello(hello.Wire()), PRO_HELLO_ERR_CHECKSUM);
}

TEST(Session, ShortOrMissingInputIsMoreOrRefused) {
    CraftedHello hello((HelloSpec()));
    hello.FixChecksum();
    const Bytes wire = hello.Wire();
    EXPECT_EQ(ReadHello(wire, 0), PRO_HELLO_MORE);
    EXPECT_EQ(ReadHello(wire, 15), PRO_HELLO_MORE);
    // One byte short, 58 of the default record's 59, must still wait; the next line adds that byte
    // and gets the session.
    EXPECT_EQ(ReadHello(wire, hello.Total() - 1), PRO_HELLO_MORE);
    EXPECT_EQ(ReadHello(wire, hello.Total()), PRO_HELLO_OK);
    int result = 0;
    EXPECT_EQ(PRO_FromBuffer(nullptr, nullptr, 10, &result), nullptr);
    EXPECT_EQ(result, PRO_HELLO_ERR_ARG);
    EXPECT_EQ(PRO_FromBuffer(nullptr, wire.data(), -1, &result), nullptr);
    EXPECT_EQ(result, PRO_HELLO_ERR_ARG);
    // The result pointer is optional: with null the session alone tells whether the hello was
    // taken.
    SessionPtr withoutResult(PRO_FromBuffer(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr));
    EXPECT_TRUE(withoutResult);
}

// ---- the writer ----

// Deciphers an own session's hello from its stream buffer.
Bytes PlainHello(const PRO_SESSION* s) {
    // Works on a copy and starts from the default state, so it gives plaintext only if the hello
    // was written from that state too and is first in the buffer. Tests that write a second hello
    // set the session's cipher up again beforehand for this reason.
    Bytes w = LiveBytes(s->pBuf);
    PRO_CIPHER c;
    PRO_CipherInit(&c, nullptr, PRO_BlockDefault);
    PRO_Decrypt(&c, w.data(), static_cast<int>(w.size()));
    return w;
}

TEST(Session, WrittenHelloHasTheLayoutAndSizes) {
    // Sizes: 36 with every text empty, 52 with the own 16-byte key, plus
    // 0 to 63 padding bytes.
    PRO_SESSION* s = PRO_New(nullptr, 1, 7, "", "", "", "", "");
    ASSERT_TRUE(s);
    SessionPtr own(s);
    bool padSeen[64] = {};
    for (int round = 0; round < 400; ++round) {
        ASSERT_EQ(PRO_ToBuffer(s), 0);
        const Bytes p = PlainHello(s);
        const int total = p[8] | p[9] << 8;
        ASSERT_EQ(static_cast<int>(p.size()), total);
        ASSERT_GE(total, 52);
        ASSERT_LE(total, 52 + 63);
        padSeen[total - 52] = true;
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(p[i] >= 1 && p[i] <= 175);
        // Padding starts at 48: 12 bytes up to the key's length, 2 + 16 for the key, 8 for time
        // and user id, 2 for the language, and four empty texts of 2 bytes each.
        for (int i = 48; i < total - 4; ++i) ASSERT_TRUE(p[i] >= 1 && p[i] <= 175);
        ASSERT_EQ(p[10], PRO_HELLO_MAGIC);
        ASSERT_EQ(p[11], 1);
        ASSERT_EQ(p[12] | p[13] << 8, 16);
        ASSERT_EQ(memcmp(p.data() + 14, s->szKey, 16), 0);
        ASSERT_EQ(Le32(p.data() + 30), s->nTime);
        ASSERT_EQ(Le32(p.data() + 34), 7u);
        ASSERT_EQ(Le32(p.data() + total - 4), PRO_CheckSum(p.data(), total - 4, 0));
        // Writing and enciphering a hello moves the session's cipher on. Without this reset the
        // next round's hello would start from a later state, and PlainHello could not read it.
        PRO_CipherInit(&s->cipher, nullptr, PRO_BlockDefault);  // write again from the start
    }
    // The padding is random, so either of the two values at each end is accepted. If the 64 sizes
    // are drawn evenly, 400 rounds miss both values of one end about three times in a million
    // runs.
    EXPECT_TRUE(padSeen[0] || padSeen[1]);
    EXPECT_TRUE(padSeen[62] || padSeen[63]);

    // With every text empty the fixed part is 36 bytes.
    s->szKey[0] = 0;
    // The 36 bytes are 12 up to the key's length, 2 for that length, 8 for time and user id, 2 for
    // the language, 8 for four empty texts and 4 for the checksum.
    ASSERT_EQ(PRO_ToBuffer(s), 0);
    const int total = BUF_Len(s->pBuf);
    EXPECT_GE(total, 36);
    EXPECT_LE(total, 36 + 63);
}

// The writer lays out the reference's peer hello field by field: with the
// same fields, everything from the magic to the end of the ips text equals
// the reference's bytes (the random bytes, the padding and so the total and
// checksum differ from write to write).
TEST(Session, WrittenHelloFieldsMatchTheReference) {
    const Bytes ref = FromHex(kPeerHelloPlainHex);
    const int refPad = 5;
    // The ips text ends at 84 - 4 - 5 = 75. The comparison runs from 10, behind the random bytes
    // and the total, up to this offset, and so leaves out everything that varies between writes.
    const int fieldsEnd = kPeerHelloLen - 4 - refPad;
    SessionPtr s(PRO_New(nullptr, 1, 4242, "192.168.1.5", "mid-0123", "web", "zh", "3.1.4"));
    ASSERT_TRUE(s);
    const Bytes key = FromHex(kPeerKeyHex);
    // The session comes with a key and a time of its own, so both are overwritten with the
    // reference's before the hello is written. The NUL set after the copy ends the key at its 16
    // bytes.
    memcpy(s->szKey, key.data(), key.size());
    s->szKey[key.size()] = 0;
    s->nTime = 0x5F5E1234u;
    ASSERT_EQ(PRO_ToBuffer(s.get()), 0);
    const Bytes p = PlainHello(s.get());
    ASSERT_GE(static_cast<int>(p.size()), fieldsEnd + 4);
    EXPECT_EQ(ToHex(Bytes(p.begin() + 10, p.begin() + fieldsEnd)),
              ToHex(Bytes(ref.begin() + 10, ref.begin() + fieldsEnd)));
    EXPECT_EQ(p[8] | p[9] << 8, static_cast<int>(p.size()));
}

TEST(Session, OwnSessionKeyIsSixteenBytesFrom1To200) {
    bool seen[256] = {};
    for (int i = 0; i < 300; ++i) {
        SessionPtr s(PRO_NewDefault(nullptr));
        ASSERT_TRUE(s);
        // A length of 16 also shows that no key byte is 0, since strlen would stop there.
        ASSERT_EQ(strlen(s->szKey), 16u);
        for (int j = 0; j < 16; ++j) seen[static_cast<unsigned char>(s->szKey[j])] = true;
    }
    for (int v = 201; v < 256; ++v) EXPECT_FALSE(seen[v]) << v;
    // The 300 sessions give 4800 key bytes, so a value near either end of the range is practically
    // certain to turn up; accepting either of two values leaves further room for chance.
    EXPECT_TRUE(seen[1] || seen[2]);
    EXPECT_TRUE(seen[199] || seen[200]);
}

// The stream buffer holds the hello alone after writing it: not the 1560
// bytes a fresh buffer is made with, and not bytes left from before.
TEST(Session, WritingTheHelloResetsTheStreamBuffer) {
    SessionPtr s(PRO_New(nullptr, 1, 1, "a", "b", "c", "en", "d"));
    ASSERT_EQ(PRO_ToBuffer(s.get()), 0);
    const int total = BUF_Len(s->pBuf);
    EXPECT_EQ(total, s->pBuf->nPos);
    EXPECT_LT(total, 200);

    std::string stale(3000, 's');
    // The stale bytes land behind the first hello. If the second write kept any of them, the
    // buffer would be longer than the total in the new hello's own header.
    ASSERT_EQ(BUF_Append(s->pBuf, stale.data(), 3000), 0);
    PRO_CipherInit(&s->cipher, nullptr, PRO_BlockDefault);
    ASSERT_EQ(PRO_ToBuffer(s.get()), 0);
    const Bytes p = PlainHello(s.get());
    EXPECT_EQ(static_cast<int>(p.size()), p[8] | p[9] << 8);

    SessionPtr rx(PRO_FromBuffer(nullptr, BUF_Data(s->pBuf), BUF_Len(s->pBuf), nullptr));
    ASSERT_TRUE(rx);
    // The reader keeps a stream buffer only for bytes that follow the hello, so null here shows
    // that nothing trailed it.
    EXPECT_EQ(rx->pBuf, nullptr);
}

TEST(Session, ClientTypeOtherThanOneKeepsTheDefaultKey) {
    SessionPtr s(PRO_New(nullptr, 3, 1, "", "", "", "", ""));
    ASSERT_EQ(PRO_ToBuffer(s.get()), 0);
    // With client type 3 the session's cipher still has the default block function and key after
    // the hello. The hello itself is written without complaint; it is the reader that refuses the
    // type.
    EXPECT_EQ(s->cipher.pfnBlock, PRO_BlockDefault);
    EXPECT_EQ(memcmp(s->cipher.byKey, PRO_DEFAULT_KEY, 16), 0);
    EXPECT_EQ(ReadHello(LiveBytes(s->pBuf)), PRO_HELLO_ERR_CLIENT_TYPE);
}

TEST(Session, DefaultsAreCutAtTheirLimits) {
    const std::string longText(200, 'x');
    PRO_SetDefaultClientType(1);
    PRO_SetDefaultUserId(99);
    PRO_SetDefaultIps(longText.c_str());
    PRO_SetDefaultMid(longText.c_str());
    PRO_SetDefaultChannel(longText.c_str());
    PRO_SetDefaultVersion(longText.c_str());
    PRO_SetDefaultLang("fr-CA");
    SessionPtr s(PRO_NewDefault(nullptr));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->nClientType, 1u);
    EXPECT_EQ(s->nUserId, 99u);
    // The default ips text is cut at 31 by the default's own limit, although the session's field
    // can hold 127, as the session made with given texts shows further down.
    EXPECT_EQ(strlen(s->szIps), 31u);
    EXPECT_EQ(strlen(s->szMid), 63u);
    EXPECT_EQ(strlen(s->szChannel), 31u);
    EXPECT_EQ(strlen(s->szVersion), 31u);
    EXPECT_STREQ(s->szLang, "fr");
    // Given texts are cut at their fields, which for ips is larger.
    SessionPtr g(PRO_New(nullptr, 1, 1, longText.c_str(), longText.c_str(), "", "e", ""));
    EXPECT_EQ(strlen(g->szIps), 127u);
    EXPECT_EQ(strlen(g->szMid), 63u);
    EXPECT_STREQ(g->szLang, "e");
    // A one-letter language goes out as the letter and its NUL.
    ASSERT_EQ(PRO_ToBuffer(g.get()), 0);
    SessionPtr rx(PRO_FromBuffer(nullptr, BUF_Data(g->pBuf), BUF_Len(g->pBuf), nullptr));
    ASSERT_TRUE(rx);
    EXPECT_STREQ(rx->szLang, "e");
    // The defaults are shared by later PRO_NewDefault calls, so the texts are handed null and the
    // user id 0 before the test ends. The setters have one signature, which lets a single loop
    // call them all.
    for (auto set : {PRO_SetDefaultIps, PRO_SetDefaultMid, PRO_SetDefaultChannel, PRO_SetDefaultVersion,
                     PRO_SetDefaultLang}) {
        set(nullptr);
    }
    PRO_SetDefaultUserId(0);
}

// ---- command frames ----

// A sender and a receiver joined by their hello.
class Link : public ::testing::Test {
protected:
    // The hello is taken out of the sender's buffer before it is handed over, so what a test takes
    // later is frames alone. From here both cipher states move in step: every byte the sender
    // enciphers has to be delivered once and in order, or the receiver deciphers noise. Calling
    // this again replaces both sessions with a new pair.
    void SetUp() override {
        m_tx.reset(PRO_New(nullptr, 1, 5, "10.1.1.1", "mid", "ch", "en", "1.0"));
        ASSERT_TRUE(m_tx);
        ASSERT_EQ(PRO_ToBuffer(m_tx.get()), 0);
        const Bytes hello = TakeSent();
        m_rx.reset(PRO_FromBuffer(nullptr, hello.data(), static_cast<int>(hello.size()), nullptr));
        ASSERT_TRUE(m_rx);
        m_payload.reset(BUF_New(2048));
    }
    // The sender's live bytes, as a connection sends them, then resets.
    Bytes TakeSent() {
        Bytes b = LiveBytes(m_tx->pBuf);
        BUF_Reset(m_tx->pBuf);
        return b;
    }
    void Deliver(const Bytes& b, size_t from = 0, size_t n = SIZE_MAX) {
        // Cuts the piece at the end of b, so a loop in fixed steps can pass its full step for the
        // last one too. from must not exceed b.size(), or the unsigned difference wraps. A failed
        // ASSERT in this helper returns from the helper only, not from the test.
        n = std::min(n, b.size() - from);
        ASSERT_EQ(PRO_RecvData(m_rx.get(), b.data() + from, static_cast<int>(n)), 0);
    }
    // Gives 0 for a frame taken, 1 when more bytes are needed and -1 for a refused frame.
    int Take(uint8_t* cmd) { return PRO_UnPackCmd(m_rx.get(), cmd, m_payload.get()); }

    SessionPtr m_tx, m_rx;
    BufPtr m_payload;
};

TEST_F(Link, FramesOfManySizesRoundTrip) {
    // The sizes go past the payload buffer's initial 2048 and past what 16 bits can count. The
    // command is the size's low byte, so 5000 travels as command 136.
    for (int n : {1, 2, 13, 100, 1547, 2048, 5000, 70000}) {
        Bytes data(static_cast<size_t>(n));
        // The pattern shifts with n, so payload bytes left over from the previous size would not
        // compare equal.
        for (int i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + n);
        ASSERT_EQ(PRO_PackCmd(m_tx.get(), static_cast<uint8_t>(n), data.data(), n), 0);
        Deliver(TakeSent());
        uint8_t cmd = 0;
        ASSERT_EQ(Take(&cmd), 0) << n;
        EXPECT_EQ(cmd, static_cast<uint8_t>(n));
        EXPECT_EQ(LiveBytes(m_payload.get()), data) << n;
        EXPECT_EQ(Take(&cmd), 1);
    }
}

TEST_F(Link, PiecewiseFrameWithStringFieldsRoundTrips) {
    const std::string big(70000, 'q');
    // The frame's payload size is reserved up front and must count the length prefixes: 2 for the
    // null string, sent as an empty one, 2 + 3 for "abc", and 6 for a text too long for the
    // two-byte form. In all that is 4 + 2 + 5 + 70006 = 70017.
    const int n = 4 + (2 + 0) + (2 + 3) + (6 + 70000);
    ASSERT_EQ(PRO_PackCmdBegin(m_tx.get(), 42, n), 0);
    const uint32_t word = 0xA1B2C3D4u;
    ASSERT_EQ(PRO_PackData(m_tx.get(), &word, 4), 0);
    ASSERT_EQ(PRO_PackString(m_tx.get(), nullptr), 0);
    ASSERT_EQ(PRO_PackString(m_tx.get(), "abc"), 0);
    ASSERT_EQ(PRO_PackString(m_tx.get(), big.c_str()), 0);
    EXPECT_EQ(PRO_PackString(m_tx.get(), "x"), 1);  // the reserved room is used up
    EXPECT_EQ(PRO_PackData(m_tx.get(), "x", 1), 1);
    // The two refused writes must leave the frame as it was: it still closes, and the receiver
    // finds exactly n bytes in it.
    ASSERT_EQ(PRO_PackCmdEnd(m_tx.get()), 0);
    Deliver(TakeSent());
    uint8_t cmd = 0;
    ASSERT_EQ(Take(&cmd), 0);
    EXPECT_EQ(cmd, 42);
    EXPECT_EQ(BUF_Len(m_payload.get()), n);
    EXPECT_EQ(BUF_ReadInt(m_payload.get(), 4), word);
    EXPECT_TRUE(PRO_UnPackString(m_payload.get()).IsEmpty());
    EXPECT_STREQ(PRO_UnPackString(m_payload.get()).c_str(), "abc");
    EXPECT_EQ(PRO_UnPackString(m_payload.get()).GetLength(), 70000);
    EXPECT_EQ(m_payload->nPos, n);
}

// The string field's byte forms, read off the deciphered frame.
TEST_F(Link, StringFieldByteForms) {
    // Two bytes hold lengths up to 65534. The value 0xFFFF marks the long form, where four more
    // bytes carry the length, so a text of 65535 characters already needs it. 70000 is 0x00011170,
    // sent low byte first as 70 11 01 00.
    static const struct {
        size_t len;
        Bytes prefix;
    } kRows[] = {
        {0, {0x00, 0x00}},
        {3, {0x03, 0x00}},
        {65534, {0xFE, 0xFF}},
        {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {70000, {0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const auto& row : kRows) {
        const std::string text(row.len, 'a');
        // A copy of the sender's state from before the frame is what deciphers it. Taken after
        // packing, it would stand behind the frame's last byte.
        PRO_CIPHER before = m_tx->cipher;
        ASSERT_EQ(PRO_PackCmdBegin(m_tx.get(), 1, static_cast<int>(row.prefix.size() + row.len)), 0);
        ASSERT_EQ(PRO_PackString(m_tx.get(), text.c_str()), 0);
        ASSERT_EQ(PRO_PackCmdEnd(m_tx.get()), 0);
        Bytes frame = TakeSent();
        PRO_Decrypt(&before, frame.data(), static_cast<int>(frame.size()));
        ASSERT_EQ(frame.size(), 13 + row.prefix.size() + row.len);
        EXPECT_EQ(Bytes(frame.begin() + 13, frame.begin() + 13 + static_cast<long>(row.prefix.size())),
                  row.prefix)
            << row.len;
    }
}

TEST_F(Link, FrameHeaderCarriesLengthChecksumAndTime) {
    PRO_CIPHER before = m_tx->cipher;
    ASSERT_EQ(PRO_PackCmd(m_tx.get(), 200, "xyz", 3), 0);
    Bytes frame = TakeSent();
    PRO_Decrypt(&before, frame.data(), static_cast<int>(frame.size()));
    ASSERT_EQ(frame.size(), 16u);
    EXPECT_EQ(frame[0], 200);
    EXPECT_EQ(Le32(frame.data() + 1), 16u);
    const uint32_t sum = Le32(frame.data() + 5);
    // The checksum covers the whole frame with its own four bytes counted as zero, so they are
    // cleared before it is computed again.
    memset(frame.data() + 5, 0, 4);
    EXPECT_EQ(sum, PRO_CheckSum(frame.data(), 16, 0));
    EXPECT_NEAR(static_cast<double>(Le32(frame.data() + 9)), static_cast<double>(time(nullptr)), 5.0);
}

TEST_F(Link, FrameFedByteByByteWaitsForItsLastByte) {
    Bytes data(300, 0x5A);
    ASSERT_EQ(PRO_PackCmd(m_tx.get(), 3, data.data(), 300), 0);
    ASSERT_EQ(PRO_PackCmd(m_tx.get(), 4, data.data(), 20), 0);
    const Bytes wire = TakeSent();
    uint8_t cmd = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
        Deliver(wire, i, 1);
        const int r = Take(&cmd);
        // The first frame ends at byte 13 + 300 = 313, and the second, with 20 payload bytes, at
        // 346, the end of the wire. Every other byte must give 1, including those that complete
        // only a header.
        if (i + 1 == 313) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(cmd, 3);
            EXPECT_EQ(BUF_Len(m_payload.get()), 300);
        } else if (i + 1 == wire.size()) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(cmd, 4);
            EXPECT_EQ(BUF_Len(m_payload.get()), 20);
        } else {
            ASSERT_EQ(r, 1) << i;
        }
    }
}

// Many frames through chunks of an odd size: the stream buffer compacts on
// the way and every payload comes out whole and in order.
TEST_F(Link, ManyFramesInOddChunks) {
    Bytes wire;
    for (int f = 0; f < 300; ++f) {
        // Payloads run from 1 to 150 bytes and start over, never empty, since the reader refuses
        // an empty command frame.
        Bytes data(static_cast<size_t>(1 + f % 150), static_cast<unsigned char>(f));
        ASSERT_EQ(
            PRO_PackCmd(m_tx.get(), static_cast<uint8_t>(f), data.data(), static_cast<int>(data.size())), 0);
        Bytes b = TakeSent();
        wire.insert(wire.end(), b.begin(), b.end());
    }
    int next = 0;
    for (size_t at = 0; at < wire.size(); at += 37) {
        Deliver(wire, at, 37);
        uint8_t cmd = 0;
        int r;
        while ((r = Take(&cmd)) == 0) {
            // Commands are one byte, so the counter is cut the same way as when sending: frame 256
            // carries command 0 again.
            ASSERT_EQ(cmd, static_cast<uint8_t>(next));
            ASSERT_EQ(BUF_Len(m_payload.get()), 1 + next % 150);
            ASSERT_EQ(BUF_Data(m_payload.get())[0], static_cast<unsigned char>(next));
            ++next;
        }
        ASSERT_EQ(r, 1);
        // In all 26550 bytes pass through, 300 headers of 13 and 22650 of payload. nHead staying
        // under 2248 shows that the room of frames already taken is used again rather than the
        // buffer growing with the stream.
        ASSERT_LT(m_rx->pBuf->nHead, 2048 + 200);
    }
    EXPECT_EQ(next, 300);
}

// Bad frames discard the direction's buffered bytes.
TEST_F(Link, BadFramesAreRefused) {
    struct Case {
        const char* what;
        int32_t total;  // written into the frame's header
        bool breakSum;
        int deliver;  // bytes handed over before the verdict
    };
    static const Case kCases[] = {
        {"empty payload", 13, false, 13},
        {"total below the header", 5, false, 13},
        {"negative total", -20, false, 13},
        {"over the cap, judged from its first 5 bytes", PRO_CMD_MAX_LEN + 1, false, 5},
        {"checksum mismatch", 20, true, 20},
    };
    for (const auto& c : kCases) {
        // Every case needs a new pair, because the case before it ended with a refused frame and a
        // discarded stream.
        SetUp();
        Bytes frame(20, 0x11);
        frame[0] = 1;
        for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<unsigned char>(c.total >> (8 * i));
        memset(frame.data() + 5, 0, 4);
        // Computed over all 20 bytes while the field is zero, so in the mismatch case, whose total
        // is 20, the added 1 is the only thing wrong with the frame.
        uint32_t sum = PRO_CheckSum(frame.data(), 20, 0) + (c.breakSum ? 1 : 0);
        for (int i = 0; i < 4; ++i) frame[5 + i] = static_cast<unsigned char>(sum >> (8 * i));
        frame.resize(static_cast<size_t>(c.deliver));
        // The frame is enciphered by hand on the sender's state, which lets the test choose a
        // header total that does not match the bytes behind it.
        PRO_Encrypt(&m_tx->cipher, frame.data(), c.deliver);
        Deliver(frame);
        uint8_t cmd = 0;
        EXPECT_EQ(Take(&cmd), -1) << c.what;
        EXPECT_EQ(m_rx->pBuf, nullptr) << c.what;
        // The refusal is reported once. With the buffer gone, the next call waits for bytes as on
        // a quiet stream.
        EXPECT_EQ(Take(&cmd), 1) << c.what;  // nothing left to read
    }
}

TEST_F(Link, LargestFrameUnderTheCapIsTaken) {
    // The cap counts the header as well, so this payload makes a frame of exactly PRO_CMD_MAX_LEN;
    // the refused case in BadFramesAreRefused is one byte more.
    const int n = PRO_CMD_MAX_LEN - PRO_CMD_HEADER_LEN;
    Bytes data(static_cast<size_t>(n), 0x77);
    ASSERT_EQ(PRO_PackCmd(m_tx.get(), 1, data.data(), n), 0);
    Deliver(TakeSent());
    uint8_t cmd = 0;
    ASSERT_EQ(Take(&cmd), 0);
    EXPECT_EQ(BUF_Len(m_payload.get()), n);
}

TEST(Session, UnPackCmdWithoutSessionOrStreamWaits) {
    uint8_t cmd = 0;
    BufPtr payload(BUF_New(0));
    // A missing session or stream counts as nothing received yet and gives 1, the same answer as
    // an incomplete frame, not the -1 of a bad one.
    EXPECT_EQ(PRO_UnPackCmd(nullptr, &cmd, payload.get()), 1);
    SessionPtr s(PRO_NewDefault(nullptr));
    EXPECT_EQ(PRO_UnPackCmd(s.get(), &cmd, payload.get()), 1);
    EXPECT_EQ(PRO_PackCmdEnd(s.get()), 1);
    EXPECT_EQ(PRO_PackVpn(s.get(), 2, "x", 1), 1);  // no stream buffer yet
}

// ---- VPN frames ----

TEST_F(Link, VpnFramesRoundTripAfterACommand) {
    ASSERT_EQ(PRO_PackCmd(m_tx.get(), 10, "login", 5), 0);
    // A VPN frame may be empty, unlike a command frame, and is then its 5-byte header alone.
    const Bytes payloads[] = {{}, Bytes(20, 1), Bytes(1500, 2)};
    for (const auto& p : payloads) {
        ASSERT_EQ(PRO_PackVpn(m_tx.get(), 6, p.data(), static_cast<int>(p.size())), 0);
    }
    Deliver(TakeSent());
    uint8_t cmd = 0;
    ASSERT_EQ(Take(&cmd), 0);
    EXPECT_EQ(cmd, 10);
    // The rest is read as VPN frames, as a connection in data mode does.
    Bytes rest = LiveBytes(m_rx->pBuf);
    size_t at = 0;
    for (const auto& p : payloads) {
        // Each frame's reported length leads to the next one. PRO_PeekVpn takes nothing off, so
        // moving on is the caller's part.
        int len = 0, type = 0;
        ASSERT_EQ(PRO_PeekVpn(rest.data() + at, static_cast<int>(rest.size() - at), &len, &type), 0);
        EXPECT_EQ(len, static_cast<int>(p.size()) + 5);
        EXPECT_EQ(type, 6);
        EXPECT_EQ(Bytes(rest.begin() + static_cast<long>(at) + 5, rest.begin() + static_cast<long>(at) + len),
                  p);
        at += static_cast<size_t>(len);
    }
    EXPECT_EQ(at, rest.size());
}

TEST(Session, PeekVpnJudgesLengthAndType) {
    struct Case {
        int32_t len;
        int type;
        int avail;
        int result;
    };
    // Lengths from 5, the header alone, to 32768 are taken. A bad length is refused as soon as it
    // can be read: 32769 fails with 9 bytes at hand. A bad type is judged only when the frame is
    // whole: type 21 with length 10 waits at 9 bytes and fails at 10.
    static const Case kCases[] = {
        {5, 2, 5, 0},      {5, 2, 3, 1},   {32768, 6, 32768, 0}, {32768, 6, 32767, 1}, {4, 2, 5, -1},
        {32769, 6, 9, -1}, {-1, 6, 9, -1}, {10, 20, 10, 0},      {10, 21, 10, -1},     {10, 21, 9, 1},
    };
    for (const auto& c : kCases) {
        // Only the five header bytes exist, even where a case claims 32768 available, so the
        // reader must decide from the header without touching the payload.
        unsigned char head[5];
        for (int i = 0; i < 4; ++i) head[i] = static_cast<unsigned char>(c.len >> (8 * i));
        head[4] = static_cast<unsigned char>(c.type);
        EXPECT_EQ(PRO_PeekVpn(head, c.avail, nullptr, nullptr), c.result)
            << c.len << " " << c.type << " " << c.avail;
    }
}

// ---- payload strings and the checksum ----

TEST(Session, UnPackStringOfMalformedFields) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* text;
        int posAfter;
    };
    // posAfter pins what a malformed field uses up: nothing if the two-byte length is incomplete,
    // else the length bytes that were read, 2 or 6, and none of the text. A long form must carry a
    // length that needs it, so 3 is refused there although the three characters follow. The last
    // row's 0x7FFFFFFF would overflow an int if it were added to the position.
    const Case kCases[] = {
        {"short form", {3, 0, 'a', 'b', 'c', 'z'}, "abc", 5},
        {"empty", {0, 0, 'z'}, "", 2},
        {"one byte only", {3}, "", 0},
        {"length beyond the bytes", {10, 0, 'a', 'b', 'c'}, "", 2},
        {"long form with a short length", {0xFF, 0xFF, 3, 0, 0, 0, 'a', 'b', 'c'}, "", 6},
        {"long form without its length", {0xFF, 0xFF, 3, 0}, "", 2},
        {"long form beyond the bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}, "", 6},
    };
    for (const auto& c : kCases) {
        BufPtr b(BUF_New(0));
        ASSERT_EQ(BUF_Append(b.get(), c.bytes.data(), static_cast<int>(c.bytes.size())), 0);
        // Reading starts at nPos, so it is put back to the front after the append.
        b->nPos = 0;
        EXPECT_STREQ(PRO_UnPackString(b.get()).c_str(), c.text) << c.what;
        EXPECT_EQ(b->nPos, c.posAfter) << c.what;
    }
    EXPECT_TRUE(PRO_UnPackString(nullptr).IsEmpty());
}

TEST(Session, CheckSumMatchesTheReference) {
    static const struct {
        const char* hex;
        uint32_t seed, sum;
    } kRows[] = {
        {"0100000007", 0x00000000u, 0x00000009u},
        {"", 0x00000005u, 0x00000005u},
        {"616263", 0x00000000u, 0x00000126u},
        {"6162636465666768", 0xDEADBEEFu, 0xC6A5B6E7u},
        {"0102030405060708090a0b", 0x12345678u, 0x0A3C5E8Eu},
        {"ffffffffffffffffff", 0x00000000u, 0x000000FFu},
    };
    for (const auto& r : kRows) {
        const Bytes b = FromHex(r.hex);
        EXPECT_EQ(PRO_CheckSum(b.data(), static_cast<int>(b.size()), r.seed), r.sum) << r.hex;
    }
    // Nothing to sum gives back the seed unchanged; the negative length behaves like the empty row
    // above.
    EXPECT_EQ(PRO_CheckSum("abc", -3, 77), 77u);
    // The reference's hello checksum, over the record without its last 4 bytes.
    const Bytes hello = FromHex(kPeerHelloPlainHex);
    // The sum runs over the first 80 bytes and is compared with the last four, which it cannot
    // cover because they store it.
    EXPECT_EQ(PRO_CheckSum(hello.data(), kPeerHelloLen - 4, 0), Le32(hello.data() + kPeerHelloLen - 4));
}

}  // namespace
