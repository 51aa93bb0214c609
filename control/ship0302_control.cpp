#include "control/ship0302_control.h"

#include <array>
#include <span>

#include "control/device_tables.h"
#include "control/diff_drive.h"
#include "control/gpio_ops.h"
#include "control/testing.h"
#include "platform/gpio.h"

namespace {

// The 0302 boat's drive. `hw_mutex` guards the rest; it is taken by
// whoever drives the boat (the MQTT handlers, the safety stop, the
// steering worker), before the message-6 state's lock.
struct ship0302_model {
  std::mutex hw_mutex;
  int control_source = 0;  // 1 message 3, 2 message 6
  drive_state drive;
};
ship0302_model s_ship0302;

constexpr int kShip0302SoftPwmRange = 29;
// The -1 ends the list for the loops below. Pin 17 is created and zeroed with the rest, though no
// row writes it.
constexpr std::array s_ship0302_soft_pwm_pins = {11, 12, 14, 17, 20, -1};

using k = gpio_op_kind;

// The rows ignore the drive and turn values: the boat runs at fixed duties.
constexpr gpio_op ship0302_dir_row_stop[] = {
    {k::level, 18, 0}, {k::soft, 14, 0}, {k::soft, 12, 0}, {k::soft, 20, 0}, {k::soft, 11, 0}};
// A duty of 29 out of 29 is fully on; the backward rows swap the roles of the pins and use 20 out
// of 29, about 69 percent.
constexpr gpio_op ship0302_dir_row_fwd_straight[] = {
    {k::soft, 12, 29}, {k::soft, 14, 1}, {k::soft, 20, 29}, {k::soft, 11, 1}};
constexpr gpio_op ship0302_dir_row_back_straight[] = {
    {k::soft, 12, 0}, {k::soft, 14, 20}, {k::soft, 20, 0}, {k::soft, 11, 20}};
constexpr gpio_op ship0302_dir_row_left_only[] = {
    {k::soft, 20, 29}, {k::soft, 11, 1}, {k::soft, 14, 0}, {k::soft, 12, 0}};
constexpr gpio_op ship0302_dir_row_right_only[] = {
    {k::soft, 12, 29}, {k::soft, 14, 1}, {k::soft, 20, 0}, {k::soft, 11, 0}};
constexpr gpio_op ship0302_dir_row_fwd_left[] = {
    {k::soft, 20, 29}, {k::soft, 11, 1}, {k::soft, 14, 0}, {k::soft, 12, 0}};
constexpr gpio_op ship0302_dir_row_fwd_right[] = {
    {k::soft, 12, 29}, {k::soft, 14, 1}, {k::soft, 20, 0}, {k::soft, 11, 0}};
constexpr gpio_op ship0302_dir_row_back_left[] = {
    {k::soft, 20, 0}, {k::soft, 11, 20}, {k::soft, 14, 0}, {k::soft, 12, 0}};
constexpr gpio_op ship0302_dir_row_back_right[] = {
    {k::soft, 12, 0}, {k::soft, 14, 20}, {k::soft, 20, 0}, {k::soft, 11, 0}};

// The order must match the index from drive_state_index, and row 0 must stay the stop row because
// bad indexes fall back to it.
const std::array<std::span<const gpio_op>, 9> s_ship0302_dir_table = {
    ship0302_dir_row_stop,      ship0302_dir_row_fwd_straight, ship0302_dir_row_back_straight,
    ship0302_dir_row_left_only, ship0302_dir_row_right_only,   ship0302_dir_row_fwd_left,
    ship0302_dir_row_fwd_right, ship0302_dir_row_back_left,    ship0302_dir_row_back_right,
};

}  // namespace

std::mutex& ship0302_hw_mutex() {
  return s_ship0302.hw_mutex;
}

int& ship0302_control_source() {
  return s_ship0302.control_source;
}

void ship0302_dir_row_run(int index) {
  if (index < 0 || index >= static_cast<int>(s_ship0302_dir_table.size())) index = 0;
  gpio_ops_run(s_ship0302_dir_table[static_cast<std::size_t>(index)]);
}

void device_ship0302_init() {
  physics_pwm_init();
  for (int pin : s_ship0302_soft_pwm_pins) {
    if (pin == -1) break;
    softPwmCreate(pin, 0, kShip0302SoftPwmRange);
  }
  pinMode(18, GPIO_OUTPUT);
  digitalWrite(18, 0);
}

void ship0302_stop() {
  std::lock_guard<std::mutex> lock(s_ship0302.hw_mutex);
  ship0302_steering_park_locked();
  pwmWrite(21, 0);
  pwmWrite(2, 0);
  for (int pin : s_ship0302_soft_pwm_pins) {
    if (pin == -1) break;
    softPwmWrite(pin, 0);
  }
}

void ship0302_change(const devcontrol_valt* command) {
  if (command == nullptr) return;
  std::lock_guard<std::mutex> lock(s_ship0302.hw_mutex);
  s_ship0302.control_source = 1;
  drive_state_update(s_ship0302.drive, *command);
  if (command->mode >= 1 && command->mode <= 4 && command->val != 0) digitalWrite(18, 1);
  ship0302_dir_row_run(drive_state_index(s_ship0302.drive));
}

// Tests: the boat's drive state and control source back to their start.
void ship0302_reset() {
  std::lock_guard<std::mutex> lock(s_ship0302.hw_mutex);
  s_ship0302.drive = drive_state{};
  s_ship0302.control_source = 0;
}
