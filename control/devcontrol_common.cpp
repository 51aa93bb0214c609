// Control commands (messages 3 and 4), the safety stop and the 5 ms
// housekeeping tick.
#include "control/devcontrol_common.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <shared_mutex>

#include "control/blind_crawl.h"
#include "control/device_tables.h"
#include "control/self_devicecontrol.h"
#include "control/tank_common.h"
#include "control/testing.h"
#include "control/verify_ticks.h"
#include "platform/clock.h"
#include "platform/gpio.h"
#include "platform/json.h"
#include "runtime/mylog.h"
#include "runtime/service_notify.h"
#include "runtime/tick_grid.h"

int g_devcontrol_exit_count = 0;
pi_mutex g_exit_count_mutex;
int g_device_delay_back_count = 0;

namespace {

// Silence after which the vehicle is parked, in 100 ms ticks.
constexpr int kExitCountLimit = 5;
// The longest a model's watchdog tick counts (0204: pin 6 stays on for
// 200 ticks after the last message).
constexpr int kWatchdogTickSpan = 200;
constexpr int kDelayBackCountMax = 5000;
constexpr std::int64_t kExitTickNs = 100'000'000;
// The most ticks one late wake of the watchdog applies: enough to reach
// every state the counters can be in.
constexpr std::int64_t kExitCatchUpMax = kWatchdogTickSpan + kExitCountLimit + 1;

// The last command, as message 3 or 4 gave it (type, mode, val; message 4:
// 0, pin, val).
std::mutex s_valt_mutex;
devcontrol_valt s_valt;

// The current model's pin record, looked up on first use.
pi_mutex s_gpio_control_mutex;
const gpio_config* s_gpio_control_config = nullptr;

// The safety stop's 100 ms ticks: they fall while the watchdog loop runs
// and self-control is off.
tick_grid s_exit_grid(kExitTickNs);
// Ticks already applied to g_devcontrol_exit_count; a reset of the counter
// forgets those that fell before it. Guarded by g_exit_count_mutex.
std::int64_t s_exit_ticks_seen = 0;
// Wakes the watchdog when what is due changes (a reset, self-control).
// Waits with g_exit_count_mutex.
std::condition_variable_any s_exit_cv;
std::uint64_t s_exit_wake_seq = 0;  // guarded by g_exit_count_mutex
// The watchdog sleeps with nothing due: only then does a reset have to wake
// it (otherwise it wakes at a due tick no later than the reset's). Saves a
// wake-up per command. Guarded by g_exit_count_mutex.
bool s_exit_idle = false;

// Housekeeping ticks already added to g_device_delay_back_count.
std::mutex s_delay_back_mutex;
std::int64_t s_delay_back_ticks_seen = 0;  // guarded by s_delay_back_mutex

// Set when the agent ends; control changes no output after the exit park.
std::atomic<bool> s_exiting{false};
// Message handlers run shared; the exit park takes it exclusively, so no
// command is half-way through while it parks, and none runs after.
std::shared_mutex s_command_gate;

bool read_int(const cJSON* object, const char* name, int& out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!cJSON_IsNumber(item)) return false;
  out = item->valueint;
  return true;
}

// The two objects both messages need.
bool control_objects(const cJSON* body, const cJSON*& pwm_ctrl, const cJSON*& pin_setctrl) {
  pwm_ctrl = cJSON_GetObjectItemCaseSensitive(body, "pwm_ctrl");
  pin_setctrl = cJSON_GetObjectItemCaseSensitive(body, "pin_setctrl");
  return cJSON_IsObject(pwm_ctrl) && cJSON_IsObject(pin_setctrl);
}

void valt_store(const devcontrol_valt& command) {
  std::lock_guard<std::mutex> lock(s_valt_mutex);
  s_valt = command;
}

