// The model tables: one record per model and role, looked up by type code.
//
// Everything that differs between models at the level of pins and routines
// is data in device_tables.cpp; the control path (devcontrol_common.cpp) only
// interprets it. A model module joins by filling its routines into its rows.
// A routine slot left null is skipped; a model without a row in a table gets
// the "not found" line of the operation that looked for it.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <mutex>

#include "control/devcontrol_common.h"

using device_routine = void (*)();
using drive_routine = void (*)(const devcontrol_valt* command);
using pin_value_routine = void (*)(int pin, int val);
using watchdog_tick_routine = void (*)(int exit_count);

// A pin list ended by -1 (every unused slot is -1). A list that does not fit
// does not compile in a constant table.
template <std::size_t N>
constexpr std::array<int, N> pin_list(std::initializer_list<int> pins) {
  if (pins.size() > N) throw "pin list too long";
  std::array<int, N> out{};
  for (int& p : out) p = -1;
  std::size_t i = 0;
  for (int p : pins) out[i++] = p;
  return out;
}

// The hardware of one model.
struct device_config {
  int id;  // type code; -1 ends the table
  const char* name;
  std::array<int, kGpioOutputMax> output_pins;
  std::array<int, kGpioSoftPwmMax> softpwm_pins;
  std::array<int, kGpioInputMax> input_pins;
  device_routine init;
  device_routine park;
  int type_code;
};

// What a stop does, in order, and what closes the model's workers.
struct devcontrol_config {
  int id;
  device_routine park;
  device_routine output_default;
  device_routine softpwm_default;
  device_routine close;  // may be absent
  // Takes the park's place when the agent ends, after the close routine:
  // for a model whose park leaves work to a worker that no longer runs then.
  device_routine exit_park;  // may be absent
  // Runs at every 100 ms tick of the safety stop, with g_exit_count_mutex
  // held and the silence counted so far (1: a message came during the
  // last tick); a model with one keeps the watchdog awake at every tick.
  watchdog_tick_routine watchdog_tick;  // may be absent
  // Runs at every 5 ms housekeeping tick, on that thread; a model without
  // one has that thread sleep.
  device_routine fast_tick;  // may be absent
};

struct didrive_control_config {
  int id;
  drive_routine drive;
};

// Pin commands (message 4): every request reaches both routines.
struct gpio_config {
  int id;
  int group;  // 1 cars, 2 tanks 202-204, 3 tanks 206/207, 4 boats, 0 others
  pin_value_routine pwm_value;
  pin_value_routine pin_value;
  device_routine first_use;  // may be absent
};

// Start-up work of a model beyond its init and park routines.
struct device_startup_config {
  int id;
  void (*startup)(int type);
};

// What a reset of control (tests) forgets, in order: every row's `reset`
// (ending workers and forgetting their state) runs before the common
// control state is reset, which the workers read; every `reset_late`
// after it. All rows run, whatever the model.
struct device_reset_config {
  int id;                     // the model the row belongs to; 0: shared by several models
  device_routine reset;       // may be absent
  device_routine reset_late;  // may be absent
};

// The serial link of a serial model (started from the watchdog thread).
struct device_serial_config {
  int id;
  int (*run)();
};

// Held by device_init while it sets a model up, and by the exit park.
std::mutex& device_init_mutex();

// Lookups; null when `type` has no row. -1 is never found.
const device_config* device_config_find(int type);
const devcontrol_config* devcontrol_config_find(int type);
const didrive_control_config* didrive_control_config_find(int type);
const gpio_config* gpio_config_find(int type);
const device_startup_config* device_startup_config_find(int type);
const device_serial_config* device_serial_config_find(int type);
// Every reset row, in order; `count` gets their number.
const device_reset_config* device_reset_configs(std::size_t& count);

// ---------------------------------------------------------------------------
// Routines named in the tables.

// Init routines.
void physics_pwm_init();
void car0106_pwm_init_empty();
void device_ship0302_init();

// Park routines.
void car0101_middle_pwm();
void car0103_middle();
void car0104_stop();
void car0106_stop();
void ship0301_stop();
void ship0302_stop();
void tank0202_middle();
void tank0203_middle();
void tank0204_stop();
void tank0206_middle();
void tank0207_middle();

// Output and soft-PWM defaults of the stop.
void pin_all_default();
void tank0204_pin_all_default();
void car0102_pin_all_default();
void pwm_all_default();
void car0102_pwm_all_default();
void tankpwm_default();

// Drive routines.
void car0101_control_change(const devcontrol_valt* command);
void car0103_change(const devcontrol_valt* command);
void car0104_change(const devcontrol_valt* command);
void car0106_control_change(const devcontrol_valt* command);
void tank0202_change(const devcontrol_valt* command);
void tank0203_change(const devcontrol_valt* command);
void tank0204_change(const devcontrol_valt* command);
void tank0206_change(const devcontrol_valt* command);
void tank0207_change(const devcontrol_valt* command);
void ship0301_change(const devcontrol_valt* command);
void ship0302_change(const devcontrol_valt* command);

// Pin handlers.
void public_pin_value(int pin, int val);
void car0103_pin_value(int pin, int val);
void car0104_pin_value(int pin, int val);
void tank0204_pin_value(int pin, int val);
void ptz0401_pin_value(int pin, int val);

// PWM handlers.
void public_pwm_value(int pin, int val);
void ship0301_pwm_value(int pin, int val);
void ship0302_pwm_value(int pin, int val);
void dog0501_pwm_value(int pin, int val);

// Watchdog and housekeeping ticks.
void tank0204_watchdog_tick(int exit_count);
void car0103_limit_read();
// Forgets the 0204's pin-6 time (takes g_exit_count_mutex).
void tank0204_watchdog_reset();
