// Tests of the percent-encoder, the Base64 encoder and decoder and SHA-256.
//
// kUrlAllBytes and kBase64Quirks come from the independent reference;
// regenerate them with  python3 tests/reference/codec_ref.py
// The other vectors are published ones (RFC 4648 section 10, FIPS 180-2).
#include "kxLib/kxCodec.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Narrow(const CKxStringW& w) {
    return KxWideToUtf8(w.c_str()).c_str();
}

std::string Hex(const unsigned char* p, int n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// ---- percent-encoding

TEST(UrlEncode, Vectors) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"a b&c", "a%20b%26c"},
        {"\xC3\xA9", "%C3%A9"},
        {"~", "%7E"},
        {"*", "*"},
        {"", ""},
        {"'()*-._AZaz09", "'()*-._AZaz09"},
        {"{|}", "%7B%7C%7D"},
        // the transfer-information field of the node-list request
        {"0,6,0,default,23.07.27.51,00-0000-00,cn", "0%2C6%2C0%2Cdefault%2C23.07.27.51%2C00-0000-00%2Ccn"},
    };
    CURLEncode enc;
    for (const Row& r : rows) {
        EXPECT_STREQ(enc.Encode(CKxStringA(r.in)).c_str(), r.out) << r.in;
        EXPECT_EQ(enc.Encode(std::string(r.in)), r.out) << r.in;
    }
}

// kUrlAllBytes: the encoding of bytes 0..255 in order
const char kUrlAllBytes[] =
    "%00%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14%15%16%17"
    "%18%19%1A%1B%1C%1D%1E%1F%20%21%22%23%24%25%26'()*%2B%2C-.%2F0123456789%3"
    "A%3B%3C%3D%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijk"
    "lmnopqrstuvwxyz%7B%7C%7D%7E%7F%80%81%82%83%84%85%86%87%88%89%8A%8B%8C%8D"
    "%8E%8F%90%91%92%93%94%95%96%97%98%99%9A%9B%9C%9D%9E%9F%A0%A1%A2%A3%A4%A5"
    "%A6%A7%A8%A9%AA%AB%AC%AD%AE%AF%B0%B1%B2%B3%B4%B5%B6%B7%B8%B9%BA%BB%BC%BD"
    "%BE%BF%C0%C1%C2%C3%C4%C5%C6%C7%C8%C9%CA%CB%CC%CD%CE%CF%D0%D1%D2%D3%D4%D5"
    "%D6%D7%D8%D9%DA%DB%DC%DD%DE%DF%E0%E1%E2%E3%E4%E5%E6%E7%E8%E9%EA%EB%EC%ED"
    "%EE%EF%F0%F1%F2%F3%F4%F5%F6%F7%F8%F9%FA%FB%FC%FD%FE%FF";

TEST(UrlEncode, AllByteValuesAsTheReference) {
    std::string all;
    for (int b = 0; b < 256; b++) all += static_cast<char>(b);
    CURLEncode enc;
    EXPECT_EQ(enc.Encode(all), kUrlAllBytes);
    // The NUL byte counts when the length is given.
    EXPECT_STREQ(enc.Encode(all.data(), 256).c_str(), kUrlAllBytes);
}

// ---- Base64

std::string Decode(const char* text, int nLen, int nCap = 256) {
    std::vector<unsigned char> out(nCap);
    int n = Base64Decode(text, nLen, out.data(), nCap);
    return Hex(out.data(), n);
}

TEST(Base64Decode, Rfc4648Vectors) {
    const char* rows[][2] = {{"", ""},
                             {"Zg==", "f"},
                             {"Zm8=", "fo"},
                             {"Zm9v", "foo"},
                             {"Zm9vYg==", "foob"},
                             {"Zm9vYmE=", "fooba"},
                             {"Zm9vYmFy", "foobar"}};
    for (auto& r : rows) {
        const auto* want = reinterpret_cast<const unsigned char*>(r[1]);
        EXPECT_EQ(Decode(r[0], -1), Hex(want, static_cast<int>(strlen(r[1])))) << r[0];
    }
}

// kBase64Quirks: text (length in bytes), decoded bytes in hex
struct QuirkRow {
    const char* text;
    int nLen;
    const char* hex;
};
const QuirkRow kBase64Quirks[] = {
    {"YWJj", 4, "616263"},
    {"YQ==", 4, "61"},
    {"YWI=", 4, "6162"},
    {"", 0, ""},
    {"YWJjZA", 6, "61626364"},
    {"YWJjZGU", 7, "6162636465"},
    {"YWJjZ", 5, "616263"},
    {"YQ==YWJj", 8, "61"},
    {"YWJj\015\012ZGVm", 10, "616263fff64656"},
    {"Zm9v YmFy", 9, "666f6ffd8985"},
    {"=QWE", 4, "fd0584"},
    {"Y=Jj", 4, "63f263"},
    {"YW=j", 4, "61"},
    {"-_-_", 4, "ffffff"},
    {"YW\000Jj", 5, "61"},
    {"\377\200YQ", 4, "fff610"},
};

TEST(Base64Decode, QuirksAsTheReference) {
    for (const QuirkRow& r : kBase64Quirks) {
        // A heap copy of exact length without a NUL: a read past it is an
        // ASan report.
        std::unique_ptr<char[]> exact(new char[r.nLen > 0 ? r.nLen : 1]);
        memcpy(exact.get(), r.text, r.nLen);
        EXPECT_EQ(Decode(exact.get(), r.nLen), r.hex) << r.text;
        // Up to the NUL: the same, but where a NUL inside ends it anyway.
        EXPECT_EQ(Decode(r.text, -1), r.hex) << r.text;
    }
}

