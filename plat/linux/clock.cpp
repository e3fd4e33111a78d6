// Linux clocks: CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_REALTIME and localtime_r.
#include "plat/clock.h"

#include <cerrno>
#include <ctime>

namespace plat {

static int64_t ReadMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t MonotonicMs() {
    return ReadMs(CLOCK_MONOTONIC);
}

int64_t WallClockMs() {
    return ReadMs(CLOCK_REALTIME);
}

int64_t BootTimeMs() {
    return ReadMs(CLOCK_BOOTTIME);
}

namespace {
// CLOCK_BOOTTIME never steps either, and it goes on while the machine
// sleeps, so the anchored clock stays in step with the wall clock across a
// suspend and a time-out that spans one still expires.
int64_t BootMs() {
    return BootTimeMs();
}

struct Anchor {
    int64_t wallMs;
    int64_t bootMs;
    Anchor() : wallMs(WallClockMs()), bootMs(BootMs()) {}
};

const Anchor& TheAnchor() {
    static const Anchor anchor;  // thread-safe first-use initialisation
    return anchor;
}
}  // namespace

int64_t SteadyWallMs() {
    const Anchor& anchor = TheAnchor();
    return AnchoredMs(anchor.wallMs, anchor.bootMs, BootMs());
}

void SteadyWallAnchor(int64_t* wallMs, int64_t* bootMs) {
    const Anchor& anchor = TheAnchor();
    *wallMs = anchor.wallMs;
    *bootMs = anchor.bootMs;
}

int ToLocalTime(int64_t wallMs, LocalTime* out) {
    int64_t secs = wallMs / 1000;
    int64_t ms = wallMs % 1000;
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    time_t t = static_cast<time_t>(secs);
    tm parts{};
    if (!localtime_r(&t, &parts)) return errno ? -errno : -EOVERFLOW;
    out->year = parts.tm_year + 1900;
    out->month = parts.tm_mon + 1;
    out->day = parts.tm_mday;
    out->hour = parts.tm_hour;
    out->minute = parts.tm_min;
    out->second = parts.tm_sec;
    out->millisecond = static_cast<int>(ms);
    return 0;
}

int LocalTimeNow(LocalTime* out) {
    return ToLocalTime(WallClockMs(), out);
}

}  // namespace plat
