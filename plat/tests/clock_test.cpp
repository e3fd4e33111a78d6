#include "plat/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

TEST(Clock, AnchoredReadingFollowsTheMonotonicClockOnly) {
    // The wall clock sampled at the anchor is the only wall reading used: a
    // later step of the system clock cannot reach the result.
    EXPECT_EQ(plat::AnchoredMs(1000000, 50, 50), 1000000);
    EXPECT_EQ(plat::AnchoredMs(1000000, 50, 3050), 1003000);
    EXPECT_EQ(plat::AnchoredMs(-5, 10, 20), 5);
}

TEST(Clock, SteadyWallStartsAtTheWallClockAndNeverDecreases) {
    int64_t wall = plat::WallClockMs();
    int64_t steady = plat::SteadyWallMs();
    // Anchored at the first call, so it starts within a moment of the wall clock.
    EXPECT_LE(std::llabs(steady - wall), 1000);
    int64_t prev = steady;
    for (int i = 0; i < 10000; ++i) {
        int64_t now = plat::SteadyWallMs();
        ASSERT_GE(now, prev);
        prev = now;
    }
}

TEST(Clock, LocalTimeFieldsInUtc) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Row {
        int64_t ms;
        plat::LocalTime want;
    };
    static const Row rows[] = {
        {0, {1970, 1, 1, 0, 0, 0, 0}},
        {951782400123, {2000, 2, 29, 0, 0, 0, 123}},
        {1798761599999, {2026, 12, 31, 23, 59, 59, 999}},
        {-1, {1969, 12, 31, 23, 59, 59, 999}},
    };
    for (const Row& r : rows) {
        plat::LocalTime t;
        ASSERT_EQ(plat::ToLocalTime(r.ms, &t), 0) << r.ms;
        EXPECT_EQ(t.year, r.want.year) << r.ms;
        EXPECT_EQ(t.month, r.want.month) << r.ms;
        EXPECT_EQ(t.day, r.want.day) << r.ms;
        EXPECT_EQ(t.hour, r.want.hour) << r.ms;
        EXPECT_EQ(t.minute, r.want.minute) << r.ms;
        EXPECT_EQ(t.second, r.want.second) << r.ms;
        EXPECT_EQ(t.millisecond, r.want.millisecond) << r.ms;
    }
}
