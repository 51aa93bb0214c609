/*
 * Every delay is converted to nanoseconds and passed to one sleep helper. Both monotonic readings
 * go through clock_mono_ns, so an installed source changes clock_mono_ms as well.
 */
#include "platform/clock.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

void sleep_ns(long long total_ns) {
  if (total_ns <= 0) return;
  timespec req{};
  // nanosleep rejects a tv_nsec of a full second or more, hence the split: 1500 ms arrives as
  // 1500000000 and becomes 1 s plus 500000000 ns.
  req.tv_sec = static_cast<time_t>(total_ns / 1000000000LL);
  req.tv_nsec = static_cast<long>(total_ns % 1000000000LL);
  // Resume after a signal so callers get the full delay they asked for.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

std::atomic<std::int64_t (*)()> s_mono_source{nullptr};

}  // namespace

void clock_mono_set_source(std::int64_t (*now_ns)()) {
  s_mono_source.store(now_ns, std::memory_order_release);
}

void delay_ms(int ms) {
  // Widened before multiplying: 3000 ms is already 3000000000 ns, more than a 32-bit int holds.
  sleep_ns(static_cast<long long>(ms) * 1000000LL);
}
void delay_s(int s) {
  sleep_ns(static_cast<long long>(s) * 1000000000LL);
}
void delay_us(int us) {
  sleep_ns(static_cast<long long>(us) * 1000LL);
}

long long get_current_time_millis() {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) {
    std::perror("gettimeofday error");
    return -1;
  }
  return static_cast<long long>(tv.tv_sec) * 1000LL + tv.tv_usec / 1000;
}

std::int64_t clock_mono_ns() {
  if (auto* source = s_mono_source.load(std::memory_order_acquire)) return source();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::int64_t clock_mono_ms() {
  return clock_mono_ns() / 1000000LL;
}