// The safety stop has to come on time while every core is busy, but a
// thread of normal priority can wait several milliseconds for a core at each
// of its five ticks. The watchdog asks for a real-time priority: it runs for
// microseconds ten times a second, so it takes nothing noticeable from
// anyone. Without the right to (not root), it keeps the normal priority.
constexpr int kWatchdogPriority = 10;

void watchdog_priority_raise() {
  sched_param param{};
  param.sched_priority = kWatchdogPriority;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) my_zlog_warn("safety stop thread keeps the normal priority: %s", std::strerror(rc));
}

// Waits `ms` milliseconds; false when `stop` was requested meanwhile.
bool wait_ms(const std::stop_token& stop, int ms) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
  return !stop.stop_requested();
}

void delay_back_catch_up_locked() {
  const std::int64_t ticks = housekeeping_grid().ticks(clock_mono_ns());
  if (ticks <= s_delay_back_ticks_seen) return;
  const std::int64_t n = ticks - s_delay_back_ticks_seen;
  s_delay_back_ticks_seen = ticks;
  std::atomic_ref<int> back(g_device_delay_back_count);
  int current = back.load();
  while (
      !back.compare_exchange_weak(current, tick_saturating_add(current, n, kDelayBackCountMax))) {
  }
}

void exit_tick_locked();

// Applies the safety-stop ticks that fell since the last look. With
// g_exit_count_mutex held.
void exit_catch_up_locked(std::int64_t now_ns) {
  const std::int64_t ticks = s_exit_grid.ticks(now_ns);
  if (ticks <= s_exit_ticks_seen) return;
  const std::int64_t n = std::min(ticks - s_exit_ticks_seen, kExitCatchUpMax);
  s_exit_ticks_seen = ticks;
  for (std::int64_t i = 0; i < n; ++i) exit_tick_locked();
}

// The model's watchdog tick, if it has one.
watchdog_tick_routine model_watchdog_tick() {
  const devcontrol_config* cfg = devcontrol_config_find(g_device_type);
  return cfg == nullptr ? nullptr : cfg->watchdog_tick;
}

// The tick at which the watchdog next has something to do, -1 for none: a
// model with a watchdog tick (the 0204's pin 6) has it at every tick; every
// other model only has the stop when the silence reaches its limit. With
// g_exit_count_mutex held.
std::int64_t exit_next_due_tick_locked() {
  if (s_exiting.load()) return -1;
  if (model_watchdog_tick() != nullptr) return s_exit_ticks_seen + 1;
  if (g_devcontrol_exit_count < kExitCountLimit) {
    return s_exit_ticks_seen + (kExitCountLimit - g_devcontrol_exit_count);
  }
  return -1;
}

}  // namespace

void message_3(const cJSON* body) {
  const cJSON* pwm_ctrl = nullptr;
  const cJSON* pin_setctrl = nullptr;
  if (!control_objects(body, pwm_ctrl, pin_setctrl)) {
    my_zlog_warn("message 3 ignored: pwm_ctrl and pin_setctrl objects required");
    return;
  }
  devcontrol_valt command;
  if (!read_int(pwm_ctrl, "type", command.type) || !read_int(pwm_ctrl, "mode", command.mode) ||
      !read_int(pwm_ctrl, "val", command.val)) {
    my_zlog_warn("message 3 ignored: pwm_ctrl needs integer type, mode and val");
    return;
  }
  valt_store(command);
  blind_crawl_apply(g_device_type, command);
  device_walk_control(g_device_type, &command);
}

void message_4(const cJSON* body) {
  const cJSON* pwm_ctrl = nullptr;
  const cJSON* pin_setctrl = nullptr;
  if (!control_objects(body, pwm_ctrl, pin_setctrl)) {
    my_zlog_warn("message 4 ignored: pwm_ctrl and pin_setctrl objects required");
    return;
  }
  int pin = 0;
  int val = 0;
  if (!read_int(pin_setctrl, "pin", pin) || !read_int(pin_setctrl, "val", val)) {
    my_zlog_warn("message 4 ignored: pin_setctrl needs integer pin and val");
    return;
  }
  // Any positive level means on; zero and below pass as they are, so the
  // handlers that know only 0 and 1 ignore them.
  if (val > 0) val = 1;
  blind_crawl_apply_pin(g_device_type, pin, val);
  valt_store({0, pin, val});
  device_gpio_control(g_device_type, pin, val);
  if (g_device_type != 102) tank_shot_stop_control(g_device_type, pin, val);
}

