// Clocks of the platform layer.
//
// SteadyWallMs is the wall clock read through a monotonic clock: the
// wall-clock time is sampled once, at the first call, and every later reading
// is that sample plus the time elapsed since on the monotonic clock that
// also counts time suspended (CLOCK_BOOTTIME). A stepped or slewed
// system clock therefore never moves it backwards or makes it jump, so
// time-outs measured with it neither fire early nor stall. LocalTimeNow is the
// real wall clock broken into local calendar fields, for texts only.
#pragma once

#include <cstdint>

namespace plat {

// Milliseconds of the monotonic clock (an arbitrary origin).
int64_t MonotonicMs();

// Milliseconds since boot, time suspended included (CLOCK_BOOTTIME).
int64_t BootTimeMs();

// Milliseconds since 1970-01-01 UTC of the real-time clock, as it stands now.
int64_t WallClockMs();

// Milliseconds since 1970-01-01 UTC, anchored to the wall clock at the first
// call and advanced by the monotonic clock (suspend included) from then on.
// Never decreases.
int64_t SteadyWallMs();

// The anchor of SteadyWallMs (taken now when it was not yet): the wall time
// and the CLOCK_BOOTTIME reading at that moment, for code that must read the
// clock with a raw system call.
void SteadyWallAnchor(int64_t* wallMs, int64_t* bootMs);

// The reading of an anchored clock: the wall time at the anchor plus the
// monotonic time passed since it.
constexpr int64_t AnchoredMs(int64_t wallAtAnchorMs, int64_t monoAtAnchorMs, int64_t monoNowMs) {
    return wallAtAnchorMs + (monoNowMs - monoAtAnchorMs);
}

// Local calendar time (month 1..12, day 1..31).
struct LocalTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// The local time of wallMs (milliseconds since 1970 UTC) in the process's time
// zone. 0 or -errno.
int ToLocalTime(int64_t wallMs, LocalTime* out);

// The local time now (real-time clock). 0 or -errno.
int LocalTimeNow(LocalTime* out);

}  // namespace plat
