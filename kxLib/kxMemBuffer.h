// CKxMemBuffer: the library's byte buffer, a block with a size, a capacity and
// one read/write position, plus the byte-buffer format and LZ4 compression.
//
// Byte-buffer format (writers and readers here, and every file and message
// built with them):
//   u8, u16, u32     little-endian; there are no 64-bit items
//   u16, u32 big-endian  high byte first (DNS packets)
//   narrow string    L < 65535:  u16 L, then L bytes (no NUL)
//                    L >= 65535: u16 0xFFFF, u32 L, then L bytes
//   null string      u16 0
//   wide string      the same two length forms with N counting UTF-16 units,
//                    then 2 x N bytes of UTF-16LE
//
// Compressed buffer (Compress / Decompress):
//   u32 uncompressed size (little-endian) | LZ4 block | [u32 CRC-32 of all
//   the bytes before it, when written with a CRC]
//
// Readers never read past the size and writers never write past it; only
// WriteStringA and WriteLenPrefixedString grow the buffer. A buffer is used by
// one thread at a time; handing it to another thread hands it over.
#pragma once

#include "kxLib/kxRef.h"
#include "kxLib/kxString.h"

#include <cstdint>

// Seek modes.
inline constexpr int KX_SEEK_BEGIN = 1;
inline constexpr int KX_SEEK_CURRENT = 2;
inline constexpr int KX_SEEK_END = 3;

class CKxMemBuffer : public CKxCheckNewCount<CKxMemBuffer> {
public:
    // Decompress refuses a buffer that announces more than this many bytes.
    static constexpr int MAX_UNPACKED_SIZE = 256 << 20;

    // All fields 0 but the two flags, then Alloc(nSize, bOwns).
    explicit CKxMemBuffer(int nSize = 0, bool bOwns = true, bool bZeroFill = false);
    ~CKxMemBuffer();
    CKxMemBuffer(const CKxMemBuffer&) = delete;
    CKxMemBuffer& operator=(const CKxMemBuffer&) = delete;

    // ---- lifetime and sizing

    // Frees, then allocates a block of nSize bytes (rounded up to 4; zeroed
    // with zero-fill): size nSize, position 0, capacity the block's bytes.
    // nSize <= 0 leaves the buffer empty. Returns 0 when the allocation
    // failed (size and capacity 0), else 1. A block the buffer allocates is
    // always released by it, whatever bOwns says.
    int Alloc(int nSize, bool bOwns = true);
    // Releases the block when owned; data, position, size and capacity 0
    // (flags and grow step stay).
    void Free();
    // Frees, then takes an outside block of nSize bytes: size = capacity =
    // max(nSize, 0), position 0. An owned block must come from malloc.
    // Returns the size.
    int Attach(void* p, int nSize, bool bOwns);
    // Sets the size to n. The same size only rewinds. Otherwise the block is
    // reallocated (zero-filled, the old bytes copied, position 0) when the
    // grow step says so (step 0: the capacity differs from n rounded to 4;
    // step > 0: n above the capacity, or the capacity above n by more than
    // twice the step and by at least 65), else kept (new bytes zeroed with
    // zero-fill, position clamped to n). Size 0 leaves the buffer empty.
    // Returns 1, or 0 when n is negative or the allocation failed; the
    // buffer is then unchanged.
    int SetSize(int n, bool bOwns = true);
    // SetSize(n), then Seek(nPos, KX_SEEK_BEGIN). Returns SetSize's result.
    int SetSizePos(int n, int nPos);
    void SetGrowStep(int nStep) { m_nGrowStep = nStep; }

    unsigned char* GetData() const { return m_pData; }
    unsigned char* GetCurPtr() const { return m_pData + m_nPos; }
    int GetSize() const { return m_nSize; }
    int GetRemaining() const { return m_nSize - m_nPos; }
    int GetPos() const { return m_nPos; }
    int GetCapacity() const { return m_nCapacity; }
    int GetGrowStep() const { return m_nGrowStep; }

    // ---- position

    // Mode KX_SEEK_BEGIN, KX_SEEK_CURRENT or KX_SEEK_END (size + offset); any
    // other mode keeps the position. The result is clamped to [0, size] and
    // returned.
    int Seek(int nOffset, int nMode);
    void Rewind() { m_nPos = 0; }
    void SeekToEnd() { m_nPos = m_nSize; }

    // ---- reading: each advances by what it consumed

    // Copies min(n, remaining) bytes; returns the count.
    int Read(void* pDest, int n);
    // One byte; 0 when none is left.
    std::uint8_t ReadU8();
    // bHostOrder nonzero: little-endian as stored; 0: big-endian. Missing
    // bytes count as 0 (two bytes left of a ReadU32 fill its low half, or its
    // high half big-endian).
    std::uint16_t ReadU16(int bHostOrder = 1);
    std::uint32_t ReadU32(int bHostOrder = 1);
    // A narrow string. Fewer than 2 bytes left: empty. When fewer bytes remain
    // than the length says: empty, and the position stays after the length.
    CKxStringA ReadStringA();
    // A wide string (the length counts UTF-16 units), same rules.
    CKxStringW ReadLenPrefixedStringW();

    // ---- writing: none grows the buffer but the two string writers

    // n < 1 writes nothing; else copies min(n, remaining) bytes. Returns the count.
    int Write(const void* pSrc, int n);
    int WriteU8(std::uint8_t v);
    int WriteU16(std::uint16_t v);
    int WriteU32(std::uint32_t v);
    int WriteU16BE(std::uint16_t v);
    // The four bytes high byte first; the count written.
    int WriteU32BE(std::uint32_t v);
    // Null: u16 0. Else the length form and the bytes, growing the buffer
    // when they do not fit. Returns the count of text bytes written.
    int WriteStringA(const char* psz);
    // The wide form; returns the bytes of units written.
    int WriteLenPrefixedString(const char16_t* psz);

    // ---- compression

    // Replaces the contents by the compressed form of all size bytes (with a
    // trailing CRC when bWithCrc). Returns 1, or 0 with the buffer unchanged.
    int Compress(int bWithCrc);
    // Undoes Compress. The result goes to pOut when it is given and is not
    // this buffer (its size the real unpacked size, position 0), else it
    // replaces this buffer's contents (position at the end). Fails (0) on a
    // buffer shorter than the size word (and CRC), a CRC mismatch, an
    // announced size above MAX_UNPACKED_SIZE or beyond what LZ4 can unpack
    // from the payload, and a failed decode; then pOut is untouched and this
    // buffer only its position changed. Returns 1 on success.
    int Decompress(int bCheckCrc, CKxMemBuffer* pOut = nullptr);

private:
    // Gives up this buffer's block and takes over the owned block of `from`,
    // with size nSize; `from` ends empty.
    void TakeBlock(CKxMemBuffer& from, int nSize);

    unsigned char* m_pData = nullptr;
    int m_nPos = 0;
    int m_nSize = 0;
    int m_nCapacity = 0;
    int m_nGrowStep = 0;
    bool m_bOwns = false;
    bool m_bZeroFill = false;
};
