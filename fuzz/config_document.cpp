// The start-up configuration document the configuration service answers.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "identity/http_config_mqtt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  parse_device_config(rcfuzz::text_of(data, size));
  rcfuzz::take_publish_count();
  rcfuzz::take_command_count();
  return 0;
}
