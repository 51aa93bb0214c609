// The simulated board's I2C bus: what tests use to set the ADS1115 inputs
// and to look at the transfers.
//
// The bus device must exist as a file (tests create "<root>/dev/i2c-2"); it
// is opened for real, so a missing node fails like a missing bus. Transfers
// on it reach the models below instead of the file:
// - an ADS1115 at 0x48: pointer, config, conversion and threshold
//   registers; a single-shot conversion started by the config write is
//   ready after one sample period of the configured data rate, and converts
//   the input voltages with the configured multiplexer and gain (clamped to
//   the 16-bit range);
// - optional byte-register devices (256 registers, auto-increment) that
//   tests add at other addresses.
// Transfers to an address where no device answers fail with ENXIO.
//
// The ADS1115 inputs are the values tests set here; when the setting
// i2c.sim_inputs_file names a file, its first four numbers (AIN0..AIN3, in
// volts) are read at each conversion instead, so tests of the real binary
// can change them while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr unsigned kSimAds1115Addr = 0x48;

struct sim_i2c_call {
  std::string op;                   // "select", "write" or "read"
  unsigned addr;                    // the address selected at the time
  std::vector<std::uint8_t> bytes;  // written, or read back
};

// Forgets every device state, input, recorded call and selection; the
// ADS1115 is present again.
void sim_i2c_reset();

// Sets the voltage at ADS1115 input AIN<ch> (0..3).
void sim_i2c_set_ads1115_input(int ch, double volts);

// Takes the ADS1115 off the bus (transfers to it fail) or puts it back.
void sim_i2c_set_ads1115_present(bool present);

// Adds a byte-register device at `addr`.
void sim_i2c_add_register_device(unsigned addr);

// Starts or stops recording transfers (off after a reset, and in the
// simulator); at most kSimI2cMaxRecorded are kept.
inline constexpr std::size_t kSimI2cMaxRecorded = 100000;
void sim_i2c_record(bool on);

// The transfers recorded since the last reset.
std::vector<sim_i2c_call> sim_i2c_calls();
