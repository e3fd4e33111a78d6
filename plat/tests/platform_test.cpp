/*
 * Checks that the platform layer reports at least one processor.
 */
#include "plat/platform.h"

#include <gtest/gtest.h>

TEST(Platform, ProcessorCountIsPositive) {
    EXPECT_GE(plat::ProcessorCount(), 1);
}
