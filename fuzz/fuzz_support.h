// What every fuzz target shares: the agent's code set up once per process
// in a temporary root, with the simulated board, every service host empty,
// the outbox captured and dropped and no tool ever run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rcfuzz {

// Sets the process up on the first call (later calls do nothing): the path
// root is a fresh temporary directory (removed at exit), the log lives in
// it, the device has a number without a model, the routes are registered.
void setup_once();

// The temporary root.
const std::string& root();

// Publishes the agent made since the last call (they are dropped, only
// counted).
std::size_t take_publish_count();

// How many tool runs the agent asked for since the last call; none of them
// ran.
std::size_t take_command_count();

// Opens a pseudo-terminal whose other end stands at the serial models'
// device path under the root (so frames really get written), once. The
// master's descriptor, or -1.
int serial_pty();
// Reads and drops what the agent wrote to the serial port so far; the byte
// count.
std::size_t serial_drain();
// Reads what the agent wrote to the serial port so far.
std::string serial_take();

// Hands `payload` to the MQTT receive callback as a message on the
// device's command topic, as the broker client does.
void deliver_envelope(std::string payload);

// The input as text.
inline std::string text_of(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace rcfuzz
