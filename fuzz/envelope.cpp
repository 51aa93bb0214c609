// The MQTT envelope as a broker client hands it over: every routed type,
// with the verification gate on (RCFUZZ_GATE=1) or off (0).
#include <mosquitto.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "messaging/mqtt_infor_handle.h"
#include "messaging/mqtt_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  mqtt_verify_reset();
  VERIFIED_MODE = RCFUZZ_GATE != 0;
  std::string payload = rcfuzz::text_of(data, size);
  std::string topic = "app2dev/00000000000000";
  int slot = 0;
  mosquitto_message message{};
  message.topic = topic.data();
  message.payload = payload.data();
  message.payloadlen = static_cast<int>(payload.size());
  on_message(nullptr, &slot, &message);
  rcfuzz::take_publish_count();
  rcfuzz::take_command_count();
  return 0;
}
