// Self-control mode: the action table, the run order, the background task
// that plays them and the hand-back to live control.
#include "control/self_devicecontrol.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/testing.h"
#include "identity/device_identity.h"
#include "platform/json.h"
#include "runtime/mylog.h"
#include "runtime/outbox.h"
#include "runtime/thread_pool.h"

namespace {

constexpr int kActionSlots = 100;
constexpr int kActionEntries = 100;
constexpr int kRunSteps = 100;
constexpr int kTickMs = 20;
constexpr int kTickCountMax = 30001;
constexpr int kIdleWaitMs = 100;
// A replayed entry whose speed is above this is a drive value, else a pin
// level.
constexpr int kDriveSpeedAbove = 2;

struct automatic_action {
  std::array<int, kActionEntries> combination{};
  std::array<int, kActionEntries> speed{};
  int count = 0;
};

struct self_device_control_data {
  std::array<int, kRunSteps> id_run{};
  int last_step = 0;
  std::array<int, kRunSteps> run_cool{};
  std::array<int, kRunSteps> timed_run{};
};

// What the task waits on, and the run order it reads. The task is never
// joined, so it may still run while the process exits: these are never
// destroyed.
struct task_shared {
  std::condition_variable wake;  // ticks, clock resets, mode changes
  std::condition_variable done;  // the task dealt with all of them
  std::unique_ptr<self_device_control_data> data;
};
task_shared& shared() {
  static task_shared* const s = new task_shared;
  return *s;
}

// The self-control mode.
struct self_control_state {
  // The action table and the action id of the last definition; guarded by
  // `automatic_mutex` (2026 handlers write it, the task reads it).
  std::mutex automatic_mutex;
  std::array<automatic_action, kActionSlots> automatic_data{};
  int current_action_id = 0;
  // The run order (shared().data) and the pause between passes, under
  // `data_mutex` (2025 handlers, the task).
  std::mutex data_mutex;
  int self_control_interval = 0;
  // The mode switch, read without a lock.
  std::atomic<std::uint8_t> self_control_switch{0};
  // The mode's clock, and a sequence number of everything that should wake
  // the task (ticks, clock resets, mode changes), both under `time_mutex`
  // (the watchdog thread, handlers, the task).
  std::mutex time_mutex;
  int self_control_time_count = 0;
  std::uint64_t wake_seq = 0;
  std::uint64_t task_done_seq = 0;  // the last sequence number the task dealt with
  // The task's own state; the task holds `task_mutex` while it works.
  std::mutex task_mutex;
  int current_step = 0;
  bool status = false;
  // The task's pool and its run flag; `pool_mutex` guards the pool and
  // `thread_index` (handlers, the close routine, the reset).
  std::atomic<bool> selfcontrol_task_index{true};
  std::mutex pool_mutex;
  bool thread_index = false;
  thread_pool* self_devicecontrol_task = nullptr;
  // The one-time request for the programs (the heartbeat thread).
  std::atomic<bool> configuration_requested{false};
};
self_control_state s_self;

void wake_task() {
  {
    std::lock_guard<std::mutex> lock(s_self.time_mutex);
    ++s_self.wake_seq;
  }
  shared().wake.notify_all();
}

void time_count_reset() {
  {
    std::lock_guard<std::mutex> lock(s_self.time_mutex);
    s_self.self_control_time_count = 0;
    ++s_self.wake_seq;
  }
  shared().wake.notify_all();
}

void publish_reply(int message_type, cjson_ptr body) {
  const std::string payload = mqtt_envelope_print(std::move(body), message_type);
  if (!payload.empty()) outbox_publish_to_all(mqtt_topic_pure_number(), payload.c_str(), 0);
}

// The numbers of a JSON array, at most `limit` of them; false when an
// element is not a number.
bool int_array(const cJSON* array, int limit, std::vector<int>& out) {
  out.clear();
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) {
    if (static_cast<int>(out.size()) == limit) break;
    if (!cJSON_IsNumber(item)) return false;
    out.push_back(item->valueint);
  }
  return true;
}

struct action_entry {
  int combination;
  int speed;
};

