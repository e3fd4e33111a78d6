// Tests of the memory buffer: sizing, seeking, the byte-buffer format and
// the compressed layout.
#include "kxLib/kxMemBuffer.h"

#include "kxLib/kxCrc32.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Contents(const CKxMemBuffer& b) {
    return b.GetSize() ? Bytes(b.GetData(), b.GetData() + b.GetSize()) : Bytes();
}

void Fill(CKxMemBuffer& b, const Bytes& bytes) {
    b.SetSize(static_cast<int>(bytes.size()));
    if (!bytes.empty()) std::memcpy(b.GetData(), bytes.data(), bytes.size());
    b.Rewind();
}

Bytes RandomBytes(int n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

// Text-like bytes that compress well.
Bytes Compressible(int n) {
    static const char kWords[] = "node relay tunnel route dns packet ";
    Bytes b(n);
    for (int i = 0; i < n; i++) b[i] = static_cast<unsigned char>(kWords[(i * 7 / 5) % (sizeof(kWords) - 1)]);
    return b;
}

void StoreLe32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Recomputes the trailing CRC after a test changed the bytes before it.
void FixCrc(CKxMemBuffer& b) {
    StoreLe32(b.GetData() + b.GetSize() - 4, Crc32(b.GetData(), b.GetSize() - 4));
}

// ---- sizing

TEST(KxMemBuffer, AllocRoundsTheBlockAndHonoursZeroFill) {
    CKxMemBuffer b(5, true, true);
    EXPECT_EQ(b.GetSize(), 5);
    EXPECT_EQ(b.GetCapacity(), 8);
    EXPECT_EQ(b.GetPos(), 0);
    EXPECT_EQ(Contents(b), Bytes(5, 0));

    b.Alloc(0);
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_EQ(b.GetCapacity(), 0);
    b.Alloc(-3);
    EXPECT_EQ(b.GetSize(), 0);
}

TEST(KxMemBuffer, SetSizeWithTheCurrentSizeOnlyRewinds) {
    CKxMemBuffer b(10);
    b.SetGrowStep(0);
    b.Seek(6, KX_SEEK_BEGIN);
    unsigned char* p = b.GetData();
    EXPECT_EQ(b.SetSize(10), 1);
    EXPECT_EQ(b.GetPos(), 0);
    EXPECT_EQ(b.GetData(), p);
}

// Which size changes keep the block, by grow step.
TEST(KxMemBuffer, SetSizeKeepsOrReallocatesByGrowStep) {
    struct Row {
        int nStep, nStart, nNew;
        bool bKeeps;
        int nCapacity;  // afterwards
    } const rows[] = {
        {1024, 1024, 900, true, 1024},    // slack 124 is not more than 2048
        {1024, 1024, 1025, false, 2048},  // above the capacity: next multiple of the step
        {16, 256, 200, true, 256},        // slack 56 is below 65
        {16, 256, 180, false, 192},       // slack 76: more than 32 and at least 65
        {4096, 4096, 10, true, 4096},     // slack 4086 is not more than 8192
        {0, 12, 11, true, 12},            // step 0: same rounded capacity
        {0, 12, 13, false, 16},           // step 0: capacity follows the size
        {0, 12, 5, false, 8},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.nStep) + ": " + std::to_string(r.nStart) + " -> " +
                     std::to_string(r.nNew));
        CKxMemBuffer b(r.nStart);
        b.SetGrowStep(r.nStep);
        for (int i = 0; i < r.nStart; i++) b.GetData()[i] = static_cast<unsigned char>(i);
        unsigned char* p = b.GetData();
        b.Seek(3, KX_SEEK_BEGIN);
        EXPECT_EQ(b.SetSize(r.nNew), 1);
        EXPECT_EQ(b.GetSize(), r.nNew);
        EXPECT_EQ(b.GetData() == p, r.bKeeps);
        EXPECT_EQ(b.GetCapacity(), r.nCapacity);
        // A reallocation rewinds; a kept block keeps the position.
        EXPECT_EQ(b.GetPos(), r.bKeeps ? 3 : 0);
        const int nKept = std::min(r.nStart, r.nNew);
        for (int i = 0; i < nKept; i++) ASSERT_EQ(b.GetData()[i], static_cast<unsigned char>(i)) << i;
        // Bytes beyond the old size of a new block are zero.
        for (int i = nKept; i < r.nNew; i++) ASSERT_EQ(b.GetData()[i], 0) << i;
    }
}

