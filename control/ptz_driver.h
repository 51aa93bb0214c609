// Pan-tilt heads 401, 404, 405 and the water-gun turret 406: two angle
// servos on the hardware PWM outputs (pan on pin 2, tilt on pin 21), moved
// by 10-degree steps through a motion profile or by an analogue joystick,
// computed by a 10 ms control task.
#pragma once

#include <cstdint>

#include "control/devcontrol_common.h"

struct cJSON;

// Init routine: both PWM pins in hardware-PWM mode, clock 480, range 1024.
void ptz_driver_pwm_hz();

// Park routine at start-up: loads the model's limits, writes the home
// angles and starts the control task. Logs "PTZ config not found for device
// %d" for a model without limits. Main thread.
void ptz_driver_init();

// Drive routine (message 3): leaves joystick mode; val != 0 steps the
// target (mode 1 tilt -10, 2 tilt +10, 3 pan +10, 4 pan -10), val 0 holds.
// MQTT threads, the self-control worker.
void ptz_driver_change(const devcontrol_valt* command);

// Park routine of the stop record: holds both axes where they are and
// clears the joystick input, so the head stays put until the next command.
void ptz_driver_stop();

// Message 7: {"x","y","r"} as numbers or numeric strings. MQTT threads.
void ptz_driver_set_joystick_json(const cJSON* joystick_ctrl);
void ptz_driver_set_joystick(float x, float y, float r);

// Close routine of the stop record: ends the control task and its pool.
void ptz_driver_thread_close();

// [test seam] One 10 ms step of the control task (the task runs it; tests
// drive it).
void ptz_driver_task_tick();

// The PWM value of a pan or tilt angle (range 1024 over 20 ms).
int ptz_angle_duty(float angle);

// One axis as the task sees it.
struct ptz_axis {
  float position = 0;
  float target = 0;
  float velocity = 0;
  float min = 0;
  float max = 0;
  float max_speed = 0;
  float acceleration = 0;
};
ptz_axis ptz_pan();
ptz_axis ptz_tilt();

// The response curve of one joystick input (dead zone, low-range boost).
float ptz_joystick_curve(float v);
