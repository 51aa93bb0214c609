// The MQTT envelope as a broker client hands it over: every routed type,
// with the verification gate on (RCFUZZ_GATE=1) or off (0).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "messaging/mqtt_verify.h"
#include "messaging/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  mqtt_verify_reset();
  VERIFIED_MODE = RCFUZZ_GATE != 0;
  std::string payload = rcfuzz::text_of(data, size);
  rcfuzz::deliver_envelope(std::move(payload));
  rcfuzz::take_publish_count();
  rcfuzz::take_command_count();
  return 0;
}
