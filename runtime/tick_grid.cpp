/*
 * Computes ticks from caller-supplied times under one mutex: the total of earlier runs plus whole
 * periods since the current origin.
 */
#include "runtime/tick_grid.h"

void tick_grid::start(std::int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  origin_ns_ = now_ns;
}

void tick_grid::stop(std::int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  // Must precede clearing running_, or this run's ticks would not be counted.
  ticks_before_ = ticks_locked(now_ns);
  running_ = false;
}

bool tick_grid::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::int64_t tick_grid::ticks(std::int64_t now_ns) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ticks_locked(now_ns);
}

std::int64_t tick_grid::ticks_locked(std::int64_t now_ns) const {
  if (!running_ || now_ns < origin_ns_) return ticks_before_;
  // With period 5, origin 100 and 3 earlier ticks, time 112 gives 3 + 12 / 5 = 5.
  return ticks_before_ + (now_ns - origin_ns_) / period_ns_;
}

std::int64_t tick_grid::tick_time_ns(std::int64_t tick) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tick <= ticks_before_) return 0;  // long past
  if (!running_) return -1;
  return origin_ns_ + (tick - ticks_before_) * period_ns_;
}
