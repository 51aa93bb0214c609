/*
 * Serves control time and sleeps from the monotonic clock or a hand-moved counter, as one atomic
 * flag selects on each call.
 */
#include "control/control_clock.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/clock.h"

namespace {

std::atomic<bool> s_manual{false};
std::atomic<std::int64_t> s_manual_ms{0};

std::mutex s_sleeper_mutex;
std::function<void(int)> s_sleeper;  // guarded by s_sleeper_mutex

}  // namespace

std::int64_t control_now_ms() {
  return s_manual.load() ? s_manual_ms.load() : clock_mono_ms();
}

void control_sleep_ms(int ms) {
  if (!s_manual.load()) {
    delay_ms(ms);
    return;
  }
  // Copied under the lock but called outside it, since the sleeper may itself sleep or replace the
  // sleeper, and this mutex is not recursive.
  std::function<void(int)> sleeper;
  {
    std::lock_guard<std::mutex> lock(s_sleeper_mutex);
    sleeper = s_sleeper;
  }
  if (sleeper) {
    sleeper(ms);
  } else if (ms > 0) {
    s_manual_ms += ms;
  }
}

bool control_clock_is_manual() {
  return s_manual.load();
}

void control_clock_manual(std::int64_t start_ms) {
  // Time first, then the flag: a thread that sees manual mode must not read the previous counter.
  s_manual_ms = start_ms;
  s_manual = true;
}

void control_clock_set(std::int64_t ms) {
  s_manual_ms = ms;
}

void control_clock_advance(std::int64_t ms) {
  s_manual_ms += ms;
}

void control_clock_on_sleep(std::function<void(int)> sleeper) {
  std::lock_guard<std::mutex> lock(s_sleeper_mutex);
  s_sleeper = std::move(sleeper);
}

void control_clock_real() {
  s_manual = false;
  // control_clock_manual keeps an installed sleeper, so it is dropped here.
  control_clock_on_sleep({});
}
