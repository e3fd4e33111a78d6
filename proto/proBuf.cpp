// BUF: the growable byte buffer of the service protocol.
#include "proto/proBuf.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "proto/proRandom.h"

namespace {

// n + 8 rounded up to a multiple of 128; -1 when that leaves the i32 range.
int64_t RoundedAlloc(int64_t n) {
    int64_t want = n + BUF_HEADROOM;
    int64_t rounded = (want + BUF_GRANULE - 1) / BUF_GRANULE * BUF_GRANULE;
    return rounded > INT32_MAX ? -1 : rounded;
}

// Makes room for head + n live bytes; new bytes are zeroed so that a frame
// whose payload the caller under-fills never carries old heap contents.
int Grow(BUF* pBuf, int64_t n) {
    if (pBuf->nHead + n <= pBuf->nAlloc) return 0;
    int64_t want = RoundedAlloc(pBuf->nHead + n);
    if (want < 0) return 1;
    auto* p = static_cast<unsigned char*>(realloc(pBuf->pData, static_cast<size_t>(want)));
    if (!p) return 1;
    memset(p + pBuf->nAlloc, 0, static_cast<size_t>(want - pBuf->nAlloc));
    pBuf->pData = p;
    pBuf->nAlloc = static_cast<int32_t>(want);
    return 0;
}

}  // namespace

BUF* BUF_New(int n) {
    if (n < 0) return nullptr;
    auto* pBuf = static_cast<BUF*>(calloc(1, sizeof(BUF)));
    if (!pBuf || n == 0) return pBuf;
    int64_t alloc = RoundedAlloc(n);
    if (alloc < 0 || !(pBuf->pData = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(alloc))))) {
        free(pBuf);
        return nullptr;
    }
    pBuf->nHead = BUF_HEADROOM;
    pBuf->nSize = n;
    pBuf->nAlloc = static_cast<int32_t>(alloc);
    return pBuf;
}

void BUF_Free(BUF* pBuf) {
    if (!pBuf) return;
    free(pBuf->pData);
    free(pBuf);
}

void BUF_Reset(BUF* pBuf) {
    if (!pBuf || !pBuf->pData) return;
    pBuf->nHead = BUF_HEADROOM;
    pBuf->nSize = 0;
    pBuf->nPos = 0;
}

int BUF_Reserve(BUF* pBuf, int n) {
    if (!pBuf || n < 0 || Grow(pBuf, n)) return 1;
    pBuf->nSize = n;
    if (pBuf->nPos > n) pBuf->nPos = n;
    return 0;
}

int BUF_AppendNoGrow(BUF* pBuf, const void* p, int n) {
    if (!pBuf || n < 0 || pBuf->nSize - pBuf->nPos < n) return 1;
    if (n > 0) memcpy(pBuf->pData + pBuf->nHead + pBuf->nPos, p, static_cast<size_t>(n));
    pBuf->nPos += n;
    return 0;
}

// Room for n bytes at the cursor, growing size to position + n when short.
static int MakeRoom(BUF* pBuf, int n) {
    if (!pBuf || n < 0) return 1;
    if (pBuf->nSize - pBuf->nPos >= n) return 0;
    int64_t want = static_cast<int64_t>(pBuf->nPos) + n;
    if (want > INT32_MAX) return 1;
    return BUF_Reserve(pBuf, static_cast<int>(want));
}

int BUF_Append(BUF* pBuf, const void* p, int n) {
    if (MakeRoom(pBuf, n)) return 1;
    return BUF_AppendNoGrow(pBuf, p, n);
}

int BUF_AppendStr(BUF* pBuf, const char* psz) {
    size_t len = psz ? strlen(psz) : 0;
    if (len > 0xFFFF) return 1;
    unsigned char prefix[2] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8)};
    if (MakeRoom(pBuf, static_cast<int>(len) + 2)) return 1;
    BUF_AppendNoGrow(pBuf, prefix, 2);
    return BUF_AppendNoGrow(pBuf, psz, static_cast<int>(len));
}

int BUF_AppendRand(BUF* pBuf, int n) {
    if (MakeRoom(pBuf, n)) return 1;
    if (PRO_RandomFill(pBuf->pData + pBuf->nHead + pBuf->nPos, n, 175)) return 1;
    pBuf->nPos += n;
    return 0;
}

int BUF_Read(BUF* pBuf, void* p, int n) {
    if (!pBuf || n < 0 || pBuf->nSize - pBuf->nPos < n) return 1;
    if (n > 0) memcpy(p, pBuf->pData + pBuf->nHead + pBuf->nPos, static_cast<size_t>(n));
    pBuf->nPos += n;
    return 0;
}

uint32_t BUF_ReadInt(BUF* pBuf, int n) {
    unsigned char b[4] = {0, 0, 0, 0};
    if (n < 1 || n > 4 || BUF_Read(pBuf, b, n)) return 0;
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

int BUF_Consume(BUF* pBuf, int n) {
    if (!pBuf || n < 0 || pBuf->nSize < n) return 1;
    pBuf->nHead += n;
    pBuf->nSize -= n;
    // A buffer read only partly (position behind the dropped bytes) keeps its
    // cursor at the new front rather than before it.
    pBuf->nPos = pBuf->nPos > n ? pBuf->nPos - n : 0;
    return 0;
}

void BUF_Compact(BUF* pBuf, int nThreshold) {
    if (!pBuf) return;
    int32_t newHead = pBuf->nAlloc - pBuf->nSize;
    if (newHead > BUF_HEADROOM) newHead = BUF_HEADROOM;
    if (pBuf->nSize == 0) {
        // Nothing live: only the head moves.
        pBuf->nHead = newHead;
        return;
    }
    // Live bytes move with head, so the cursor (relative to head) keeps its
    // meaning whatever the buffer is used for.
    if (pBuf->nHead < nThreshold || newHead == pBuf->nHead) return;
    memmove(pBuf->pData + newHead, pBuf->pData + pBuf->nHead, static_cast<size_t>(pBuf->nSize));
    pBuf->nHead = newHead;
}

int BUF_Len(const BUF* pBuf) {
    return pBuf ? pBuf->nSize : 0;
}
