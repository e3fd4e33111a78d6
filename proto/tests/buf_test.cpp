// BUF: allocation rule, appends and reads, and the stream operations
// (consume from the front, compaction) that frame reading stands on.
#include "proto/proBuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proto/tests/proto_util.h"

namespace {

using prototest::BufPtr;
using prototest::Bytes;
using prototest::LiveBytes;

TEST(Buf, NewAllocatesSizePlusHeadroomRoundedTo128) {
    static const struct {
        int n;
        int alloc;
    } kRows[] = {{1, 128}, {100, 128}, {120, 128}, {121, 256}, {1560, 1664}, {2040, 2048}, {2041, 2176}};
    for (const auto& row : kRows) {
        BufPtr b(BUF_New(row.n));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->nAlloc, row.alloc) << row.n;
        EXPECT_EQ(b->nHead, 8);
        EXPECT_EQ(b->nPos, 0);
        EXPECT_EQ(BUF_Len(b.get()), row.n);
        for (int i = 0; i < row.n; ++i) ASSERT_EQ(BUF_Data(b.get())[i], 0) << row.n;
    }
    EXPECT_EQ(BUF_New(-1), nullptr);
}

TEST(Buf, EmptyRecordStaysEmptyUntilFirstAppend) {
    BufPtr b(BUF_New(0));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pData, nullptr);
    EXPECT_EQ(b->nHead | b->nPos | b->nSize | b->nAlloc, 0);
    BUF_Reset(b.get());
    EXPECT_EQ(b->nHead | b->nPos | b->nSize | b->nAlloc, 0);

    ASSERT_EQ(BUF_Append(b.get(), "abc", 3), 0);
    EXPECT_EQ(b->nHead, 0);
    EXPECT_EQ(b->nAlloc, 128);
    EXPECT_EQ(b->nPos, 3);
    EXPECT_EQ(LiveBytes(b.get()), (Bytes{'a', 'b', 'c'}));
}

TEST(Buf, AppendNoGrowTakesExactlyTheRoomLeft) {
    BufPtr b(BUF_New(10));
    ASSERT_EQ(BUF_AppendNoGrow(b.get(), "0123", 4), 0);
    EXPECT_EQ(BUF_AppendNoGrow(b.get(), "abcdefg", 7), 1);
    EXPECT_EQ(b->nPos, 4);
    EXPECT_EQ(BUF_Data(b.get())[4], 0);  // nothing written
    ASSERT_EQ(BUF_AppendNoGrow(b.get(), "abcdef", 6), 0);
    EXPECT_EQ(b->nPos, 10);
    EXPECT_EQ(BUF_Len(b.get()), 10);
    EXPECT_EQ(BUF_AppendNoGrow(b.get(), "x", -1), 1);
}

TEST(Buf, AppendGrowsSizeToTheNewPositionAndKeepsContents) {
    BufPtr b(BUF_New(4));
    ASSERT_EQ(BUF_Append(b.get(), "ab", 2), 0);
    EXPECT_EQ(BUF_Len(b.get()), 4);  // room was there: size stays
    std::string big(3000, 'x');
    ASSERT_EQ(BUF_Append(b.get(), big.data(), 3000), 0);
    EXPECT_EQ(b->nPos, 3002);
    EXPECT_EQ(BUF_Len(b.get()), 3002);
    EXPECT_EQ(b->nAlloc, 3072);  // head 8 + 3002 + 8 rounded up
    EXPECT_EQ(memcmp(BUF_Data(b.get()), "ab", 2), 0);
    EXPECT_EQ(BUF_Data(b.get())[3001], 'x');
}

TEST(Buf, ReserveSetsSizeAndNeverShrinks) {
    BufPtr b(BUF_New(1000));
    const int alloc = b->nAlloc;
    ASSERT_EQ(BUF_Append(b.get(), "abcdef", 6), 0);
    ASSERT_EQ(BUF_Reserve(b.get(), 4), 0);
    EXPECT_EQ(BUF_Len(b.get()), 4);
    EXPECT_EQ(b->nAlloc, alloc);
    EXPECT_EQ(b->nPos, 4);  // a cursor past the new size moves back to it
    EXPECT_EQ(BUF_Reserve(b.get(), -1), 1);
    EXPECT_EQ(BUF_Len(b.get()), 4);
}

