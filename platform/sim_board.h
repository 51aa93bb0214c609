// The simulated board: what tests and the simulator use in place of the
// board's GPIO library.
//
// Every pin's mode, level, pull, PWM clock/range/value and soft-PWM
// range/duty is kept in memory. Every call is recorded: when the setting
// gpio.trace_file is set, appended to that file as one line,
// "<monotonic_ns> <call> <arg> <arg>...", in call order, with the time of
// the call; otherwise in memory (the first million calls), for
// sim_board_calls().
//
// The board's lock is never held for I/O, and it hands over by priority:
// like the board's own GPIO library, it never holds up the safety stop's
// real-time thread for longer than a few microseconds. A call writes its
// line itself once it has let go of the lock (unless another thread is
// writing, which then takes the line along); a real-time thread's lines are
// written by the board's trace thread a moment after the call, so a stalled
// file never stalls the safety stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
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
  std::thread::id thread;  // the caller, so a test can leave out background threads
};

// Highest pin number the simulated board accepts (others are ignored and
// traced as they come, like calls to pins a board does not have).
inline constexpr int kSimMaxPin = 64;

// Forgets every pin and recorded call, closes the trace file (after writing
// what is still pending) and reads the settings again. Tests call it between
// cases.
void sim_board_reset();

// Waits until every trace line recorded so far is in the file.
void sim_board_flush_trace();

// Sets the level an input pin reads.
void sim_board_set_input(int pin, int level);

// Makes the next wiringPiSetup() fail (in addition to the setting
// gpio.simulate_setup_failure).
void sim_board_fail_setup(bool fail);

// A copy of one pin's state.
sim_pin_state sim_board_pin(int pin);

// The calls recorded in memory since the last reset (reads are recorded
// too); none while a trace file is set.
std::vector<sim_call> sim_board_calls();
// How many calls have been recorded in memory since the last reset.
std::size_t sim_board_call_count();
