// Tests of the TEA block functions and buffer transforms.
//
// The vector tables come from the independent reference; regenerate them with
//   python3 tests/reference/tea_crc.py
#include "kxLib/kxTea.h"

#include "kxLib/kxConstants.h"
#include "kxLib/kxCrc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const char* hex) {
    Bytes b;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return b;
}

// The byte pattern the reference enciphers.
Bytes Pattern(int n) {
    Bytes b(n);
    for (int i = 0; i < n; i++) b[i] = static_cast<unsigned char>(i * 37 + 11);
    return b;
}

const char kAsciiKey[] = "K3y-0f-sixteen-B";
const char kLongKey[] = "0123456789ABCDEFGHIJ";  // only the first 16 bytes count
const char16_t kWideKey[] = u"Wide-key-text";    // its first 8 characters

const void* Key(const std::string& name) {
    if (name == "ascii") return kAsciiKey;
    if (name == "long") return kLongKey;
    return kWideKey;
}

struct BlockVector {
    const char* key;
    int bEight;
    const char* plain;
    const char* enciphered;  // TeaEncryptBlock of plain
    const char* deciphered;  // TeaDecryptBlock of plain
};

const BlockVector kTeaBlockVectors[] = {
    {"ascii", 0, "0000000000000000", "5b651153220ed270", "bf1f7f1b9384b995"},
    {"ascii", 0, "0b30557a9fc4e90e", "0aa61a3d5d0bfec0", "420dce1824cb8557"},
    {"ascii", 1, "0000000000000000", "bf0ad391dbca6a44", "cc1c4ae23df7ed89"},
    {"ascii", 1, "0b30557a9fc4e90e", "dec1b7aa012c5ee1", "96e188f727fc4a92"},
    {"wide", 0, "0000000000000000", "b1bc09d0db1fbf9a", "0926379f391744ab"},
    {"wide", 0, "0b30557a9fc4e90e", "bfd97022346c4b64", "70540f11313c3005"},
    {"wide", 1, "0000000000000000", "094bec113cbfaf61", "48497cef3aad7520"},
    {"wide", 1, "0b30557a9fc4e90e", "555aaa5e13ffd96c", "6fd7504ad2697da6"},
};

TEST(KxTea, BlockFunctionsMatchReference) {
    for (const auto& v : kTeaBlockVectors) {
        SCOPED_TRACE(std::string(v.key) + (v.bEight ? " 8" : " 32") + " " + v.plain);
        Bytes b = FromHex(v.plain);
        (v.bEight ? TeaEncryptBlock8 : TeaEncryptBlock32)(b.data(), Key(v.key));
        EXPECT_EQ(b, FromHex(v.enciphered));
        (v.bEight ? TeaDecryptBlock8 : TeaDecryptBlock32)(b.data(), Key(v.key));
        EXPECT_EQ(b, FromHex(v.plain));
        (v.bEight ? TeaDecryptBlock8 : TeaDecryptBlock32)(b.data(), Key(v.key));
        EXPECT_EQ(b, FromHex(v.deciphered));
    }
}

struct BufferVector {
    const char* key;
    int bEight;
    int nLen;
    const char* encrypted;  // TeaEncryptBuffer of Pattern(nLen)
    const char* decrypted;  // TeaDecryptBuffer of Pattern(nLen)
};

