/*
 * Simulates an I2C bus: descriptors are opened and closed for real, while select, write and read
 * act on models in memory. One mutex-guarded object holds the address chosen per descriptor, the
 * ADS1115 state, the register devices and the recorded calls. A transfer goes to the address last
 * selected on its descriptor, so select comes first. No thread runs conversions; each transfer
 * that reaches the ADS1115 first brings its state up to date with the clock.
 */
#include "platform/sim_i2c.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/i2c.h"
#include "platform/settings.h"

namespace {

struct ads1115_model {
  bool present = true;
  std::uint8_t pointer = 0;
  std::uint16_t config = 0x8583;  // the chip's reset value
  std::uint16_t lo_thresh = 0x8000;
  std::uint16_t hi_thresh = 0x7FFF;
  std::int16_t conversion = 0;
  bool converting = false;
  // Computed from the inputs when a conversion starts; settle moves it to conversion once ready_ns
  // has passed.
  std::int16_t pending = 0;
  std::int64_t ready_ns = 0;
  std::array<double, 4> inputs{};
};

struct register_device {
  std::uint8_t pointer = 0;
  std::array<std::uint8_t, 256> regs{};
};

struct bus {
  std::mutex mu;
  std::map<int, unsigned> selected;  // fd -> address
  ads1115_model ads;
  std::map<unsigned, register_device> devices;
  std::vector<sim_i2c_call> calls;
  // Off unless a test asks: a running simulator would otherwise keep every
  // transfer of its whole life.
  bool recording = false;
};

bus& the_bus() {
  static bus b;
  return b;
}

// The caller holds b.mu. At the cap new calls are dropped and the earliest ones stay.
void record(bus& b, sim_i2c_call call) {
  if (b.recording && b.calls.size() < kSimI2cMaxRecorded) b.calls.push_back(std::move(call));
}

std::array<double, 4> current_inputs(const ads1115_model& ads) {
  const std::string file = settings_string("i2c", "sim_inputs_file");
  if (file.empty()) return ads.inputs;
  std::array<double, 4> v = ads.inputs;
  std::ifstream in(file);
  // A missing or short file leaves the remaining channels at the values set in the model: "1.5 2"
  // replaces just the first two.
  for (double& x : v) {
    double d = 0;
    if (!(in >> d)) break;
    x = d;
  }
  return v;
}

double full_scale(std::uint16_t config) {
  static constexpr double kScale[8] = {6.144, 4.096, 2.048, 1.024, 0.512, 0.256, 0.256, 0.256};
  return kScale[(config >> 9) & 7];
}

// The reset config 0x8583 has 4 in bits 7-5: 128 samples per second, so 7812500 ns.
std::int64_t sample_period_ns(std::uint16_t config) {
  static constexpr int kRate[8] = {8, 16, 32, 64, 128, 250, 475, 860};
  return 1000000000LL / kRate[(config >> 5) & 7];
}

// Bits 14-12 pick a pair of inputs or, from 4 up, a single input. The reset config 0x8583 selects
// input 0 minus input 1 at 2.048 V full scale: a difference of 1.024 V gives 16384, while 2.048 V
// gives 32768 and is clamped to 32767.
std::int16_t convert(const ads1115_model& ads, std::uint16_t config) {
  const auto in = current_inputs(ads);
  double v = 0;
  switch ((config >> 12) & 7) {
    case 0: v = in[0] - in[1]; break;
    case 1: v = in[0] - in[3]; break;
    case 2: v = in[1] - in[3]; break;
    case 3: v = in[2] - in[3]; break;
    default: v = in[((config >> 12) & 7) - 4]; break;
  }
  const double code = std::trunc(v / full_scale(config) * 32768.0);
  return static_cast<std::int16_t>(std::clamp(code, -32768.0, 32767.0));
}

// The chip converts in real time, whatever clock the agent reads.
std::int64_t chip_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Catches up with the time passed since the last access. The due result is latched first, because
// the continuous-mode restart overwrites pending; in single-shot mode the chip then stays idle
// until the next config write.
void settle(ads1115_model& ads) {
  if (ads.converting && chip_now_ns() >= ads.ready_ns) {
    ads.conversion = ads.pending;
    ads.converting = false;
  }
  // Continuous mode keeps converting.
  if (!ads.converting && (ads.config & 0x0100) == 0) {
    ads.pending = convert(ads, ads.config);
    ads.converting = true;
    ads.ready_ns = chip_now_ns() + sample_period_ns(ads.config);
  }
}

void ads_write(ads1115_model& ads, const std::uint8_t* d, std::size_t len) {
  // Latches a result that is already due before a new config replaces pending and ready_ns.
  settle(ads);
  ads.pointer = d[0] & 3;
  // A lone pointer byte just chooses the register for the next read.
  if (len < 3) return;
  const auto value = static_cast<std::uint16_t>((d[1] << 8) | d[2]);
  switch (ads.pointer) {
    case 1:
      // Bit 15 is a start command, not stored state: writing 0xC583 stores 0x4583 and starts a
      // single conversion of input 0.
      ads.config = static_cast<std::uint16_t>(value & 0x7FFF);
      if ((value & 0x8000) != 0 || (value & 0x0100) == 0) {
        ads.pending = convert(ads, ads.config);
        ads.converting = true;
        ads.ready_ns = chip_now_ns() + sample_period_ns(ads.config);
      }
      break;
    case 2: ads.lo_thresh = value; break;
    case 3: ads.hi_thresh = value; break;
    default: break;  // the conversion register is read-only
  }
}

void ads_read(ads1115_model& ads, std::uint8_t* out, std::size_t len) {
  settle(ads);
  std::uint16_t value = 0;
  switch (ads.pointer) {
    case 0: value = static_cast<std::uint16_t>(ads.conversion); break;
    // Bit 15 reads 0 while converting and 1 when idle, so callers can poll it for completion.
    case 1: value = static_cast<std::uint16_t>(ads.config | (ads.converting ? 0 : 0x8000)); break;
    case 2: value = ads.lo_thresh; break;
    default: value = ads.hi_thresh; break;
  }
  // High byte first; a read longer than two bytes repeats the same register.
  for (std::size_t i = 0; i < len; ++i) {
    out[i] = static_cast<std::uint8_t>(i % 2 == 0 ? value >> 8 : value & 0xFF);
  }
}

}  // namespace

