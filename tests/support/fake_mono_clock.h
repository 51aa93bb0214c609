// A monotonic clock the test moves by hand (platform/clock.h's source).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace rctest {

// While it lives, clock_mono_ns and clock_mono_ms read its time, which
// moves only when the test moves it. One at a time.
class fake_mono_clock {
 public:
  explicit fake_mono_clock(std::int64_t start_ns = 1'000'000'000'000) {
    now().store(start_ns);
    clock_mono_set_source([] { return now().load(); });
  }
  ~fake_mono_clock() { clock_mono_set_source(nullptr); }
  fake_mono_clock(const fake_mono_clock&) = delete;
  fake_mono_clock& operator=(const fake_mono_clock&) = delete;

  std::int64_t ns() const { return now().load(); }
  void set_ns(std::int64_t t) { now().store(t); }
  void advance_ms(double ms) { now() += static_cast<std::int64_t>(ms * 1e6); }

 private:
  static std::atomic<std::int64_t>& now() {
    static std::atomic<std::int64_t> t{0};
    return t;
  }
};

}  // namespace rctest