const BufferVector kTeaBufferVectors[] = {
    {"ascii", 0, 1, "e5", "e5"},
    {"ascii", 0, 7, "e5a689f20a0761", "e5a689f20a0761"},
    {"ascii", 0, 8, "0aa61a3d5d0bfec0", "420dce1824cb8557"},
    {"ascii", 0, 9, "0aa61a3d5d0bfec09c", "420dce1824cb85579d"},
    {"ascii", 0, 16, "0aa61a3d5d0bfec09fa6ba3c2263ea87", "420dce1824cb855730010cbde2ed6b56"},
    {"ascii", 0, 17, "0aa61a3d5d0bfec09fa6ba3c2263ea8761", "420dce1824cb855730010cbde2ed6b56cd"},
    {"ascii", 0, 33, "0aa61a3d5d0bfec09fa6ba3c2263ea87c5bdc961dced55e089f1d8440612b1dd87",
     "420dce1824cb855730010cbde2ed6b56bb2037da63df0ae705fa1cb833c2162c8d"},
    {"ascii", 1, 1, "e5", "e5"},
    {"ascii", 1, 7, "e5a689f20a0761", "e5a689f20a0761"},
    {"ascii", 1, 8, "dec1b7aa012c5ee1", "96e188f727fc4a92"},
    {"ascii", 1, 9, "dec1b7aa012c5ee148", "96e188f727fc4a929d"},
    {"ascii", 1, 16, "dec1b7aa012c5ee158d95f7ce08358dd", "96e188f727fc4a922bc8893c8639a23a"},
    {"ascii", 1, 17, "dec1b7aa012c5ee158d95f7ce08358dda6", "96e188f727fc4a922bc8893c8639a23acd"},
    {"ascii", 1, 33, "dec1b7aa012c5ee158d95f7ce08358dd9fc78f8622e3b1df51a9138c475bb7f25f",
     "96e188f727fc4a922bc8893c8639a23a1416c46a25cc5a4a39d88c4fa9b833828d"},
    {"long", 0, 1, "9e", "9e"},
    {"long", 0, 7, "9ea4c2ec0e547a", "9ea4c2ec0e547a"},
    {"long", 0, 8, "4795398485dc00bf", "f3a63f98e02e988e"},
    {"long", 0, 9, "4795398485dc00bfd1", "f3a63f98e02e988e9d"},
    {"long", 0, 16, "4795398485dc00bfb729a569eb311fea", "f3a63f98e02e988ef7f089460a101382"},
    {"long", 0, 17, "4795398485dc00bfb729a569eb311fea49", "f3a63f98e02e988ef7f089460a101382cd"},
    {"long", 0, 33, "4795398485dc00bfb729a569eb311fea5fce138efc32f830d988856a41382017d7",
     "f3a63f98e02e988ef7f089460a1013820aa3e11466a68f9329acf716b79a9db88d"},
    {"long", 1, 1, "9e", "9e"},
    {"long", 1, 7, "9ea4c2ec0e547a", "9ea4c2ec0e547a"},
    {"long", 1, 8, "467bb52e0789d988", "43c289c48557c646"},
    {"long", 1, 9, "467bb52e0789d988d0", "43c289c48557c6469d"},
    {"long", 1, 16, "467bb52e0789d988f706b7515cf499ed", "43c289c48557c646022cf9fb7264d442"},
    {"long", 1, 17, "467bb52e0789d988f706b7515cf499ed09", "43c289c48557c646022cf9fb7264d442cd"},
    {"long", 1, 33, "467bb52e0789d988f706b7515cf499edc88bff3a54b806694b5584f808fcf80645",
     "43c289c48557c646022cf9fb7264d4427ad3c89f9a21af97b55287705f20e64b8d"},
    {"wide", 0, 1, "f9", "f9"},
    {"wide", 0, 7, "f99599df5e6129", "f99599df5e6129"},
    {"wide", 0, 8, "bfd97022346c4b64", "70540f11313c3005"},
    {"wide", 0, 9, "bfd97022346c4b6429", "70540f11313c30059d"},
    {"wide", 0, 16, "bfd97022346c4b64b0302bedb3af309d", "70540f11313c3005a1d570880d02d4e1"},
    {"wide", 0, 17, "bfd97022346c4b64b0302bedb3af309d4e", "70540f11313c3005a1d570880d02d4e1cd"},
    {"wide", 0, 33, "bfd97022346c4b64b0302bedb3af309d5770ae4befe2679fd47c6fb0cc99f819da",
     "70540f11313c3005a1d570880d02d4e11296e99d7b6483dc2734882995116ec08d"},
    {"wide", 1, 1, "f9", "f9"},
    {"wide", 1, 7, "f99599df5e6129", "f99599df5e6129"},
    {"wide", 1, 8, "555aaa5e13ffd96c", "6fd7504ad2697da6"},
    {"wide", 1, 9, "555aaa5e13ffd96cc3", "6fd7504ad2697da69d"},
    {"wide", 1, 16, "555aaa5e13ffd96c47c528846a8fc8af", "6fd7504ad2697da6bcb16887876dc8a3"},
    {"wide", 1, 17, "555aaa5e13ffd96c47c528846a8fc8afb9", "6fd7504ad2697da6bcb16887876dc8a3cd"},
    {"wide", 1, 33, "555aaa5e13ffd96c47c528846a8fc8afaa279400c8aae86037eddcfadf5937d939",
     "6fd7504ad2697da6bcb16887876dc8a3a99bdcdfdd7a1ffd015ad5d9bcee57e48d"},
};

TEST(KxTea, BufferTransformsMatchReference) {
    for (const auto& v : kTeaBufferVectors) {
        SCOPED_TRACE(std::string(v.key) + (v.bEight ? " 8" : " 32") + " len " + std::to_string(v.nLen));
        Bytes b = Pattern(v.nLen);
        TeaEncryptBuffer(b.data(), v.nLen, Key(v.key), v.bEight);
        EXPECT_EQ(b, FromHex(v.encrypted));
        b = Pattern(v.nLen);
        TeaDecryptBuffer(b.data(), v.nLen, Key(v.key), v.bEight);
        EXPECT_EQ(b, FromHex(v.decrypted));
    }
}

// Longer buffers, pinned by the CRC-32 of the results: they run through the
// paths that undo several blocks at once.
struct LongVector {
    const char* key;
    int bEight;
    int nLen;
    std::uint32_t nEncryptedCrc;
    std::uint32_t nDecryptedCrc;
};

