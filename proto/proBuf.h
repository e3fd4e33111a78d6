// BUF: the growable byte buffer of the service protocol.
//
// A BUF holds the stream of one protocol direction (frames being built, or
// received bytes not yet taken) and the payload of one command. Its live bytes
// are data[head .. head + size); one cursor at data[head + position] serves
// both appends and reads. A fresh buffer keeps 8 bytes of headroom in front of
// its data; bytes consumed from the front only move head, and BUF_Compact
// moves the remainder back once the headroom has grown past a threshold.
// Every allocation is n + 8 bytes rounded up to a multiple of 128.
//
// A stream buffer (only appended to and consumed from the front) keeps
// position equal to size. Every operation keeps 0 <= position <= size and
// head + size <= alloc.
//
// Results: 0 for success, 1 for failure (not enough room, not enough data,
// allocation failed, null record or a negative count). A failed operation
// leaves the buffer as it was.
#pragma once

#include <cstdint>

struct BUF {
    unsigned char* pData;  // the allocation; null in an empty record
    int32_t nHead;         // offset of the first live byte
    int32_t nPos;          // cursor, relative to nHead
    int32_t nSize;         // live bytes from nHead
    int32_t nAlloc;        // bytes allocated
};

// Headroom of a fresh buffer and the allocation granule.
#define BUF_HEADROOM 8
#define BUF_GRANULE 128

// A new buffer of n live bytes (zero-filled), head 8, position 0; n = 0 gives a
// record of all zero fields and no allocation. Null when n < 0 or allocation
// fails.
BUF* BUF_New(int n);

// Frees the allocation and the record; null is ignored.
void BUF_Free(BUF* pBuf);

// Head 8, size 0, position 0 when the buffer has an allocation; the allocation
// stays.
void BUF_Reset(BUF* pBuf);

// Sets size to n, growing the allocation to head + n + 8 (rounded) when it is
// too small; a position beyond n moves to n. Never shrinks the allocation.
int BUF_Reserve(BUF* pBuf, int n);

// Copies n bytes to the cursor when size - position >= n, else writes nothing
// and returns 1.
int BUF_AppendNoGrow(BUF* pBuf, const void* p, int n);

// Copies n bytes to the cursor, first growing size to position + n when
// fewer than n bytes are left.
int BUF_Append(BUF* pBuf, const void* p, int n);

// Appends a text as u16 little-endian length and its bytes (no terminator);
// null is the empty text. A text of 65536 bytes or more does not fit its
// length field: 1, nothing written.
int BUF_AppendStr(BUF* pBuf, const char* psz);

// Appends n random bytes, each 1 to 175 (never 0), from the kernel's source.
int BUF_AppendRand(BUF* pBuf, int n);

// Copies n bytes from the cursor when n are left, else copies nothing and
// returns 1.
int BUF_Read(BUF* pBuf, void* p, int n);

// Reads an n-byte (1 to 4) little-endian value; 0 when fewer than n bytes are
// left or n is outside 1 to 4 (nothing is read then).
uint32_t BUF_ReadInt(BUF* pBuf, int n);

// Drops n bytes from the front (head += n, size -= n, position -= n, not
// below 0). 1 when fewer than n bytes are live. No bytes move.
int BUF_Consume(BUF* pBuf, int n);

// Gives the headroom back: a buffer holding nothing gets head min(alloc, 8);
// once head >= nThreshold the live bytes move to head min(alloc - size, 8).
// Below the threshold nothing moves. Null is ignored.
void BUF_Compact(BUF* pBuf, int nThreshold);

// The live byte count; 0 for null.
int BUF_Len(const BUF* pBuf);

// The first live byte (data + head); null for null or an empty record.
inline unsigned char* BUF_Data(const BUF* pBuf) {
    return pBuf && pBuf->pData ? pBuf->pData + pBuf->nHead : nullptr;
}
