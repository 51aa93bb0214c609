// The 0102 small car: message-3 drive, message-6 speed and steering ramps,
// and its park routine.
#include <algorithm>
#include <mutex>
#include <span>

#include "control/car0102_control.h"
#include "control/device_tables.h"
#include "control/gpio_ops.h"
#include "control/testing.h"
#include "platform/gpio.h"

namespace {

// The 0102 car's speed and steering. `hw_mutex` guards `steer` and every
// write to pins 21, 26 and 2 from this module (MQTT handlers, the steering
// worker, the safety stop).
struct car0102_model {
  std::mutex hw_mutex;
  steering_state steer;
};
car0102_model s_car0102;

// The steps are not trimmed to the target, so the speed can pass it before landing on it. For a
// target of 12 it runs 5, 10, 15, 9, 14, 8, 13, 7, 12 and then holds.
constexpr int kSpeedRise = 5;
constexpr int kSpeedFall = 6;

struct duty_band {
  int lo;
  int hi;
  int duty;
};

// Forward runs with pin 26 on, where a smaller duty is faster.
constexpr duty_band kForwardDuty[] = {
    {1, 49, 1000},   {50, 60, 450},   {61, 70, 400},   {71, 90, 350},
    {91, 110, 300},  {111, 130, 250}, {131, 150, 200}, {151, 160, 150},
    {161, 170, 100}, {171, 190, 50},  {191, 200, 0},
};
constexpr duty_band kBackwardDuty[] = {
    {0, 49, 0},      {50, 110, 300},  {111, 120, 325}, {121, 130, 350}, {131, 140, 375},
    {141, 160, 400}, {161, 170, 425}, {171, 180, 450}, {181, 190, 475}, {191, 200, 600},
};

// Forward 55 falls in 50..60 and writes 450. A value in no band writes nothing, so the pin keeps
// its last duty.
void duty_write(std::span<const duty_band> bands, int val) {
  for (const duty_band& b : bands) {
    if (val >= b.lo && val <= b.hi) {
      pwmWrite(21, b.duty);
      return;
    }
  }
}

void direction_line(int on) {
  device_gpio_control(g_device_type, 26, on);
}

// The order matters: with pin 26 on, duty 0 is the fastest setting, so the line must go off before
// the duty drops to 0.
void motor_off() {
  direction_line(0);
  pwmWrite(21, 0);
}

void speed_approach(int target) {
  if (s_car0102.steer.current_speed < target) {
    s_car0102.steer.current_speed += kSpeedRise;
  } else if (s_car0102.steer.current_speed > target) {
    s_car0102.steer.current_speed -= kSpeedFall;
  }
}

// The speed step of one worker tick; false when the tick ends here.
bool speed_step() {
  steering_state& st = s_car0102.steer;
  // A run-out speed command stops the motor at once, without the ramp. The control source is
  // released only when steering has run out too; until then the tick goes on so that the wheel can
  // still move.
  if (steering_tick_down(st.speed_timeout)) {
    st.current_speed = 0;
    motor_off();
    if (st.steering_timeout < 1) {
      st.control_source = 0;
      return false;
    }
    return true;
  }
  switch (st.speed_mode) {
    case 2:
      // Backward aims at 60 % of the stored target: 45 gives 27, and at that speed the duty is (27
      // + 50) * 2 = 154.
      speed_approach(st.target_speed * 6 / 10);
      direction_line(0);
      pwmWrite(21, st.current_speed >= 1 ? (st.current_speed + 50) * 2 : 0);
      break;
    case 1:
      speed_approach(st.target_speed);
      if (st.current_speed < 1) {
        motor_off();
      } else {
        direction_line(1);
        // The duty is inverted for forward: speed 60 writes 700, and the top speed of 160 writes
        // 200.
        pwmWrite(21, 1000 - st.current_speed * 5);
      }
      break;
    default:
      // Without a drive mode the speed runs down by 6 a tick, and the motor goes off once it
      // reaches zero.
      st.current_speed -= kSpeedFall;
      if (st.current_speed <= 0) {
        st.current_speed = 0;
        motor_off();
      }
      break;
  }
  return true;
}

}  // namespace

