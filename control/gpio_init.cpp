// Model set-up at start-up: the pin registries, the init routines, the park
// routines and the output defaults of the stop.
#include <algorithm>
#include <initializer_list>

#include "control/device_tables.h"
#include "control/gpio_ops.h"
#include "platform/gpio.h"
#include "runtime/mylog.h"

// Turns a model number into a working set of pins. device_init finds the model's row, copies its
// pin lists into the registries below, sets pin modes and resting levels, then runs the row's
// init, park and start-up routines. From then on the registries and their counts decide which pins
// belong to the model: the gpio_is_ tests and the stop defaults read them, so before the first
// set-up the tests answer false and the defaults write nothing. The park routines write fixed pins
// and ignore the registries.
int g_device_type = 0;

std::array<int, kGpioOutputMax> g_gpiowpi{};
int g_gpiocount = 0;
std::array<int, kGpioSoftPwmMax> g_gpioPwm{};
int g_gpio_softpwmcount = 0;
std::array<int, kGpioInputMax> g_gpio_input{};
int g_gpio_inputcount = 0;

namespace {

// Copies a -1-ended list into a registry; returns the number of pins.
template <std::size_t N>
int registry_fill(std::array<int, N>& registry, const std::array<int, N>& list) {
  // Entries from the count on keep what an earlier model left there, so readers must stop at the
  // count. The list {5, 7, -1} gives 2; a list without -1 fills all N.
  int count = 0;
  for (int pin : list) {
    if (pin == -1) break;
    registry[static_cast<std::size_t>(count++)] = pin;
  }
  return count;
}

template <std::size_t N>
bool registry_has(const std::array<int, N>& registry, int count, int pin) {
  const auto end = registry.begin() + std::clamp(count, 0, static_cast<int>(N));
  return std::find(registry.begin(), end, pin) != end;
}

bool listed(std::initializer_list<int> pins, int pin) {
  return std::find(pins.begin(), pins.end(), pin) != pins.end();
}

// Works on the current model's registry; an exempt pin the model does not have changes nothing.
void outputs_low_except(std::initializer_list<int> untouched) {
  for (int i = 0; i < g_gpiocount; ++i) {
    const int pin = g_gpiowpi[static_cast<std::size_t>(i)];
    if (!listed(untouched, pin)) digitalWrite(pin, 0);
  }
}

void softpwm_zero_except(std::initializer_list<int> untouched) {
  for (int i = 0; i < g_gpio_softpwmcount; ++i) {
    const int pin = g_gpioPwm[static_cast<std::size_t>(i)];
    if (!listed(untouched, pin)) softPwmWrite(pin, 0);
  }
}

void both_channels_neutral() {
  gpio_ops_run({{gpio_op_kind::pwm, 21, 75}, {gpio_op_kind::pwm, 2, 75}});
}

// With this range the neutral value 75 is the 1500 us pulse, so one count is 20 us and the full
// 1000 counts are a 20 ms period.
void pwm_channel_init(int pin) {
  pwmSetClock(pin, 480);
  pwmSetRange(pin, 1000);
}

}  // namespace

bool gpio_is_output(int pin) {
  return registry_has(g_gpiowpi, g_gpiocount, pin);
}
bool gpio_is_softpwm(int pin) {
  return registry_has(g_gpioPwm, g_gpio_softpwmcount, pin);
}
bool gpio_is_input(int pin) {
  return registry_has(g_gpio_input, g_gpio_inputcount, pin);
}

std::mutex& device_init_mutex() {
  static std::mutex m;
  return m;
}

