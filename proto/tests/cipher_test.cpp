// The stream cipher against vectors of the independent reference, and its
// whole-block path against the plain byte rule over every way of splitting
// the input into calls.
//
// The vectors come from tests/reference/proto_ref.py (run it with python3 to
// print them again after a change to the cipher's values in
// kxLib/kxConstants.h).
#include "proto/proCipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "kxLib/kxConstants.h"
#include "proto/tests/proto_util.h"

namespace {

using prototest::Bytes;
using prototest::FromHex;
using prototest::ToHex;

TEST(Cipher, BlockFunctionsMatchTheReference) {
    static const struct {
        PRO_BLOCK_FN fn;
        uint32_t y, z, k0, k1, k2, k3, ny, nz;
    } kRows[] = {
        {PRO_BlockDefault, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u,
         0xEEFD2BD3u, 0xCE50E4C0u},
        {PRO_BlockDefault, 0x01234567u, 0x89ABCDEFu, 0x33373738u, 0x26263939u, 0x7E28292Au, 0x7E295F29u,
         0xBA91D3F5u, 0xAEAF90D3u},
        {PRO_BlockDefault, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
         0xEF4B325Du, 0x41277FFEu},
        {PRO_BlockDefault, 0xDEADBEEFu, 0x00C0FFEEu, 0x00000001u, 0x00000002u, 0x00000003u, 0x00000004u,
         0x9AAC4E7Du, 0xAAB86267u},
        {PRO_BlockSession, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00000000u,
         0x93CC15E5u, 0xF0D9A4DCu},
        {PRO_BlockSession, 0x01234567u, 0x89ABCDEFu, 0x33373738u, 0x26263939u, 0x7E28292Au, 0x7E295F29u,
         0xACEAEDEDu, 0x2363720Fu},
        {PRO_BlockSession, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
         0x268F4214u, 0x3CE1001Au},
        {PRO_BlockSession, 0xDEADBEEFu, 0x00C0FFEEu, 0x00000001u, 0x00000002u, 0x00000003u, 0x00000004u,
         0xB02BBF95u, 0xAFC7D2C3u},
    };
    for (const auto& r : kRows) {
        uint32_t v[2] = {r.y, r.z};
        const uint32_t k[4] = {r.k0, r.k1, r.k2, r.k3};
        r.fn(v, k);
        EXPECT_EQ(v[0], r.ny) << std::hex << r.y << " " << r.z;
        EXPECT_EQ(v[1], r.nz) << std::hex << r.y << " " << r.z;
    }
}

// Plaintext of the stream vectors: byte i is (i * 37 + 5) mod 256.
Bytes VectorPlain(int n) {
    Bytes p(n);
    for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 37 + 5);
    return p;
}

struct StreamRow {
    const char* key;
    PRO_BLOCK_FN fn;
    const char* cipherHex;
};

const StreamRow kStreams[] = {
    {"778899&&**(~)_)~", PRO_BlockDefault,
     "9199f18e4417d50d615fa29d1aefc892123af8bd32bd37f1938b67376a3c8e675d8ce7a4426aa21e"},
    {"Kq7!zP0@xY3#mN5$", PRO_BlockSession,
     "45f71cb390963219b739d77bcacb389040404de3ee620ad02f1d52c91e0684afd7bd88aa36b6b527"},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCD", PRO_BlockDefault,
     "c922f616bc14b09906e2fce1daf9a5aae8a9b5f04ea70c3b238a94190e157527623ec9c0a678172a"},
    {"short", PRO_BlockSession,
     "cc267ec6113e971a975ada6c49059d40f4de0490d1470c6b58ae2ba819a064d5ebfea35aa19198ba"},
    {"", PRO_BlockDefault,
     "d22872379bae792960c60280977378226ce9c2db27b0e51fec8446f7ffff1d18895dfa17a7bab952"},
};

TEST(Cipher, StreamsMatchTheReferenceWholeAndByteByByte) {
    for (const auto& row : kStreams) {
        const Bytes plain = VectorPlain(40);
        PRO_CIPHER c;
        PRO_CipherInit(&c, row.key, row.fn);
        Bytes whole = plain;
        PRO_Encrypt(&c, whole.data(), 40);
        EXPECT_EQ(ToHex(whole), row.cipherHex) << row.key;

        PRO_CipherInit(&c, row.key, row.fn);
        Bytes bytewise = plain;
        for (int i = 0; i < 40; ++i) PRO_Encrypt(&c, &bytewise[i], 1);
        EXPECT_EQ(bytewise, whole) << row.key;

        PRO_CipherInit(&c, row.key, row.fn);
        Bytes back = FromHex(row.cipherHex);
        PRO_Decrypt(&c, back.data(), 40);
        EXPECT_EQ(back, plain) << row.key;
    }
}

