#include "kxLib/kxNetwordChange.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(NetwordChange, QuietPeriodAfterTheStart) {
    struct Row {
        int64_t llStart, llNow;
        bool bAccepted;
    };
    const int64_t s = 1000000;
    static const Row rows[] = {
        {s, s + 3000, false},                         // 3 s after the start: the adapter coming up
        {s, s + 5000, false},                         // the quiet period includes its last millisecond
        {s, s + 5001, true},    {s, s + 6000, true},  // 6 s
        {s, s + 6010, true},                          // another a moment later: the start is not renewed
        {s, s - 1, false},                            // a clock behind the start
        {s, s - 100000, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(CKxNetwordChange::IsChangeAccepted(r.llStart, r.llNow), r.bAccepted) << r.llNow - r.llStart;
}

TEST(NetwordChange, WaitResults) {
    EXPECT_EQ(CKxNetwordChange::ClassifyWait(0), CKxNetwordChange::kNothing);
    EXPECT_EQ(CKxNetwordChange::ClassifyWait(1), CKxNetwordChange::kChange);
    // The kernel dropped notices: addresses changed, so it is a change.
    EXPECT_EQ(CKxNetwordChange::ClassifyWait(-ENOBUFS), CKxNetwordChange::kChange);
    EXPECT_EQ(CKxNetwordChange::ClassifyWait(-EBADF), CKxNetwordChange::kEnd);
    EXPECT_EQ(CKxNetwordChange::ClassifyWait(-ENOMEM), CKxNetwordChange::kEnd);
}
