// TEA-like block functions and the chained buffer transforms built on them.
#include "kxLib/kxTea.h"

#include "kxLib/kxConstants.h"

#include <cstring>

namespace {

std::uint32_t LoadLe32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void StoreLe32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

template <int R, std::uint32_t D>
void Forward(std::uint32_t& y, std::uint32_t& z, const std::uint32_t* k) {
    std::uint32_t sum = 0;
    for (int i = 0; i < R; i++) {
        sum += D;
        y += ((z << 4) + (k[0] ^ z) + k[1]) + ((z >> 5) ^ sum);
        z += ((y << 4) + (k[2] ^ y) + k[3]) + ((y >> 5) ^ sum);
    }
}

template <int R, std::uint32_t D>
void Inverse(std::uint32_t& y, std::uint32_t& z, const std::uint32_t* k) {
    std::uint32_t sum = static_cast<std::uint32_t>(R) * D;
    for (int i = 0; i < R; i++) {
        z -= ((y << 4) + (k[2] ^ y) + k[3]) + ((y >> 5) ^ sum);
        y -= ((z << 4) + (k[0] ^ z) + k[1]) + ((z >> 5) ^ sum);
        sum -= D;
    }
}

void LoadKey(const void* pKey, std::uint32_t* k) {
    const auto* p = static_cast<const unsigned char*>(pKey);
    for (int i = 0; i < 4; i++) k[i] = LoadLe32(p + 4 * i);
}

// One block in place: forward (enciphering) or inverse.
template <int R, std::uint32_t D, bool Inv>
void BlockApply(void* pBlock, const void* pKey) {
    std::uint32_t k[4];
    LoadKey(pKey, k);
    auto* p = static_cast<unsigned char*>(pBlock);
    std::uint32_t y = LoadLe32(p), z = LoadLe32(p + 4);
    if constexpr (Inv)
        Inverse<R, D>(y, z, k);
    else
        Forward<R, D>(y, z, k);
    StoreLe32(p, y);
    StoreLe32(p + 4, z);
}

// XORs the tail with the tail constant and the first bytes of `chain` (the
// last enciphered block, or the key).
void XorTail(unsigned char* pTail, int n, const unsigned char* chain) {
    for (int j = 0; j < n; j++) pTail[j] ^= static_cast<unsigned char>(kx::kTeaTail ^ chain[j]);
}

template <int R, std::uint32_t D>
void BufferForward(unsigned char* p, int nLen, const void* pKey) {
    std::uint32_t k[4];
    LoadKey(pKey, k);
    const int nBlocks = nLen / 8;
    for (int i = 0; i < nBlocks; i++, p += 8) {
        std::uint32_t y = LoadLe32(p), z = LoadLe32(p + 4);
        Forward<R, D>(y, z, k);
        StoreLe32(p, y);
        StoreLe32(p + 4, z);
        k[0] = y;
        k[1] = z;
    }
    unsigned char chain[8];
    StoreLe32(chain, k[0]);
    StoreLe32(chain + 4, k[1]);
    XorTail(p, nLen % 8, chain);
}

// The inverse of N blocks at once, each with its own (k0, k1): the blocks
// do not depend on each other here, so the lanes run side by side.
template <int R, std::uint32_t D, int N>
void InverseLanes(std::uint32_t (&y)[N], std::uint32_t (&z)[N], const std::uint32_t (&k0)[N],
                  const std::uint32_t (&k1)[N], std::uint32_t k2, std::uint32_t k3) {
    std::uint32_t sum = static_cast<std::uint32_t>(R) * D;
    for (int r = 0; r < R; r++) {
        for (int j = 0; j < N; j++) {
            z[j] -= ((y[j] << 4) + (k2 ^ y[j]) + k3) + ((y[j] >> 5) ^ sum);
            y[j] -= ((z[j] << 4) + (k0[j] ^ z[j]) + k1[j]) + ((z[j] >> 5) ^ sum);
        }
        sum -= D;
    }
}

template <int R, std::uint32_t D>
void BufferInverse(unsigned char* p, int nLen, const void* pKey) {
    std::uint32_t k[4];
    LoadKey(pKey, k);
    const int nBlocks = nLen / 8;
    // The tail depends on the last block in its enciphered form: undo it first.
    const unsigned char* chain =
        nBlocks > 0 ? p + 8 * (nBlocks - 1) : static_cast<const unsigned char*>(pKey);
    XorTail(p + 8 * nBlocks, nLen % 8, chain);

    // Block i is keyed with block i - 1 as it is still enciphered, so the
    // blocks are undone from the last to the first, N at a time: a group
    // reads the block before it, which no group has changed yet.
    constexpr int N = 8;
    int i = nBlocks;  // blocks from i on are done
    for (; i >= N; i -= N) {
        std::uint32_t y[N], z[N], k0[N], k1[N];
        const int first = i - N;
        for (int j = 0; j < N; j++) {
            const unsigned char* b = p + 8 * (first + j);
            y[j] = LoadLe32(b);
            z[j] = LoadLe32(b + 4);
            if (first + j > 0) {
                k0[j] = LoadLe32(b - 8);
                k1[j] = LoadLe32(b - 4);
            } else {
                k0[j] = k[0];
                k1[j] = k[1];
            }
        }
        InverseLanes<R, D, N>(y, z, k0, k1, k[2], k[3]);
        for (int j = 0; j < N; j++) {
            StoreLe32(p + 8 * (first + j), y[j]);
            StoreLe32(p + 8 * (first + j) + 4, z[j]);
        }
    }
    for (i--; i >= 0; i--) {
        unsigned char* b = p + 8 * i;
        std::uint32_t kk[4] = {k[0], k[1], k[2], k[3]};
        if (i > 0) {
            kk[0] = LoadLe32(b - 8);
            kk[1] = LoadLe32(b - 4);
        }
        std::uint32_t y = LoadLe32(b), z = LoadLe32(b + 4);
        Inverse<R, D>(y, z, kk);
        StoreLe32(b, y);
        StoreLe32(b + 4, z);
    }
}

}  // namespace

void TeaEncryptBlock32(void* pBlock, const void* pKey) {
    BlockApply<32, kx::kTeaDelta32, false>(pBlock, pKey);
}
void TeaDecryptBlock32(void* pBlock, const void* pKey) {
    BlockApply<32, kx::kTeaDelta32, true>(pBlock, pKey);
}
void TeaEncryptBlock8(void* pBlock, const void* pKey) {
    BlockApply<8, kx::kTeaDelta8, false>(pBlock, pKey);
}
void TeaDecryptBlock8(void* pBlock, const void* pKey) {
    BlockApply<8, kx::kTeaDelta8, true>(pBlock, pKey);
}

void TeaEncryptBuffer(void* pData, int nLen, const void* pKey, int bEight) {
    if (nLen <= 0) return;
    auto* p = static_cast<unsigned char*>(pData);
    if (bEight)
        BufferForward<8, kx::kTeaDelta8>(p, nLen, pKey);
    else
        BufferForward<32, kx::kTeaDelta32>(p, nLen, pKey);
}

void TeaDecryptBuffer(void* pData, int nLen, const void* pKey, int bEight) {
    if (nLen <= 0) return;
    auto* p = static_cast<unsigned char*>(pData);
    if (bEight)
        BufferInverse<8, kx::kTeaDelta8>(p, nLen, pKey);
    else
        BufferInverse<32, kx::kTeaDelta32>(p, nLen, pKey);
}
