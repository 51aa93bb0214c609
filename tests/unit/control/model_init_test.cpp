// Model set-up: pins, PWM channels, init and park routines per model.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "control/devcontrol_common.h"
#include "platform/gpio.h"
#include "tests/unit/control/control_fixture.h"

namespace {

using ctltest::calls_now;
using ctltest::ControlTest;

// Checks each model's set-up against one table row: device_init runs on the simulated board, then
// the pin registries, the recorded calls and the final pin states are compared with that row.
// init_kind selects the PWM settings to expect and park_kind the values the outputs must rest at.
// Separate tests compare the 106's whole call sequence, look at the 302's own motor pins and try
// type codes that no model has. Both order and end state count, because a rest value has to be
// written after its channel is configured.
enum class init_kind { hardware_pwm, steering_only, boat_0302, pan_tilt };
enum class park_kind { neutral, car0102, car0106, boat_0302, pan_tilt_home, serial_link };

// The three lists are compared as whole vectors, so they must follow the order in which set-up
// registers the pins. Adding a model means adding a row with a unique id.
struct model_row {
  int id;
  std::vector<int> outputs;
  // May share pins with outputs. On the 102, pins 5 and 7 are in both lists, so they must become
  // plain outputs driven low and also get a soft PWM channel.
  std::vector<int> soft;
  // May also share pins with outputs. Pin 20 of the 103 and 104 is set up as an output first and
  // has to end as an input.
  std::vector<int> inputs;
  init_kind init;
  park_kind park;
};

const std::vector<int> kCarPins = {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> kDiggerPins = {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27};
const std::vector<int> kTurret = {5, 7, 24, 26, 27};

// The arm ("serial_link") parks over its serial port and writes no pin
// beyond the set-up.
const std::vector<model_row> kModels = {
    {101, kCarPins, {}, {}, init_kind::hardware_pwm, park_kind::neutral},
    {102, kCarPins, {5, 7}, {}, init_kind::hardware_pwm, park_kind::car0102},
    {103, kDiggerPins, {}, {11, 12, 14, 17, 18, 20}, init_kind::hardware_pwm, park_kind::neutral},
    {104, kDiggerPins, {}, {11, 12, 14, 20}, init_kind::hardware_pwm, park_kind::neutral},
    {105,
     {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26},
     {27},
     {},
     init_kind::hardware_pwm,
     park_kind::neutral},
    {106, {}, {5, 7, 24, 26}, {}, init_kind::steering_only, park_kind::car0106},
    {107, kCarPins, {}, {}, init_kind::hardware_pwm, park_kind::neutral},
    {202, {6, 16, 20, 22}, kTurret, {12}, init_kind::hardware_pwm, park_kind::neutral},
    {203, {6, 16, 20, 22}, kTurret, {12}, init_kind::hardware_pwm, park_kind::neutral},
    {204, {6, 16, 20, 22}, kTurret, {12}, init_kind::hardware_pwm, park_kind::neutral},
    {206, {6, 16, 20, 22, 23}, kTurret, {}, init_kind::hardware_pwm, park_kind::neutral},
    {207, {6, 16, 20, 22, 23}, kTurret, {}, init_kind::hardware_pwm, park_kind::neutral},
    {301, {6, 16, 20, 22, 23}, kTurret, {}, init_kind::hardware_pwm, park_kind::neutral},
    {302, {6, 16, 20, 22, 23}, kTurret, {}, init_kind::boat_0302, park_kind::boat_0302},
    {401, kCarPins, {}, {}, init_kind::pan_tilt, park_kind::pan_tilt_home},
    {404, kCarPins, {}, {}, init_kind::pan_tilt, park_kind::pan_tilt_home},
    {405,
     {5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27},
     {},
     {},
     init_kind::pan_tilt,
     park_kind::pan_tilt_home},
    {406,
     {5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27},
     {},
     {},
     init_kind::pan_tilt,
     park_kind::pan_tilt_home},
    {403,
     {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26},
     {27},
     {},
     init_kind::hardware_pwm,
     park_kind::neutral},
    {501, {6, 10, 16, 20, 22, 23, 25}, kTurret, {}, init_kind::hardware_pwm, park_kind::neutral},
    {502,
     {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26},
     {27},
     {},
     init_kind::hardware_pwm,
     park_kind::serial_link},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// model_row. A failing row then prints as "model 302" instead of a byte dump.
void PrintTo(const model_row& m, std::ostream* os) {
  *os << "model " << m.id;
}

template <std::size_t N>
std::vector<int> registry(const std::array<int, N>& pins, int count) {
  // The registries are fixed arrays with a separate counter, and just the first count entries
  // belong to the current model. count must lie between 0 and N.
  return std::vector<int>(pins.begin(), pins.begin() + count);
}

bool contains(const std::vector<int>& v, int x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Index of the first recorded call equal to (call, args), or -1.
long find_call(const std::vector<sim_call>& calls, const std::string& call,
               const std::vector<long long>& args, std::size_t from = 0) {
  // The search includes index from itself, and the result counts from the start of the list, so it
  // can be compared with other indexes.
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].call == call && calls[i].args == args) return static_cast<long>(i);
  }
  return -1;
}

// Compares the name alone, whatever the arguments. With "pwmWrite" it finds the first write on any
// channel, and -1 means that no channel was written.
long first_of(const std::vector<sim_call>& calls, const std::string& call) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].call == call) return static_cast<long>(i);
  }
  return -1;
}

