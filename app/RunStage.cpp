// The process's run stage (see RunStage.h).
#include "app/RunStage.h"

std::atomic<int32_t> g_nRunStage{0};