void device_init(int type) {
  // Held through the callbacks below too; std::mutex is not recursive, so none of them may call
  // device_init or take this mutex.
  std::lock_guard<std::mutex> model(device_init_mutex());
  // An agent that is ending sets nothing up any more.
  if (devcontrol_exiting()) return;
  // An unknown type returns before the registries are touched, so the previous model stays set up.
  const device_config* cfg = device_config_find(type);
  if (cfg == nullptr) {
    my_zlog_error("Error: Device ID %d not found!", type);
    return;
  }
  g_gpiocount = registry_fill(g_gpiowpi, cfg->output_pins);
  for (int i = 0; i < g_gpiocount; ++i) {
    const int pin = g_gpiowpi[static_cast<std::size_t>(i)];
    pinMode(pin, GPIO_OUTPUT);
    digitalWrite(pin, 0);
  }
  g_gpio_softpwmcount = registry_fill(g_gpioPwm, cfg->softpwm_pins);
  for (int i = 0; i < g_gpio_softpwmcount; ++i) {
    // Starts at 0 with a range of 100, so soft PWM values are percentages.
    softPwmCreate(g_gpioPwm[static_cast<std::size_t>(i)], 0, 100);
  }
  g_gpio_inputcount = registry_fill(g_gpio_input, cfg->input_pins);
  for (int i = 0; i < g_gpio_inputcount; ++i) {
    const int pin = g_gpio_input[static_cast<std::size_t>(i)];
    pinMode(pin, GPIO_INPUT);
    // The pull-up makes an open switch read 1 and a closed one 0, as the active-low limit switches
    // need.
    pullUpDnControl(pin, GPIO_PUD_UP);
  }
  // Set before the callbacks, so they already see the new model. Init must precede park, because
  // the pulse values of park rely on the PWM mode, clock and range.
  g_device_type = cfg->type_code;
  if (cfg->init != nullptr) cfg->init();
  if (cfg->park != nullptr) cfg->park();
  const device_startup_config* startup = device_startup_config_find(cfg->type_code);
  if (startup != nullptr && startup->startup != nullptr) startup->startup(cfg->type_code);
}

// ---------------------------------------------------------------------------
// Init routines.

void physics_pwm_init() {
  pinMode(21, GPIO_PWM_OUTPUT);
  pinMode(2, GPIO_PWM_OUTPUT);
  pwm_channel_init(21);
  pwm_channel_init(2);
}

void car0106_pwm_init_empty() {
  pinMode(2, GPIO_PWM_OUTPUT);
  pwm_channel_init(2);
  pwmWrite(2, 75);
}

// ---------------------------------------------------------------------------
// Park routines: both hardware channels to the 1500 us neutral pulse.

void car0101_middle_pwm() {
  both_channels_neutral();
}
void car0103_middle() {
  both_channels_neutral();
}
void car0104_stop() {
  both_channels_neutral();
}
void ship0301_stop() {
  both_channels_neutral();
}
void tank0202_middle() {
  both_channels_neutral();
}
void tank0203_middle() {
  both_channels_neutral();
}
void tank0204_stop() {
  both_channels_neutral();
}
void tank0206_middle() {
  both_channels_neutral();
}
void tank0207_middle() {
  both_channels_neutral();
}

// On each pin the soft PWM value drops to 0 before the level goes low; in the other order the soft
// PWM could start another high phase after the level write.
void car0106_stop() {
  using k = gpio_op_kind;
  gpio_ops_run({{k::soft, 7, 0},
                {k::level, 7, 0},
                {k::soft, 5, 0},
                {k::level, 5, 0},
                {k::soft, 24, 0},
                {k::level, 24, 0},
                {k::soft, 26, 0},
                {k::level, 26, 0},
                {k::pwm, 2, 75}});
}

// ---------------------------------------------------------------------------
// Defaults of the stop. The untouched pins are the ones a stop must not
// switch off (power and indicator lines, and outputs owned by a model's own
// workers).

void pin_all_default() {
  outputs_low_except({16, 20, 22});
}
void tank0204_pin_all_default() {
  outputs_low_except({6, 16});
}
// Pins 5 and 7 are exempt here and in car0102_pwm_all_default; keep the two lists in step, or one
// half of the stop switches off what the other spares.
void car0102_pin_all_default() {
  outputs_low_except({5, 7, 16, 20, 22});
}
void pwm_all_default() {
  softpwm_zero_except({});
}
void car0102_pwm_all_default() {
  softpwm_zero_except({5, 7});
}
void tankpwm_default() {
  softpwm_zero_except({27});
}