class ModelInit : public ControlTest, public ::testing::WithParamInterface<model_row> {};

TEST_P(ModelInit, ConfiguresEveryPinOfTheModelAndStartsAtRest) {
  const model_row& m = GetParam();
  device_init(m.id);
  EXPECT_EQ(g_device_type, m.id);
  // Comparing whole vectors catches a missing, extra or reordered pin as well as a wrong counter.
  EXPECT_EQ(registry(g_gpiowpi, g_gpiocount), m.outputs);
  EXPECT_EQ(registry(g_gpioPwm, g_gpio_softpwmcount), m.soft);
  EXPECT_EQ(registry(g_gpio_input, g_gpio_inputcount), m.inputs);

  const auto calls = sim_board_calls();
  for (int pin : m.outputs) {
    const long mode = find_call(calls, "pinMode", {pin, GPIO_OUTPUT});
    // Must stop the test here: a mode of -1 cast to size_t below would become a huge start index.
    ASSERT_GE(mode, 0) << "output " << pin;
    EXPECT_GE(find_call(calls, "digitalWrite", {pin, 0}, static_cast<std::size_t>(mode)), 0)
        << "output " << pin << " driven low after it became an output";
    // A pin that is also an input has been switched over by now, so its final state is checked in
    // the input loop instead.
    if (!contains(m.inputs, pin)) {
      EXPECT_EQ(sim_board_pin(pin).mode, GPIO_OUTPUT) << pin;
      EXPECT_EQ(sim_board_pin(pin).level, 0) << pin;
    }
  }
  for (int pin : m.soft) {
    EXPECT_GE(find_call(calls, "softPwmCreate", {pin, 0, 100}), 0) << "soft PWM " << pin;
  }
  for (int pin : m.inputs) {
    EXPECT_EQ(sim_board_pin(pin).mode, GPIO_INPUT) << pin;
    EXPECT_EQ(sim_board_pin(pin).pull, GPIO_PUD_UP) << pin;
  }

  // steering_only matches neither this branch nor the next, since the 106 sets up pin 2 alone.
  if (m.init == init_kind::hardware_pwm || m.init == init_kind::boat_0302) {
    for (int pin : {21, 2}) {
      EXPECT_EQ(sim_board_pin(pin).mode, GPIO_PWM_OUTPUT) << pin;
      EXPECT_EQ(sim_board_pin(pin).pwm_clock, 480) << pin;
      EXPECT_EQ(sim_board_pin(pin).pwm_range, 1000u) << pin;
    }
  }
  if (m.init == init_kind::pan_tilt) {
    for (int pin : {21, 2}) {
      EXPECT_EQ(sim_board_pin(pin).mode, GPIO_PWM_OUTPUT) << pin;
      EXPECT_EQ(sim_board_pin(pin).pwm_clock, 480) << pin;
      EXPECT_EQ(sim_board_pin(pin).pwm_range, 1024u) << pin;
    }
  }

  // The park routine runs after the init routine.
  const long first_write = first_of(calls, "pwmWrite");
  switch (m.park) {
    case park_kind::neutral:
      EXPECT_EQ(sim_board_pin(21).pwm_value, 75);
      EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
      // A PWM value has meaning only against its range, so the first write on any channel must
      // follow pin 2's range call. If both were missing, -1 > -1 would still fail.
      EXPECT_GT(first_write, find_call(calls, "pwmSetRange", {2, 1000}));
      break;
    case park_kind::pan_tilt_home:
      // Pan 135 degrees; tilt 90 on the 0401, 70 on the others (range 1024).
      EXPECT_EQ(sim_board_pin(2).pwm_value, 76);
      // These are the duties that ptz_test.cpp expects of ptz_angle_duty: 90 degrees gives 59, 70
      // gives 52, and 135 gives 76 for the pan.
      EXPECT_EQ(sim_board_pin(21).pwm_value, m.id == 401 ? 59 : 52);
      EXPECT_GT(first_write, find_call(calls, "pwmSetRange", {2, 1024}));
      break;
    case park_kind::car0102:
      // Pin 21 is the small car's duty channel: 0 is at rest.
      EXPECT_EQ(sim_board_pin(21).pwm_value, 0);
      EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
      EXPECT_GT(first_write, find_call(calls, "pwmSetRange", {2, 1000}));
      break;
    case park_kind::serial_link: EXPECT_EQ(first_write, -1); break;  // parks over its serial link
    // The neutral check would not fit either model: the 302 rests at 0 on both channels, and the
    // 106 has no PWM on pin 21.
    case park_kind::car0106:
    case park_kind::boat_0302: break;  // their own tests
  }
  for (const std::string& line : log_messages()) EXPECT_EQ(line.find("Error"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AllModels, ModelInit, ::testing::ValuesIn(kModels),
                         [](const auto& p) { return std::to_string(p.param.id); });

TEST_F(ControlTest, CarWithoutOutputPinsSetsUpOnlyItsSteeringChannelAndParks) {
  device_init(106);
  const auto calls = sim_board_calls();
  // Keeps name and arguments only, because each record also holds a time stamp that differs
  // between runs.
  std::vector<std::pair<std::string, std::vector<long long>>> got;
  for (const auto& c : calls) got.emplace_back(c.call, c.args);
  // Steering is centred twice: straight after its range is set, and again once the four soft
  // channels are released. Each release writes duty 0 before the pin is driven low.
  const std::vector<std::pair<std::string, std::vector<long long>>> expected = {
      {"softPwmCreate", {5, 0, 100}},
      {"softPwmCreate", {7, 0, 100}},
      {"softPwmCreate", {24, 0, 100}},
      {"softPwmCreate", {26, 0, 100}},
      {"pinMode", {2, GPIO_PWM_OUTPUT}},
      {"pwmSetClock", {2, 480}},
      {"pwmSetRange", {2, 1000}},
      {"pwmWrite", {2, 75}},
      {"softPwmWrite", {7, 0}},
      {"digitalWrite", {7, 0}},
      {"softPwmWrite", {5, 0}},
      {"digitalWrite", {5, 0}},
      {"softPwmWrite", {24, 0}},
      {"digitalWrite", {24, 0}},
      {"softPwmWrite", {26, 0}},
      {"digitalWrite", {26, 0}},
      {"pwmWrite", {2, 75}},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(g_gpiocount, 0);
}

TEST_F(ControlTest, Boat0302SetsUpItsMotorPinsWithRange29AndStartsWithoutPulses) {
  device_init(302);
  // These five motor pins use a soft range of 29, while the turret pins below keep 100, so a duty
  // means a different share on each group.
  for (int pin : {11, 12, 14, 17, 20}) {
    EXPECT_TRUE(sim_board_pin(pin).soft_pwm) << pin;
    EXPECT_EQ(sim_board_pin(pin).soft_range, 29) << pin;
    EXPECT_EQ(sim_board_pin(pin).soft_duty, 0) << pin;
  }
  for (int pin : {5, 7, 24, 26, 27}) EXPECT_EQ(sim_board_pin(pin).soft_range, 100) << pin;
  EXPECT_EQ(sim_board_pin(18).mode, GPIO_OUTPUT);
  EXPECT_EQ(sim_board_pin(18).level, 0);
  // At rest this boat gets 0, meaning no pulses at all, where the neutral models get 75.
  EXPECT_EQ(sim_board_pin(21).pwm_value, 0);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 0);
  EXPECT_EQ(sim_board_pin(21).pwm_range, 1000u);
}

TEST_F(ControlTest, UnknownTypeCodeIsLoggedAndTouchesNoPin) {
  // Mixes gaps between real ids, such as 201, 205 and 402, with zero, a negative code and the
  // largest int.
  for (int code : {0, 100, 201, 205, 402, 999, -1, 2147483647}) {
    device_init(code);
    EXPECT_EQ(log_count("Error: Device ID " + std::to_string(code) + " not found!"), 1) << code;
    EXPECT_EQ(g_device_type, 0) << code;
    EXPECT_EQ(g_gpiocount + g_gpio_softpwmcount + g_gpio_inputcount, 0) << code;
  }
  // Checked once after the loop, so a board call made for any of the codes fails the test.
  EXPECT_EQ(calls_now(), 0u);
}

}  // namespace
