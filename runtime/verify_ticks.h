// The verification tick counter: advanced by the housekeeping tick, read and
// reset by the verification gate.
#pragma once

#include <mutex>

// 5 ms ticks since the last confirmation request, saturating at 20000.
// Guarded by g_verify_mutex.
extern int g_verify_count;
extern std::mutex g_verify_mutex;