void device_walk_control(int type, const devcontrol_valt* command) {
  const didrive_control_config* cfg = didrive_control_config_find(type);
  if (cfg == nullptr || cfg->drive == nullptr) {
    my_zlog_error("Error: Device walk control ID %d not found!", type);
    return;
  }
  if (command == nullptr) return;
  // The app sends 0..100; a negative value can only be a fault, and the
  // models would read it as full duty or as "keep the last pulse". It
  // releases the axis instead.
  devcontrol_valt c = *command;
  if (c.val < 0) c.val = 0;
  cfg->drive(&c);
}

void device_gpio_control(int type, int pin, int val) {
  const gpio_config* cfg = nullptr;
  {
    std::lock_guard<pi_mutex> lock(s_gpio_control_mutex);
    if (s_gpio_control_config == nullptr || s_gpio_control_config->id != type) {
      const gpio_config* found = gpio_config_find(type);
      if (found == nullptr) {
        // Never fall back to a record cached for another model: its
        // handlers would drive pins this model does not have.
        my_zlog_error("Error: Device gpio control ID %d not found!", type);
        return;
      }
      s_gpio_control_config = found;
      if (found->first_use != nullptr) {
        my_zlog_info("线程函数:%d", type);
        found->first_use();
      }
    }
    cfg = s_gpio_control_config;
  }
  if (cfg->pin_value != nullptr) cfg->pin_value(pin, val);
  if (cfg->pwm_value != nullptr) cfg->pwm_value(pin, val);
}

void device_stop(int type) {
  const devcontrol_config* cfg = devcontrol_config_find(type);
  if (cfg == nullptr) {
    my_zlog_error("Error: Device gpio stop is low ID %d not found!", type);
    return;
  }
  if (cfg->park != nullptr) cfg->park();
  if (cfg->output_default != nullptr) cfg->output_default();
  if (cfg->softpwm_default != nullptr) cfg->softpwm_default();
}

void device_end_close(int type) {
  const devcontrol_config* cfg = devcontrol_config_find(type);
  if (cfg == nullptr) {
    my_zlog_error("Error: Device pthread close  ID %d not found!", type);
    return;
  }
  if (cfg->close != nullptr) {
    my_zlog_info("Calling device_close for ID %d", type);
    cfg->close();
  }
}

void device_fast_read() {
  const devcontrol_config* cfg = devcontrol_config_find(g_device_type);
  if (cfg != nullptr && cfg->fast_tick != nullptr) cfg->fast_tick();
}

void device_serial_exit_run() {
  const device_serial_config* cfg = device_serial_config_find(g_device_type);
  if (cfg != nullptr && cfg->run != nullptr) cfg->run();
}

namespace {

void exit_tick_locked() {
  if (s_exiting.load()) return;  // parked for good
  ++g_devcontrol_exit_count;
  if (const watchdog_tick_routine tick = model_watchdog_tick()) tick(g_devcontrol_exit_count);
  if (g_devcontrol_exit_count == kExitCountLimit) {
    device_stop(g_device_type);
  } else if (g_devcontrol_exit_count > kExitCountLimit) {
    g_devcontrol_exit_count = kExitCountLimit;
  }
}

}  // namespace

void devcontrol_exit_tick() {
  std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
  exit_tick_locked();
}

