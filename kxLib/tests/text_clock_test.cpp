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

TEST(GetTickCount, BootTimeInThirtyTwoBits) {
    // Read between two readings of the boot-time clock, cut to 32 bits.
    const int64_t before = plat::BootTimeMs();
    const uint32_t tick = GetTickCount();
    const int64_t after = plat::BootTimeMs();
    EXPECT_LE(static_cast<uint32_t>(tick - static_cast<uint32_t>(before)),
              static_cast<uint32_t>(after - before));
    // Boot time goes on while the machine sleeps: never behind the monotonic clock.
    EXPECT_GE(plat::BootTimeMs(), plat::MonotonicMs());
}
