// Serial ports of the serial models (chassis controller, arm servo
// controller, positioning module): opening, line settings, whole writes and
// reads bounded by a loop turn.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "platform/unique_fd.h"

// Longest device path a link keeps; longer settings are cut.
inline constexpr std::size_t kSerialPathMax = 63;

// The device path of the serial models, as the board names it: the setting
// serial.device, cut to kSerialPathMax characters. Any thread.
std::string serial_device_board_path();

// Where `board_path` is opened: an absolute board path goes under the path
// root; anything else is used as it is.
std::string serial_device_open_path(const std::string& board_path);

// Which step of serial_port_open failed.
enum class serial_open_step { none, open, getattr, setattr };

struct serial_open_result {
  unique_fd fd;  // valid when step is none
  serial_open_step step = serial_open_step::none;
  int error = 0;  // errno of the failed step
};

// Opens `path` read-write without becoming its controlling terminal, makes
// reads blocking, and sets the line: `baud`, 8 data bits, no parity, one
// stop bit, raw input and output (binary frames pass unchanged), receiver
// on, modem lines ignored, no flow control, reads return as soon as one byte
// is there. Flushes both directions. Any thread.
serial_open_result serial_port_open(const std::string& path, speed_t baud);

// One serial model's port: the open descriptor, the board path it was last
// opened as, and 1 while it is open.
struct serial_record {
  unique_fd fd;
  std::string device;
  int open = 0;
};

// Closes `link`'s port and opens `board_path` (see serial_device_open_path)
// at `baud` in its place. On success the port is in `link`; the result's
// step and error tell what failed otherwise.
serial_open_result serial_record_open(serial_record& link, const std::string& board_path,
                                      speed_t baud);

// Reports a failed serial_port_open of `device` (the board path) on stderr,
// one line naming the failed step. False when `r` failed, true when it did
// not (and nothing is written).
bool serial_open_report(const serial_open_result& r, const std::string& device);

// Outcome of a whole write.
enum class serial_write_result { ok, would_block, failed };

// Writes all of `data`, continuing after partial writes and retrying when
// interrupted. On failure errno tells why.
serial_write_result serial_write_all(int fd, std::span<const std::uint8_t> data);

// One loop turn of a link: waits `period_ms` (or until `stop` is requested),
// then reads at most buf.size() bytes of what arrived meanwhile without
// waiting any longer. A turn therefore always lasts the period: silence of
// the far end counts in real time, and a frame that started during the turn
// has had the turn to arrive whole. Returns the bytes read, 0 when nothing
// arrived, -1 on a read error or a hung-up line (errno set).
long serial_read_turn(int fd, std::span<std::uint8_t> buf, int period_ms,
                      const std::stop_token& stop);

// Waits `ms` milliseconds; false when `stop` was requested meanwhile.
bool serial_wait_ms(const std::stop_token& stop, int ms);

// [test seam] How a link waits between two attempts to open its port:
// returns false to give up at once. The links use serial_wait_ms; tests
// count instead.
using serial_retry_wait = std::function<bool(int ms)>;