void devcontrol_exit_count_set(int value) {
  std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
  // The ticks before the reset belong to the silence it ends.
  s_exit_ticks_seen = std::max(s_exit_ticks_seen, s_exit_grid.ticks(clock_mono_ns()));
  g_devcontrol_exit_count = value;
  if (s_exit_idle) {
    ++s_exit_wake_seq;
    s_exit_cv.notify_all();
  }
}

void devcontrol_exit_wake() {
  std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
  ++s_exit_wake_seq;
  s_exit_cv.notify_all();
}

void devcontrol_exit_clock_start() {
  s_exit_grid.start(clock_mono_ns());
}

void devcontrol_exit_clock_stop() {
  s_exit_grid.stop(clock_mono_ns());
}

void devcontrol_exit_catch_up() {
  std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
  exit_catch_up_locked(clock_mono_ns());
}

std::int64_t devcontrol_exit_next_due_ns() {
  std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
  const std::int64_t tick = exit_next_due_tick_locked();
  return tick < 0 ? -1 : s_exit_grid.tick_time_ns(tick);
}

void devcontrol_time_tick() {
  {
    std::lock_guard<std::mutex> lock(s_delay_back_mutex);
    delay_back_catch_up_locked();
    std::atomic_ref<int> back(g_device_delay_back_count);
    // Saturate without overwriting a reset to 0 made meanwhile by the turret.
    int current = back.load();
    while (!back.compare_exchange_weak(current, std::min(current + 1, kDelayBackCountMax))) {
    }
  }
  std::lock_guard<std::mutex> lock(g_verify_mutex);
  verify_count_catch_up_locked();
  g_verify_count = g_verify_count < kVerifyCountMax ? g_verify_count + 1 : kVerifyCountMax;
}

int devcontrol_delay_back_count() {
  std::lock_guard<std::mutex> lock(s_delay_back_mutex);
  delay_back_catch_up_locked();
  return std::atomic_ref<int>(g_device_delay_back_count).load();
}

void devcontrol_delay_back_reset() {
  std::lock_guard<std::mutex> lock(s_delay_back_mutex);
  delay_back_catch_up_locked();
  std::atomic_ref<int>(g_device_delay_back_count).store(0);
}

void devcontrol_exit_time_run(std::stop_token stop) {
  // The serial models' links start here first, at normal priority (the
  // positioning tag's loop stays on this thread).
  device_serial_exit_run();
  watchdog_priority_raise();
  std::unique_lock<pi_mutex> lock(g_exit_count_mutex);
  while (!stop.stop_requested()) {
    // Self-control mode suspends the safety stop; its clock runs on this
    // thread instead.
    if (get_self_control_index() != 0 && !s_exiting.load()) {
      exit_catch_up_locked(clock_mono_ns());
      s_exit_grid.stop(clock_mono_ns());
      lock.unlock();
      if (!wait_ms(stop, 20)) return;
      set_self_control_time_countfuntion();
      lock.lock();
      continue;
    }
    s_exit_grid.start(clock_mono_ns());
    exit_catch_up_locked(clock_mono_ns());
    service_watchdog_feed();  // a stalled loop gets the agent restarted
    // Sleep until the next tick at which something is due, or until a
    // reset or self-control changes what is due.
    const std::int64_t due_tick = exit_next_due_tick_locked();
    const std::int64_t due_ns = due_tick < 0 ? -1 : s_exit_grid.tick_time_ns(due_tick);
    const std::uint64_t seq = s_exit_wake_seq;
    const auto woken = [seq] { return s_exit_wake_seq != seq; };
    const std::int64_t feed_ms = service_watchdog_feed_ms();
    if (due_ns < 0 && feed_ms <= 0) {
      s_exit_idle = true;
      s_exit_cv.wait(lock, stop, woken);
      s_exit_idle = false;
    } else {
      std::int64_t wait_ns = due_ns < 0 ? feed_ms * 1000000 : due_ns - clock_mono_ns();
      if (feed_ms > 0) wait_ns = std::min(wait_ns, feed_ms * 1000000);
      // Idle but for the watchdog: a reset must still wake the loop at once.
      s_exit_idle = due_ns < 0;
      s_exit_cv.wait_until(
          lock, stop, std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait_ns), woken);
      s_exit_idle = false;
    }
  }
  s_exit_grid.stop(clock_mono_ns());
}

