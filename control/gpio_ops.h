// Short fixed output sequences (parks, H-bridge settings, boat rows) written
// as data.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

enum class gpio_op_kind : std::uint8_t {
  pwm,    // pwmWrite(pin, value)
  soft,   // softPwmWrite(pin, value)
  level,  // digitalWrite(pin, value)
};

struct gpio_op {
  gpio_op_kind kind;
  int pin;
  int value;
};

// Performs the writes in order.
void gpio_ops_run(std::span<const gpio_op> ops);
inline void gpio_ops_run(std::initializer_list<gpio_op> ops) {
  gpio_ops_run(std::span<const gpio_op>(ops.begin(), ops.size()));
}

// The servo value of an angle: the pulse (angle / 180 x 2 + 0.5 ms, in double
// precision) in single precision, / 20 x 1000, truncated.
int servo_angle_value(int angle);
