// CRC-32: eight bytes per step through precomputed tables for the usual
// polynomial (slicing by 8), one bit at a time for any other.
#include "kxLib/kxCrc32.h"

#include <array>

namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables MakeTables(std::uint32_t poly) {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; i++) {
        std::uint32_t c = i;
        for (int b = 0; b < 8; b++) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; i++)
        for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = MakeTables(KX_CRC32_POLY);

std::uint32_t Crc32Sliced(const unsigned char* p, int n) {
    std::uint32_t crc = 0xFFFFFFFF;
    while (n >= 8) {
        std::uint32_t lo = crc ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                  std::uint32_t(p[3]) << 24);
        crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
              kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
              kTables[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}

std::uint32_t Crc32Bitwise(const unsigned char* p, int n, std::uint32_t poly) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < n; i++) {
        std::uint32_t byte = p[i];
        for (int b = 0; b < 8; b++, byte >>= 1) crc = ((crc ^ byte) & 1) ? (crc >> 1) ^ poly : crc >> 1;
    }
    return ~crc;
}

}  // namespace

std::uint32_t Crc32(const void* pData, int nLen, std::uint32_t nPoly) {
    if (nLen <= 0) return 0;
    const auto* p = static_cast<const unsigned char*>(pData);
    return nPoly == KX_CRC32_POLY ? Crc32Sliced(p, nLen) : Crc32Bitwise(p, nLen, nPoly);
}
