// Message 6 and the steering worker: the model table and the wheel's
// smoothing shared by 0102 and 0107.
#include "control/steering_control.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "control/blind_crawl.h"
#include "control/car0102_control.h"
#include "control/car0107_control.h"
#include "control/ship0302_control.h"
#include "control/testing.h"
#include "platform/gpio.h"
#include "platform/json.h"
#include "runtime/mylog.h"

namespace {

// clang-format off
constexpr steering_device s_steering_devices[] = {
  {102, "car0102",  car0102_control_steering_change_process,  car0102_steering_smooth_all},
  {107, "car0107",  car0107_control_steering_change_process,  car0107_steering_smooth_all},
  {302, "ship0302", ship0302_control_steering_change_process, ship0302_steering_smooth_all},
  {0,   "unknown",  nullptr,                                  nullptr},
};
// clang-format on

constexpr auto kWorkerPeriod = std::chrono::milliseconds(25);

// The wheel swings at most this far either side of straight ahead, and moves
// at most this far per tick towards a deflection.
constexpr int kMaxDeflection = 37;
constexpr int kDeflectStep = 60;
constexpr int kCentreStep = 90;

const steering_device* steering_find(int type) {
  for (const steering_device& row : s_steering_devices) {
    if (row.type == 0) return nullptr;
    if (row.type == type) return &row;
  }
  return nullptr;
}

// The steering rows in use.
struct steering_lookups {
  // Message 6 looks its row up on first use and again when the model
  // changes; `recv_mutex` guards it (MQTT handlers).
  std::mutex recv_mutex;
  bool recv_looked_up = false;
  int recv_type = 0;
  const steering_device* recv_row = nullptr;
  // The worker looks its row up once; `worker_mutex` guards it (the
  // steering thread, the reset).
  std::mutex worker_mutex;
  bool worker_looked_up = false;
  const steering_device* worker_row = nullptr;
};
steering_lookups s_steering;

bool read_int(const cJSON* object, const char* name, int& out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (!cJSON_IsNumber(item)) return false;
  out = item->valueint;
  return true;
}

}  // namespace

int steering_servo_value(int angle) {
  const float a = static_cast<float>(std::clamp(angle, 0, 180));
  return static_cast<int>((a / 90.0F + 0.5F) / 20.0F * 1000.0F);
}

void steering_state_command(steering_state& st, int mode, int val) {
  if (mode != 3 && mode != 4) return;
  if (val != 0) {
    st.target_angle = std::clamp(val, 0, 180);
    st.steering_mode = mode;
    st.steering_cmd_timeout = kSteeringReturnTicks;
    return;
  }
  st.current_angle = 90;
  st.target_angle = 90;
  st.steering_mode = 0;
  st.steering_cmd_timeout = 0;
  pwmWrite(2, 75);
}

void steering_state_step(steering_state& st) {
  if (steering_tick_down(st.steering_timeout)) {
    // Message 6 has gone quiet: give the control back once the speed
    // command has run out too. The wheel already returned to centre when
    // its own shorter time-out ended.
    if (st.speed_timeout < 1) st.control_source = 0;
    st.target_angle = 90;
    st.steering_mode = 0;
    return;
  }
  if (st.steering_cmd_timeout > 0) --st.steering_cmd_timeout;
  int desired = 90;
  int step = kCentreStep;
  if (st.steering_cmd_timeout <= 0) {
    st.target_angle = 90;
    st.steering_mode = 0;
  } else {
    const int c = std::clamp(st.target_angle, 0, 180);
    if (st.steering_mode == 3) {
      desired = 90 + c * kMaxDeflection / 180;
      step = kDeflectStep;
    } else if (st.steering_mode == 4) {
      desired = 90 - c * kMaxDeflection / 180;
      step = kDeflectStep;
    }
  }
  if (st.current_angle < desired) {
    st.current_angle = std::min(st.current_angle + step, desired);
  } else if (st.current_angle > desired) {
    st.current_angle = std::max(st.current_angle - step, desired);
  }
  pwmWrite(2, steering_servo_value(st.current_angle));
}

void steering_mqtt_recv(const cJSON* body) {
  const cJSON* pwm_ctrl = cJSON_GetObjectItemCaseSensitive(body, "pwm_ctrl");
  const cJSON* pin_setctrl = cJSON_GetObjectItemCaseSensitive(body, "pin_setctrl");
  if (!cJSON_IsObject(pwm_ctrl) || !cJSON_IsObject(pin_setctrl)) {
    my_zlog_warn("message 6 ignored: pwm_ctrl and pin_setctrl objects required");
    return;
  }
  devcontrol_valt command;
  if (!read_int(pwm_ctrl, "type", command.type) || !read_int(pwm_ctrl, "mode", command.mode) ||
      !read_int(pwm_ctrl, "val", command.val)) {
    my_zlog_warn("message 6 ignored: pwm_ctrl needs integer type, mode and val");
    return;
  }
  // As for drive commands: a negative value releases (0), never a full
  // lock or full speed.
  if (command.val < 0) command.val = 0;
  blind_crawl_apply_slider(g_device_type, command);
  const steering_device* row = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_steering.recv_mutex);
    if (!s_steering.recv_looked_up || s_steering.recv_type != g_device_type) {
      s_steering.recv_looked_up = true;
      s_steering.recv_type = g_device_type;
      s_steering.recv_row = steering_find(g_device_type);
    }
    row = s_steering.recv_row;
  }
  if (row == nullptr || row->command == nullptr) return;
  row->command(&command);
}

const steering_device* get_steering_control() {
  return steering_find(g_device_type);
}

bool steering_control_process() {
  const steering_device* row = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_steering.worker_mutex);
    if (!s_steering.worker_looked_up) {
      s_steering.worker_looked_up = true;
      s_steering.worker_row = get_steering_control();
    }
    row = s_steering.worker_row;
  }
  if (row == nullptr || row->worker == nullptr) {
    my_zlog_info("当前设备无方向盘控制，线程退出");
    return false;
  }
  row->worker();
  return true;
}

void* thread_steering_control(void*) {
  my_zlog_info("steering_pthread");
  // A fixed 25 ms rate: the time-outs are counted in these ticks.
  auto next = std::chrono::steady_clock::now();
  while (steering_control_process()) {
    next += kWorkerPeriod;
    // After a stall (a loaded board) go on from now instead of catching up
    // with a burst of ticks.
    const auto now = std::chrono::steady_clock::now();
    if (next < now - kWorkerPeriod) next = now;
    std::this_thread::sleep_until(next);
  }
  return nullptr;
}

void steering_reset() {
  {
    std::lock_guard<std::mutex> lock(s_steering.recv_mutex);
    s_steering.recv_looked_up = false;
    s_steering.recv_type = 0;
    s_steering.recv_row = nullptr;
  }
  std::lock_guard<std::mutex> lock(s_steering.worker_mutex);
  s_steering.worker_looked_up = false;
  s_steering.worker_row = nullptr;
}
