// The 0102's pin-27 cycle: a small two-way motor on soft-PWM pins 5 and 7,
// homed once, then run through a fixed sequence each time pin 27 is
// triggered.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "control/car0102_control.h"
#include "control/testing.h"
#include "platform/clock.h"
#include "platform/gpio.h"
#include "runtime/mylog.h"
#include "runtime/thread_pool.h"

namespace {

constexpr int kDuty = 80;
constexpr int kPollMs = 10;
constexpr int kHomingSteps = 100;  // 1 s
constexpr int kCycleStepMs = 500;
constexpr std::int64_t kRetriggerMs = 1000;

enum phase : int { kNotStarted = 0, kReady = 1, kTriggered = 2, kRunning = 3 };

// The 0102's pin-27 actuator cycle. `mutex` guards everything but `stop`
// (the cycle worker, pin commands, start-up and the close routine); it is
// never held while sleeping.
struct pin27_context {
  std::mutex mutex;
  thread_pool* pool = nullptr;
  std::atomic<bool> stop{false};
  int phase = kNotStarted;
  bool homed = false;
  std::int64_t last_trigger_ms = 0;  // 0: none yet
};
pin27_context s_pin27_ctx;

void motor(int pin5, int pin7) {
  softPwmWrite(5, pin5);
  softPwmWrite(7, pin7);
}

// Sleeps `ms` in 10 ms steps; false as soon as the stop flag is set.
bool hold_ms(int ms) {
  for (int waited = 0; waited < ms; waited += kPollMs) {
    if (s_pin27_ctx.stop.load()) return false;
    clock_sleep_ms(kPollMs);
  }
  return !s_pin27_ctx.stop.load();
}

// Opens the pool and submits the task; caller holds the context mutex.
bool pool_open_locked() {
  if (clock_is_stepped()) return true;  // the test runs the task
  s_pin27_ctx.pool = thread_pool_init(1, 1, "car0102_pin27");
  if (s_pin27_ctx.pool == nullptr) {
    my_zlog_error("car0102 pin27 thread_pool_init failed");
    return false;
  }
  if (thread_pool_add_task(s_pin27_ctx.pool, car0102_pin27_task, nullptr) != 0) {
    my_zlog_error("car0102 pin27 thread_pool_add_task failed");
    thread_pool_destroy(s_pin27_ctx.pool);
    s_pin27_ctx.pool = nullptr;
    return false;
  }
  my_zlog_info("car0102 pin27 thread pool opened");
  return true;
}

// The cycle: one way, the other way, both on, both off, half a second each.
struct cycle_step {
  int pin5;
  int pin7;
};
constexpr cycle_step kCycle[] = {{0, kDuty}, {kDuty, 0}, {kDuty, kDuty}, {0, 0}};

}  // namespace

void car0102_pin27_task(void*) {
  motor(kDuty, 0);
  const bool homed = hold_ms(kHomingSteps * kPollMs);
  motor(0, 0);
  if (!homed) return;
  {
    std::lock_guard<std::mutex> lock(s_pin27_ctx.mutex);
    s_pin27_ctx.homed = true;
    if (s_pin27_ctx.phase == kNotStarted) s_pin27_ctx.phase = kReady;
  }
  for (;;) {
    if (s_pin27_ctx.stop.load()) return;
    bool run = false;
    {
      std::lock_guard<std::mutex> lock(s_pin27_ctx.mutex);
      if (s_pin27_ctx.phase == kTriggered) {
        s_pin27_ctx.phase = kRunning;
        run = true;
      }
    }
    if (run) {
      bool completed = true;
      for (const cycle_step& step : kCycle) {
        motor(step.pin5, step.pin7);
        if (!hold_ms(kCycleStepMs)) {
          completed = false;
          break;
        }
      }
      if (!completed) return;
      std::lock_guard<std::mutex> lock(s_pin27_ctx.mutex);
      s_pin27_ctx.phase = kReady;
    }
    clock_sleep_ms(kPollMs);
  }
}

void car0102_pin27_startup(int type) {
  if (type != 102) return;
  std::lock_guard<std::mutex> lock(s_pin27_ctx.mutex);
  if (s_pin27_ctx.pool != nullptr) return;
  s_pin27_ctx.stop = false;  // a closed cycle may start again
  if (!pool_open_locked()) my_zlog_error("car0102 pin27 startup failed");
}

void car0102_pin27_stop_control(int type, int pin, int val) {
  if (type != 102 || pin != 27 || val == 0) return;
  std::lock_guard<std::mutex> lock(s_pin27_ctx.mutex);
  if (s_pin27_ctx.stop.load() || !s_pin27_ctx.homed || s_pin27_ctx.phase != kReady) return;
  const std::int64_t now = clock_mono_ms();
  if (s_pin27_ctx.last_trigger_ms != 0 && now - s_pin27_ctx.last_trigger_ms < kRetriggerMs) {
    return;
  }
  s_pin27_ctx.phase = kTriggered;
  s_pin27_ctx.last_trigger_ms = now;
  if (s_pin27_ctx.pool == nullptr && !pool_open_locked()) {
    s_pin27_ctx.phase = kNotStarted;
    s_pin27_ctx.homed = false;
    s_pin27_ctx.last_trigger_ms = 0;
  }
}

void car0102_pin27_thread_close() {
  thread_pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_pin27_ctx.mutex);
    s_pin27_ctx.stop = true;
    pool = s_pin27_ctx.pool;
    s_pin27_ctx.pool = nullptr;
  }
  // The task ends within one 10 ms step; only then are the pins written, so
  // that no step of the task comes after the final zeros.
  if (pool != nullptr) thread_pool_destroy(pool);
  motor(0, 0);
  {
    std::lock_guard<std::mutex> lock(s_pin27_ctx.mutex);
    s_pin27_ctx.phase = kNotStarted;
    s_pin27_ctx.homed = false;
    s_pin27_ctx.last_trigger_ms = 0;
  }
  my_zlog_info("car0102 pin27 thread pool closed");
}

void car0102_pin27_reset() {
  thread_pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_pin27_ctx.mutex);
    s_pin27_ctx.stop = true;
    pool = s_pin27_ctx.pool;
    s_pin27_ctx.pool = nullptr;
  }
  if (pool != nullptr) thread_pool_destroy(pool);
  std::lock_guard<std::mutex> lock(s_pin27_ctx.mutex);
  s_pin27_ctx.stop = false;
  s_pin27_ctx.phase = kNotStarted;
  s_pin27_ctx.homed = false;
  s_pin27_ctx.last_trigger_ms = 0;
}

int car0102_pin27_phase() {
  std::lock_guard<std::mutex> lock(s_pin27_ctx.mutex);
  return s_pin27_ctx.phase;
}
