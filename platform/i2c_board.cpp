// The board: the bus calls are the Linux character device calls.
#include "platform/i2c.h"

int i2c_bus_open(const std::string& path) {
  return i2c_linux_open(path);
}
int i2c_bus_select(int fd, unsigned addr) {
  return i2c_linux_select(fd, addr);
}
ssize_t i2c_bus_write(int fd, const void* data, std::size_t len) {
  return i2c_linux_write(fd, data, len);
}
ssize_t i2c_bus_read(int fd, void* buf, std::size_t len) {
  return i2c_linux_read(fd, buf, len);
}
void i2c_bus_close(int fd) {
  i2c_linux_close(fd);
}