TEST(Buf, AppendStrWritesTheShortLengthForm) {
    static const struct {
        const char* text;
        Bytes bytes;
    } kRows[] = {
        {nullptr, {0, 0}},
        {"", {0, 0}},
        {"abc", {3, 0, 'a', 'b', 'c'}},
    };
    for (const auto& row : kRows) {
        BufPtr b(BUF_New(0));
        ASSERT_EQ(BUF_AppendStr(b.get(), row.text), 0);
        EXPECT_EQ(LiveBytes(b.get()), row.bytes);
    }
    // A text whose length does not fit the 16-bit field is refused whole.
    BufPtr b(BUF_New(0));
    std::string longText(65536, 'z');
    EXPECT_EQ(BUF_AppendStr(b.get(), longText.c_str()), 1);
    EXPECT_EQ(BUF_Len(b.get()), 0);
    std::string maxText(65535, 'z');
    ASSERT_EQ(BUF_AppendStr(b.get(), maxText.c_str()), 0);
    EXPECT_EQ(BUF_Len(b.get()), 65537);
    EXPECT_EQ(BUF_Data(b.get())[0], 0xFF);
    EXPECT_EQ(BUF_Data(b.get())[1], 0xFF);
}

TEST(Buf, AppendRandStaysWithin1To175) {
    BufPtr b(BUF_New(0));
    ASSERT_EQ(BUF_AppendRand(b.get(), 20000), 0);
    ASSERT_EQ(BUF_Len(b.get()), 20000);
    bool seen[256] = {};
    for (unsigned char c : LiveBytes(b.get())) seen[c] = true;
    EXPECT_FALSE(seen[0]);
    for (int v = 176; v < 256; ++v) EXPECT_FALSE(seen[v]) << v;
    // 20000 draws over 175 values: each value turns up.
    for (int v = 1; v <= 175; ++v) EXPECT_TRUE(seen[v]) << v;
}

TEST(Buf, ReadAndReadIntAreLittleEndianAndRefuseShortData) {
    BufPtr b(BUF_New(0));
    const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    ASSERT_EQ(BUF_Append(b.get(), bytes, sizeof(bytes)), 0);
    b->nPos = 0;
    EXPECT_EQ(BUF_ReadInt(b.get(), 4), 0x04030201u);
    EXPECT_EQ(BUF_ReadInt(b.get(), 2), 0x0605u);
    EXPECT_EQ(BUF_ReadInt(b.get(), 2), 0u);  // one byte left: nothing read
    EXPECT_EQ(b->nPos, 6);
    EXPECT_EQ(BUF_ReadInt(b.get(), 5), 0u);  // outside 1..4: nothing read
    EXPECT_EQ(BUF_ReadInt(b.get(), 0), 0u);
    EXPECT_EQ(b->nPos, 6);
    unsigned char one = 0;
    EXPECT_EQ(BUF_Read(b.get(), &one, 1), 0);
    EXPECT_EQ(one, 0x07);
    EXPECT_EQ(BUF_Read(b.get(), &one, 1), 1);
    EXPECT_EQ(BUF_Read(b.get(), &one, -1), 1);
}

TEST(Buf, NullRecordFailsEveryOperation) {
    unsigned char c = 0;
    EXPECT_EQ(BUF_Append(nullptr, &c, 1), 1);
    EXPECT_EQ(BUF_AppendNoGrow(nullptr, &c, 1), 1);
    EXPECT_EQ(BUF_AppendStr(nullptr, "a"), 1);
    EXPECT_EQ(BUF_AppendRand(nullptr, 1), 1);
    EXPECT_EQ(BUF_Read(nullptr, &c, 1), 1);
    EXPECT_EQ(BUF_ReadInt(nullptr, 1), 0u);
    EXPECT_EQ(BUF_Reserve(nullptr, 1), 1);
    EXPECT_EQ(BUF_Consume(nullptr, 0), 1);
    EXPECT_EQ(BUF_Len(nullptr), 0);
    BUF_Compact(nullptr, 0);
    BUF_Reset(nullptr);
    BUF_Free(nullptr);
}

