#include "kxLib/kxText.h"

#include "plat/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(NowMs, WindowsEpochPlusEightHours) {
    // 1970-01-01 is 11644473600000 ms after 1601-01-01; NowMs adds 8 hours.
    int64_t expect = plat::WallClockMs() + 11644473600000LL + 8LL * 3600 * 1000;
    EXPECT_LE(std::llabs(NowMs() - expect), 1000);
}

TEST(NowMs, NeverDecreases) {
    int64_t prev = NowMs();
    for (int i = 0; i < 10000; ++i) {
        int64_t now = NowMs();
        ASSERT_GE(now, prev);
        prev = now;
    }
}
