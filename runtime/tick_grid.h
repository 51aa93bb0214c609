// Fixed-period counters computed from the monotonic clock.
//
// The housekeeping counters count ticks of a fixed period (5 ms, 100 ms)
// since an event. Instead of a thread waking at every tick to add one, a
// grid knows where its ticks fall (start + k * period while it runs) and a
// reader works out how many ticks have passed since it last looked. A
// thread only has to wake when something is due at a tick.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>

class tick_grid {
 public:
  explicit tick_grid(std::int64_t period_ns) : period_ns_(period_ns) {}

  std::int64_t period_ns() const { return period_ns_; }

  // Ticks start falling at now + period, now + 2 period... Ticks counted by
  // an earlier run stay counted. Starting a running grid changes nothing.
  void start(std::int64_t now_ns);
  // Ticks stop falling; those up to now stay counted.
  void stop(std::int64_t now_ns);
  bool running() const;

  // Ticks that fell so far, over every run. Never goes back.
  std::int64_t ticks(std::int64_t now_ns) const;
  // Monotonic time at which tick number `tick` falls; 0 for a tick already
  // counted by an earlier run, -1 when the grid is stopped and the tick
  // is still to come.
  std::int64_t tick_time_ns(std::int64_t tick) const;

 private:
  std::int64_t ticks_locked(std::int64_t now_ns) const;

  const std::int64_t period_ns_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::int64_t origin_ns_ = 0;
  // Ticks counted by the runs before the current one.
  std::int64_t ticks_before_ = 0;
};

// `value` advanced by `ticks` ticks, one at a time, each saturating at
// `max`.
inline int tick_saturating_add(int value, std::int64_t ticks, int max) {
  if (ticks <= 0) return value;
  return static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(value) + ticks, max));
}
