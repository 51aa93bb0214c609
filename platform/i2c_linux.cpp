/*
 * Carries the bus calls straight to the Linux character device, leaving errno as the failing
 * system call set it.
 */
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/i2c.h"

int i2c_linux_open(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

int i2c_linux_select(int fd, unsigned addr) {
  return ::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(addr)) < 0 ? -1 : 0;
}

// Only an interrupted call that moved nothing is repeated; a short count goes back to the caller.
ssize_t i2c_linux_write(int fd, const void* data, std::size_t len) {
  ssize_t n = -1;
  do {
    n = ::write(fd, data, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t i2c_linux_read(int fd, void* buf, std::size_t len) {
  ssize_t n = -1;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// A negative descriptor is ignored, so the result of a failed open may be passed.
void i2c_linux_close(int fd) {
  if (fd >= 0) ::close(fd);
}
