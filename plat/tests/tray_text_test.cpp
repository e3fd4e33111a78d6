// Menu texts with "&" access keys in the toolkit's own marks.
#include <gtest/gtest.h>

#include "plat/tray.h"

TEST(TrayMenuLabel, AccessKeysAndUnderscores) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"退出(&Q)", "退出(_Q)"}, {"A && B", "A & B"}, {"snake_case", "snake__case"},
        {"&&&X", "&_X"},          {"end&", "end"},     {"", ""},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, plat::TrayMenuLabel(c.in)) << c.in;
}
