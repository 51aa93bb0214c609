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
#include "runtime/mylog.h"
#include "runtime/thread_pool.h"
#include "sensors/sensors.h"
#include "telemetry/telemetry.h"

namespace {

constexpr int kAngleChannel = 2;
constexpr float kFullScaleVolts = 5.05F;
constexpr int kLimitPollMs = 5;
constexpr double kFilterFactor = 0.7;
constexpr int kRefreshEvery = 10;
constexpr int kAngleReportTicks = 3;  // 300 ms of heartbeat ticks

// The turret angle of 202..204.
struct tank_angle_state {
  // The turret worker's pool (started by the first pin command), guarded
  // by `turret_mutex`; the worker runs until `turret_stop`.
  std::mutex turret_mutex;
  thread_pool* g_pool_device_gpio_control_t = nullptr;
  std::atomic<bool> turret_stop{false};
  // The stop the worker saw last.
  std::atomic<int> limit_status{0};
  // Telemetry: `telemetry_mutex` guards the filter; the heartbeat thread is
  // the only caller, the lock keeps a second caller safe.
  std::mutex telemetry_mutex;
  double previous_angle = 0.0;
  double last_published_angle = 0.0;
  int send_count = 0;
  // The heartbeat thread's ticks towards the next angle report.
  std::atomic<int> report_ticks{0};
};
tank_angle_state s_tank_angle;

// The tanks whose turret has a potentiometer.
bool tank_has_angle_sensor() {
  return g_device_type == 202 || g_device_type == 203 || g_device_type == 204;
}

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
  return s_tank_angle.limit_status.load();
}

void tank_angle_limit_step() {
  const int status = angle_limit();
  s_tank_angle.limit_status = status;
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
  while (!s_tank_angle.turret_stop.load()) {
    tank_angle_limit_step();
    // Also at a stop: the converter is read at a steady rate, not as fast
    // as the bus allows.
    delay_ms(kLimitPollMs);
  }
}

void device_gpio_control_threadpoll_init() {
  my_zlog_info("device_gpio_control_threadpoll_init start");
  if (clock_is_stepped()) return;  // the test runs the steps
  std::lock_guard<std::mutex> lock(s_tank_angle.turret_mutex);
  if (s_tank_angle.g_pool_device_gpio_control_t != nullptr) return;
  s_tank_angle.turret_stop = false;
  s_tank_angle.g_pool_device_gpio_control_t = thread_pool_init(1, 1, "turret_limit");
  if (s_tank_angle.g_pool_device_gpio_control_t == nullptr ||
      thread_pool_add_task(s_tank_angle.g_pool_device_gpio_control_t, tank_angle_limit_function,
                           nullptr) != 0) {
    my_zlog_error("turret limit worker could not be started");
    if (s_tank_angle.g_pool_device_gpio_control_t != nullptr)
      thread_pool_destroy(s_tank_angle.g_pool_device_gpio_control_t);
    s_tank_angle.g_pool_device_gpio_control_t = nullptr;
  }
}

void tank_angle_limit_close() {
  thread_pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_tank_angle.turret_mutex);
    s_tank_angle.turret_stop = true;
    pool = s_tank_angle.g_pool_device_gpio_control_t;
    s_tank_angle.g_pool_device_gpio_control_t = nullptr;
  }
  if (pool != nullptr) thread_pool_destroy(pool);
}

void angle_mqtt_send() {
  std::lock_guard<std::mutex> lock(s_tank_angle.telemetry_mutex);
  double angle = low_pass_filter_360(s_tank_angle.previous_angle, tank_angle(), kFilterFactor);
  s_tank_angle.previous_angle = angle;
  if (angle > 160.0 && angle < 180.0) {
    angle = 160.0;
  } else if (angle > 180.0 && angle < 200.0) {
    angle = 200.0;
  }
  if (std::fabs(angle) >= 1e-8) {
    tank_angle_report_publish(angle);
    s_tank_angle.last_published_angle = angle;
  }
  if (++s_tank_angle.send_count >= kRefreshEvery) {
    // Now and then start again from a plain reading, so that the filter
    // cannot drift away from the turret.
    s_tank_angle.send_count = 0;
    s_tank_angle.previous_angle = tank_angle();
  }
}

void set_tank_angle_count() {
  ++s_tank_angle.report_ticks;
}

void set_tank_angle_count_clear() {
  s_tank_angle.report_ticks = 0;
}

int get_tank_angle_count() {
  return s_tank_angle.report_ticks;
}

void tank_angle_telemetry_register() {
  telemetry_report_register({"tank_angle", kAngleReportTicks, &s_tank_angle.report_ticks,
                             tank_has_angle_sensor, angle_mqtt_send});
}

void tank_angle_reset() {
  tank_angle_limit_close();
  s_tank_angle.limit_status = 0;
  {
    std::lock_guard<std::mutex> lock(s_tank_angle.telemetry_mutex);
    s_tank_angle.previous_angle = 0.0;
    s_tank_angle.last_published_angle = 0.0;
    s_tank_angle.send_count = 0;
  }
  set_tank_angle_count_clear();
}