TEST(KxMemBuffer, SetSizeZeroFillsExposedBytesAndClampsPosition) {
    CKxMemBuffer b(64, true, true);
    b.SetGrowStep(64);
    std::memset(b.GetData(), 0xAB, 64);
    b.Seek(40, KX_SEEK_BEGIN);
    b.SetSize(20);
    EXPECT_EQ(b.GetPos(), 20);
    b.SetSize(64);  // same block, the bytes from 20 on are exposed again
    EXPECT_EQ(b.GetData()[19], 0xAB);
    for (int i = 20; i < 64; i++) ASSERT_EQ(b.GetData()[i], 0) << i;

    b.SetSize(0);
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_EQ(b.GetSize(), 0);
    EXPECT_EQ(b.GetCapacity(), 0);
    EXPECT_EQ(b.SetSize(-1), 0);
}

TEST(KxMemBuffer, AttachedOutsideBlockIsNotReleased) {
    unsigned char outside[16] = {1, 2, 3};
    {
        CKxMemBuffer b;
        EXPECT_EQ(b.Attach(outside, 16, false), 16);
        EXPECT_EQ(b.GetCapacity(), 16);
        EXPECT_EQ(b.ReadU8(), 1);
        // Growing moves the data into a block of the buffer's own.
        b.SetSize(32);
        EXPECT_NE(b.GetData(), outside);
        EXPECT_EQ(b.GetData()[2], 3);
    }
    {
        CKxMemBuffer b;
        b.Attach(outside, 16, false);
        b.Free();  // must not free the array
        EXPECT_EQ(b.GetData(), nullptr);
    }
    CKxMemBuffer owned;
    owned.Attach(std::malloc(8), 8, true);  // released by the buffer
}

TEST(KxMemBuffer, CountsLiveBuffers) {
    const auto before = CKxCheckNewCount<CKxMemBuffer>::GetLiveCount();
    {
        CKxMemBuffer a, b(10);
        EXPECT_EQ(CKxCheckNewCount<CKxMemBuffer>::GetLiveCount(), before + 2);
    }
    EXPECT_EQ(CKxCheckNewCount<CKxMemBuffer>::GetLiveCount(), before);
}

// ---- position

TEST(KxMemBuffer, SeekModesAndClamping) {
    struct Row {
        int nStart, nOffset, nMode, nExpect;
    } const rows[] = {
        {4, -5, KX_SEEK_BEGIN, 0},
        {4, 30, KX_SEEK_BEGIN, 20},
        {4, 7, KX_SEEK_BEGIN, 7},
        {4, 3, KX_SEEK_CURRENT, 7},
        {4, -9, KX_SEEK_CURRENT, 0},
        {4, 17, KX_SEEK_CURRENT, 20},
        {4, -3, KX_SEEK_END, 17},
        {4, 5, KX_SEEK_END, 20},
        {4, -25, KX_SEEK_END, 0},
        {4, 9, 4, 4},
        {4, 9, 0, 4},
    };
    CKxMemBuffer b(20);
    for (const auto& r : rows) {
        b.Seek(r.nStart, KX_SEEK_BEGIN);
        EXPECT_EQ(b.Seek(r.nOffset, r.nMode), r.nExpect) << r.nStart << " " << r.nOffset << " " << r.nMode;
        EXPECT_EQ(b.GetPos(), r.nExpect);
    }
    b.SeekToEnd();
    EXPECT_EQ(b.GetRemaining(), 0);
    b.Rewind();
    EXPECT_EQ(b.GetCurPtr(), b.GetData());
}

// ---- reading

