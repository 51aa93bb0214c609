// What the 0107 idle monitor needs from the ESC module. Every *_locked
// routine is called with car0107_hw_mutex() held.
#pragma once

#include <mutex>

std::mutex& car0107_hw_mutex();

// 0 none, 1 phone (message 3), 2 speed and steering (message 6).
int car0107_control_source_locked();

// The manoeuvre's first step: control source 0, wheel straight, reverse at
// `us` held directly.
void car0107_maneuver_begin_locked(int us);
// Holds the ESC directly at `us` in `state` (0 neutral, 1 forward,
// 2 reverse) and writes it.
void car0107_esc_hold_locked(int state, int us, int direction);
// True while the ESC still holds exactly what car0107_esc_hold_locked set.
bool car0107_esc_holding_locked(int state, int us);
// Starts BRAKE_THEN_NEUTRAL.
void car0107_esc_brake_locked();

// Forgets the ESC, speed, phone and steering state (tests; workers closed).
void car0107_esc_state_reset();