// Replays action `id` once through the normal control entry points.
void action_replay(int id) {
  std::vector<action_entry> entries;
  {
    std::lock_guard<std::mutex> lock(s_self.automatic_mutex);
    if (id < 0 || id >= kActionSlots) return;
    const automatic_action& a = s_self.automatic_data[static_cast<std::size_t>(id)];
    const int count = std::min(a.count, kActionEntries);
    for (int i = 0; i < count; ++i) {
      const auto j = static_cast<std::size_t>(i);
      entries.push_back({a.combination[j], a.speed[j]});
    }
  }
  for (const action_entry& e : entries) {
    if (e.speed > kDriveSpeedAbove) {
      const devcontrol_valt command{0, e.combination, e.speed};
      device_walk_control(g_device_type, &command);
    } else {
      device_gpio_control(g_device_type, e.combination, e.speed);
    }
  }
}

// One task step (caller holds s_self.task_mutex). True when the step ended and
// the next one should be looked at at once.
bool self_device_control_task() {
  int ticks = 0;
  {
    std::lock_guard<std::mutex> lock(s_self.time_mutex);
    ticks = s_self.self_control_time_count;
  }
  long long elapsed = static_cast<long long>(ticks) * kTickMs;
  int last_step = 0;
  int interval = 0;
  int action = 0;
  long long cool = 0;
  long long run = 0;
  bool pass_restart = false;
  {
    std::lock_guard<std::mutex> lock(s_self.data_mutex);
    if (!shared().data) return false;
    last_step = shared().data->last_step;
    interval = s_self.self_control_interval;
    if (s_self.current_step > last_step) {
      if (elapsed < interval) return false;
      s_self.current_step = 0;
      elapsed = 0;
      pass_restart = true;
    }
    const auto step = static_cast<std::size_t>(s_self.current_step);
    action = shared().data->id_run[step];
    cool = shared().data->run_cool[step];
    run = shared().data->timed_run[step];
  }
  if (pass_restart) time_count_reset();
  if (elapsed <= cool) return false;
  if (elapsed <= cool + run) {
    action_replay(action);
    return false;
  }
  device_stop(g_device_type);
  time_count_reset();
  ++s_self.current_step;
  return true;
}

// The background task. It wakes on every tick of the mode's clock and every
// mode change; between them nothing it decides could change.
void self_device_control_task_function(void*) {
  std::uint64_t seen = 0;
  while (s_self.selfcontrol_task_index) {
    {
      std::lock_guard<std::mutex> lock(s_self.time_mutex);
      seen = s_self.wake_seq;
    }
    {
      std::lock_guard<std::mutex> lock(s_self.task_mutex);
      if (s_self.self_control_switch != 0) {
        while (self_device_control_task()) {
        }
        s_self.status = true;
      } else if (s_self.status) {
        device_stop(g_device_type);
        s_self.status = false;
      }
    }
    std::unique_lock<std::mutex> lock(s_self.time_mutex);
    s_self.task_done_seq = seen;
    shared().done.notify_all();
    if (s_self.self_control_switch != 0) {
      shared().wake.wait(lock, [&] { return s_self.wake_seq != seen; });
    } else {
      shared().wake.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs),
                             [&] { return s_self.wake_seq != seen; });
    }
  }
  std::lock_guard<std::mutex> lock(s_self.data_mutex);
  shared().data.reset();
}

// Ends the task when the process exits: it drives the vehicle through
// modules whose state goes away then.
void task_end_at_exit() {
  s_self.selfcontrol_task_index = false;
  wake_task();
  thread_pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_self.pool_mutex);
    pool = s_self.self_devicecontrol_task;
    s_self.self_devicecontrol_task = nullptr;
  }
  thread_pool_destroy(pool);
}

// First switch-on: the task and the run order.
void task_start_once() {
  {
    std::lock_guard<std::mutex> lock(s_self.data_mutex);
    if (!shared().data) {
      shared().data = std::make_unique<self_device_control_data>();
    }
  }
  std::lock_guard<std::mutex> lock(s_self.pool_mutex);
  if (s_self.self_devicecontrol_task == nullptr) {
    s_self.self_devicecontrol_task = thread_pool_init(1, 1, "self_control");
    if (s_self.self_devicecontrol_task == nullptr ||
        thread_pool_add_task(s_self.self_devicecontrol_task, self_device_control_task_function,
                             nullptr) != 0) {
      my_zlog_error("self-control task could not be started");
    }
    std::atexit(task_end_at_exit);
  }
  s_self.thread_index = true;
}