TEST(KxMemBuffer, IntegerReadsWithBytesMissing) {
    struct Row {
        Bytes bytes;
        int nSkip, nBits, bHostOrder;
        std::uint32_t nExpect;
    } const rows[] = {
        {{0x01, 0x02, 0x03, 0x04}, 0, 32, 1, 0x04030201},
        {{0x01, 0x02, 0x03, 0x04}, 0, 32, 0, 0x01020304},
        {{0x01, 0x02, 0x03, 0x04}, 2, 32, 1, 0x00000403},  // low half
        {{0x01, 0x02, 0x03, 0x04}, 2, 32, 0, 0x03040000},  // high half
        {{0x01, 0x02, 0x03, 0x04}, 4, 32, 1, 0},
        {{0x01, 0x02, 0x03}, 0, 16, 1, 0x0201},
        {{0x01, 0x02, 0x03}, 0, 16, 0, 0x0102},
        {{0x01, 0x02, 0x03}, 2, 16, 1, 0x0003},
        {{0x01, 0x02, 0x03}, 2, 16, 0, 0x0300},
        {{0x01, 0x02, 0x03}, 2, 8, 1, 0x03},
        {{0x01, 0x02, 0x03}, 3, 8, 1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.nSkip) + " " + std::to_string(r.nBits) + " " +
                     std::to_string(r.bHostOrder));
        CKxMemBuffer b;
        Fill(b, r.bytes);
        b.Seek(r.nSkip, KX_SEEK_BEGIN);
        std::uint32_t v = r.nBits == 32   ? b.ReadU32(r.bHostOrder)
                          : r.nBits == 16 ? b.ReadU16(r.bHostOrder)
                                          : b.ReadU8();
        EXPECT_EQ(v, r.nExpect);
        EXPECT_EQ(b.GetPos(), std::min<int>(static_cast<int>(r.bytes.size()), r.nSkip + r.nBits / 8));
    }
}

TEST(KxMemBuffer, ReadCopiesAtMostWhatIsLeft) {
    CKxMemBuffer b;
    Fill(b, {1, 2, 3, 4, 5});
    unsigned char out[8] = {};
    b.Seek(2, KX_SEEK_BEGIN);
    EXPECT_EQ(b.Read(out, 8), 3);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(b.Read(out, 8), 0);
    EXPECT_EQ(b.Read(out, -1), 0);
}

// Strings whose length prefix promises more than is left come back empty,
// with the position just after the prefix.
TEST(KxMemBuffer, StringReadsOfShortOrDamagedInput) {
    struct Row {
        Bytes bytes;
        bool bWide;
        int nExpectPos;
    } const rows[] = {
        {{0x0A, 0x00, 'a', 'b', 'c'}, false, 2},
        {{0xFF, 0xFF, 0x10, 0x00, 0x00, 0x00, 'a'}, false, 6},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false, 6},  // u32 length of 4 GiB
        {{0xFF, 0xFF, 0x01}, false, 3},                         // u32 length cut short
        {{0x07}, false, 0},                                     // fewer than 2 bytes
        {{}, false, 0},
        {{0x03, 0x00, 'a', 0, 'b'}, true, 2},                     // 3 units need 6 bytes
        {{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 'a', 0}, true, 6},  // 2 x N beyond 32 bits
        {{0x01}, true, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.bytes));
        CKxMemBuffer b;
        Fill(b, r.bytes);
        if (r.bWide)
            EXPECT_TRUE(b.ReadLenPrefixedStringW().IsEmpty());
        else
            EXPECT_TRUE(b.ReadStringA().IsEmpty());
        EXPECT_EQ(b.GetPos(), r.nExpectPos);
    }
}

// ---- writing

