// Entry points of control/ that only tests (and the fuzz targets and benchmarks)
// call: resets, drains, test settings and views of state. The agent itself
// never calls them; they live in the product sources only because they
// reach file-static state.
#pragma once

#include <cstdint>

#include "control/steering_control.h"

// tank_angle.h
// Tests: stops the worker and forgets the filter, counters and stop.
void tank_angle_reset();

// ptz_driver.h
// Tests: ends the task and forgets the model's limits and every input.
void ptz_reset_state();

// devcontrol_common.h
// The watchdog's 100 ms ticks, one wake at a time (tests, with the clock of
// platform/clock.h driven by the test): start and stop the ticks, apply
// those that fell by now, and the monotonic time (ns) of the next tick at
// which something is due (-1 for none).
void devcontrol_exit_clock_start();
void devcontrol_exit_clock_stop();
void devcontrol_exit_catch_up();
std::int64_t devcontrol_exit_next_due_ns();
// One 5 ms step of the housekeeping counters, on top of the ticks the clock
// brought in (tests).
void devcontrol_time_tick();
// Tests: forgets every drive state, cached record and counter of this
// subsystem, and the model (g_device_type 0, empty registries).
void devcontrol_reset_state();

// ship0302_control.h
// Tests: the boat's drive state and control source back to their start.
void ship0302_reset();
// Tests: forgets the message-6 state.
void ship0302_steering_reset();

// pg0403_serial.h
// Tests: closes the port, clears the tag table and the publish counter.
void pg0403_reset_state();

// tank_common.h
// Tests: forgets the cached record.
void tank_common_reset();

// tank_turret.h
// Tests: 0 idle, 1 firing, 2 cooling.
int device_shot_state();
// Tests: whether the 0204 may fire (its cool-down has passed).
bool tank0204_cool_ready();
// Tests: closes the workers and forgets every turret state.
void tank_turret_reset();

// diff_drive.h
// Tests: every model's drive state back to all zeros.
void diff_drive_reset();

// arm0502_control.h
// Tests: closes the port, recentres the recorded servos, clears the chassis.
void arm0502_reset_state();
// The last commanded pulse of `servo` (0..5) in us.
int arm0502_servo_pwm(int servo);

// car0105_control.h
// Stops and joins the link thread.
void car0105_link_stop();
// The silence counter: loop turns since the last valid controller frame
// that followed a drive command (saturates at 55).
int car0105_silence_count();
// Tests: closes the port and forgets the link state.
void car0105_reset_state();

// blind_crawl.h
// Tests: forgets whether a cap was on.
void blind_crawl_reset();

// steering_control.h
// Tests: forgets the cached rows.
void steering_reset();

// self_devicecontrol.h
// Tests: blocks until the background task has dealt with every tick and
// mode change so far, or `timeout_ms` passed. True when it has.
bool self_control_task_settle(int timeout_ms);
// Tests: switches the mode off, lets the task go idle and forgets the
// actions, the run order, the current step and the one-time request.
void self_control_reset_state();
// Ticks of the mode's clock since its last reset.
int self_control_time_count();

// car0107_control.h
// One pass of the ESC thread's loop: the speed path, one ESC tick. Returns
// the milliseconds until the next pass (10 while braking, else 20).
int car0107_esc_thread_step();
// Whether a wake-up was signalled since the last call (stepped clock).
bool car0107_esc_take_wake();
// One check of the idle monitor (what it does after each 10 s sleep).
void car0107_idle_check();

struct car0107_esc_view {
  int state;
  int drive;
  int current_us;
  int target_us;
  int direction;
  unsigned queued_mode;
  int queued_val;
  int brake_phase;
  int brake_ticks;
  steering_state steer;
};
car0107_esc_view car0107_esc_snapshot();

// Closes the workers and forgets every state of the model.
void car0107_reset();

// car0102_control.h
// The cycle task itself (what the pool runs); with a stepped clock a test
// runs it on its own thread, its sleeps going through the test's sleeper.
void car0102_pin27_task(void* arg);
// 0 not started, 1 ready, 2 triggered, 3 running.
int car0102_pin27_phase();
// Stops the cycle without touching the pins and forgets its state.
void car0102_pin27_reset();
// A copy of the steering and speed state.
steering_state car0102_steering_snapshot();
// Closes the cycle and forgets every state of the model.
void car0102_reset();
