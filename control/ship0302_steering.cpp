// Message 6 on the 0302 boat: a second drive state whose row the steering
// worker keeps running while commands keep coming.
#include <mutex>

#include "control/diff_drive.h"
#include "control/ship0302_control.h"
#include "control/steering_control.h"
#include "control/testing.h"
#include "platform/gpio.h"

namespace {

// The 0302 boat's message-6 drive. Guarded by ship0302_hw_mutex() and then
// `mutex`, always taken in that order (MQTT handlers, the steering worker,
// the safety stop).
struct ship0302_steering_model {
  std::mutex mutex;
  bool active = false;
  int timeout = 0;
  drive_state steer;  // front_t, front_val, steering_t, steering_val
};
ship0302_steering_model s_ship0302_steering;

void steer_clear() {
  s_ship0302_steering.active = false;
  s_ship0302_steering.timeout = 0;
  s_ship0302_steering.steer = drive_state{};
}

}  // namespace

void ship0302_control_steering_change_process(const devcontrol_valt* command) {
  if (command == nullptr) return;
  std::lock_guard<std::mutex> hw(ship0302_hw_mutex());
  std::lock_guard<std::mutex> steering(s_ship0302_steering.mutex);
  ship0302_control_source() = 2;
  s_ship0302_steering.active = true;
  s_ship0302_steering.timeout = kSteeringCommandTicks;
  drive_state_update(s_ship0302_steering.steer, *command);
  if (command->mode >= 1 && command->mode <= 4 && command->val != 0) digitalWrite(18, 1);
  ship0302_dir_row_run(drive_state_index(s_ship0302_steering.steer));
}

void ship0302_steering_smooth_all() {
  std::lock_guard<std::mutex> hw(ship0302_hw_mutex());
  std::lock_guard<std::mutex> steering(s_ship0302_steering.mutex);
  if (ship0302_control_source() != 2 || !s_ship0302_steering.active) return;
  if (steering_tick_down(s_ship0302_steering.timeout)) {
    ship0302_control_source() = 0;
    steer_clear();
    ship0302_dir_row_run(0);
    return;
  }
  ship0302_dir_row_run(drive_state_index(s_ship0302_steering.steer));
}

void ship0302_steering_park_locked() {
  std::lock_guard<std::mutex> steering(s_ship0302_steering.mutex);
  if (ship0302_control_source() == 2) ship0302_control_source() = 0;
  steer_clear();
}

void ship0302_steering_reset() {
  std::lock_guard<std::mutex> steering(s_ship0302_steering.mutex);
  steer_clear();
}