void car0102_speed_change(const devcontrol_valt* command) {
  if (command == nullptr) return;
  std::lock_guard<std::mutex> lock(s_car0102.hw_mutex);
  s_car0102.steer.current_speed = 0;
  // Source 1 makes the worker's tick return early, so a leftover message-6 ramp cannot overwrite
  // the duties written here.
  s_car0102.steer.control_source = 1;
  s_car0102.steer.speed_timeout = 0;
  s_car0102.steer.steering_timeout = 0;
  const int val = command->val;
  switch (command->mode) {
    case 1:
      direction_line(1);
      if (val == 0) {
        motor_off();
      } else {
        duty_write(kForwardDuty, val);
      }
      break;
    case 2:
      direction_line(0);
      duty_write(kBackwardDuty, val);
      break;
    // 75 is straight ahead. Between 45 and 69 the two modes mirror each other around 90: a value
    // of 60 asks for angle 117 here and 63 in mode 4.
    case 3: pwmWrite(2, val < 45 ? 75 : val >= 70 ? 100 : servo_angle_value(val + 57)); break;
    case 4: pwmWrite(2, val < 45 ? 75 : val >= 70 ? 50 : servo_angle_value(123 - val)); break;
    default: break;
  }
}

void car0102_speed_stop() {
  std::lock_guard<std::mutex> lock(s_car0102.hw_mutex);
  s_car0102.steer = steering_state{};
  pwmWrite(21, 0);
  pwmWrite(2, 75);
}

void car0102_control_steering_change_process(const devcontrol_valt* command) {
  if (command == nullptr) return;
  std::lock_guard<std::mutex> lock(s_car0102.hw_mutex);
  steering_state& st = s_car0102.steer;
  st.control_source = 2;
  // Both timeouts are renewed by any message-6 command, so a steering command also keeps the
  // current speed alive.
  st.speed_timeout = kSteeringCommandTicks;
  st.steering_timeout = kSteeringCommandTicks;
  const int mode = command->mode;
  const int val = command->val;
  if (mode == 1 || mode == 2) {
    // Below 50 the motor stops immediately instead of ramping down.
    if (val < 50) {
      st.target_speed = 0;
      st.current_speed = 0;
      st.speed_mode = 0;
      motor_off();
      return;
    }
    if (mode == 1) {
      // 50 gives a target of 10 and 200 gives 160; higher values stay at 160.
      st.target_speed = val > 200 ? 160 : val - 40;
    } else {
      // A value of 100 gives (300 - 120) >> 2 = 45, which `speed_step` scales down further.
      st.target_speed = val > 200 ? 80 : (3 * val - 120) >> 2;
    }
    st.speed_mode = mode;
    return;
  }
  steering_state_command(st, mode, val);
}

void car0102_steering_smooth_all() {
  std::lock_guard<std::mutex> lock(s_car0102.hw_mutex);
  if (s_car0102.steer.control_source != 2) return;
  // When the speed step ends the tick, control has just been released, so the steering step is
  // skipped as well.
  if (!speed_step()) return;
  steering_state_step(s_car0102.steer);
}

void car0102_pin_value(int pin, int val) {
  if (pin == 27) {
    car0102_pin27_stop_control(102, 27, val);
    return;
  }
  public_pin_value(pin, val);
}

steering_state car0102_steering_snapshot() {
  std::lock_guard<std::mutex> lock(s_car0102.hw_mutex);
  return s_car0102.steer;
}

void car0102_reset() {
  // Done before taking `hw_mutex`, because it may wait for the cycle's worker to end, and drive
  // commands need not be blocked meanwhile.
  car0102_pin27_reset();
  std::lock_guard<std::mutex> lock(s_car0102.hw_mutex);
  s_car0102.steer = steering_state{};
}
