// Message 6 (steering wheel and speed slider) and the steering worker that
// moves the steering servo towards its target every 25 ms. Models 0102, 0107
// and 0302 take part; every other model ignores message 6.
#pragma once

#include "control/devcontrol_common.h"

struct cJSON;

// One model that accepts message 6.
struct steering_device {
  int type;  // type code; 0 ends the table
  char name[36];
  void (*command)(const devcontrol_valt* command);  // message 6
  void (*worker)();                                 // every 25 ms
};

// Message 6: the body has the shape of message 3 ("pwm_ctrl" with integer
// "type", "mode", "val", and a "pin_setctrl" object). Ignored for a model
// without a steering row. MQTT network threads and the IPC thread.
void steering_mqtt_recv(const cJSON* body);

// The steering worker (start-up thread 7): logs "steering_pthread" and runs
// steering_control_process every 25 ms for as long as it returns true.
void* thread_steering_control(void* arg);

// One worker step: false (after logging why) when the model has no steering
// row, which ends the worker.
bool steering_control_process();

// The current model's row, or null.
const steering_device* get_steering_control();

// ---------------------------------------------------------------------------
// The steering and speed state of 0102 and 0107 (one set per model, guarded
// by that model's hardware mutex).

struct steering_state {
  int control_source = 0;  // 0 none, 1 message 3, 2 message 6
  int speed_timeout = 0;   // worker ticks left for the speed command
  int steering_timeout = 0;
  int speed_mode = 0;
  int target_speed = 0;
  int current_speed = 0;
  int steering_mode = 0;         // 3 left, 4 right, 0 none
  int steering_cmd_timeout = 0;  // ticks until the wheel returns to centre
  int target_angle = 90;         // degrees, 90 straight ahead
  int current_angle = 90;
};

// Worker ticks a message-6 command keeps the speed and steering alive (5 s),
// and keeps a wheel deflection before it returns to centre (1.5 s).
inline constexpr int kSteeringCommandTicks = 200;
inline constexpr int kSteeringReturnTicks = 60;

// Counts a time-out down by one worker tick (not below 0); true when it had
// already fallen below 2, i.e. its ticks are used up.
inline bool steering_tick_down(int& timeout) {
  const bool expired = timeout < 2;
  if (timeout > 0) --timeout;
  return expired;
}

// The steering servo value of an angle (clamped to 0..180):
// ((a / 90) + 0.5) / 20 x 1000 in single precision, truncated (90 -> 75).
int steering_servo_value(int angle);

// Message 6, mode 3 or 4: a wheel deflection (val != 0) or the centre
// (val 0, which also puts the servo to 75 at once). Model mutex held.
void steering_state_command(steering_state& st, int mode, int val);

// The steering step of one worker tick while the control source is 2: counts
// the time-outs down and moves the wheel at most one step towards where it
// should be, writing the servo. Model mutex held.
void steering_state_step(steering_state& st);