// A stream buffer: appended at the end, consumed from the front.
class StreamBuf : public ::testing::Test {
protected:
    void SetUp() override {
        m_buf.reset(BUF_New(64));
        BUF_Reset(m_buf.get());
    }
    void Push(int n, int first) {
        Bytes b(n);
        for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
        ASSERT_EQ(BUF_Append(m_buf.get(), b.data(), n), 0);
    }
    BUF* buf() { return m_buf.get(); }
    BufPtr m_buf;
};

TEST_F(StreamBuf, ConsumeOfEverythingThenCompactBringsHeadBack) {
    BufPtr b(BUF_New(100));
    BUF_Reset(b.get());
    ASSERT_EQ(BUF_Append(b.get(), "0123456789", 10), 0);
    ASSERT_EQ(BUF_Consume(b.get(), 10), 0);
    EXPECT_EQ(b->nHead, 18);
    EXPECT_EQ(b->nSize, 0);
    EXPECT_EQ(b->nPos, 0);
    BUF_Compact(b.get(), 2048);
    EXPECT_EQ(b->nHead, 8);
    EXPECT_EQ(BUF_Consume(b.get(), 1), 1);
    EXPECT_EQ(BUF_Consume(b.get(), -1), 1);
}

TEST_F(StreamBuf, CompactBelowThresholdMovesNothing) {
    Push(3000, 0);
    ASSERT_EQ(BUF_Consume(buf(), 2000), 0);
    const int head = buf()->nHead;
    BUF_Compact(buf(), 2048);
    EXPECT_EQ(buf()->nHead, head);
    EXPECT_EQ(BUF_Data(buf())[0], static_cast<unsigned char>(2000));
}

TEST_F(StreamBuf, CompactAtThresholdMovesTheLiveBytesAndKeepsTheInvariant) {
    Push(3000, 0);
    ASSERT_EQ(BUF_Consume(buf(), 2040), 0);
    ASSERT_EQ(buf()->nHead, 2048);
    Bytes before = LiveBytes(buf());
    BUF_Compact(buf(), 2048);
    EXPECT_EQ(buf()->nHead, 8);
    EXPECT_EQ(LiveBytes(buf()), before);
    EXPECT_EQ(buf()->nPos, buf()->nSize);
    // The next append lands right after the kept bytes.
    Push(5, 200);
    EXPECT_EQ(BUF_Len(buf()), 965);
    EXPECT_EQ(BUF_Data(buf())[960], 200);
}

// Many small pushes and takes across compactions keep the byte order.
TEST_F(StreamBuf, LongRunKeepsEveryByteInOrder) {
    int pushed = 0, taken = 0;
    for (int round = 0; round < 2000; ++round) {
        int n = 1 + round % 97;
        Push(n, pushed);
        pushed += n;
        int take = BUF_Len(buf()) > 70 ? 50 + round % 13 : 0;
        for (int i = 0; i < take; ++i) {
            ASSERT_EQ(BUF_Data(buf())[i], static_cast<unsigned char>(taken + i)) << round;
        }
        ASSERT_EQ(BUF_Consume(buf(), take), 0);
        taken += take;
        BUF_Compact(buf(), 2048);
        ASSERT_EQ(buf()->nPos, buf()->nSize);
        ASSERT_LE(buf()->nHead + buf()->nSize, buf()->nAlloc);
    }
    EXPECT_EQ(BUF_Len(buf()), pushed - taken);
}

// A buffer being read from its start (position 0, bytes live) is not a
// stream buffer holding nothing: compaction must not move its head over the
// bytes, and consuming past the cursor must not put the cursor in front of
// the data.
TEST(Buf, ReadBufferSurvivesCompactAndConsume) {
    BufPtr b(BUF_New(3000));
    for (int i = 0; i < 3000; ++i) BUF_Data(b.get())[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(BUF_Consume(b.get(), 2100), 0);
    EXPECT_EQ(b->nPos, 0);
    Bytes before = LiveBytes(b.get());
    BUF_Compact(b.get(), 2048);
    EXPECT_EQ(LiveBytes(b.get()), before);
    EXPECT_EQ(BUF_ReadInt(b.get(), 1), static_cast<unsigned char>(2100));
}

}  // namespace