// The run order of a 2025 message, checked whole before anything changes.
struct run_order {
  int interval = 0;
  bool has_id_run = false;
  std::vector<int> id_run;
  std::vector<int> run_cool;
  std::vector<int> timed_run;
};

bool run_order_parse(const cJSON* body, run_order& out) {
  const cJSON* interval = cJSON_GetObjectItemCaseSensitive(body, "interval");
  if (!cJSON_IsNumber(interval)) {
    my_zlog_error("2025 ignored: interval must be a number");
    return false;
  }
  out.interval = interval->valueint;
  struct field {
    const char* name;
    std::vector<int>* values;
  };
  for (const field& f : {field{"id_run", &out.id_run}, field{"run_cool", &out.run_cool},
                         field{"timed_run", &out.timed_run}}) {
    const cJSON* array = cJSON_GetObjectItemCaseSensitive(body, f.name);
    if (!cJSON_IsArray(array)) continue;
    if (!int_array(array, kRunSteps, *f.values)) {
      my_zlog_error("2025 ignored: %s must hold numbers only", f.name);
      return false;
    }
    if (f.values == &out.id_run) out.has_id_run = true;
  }
  for (int id : out.id_run) {
    if (id < 0 || id >= kActionSlots) {
      my_zlog_error("2025 ignored: action id %d outside 0..%d", id, kActionSlots - 1);
      return false;
    }
  }
  return true;
}

void run_order_store(const run_order& order) {
  std::lock_guard<std::mutex> lock(s_self.data_mutex);
  self_device_control_data& d = *shared().data;
  s_self.self_control_interval = order.interval;
  d.last_step = 0;
  for (std::size_t i = 0; i < order.id_run.size(); ++i) {
    d.id_run[i] = order.id_run[i];
    d.last_step = static_cast<int>(i);
  }
  std::copy(order.run_cool.begin(), order.run_cool.end(), d.run_cool.begin());
  std::copy(order.timed_run.begin(), order.timed_run.end(), d.timed_run.begin());
}

bool run_order_exists() {
  std::lock_guard<std::mutex> lock(s_self.data_mutex);
  return shared().data != nullptr;
}

// One element of a 2026 "config" array, checked whole: an action id in
// range and, for each of the first 100 entries, numeric "combination" and
// "speed".
bool action_parse(const cJSON* element, int& id, std::vector<action_entry>& entries) {
  const cJSON* action_id = cJSON_GetObjectItemCaseSensitive(element, "action_id");
  if (!cJSON_IsNumber(action_id)) {
    my_zlog_warn("2026 action skipped: action_id must be a number");
    return false;
  }
  id = action_id->valueint;
  if (id < 0 || id >= kActionSlots) {
    my_zlog_warn("2026 action skipped: action id %d outside 0..%d", id, kActionSlots - 1);
    return false;
  }
  entries.clear();
  const cJSON* action = cJSON_GetObjectItemCaseSensitive(element, "action");
  if (!cJSON_IsArray(action)) return true;
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, action) {
    if (static_cast<int>(entries.size()) == kActionEntries) break;
    const cJSON* combination = cJSON_GetObjectItemCaseSensitive(entry, "combination");
    const cJSON* speed = cJSON_GetObjectItemCaseSensitive(entry, "speed");
    if (!cJSON_IsNumber(combination) || !cJSON_IsNumber(speed)) {
      my_zlog_warn("2026 action %d skipped: every entry needs numeric combination and speed", id);
      return false;
    }
    entries.push_back({combination->valueint, speed->valueint});
  }
  return true;
}

}  // namespace

void set_self_control_index(int v) {
  s_self.self_control_switch = static_cast<std::uint8_t>(v);
  wake_task();
  // The mode's clock runs on the watchdog thread, which may be asleep until
  // a stop is due.
  if (v != 0) devcontrol_exit_wake();
}

int get_self_control_index() {
  return s_self.self_control_switch;
}

void set_self_control_time_countfuntion() {
  {
    std::lock_guard<std::mutex> lock(s_self.time_mutex);
    if (s_self.self_control_time_count < kTickCountMax) ++s_self.self_control_time_count;
    ++s_self.wake_seq;
  }
  shared().wake.notify_all();
}

int self_control_time_count() {
  std::lock_guard<std::mutex> lock(s_self.time_mutex);
  return s_self.self_control_time_count;
}

