// The ESC car 0107: the drive motor hangs on a hobby electronic speed
// controller (ESC) on hardware PWM pin 21, the steering servo on pin 2. The
// ESC needs a brake pulse before it reverses and a minimum time at neutral
// before it takes a new direction; a dedicated thread feeds it every 20 ms
// (10 ms while braking), and an idle monitor wakes it with a short manoeuvre
// after five minutes without control.
#pragma once

#include <cstdint>

#include "control/devcontrol_common.h"
#include "control/steering_control.h"

// Drive routine of message 3: modes 1 forward and 2 reverse go through the
// ESC state machine, 3 and 4 steer. Resets the safety-stop counter itself.
// MQTT network threads, the self-control worker.
void car0107_control_change(const devcontrol_valt* command);

// Message 6: the speed slider (modes 1, 2; fed to the ESC by its thread) and
// the steering wheel (modes 3, 4; moved by the steering worker).
void car0107_control_steering_change_process(const devcontrol_valt* command);

// Steering worker routine (every 25 ms).
void car0107_steering_smooth_all();

// Park routine and first routine of the stop record: brakes when the car
// drives forward, otherwise straight to neutral. Runs on the watchdog thread
// with g_exit_count_mutex held; it takes only the car's own locks.
void car0107_middle_pwm();

// Exit park (the agent ends), run after the close routine: wheel straight,
// a car rolling forward brakes for 100 ms (the rest of a brake under way)
// on the calling thread, then the ESC holds neutral. Signal thread, with
// g_exit_count_mutex held.
void car0107_exit_park();

// Sets the steering angle (degrees) and writes the servo at once. Any thread.
void car0107_steering_set_angle_sync(int angle);

// The ESC thread. start: make sure it runs; wake: cut its present wait
// short; close: stop and join it.
void car0107_esc_thread_start();
void car0107_esc_thread_wake();
void car0107_esc_thread_close();

// Control activity, for the idle monitor.
void car0107_notify_control_activity();
std::int64_t car0107_last_control_ms();
// True while the ESC brakes or holds neutral, or drives outside 1450..1550 us.
bool car0107_esc_is_active();

// Idle monitor: started by device_init for 107 (any other code returns at
// once); closed by the model's close routine, which also closes the ESC
// thread.
void car0107_idle_startup(int type);
void car0107_idle_monitor_task(void* arg);
void car0107_idle_wakeup_maneuver();
void car0107_idle_thread_close();
