// Board sensors: the I2C bus, the ADS1115 analogue inputs and the SoC
// temperature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Start-up row 7: 0 bus open, 1 failure.
int hardware_iic_init();

// Voltage at input AIN<ch> in volts; -1 for an invalid channel, 0 when the
// conversion cannot be read. Any thread: one conversion (configure, wait,
// read) at a time, the bus lock held for each transfer.
float ads1115_read_channel(int ch);

// Refreshes the temperature text: 0 refreshed, 1 thermal file not readable.
int heat_tem();

// The last temperature text read by heat_tem. Any thread.
std::string temperature_text();

// Board paths and fixed values of the bus.
inline constexpr const char* kBootEnvFile = "/boot/orangepiEnv.txt";
inline constexpr const char* kI2cOverlay = "i2c2-m1";
inline constexpr const char* kI2cBusDevice = "/dev/i2c-2";
inline constexpr const char* kThermalFile = "/sys/class/thermal/thermal_zone0/temp";
inline constexpr std::uint8_t kAds1115Addr = 0x48;

// Makes sure the bus overlay is listed in the boot configuration: 0 the file
// was changed (a reboot is due), 10 nothing to change, 1 failure. Main
// thread (start-up).
int hardware_iic_config();

// Register write: the register number followed by `len` data bytes, in one
// transfer. 0 written, 1 failure. Any thread (serialised on the bus lock).
int hardware_iic_write(std::uint8_t addr, std::uint8_t reg, const std::uint8_t* data,
                       std::size_t len);

// Register read: selects `reg`, then reads `size` bytes into `buf`. 0 read,
// 1 failure. Any thread (serialised on the bus lock).
int hardware_iic_read(std::uint8_t addr, std::uint8_t reg, std::uint8_t* buf, std::size_t size);
