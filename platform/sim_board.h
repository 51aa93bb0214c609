// The simulated board: what tests and the simulator use in place of the
// board's GPIO library.
//
// Every pin's mode, level, pull, PWM clock/range/value and soft-PWM
// range/duty is kept in memory. Every call is recorded in memory and, when
// the setting gpio.trace_file is set, appended to that file as one line,
// flushed at once: "<monotonic_ns> <call> <arg> <arg>...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sim_pin_state {
  int mode = -1;  // -1 never configured
  int level = 0;  // output level, or the input level tests set
  int pull = 0;
  int pwm_clock = 0;
  unsigned pwm_range = 0;
  int pwm_value = 0;
  bool soft_pwm = false;
  int soft_range = 0;
  int soft_duty = 0;
};

struct sim_call {
  std::int64_t mono_ns;
  std::string call;
  std::vector<long long> args;
};

// Highest pin number the simulated board accepts (others are ignored and
// traced as they come, like calls to pins a board does not have).
inline constexpr int kSimMaxPin = 64;

// Forgets every pin and recorded call, closes the trace file and reads the
// settings again. Tests call it between cases.
void sim_board_reset();

// Sets the level an input pin reads.
void sim_board_set_input(int pin, int level);

// Makes the next wiringPiSetup() fail (in addition to the setting
// gpio.simulate_setup_failure).
void sim_board_fail_setup(bool fail);

// A copy of one pin's state.
sim_pin_state sim_board_pin(int pin);

// The calls recorded since the last reset (reads are recorded too).
std::vector<sim_call> sim_board_calls();
// How many calls have been recorded since the last reset.
std::size_t sim_board_call_count();