void devcontrol_time_calculation_run(std::stop_token stop) {
  housekeeping_grid().start(clock_mono_ns());
  const devcontrol_config* model = devcontrol_config_find(g_device_type);
  if (model != nullptr && model->fast_tick != nullptr) {
    // A model's fast work (the excavator's limit switch, which has no
    // interrupt) is done at every tick.
    const auto period = std::chrono::nanoseconds(kHousekeepingTickNs);
    auto next = std::chrono::steady_clock::now();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    do {
      device_fast_read();
      next += period;
    } while (!cv.wait_until(lock, stop, next, [] { return false; }) && !stop.stop_requested());
  } else {
    // The counters are worked out from the clock when read: nothing is due.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, stop, [] { return false; });
  }
  housekeeping_grid().stop(clock_mono_ns());
  // Whoever reads the counters directly after the loop sees every tick
  // that fell while it ran.
  devcontrol_delay_back_count();
  std::lock_guard<std::mutex> lock(g_verify_mutex);
  verify_count_catch_up_locked();
}

bool devcontrol_exiting() {
  return s_exiting.load();
}

void devcontrol_command_run(void (*handler)(const cJSON*), const cJSON* body) {
  // Checked before the lock too: no new reader holds off the exit park.
  if (handler == nullptr || s_exiting.load()) return;
  std::shared_lock<std::shared_mutex> gate(s_command_gate);
  if (s_exiting.load()) return;
  handler(body);
}

void devcontrol_exit_park() {
  s_exiting = true;
  std::unique_lock<std::shared_mutex> gate(s_command_gate);
  std::lock_guard<std::mutex> model(device_init_mutex());
  const int type = g_device_type;
  if (type == 0) return;
  // Everything that could move an output on its own ends first (the
  // self-control program, then the model's workers: ESC feed, idle
  // manoeuvre, turret recoil, pan-tilt task, actuator cycle), so the park is
  // the last word.
  self_control_close();
  device_end_close(type);
  const devcontrol_config* cfg = devcontrol_config_find(type);
  if (cfg == nullptr) return;
  std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
  if (cfg->exit_park != nullptr) {
    cfg->exit_park();
  } else if (cfg->park != nullptr) {
    cfg->park();
  }
  if (cfg->output_default != nullptr) cfg->output_default();
  if (cfg->softpwm_default != nullptr) cfg->softpwm_default();
}

void* thread_exit_time(void*) {
  devcontrol_exit_time_run(std::stop_token{});
  return nullptr;
}

void* thread_time_calculation(void*) {
  devcontrol_time_calculation_run(std::stop_token{});
  return nullptr;
}

void devcontrol_reset_state() {
  std::size_t resets = 0;
  const device_reset_config* rows = device_reset_configs(resets);
  // The models' own workers first: they read the state reset below.
  for (std::size_t i = 0; i < resets; ++i) {
    if (rows[i].reset != nullptr) rows[i].reset();
  }
  {
    std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
    g_devcontrol_exit_count = 0;
    s_exit_ticks_seen = std::max(s_exit_ticks_seen, s_exit_grid.ticks(clock_mono_ns()));
  }
  s_exiting = false;
  valt_store({});
  {
    std::lock_guard<pi_mutex> lock(s_gpio_control_mutex);
    s_gpio_control_config = nullptr;
  }
  devcontrol_delay_back_reset();
  for (std::size_t i = 0; i < resets; ++i) {
    if (rows[i].reset_late != nullptr) rows[i].reset_late();
  }
  g_device_type = 0;
  g_gpiocount = 0;
  g_gpio_softpwmcount = 0;
  g_gpio_inputcount = 0;
}