TEST(Cipher, KeyTextBeyond32BytesIsCutAndNullIsTheDefaultKey) {
    PRO_CIPHER longKey, cut;
    PRO_CipherInit(&longKey, "0123456789abcdefghijklmnopqrstuvwxyzABCD", PRO_BlockDefault);
    PRO_CipherInit(&cut, "0123456789abcdefghijklmnopqrstuv", PRO_BlockDefault);
    EXPECT_EQ(memcmp(&longKey.byKey, &cut.byKey, 32), 0);

    PRO_CIPHER byName, byNull;
    PRO_CipherInit(&byName, PRO_DEFAULT_KEY, PRO_BlockDefault);
    PRO_CipherInit(&byNull, nullptr, nullptr);
    EXPECT_EQ(memcmp(byName.byKey, byNull.byKey, 32), 0);
    EXPECT_EQ(byNull.pfnBlock, PRO_BlockDefault);
    EXPECT_EQ(byNull.nPos, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(byNull.byReg[i], kx::ProCipherRegisterStart(i));
}

// The byte rule as the protocol defines it, one byte at a time.
void ByteRule(PRO_CIPHER* c, unsigned char* p, int n, bool encrypt) {
    uint32_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = c->byKey[4 * i] | c->byKey[4 * i + 1] << 8 | c->byKey[4 * i + 2] << 16 |
               static_cast<uint32_t>(c->byKey[4 * i + 3]) << 24;
    for (int i = 0; i < n; ++i) {
        if (c->nPos == 8) {
            uint32_t v[2];
            memcpy(v, c->byReg, 8);  // little-endian host
            c->pfnBlock(v, k);
            memcpy(c->byReg, v, 8);
            c->nPos = 0;
        }
        unsigned char in = p[i], out = in ^ c->byReg[c->nPos];
        c->byReg[c->nPos] = encrypt ? out : in;
        p[i] = out;
        ++c->nPos;
    }
}

bool SameState(const PRO_CIPHER& a, const PRO_CIPHER& b) {
    return memcmp(a.byReg, b.byReg, 8) == 0 && a.nPos == b.nPos;
}

// Every composition of 20 bytes into calls (2^19 of them, 3 + 9 + 8 among
// them) gives the byte rule's output and end state, enciphering and
// deciphering, with both block functions.
TEST(Cipher, EverySplitOfTwentyBytesEqualsTheByteRule) {
    const int n = 20;
    for (PRO_BLOCK_FN fn : {PRO_BlockDefault, PRO_BlockSession}) {
        Bytes plain(n);
        for (int i = 0; i < n; ++i) plain[i] = static_cast<unsigned char>(i * 29 + 1);
        PRO_CIPHER ref;
        PRO_CipherInit(&ref, "Kq7!zP0@xY3#mN5$", fn);
        Bytes expected = plain;
        ByteRule(&ref, expected.data(), n, true);

        for (uint32_t cuts = 0; cuts < (1u << (n - 1)); ++cuts) {
            PRO_CIPHER enc, dec;
            PRO_CipherInit(&enc, "Kq7!zP0@xY3#mN5$", fn);
            PRO_CipherInit(&dec, "Kq7!zP0@xY3#mN5$", fn);
            Bytes data = plain;
            int start = 0;
            for (int i = 1; i <= n; ++i) {
                if (i == n || (cuts >> (i - 1) & 1)) {
                    PRO_Encrypt(&enc, data.data() + start, i - start);
                    start = i;
                }
            }
            ASSERT_EQ(data, expected) << "cuts " << cuts;
            ASSERT_TRUE(SameState(enc, ref)) << "cuts " << cuts;
            start = 0;
            for (int i = 1; i <= n; ++i) {
                if (i == n || (cuts >> (i - 1) & 1)) {
                    PRO_Decrypt(&dec, data.data() + start, i - start);
                    start = i;
                }
            }
            ASSERT_EQ(data, plain) << "cuts " << cuts;
            ASSERT_TRUE(SameState(dec, ref)) << "cuts " << cuts;
        }
    }
}

// Longer random inputs and random splits, for the block path's many-block
// loop.
TEST(Cipher, RandomSplitsOfLongInputsEqualTheByteRule) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        const int n = static_cast<int>(rng() % 3000);
        Bytes plain(n);
        for (auto& b : plain) b = static_cast<unsigned char>(rng());
        PRO_BLOCK_FN fn = trial % 2 ? PRO_BlockSession : PRO_BlockDefault;
        PRO_CIPHER ref, enc;
        PRO_CipherInit(&ref, "key of this trial", fn);
        enc = ref;
        Bytes expected = plain;
        ByteRule(&ref, expected.data(), n, true);
        Bytes data = plain;
        for (int at = 0; at < n;) {
            int len = std::min(n - at, static_cast<int>(rng() % 40));
            PRO_Encrypt(&enc, data.data() + at, len);
            at += len;
        }
        ASSERT_EQ(data, expected) << trial;
        ASSERT_TRUE(SameState(enc, ref)) << trial;
    }
}

