// Model 502, the six-servo gripper arm on a driven chassis: one serial
// servo controller takes short ASCII frames for servo moves, releases and
// chassis movement words.
#pragma once

#include <cstddef>
#include <stop_token>

#include "control/devcontrol_common.h"
#include "control/serial_port.h"

inline constexpr int kArm0502Servos = 6;

// Park routine at start-up: opens the port and centres servos 0..5 (1500 us
// in 500 ms, 20 ms apart). Main thread.
void arm0502_control_stop_init();

// Watchdog thread, once: opens the port if it is not open yet (20 attempts
// 1 s apart). 0 open, -1 given up.
int arm0502_serial_run();
int arm0502_serial_run_with(const serial_retry_wait& wait);

// Park routine of the stop record: stops the chassis ("$TZ!", both chassis
// modes cleared) and releases every servo ("$DST!"); the recorded servo
// positions stay.
void arm0502_serial_stop_all();

// Drive routine (message 3): chassis modes 1..4, 10 (stop), 11 (release
// one servo), 21..26 (set servo mode-21 to the value in us, travel time in
// the type field). MQTT threads, the self-control worker.
void arm0502_control_change(const devcontrol_valt* command);

// PWM-value routine (message 4): steps joints from the pin pairs 7/5,
// 254/253, 10/9 and 24/26; level 0 releases them.
void arm0502_pwm_value(int pin, int val);

// Frame senders: open the port when needed, write the frame once. 0 or -1
// (port not open, or the write failed and the port was closed).
int arm0502_send_raw(const char* data, std::size_t len);
// "#nnnPppppTtttt!" with the pulse clamped to 500..2500 and the time to
// 0..9999.
int arm0502_send_one(int servo, int pulse, int time_ms);
