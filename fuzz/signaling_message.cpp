// One text frame from the signaling server. Work the reader hands to the
// push loop runs before the next input; the stop afterwards drops the rest.
#include <glib.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "streaming/app_state.h"
#include "streaming/rtc_client.h"
#include "streaming/ws_signaling.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  static WebrtcPushApp app;
  static const bool started = [] {
    app.dev = "00000000000000";
    return rtc_client_start(&app) == 0;
  }();
  (void)started;
  ws_signaling_take_frame(&app, reinterpret_cast<const char*>(data), size);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ws_signaling_stop(&app);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  app_state_set_member_id(&app, std::nullopt);
  rcfuzz::take_publish_count();
  rcfuzz::take_command_count();
  return 0;
}
