// CKxMemBuffer: sizing, position, byte-buffer readers and writers, LZ4.
#include "kxLib/kxMemBuffer.h"

#include "kxLib/kxCrc32.h"
#include "kxLib/kxLog.h"

#include <lz4.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes of a block for n bytes of data: n rounded up to a multiple of 4.
std::int64_t RoundUp4(std::int64_t n) {
    return (n + 3) & ~std::int64_t(3);
}

std::uint32_t LoadLe32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// LZ4 turns one input byte into at most 255 output bytes.
constexpr std::int64_t kLz4MaxRatio = 255;

}  // namespace

CKxMemBuffer::CKxMemBuffer(int nSize, bool bOwns, bool bZeroFill) : m_bOwns(bOwns), m_bZeroFill(bZeroFill) {
    Alloc(nSize, bOwns);
}

CKxMemBuffer::~CKxMemBuffer() {
    Free();
}

int CKxMemBuffer::Alloc(int nSize, bool bOwns) {
    Free();
    m_bOwns = bOwns;
    m_nPos = 0;
    if (nSize <= 0) return 1;
    const auto nBytes = static_cast<std::size_t>(RoundUp4(nSize));
    void* p = m_bZeroFill ? std::calloc(nBytes, 1) : std::malloc(nBytes);
    if (!p) {
        KXLOG("alloc of %d bytes failed", nSize);
        return 0;
    }
    m_pData = static_cast<unsigned char*>(p);
    m_nSize = nSize;
    m_nCapacity = static_cast<int>(nBytes);
    // Memory this object allocated is its own to release.
    m_bOwns = true;
    return 1;
}

void CKxMemBuffer::Free() {
    if (m_bOwns && m_pData) std::free(m_pData);
    m_pData = nullptr;
    m_nPos = m_nSize = m_nCapacity = 0;
}

int CKxMemBuffer::Attach(void* p, int nSize, bool bOwns) {
    Free();
    m_bOwns = bOwns;
    m_pData = static_cast<unsigned char*>(p);
    m_nSize = m_nCapacity = nSize > 0 ? nSize : 0;
    m_nPos = 0;
    return m_nSize;
}

int CKxMemBuffer::SetSize(int n, bool bOwns) {
    if (n < 0) return 0;
    if (n == m_nSize) {
        m_nPos = 0;
        return 1;
    }

    bool bRealloc;
    if (m_nGrowStep <= 0) {
        bRealloc = m_nCapacity != RoundUp4(n);
    } else {
        const std::int64_t nSlack = std::int64_t(m_nCapacity) - n;
        bRealloc = n > m_nCapacity || (nSlack > 2 * std::int64_t(m_nGrowStep) && nSlack >= 65);
    }

    if (bRealloc) {
        if (n == 0) {
            Free();
            return 1;
        }
        std::int64_t nCap = n;
        if (m_nGrowStep > 0) nCap = (nCap + m_nGrowStep - 1) / m_nGrowStep * m_nGrowStep;
        nCap = RoundUp4(nCap);
        if (nCap > INT_MAX) return 0;
        const int nKeep = n < m_nSize ? n : m_nSize;
        // With nothing to keep, calloc hands out large blocks as untouched
        // zero pages instead of writing every byte.
        auto* p = static_cast<unsigned char*>(nKeep > 0 ? std::malloc(static_cast<std::size_t>(nCap))
                                                        : std::calloc(static_cast<std::size_t>(nCap), 1));
        if (!p) {
            KXLOG("SetSize to %d bytes failed", n);
            return 0;
        }
        if (nKeep > 0) {
            std::memcpy(p, m_pData, static_cast<std::size_t>(nKeep));
            std::memset(p + nKeep, 0, static_cast<std::size_t>(nCap - nKeep));
        }
        Free();
        // A block made here is always released by this object (bOwns is
        // set by every caller).
        (void)bOwns;
        m_bOwns = true;
        m_pData = p;
        m_nSize = n;
        m_nCapacity = static_cast<int>(nCap);
        m_nPos = 0;
        return 1;
    }

    if (n == 0) {
        Free();
        return 1;
    }
    if (n > m_nSize && m_bZeroFill) std::memset(m_pData + m_nSize, 0, static_cast<std::size_t>(n - m_nSize));
    m_nSize = n;
    if (m_nPos > n) m_nPos = n;
    return 1;
}

int CKxMemBuffer::SetSizePos(int n, int nPos) {
    const int r = SetSize(n, true);
    Seek(nPos, KX_SEEK_BEGIN);
    return r;
}

