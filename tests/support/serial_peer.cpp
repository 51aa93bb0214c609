#include "tests/support/serial_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace rctest {

serial_peer::serial_peer() {
  char name[256] = {};
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  master_.reset(master);
  slave_.reset(slave);
  device_ = name;
  // Raw from the start, so nothing the test sends before the agent sets the
  // line up is echoed back or translated.
  termios tio{};
  ::tcgetattr(slave_.get(), &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_.get(), TCSANOW, &tio);
  ::fcntl(master_.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_.get(), F_SETFD, FD_CLOEXEC);
}

serial_peer::~serial_peer() = default;

void serial_peer::link_as(const std::string& path) const {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(path).parent_path());
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_symlink(device_, path);
}

void serial_peer::send(const bytes& data) const {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("serial peer write failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

bytes serial_peer::read_exact(std::size_t count, int timeout_ms) const {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  bytes out;
  std::uint8_t buf[4096];
  while (out.size() < count && master_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) break;
    pollfd p{master_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const std::size_t want = std::min(sizeof buf, count - out.size());
    const ssize_t n = ::read(master_.get(), buf, want);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

bytes serial_peer::read_for(int ms) const {
  return read_exact(static_cast<std::size_t>(-1), ms);
}

bool serial_peer::wait_taken(int timeout_ms) const {
  // Written bytes reach the device's input queue through a kernel work item,
  // not at once: an empty queue right after a write may still be an unread
  // frame on its way. Empty at three looks 10 ms apart, it was read.
  int empty_looks = 0;
  return rctest::wait_until(
      [&] {
        int waiting = 0;
        const bool empty = slave_ && ::ioctl(slave_.get(), TIOCINQ, &waiting) == 0 && waiting == 0;
        empty_looks = empty ? empty_looks + 1 : 0;
        return empty_looks >= 3;
      },
      timeout_ms);
}

void serial_peer::drain() const {
  read_for(0);
  std::uint8_t buf[4096];
  for (;;) {
    pollfd p{master_.get(), POLLIN, 0};
    if (!master_ || ::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
    if (::read(master_.get(), buf, sizeof buf) <= 0) return;
  }
}

void serial_peer::hang_up() {
  slave_.reset();
  master_.reset();
}

std::string hex(const bytes& data) {
  std::string out;
  char b[4];
  for (std::uint8_t c : data) {
    std::snprintf(b, sizeof b, "%02X", c);
    if (!out.empty()) out += ' ';
    out += b;
  }
  return out;
}

}  // namespace rctest
