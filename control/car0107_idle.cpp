// The 0107 idle monitor: an ESC that sees neutral for a long time may fall
// asleep, so after five minutes without control the car makes a short
// reverse-forward-brake manoeuvre to keep it awake.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "control/car0107_control.h"
#include "control/car0107_internal.h"
#include "control/testing.h"
#include "platform/clock.h"
#include "runtime/mylog.h"
#include "runtime/thread_pool.h"

namespace {

constexpr int kIdleMinutes = 5;
constexpr std::int64_t kIdleMs = std::int64_t{kIdleMinutes} * 60 * 1000;
constexpr auto kCheckPeriod = std::chrono::seconds(10);

constexpr int kManeuverReverseUs = 1440;
constexpr int kManeuverForwardUs = 1560;
constexpr int kManeuverBrakeUs = 1100;
constexpr int kManeuverDriveMs = 600;
constexpr int kManeuverPauseMs = 150;
constexpr int kManeuverBrakeMs = 100;
constexpr int kManeuverSettleMs = 250;
constexpr int kNeutralUs = 1500;

// The 0107's idle monitor: its pool (start-up, the close routine) under
// `mutex`; the monitor thread reads `stop`.
struct idle_context {
  std::mutex mutex;
  thread_pool* pool = nullptr;  // guarded by mutex
  bool opened = false;          // guarded by mutex
  std::atomic<bool> stop{false};
  // The monitor's 10 s sleep, cut short by the close routine.
  std::mutex wait_mutex;
  std::condition_variable wait_cond;
};
idle_context s_idle_ctx;

void idle_stop_set(bool stop) {
  {
    std::lock_guard<std::mutex> lock(s_idle_ctx.wait_mutex);
    s_idle_ctx.stop = stop;
  }
  s_idle_ctx.wait_cond.notify_all();
}

// True when the manoeuvre may go on: nobody has taken control meanwhile.
// Leaves the hardware mutex held in `lock` either way. When it gives way, the
// pulse the manoeuvre left on the ESC is ended as the manoeuvre would have
// ended it, unless the new control has already set another: a steering-only
// command must not leave the car creeping on.
bool maneuver_continue(std::unique_lock<std::mutex>& lock, const char* yield_message,
                       int held_state, int held_us) {
  lock.lock();
  if (car0107_control_source_locked() == 0) return true;
  my_zlog_info("%s", yield_message);
  if (car0107_esc_holding_locked(held_state, held_us)) {
    if (held_state == 1) {
      car0107_esc_brake_locked();
    } else {
      car0107_esc_hold_locked(0, kNeutralUs, 0);
    }
    lock.unlock();
    car0107_esc_thread_wake();
    lock.lock();
  }
  return false;
}

}  // namespace

void car0107_idle_startup(int type) {
  if (type != 107) return;
  {
    std::lock_guard<std::mutex> lock(s_idle_ctx.mutex);
    if (!clock_is_stepped()) {
      if (!s_idle_ctx.opened) {
        s_idle_ctx.pool = thread_pool_init(1, 1, "car0107_idle");
        if (s_idle_ctx.pool == nullptr) {
          my_zlog_error("car0107 idle thread pool init failed");
          return;
        }
        s_idle_ctx.opened = true;
        my_zlog_info("car0107 idle monitor thread pool opened");
      }
      idle_stop_set(false);
      if (thread_pool_add_task(s_idle_ctx.pool, car0107_idle_monitor_task, nullptr) != 0) {
        my_zlog_error("car0107 idle monitor task submit failed");
      }
    } else {
      idle_stop_set(false);
    }
    car0107_notify_control_activity();
  }
  my_zlog_info("car0107 idle monitor enabled: wakeup maneuver every %dmin when idle", kIdleMinutes);
}

void car0107_idle_monitor_task(void*) {
  my_zlog_info("car0107 idle monitor task start");
  for (;;) {
    if (s_idle_ctx.stop.load()) break;
    {
      std::unique_lock<std::mutex> lock(s_idle_ctx.wait_mutex);
      s_idle_ctx.wait_cond.wait_for(lock, kCheckPeriod, [] { return s_idle_ctx.stop.load(); });
    }
    if (s_idle_ctx.stop.load() || g_device_type != 107) break;
    car0107_idle_check();
  }
  my_zlog_info("car0107 idle monitor task exit");
}

void car0107_idle_check() {
  const std::int64_t last = car0107_last_control_ms();
  if (last <= 0 || clock_mono_ms() - last < kIdleMs || car0107_esc_is_active()) return;
  my_zlog_info("car0107 idle %dmin: wakeup maneuver (reverse->forward->brake)", kIdleMinutes);
  car0107_idle_wakeup_maneuver();
  car0107_notify_control_activity();
}

void car0107_idle_wakeup_maneuver() {
  car0107_esc_thread_start();
  std::unique_lock<std::mutex> lock(car0107_hw_mutex());
  car0107_maneuver_begin_locked(kManeuverReverseUs);
  lock.unlock();
  car0107_esc_thread_wake();
  my_zlog_info("car0107 idle maneuver: reverse %dus for %dms", kManeuverReverseUs,
               kManeuverDriveMs);
  clock_sleep_ms(kManeuverDriveMs);

  if (!maneuver_continue(lock, "car0107 idle maneuver: yield at neutral (control taken)", 2,
                         kManeuverReverseUs)) {
    return;
  }
  car0107_esc_hold_locked(0, kNeutralUs, 0);
  lock.unlock();
  car0107_esc_thread_wake();
  clock_sleep_ms(kManeuverPauseMs);

  if (!maneuver_continue(lock, "car0107 idle maneuver: yield before forward (control taken)", 0,
                         kNeutralUs)) {
    return;
  }
  car0107_esc_hold_locked(1, kManeuverForwardUs, 1);
  lock.unlock();
  car0107_esc_thread_wake();
  my_zlog_info("car0107 idle maneuver: forward %dus for %dms", kManeuverForwardUs,
               kManeuverDriveMs);
  clock_sleep_ms(kManeuverDriveMs);

  if (!maneuver_continue(lock, "car0107 idle maneuver: yield before brake (control taken)", 1,
                         kManeuverForwardUs)) {
    return;
  }
  car0107_esc_brake_locked();
  lock.unlock();
  car0107_esc_thread_wake();
  my_zlog_info("car0107 idle maneuver: forward brake %dus for %dms", kManeuverBrakeUs,
               kManeuverBrakeMs);
  clock_sleep_ms(kManeuverSettleMs);
}

void car0107_idle_thread_close() {
  {
    std::lock_guard<std::mutex> lock(s_idle_ctx.mutex);
    idle_stop_set(true);
    if (s_idle_ctx.pool != nullptr) thread_pool_destroy(s_idle_ctx.pool);
    s_idle_ctx.pool = nullptr;
    s_idle_ctx.opened = false;
  }
  car0107_esc_thread_close();
  my_zlog_info("car0107 idle monitor and ESC threads closed");
}

void car0107_reset() {
  {
    std::lock_guard<std::mutex> lock(s_idle_ctx.mutex);
    idle_stop_set(true);
    if (s_idle_ctx.pool != nullptr) thread_pool_destroy(s_idle_ctx.pool);
    s_idle_ctx.pool = nullptr;
    s_idle_ctx.opened = false;
  }
  car0107_esc_thread_close();
  car0107_esc_state_reset();
}
