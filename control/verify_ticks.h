// The verification tick counter: advanced by control's housekeeping ticks,
// read and reset by the verification gate in messaging/, which sits above
// control and may include it.
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime/tick_grid.h"

// 5 ms ticks since the last confirmation request, saturating at 20000.
// Guarded by g_verify_mutex; bring it up to date with
// verify_count_catch_up_locked before every read or write.
extern int g_verify_count;
extern std::mutex g_verify_mutex;

inline constexpr int kVerifyCountMax = 20000;
inline constexpr std::int64_t kHousekeepingTickNs = 5'000'000;

// The 5 ms housekeeping ticks: they fall while the housekeeping loop runs.
tick_grid& housekeeping_grid();

// Adds to g_verify_count the housekeeping ticks that fell since it was last
// brought up to date (saturating). Call with g_verify_mutex held.
void verify_count_catch_up_locked();
