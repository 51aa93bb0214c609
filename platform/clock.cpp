/*
 * Reads wall and monotonic time and sleeps, either through the system or through a replaceable
 * clock source held in one atomic pointer. The readers and clock_sleep_ms ask the source first and
 * use the system when none is installed; the delay functions bypass it and sleep for real.
 */
#include "platform/clock.h"
#include "platform/testing.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

void sleep_ns(long long total_ns) {
  if (total_ns <= 0) return;
  timespec req{};
  // nanosleep rejects a nanosecond part of a full second or more, so the total is split: 1500 ms
  // becomes 1 s and 500000000 ns.
  req.tv_sec = static_cast<time_t>(total_ns / 1000000000LL);
  req.tv_nsec = static_cast<long>(total_ns % 1000000000LL);
  // Resume after a signal so callers get the full delay they asked for.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

std::atomic<clock_source*> s_source{nullptr};

clock_source* source() {
  return s_source.load(std::memory_order_acquire);
}

long long real_wall_ms() {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) {
    std::perror("gettimeofday error");
    return -1;
  }
  return static_cast<long long>(tv.tv_sec) * 1000LL + tv.tv_usec / 1000;
}

}  // namespace

void clock_set_source(clock_source* s) {
  // Pairs with the acquire load in source(), so a thread that sees the pointer also sees the
  // source's set-up.
  s_source.store(s, std::memory_order_release);
}

void delay_ms(int ms) {
  sleep_ns(static_cast<long long>(ms) * 1000000LL);
}
void delay_s(int s) {
  sleep_ns(static_cast<long long>(s) * 1000000000LL);
}
void delay_us(int us) {
  sleep_ns(static_cast<long long>(us) * 1000LL);
}

long long get_current_time_millis() {
  if (auto* s = source()) return s->wall_ms();
  return real_wall_ms();
}

long long clock_wall_s() {
  if (auto* s = source()) return s->wall_ms() / 1000;
  return static_cast<long long>(std::time(nullptr));
}

std::int64_t clock_mono_ns() {
  if (auto* s = source()) return s->mono_ns();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::int64_t clock_mono_ms() {
  return clock_mono_ns() / 1000000LL;
}

void clock_sleep_ms(int ms) {
  if (auto* s = source()) {
    s->sleep_ms(ms);
    return;
  }
  delay_ms(ms);
}

bool clock_is_stepped() {
  auto* s = source();
  return s != nullptr && s->stepped();
}
