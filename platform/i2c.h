// The I2C bus, as the agent reaches it.
//
// On the board these are the Linux I2C character device calls (open, the
// I2C_SLAVE ioctl, plain read and write). On the simulated board the same
// calls reach an ADS1115 model whose input voltages tests set (sim_i2c.h).
// A descriptor is only ever used by one caller at a time: the caller
// serialises address selection and transfer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Opens the bus device at `path` (already under the path root) read-write.
// The descriptor, or -1 with errno set.
int i2c_bus_open(const std::string& path);

// Selects the 7-bit slave address for the following transfers on `fd`.
// 0, or -1 with errno set.
int i2c_bus_select(int fd, unsigned addr);

// One write / read transfer to / from the selected slave. The byte count
// moved, or -1 with errno set.
ssize_t i2c_bus_write(int fd, const void* data, std::size_t len);
ssize_t i2c_bus_read(int fd, void* buf, std::size_t len);

void i2c_bus_close(int fd);

// The Linux character device calls themselves (what the board build uses
// behind the calls above).
int i2c_linux_open(const std::string& path);
int i2c_linux_select(int fd, unsigned addr);
ssize_t i2c_linux_write(int fd, const void* data, std::size_t len);
ssize_t i2c_linux_read(int fd, void* buf, std::size_t len);
void i2c_linux_close(int fd);