int CKxMemBuffer::Seek(int nOffset, int nMode) {
    std::int64_t nPos;
    switch (nMode) {
        case KX_SEEK_BEGIN:
            nPos = nOffset;
            break;
        case KX_SEEK_CURRENT:
            nPos = std::int64_t(m_nPos) + nOffset;
            break;
        case KX_SEEK_END:
            nPos = std::int64_t(m_nSize) + nOffset;
            break;
        default:
            nPos = m_nPos;
            break;
    }
    if (nPos < 0) nPos = 0;
    if (nPos > m_nSize) nPos = m_nSize;
    m_nPos = static_cast<int>(nPos);
    return m_nPos;
}

// ---- reading

int CKxMemBuffer::Read(void* pDest, int n) {
    const int nLeft = GetRemaining();
    if (n > nLeft) n = nLeft;
    if (n <= 0) return 0;
    std::memcpy(pDest, m_pData + m_nPos, static_cast<std::size_t>(n));
    m_nPos += n;
    return n;
}

std::uint8_t CKxMemBuffer::ReadU8() {
    std::uint8_t v = 0;
    Read(&v, 1);
    return v;
}

std::uint16_t CKxMemBuffer::ReadU16(int bHostOrder) {
    unsigned char b[2] = {0, 0};
    Read(b, 2);
    if (bHostOrder) return static_cast<std::uint16_t>(b[0] | b[1] << 8);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t CKxMemBuffer::ReadU32(int bHostOrder) {
    unsigned char b[4] = {0, 0, 0, 0};
    Read(b, 4);
    if (bHostOrder) return LoadLe32(b);
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 |
           std::uint32_t(b[3]);
}

CKxStringA CKxMemBuffer::ReadStringA() {
    if (GetRemaining() < 2) return CKxStringA();
    std::uint32_t nLen = ReadU16(1);
    if (nLen == 0xFFFF) nLen = ReadU32(1);
    if (nLen > static_cast<std::uint32_t>(GetRemaining())) return CKxStringA();
    CKxStringA s(reinterpret_cast<const char*>(GetCurPtr()), static_cast<int>(nLen));
    m_nPos += static_cast<int>(nLen);
    return s;
}

CKxStringW CKxMemBuffer::ReadLenPrefixedStringW() {
    if (GetRemaining() < 2) return CKxStringW();
    std::uint32_t nUnits = ReadU16(1);
    if (nUnits == 0xFFFF) nUnits = ReadU32(1);
    if (std::uint64_t(nUnits) * 2 > static_cast<std::uint64_t>(GetRemaining())) return CKxStringW();
    CKxStringW s;
    if (nUnits > 0) {
        s.SetLength(static_cast<int>(nUnits));
        char16_t* pOut = s.GetData();
        const unsigned char* p = GetCurPtr();
        for (std::uint32_t i = 0; i < nUnits; i++)
            pOut[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
        m_nPos += static_cast<int>(nUnits * 2);
    }
    return s;
}

// ---- writing

int CKxMemBuffer::Write(const void* pSrc, int n) {
    if (n < 1) return 0;
    const int nLeft = GetRemaining();
    if (n > nLeft) n = nLeft;
    if (n <= 0) return 0;
    std::memmove(m_pData + m_nPos, pSrc, static_cast<std::size_t>(n));
    m_nPos += n;
    return n;
}

int CKxMemBuffer::WriteU8(std::uint8_t v) {
    return Write(&v, 1);
}

int CKxMemBuffer::WriteU16(std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    return Write(b, 2);
}

int CKxMemBuffer::WriteU32(std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    return Write(b, 4);
}

int CKxMemBuffer::WriteU16BE(std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return Write(b, 2);
}

int CKxMemBuffer::WriteU32BE(std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return Write(b, 4);
}

int CKxMemBuffer::WriteStringA(const char* psz) {
    if (!psz) {
        WriteU16(0);
        return 0;
    }
    const std::size_t nLen = std::strlen(psz);
    const std::int64_t nNeed = std::int64_t(nLen) + (nLen < 0xFFFF ? 2 : 6);
    if (GetRemaining() < nNeed) {
        if (m_nPos + nNeed > INT_MAX) return 0;
        SetSizePos(static_cast<int>(m_nPos + nNeed), m_nPos);
    }
    if (nLen < 0xFFFF) {
        WriteU16(static_cast<std::uint16_t>(nLen));
    } else {
        WriteU16(0xFFFF);
        WriteU32(static_cast<std::uint32_t>(nLen));
    }
    return Write(psz, static_cast<int>(nLen));
}

int CKxMemBuffer::WriteLenPrefixedString(const char16_t* psz) {
    const int nUnits = SafeWcsLen(psz);
    const std::int64_t nBytes = std::int64_t(nUnits) * 2;
    const std::int64_t nNeed = nBytes + (nUnits < 0xFFFF ? 2 : 6);
    if (GetRemaining() < nNeed) {
        if (m_nPos + nNeed > INT_MAX) return 0;
        SetSizePos(static_cast<int>(m_nPos + nNeed), m_nPos);
    }
    if (nUnits < 0xFFFF) {
        WriteU16(static_cast<std::uint16_t>(nUnits));
    } else {
        WriteU16(0xFFFF);
        WriteU32(static_cast<std::uint32_t>(nUnits));
    }
    int nWritten = 0;
    for (int i = 0; i < nUnits; i++) {
        const int n = WriteU16(static_cast<std::uint16_t>(psz[i]));
        nWritten += n;
        if (n < 2) break;
    }
    return nWritten;
}

// ---- compression

int CKxMemBuffer::Compress(int bWithCrc) {
    const int nBound = LZ4_compressBound(m_nSize);
    if (nBound <= 0) return 0;
    auto* pTmp = static_cast<char*>(std::malloc(static_cast<std::size_t>(nBound)));
    if (!pTmp) return 0;
    // LZ4 wants a real source address even for no bytes.
    static const char kNothing = 0;
    const char* pSrc = m_pData ? reinterpret_cast<const char*>(m_pData) : &kNothing;
    const int r = LZ4_compress_default(pSrc, pTmp, m_nSize, nBound);
    const std::int64_t nTotal = std::int64_t(r) + 4 + (bWithCrc ? 4 : 0);
    if (r <= 0 || nTotal > INT_MAX) {
        std::free(pTmp);
        return 0;
    }
    const int nUnpacked = m_nSize;
    if (!SetSize(static_cast<int>(nTotal), true)) {
        std::free(pTmp);
        return 0;
    }
    Rewind();
    WriteU32(static_cast<std::uint32_t>(nUnpacked));
    Write(pTmp, r);
    std::free(pTmp);
    if (bWithCrc) WriteU32(Crc32(m_pData, r + 4));
    return 1;
}

int CKxMemBuffer::Decompress(int bCheckCrc, CKxMemBuffer* pOut) {
    // The size word, and the CRC after the block when there is one.
    if (m_nSize < (bCheckCrc ? 8 : 4)) return 0;
    int nPayload = m_nSize - 4;
    if (bCheckCrc) {
        if (Crc32(m_pData, m_nSize - 4) != LoadLe32(m_pData + m_nSize - 4)) return 0;
        nPayload -= 4;
    }
    Rewind();
    const std::uint32_t nUnpacked = ReadU32(1);
    // A damaged or hostile size word must not make us allocate gigabytes.
    if (nUnpacked > static_cast<std::uint32_t>(MAX_UNPACKED_SIZE) ||
        nUnpacked > std::int64_t(nPayload) * kLz4MaxRatio)
        return 0;

    // Unpack into a block of our own: a failure leaves the target as it was.
    CKxMemBuffer tmp;
    if (!tmp.SetSize(static_cast<int>(nUnpacked), true)) return 0;
    char kSpare = 0;  // LZ4 wants a real destination address even for no bytes
    char* pDst = tmp.m_pData ? reinterpret_cast<char*>(tmp.m_pData) : &kSpare;
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(m_pData) + 4, pDst, nPayload,
                                      static_cast<int>(nUnpacked));
    // An empty result is right only for an empty original.
    if (r < 0 || (r == 0 && nUnpacked != 0)) return 0;

    if (pOut && pOut != this) {
        pOut->TakeBlock(tmp, r);
        pOut->m_nPos = 0;
    } else {
        TakeBlock(tmp, r);
        m_nPos = r;
    }
    return 1;
}

void CKxMemBuffer::TakeBlock(CKxMemBuffer& from, int nSize) {
    Free();
    m_pData = from.m_pData;
    m_nCapacity = from.m_nCapacity;
    m_nSize = m_pData ? nSize : 0;
    m_bOwns = true;
    if (m_nSize == 0 && m_pData) {
        std::free(m_pData);
        m_pData = nullptr;
        m_nCapacity = 0;
    }
    from.m_pData = nullptr;
    from.m_nPos = from.m_nSize = from.m_nCapacity = 0;
}
