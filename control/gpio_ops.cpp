#include "control/gpio_ops.h"

#include "platform/gpio.h"

void gpio_ops_run(std::span<const gpio_op> ops) {
  for (const gpio_op& op : ops) {
    switch (op.kind) {
      case gpio_op_kind::pwm: pwmWrite(op.pin, op.value); break;
      case gpio_op_kind::soft: softPwmWrite(op.pin, op.value); break;
      case gpio_op_kind::level: digitalWrite(op.pin, op.value); break;
    }
  }
}

int servo_angle_value(int angle) {
  // The rounding of the single-precision step decides values such as 86 or
  // 99 at the band ends, so the precisions are kept as they are.
  const float pulse_ms = static_cast<float>(static_cast<double>(angle) / 180.0 * 2.0 + 0.5);
  return static_cast<int>(pulse_ms / 20.0F * 1000.0F);
}
