// The arm's servo controller only listens: what outside input decides is
// the frames the agent writes for it. Each step takes 9 bytes: an
// operation, then two 32-bit numbers from the phone's command (drive mode
// and value, or pin and level), written to a real pseudo-terminal.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "control/arm0502_control.h"
#include "control/devcontrol_common.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  rcfuzz::serial_pty();
  arm0502_reset_state();
  for (std::size_t at = 0; at + 9 <= size; at += 9) {
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::memcpy(&a, data + at + 1, 4);
    std::memcpy(&b, data + at + 5, 4);
    switch (data[at] % 4) {
      case 0: {
        devcontrol_valt command;
        command.mode = a;
        command.val = b;
        command.type = static_cast<int>(data[at]);
        arm0502_control_change(&command);
        break;
      }
      case 1: arm0502_pwm_value(a, b); break;
      case 2: arm0502_send_one(a, b, static_cast<int>(data[at])); break;
      default: arm0502_serial_stop_all(); break;
    }
    rcfuzz::serial_drain();
  }
  for (int i = 0; i < kArm0502Servos; ++i) (void)arm0502_servo_pwm(i);
  arm0502_reset_state();
  rcfuzz::serial_drain();
  return 0;
}
