// The pan-tilt driver: per-model limits, the step motion profile, the
// joystick rate control and the 10 ms control task.
#include "control/ptz_driver.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "control/blind_crawl.h"
#include "control/testing.h"
#include "platform/gpio.h"
#include "runtime/mylog.h"
#include "runtime/thread_pool.h"

namespace {

// Angles in degrees, speeds in degrees per second, accelerations in degrees
// per second squared.
struct ptz_config {
  int id;  // -1 ends the table
  float pan_speed;
  float pan_acceleration;
  float tilt_speed;
  float tilt_acceleration;
  float joy_pan_speed;
  float joy_pan_acceleration;
  float joy_tilt_speed;
  float joy_tilt_acceleration;
  float pan_home;
  float pan_min;
  float pan_max;
  float tilt_home;
  float tilt_min;
  float tilt_max;
};

// clang-format off
constexpr ptz_config s_ptz_configs[] = {
  // id   step: pan v/a   tilt v/a   joystick: pan v/a  tilt v/a   pan home/min/max   tilt home/min/max
  {401,   120, 300,       150, 700,  120, 300,          150, 700,  135, 75, 195,      90, 0, 130},
  {404,    80, 180,        50,  80,  160, 180,          120,  80,  135, 90, 180,      70, 35, 90},
  {405,   150, 180,       100,  80,   75, 110,           52,  90,  135, 90, 180,      70, 10, 110},
  {406,   150, 180,       100,  80,   75, 110,           52,  90,  135, 90, 180,      70, 10, 110},
  {-1,      0,   0,         0,   0,    0,   0,            0,   0,    0,  0,   0,       0,  0,   0},
};
// clang-format on

constexpr int kPanPin = 2;
constexpr int kTiltPin = 21;
constexpr int kTickMs = 10;
constexpr float kDt = 0.01f;
constexpr float kStepDegrees = 10.0f;
constexpr float kDeadZone = 0.014f;
constexpr float kSnapDistance = 0.2f;
// Joystick tuning: share of the maximum speed, of the acceleration, and the
// smoothing factors (faster when slowing down).
constexpr float kJoySpeedShare = 0.64f;
constexpr float kJoyAccelerationShare = 0.62f;
constexpr float kSmoothSlowing = 0.72f;
constexpr float kSmoothOther = 0.34f;
constexpr float kBrakeBoost = 2.6f;

// The pan-tilt head (401..406).
struct ptz_model {
  // Inputs from the MQTT threads and the axis state of the task, all under
  // `mutex`: a tick never sees half an input.
  std::mutex mutex;
  const ptz_config* cfg = nullptr;
  ptz_axis pan;
  ptz_axis tilt;
  bool joy_active = false;
  float joy_x = 0;
  float joy_y = 0;
  float joy_r = 0;
  float joy_pan_tgt_lp = 0;
  float joy_tilt_tgt_lp = 0;
  float joy_pan_rate = 0;
  float joy_tilt_rate = 0;
  // The control task: `task_mutex` guards its stop flag. The pool is
  // written only by the set-up and the close routine, one after the other.
  std::mutex task_mutex;
  bool task_stop = false;
  thread_pool* ptz_pool = nullptr;
};
ptz_model s_ptz;

// The control task's wake-up. It is never destroyed: the task may still
// run while the process exits.
std::condition_variable& task_cv() {
  static std::condition_variable* const cv = new std::condition_variable;
  return *cv;
}

const ptz_config* config_find(int type) {
  for (const ptz_config& c : s_ptz_configs) {
    if (c.id == -1) return nullptr;
    if (c.id == type) return &c;
  }
  return nullptr;
}

// Caller holds s_ptz.mutex.
void hold_locked() {
  s_ptz.pan.target = s_ptz.pan.position;
  s_ptz.tilt.target = s_ptz.tilt.position;
  s_ptz.pan.velocity = 0;
  s_ptz.tilt.velocity = 0;
  s_ptz.joy_pan_rate = 0;
  s_ptz.joy_tilt_rate = 0;
  s_ptz.joy_pan_tgt_lp = 0;
  s_ptz.joy_tilt_tgt_lp = 0;
}

void step_speeds_locked() {
  s_ptz.pan.max_speed = s_ptz.cfg->pan_speed;
  s_ptz.tilt.max_speed = s_ptz.cfg->tilt_speed;
}

void write_pulses_locked() {
  pwmWrite(kPanPin, ptz_angle_duty(s_ptz.pan.position));
  pwmWrite(kTiltPin, ptz_angle_duty(s_ptz.tilt.position));
}

// The step motion profile: accelerate toward the target at most to the
// maximum speed, brake in time, snap when close and slow.
void axis_profile(ptz_axis& a) {
  const float e = std::fabs(a.target - a.position);
  const float step = a.acceleration * kDt;
  if (e < kSnapDistance && std::fabs(a.velocity) < step) {
    a.position = a.target;
    a.velocity = 0;
    return;
  }
  float desired = 0;
  if (e > a.velocity * a.velocity / (2 * a.acceleration)) {
    desired = a.target > a.position ? a.max_speed : -a.max_speed;
  }
  if (a.velocity < desired) {
    a.velocity += step;
    if (a.velocity > desired && desired >= 0) a.velocity = desired;
  } else if (a.velocity > desired) {
    a.velocity -= step;
    if (a.velocity < desired && desired <= 0) a.velocity = desired;
  }
  a.position += a.velocity * kDt;
  if (a.position < a.min) {
    a.position = a.min;
    a.velocity = 0;
  } else if (a.position > a.max) {
    a.position = a.max;
    a.velocity = 0;
  }
}

void smooth(float& lp, float target) {
  const float k = std::fabs(target) < std::fabs(lp) - 0.05f ? kSmoothSlowing : kSmoothOther;
  lp += (target - lp) * k;
}

void rate_limit(float& rate, float target, float acceleration) {
  float step = acceleration * kJoyAccelerationShare * kDt;
  if (std::fabs(target) < std::fabs(rate) - 0.3f) step *= kBrakeBoost;
  if (rate < target) {
    rate = std::min(rate + step, target);
  } else if (rate > target) {
    rate = std::max(rate - step, target);
  }
}

void joystick_move(ptz_axis& a, float rate) {
  a.position = std::clamp(a.position + rate * kDt, a.min, a.max);
  a.target = a.position;
}

// Caller holds s_ptz.mutex and s_ptz.cfg is set.
void tick_locked() {
  if (s_ptz.joy_active) {
    if (s_ptz.joy_r == 0) {
      hold_locked();
      write_pulses_locked();
      return;
    }
    s_ptz.pan.velocity = 0;
    s_ptz.tilt.velocity = 0;
    const float p = ptz_joystick_curve(s_ptz.joy_x);
    const float q = -ptz_joystick_curve(s_ptz.joy_y);
    if (p == 0 && q == 0) {
      hold_locked();
      write_pulses_locked();
      return;
    }
    const float pan_target = -p * s_ptz.cfg->joy_pan_speed * s_ptz.joy_r * kJoySpeedShare;
    const float tilt_target = q * s_ptz.cfg->joy_tilt_speed * s_ptz.joy_r * kJoySpeedShare;
    smooth(s_ptz.joy_pan_tgt_lp, pan_target);
    smooth(s_ptz.joy_tilt_tgt_lp, tilt_target);
    rate_limit(s_ptz.joy_pan_rate, s_ptz.joy_pan_tgt_lp, s_ptz.cfg->joy_pan_acceleration);
    rate_limit(s_ptz.joy_tilt_rate, s_ptz.joy_tilt_tgt_lp, s_ptz.cfg->joy_tilt_acceleration);
    joystick_move(s_ptz.pan, s_ptz.joy_pan_rate);
    joystick_move(s_ptz.tilt, s_ptz.joy_tilt_rate);
    write_pulses_locked();
    return;
  }
  step_speeds_locked();
  s_ptz.joy_pan_rate = 0;
  s_ptz.joy_tilt_rate = 0;
  s_ptz.joy_pan_tgt_lp = 0;
  s_ptz.joy_tilt_tgt_lp = 0;
  axis_profile(s_ptz.pan);
  axis_profile(s_ptz.tilt);
  write_pulses_locked();
}

void ptz_driver_task_function(void*) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  std::unique_lock<std::mutex> lock(s_ptz.task_mutex);
  while (!s_ptz.task_stop) {
    lock.unlock();
    ptz_driver_task_tick();
    lock.lock();
    // Ticks keep a fixed 10 ms grid; a late tick does not shift the rest.
    next += std::chrono::milliseconds(kTickMs);
    if (next < clock::now()) next = clock::now();
    task_cv().wait_until(lock, next, [] { return s_ptz.task_stop; });
  }
}

