// Pin commands (message 4): the models' pin and PWM handlers. A handler acts
// only on pins of the model's registries and only on the levels 0 and 1,
// unless its model says otherwise.
#include <array>

#include "control/devcontrol_common.h"
#include "control/device_tables.h"
#include "identity/http_config_mqtt.h"
#include "platform/gpio.h"

namespace {

bool is_level(int val) {
  return val == 0 || val == 1;
}

void output_write(int pin, int val) {
  if (gpio_is_output(pin)) digitalWrite(pin, val);
}

// The excavator's outputs and the active-low limit switch that ends each
// one's travel, in the order they are checked.
struct interlock {
  int output;
  int input;
};
constexpr std::array<interlock, 6> kCar0103Interlocks = {{
    {24, 20},
    {26, 11},
    {9, 12},
    {10, 14},
    {5, 17},
    {7, 18},
}};

// True when the request hit a closed limit switch (the output is then off).
bool car0103_pin_read(int pin) {
  for (const interlock& pair : kCar0103Interlocks) {
    if (pair.output != pin) continue;
    if (digitalRead(pair.input) != 0) return false;
    output_write(pin, 0);
    if (pin == 26) output_write(27, 0);
    return true;
  }
  return false;
}

// 0204: pin 6 stays on for this many 100 ms ticks after the last message.
constexpr int kTank0204Pin6Ticks = 200;
// Ticks since pin 6 went on. Guarded by g_exit_count_mutex (the watchdog
// tick runs under it).
int s_tank0204_pinval_temporary_timecount = 0;

}  // namespace

void tank0204_watchdog_tick(int exit_count) {
  // A message arrived during the last tick: the 0204's pin 6 goes on and
  // stays on until 20 s pass without one.
  if (exit_count <= 1) {
    s_tank0204_pinval_temporary_timecount = 0;
    device_gpio_control(204, 6, 1);
  }
  ++s_tank0204_pinval_temporary_timecount;
  if (s_tank0204_pinval_temporary_timecount > kTank0204Pin6Ticks) {
    s_tank0204_pinval_temporary_timecount = kTank0204Pin6Ticks + 1;
    device_gpio_control(204, 6, 0);
  }
}

void tank0204_watchdog_reset() {
  std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
  s_tank0204_pinval_temporary_timecount = 0;
}

void car0103_limit_read() {
  // The pin-7 limit switch acts within one 5 ms tick.
  if (digitalRead(18) == 0) digitalWrite(7, 0);
}

void public_pin_value(int pin, int val) {
  if (pin == 0 || !is_level(val) || !gpio_is_output(pin)) return;
  digitalWrite(pin, val);
}

void tank0204_pin_value(int pin, int val) {
  public_pin_value(pin, val);
}

void car0104_pin_value(int pin, int val) {
  if (pin == 24) {
    pin = 26;
  } else if (pin == 26) {
    pin = 24;
  }
  public_pin_value(pin, val);
}

void ptz0401_pin_value(int pin, int val) {
  public_pin_value(pin == 27 ? 23 : pin, val);
}

void car0103_pin_value(int pin, int val) {
  if (pin == 0 || !is_level(val)) return;
  if (car0103_pin_read(pin)) return;
  if (pin == 26) {
    output_write(27, val);
    output_write(26, val);
    return;
  }
  if (pin == 253 || pin == 254) {
    if (val == 0) {
      output_write(27, 0);
      output_write(26, 0);
      output_write(24, 0);
    } else if (pin == 253) {
      output_write(27, 0);
      output_write(26, 1);
      output_write(24, 1);
    } else {
      output_write(27, 1);
      output_write(26, 0);
      output_write(24, 0);
    }
    return;
  }
  output_write(pin, val);
}

void public_pwm_value(int pin, int val) {
  if (pin == 0 || !is_level(val) || !gpio_is_softpwm(pin)) return;
  softPwmWrite(pin, val == 1 ? static_cast<int>(g_shot_speed_value * 100) : 0);
}

namespace {

// Boats: pin 27 switches the pump on pin 26.
void ship_pwm_value(int pin, int val) {
  if (pin == 0 || !is_level(val) || !gpio_is_softpwm(pin)) return;
  if (val == 1) {
    softPwmWrite(pin == 27 ? 26 : pin, 35);
  } else if (pin == 27) {
    softPwmWrite(26, 0);
    softPwmWrite(27, 0);
  } else {
    softPwmWrite(pin, 0);
  }
}

}  // namespace

void ship0301_pwm_value(int pin, int val) {
  ship_pwm_value(pin, val);
}

void ship0302_pwm_value(int pin, int val) {
  ship_pwm_value(pin, val);
}

void dog0501_pwm_value(int pin, int val) {
  if (pin == 0 || !is_level(val) || !gpio_is_softpwm(pin)) return;
  if (pin == 27) {
    softPwmWrite(27, val == 1 ? 40 : 0);
    softPwmWrite(7, val == 1 ? 100 : 0);
  } else {
    softPwmWrite(pin, val == 1 ? 35 : 0);
  }
}