void receive_self_contorl_mqtt(const cJSON* body) {
  if (body == nullptr) {
    my_zlog_error("JSON error!");
    return;
  }
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(body, "switch_status");
  if (!cJSON_IsNumber(status)) {
    my_zlog_error("Invalid switch_status!");
    return;
  }
  const int switch_status = status->valueint;
  if (switch_status == 0) {
    set_self_control_index(0);
    my_zlog_info("close device auto");
    return;
  }
  run_order order;
  if (!run_order_parse(body, order)) return;
  if (switch_status == 1) {
    task_start_once();
    time_count_reset();
    set_self_control_index(1);
    my_zlog_info("open device auto");
  } else if (!run_order_exists()) {
    my_zlog_error("2025 ignored: switch_status %d before the mode was ever switched on",
                  switch_status);
    return;
  }
  run_order_store(order);
  wake_task();

  cjson_ptr reply(cJSON_CreateObject());
  if (!reply) return;
  cJSON_AddStringToObject(reply.get(), "cmd", "device_mycontrol");
  cJSON_AddNumberToObject(reply.get(), "switch_reply_status", get_self_control_index());
  publish_reply(3018, std::move(reply));
}

void receive_self_contorl_date_mqtt(const cJSON* body) {
  if (body == nullptr) {
    my_zlog_error("JSON error!");
    return;
  }
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(body, "switch_status");
  if (!cJSON_IsNumber(status)) return;
  if (status->valueint == 1) {
    const cJSON* config = cJSON_GetObjectItemCaseSensitive(body, "config");
    if (!cJSON_IsArray(config)) return;
    int taken = 0;
    const cJSON* element = nullptr;
    std::vector<action_entry> entries;
    cJSON_ArrayForEach(element, config) {
      if (taken++ == kActionSlots) break;
      int id = 0;
      if (!action_parse(element, id, entries)) continue;
      std::lock_guard<std::mutex> lock(s_self.automatic_mutex);
      s_self.current_action_id = id;
      automatic_action& slot = s_self.automatic_data[static_cast<std::size_t>(id)];
      for (std::size_t j = 0; j < entries.size(); ++j) {
        slot.combination[j] = entries[j].combination;
        slot.speed[j] = entries[j].speed;
        // Entries are counted as they arrive; a slot never holds more than
        // it has room for.
        slot.count = std::min(slot.count + 1, kActionEntries);
      }
    }
  } else if (status->valueint == 0) {
    std::lock_guard<std::mutex> lock(s_self.automatic_mutex);
    automatic_action& slot =
        s_self.automatic_data[static_cast<std::size_t>(s_self.current_action_id)];
    slot.combination.fill(0);
    slot.speed.fill(0);
  }
}

int get_device_self_control_configuration_initialization() {
  if (s_self.configuration_requested.exchange(true)) return -1;
  cjson_ptr body(cJSON_CreateObject());
  if (!body) return 0;
  cJSON_AddStringToObject(body.get(), "cmd", "device_control_demand_date");
  cJSON_AddNumberToObject(body.get(), "status", 1);
  publish_reply(3019, std::move(body));
  return 0;
}

bool self_control_task_settle(int timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(s_self.pool_mutex);
    if (s_self.self_devicecontrol_task == nullptr) return true;
  }
  std::unique_lock<std::mutex> lock(s_self.time_mutex);
  return shared().done.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [] { return s_self.task_done_seq == s_self.wake_seq; });
}

void self_control_close() {
  set_self_control_index(0);
  task_end_at_exit();
}

void self_control_reset_state() {
  set_self_control_index(0);
  self_control_task_settle(2000);
  {
    std::lock_guard<std::mutex> lock(s_self.task_mutex);
    s_self.current_step = 0;
    s_self.status = false;
  }
  {
    std::lock_guard<std::mutex> lock(s_self.automatic_mutex);
    s_self.automatic_data = {};
    s_self.current_action_id = 0;
  }
  {
    std::lock_guard<std::mutex> lock(s_self.data_mutex);
    shared().data.reset();
    s_self.self_control_interval = 0;
  }
  {
    std::lock_guard<std::mutex> lock(s_self.time_mutex);
    s_self.self_control_time_count = 0;
  }
  s_self.configuration_requested = false;
  // After self_control_close the next program may start a task again.
  std::lock_guard<std::mutex> lock(s_self.pool_mutex);
  if (s_self.self_devicecontrol_task == nullptr) s_self.selfcontrol_task_index = true;
}
