// Text helpers and the clock.
//
// NowMs is the clock of every time-out and time difference in the system:
// milliseconds since 1601-01-01 plus 8 hours, read from the monotonic clock
// anchored once to the wall clock, so a stepped system clock neither fires nor
// stalls a time-out.
#pragma once

#include <cstdint>

// Milliseconds between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kKxEpoch1601To1970Ms = 11644473600000LL;
// The fixed 8 hours that NowMs adds.
inline constexpr int64_t kKxNowMsOffsetMs = 28800000LL;

// Milliseconds since 1601-01-01 plus 8 hours; never decreases.
int64_t NowMs();