// A joystick value: a number, or a text that is entirely one finite number.
bool joystick_value(const cJSON* item, float& out) {
  if (cJSON_IsNumber(item)) {
    if (!std::isfinite(item->valuedouble)) return false;
    out = static_cast<float>(item->valuedouble);
    return true;
  }
  if (!cJSON_IsString(item) || item->valuestring == nullptr || *item->valuestring == '\0') {
    return false;
  }
  char* end = nullptr;
  const float v = std::strtof(item->valuestring, &end);
  if (end == item->valuestring || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

int ptz_angle_duty(float angle) {
  if (angle < 0) return 25;
  if (angle > 270) return 128;
  return static_cast<int>((static_cast<double>(angle) * 2.0 / 270.0 + 0.5) / 20.0 * 1024.0);
}

float ptz_joystick_curve(float v) {
  const float a = std::fabs(v);
  if (a < kDeadZone) return 0;
  float u = (a - kDeadZone) / (1 - kDeadZone);
  if (u > 0 && u < 0.22f) u = u * 1.28f + 0.012f;
  u = std::min(u, 1.0f);
  return std::copysign(u, v);
}

void ptz_driver_pwm_hz() {
  for (int pin : {kTiltPin, kPanPin}) pinMode(pin, GPIO_PWM_OUTPUT);
  for (int pin : {kTiltPin, kPanPin}) {
    pwmSetClock(pin, 480);
    pwmSetRange(pin, 1024);
  }
}

void ptz_driver_init() {
  ptz_driver_thread_close();
  const ptz_config* cfg = config_find(g_device_type);
  if (cfg != nullptr && (cfg->id == 405 || cfg->id == 406)) {
    pinMode(6, GPIO_OUTPUT);
    digitalWrite(6, 1);
    my_zlog_info("PTZ%04d init: gpio6 set HIGH", cfg->id);
  }
  {
    std::lock_guard<std::mutex> lock(s_ptz.mutex);
    s_ptz.cfg = cfg;
    if (cfg == nullptr) {
      my_zlog_error("PTZ config not found for device %d", g_device_type);
      return;
    }
    s_ptz.pan = {cfg->pan_home,  cfg->pan_home,        0, cfg->pan_min, cfg->pan_max,
                 cfg->pan_speed, cfg->pan_acceleration};
    s_ptz.tilt = {cfg->tilt_home,  cfg->tilt_home,        0, cfg->tilt_min, cfg->tilt_max,
                  cfg->tilt_speed, cfg->tilt_acceleration};
    ptz_driver_pwm_hz();
    write_pulses_locked();
  }
  my_zlog_info("PTZ_pwm_thread_init start");
  {
    std::lock_guard<std::mutex> lock(s_ptz.task_mutex);
    s_ptz.task_stop = false;
  }
  s_ptz.ptz_pool = thread_pool_init(1, 1, "ptz_task");
  if (s_ptz.ptz_pool == nullptr ||
      thread_pool_add_task(s_ptz.ptz_pool, ptz_driver_task_function, nullptr) != 0) {
    my_zlog_error("PTZ_thread_init %d failed", cfg->id);
    return;
  }
  // The task writes the pulses through the GPIO library: it has to end
  // before the process takes the library's state down.
  static const bool end_at_exit = std::atexit(ptz_driver_thread_close) == 0;
  (void)end_at_exit;
  my_zlog_info("PTZ_thread_init %d success", cfg->id);
}

void ptz_driver_thread_close() {
  {
    std::lock_guard<std::mutex> lock(s_ptz.task_mutex);
    s_ptz.task_stop = true;
  }
  task_cv().notify_all();
  thread_pool_destroy(s_ptz.ptz_pool);
  s_ptz.ptz_pool = nullptr;
}

void ptz_driver_task_tick() {
  std::lock_guard<std::mutex> lock(s_ptz.mutex);
  if (s_ptz.cfg == nullptr) return;
  tick_locked();
}

void ptz_driver_change(const devcontrol_valt* command) {
  if (command == nullptr) return;
  std::lock_guard<std::mutex> lock(s_ptz.mutex);
  if (s_ptz.cfg == nullptr) return;
  s_ptz.joy_active = false;
  step_speeds_locked();
  if (command->val == 0) {
    hold_locked();
    return;
  }
  auto move = [](ptz_axis& a, float by) { a.target = std::clamp(a.target + by, a.min, a.max); };
  switch (command->mode) {
    case 1: move(s_ptz.tilt, -kStepDegrees); break;
    case 2: move(s_ptz.tilt, kStepDegrees); break;
    case 3: move(s_ptz.pan, kStepDegrees); break;
    case 4: move(s_ptz.pan, -kStepDegrees); break;
    default: break;
  }
}

void ptz_driver_stop() {
  std::lock_guard<std::mutex> lock(s_ptz.mutex);
  // A joystick deflection left in force would set the head slewing again on
  // the next tick, up to its end stop, with nobody at the stick.
  s_ptz.joy_x = 0;
  s_ptz.joy_y = 0;
  s_ptz.joy_r = 0;
  hold_locked();
}

void ptz_driver_set_joystick_json(const cJSON* joystick_ctrl) {
  if (!cJSON_IsObject(joystick_ctrl)) {
    my_zlog_warn("ptz joystick json invalid");
    return;
  }
  float x = 0;
  float y = 0;
  float r = 0;
  const bool ok_x = joystick_value(cJSON_GetObjectItemCaseSensitive(joystick_ctrl, "x"), x);
  const bool ok_y = joystick_value(cJSON_GetObjectItemCaseSensitive(joystick_ctrl, "y"), y);
  const bool ok_r = joystick_value(cJSON_GetObjectItemCaseSensitive(joystick_ctrl, "r"), r);
  if (!ok_x || !ok_y || !ok_r) {
    my_zlog_warn("ptz joystick parse fail x:%d y:%d r:%d", ok_x ? 1 : 0, ok_y ? 1 : 0,
                 ok_r ? 1 : 0);
    return;
  }
  // The phone sees no video: the head does not slew.
  if (blind_crawl_active()) r = 0;
  ptz_driver_set_joystick(x, y, r);
}

void ptz_driver_set_joystick(float x, float y, float r) {
  std::lock_guard<std::mutex> lock(s_ptz.mutex);
  s_ptz.joy_x = std::clamp(x, -1.0f, 1.0f);
  s_ptz.joy_y = std::clamp(y, -1.0f, 1.0f);
  s_ptz.joy_r = std::clamp(r, 0.0f, 1.0f);
  s_ptz.joy_active = true;
  if (s_ptz.joy_r == 0 ||
      (std::fabs(s_ptz.joy_x) < kDeadZone && std::fabs(s_ptz.joy_y) < kDeadZone)) {
    hold_locked();
  }
}

ptz_axis ptz_pan() {
  std::lock_guard<std::mutex> lock(s_ptz.mutex);
  return s_ptz.pan;
}

ptz_axis ptz_tilt() {
  std::lock_guard<std::mutex> lock(s_ptz.mutex);
  return s_ptz.tilt;
}

void ptz_reset_state() {
  ptz_driver_thread_close();
  std::lock_guard<std::mutex> lock(s_ptz.mutex);
  s_ptz.cfg = nullptr;
  s_ptz.pan = {};
  s_ptz.tilt = {};
  s_ptz.joy_active = false;
  s_ptz.joy_x = 0;
  s_ptz.joy_y = 0;
  s_ptz.joy_r = 0;
  hold_locked();
}
