#include "control/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/paths.h"
#include "platform/settings.h"

std::string serial_device_board_path() {
  std::string path = settings_string("serial", "device");
  if (path.size() > kSerialPathMax) path.resize(kSerialPathMax);
  return path;
}

std::string serial_device_open_path(const std::string& board_path) {
  if (!board_path.empty() && board_path.front() == '/') return path_in_root(board_path);
  return board_path;
}

serial_open_result serial_port_open(const std::string& path, speed_t baud) {
  serial_open_result r;
  // Non-blocking only for the open itself: a port whose modem lines are
  // down must not hold it up.
  unique_fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    r.step = serial_open_step::open;
    r.error = errno;
    return r;
  }
  ::fcntl(fd.get(), F_SETFL, 0);

  termios tio{};
  // The current settings are read first, so that fields not changed below keep their values.
  if (::tcgetattr(fd.get(), &tio) != 0) {
    r.step = serial_open_step::getattr;
    // Copied before the return, because closing the descriptor on the way out may change errno.
    r.error = errno;
    return r;
  }
  ::cfsetispeed(&tio, baud);
  ::cfsetospeed(&tio, baud);
  // CSIZE masks a field of several bits, so it is cleared before CS8 is set.
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  // Leaving canonical mode also makes VMIN and VTIME below take effect; otherwise a read would
  // wait for a line end.
  tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
  // The frames are binary: no byte may be translated, stripped or eaten.
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP |
                                        INLCR | IGNCR | ICRNL);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
    r.step = serial_open_step::setattr;
    r.error = errno;
    return r;
  }
  ::tcflush(fd.get(), TCIOFLUSH);
  r.fd = std::move(fd);
  return r;
}

serial_open_result serial_record_open(serial_record& link, const std::string& board_path,
                                      speed_t baud) {
  // The old port is closed before the new open, so the same device is never held twice here. After
  // a failed open the link stays closed but already names the new path.
  link.fd.reset();
  link.open = 0;
  link.device = board_path;
  serial_open_result r = serial_port_open(serial_device_open_path(board_path), baud);
  if (r.step == serial_open_step::none) {
    // The descriptor moves into the link, so on success the returned result's own fd is empty.
    link.fd = std::move(r.fd);
    link.open = 1;
  }
  return r;
}

bool serial_open_report(const serial_open_result& r, const std::string& device) {
  switch (r.step) {
    case serial_open_step::none: return true;
    case serial_open_step::open:
      std::fprintf(stderr, "Error: Failed to open serial port %s - %s\n", device.c_str(),
                   std::strerror(r.error));
      break;
    case serial_open_step::getattr:
      std::fprintf(stderr, "Error: tcgetattr failed - %s\n", std::strerror(r.error));
      break;
    case serial_open_step::setattr:
      std::fprintf(stderr, "Error: tcsetattr failed - %s\n", std::strerror(r.error));
      break;
  }
  return false;
}

serial_write_result serial_write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  // If 4 of 10 bytes are taken, the next write offers the remaining 6 from offset 4. Empty data
  // returns ok without any write.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return serial_write_result::would_block;
      return serial_write_result::failed;
    }
    done += static_cast<std::size_t>(n);
  }
  return serial_write_result::ok;
}

bool serial_wait_ms(const std::stop_token& stop, int ms) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  // The predicate is always false, so a spurious wake-up cannot shorten the wait; only the
  // time-out or a stop request ends it.
  cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
  return !stop.stop_requested();
}

long serial_read_turn(int fd, std::span<std::uint8_t> buf, int period_ms,
                      const std::stop_token& stop) {
  if (!serial_wait_ms(stop, period_ms)) return 0;
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  // Ready without POLLIN means an error or hang-up with nothing to read. poll itself succeeded and
  // set no errno, so one is supplied for the caller.
  if ((p.revents & POLLIN) == 0) {
    errno = EIO;
    return -1;
  }
  ssize_t n = 0;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}
