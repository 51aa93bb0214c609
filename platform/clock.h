// Time: wall clock, monotonic clock and the sleep helpers every subsystem uses.
#pragma once

#include <cstdint>

// Sleeps `ms` milliseconds (whole seconds and a nanosecond remainder, one
// request). 0 or less returns at once. Any thread.
void delay_ms(int ms);
// Sleeps `s` whole seconds.
void delay_s(int s);
// Sleeps `us` microseconds (callers pass at most 500000).
void delay_us(int us);

// Wall-clock milliseconds since the epoch; -1 (after printing
// "gettimeofday error") if the clock cannot be read. Any thread.
long long get_current_time_millis();

// Monotonic time, for intervals and the GPIO trace. Any thread.
std::int64_t clock_mono_ns();
std::int64_t clock_mono_ms();

// Tests: clock_mono_ns (and clock_mono_ms) return `now_ns()` instead of the
// monotonic clock until called again with null. Sleeps are not affected.
void clock_mono_set_source(std::int64_t (*now_ns)());