TEST(Base64Decode, StopsAtTheGivenLengthOrTheNul) {
    EXPECT_EQ(Decode("YWJjZGVm", 4), "616263");
    EXPECT_EQ(Decode("YWJjZGVm", 6), "61626364");
    EXPECT_EQ(Decode("YWJjZGVm", 0), "");
    EXPECT_EQ(Decode("YWJj\0ZGVm", 9), "616263");
}

TEST(Base64Decode, NeverWritesPastTheCapacity) {
    // "YWJjZGVm" decodes to abcdef; each capacity takes that many bytes and
    // leaves the guard bytes after it alone.
    for (int cap = 0; cap <= 7; cap++) {
        unsigned char out[16];
        memset(out, 0xEE, sizeof out);
        int n = Base64Decode("YWJjZGVm", -1, out, cap);
        EXPECT_EQ(n, cap < 6 ? cap : 6) << cap;
        EXPECT_EQ(memcmp(out, "abcdef", n), 0) << cap;
        for (int i = n; i < 16; i++) EXPECT_EQ(out[i], 0xEE) << cap << " at " << i;
    }
    unsigned char out[4];
    EXPECT_EQ(Base64Decode("YWJj", -1, nullptr, 4), 0);
    EXPECT_EQ(Base64Decode(nullptr, 4, out, 4), 0);
}

TEST(Base64Decode, InPlace) {
    // An HTTP body decoded where it lies, with no NUL after it.
    const char text[] = "VGhlIG5vZGUgbGlzdCwgZGVjb2RlZCBpbiBwbGFjZS4=";
    int n = static_cast<int>(strlen(text));
    std::unique_ptr<char[]> body(new char[n]);
    memcpy(body.get(), text, n);
    auto* out = reinterpret_cast<unsigned char*>(body.get());
    int got = Base64Decode(body.get(), n, out, n);
    EXPECT_EQ(std::string(body.get(), got), "The node list, decoded in place.");
}

TEST(Base64Decode, RandomRoundTripsAgainstMbedtlsEncoder) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 2000; round++) {
        std::vector<unsigned char> data(rng() % 300);
        for (auto& b : data) b = static_cast<unsigned char>(rng());
        size_t olen = 0;
        std::vector<unsigned char> text(4 * (data.size() / 3 + 1) + 1);
        ASSERT_EQ(mbedtls_base64_encode(text.data(), text.size(), &olen, data.data(), data.size()), 0);
        // Exact length, no NUL after it, output capacity exactly the data's.
        std::unique_ptr<char[]> exact(new char[olen ? olen : 1]);
        memcpy(exact.get(), text.data(), olen);
        std::vector<unsigned char> out(data.size() + 1);
        int n = Base64Decode(exact.get(), static_cast<int>(olen), out.data(), static_cast<int>(data.size()));
        ASSERT_EQ(n, static_cast<int>(data.size())) << round;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << round;
    }
}

TEST(Base64Encode, Rfc4648Vectors) {
    static const char* const kRows[][2] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& r : kRows) EXPECT_EQ(Base64Encode(r[0], strlen(r[0])), r[1]) << r[0];
    // The two characters past "z9": "+" and "/".
    const unsigned char high[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(Base64Encode(high, 3), "+/+/");
}

TEST(Base64Encode, RandomInputsAsMbedtls) {
    std::mt19937 rng(4321);
    for (int round = 0; round < 2000; round++) {
        std::vector<unsigned char> data(rng() % 300);
        for (auto& b : data) b = static_cast<unsigned char>(rng());
        size_t olen = 0;
        std::vector<unsigned char> text(4 * (data.size() / 3 + 1) + 1);
        ASSERT_EQ(mbedtls_base64_encode(text.data(), text.size(), &olen, data.data(), data.size()), 0);
        ASSERT_EQ(Base64Encode(data.data(), data.size()),
                  std::string(reinterpret_cast<const char*>(text.data()), olen))
            << round;
    }
}

// ---- SHA-256

TEST(Sha256, FipsVectors) {
    struct Row {
        std::string in;
        const char* hex;
    };
    const Row rows[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Narrow(Sha256Hex(r.in.data(), r.in.size())), r.hex) << r.in.size();
        // The same through the context, the million in one call.
        Sha256Context ctx;
        Sha256Init(&ctx);
        Sha256Update(&ctx, r.in.data(), r.in.size());
        uint8_t digest[32];
        Sha256Final(&ctx, digest);
        EXPECT_EQ(Hex(digest, 32), r.hex);
    }
}

TEST(Sha256, EveryLengthWithRandomSplitsMatchesOneShot) {
    std::mt19937 rng(99);
    std::vector<unsigned char> data(300);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    for (size_t len = 0; len <= 300; len++) {
        uint8_t want[32];
        ASSERT_EQ(mbedtls_sha256_ret(data.data(), len, want, 0), 0);
        Sha256Context ctx;
        Sha256Init(&ctx);
        size_t pos = 0;
        while (pos < len) {
            size_t piece = rng() % (len - pos + 1);  // 0 too: an empty update
            Sha256Update(&ctx, data.data() + pos, piece);
            pos += piece;
        }
        uint8_t got[32];
        Sha256Final(&ctx, got);
        EXPECT_EQ(Hex(got, 32), Hex(want, 32)) << len;
    }
}

TEST(BytesToHexW, LowerCaseAndEmptyForNoCount) {
    const unsigned char b[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(Narrow(BytesToHexW(b, 4)), "000fa5ff");
    EXPECT_TRUE(BytesToHexW(b, 0).IsEmpty());
    EXPECT_TRUE(BytesToHexW(b, -3).IsEmpty());
}

}  // namespace