// The tunnel path enciphers a packet from inside its buffer to the buffer's
// start, before the source; other overlaps and separate targets give the
// same bytes.
TEST(Cipher, EncryptToHandlesEveryOverlap) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 200);
        const int srcOff = static_cast<int>(rng() % 40);
        const int dstOff = static_cast<int>(rng() % 40);
        const int skip = static_cast<int>(rng() % 9);  // leave the register part used
        Bytes area(300);
        for (auto& b : area) b = static_cast<unsigned char>(rng());
        const Bytes plain(area.begin() + srcOff, area.begin() + srcOff + n);

        PRO_CIPHER ref, c;
        PRO_CipherInit(&ref, "overlap", trial % 2 ? PRO_BlockSession : PRO_BlockDefault);
        unsigned char pre[8] = {};
        ByteRule(&ref, pre, skip, true);
        c = ref;
        Bytes expected = plain;
        ByteRule(&ref, expected.data(), n, true);

        PRO_EncryptTo(&c, area.data() + srcOff, area.data() + dstOff, n);
        ASSERT_EQ(Bytes(area.begin() + dstOff, area.begin() + dstOff + n), expected)
            << "n " << n << " src " << srcOff << " dst " << dstOff;
        ASSERT_TRUE(SameState(c, ref));
    }
}

TEST(Cipher, FirstByteAfterInitRunsTheBlockFunction) {
    PRO_CIPHER c;
    PRO_CipherInit(&c, "abc", PRO_BlockDefault);
    unsigned char b = 0;
    PRO_Encrypt(&c, &b, 1);
    uint32_t v[2];
    const uint32_t k[4] = {0x00636261u, 0, 0, 0};
    for (int i = 0; i < 8; ++i) reinterpret_cast<unsigned char*>(v)[i] = kx::ProCipherRegisterStart(i);
    PRO_BlockDefault(v, k);
    EXPECT_EQ(b, static_cast<unsigned char>(v[0]));
    EXPECT_EQ(c.nPos, 1);
}

TEST(Cipher, OtherBlockFunctionOrKeyDoesNotDecipher) {
    const Bytes plain = VectorPlain(64);
    Bytes data = plain;
    PRO_CIPHER c;
    PRO_CipherInit(&c, "the session key!", PRO_BlockSession);
    PRO_Encrypt(&c, data.data(), 64);

    static const struct {
        const char* key;
        PRO_BLOCK_FN fn;
    } kWrong[] = {{"the session key!", PRO_BlockDefault}, {"Another key text", PRO_BlockSession}};
    for (const auto& w : kWrong) {
        Bytes attempt = data;
        PRO_CIPHER d;
        PRO_CipherInit(&d, w.key, w.fn);
        PRO_Decrypt(&d, attempt.data(), 64);
        int same = 0;
        for (int i = 0; i < 64; ++i) same += attempt[i] == plain[i];
        EXPECT_LT(same, 8) << w.key;
    }
    PRO_CipherInit(&c, "the session key!", PRO_BlockSession);
    PRO_Decrypt(&c, data.data(), 64);
    EXPECT_EQ(data, plain);
}

}  // namespace
