// PRO_CIPHER: the stream cipher of the service protocol (CFB-64).
//
// Bytes go by the byte rule until the register is used up, then eight at a
// time while more than eight remain (one block-function call and two word
// XORs per block), and the last one to eight by the byte rule again. The
// result equals the byte rule alone for any split of the input into calls.
#include "proto/proCipher.h"

#include <cstring>

#include "kxLib/kxConstants.h"

namespace {

inline uint32_t LoadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The two block functions differ only in their shift counts and one addend.
template <int ZL, int YR, int SL, uint32_t SA, int ZL2>
inline void Block(uint32_t* v, const uint32_t* k) {
    const uint32_t s = kx::kProCipherConstant << 5;
    const uint32_t y = v[0], z = v[1];
    const uint32_t y1 = (k[0] ^ z) + ((z << ZL) + s) + k[1];
    const uint32_t z1 = (k[2] ^ y1) + ((y1 >> YR) + s) + k[3] + z;
    const uint32_t s1 = ((s + z1 + y1) << SL) + SA;
    v[0] = y + (k[0] ^ z1) + ((z1 << ZL2) + s1) + k[1];
    v[1] = (k[2] ^ y1) + y1 + s1 + k[3];
}

inline void BlockDefault(uint32_t* v, const uint32_t* k) {
    Block<4, 5, 15, 0, 7>(v, k);
}
inline void BlockSession(uint32_t* v, const uint32_t* k) {
    Block<7, 6, 14, 28, 6>(v, k);
}

enum class Dir { kEncrypt, kDecrypt };

// Runs the stream over n bytes from src to dst. dst may equal src, or lie
// before it: each block is read whole before its output is written, and
// later source bytes lie beyond everything written so far.
template <Dir D, class Fn>
void Run(PRO_CIPHER* c, const unsigned char* src, unsigned char* dst, int n, Fn F) {
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = LoadLe32(c->byKey + 4 * i);
    uint32_t v[2] = {LoadLe32(c->byReg), LoadLe32(c->byReg + 4)};
    int pos = c->nPos;
    int i = 0;
    // The register lives in v; byte steps go through a byte image of it.
    unsigned char reg[8];
    StoreLe32(reg, v[0]);
    StoreLe32(reg + 4, v[1]);

    auto byteStep = [&](int at) {
        if (pos == 8) {
            v[0] = LoadLe32(reg);
            v[1] = LoadLe32(reg + 4);
            F(v, k);
            StoreLe32(reg, v[0]);
            StoreLe32(reg + 4, v[1]);
            pos = 0;
        }
        const unsigned char in = src[at];
        const unsigned char out = in ^ reg[pos];
        reg[pos] = D == Dir::kEncrypt ? out : in;
        dst[at] = out;
        ++pos;
    };

    while (pos < 8 && i < n) byteStep(i++);
    if (n - i > 8) {
        v[0] = LoadLe32(reg);
        v[1] = LoadLe32(reg + 4);
        while (n - i > 8) {
            F(v, k);
            const uint32_t a = LoadLe32(src + i), b = LoadLe32(src + i + 4);
            const uint32_t ca = a ^ v[0], cb = b ^ v[1];
            StoreLe32(dst + i, ca);
            StoreLe32(dst + i + 4, cb);
            if (D == Dir::kEncrypt) {
                v[0] = ca;
                v[1] = cb;
            } else {
                v[0] = a;
                v[1] = b;
            }
            i += 8;
        }
        StoreLe32(reg, v[0]);
        StoreLe32(reg + 4, v[1]);
    }
    while (i < n) byteStep(i++);
    memcpy(c->byReg, reg, 8);
    c->nPos = pos;
}

template <Dir D>
void Dispatch(PRO_CIPHER* c, const unsigned char* src, unsigned char* dst, int n) {
    if (!c || n <= 0) return;
    // The two block functions are inlined; any other is called through its
    // pointer.
    if (c->pfnBlock == PRO_BlockSession) {
        Run<D>(c, src, dst, n, [](uint32_t* v, const uint32_t* k) { BlockSession(v, k); });
    } else if (c->pfnBlock == PRO_BlockDefault || !c->pfnBlock) {
        Run<D>(c, src, dst, n, [](uint32_t* v, const uint32_t* k) { BlockDefault(v, k); });
    } else {
        Run<D>(c, src, dst, n, c->pfnBlock);
    }
}

}  // namespace

void PRO_BlockDefault(uint32_t* pReg, const uint32_t* pKey) {
    BlockDefault(pReg, pKey);
}
void PRO_BlockSession(uint32_t* pReg, const uint32_t* pKey) {
    BlockSession(pReg, pKey);
}

void PRO_CipherInit(PRO_CIPHER* pCipher, const char* pszKey, PRO_BLOCK_FN pfnBlock) {
    if (!pCipher) return;
    if (!pszKey) pszKey = PRO_DEFAULT_KEY;
    memset(pCipher->byKey, 0, sizeof(pCipher->byKey));
    size_t len = strnlen(pszKey, sizeof(pCipher->byKey));
    memcpy(pCipher->byKey, pszKey, len);
    for (int i = 0; i < 8; ++i) pCipher->byReg[i] = kx::ProCipherRegisterStart(i);
    pCipher->nPos = 8;
    pCipher->pfnBlock = pfnBlock ? pfnBlock : PRO_BlockDefault;
}

void PRO_Encrypt(PRO_CIPHER* pCipher, void* p, int n) {
    auto* b = static_cast<unsigned char*>(p);
    Dispatch<Dir::kEncrypt>(pCipher, b, b, n);
}

void PRO_Decrypt(PRO_CIPHER* pCipher, void* p, int n) {
    auto* b = static_cast<unsigned char*>(p);
    Dispatch<Dir::kDecrypt>(pCipher, b, b, n);
}

void PRO_EncryptTo(PRO_CIPHER* pCipher, const void* pSrc, void* pDst, int n) {
    if (n <= 0) return;
    const auto* src = static_cast<const unsigned char*>(pSrc);
    auto* dst = static_cast<unsigned char*>(pDst);
    if (dst > src && dst < src + n) {
        // A target after an overlapping source would overwrite bytes not yet
        // read: move them first, then encipher in place.
        memmove(dst, src, static_cast<size_t>(n));
        src = dst;
    }
    Dispatch<Dir::kEncrypt>(pCipher, src, dst, n);
}
