// The turret angle: end stops and telemetry.
#include "control/tank_angle.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>

#include "control/devcontrol_common.h"
#include "control/testing.h"
#include "identity/device_identity.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "runtime/mylog.h"
#include "runtime/outbox.h"
#include "runtime/thread_pool.h"
#include "sensors/sensors.h"

namespace {

constexpr int kAngleChannel = 2;
constexpr float kFullScaleVolts = 5.05F;
constexpr int kLimitPollMs = 5;
constexpr double kFilterFactor = 0.7;
constexpr int kRefreshEvery = 10;

// The turret worker's pool (started by the first pin command on 202..204).
std::mutex s_turret_mutex;
thread_pool* g_pool_device_gpio_control_t = nullptr;  // guarded by s_turret_mutex
std::atomic<bool> s_turret_stop{false};

std::atomic<int> s_limit_status{0};

// Telemetry state; the heartbeat worker is the only caller, the lock keeps
// a second caller safe.
std::mutex s_telemetry_mutex;
double s_previous_angle = 0.0;
double s_last_published_angle = 0.0;
int s_send_count = 0;

std::mutex s_tank_angle_mutex;
int s_tank_angle_count = 0;

double wrap_360(double a) {
  double r = std::fmod(a, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

}  // namespace

float tank_angle() {
  const float volts = ads1115_read_channel(kAngleChannel);
  if (!(volts > 0.0F)) return 0.0F;
  return std::round(volts * 360.0F / kFullScaleVolts * 100.0F) / 100.0F;
}

int angle_limit() {
  const float angle = tank_angle();
  if (!(angle > 0.0F)) return 0;
  const int a = static_cast<int>(angle);
  if (a >= 160 && a <= 180) return 1;
  if (a > 180 && a <= 200) return 2;
  return 0;
}

double low_pass_filter_360(double previous, double current, double factor) {
  const double p = wrap_360(previous);
  const double c = wrap_360(current);
  double diff = c - p;
  if (diff > 180.0) diff -= 360.0;
  if (diff < -180.0) diff += 360.0;
  return std::fmod(p + factor * diff + 360.0, 360.0);
}

int tank_limit_status() {
  return s_limit_status.load();
}

void tank_angle_limit_step() {
  const int status = angle_limit();
  s_limit_status = status;
  // The same requests a pin command would make: the handlers know which pin
  // turns which way on this model.
  if (status == 1) {
    device_gpio_control(g_device_type, 5, 0);
  } else if (status == 2) {
    device_gpio_control(g_device_type, 7, 0);
  }
}

void tank_angle_limit_function(void*) {
  my_zlog_info("limit task started.");
  while (!s_turret_stop.load()) {
    tank_angle_limit_step();
    // Also at a stop: the converter is read at a steady rate, not as fast
    // as the bus allows.
    delay_ms(kLimitPollMs);
  }
}

void device_gpio_control_threadpoll_init() {
  my_zlog_info("device_gpio_control_threadpoll_init start");
  if (clock_is_stepped()) return;  // the test runs the steps
  std::lock_guard<std::mutex> lock(s_turret_mutex);
  if (g_pool_device_gpio_control_t != nullptr) return;
  s_turret_stop = false;
  g_pool_device_gpio_control_t = thread_pool_init(1, 1, "turret_limit");
  if (g_pool_device_gpio_control_t == nullptr ||
      thread_pool_add_task(g_pool_device_gpio_control_t, tank_angle_limit_function, nullptr) != 0) {
    my_zlog_error("turret limit worker could not be started");
    if (g_pool_device_gpio_control_t != nullptr) thread_pool_destroy(g_pool_device_gpio_control_t);
    g_pool_device_gpio_control_t = nullptr;
  }
}

void tank_angle_limit_close() {
  thread_pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_turret_mutex);
    s_turret_stop = true;
    pool = g_pool_device_gpio_control_t;
    g_pool_device_gpio_control_t = nullptr;
  }
  if (pool != nullptr) thread_pool_destroy(pool);
}

void angle_mqtt_send() {
  std::lock_guard<std::mutex> lock(s_telemetry_mutex);
  double angle = low_pass_filter_360(s_previous_angle, tank_angle(), kFilterFactor);
  s_previous_angle = angle;
  if (angle > 160.0 && angle < 180.0) {
    angle = 160.0;
  } else if (angle > 180.0 && angle < 200.0) {
    angle = 200.0;
  }
  if (std::fabs(angle) >= 1e-8) {
    cjson_ptr body(cJSON_CreateObject());
    if (body) {
      cJSON_AddStringToObject(body.get(), "type", "tank_angle");
      cJSON_AddNumberToObject(body.get(), "angle", angle);
      const std::string topic = std::string("dev_rtinfo/") + mqtt_topic_pure_number();
      const std::string payload = json_print(body.get());
      if (!payload.empty()) outbox_publish_to_all(topic.c_str(), payload.c_str(), 0);
      s_last_published_angle = angle;
    }
  }
  if (++s_send_count >= kRefreshEvery) {
    // Now and then start again from a plain reading, so that the filter
    // cannot drift away from the turret.
    s_send_count = 0;
    s_previous_angle = tank_angle();
  }
}

void set_tank_angle_count() {
  std::lock_guard<std::mutex> lock(s_tank_angle_mutex);
  ++s_tank_angle_count;
}

void set_tank_angle_count_clear() {
  std::lock_guard<std::mutex> lock(s_tank_angle_mutex);
  s_tank_angle_count = 0;
}

int get_tank_angle_count() {
  std::lock_guard<std::mutex> lock(s_tank_angle_mutex);
  return s_tank_angle_count;
}

void tank_angle_reset() {
  tank_angle_limit_close();
  s_limit_status = 0;
  {
    std::lock_guard<std::mutex> lock(s_telemetry_mutex);
    s_previous_angle = 0.0;
    s_last_published_angle = 0.0;
    s_send_count = 0;
  }
  set_tank_angle_count_clear();
}
