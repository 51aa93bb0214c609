// The far end of a serial device: a pseudo-terminal whose other side the
// agent opens as its serial port. Tests play the controller on it, byte for
// byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace rctest {

using bytes = std::vector<std::uint8_t>;

class serial_peer {
 public:
  serial_peer();
  ~serial_peer();
  serial_peer(const serial_peer&) = delete;
  serial_peer& operator=(const serial_peer&) = delete;

  // The device the agent opens (/dev/pts/N).
  const std::string& device() const { return device_; }
  // Makes `path` a symbolic link to the device (replacing what is there).
  void link_as(const std::string& path) const;

  // Writes all of `data` to the agent.
  void send(const bytes& data) const;
  // Everything the agent wrote within `ms` milliseconds from now.
  bytes read_for(int ms) const;
  // Reads until `count` bytes arrived or `timeout_ms` passed; returns what
  // arrived.
  bytes read_exact(std::size_t count, int timeout_ms) const;
  // Waits until the agent has read everything sent to it (false after
  // `timeout_ms`): the next send then comes in a read of its own.
  bool wait_taken(int timeout_ms) const;
  // Discards what the agent wrote so far.
  void drain() const;
  // Hangs up: the agent's next write to the device fails.
  void hang_up();

 private:
  unique_fd master_;
  unique_fd slave_;
  std::string device_;
};

// "00 F1 FF" for {0x00, 0xF1, 0xFF}.
std::string hex(const bytes& data);

}  // namespace rctest
