// What the ride-on car's motor controller sends, read by read, with drive
// commands in between. Each step takes one byte k: k < 0xF0 is a read of
// k % 64 bytes (as many as are left), 0xF0..0xF7 a drive command of mode
// k - 0xF0 whose value is the next byte, 0xFF a failed read.
#include <cstddef>
#include <cstdint>
#include <span>

#include "control/car0105_control.h"
#include "control/devcontrol_common.h"
#include "control/testing.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  rcfuzz::serial_pty();
  car0105_reset_state();
  const std::span<const std::uint8_t> in(data, size);
  std::size_t at = 0;
  while (at < in.size()) {
    const std::uint8_t k = in[at++];
    if (k == 0xFF) {
      car0105_serial_turn({}, -1);
    } else if (k >= 0xF0 && k <= 0xF7) {
      devcontrol_valt command;
      command.mode = k - 0xF0;
      command.val = at < in.size() ? in[at++] : 0;
      car0105_control_change(&command);
    } else if (k < 0xF0) {
      const std::size_t n = std::min<std::size_t>(k % 64, in.size() - at);
      car0105_serial_turn(in.subspan(at, n), static_cast<long>(n));
      at += n;
    }
    (void)car0105_silence_count();
  }
  rcfuzz::serial_drain();
  car0105_reset_state();
  return 0;
}