TEST(KxMemBuffer, WritesStopAtTheSize) {
    CKxMemBuffer b(8, true, true);
    const unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    b.Seek(4, KX_SEEK_BEGIN);
    EXPECT_EQ(b.Write(ten, 10), 4);
    EXPECT_EQ(b.GetSize(), 8);
    EXPECT_EQ(b.GetData()[7], 4);
    EXPECT_EQ(b.WriteU32(0x11223344), 0);
    EXPECT_EQ(b.Write(ten, 0), 0);

    b.Seek(5, KX_SEEK_BEGIN);
    EXPECT_EQ(b.WriteU32(0xA1B2C3D4), 3);  // fewer at the end
    EXPECT_EQ(Contents(b), (Bytes{0, 0, 0, 0, 1, 0xD4, 0xC3, 0xB2}));

    b.Rewind();
    EXPECT_EQ(b.WriteU8(0x7F), 1);
    EXPECT_EQ(b.WriteU16(0x1234), 2);
    EXPECT_EQ(b.WriteU16BE(0x1234), 2);
    EXPECT_EQ(Contents(b), (Bytes{0x7F, 0x34, 0x12, 0x12, 0x34, 0xD4, 0xC3, 0xB2}));

    b.Seek(1, KX_SEEK_BEGIN);
    EXPECT_EQ(b.WriteU32BE(0x0A0B0C0D), 4);
    EXPECT_EQ(b.WriteU32BE(0xA1B2C3D4), 3);  // fewer at the end: the high bytes
    EXPECT_EQ(Contents(b), (Bytes{0x7F, 0x0A, 0x0B, 0x0C, 0x0D, 0xA1, 0xB2, 0xC3}));
}

TEST(KxMemBuffer, StringWritersProduceTheByteForm) {
    {
        CKxMemBuffer b;
        EXPECT_EQ(b.WriteStringA("abc"), 3);
        EXPECT_EQ(Contents(b), (Bytes{0x03, 0x00, 'a', 'b', 'c'}));
        EXPECT_EQ(b.GetPos(), 5);
        // Appending grows from the position, keeping what is there.
        EXPECT_EQ(b.WriteStringA(""), 0);
        EXPECT_EQ(Contents(b), (Bytes{0x03, 0x00, 'a', 'b', 'c', 0x00, 0x00}));
    }
    {
        CKxMemBuffer b;
        const std::string text(65535, 'x');
        EXPECT_EQ(b.WriteStringA(text.c_str()), 65535);
        ASSERT_EQ(b.GetSize(), 65541);
        EXPECT_EQ(Bytes(b.GetData(), b.GetData() + 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
        EXPECT_EQ(b.GetData()[65540], 'x');
        b.Rewind();
        EXPECT_EQ(b.ReadStringA().GetLength(), 65535);
        EXPECT_EQ(b.GetRemaining(), 0);
    }
    {
        CKxMemBuffer b;
        const std::string text(65534, 'y');
        b.WriteStringA(text.c_str());
        EXPECT_EQ(b.GetSize(), 65536);
        EXPECT_EQ(b.GetData()[0], 0xFE);
        EXPECT_EQ(b.GetData()[1], 0xFF);
    }
    {
        // A null string is u16 0 and grows nothing.
        CKxMemBuffer b(2);
        EXPECT_EQ(b.WriteStringA(nullptr), 0);
        EXPECT_EQ(Contents(b), (Bytes{0, 0}));
        CKxMemBuffer empty;
        empty.WriteStringA(nullptr);
        EXPECT_EQ(empty.GetSize(), 0);
    }
    {
        CKxMemBuffer b;
        EXPECT_EQ(b.WriteLenPrefixedString(u"h\u00e9\U0001F600"), 8);
        EXPECT_EQ(Contents(b), (Bytes{0x04, 0x00, 'h', 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));
    }
}

TEST(KxMemBuffer, ItemsReadBackAsWritten) {
    const std::string longText(70000, 'L');
    const std::u16string longWide(65535, u'W');
    CKxMemBuffer b(11);
    b.WriteU8(0xEE);
    b.WriteU16(0xBEEF);
    b.WriteU32(0xDEADBEEF);
    b.WriteU16BE(0x0102);
    b.WriteU16(0);  // room left for the null string's u16 0
    b.SeekToEnd();
    b.WriteStringA("");
    b.WriteStringA("n\xC3\xA4me");
    b.WriteStringA(longText.c_str());
    b.WriteLenPrefixedString(u"wide text");
    b.WriteLenPrefixedString(longWide.c_str());
    b.WriteLenPrefixedString(nullptr);

    b.Rewind();
    EXPECT_EQ(b.ReadU8(), 0xEE);
    EXPECT_EQ(b.ReadU16(), 0xBEEF);
    EXPECT_EQ(b.ReadU32(), 0xDEADBEEFu);
    EXPECT_EQ(b.ReadU16(0), 0x0102);
    EXPECT_TRUE(b.ReadStringA().IsEmpty());
    EXPECT_TRUE(b.ReadStringA().IsEmpty());
    EXPECT_STREQ(b.ReadStringA().c_str(), "n\xC3\xA4me");
    EXPECT_EQ(b.ReadStringA().GetLength(), 70000);
    EXPECT_TRUE(b.ReadLenPrefixedStringW() == CKxStringW(u"wide text"));
    CKxStringW w = b.ReadLenPrefixedStringW();
    EXPECT_EQ(w.GetLength(), 65535);
    EXPECT_EQ(w[65534], u'W');
    EXPECT_TRUE(b.ReadLenPrefixedStringW().IsEmpty());
    EXPECT_EQ(b.GetRemaining(), 0);
}

// ---- compression

TEST(KxMemBuffer, CompressWritesSizeBlockAndCrc) {
    const Bytes data = Compressible(5000);
    CKxMemBuffer b;
    Fill(b, data);
    ASSERT_EQ(b.Compress(1), 1);
    ASSERT_GT(b.GetSize(), 8);
    EXPECT_LT(b.GetSize(), 5000);
    const unsigned char* p = b.GetData();
    const int n = b.GetSize();
    EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24, 5000);
    EXPECT_EQ(std::uint32_t(p[n - 4] | p[n - 3] << 8 | p[n - 2] << 16) | std::uint32_t(p[n - 1]) << 24,
              Crc32(p, n - 4));
    Bytes out(5000);
    EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(p) + 4, reinterpret_cast<char*>(out.data()),
                                  n - 8, 5000),
              5000);
    EXPECT_EQ(out, data);
}

