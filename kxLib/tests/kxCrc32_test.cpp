// Tests of CRC-32.
//
// The vector table comes from the independent reference; regenerate it with
//   python3 tests/reference/tea_crc.py
#include "kxLib/kxCrc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Pattern(int n) {
    std::vector<unsigned char> b(n);
    for (int i = 0; i < n; i++) b[i] = static_cast<unsigned char>(i * 37 + 11);
    return b;
}

struct CrcVector {
    const char* text;  // the input, when nPattern is -1
    int nPattern;      // else the length of the reference's byte pattern
    std::uint32_t nPoly;
    std::uint32_t nCrc;
};

const CrcVector kCrcVectors[] = {
    {"", -1, 0xEDB88320u, 0x00000000u},
    {"a", -1, 0xEDB88320u, 0xE8B7BE43u},
    {"abc", -1, 0xEDB88320u, 0x352441C2u},
    {"123456789", -1, 0xEDB88320u, 0xCBF43926u},
    {"The quick brown fox jumps over the lazy dog", -1, 0xEDB88320u, 0x414FA339u},
    {"", 7, 0xEDB88320u, 0xEF6F3B31u},
    {"", 8, 0xEDB88320u, 0x648BAD8Bu},
    {"", 9, 0xEDB88320u, 0x17DC5F9Eu},
    {"", 1500, 0xEDB88320u, 0x60B51226u},
    {"", 4099, 0xEDB88320u, 0x217E69D4u},
    {"123456789", -1, 0x82F63B78u, 0xE3069283u},
    {"", 1500, 0x82F63B78u, 0x6F0B0842u},
    {"123456789", -1, 0xEB31D82Eu, 0x2D3DD0AEu},
    {"", 1500, 0xEB31D82Eu, 0x8C74739Fu},
};

TEST(KxCrc32, MatchesReference) {
    for (const auto& v : kCrcVectors) {
        SCOPED_TRACE(std::string(v.text) + " " + std::to_string(v.nPattern));
        if (v.nPattern < 0) {
            EXPECT_EQ(Crc32(v.text, static_cast<int>(strlen(v.text)), v.nPoly), v.nCrc);
        } else {
            auto b = Pattern(v.nPattern);
            EXPECT_EQ(Crc32(b.data(), v.nPattern, v.nPoly), v.nCrc);
        }
    }
    EXPECT_EQ(Crc32("abc", 3), 0x352441C2u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
    EXPECT_EQ(Crc32("abc", -1), 0u);
}

// One bit at a time, straight from the definition.
std::uint32_t SlowCrc32(const unsigned char* p, int n) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < n; i++)
        for (int bit = 0; bit < 8; bit++)
            crc = ((crc ^ (p[i] >> bit)) & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    return ~crc;
}

// The table-driven path against the definition, at every alignment and
// length around its 8-byte steps.
TEST(KxCrc32, FastPathAgreesWithDefinition) {
    std::mt19937 rng(11);
    std::vector<unsigned char> buf(600);
    for (auto& c : buf) c = static_cast<unsigned char>(rng());
    for (int off = 0; off < 8; off++)
        for (int n = 0; n < 40; n++)
            ASSERT_EQ(Crc32(buf.data() + off, n), SlowCrc32(buf.data() + off, n)) << off << " " << n;
    for (int i = 0; i < 50; i++) {
        int off = static_cast<int>(rng() % 64), n = static_cast<int>(rng() % 530);
        ASSERT_EQ(Crc32(buf.data() + off, n), SlowCrc32(buf.data() + off, n));
    }
}

TEST(KxCrc32, AnyChangedByteChangesTheCrc) {
    auto b = Pattern(1500);
    const std::uint32_t crc = Crc32(b.data(), 1500);
    for (int pos : {0, 1, 7, 8, 749, 1498, 1499}) {
        auto c = b;
        c[pos] ^= 0x80;
        EXPECT_NE(Crc32(c.data(), 1500), crc) << pos;
    }
}

}  // namespace
