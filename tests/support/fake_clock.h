// A clock the test moves by hand, installed as platform/clock.h's source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/testing.h"

namespace rctest {

// While it lives, the agent's monotonic clock (and, when asked, its wall
// clock) reads this clock's time, which moves only when the test moves it.
// clock_sleep_ms goes to the sleeper (by default: the time moves on by the
// sleep); delay_ms stays a real sleep. One at a time.
class fake_clock : public clock_source {
 public:
  static constexpr std::int64_t kDefaultStartNs = 1'000'000'000'000;

  // Fakes the monotonic clock from `mono_start_ns`; the wall clock stays real.
  explicit fake_clock(std::int64_t mono_start_ns = kDefaultStartNs)
      : fake_mono_(true), fake_wall_(false), mono_ns_(mono_start_ns) {
    install();
  }
  // Fakes the wall clock only, from `wall_start_s`; the monotonic clock
  // stays real.
  struct wall_only {
    long long start_s;
  };
  explicit fake_clock(wall_only wall)
      : fake_mono_(false), fake_wall_(true), wall_ms_(wall.start_s * 1000) {
    install();
  }

  ~fake_clock() override {
    clock_set_source(nullptr);
    active_ref().store(nullptr);
  }
  fake_clock(const fake_clock&) = delete;
  fake_clock& operator=(const fake_clock&) = delete;

  // The fake installed now (null when none).
  static fake_clock* active() { return active_ref().load(); }

  std::int64_t ns() const { return mono_ns_.load(); }
  std::int64_t ms() const { return mono_ns_.load() / 1'000'000; }
  void set_ns(std::int64_t t) { mono_ns_.store(t); }
  void set_ms(std::int64_t t) { mono_ns_.store(t * 1'000'000); }
  void set_wall_s(long long s) { wall_ms_.store(s * 1000); }
  // Moves the monotonic time (and a faked wall clock) on by `ms`.
  void advance_ms(double ms) {
    mono_ns_ += static_cast<std::int64_t>(ms * 1e6);
    wall_ms_ += static_cast<long long>(ms);
  }

  // What clock_sleep_ms does from now on; empty: the time moves on by the
  // sleep.
  void on_sleep(std::function<void(int ms)> sleeper) {
    std::lock_guard<std::mutex> lock(sleeper_mutex_);
    sleeper_ = std::move(sleeper);
  }
  // Stepped: the agent's own periodic workers are not started, the test
  // runs their steps (clock_is_stepped).
  void set_stepped(bool stepped) { stepped_.store(stepped); }

  std::int64_t mono_ns() override {
    if (fake_mono_) return mono_ns_.load();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  long long wall_ms() override {
    if (fake_wall_) return wall_ms_.load();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_ms(int ms) override {
    std::function<void(int)> sleeper;
    {
      std::lock_guard<std::mutex> lock(sleeper_mutex_);
      sleeper = sleeper_;
    }
    if (sleeper) {
      sleeper(ms);
    } else if (ms > 0) {
      advance_ms(ms);
    }
  }
  bool stepped() const override { return stepped_.load(); }

 private:
  void install() {
    active_ref().store(this);
    clock_set_source(this);
  }
  static std::atomic<fake_clock*>& active_ref() {
    static std::atomic<fake_clock*> a{nullptr};
    return a;
  }

  const bool fake_mono_;
  const bool fake_wall_;
  std::atomic<std::int64_t> mono_ns_{0};
  std::atomic<long long> wall_ms_{0};
  std::atomic<bool> stepped_{false};
  std::mutex sleeper_mutex_;
  std::function<void(int)> sleeper_;
};

}  // namespace rctest