TEST(KxMemBuffer, CompressRoundTrips) {
    struct Row {
        Bytes data;
        int bCrc;
    } const rows[] = {
        {{}, 0},
        {{}, 1},
        {{0x42}, 1},
        {RandomBytes(1500, 1), 0},
        {RandomBytes(1500, 2), 1},
        {Compressible(65536), 1},
        {Bytes(100000, 0), 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.data.size()) + (r.bCrc ? " crc" : ""));
        CKxMemBuffer b;
        Fill(b, r.data);
        ASSERT_EQ(b.Compress(r.bCrc), 1);
        EXPECT_EQ(b.GetPos(), b.GetSize());
        const Bytes packed = Contents(b);

        CKxMemBuffer out;
        ASSERT_EQ(b.Decompress(r.bCrc, &out), 1);
        EXPECT_EQ(Contents(out), r.data);
        EXPECT_EQ(out.GetPos(), 0);
        EXPECT_EQ(Contents(b), packed);  // the source is left compressed

        ASSERT_EQ(b.Decompress(r.bCrc, &b), 1);  // in place
        EXPECT_EQ(Contents(b), r.data);
        EXPECT_EQ(b.GetPos(), b.GetSize());
    }
}

TEST(KxMemBuffer, DecompressWithCrcRefusesEveryChangedByte) {
    CKxMemBuffer b;
    Fill(b, Compressible(300));
    ASSERT_EQ(b.Compress(1), 1);
    const Bytes packed = Contents(b);
    for (size_t i = 0; i < packed.size(); i++) {
        Fill(b, packed);
        b.GetData()[i] ^= 0x20;
        const Bytes damaged = Contents(b);
        ASSERT_EQ(b.Decompress(1), 0) << i;
        ASSERT_EQ(Contents(b), damaged) << i;
    }
}

