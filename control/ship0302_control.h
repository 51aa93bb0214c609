// The 0302 boat: two motors on soft-PWM pins (range 29), one on pins 12/14,
// the other on 20/11, with pin 18 as the driver enable. Its message-3 drive
// and the steering worker share the hardware under one mutex.
#pragma once

#include <mutex>

#include "control/devcontrol_common.h"

// The boat's hardware mutex; taken before any other lock of the boat.
std::mutex& ship0302_hw_mutex();

// 1 while the phone drives through message 3, 2 through message 6, 0 none.
// Guarded by ship0302_hw_mutex().
int& ship0302_control_source();

// Runs one row of the direction table: 0 stop, 1 forward, 2 backward,
// 3 left only, 4 right only, 5..8 forward/backward with left/right. Any index
// outside 0..8 runs the stop row. Call with ship0302_hw_mutex() held.
void ship0302_dir_row_run(int index);

// ---------------------------------------------------------------------------
// Message 6 on the boat: the same rows, kept running by the steering worker
// until 5 s after the last command. Lock order: ship0302_hw_mutex(), then the
// boat's steering mutex.

void ship0302_control_steering_change_process(const devcontrol_valt* command);
void ship0302_steering_smooth_all();

// The park's share: ends a message-6 drive so that the steering worker does
// not start the motors again after a stop. Call with ship0302_hw_mutex()
// held.
void ship0302_steering_park_locked();