void sim_i2c_reset() {
  bus& b = the_bus();
  std::lock_guard<std::mutex> lock(b.mu);
  b.selected.clear();
  b.ads = ads1115_model{};
  b.devices.clear();
  b.calls.clear();
  b.recording = false;
}

void sim_i2c_set_ads1115_input(int ch, double volts) {
  bus& b = the_bus();
  std::lock_guard<std::mutex> lock(b.mu);
  if (ch >= 0 && ch < 4) b.ads.inputs[static_cast<std::size_t>(ch)] = volts;
}

void sim_i2c_set_ads1115_present(bool present) {
  bus& b = the_bus();
  std::lock_guard<std::mutex> lock(b.mu);
  b.ads.present = present;
}

void sim_i2c_add_register_device(unsigned addr) {
  bus& b = the_bus();
  std::lock_guard<std::mutex> lock(b.mu);
  // Creates the device with zeroed registers; one already there keeps its contents.
  b.devices[addr];
}

std::vector<sim_i2c_call> sim_i2c_calls() {
  bus& b = the_bus();
  std::lock_guard<std::mutex> lock(b.mu);
  return b.calls;
}

int i2c_bus_open(const std::string& path) {
  return i2c_linux_open(path);
}

int i2c_bus_select(int fd, unsigned addr) {
  bus& b = the_bus();
  std::lock_guard<std::mutex> lock(b.mu);
  if (::fcntl(fd, F_GETFD) < 0) return -1;  // errno EBADF, as the ioctl would
  if (addr > 0x7F) {
    errno = EINVAL;
    return -1;
  }
  b.selected[fd] = addr;
  record(b, {"select", addr, {}});
  return 0;
}

ssize_t i2c_bus_write(int fd, const void* data, std::size_t len) {
  bus& b = the_bus();
  std::lock_guard<std::mutex> lock(b.mu);
  const auto it = b.selected.find(fd);
  const unsigned addr = it != b.selected.end() ? it->second : 0;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  record(b, {"write", addr, std::vector<std::uint8_t>(bytes, bytes + len)});
  // An empty write succeeds whether or not a device answers, and has no bytes[0] to use below.
  if (len == 0) return 0;
  if (addr == kSimAds1115Addr && b.ads.present) {
    ads_write(b.ads, bytes, len);
    return static_cast<ssize_t>(len);
  }
  if (auto dev = b.devices.find(addr); dev != b.devices.end()) {
    dev->second.pointer = bytes[0];
    // The 8-bit pointer wraps: {0xFF, 1, 2} writes register 0xFF, then 0x00.
    for (std::size_t i = 1; i < len; ++i) dev->second.regs[dev->second.pointer++] = bytes[i];
    return static_cast<ssize_t>(len);
  }
  errno = ENXIO;
  return -1;
}

ssize_t i2c_bus_read(int fd, void* buf, std::size_t len) {
  bus& b = the_bus();
  std::lock_guard<std::mutex> lock(b.mu);
  const auto it = b.selected.find(fd);
  const unsigned addr = it != b.selected.end() ? it->second : 0;
  auto* out = static_cast<std::uint8_t*>(buf);
  if (addr == kSimAds1115Addr && b.ads.present) {
    ads_read(b.ads, out, len);
  } else if (auto dev = b.devices.find(addr); dev != b.devices.end()) {
    for (std::size_t i = 0; i < len; ++i) out[i] = dev->second.regs[dev->second.pointer++];
  } else {
    record(b, {"read", addr, {}});
    errno = ENXIO;
    return -1;
  }
  record(b, {"read", addr, std::vector<std::uint8_t>(out, out + len)});
  return static_cast<ssize_t>(len);
}

void i2c_bus_close(int fd) {
  bus& b = the_bus();
  {
    std::lock_guard<std::mutex> lock(b.mu);
    // Erased before the close: once closed, the number can be reused at once, and a later erase
    // could remove the new owner's selection.
    b.selected.erase(fd);
  }
  i2c_linux_close(fd);
}

void sim_i2c_record(bool on) {
  bus& b = the_bus();
  std::lock_guard<std::mutex> lock(b.mu);
  b.recording = on;
}
