// Text helpers and the clock.
#include "kxLib/kxText.h"

#include "plat/clock.h"

int64_t NowMs() { return plat::SteadyWallMs() + kKxEpoch1601To1970Ms + kKxNowMsOffsetMs; }
