// The MQTT envelope with a vehicle model set up: the first byte picks the
// model (its hardware on the simulated board, its serial port on the
// pseudo-terminal), the rest is the payload. Drive, pin, steering and
// joystick commands then reach that model's own routines. Gate off.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "control/devcontrol_common.h"
#include "control/testing.h"
#include "fuzz/fuzz_support.h"
#include "messaging/mqtt_verify.h"
#include "messaging/testing.h"
#include "platform/sim_board.h"

namespace {

constexpr std::array<int, 22> kModels = {101, 102, 103, 104, 105, 106, 107, 202, 203, 204, 206,
                                         207, 301, 302, 401, 403, 404, 405, 406, 501, 502, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  rcfuzz::serial_pty();
  if (size == 0) return 0;
  mqtt_verify_reset();
  VERIFIED_MODE = false;
  devcontrol_reset_state();
  sim_board_reset();
  const int model = kModels[data[0] % kModels.size()];
  if (model != 0) device_init(model);
  std::string payload = rcfuzz::text_of(data + 1, size - 1);
  rcfuzz::deliver_envelope(std::move(payload));
  devcontrol_reset_state();
  rcfuzz::serial_drain();
  rcfuzz::take_publish_count();
  rcfuzz::take_command_count();
  return 0;
}
