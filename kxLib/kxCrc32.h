// CRC-32 of a byte range: initial value 0xFFFFFFFF, bits taken from the
// lowest of each byte (reflected), result complemented. With the polynomial
// 0xEDB88320 (every caller's) this is the CRC-32 of zlib and PNG:
// Crc32("abc", 3) = 0x352441C2, and 0 for an empty range.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t KX_CRC32_POLY = 0xEDB88320;

// CRC-32 of nLen bytes at pData with the reflected polynomial nPoly; 0 for nLen <= 0.
std::uint32_t Crc32(const void* pData, int nLen, std::uint32_t nPoly = KX_CRC32_POLY);
