// Control authorization: token verification of motion commands.
#pragma once

#include <mutex>

// 5 ms ticks since the last confirmation request, saturating at 20000.
// Guarded by g_verify_mutex; advanced by the housekeeping tick.
extern int g_verify_count;
extern std::mutex g_verify_mutex;