const LongVector kTeaLongVectors[] = {
    {"ascii", 0, 64, 0x1FADA662u, 0x513E4B9Bu},   {"ascii", 0, 203, 0x0C37E72Bu, 0x77898863u},
    {"ascii", 0, 4099, 0x48AA58AEu, 0xD8D32594u}, {"ascii", 1, 64, 0x61C22FFEu, 0xDC728D2Cu},
    {"ascii", 1, 203, 0x64349B4Fu, 0xF570A0F0u},  {"ascii", 1, 4099, 0xAEAA8346u, 0x891508E4u},
};

TEST(KxTea, LongBuffersMatchReference) {
    for (const auto& v : kTeaLongVectors) {
        SCOPED_TRACE(std::string(v.key) + (v.bEight ? " 8" : " 32") + " len " + std::to_string(v.nLen));
        Bytes b = Pattern(v.nLen);
        TeaEncryptBuffer(b.data(), v.nLen, Key(v.key), v.bEight);
        EXPECT_EQ(Crc32(b.data(), v.nLen), v.nEncryptedCrc);
        b = Pattern(v.nLen);
        TeaDecryptBuffer(b.data(), v.nLen, Key(v.key), v.bEight);
        EXPECT_EQ(Crc32(b.data(), v.nLen), v.nDecryptedCrc);
    }
}

// Shorter than a block: each byte is XORed with the tail constant and the
// matching key byte, by both transforms alike.
TEST(KxTea, ShortBufferIsOnlyXored) {
    for (int bEight : {0, 1}) {
        Bytes b = Pattern(7);
        TeaEncryptBuffer(b.data(), 7, kAsciiKey, bEight);
        for (int j = 0; j < 7; j++)
            EXPECT_EQ(b[j], Pattern(7)[j] ^ kx::kTeaTail ^ static_cast<unsigned char>(kAsciiKey[j]));
        TeaDecryptBuffer(b.data(), 7, kAsciiKey, bEight);
        EXPECT_EQ(b, Pattern(7));
    }
}

TEST(KxTea, TransformsUndoEachOtherInEitherOrder) {
    std::mt19937 rng(7);
    for (int n : {0, 1, 7, 8, 9, 16, 17, 64, 1001}) {
        for (int bEight : {0, 1}) {
            SCOPED_TRACE("len " + std::to_string(n) + (bEight ? " 8" : " 32"));
            Bytes plain(n + 1);
            for (auto& c : plain) c = static_cast<unsigned char>(rng());
            const unsigned char guard = plain[n];  // the byte after the buffer stays put

            Bytes b = plain;
            TeaEncryptBuffer(b.data(), n, kWideKey, bEight);
            if (n >= 8) {
                EXPECT_NE(b, plain);
            }
            TeaDecryptBuffer(b.data(), n, kWideKey, bEight);
            EXPECT_EQ(b, plain);

            TeaDecryptBuffer(b.data(), n, kWideKey, bEight);
            TeaEncryptBuffer(b.data(), n, kWideKey, bEight);
            EXPECT_EQ(b, plain);
            EXPECT_EQ(b[n], guard);
        }
    }
}

TEST(KxTea, NonPositiveLengthTouchesNothing) {
    Bytes b = Pattern(16);
    TeaEncryptBuffer(b.data(), 0, kAsciiKey, 0);
    TeaEncryptBuffer(b.data(), -8, kAsciiKey, 1);
    TeaDecryptBuffer(b.data(), -1, kAsciiKey, 0);
    EXPECT_EQ(b, Pattern(16));
}

// A byte changed in enciphered block i damages, once undone, only block i
// and what follows it directly (block i + 1, or the tail after the last
// whole block); a changed tail byte damages only itself.
TEST(KxTea, DamageReachesOnlyTheBlockAndTheNext) {
    for (int n : {40, 45, 163}) {
        for (int bEight : {0, 1}) {
            const Bytes plain = Pattern(n);
            Bytes enc = plain;
            TeaEncryptBuffer(enc.data(), n, kAsciiKey, bEight);
            for (int pos = 0; pos < n; pos++) {
                SCOPED_TRACE("len " + std::to_string(n) + " byte " + std::to_string(pos));
                Bytes b = enc;
                b[pos] ^= 0x01;
                TeaDecryptBuffer(b.data(), n, kAsciiKey, bEight);
                const int blocks = n / 8;
                const int hit = pos / 8;
                for (int j = 0; j < n; j++) {
                    const int unit = j / 8;
                    bool mayDiffer;
                    if (hit >= blocks)  // the tail
                        mayDiffer = j == pos;
                    else
                        mayDiffer = unit == hit || unit == hit + 1;
                    if (!mayDiffer) {
                        EXPECT_EQ(b[j], plain[j]) << "at " << j;
                    }
                }
                // The damaged block itself is always changed.
                const int from = hit * 8;
                EXPECT_NE(Bytes(b.begin() + from, b.begin() + std::min(n, from + 8)),
                          Bytes(plain.begin() + from, plain.begin() + std::min(n, from + 8)));
            }
        }
    }
}

}  // namespace
