// Entry points of platform/ that only tests (and the fuzz targets and benchmarks)
// call. The agent itself never calls them. The simulated board, camera and
// I2C bus (sim_*.h) are stand-ins for tests as a whole and keep their own
// headers.
#pragma once

#include <cstdint>

// clock.h: where the clock's readings come from. The agent never installs a
// source; the fakes live in tests/support/fake_clock.h.
class clock_source {
 public:
  virtual ~clock_source() = default;
  virtual std::int64_t mono_ns() = 0;
  virtual long long wall_ms() = 0;
  virtual void sleep_ms(int ms) = 0;
  virtual bool stepped() const { return false; }
};

// Reads (and clock_sleep_ms waits) on `source` from now on; null
// restores the real clocks. `source` outlives its installation. delay_ms and
// the other plain sleeps stay real.
void clock_set_source(clock_source* source);
