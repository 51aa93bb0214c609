// The model tables. Rows are kept in the order of the models' type codes;
// each table ends with a record whose id is -1.
//
// A routine slot left null is skipped; a model without a row in a table
// logs the lookup's "not found" line.
#include "control/device_tables.h"

#include "control/arm0502_control.h"
#include "control/blind_crawl.h"
#include "control/car0102_control.h"
#include "control/car0105_control.h"
#include "control/car0107_control.h"
#include "control/diff_drive.h"
#include "control/pg0403_serial.h"
#include "control/ptz_driver.h"
#include "control/self_devicecontrol.h"
#include "control/ship0302_control.h"
#include "control/steering_control.h"
#include "control/tank_angle.h"
#include "control/tank_common.h"
#include "control/tank_turret.h"
#include "control/testing.h"

namespace {

// Each of these three names fixes the capacity of one pin registry, so a row can pass a bare
// braced list. The tables are constexpr, hence a list of more than 30 output pins stops the build
// instead of overrunning the array at run time. A list of exactly 30 leaves no -1 at its end, so a
// reader must also stop at the array's size.
constexpr auto out = pin_list<kGpioOutputMax>;
// Capacity 20. A pin may stand in this list and in the output list at once: 0102 has 5 and 7 in
// both, while 0106 has an empty output list and names 5, 7, 24 and 26 only here. Moving a pin from
// one list to the other changes which handlers may act on it.
constexpr auto soft = pin_list<kGpioSoftPwmMax>;
// Capacity 20. An empty list is valid and gives 20 slots of -1. Only 0103, 0104 and the tanks
// 0202, 0203 and 0204 name input pins.
constexpr auto in = pin_list<kGpioInputMax>;

// clang-format off
constexpr device_config s_device_configs[] = {
  {101, "car0101", out({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}), soft({}), in({}),
   physics_pwm_init, car0101_middle_pwm, 101},
  {102, "car0102", out({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}), soft({5, 7}), in({}),
   physics_pwm_init, car0102_speed_stop, 102},
  {103, "car0103", out({5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27}), soft({}),
   in({11, 12, 14, 17, 18, 20}), physics_pwm_init, car0103_middle, 103},
  {104, "car0104", out({5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27}), soft({}),
   in({11, 12, 14, 20}), physics_pwm_init, car0104_stop, 104},
  {105, "car0105", out({5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26}), soft({27}), in({}),
   physics_pwm_init, car0101_middle_pwm, 105},
  {106, "car0106", out({}), soft({5, 7, 24, 26}), in({}),
   car0106_pwm_init_empty, car0106_stop, 106},
  {107, "car0107", out({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}), soft({}), in({}),
   physics_pwm_init, car0107_middle_pwm, 107},
  {202, "tank0202", out({6, 16, 20, 22}), soft({5, 7, 24, 26, 27}), in({12}),
   physics_pwm_init, tank0202_middle, 202},
  {203, "tank0203", out({6, 16, 20, 22}), soft({5, 7, 24, 26, 27}), in({12}),
   physics_pwm_init, tank0203_middle, 203},
  {204, "tank0204", out({6, 16, 20, 22}), soft({5, 7, 24, 26, 27}), in({12}),
   physics_pwm_init, tank0204_stop, 204},
  {206, "tank0206", out({6, 16, 20, 22, 23}), soft({5, 7, 24, 26, 27}), in({}),
   physics_pwm_init, tank0206_middle, 206},
  {207, "tank0207", out({6, 16, 20, 22, 23}), soft({5, 7, 24, 26, 27}), in({}),
   physics_pwm_init, tank0207_middle, 207},
  {301, "ship0301", out({6, 16, 20, 22, 23}), soft({5, 7, 24, 26, 27}), in({}),
   physics_pwm_init, ship0301_stop, 301},
  {302, "ship0302", out({6, 16, 20, 22, 23}), soft({5, 7, 24, 26, 27}), in({}),
   device_ship0302_init, ship0302_stop, 302},
  {401, "ptz0401", out({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}), soft({}), in({}),
   ptz_driver_pwm_hz, ptz_driver_init, 401},
  {404, "ptz0404", out({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}), soft({}), in({}),
   ptz_driver_pwm_hz, ptz_driver_init, 404},
  {405, "ptz0405", out({5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}), soft({}), in({}),
   ptz_driver_pwm_hz, ptz_driver_init, 405},
  {406, "ptz0406", out({5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}), soft({}), in({}),
   ptz_driver_pwm_hz, ptz_driver_init, 406},
  {403, "gps0403", out({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}), soft({27}), in({}),
   physics_pwm_init, car0101_middle_pwm, 403},
  {501, "dog0501", out({6, 10, 16, 20, 22, 23, 25}), soft({5, 7, 24, 26, 27}), in({}),
   physics_pwm_init, car0101_middle_pwm, 501},
  {502, "arm0502", out({5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}), soft({27}), in({}),
   physics_pwm_init, arm0502_control_stop_init, 502},
  {-1, "", out({}), soft({}), in({}), nullptr, nullptr, -1},
};

//  id  park               output default            soft-PWM default          close                       exit park          watchdog tick           fast tick
constexpr devcontrol_config s_devcontrol_config[] = {
  {101, car0101_middle_pwm, pin_all_default,          pwm_all_default,          nullptr,                    nullptr,           nullptr,                nullptr},
  {102, car0102_speed_stop, car0102_pin_all_default,  car0102_pwm_all_default,  car0102_pin27_thread_close, nullptr,           nullptr,                nullptr},
  {103, car0103_middle,     pin_all_default,          pwm_all_default,          nullptr,                    nullptr,           nullptr,                car0103_limit_read},
  {104, car0104_stop,       pin_all_default,          pwm_all_default,          nullptr,                    nullptr,           nullptr,                nullptr},
  {105, car0105_serial_stop, pin_all_default,         pwm_all_default,          nullptr,                    nullptr,           nullptr,                nullptr},
  {106, car0106_stop,       pin_all_default,          pwm_all_default,          nullptr,                    nullptr,           nullptr,                nullptr},
  {107, car0107_middle_pwm, pin_all_default,          pwm_all_default,          car0107_idle_thread_close,  car0107_exit_park, nullptr,                nullptr},
  {202, tank0202_middle,    pin_all_default,          pwm_all_default,          device_poilthread_close,    nullptr,           nullptr,                nullptr},
  {203, tank0203_middle,    pin_all_default,          pwm_all_default,          device_poilthread_close,    nullptr,           nullptr,                nullptr},
  {204, tank0204_stop,      tank0204_pin_all_default, tankpwm_default,          device_poilthread_close,    nullptr,           tank0204_watchdog_tick, nullptr},
  {206, tank0206_middle,    pin_all_default,          pwm_all_default,          nullptr,                    nullptr,           nullptr,                nullptr},
  {207, tank0207_middle,    pin_all_default,          pwm_all_default,          nullptr,                    nullptr,           nullptr,                nullptr},
  {301, ship0301_stop,      pin_all_default,          pwm_all_default,          nullptr,                    nullptr,           nullptr,                nullptr},
  {302, ship0302_stop,      pin_all_default,          pwm_all_default,          nullptr,                    nullptr,           nullptr,                nullptr},
  {401, ptz_driver_stop,    pin_all_default,          pwm_all_default,          ptz_driver_thread_close,    nullptr,           nullptr,                nullptr},
  {404, ptz_driver_stop,    pin_all_default,          pwm_all_default,          ptz_driver_thread_close,    nullptr,           nullptr,                nullptr},
  {405, ptz_driver_stop,    pin_all_default,          pwm_all_default,          ptz_driver_thread_close,    nullptr,           nullptr,                nullptr},
  {406, ptz_driver_stop,    pin_all_default,          pwm_all_default,          ptz_driver_thread_close,    nullptr,           nullptr,                nullptr},
  {501, car0101_middle_pwm, pin_all_default,          pwm_all_default,          nullptr,                    nullptr,           nullptr,                nullptr},
  {502, arm0502_serial_stop_all, pin_all_default,     pwm_all_default,          nullptr,                    nullptr,           nullptr,                nullptr},
  {-1,  nullptr,            nullptr,                  nullptr,                  nullptr,                    nullptr,           nullptr,                nullptr},
};

// Maps a model to the routine that turns one drive command into outputs. 403 and 501 have no row,
// so device_walk_control logs its error for them. 401, 404, 405 and 406 share ptz_driver_change,
// so a change in it reaches four models.
constexpr didrive_control_config s_didrive_control_config[] = {
  {101, car0101_control_change},
  {102, car0102_speed_change},
  {103, car0103_change},
  {104, car0104_change},
  {105, car0105_control_change},
  {106, car0106_control_change},
  {107, car0107_control_change},
  {202, tank0202_change},
  {203, tank0203_change},
  {204, tank0204_change},
  {206, tank0206_change},
  {207, tank0207_change},
  {301, ship0301_change},
  {302, ship0302_change},
  {401, ptz_driver_change},
  {404, ptz_driver_change},
  {405, ptz_driver_change},
  {406, ptz_driver_change},
  {502, arm0502_control_change},
  {-1,  nullptr},
};

//  id  group  PWM value           pin value           first use
constexpr gpio_config s_gpio_configs[] = {
  {101, 1, public_pwm_value,   public_pin_value,   nullptr},
  {102, 1, public_pwm_value,   car0102_pin_value,  nullptr},
  {103, 1, public_pwm_value,   car0103_pin_value,  nullptr},
  {104, 1, public_pwm_value,   car0104_pin_value,  nullptr},
  {105, 1, public_pwm_value,   public_pin_value,   nullptr},
  {106, 1, public_pwm_value,   public_pin_value,   nullptr},
  {107, 1, public_pwm_value,   public_pin_value,   nullptr},
  {202, 2, tank0202_pwm_value, public_pin_value,   device_gpio_control_threadpoll_init},
  {203, 2, tank0203_pwm_value, public_pin_value,   device_gpio_control_threadpoll_init},
  {204, 2, tank0204_pwm_value, tank0204_pin_value, device_gpio_control_threadpoll_init},
  {206, 3, tank0206_pwm_value, public_pin_value,   nullptr},
  {207, 3, tank0207_pwm_value, public_pin_value,   nullptr},
  {301, 4, ship0301_pwm_value, public_pin_value,   nullptr},
  {302, 4, ship0302_pwm_value, public_pin_value,   nullptr},
  {401, 0, public_pwm_value,   ptz0401_pin_value,  nullptr},
  {404, 0, public_pwm_value,   ptz0401_pin_value,  nullptr},
  {405, 0, public_pwm_value,   public_pin_value,   nullptr},
  {406, 0, public_pwm_value,   public_pin_value,   nullptr},
  {501, 0, dog0501_pwm_value,  public_pin_value,   nullptr},
  {502, 0, arm0502_pwm_value,  public_pin_value,   nullptr},
  {-1,  0, nullptr,            nullptr,            nullptr},
};

// Models that start a worker of their own at start-up (0102's actuator
// cycle, 0107's idle monitor) fill in their routine here.
constexpr device_startup_config s_device_startups[] = {
  {102, car0102_pin27_startup},
  {107, car0107_idle_startup},
  {-1,  nullptr},
};

// The serial models start their links from the watchdog thread: 0105's
// chassis link gets a thread of its own (the safety stop keeps its ticks
// for the car), 0403's positioning loop runs on the watchdog thread, 0502's
// arm only opens its port.
constexpr device_serial_config s_device_serials[] = {
  {105, car0105_link_start},
  {403, pg0403_serial_run},
  {502, arm0502_serial_run},
  {-1,  nullptr},
};
// Workers first (self-control programs, pan-tilt task, serial links, ESC
// and idle workers, actuator cycle, turret workers, steering loops), then
// the state they write.
//  id  reset                    reset late
constexpr device_reset_config s_device_resets[] = {
  {0,   self_control_reset_state, nullptr},
  {0,   blind_crawl_reset,       nullptr},
  {401, ptz_reset_state,         nullptr},  // 401..406
  {105, car0105_reset_state,     nullptr},
  {502, arm0502_reset_state,     nullptr},
  {403, pg0403_reset_state,      nullptr},
  {107, car0107_reset,           nullptr},
  {102, car0102_reset,           nullptr},
  {204, nullptr,                 tank0204_watchdog_reset},
  {202, tank_turret_reset,       tank_common_reset},  // 202..207
  {0,   steering_reset,          diff_drive_reset},
  {302, ship0302_steering_reset, ship0302_reset},
};
// clang-format on

// Walks a table from its first record to the terminator.
template <typename Record, std::size_t N>
const Record* find_row(const Record (&table)[N], int type) {
  // The scan does not rely on sorted ids: in s_device_configs the row of 403 stands after 406, so
  // a binary search or an early exit at the first larger id would lose it.
  for (const Record& r : table) {
    // The terminator is tested before the match. With the two tests swapped, a lookup of -1 would
    // return the terminator row, whose routines are null, as if it were a model.
    if (r.id == -1) return nullptr;
    // The first match wins, so a second row with the same id would never be reached. The pointer
    // leads into a constant table with static storage: it stays valid for the whole run and the
    // caller does not own it.
    if (r.id == type) return &r;
  }
  // Reached only if a table is written without its -1 row. The loop is bounded by the array size,
  // so such a table still gives null for an unknown type and not a read past its end.
  return nullptr;
}

}  // namespace

const device_config* device_config_find(int type) {
  return find_row(s_device_configs, type);
}
const devcontrol_config* devcontrol_config_find(int type) {
  return find_row(s_devcontrol_config, type);
}
const didrive_control_config* didrive_control_config_find(int type) {
  return find_row(s_didrive_control_config, type);
}
const gpio_config* gpio_config_find(int type) {
  return find_row(s_gpio_configs, type);
}
const device_startup_config* device_startup_config_find(int type) {
  return find_row(s_device_startups, type);
}
const device_serial_config* device_serial_config_find(int type) {
  return find_row(s_device_serials, type);
}
const device_reset_config* device_reset_configs(std::size_t& count) {
  count = std::size(s_device_resets);
  return s_device_resets;
}
