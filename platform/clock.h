// Time: the agent's one clock (monotonic and wall) and the sleep helpers
// every subsystem uses.
#pragma once

#include <cstdint>

// Sleeps `ms` milliseconds (whole seconds and a nanosecond remainder, one
// request). 0 or less returns at once. Always a real sleep. Any thread.
void delay_ms(int ms);
// Sleeps `s` whole seconds.
void delay_s(int s);
// Sleeps `us` microseconds (callers pass at most 500000).
void delay_us(int us);

// Wall-clock milliseconds since the epoch; -1 (after printing
// "gettimeofday error") if the clock cannot be read. Any thread.
long long get_current_time_millis();
// Wall-clock whole seconds since the epoch. Any thread.
long long clock_wall_s();

// Monotonic time, for intervals, timers and the GPIO trace. Any thread.
std::int64_t clock_mono_ns();
std::int64_t clock_mono_ms();

// A wait measured on this clock: a real sleep of `ms` milliseconds, or,
// while a clock source is installed, whatever that source does for it (a
// stepped clock moves its time on). Timers whose steps tests run by hand
// wait here instead of in delay_ms. Any thread.
void clock_sleep_ms(int ms);

// True while the installed clock source is stepped by hand: workers that
// would loop on their own threads are not started, the one stepping the
// clock runs their steps. Any thread.
bool clock_is_stepped();
