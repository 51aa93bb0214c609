// The arm's servo controller only listens: what outside input decides is
// the frames the agent writes for it. Each step takes 9 bytes: an
// operation, then two 32-bit numbers from the phone's command (drive mode
// and value, or pin and level), written to a real pseudo-terminal. Every
// servo frame written must name servo 0..5 with a pulse of 500..2500 us
// and a time of 0..9999 ms, whatever the numbers were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "control/arm0502_control.h"
#include "control/devcontrol_common.h"
#include "control/testing.h"
#include "fuzz/fuzz_support.h"

namespace {

void check_frames(const std::string& written) {
  static const std::regex servo(R"(#00([0-5])P(\d{4})T(\d{4})!)");
  static const std::regex any_servo(R"(#[^!]*!)");
  std::size_t servo_frames = 0;
  for (auto it = std::sregex_iterator(written.begin(), written.end(), servo);
       it != std::sregex_iterator(); ++it) {
    const int pulse = std::stoi((*it)[2].str());
    if (pulse < 500 || pulse > 2500) std::abort();
    ++servo_frames;
  }
  const auto all = static_cast<std::size_t>(std::distance(
      std::sregex_iterator(written.begin(), written.end(), any_servo), std::sregex_iterator()));
  if (all != servo_frames) std::abort();
}

}  // namespace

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
      case 2: arm0502_send_one(((a % 6) + 6) % 6, b, static_cast<int>(data[at]) * 40); break;
      default: arm0502_serial_stop_all(); break;
    }
    check_frames(rcfuzz::serial_take());
  }
  for (int i = 0; i < kArm0502Servos; ++i) (void)arm0502_servo_pwm(i);
  arm0502_reset_state();
  rcfuzz::serial_drain();
  return 0;
}
