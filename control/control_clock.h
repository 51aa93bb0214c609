// Time as the vehicle-control state machines see it.
//
// On the vehicle this is the monotonic millisecond clock and real sleeps.
// Tests switch to a manual clock: time moves only when the test moves it,
// and the control workers that would otherwise run on their own threads (the
// ESC thread, the 0107 idle monitor, the 0102 pin-27 cycle, the turret
// workers) are not started, so the test runs their steps itself at the times
// it chooses.
#pragma once

#include <cstdint>
#include <functional>

// Milliseconds on the control clock. Any thread.
std::int64_t control_now_ms();

// Sleeps `ms` milliseconds on the control clock. With the manual clock it
// hands the sleep to the test's sleeper (or just moves the time on). Any
// thread.
void control_sleep_ms(int ms);

// True while the manual clock is in use: control workers are driven by the
// test and not started.
bool control_clock_is_manual();

// Tests: switch to the manual clock at `start_ms`, move it, and choose what a
// sleep does (the sleeper usually runs other steps while moving time on).
void control_clock_manual(std::int64_t start_ms);
void control_clock_set(std::int64_t ms);
void control_clock_advance(std::int64_t ms);
void control_clock_on_sleep(std::function<void(int ms)> sleeper);
// Tests: back to the monotonic clock and real sleeps.
void control_clock_real();
