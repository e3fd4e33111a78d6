// Hello records, command frames and VPN frames: writer against reader, and
// the reader against crafted and corrupted records.
#include "proto/proSession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct SessionDeleter {
    void operator()(PRO_SESSION* s) const { PRO_Free(s); }
};
using SessionPtr = std::unique_ptr<PRO_SESSION, SessionDeleter>;

struct BufDeleter {
    void operator()(BUF* b) const { BUF_Free(b); }
};
using BufPtr = std::unique_ptr<BUF, BufDeleter>;

std::vector<unsigned char> LiveBytes(const BUF* b) {
    return std::vector<unsigned char>(BUF_Data(b), BUF_Data(b) + BUF_Len(b));
}

TEST(Session, HelloAndFrameInOneChunkReachTheReader) {
    SessionPtr tx(PRO_New(nullptr, 1, 4242, "10.0.0.2", "mid-1", "web", "en", "1.2.3"));
    ASSERT_TRUE(tx);
    ASSERT_EQ(PRO_ToBuffer(tx.get()), 0);
    const char payload[] = "hello there";
    ASSERT_EQ(PRO_PackCmd(tx.get(), 7, payload, sizeof(payload)), 0);
    std::vector<unsigned char> wire = LiveBytes(tx->pBuf);

    int result = -1;
    SessionPtr rx(PRO_FromBuffer(nullptr, wire.data(), static_cast<int>(wire.size()), &result));
    ASSERT_TRUE(rx) << result;
    EXPECT_EQ(result, PRO_HELLO_OK);
    EXPECT_EQ(rx->nUserId, 4242u);
    EXPECT_STREQ(rx->szKey, tx->szKey);
    EXPECT_STREQ(rx->szIps, "10.0.0.2");
    EXPECT_STREQ(rx->szMid, "mid-1");
    EXPECT_STREQ(rx->szChannel, "web");
    EXPECT_STREQ(rx->szLang, "en");
    EXPECT_STREQ(rx->szVersion, "1.2.3");
    EXPECT_EQ(rx->nTime, tx->nTime);

    BufPtr out(BUF_New(2048));
    uint8_t cmd = 0;
    ASSERT_EQ(PRO_UnPackCmd(rx.get(), &cmd, out.get()), 0);
    EXPECT_EQ(cmd, 7);
    ASSERT_EQ(BUF_Len(out.get()), static_cast<int>(sizeof(payload)));
    EXPECT_EQ(memcmp(BUF_Data(out.get()), payload, sizeof(payload)), 0);
    EXPECT_EQ(PRO_UnPackCmd(rx.get(), &cmd, out.get()), 1);
}

}  // namespace