// A changed block byte that the CRC does not catch (no CRC, or a CRC made
// over the damage) either fails or unpacks within bounds; it never overruns.
TEST(KxMemBuffer, DecompressOfDamagedBlockStaysInBounds) {
    CKxMemBuffer b;
    Fill(b, Compressible(2000));
    ASSERT_EQ(b.Compress(1), 1);
    const Bytes packed = Contents(b);
    for (size_t i = 4; i + 4 < packed.size(); i++) {
        for (unsigned char x : {0x01, 0x80, 0xFF}) {
            Fill(b, packed);
            b.GetData()[i] ^= x;
            FixCrc(b);
            CKxMemBuffer out;
            if (b.Decompress(1, &out))
                EXPECT_LE(out.GetSize(), 2000);
            else
                EXPECT_EQ(out.GetSize(), 0);
        }
    }
}

TEST(KxMemBuffer, DecompressRefusesShortBuffers) {
    for (int bCrc : {0, 1}) {
        for (int n = 0; n < (bCrc ? 8 : 4); n++) {
            SCOPED_TRACE(std::to_string(n) + (bCrc ? " crc" : ""));
            CKxMemBuffer b;
            Fill(b, Bytes(n, 0));
            if (n >= 4 && bCrc) FixCrc(b);  // even a "valid" CRC over nothing
            CKxMemBuffer out(3);
            EXPECT_EQ(b.Decompress(bCrc, &out), 0);
            EXPECT_EQ(out.GetSize(), 3);
            EXPECT_EQ(b.GetSize(), n);
        }
    }
}

// The announced size may not exceed what LZ4 can unpack from the payload,
// nor the absolute cap; a refused buffer allocates nothing for it.
TEST(KxMemBuffer, DecompressRefusesOversizedAnnouncements) {
    CKxMemBuffer b;
    Fill(b, Compressible(1000));
    ASSERT_EQ(b.Compress(1), 1);
    const Bytes packed = Contents(b);
    const int nPayload = static_cast<int>(packed.size()) - 8;
    const std::uint32_t sizes[] = {
        0xFFFFFFFFu,
        0x80000000u,
        static_cast<std::uint32_t>(CKxMemBuffer::MAX_UNPACKED_SIZE) + 1,
        static_cast<std::uint32_t>(nPayload) * 255 + 1,
    };
    for (std::uint32_t nSize : sizes) {
        SCOPED_TRACE(nSize);
        Fill(b, packed);
        StoreLe32(b.GetData(), nSize);
        FixCrc(b);
        CKxMemBuffer out;
        Fill(out, {9, 8, 7});
        out.Seek(1, KX_SEEK_BEGIN);
        EXPECT_EQ(b.Decompress(1, &out), 0);
        EXPECT_EQ(Contents(out), (Bytes{9, 8, 7}));
        EXPECT_EQ(out.GetPos(), 1);
    }
    // Too small for the data: the decode fails and the buffer stays.
    Fill(b, packed);
    StoreLe32(b.GetData(), 999);
    FixCrc(b);
    const Bytes damaged = Contents(b);
    EXPECT_EQ(b.Decompress(1), 0);
    EXPECT_EQ(Contents(b), damaged);
}

// A larger (but possible) announced size still unpacks; the output then has
// the real size, not the announced one.
TEST(KxMemBuffer, DecompressGivesTheRealSize) {
    const Bytes data = Compressible(1000);
    CKxMemBuffer b;
    Fill(b, data);
    ASSERT_EQ(b.Compress(0), 1);
    StoreLe32(b.GetData(), 1500);
    const Bytes packed = Contents(b);
    CKxMemBuffer out(4096);
    ASSERT_EQ(b.Decompress(0, &out), 1);
    EXPECT_EQ(out.GetSize(), 1000);
    EXPECT_EQ(Contents(out), data);
    ASSERT_EQ(b.Decompress(0), 1);
    EXPECT_EQ(Contents(b), data);
}

}  // namespace
