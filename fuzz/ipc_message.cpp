// A local program's message on the command socket: the completeness check
// the server makes after every read, then the dispatch. The first byte says
// how long the data waited (0..255 x 4 ms, so stale motion commands occur).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "messaging/mqtt_verify.h"
#include "messaging/testing.h"
#include "runtime/unix_socket_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rcfuzz::setup_once();
  if (size == 0) return 0;
  mqtt_verify_reset();
  const std::int64_t waited_ms = static_cast<std::int64_t>(data[0]) * 4;
  const std::string text = rcfuzz::text_of(data + 1, size - 1);
  // The server reads at most 1024 bytes at a time and stops at a complete
  // envelope.
  std::string got;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min<std::size_t>(1024, text.size() - at);
    got.append(text, at, n);
    at += n;
    if (ipc_envelope_complete(got)) break;
  }
  ipc_message_handle(got, waited_ms);
  rcfuzz::take_publish_count();
  rcfuzz::take_command_count();
  return 0;
}
