// The run stage of the process: a number each role sets at fixed steps of
// its start, its work and its end, which a crash report prints.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> g_nRunStage;
