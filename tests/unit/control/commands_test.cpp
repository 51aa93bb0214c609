// Messages 3 and 4, the pin and PWM handlers, the stop sequence and what
// happens with bad input or a model without the needed record.
#include <algorithm>
#include <climits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/testing.h"
#include "platform/gpio.h"
#include "tests/support/fake_clock.h"
#include "tests/unit/control/control_fixture.h"

namespace {

using ctltest::calls_now;
using ctltest::ControlTest;
using ctltest::send3;
using ctltest::send4;
using ctltest::writes_from;

using write_list = std::vector<std::pair<std::string, std::vector<long long>>>;

// Turns the output writes recorded since `mark` into pairs of call name and arguments. Comparing
// the whole list checks which outputs were written, with what values and in what order. The thread
// is dropped here, so tests that must leave out a background loop filter by thread themselves.
write_list writes_since(std::size_t mark) {
  write_list out;
  for (const sim_call& c : writes_from(mark)) out.emplace_back(c.call, c.args);
  return out;
}

std::pair<std::string, std::vector<long long>> level(int pin, int value) {
  return {"digitalWrite", {pin, value}};
}
std::pair<std::string, std::vector<long long>> duty(int pin, int value) {
  return {"softPwmWrite", {pin, value}};
}

// Feeds raw JSON to the handler, so a test can send bodies that drive_body cannot build. The
// parsed tree is a temporary that lives until the end of the full expression, which keeps the raw
// pointer valid for the whole call.
void message_3_text(const std::string& body) {
  ctltest::watchdog_reset();
  message_3(json_parse(body).get());
}
void message_4_text(const std::string& body) {
  ctltest::watchdog_reset();
  message_4(json_parse(body).get());
}

TEST_F(ControlTest, Message3DrivesTheModelWithTypeModeAndVal) {
  device_init(202);
  send3(5, 3, 10);  // grade 50 + 10: left on the spot at level 60
  EXPECT_EQ(sim_board_pin(21).pwm_value, 69);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
}

TEST_F(ControlTest, MalformedDriveMessagesChangeNoOutput) {
  device_init(101);
  const std::size_t mark = calls_now();
  // The bodies cover a missing section, a section that is an array or null, a missing member, a
  // member of the wrong JSON type, a key in the wrong case and a root that is not an object. A val
  // of 80 moves pin 21 on this model, so an accepted body would show up as a write.
  const std::vector<std::string> bodies = {
      R"({})",
      R"({"pwm_ctrl":{"type":0,"mode":1,"val":80}})",
      R"({"pin_setctrl":{}})",
      R"({"pwm_ctrl":[0,1,80],"pin_setctrl":{}})",
      R"({"pwm_ctrl":{"type":0,"mode":1,"val":80},"pin_setctrl":[]})",
      R"({"pwm_ctrl":{"type":0,"mode":1,"val":80},"pin_setctrl":null})",
      R"({"pwm_ctrl":{"mode":1,"val":80},"pin_setctrl":{}})",
      R"({"pwm_ctrl":{"type":0,"val":80},"pin_setctrl":{}})",
      R"({"pwm_ctrl":{"type":0,"mode":1},"pin_setctrl":{}})",
      R"({"pwm_ctrl":{"type":0,"mode":1,"val":"80"},"pin_setctrl":{}})",
      R"({"pwm_ctrl":{"type":0,"mode":null,"val":80},"pin_setctrl":{}})",
      R"({"pwm_ctrl":{"type":true,"mode":1,"val":80},"pin_setctrl":{}})",
      R"({"PWM_CTRL":{"type":0,"mode":1,"val":80},"pin_setctrl":{}})",
      R"([1,2,3])",
      R"("text")",
  };
  for (const std::string& body : bodies) message_3_text(body);
  message_3(nullptr);
  EXPECT_TRUE(writes_from(mark).empty());
  // The same message with every member in place drives.
  message_3_text(R"({"pwm_ctrl":{"type":0,"mode":1,"val":80},"pin_setctrl":{"x":1}})");
  // In mode 1 a val of 80 is the first value of the 0101's last forward band, which gives 68. It
  // shows that the silence above came from the defects and not from a model that cannot drive.
  EXPECT_EQ(sim_board_pin(21).pwm_value, 68);
}

TEST_F(ControlTest, MalformedPinMessagesChangeNoOutput) {
  device_init(101);
  const std::size_t mark = calls_now();
  const std::vector<std::string> bodies = {
      R"({"pin_setctrl":{"pin":5,"val":1}})",
      R"({"pwm_ctrl":{}})",
      R"({"pwm_ctrl":5,"pin_setctrl":{"pin":5,"val":1}})",
      R"({"pwm_ctrl":{},"pin_setctrl":{"val":1}})",
      R"({"pwm_ctrl":{},"pin_setctrl":{"pin":5}})",
      R"({"pwm_ctrl":{},"pin_setctrl":{"pin":"5","val":1}})",
      R"({"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":"on"}})",
      R"({"pwm_ctrl":{},"pin_setctrl":[5,1]})",
  };
  for (const std::string& body : bodies) message_4_text(body);
  message_4(nullptr);
  EXPECT_TRUE(writes_from(mark).empty());
  // An accepted pin message logs this line on the 0101, from the turret lookup. A count of 0
  // therefore shows that the handler returned before it got that far.
  EXPECT_EQ(log_count("Error: Device tank stop ID 101 not found!"), 0)
      << "an ignored message goes no further";
}

TEST_F(ControlTest, Message4TakesAnyPositiveValAsOnAndPassesTheRestUnchanged) {
  device_init(101);
  struct row {
    int val;
    int level_after;  // pin 5 starts each row high
  };
  // A positive val becomes 1 before it reaches the pin handler, while 0 and negative values go on
  // as they are. The handler ignores levels other than 0 and 1, so -1 and INT_MIN leave the pin
  // high, as the row set it.
  for (const row& r :
       std::vector<row>{{1, 1}, {7, 1}, {INT_MAX, 1}, {0, 0}, {-1, 1}, {INT_MIN, 1}}) {
    digitalWrite(5, 1);
    send4(5, r.val);
    EXPECT_EQ(sim_board_pin(5).level, r.level_after) << r.val;
  }
  // In the rows above, a val of 7 that was ignored would also leave the pin high. Starting from
  // low tells the two cases apart, because a real write of 1 is needed to raise it.
  digitalWrite(5, 0);
  send4(5, 7);
  EXPECT_EQ(sim_board_pin(5).level, 1);
}

TEST_F(ControlTest, PinsOutsideTheModelsRegistriesChangeNothing) {
  // The models' own background workers (the tanks' turret limit) stay off,
  // and only what the commands wrote on this thread is counted: the pan-tilt
  // head's own loop may write at any moment.
  rctest::fake_clock clock(0);
  clock.set_stepped(true);
  for (int model : {101, 103, 104, 202, 204, 301, 302, 401, 501}) {
    devcontrol_reset_state();
    device_init(model);
    const std::size_t mark = calls_now();
    // The list mixes plausible pin numbers, among them 2 and 21, which carry the drive PWM, with
    // numbers far outside a pin table. Negative and extreme values would index out of bounds if a
    // lookup used the pin without a range check.
    for (int pin : {0, 1, 2, 3, 4, 8, 21, 28, 63, 64, 99, 255, -1, -27, INT_MAX, INT_MIN}) {
      for (int val : {0, 1}) send4(pin, val);
    }
    write_list mine;
    for (const sim_call& c : writes_from(mark)) {
      if (c.thread == std::this_thread::get_id()) mine.emplace_back(c.call, c.args);
    }
    EXPECT_EQ(mine, write_list{}) << model;
  }
  // Clears the last model's state while the stepped clock still exists. TearDown does the same
  // reset, but runs after this local clock has been destroyed.
  devcontrol_reset_state();
}

struct handler_row {
  int model;
  int pin;
  int val;
  write_list want;
};

void PrintTo(const handler_row& r, std::ostream* os) {
  *os << "model " << r.model << " pin " << r.pin << " val " << r.val;
}

class PinHandlers : public ControlTest, public ::testing::WithParamInterface<handler_row> {};

TEST_P(PinHandlers, WriteExactlyTheirOutputs) {
  const handler_row& r = GetParam();
  device_init(r.model);
  const std::size_t mark = calls_now();
  // Calls the handler directly, because message 4 would turn a val of 2 into 1. This is how the
  // rows with 2 can show that the handler itself rejects that level.
  device_gpio_control(r.model, r.pin, r.val);
  // Only what the handler wrote on this thread: a model's own background
  // loop (the pan-tilt head's) may write at any moment.
  write_list mine;
  for (const sim_call& c : writes_from(mark)) {
    if (c.thread == std::this_thread::get_id()) mine.emplace_back(c.call, c.args);
  }
  EXPECT_EQ(mine, r.want);
}

// The requested pin is not always the one written. On the 0104, 24 and 26 are crossed; on the 0401
// and 0404, 27 goes to 23, but on the 0405 it stays 27. On the 0301 and 0302, switching 27 on
// gives pin 26 a duty of 35, while switching it off clears both 26 and 27. On the 0501, 27 takes
// pin 7 along.
INSTANTIATE_TEST_SUITE_P(
    Models, PinHandlers,
    ::testing::Values(
        handler_row{101, 5, 1, {level(5, 1)}}, handler_row{101, 27, 0, {level(27, 0)}},
        handler_row{101, 5, 2, {}}, handler_row{101, 5, -1, {}},
        handler_row{104, 24, 1, {level(26, 1)}}, handler_row{104, 26, 1, {level(24, 1)}},
        handler_row{104, 26, 0, {level(24, 0)}}, handler_row{104, 9, 1, {level(9, 1)}},
        handler_row{401, 27, 1, {level(23, 1)}}, handler_row{404, 27, 0, {level(23, 0)}},
        handler_row{401, 23, 1, {level(23, 1)}}, handler_row{405, 27, 1, {level(27, 1)}},
        handler_row{406, 5, 1, {level(5, 1)}}, handler_row{105, 27, 1, {duty(27, 50)}},
        handler_row{105, 27, 0, {duty(27, 0)}}, handler_row{105, 26, 1, {level(26, 1)}},
        handler_row{107, 24, 1, {level(24, 1)}}, handler_row{502, 26, 1, {level(26, 1)}},
        handler_row{202, 16, 1, {level(16, 1)}}, handler_row{204, 6, 1, {level(6, 1)}},
        handler_row{206, 23, 1, {level(23, 1)}}, handler_row{301, 27, 1, {duty(26, 35)}},
        handler_row{301, 27, 0, {duty(26, 0), duty(27, 0)}},
        handler_row{301, 24, 1, {duty(24, 35)}}, handler_row{301, 24, 0, {duty(24, 0)}},
        handler_row{301, 6, 1, {level(6, 1)}}, handler_row{301, 27, -1, {}},
        handler_row{302, 27, 1, {duty(26, 35)}},
        handler_row{302, 27, 0, {duty(26, 0), duty(27, 0)}}, handler_row{302, 5, 1, {duty(5, 35)}},
        handler_row{501, 27, 1, {duty(27, 40), duty(7, 100)}},
        handler_row{501, 27, 0, {duty(27, 0), duty(7, 0)}}, handler_row{501, 5, 1, {duty(5, 35)}},
        handler_row{501, 24, 0, {duty(24, 0)}}, handler_row{501, 6, 1, {level(6, 1)}},
        handler_row{501, 27, 2, {}}));

// The excavator: each output with the limit switch that ends its travel.
struct interlock_row {
  // `input` is the switch that guards `output`. It counts as closed when it reads 0 and as open
  // when it reads 1.
  int output;
  int input;
};

void PrintTo(const interlock_row& r, std::ostream* os) {
  *os << "output " << r.output << " input " << r.input;
}

class ExcavatorInterlock : public ControlTest,
                           public ::testing::WithParamInterface<interlock_row> {};

TEST_P(ExcavatorInterlock, ClosedLimitSwitchKeepsItsOutputOff) {
  const interlock_row& r = GetParam();
  device_init(103);
  sim_board_set_input(r.input, 0);
  std::size_t mark = calls_now();
  send4(r.output, 1);
  // A request for 1 at a closed switch is answered with a write of 0 rather than dropped, so an
  // output that is already running gets switched off. Output 26 works together with 27, which must
  // then go low too, after 26.
  write_list want = {level(r.output, 0)};
  if (r.output == 26) want.push_back(level(27, 0));
  EXPECT_EQ(writes_since(mark), want);
  EXPECT_EQ(sim_board_pin(r.output).level, 0);

  // With the switch open the request goes through.
  sim_board_set_input(r.input, 1);
  send4(r.output, 1);
  EXPECT_EQ(sim_board_pin(r.output).level, 1);
  // A level other than 0 and 1 is ignored even at the stop.
  sim_board_set_input(r.input, 0);
  // The new mark leaves out the writes above. At the closed switch a level of -1 must not even
  // cause the write of 0 that a request for 1 does, so the level check has to win over the
  // interlock.
  mark = calls_now();
  device_gpio_control(103, r.output, -1);
  EXPECT_EQ(writes_since(mark), write_list{});
}

INSTANTIATE_TEST_SUITE_P(Pairs, ExcavatorInterlock,
                         ::testing::Values(interlock_row{24, 20}, interlock_row{26, 11},
                                           interlock_row{9, 12}, interlock_row{10, 14},
                                           interlock_row{5, 17}, interlock_row{7, 18}),
                         [](const auto& p) { return std::to_string(p.param.output); });

TEST_F(ControlTest, ExcavatorCombinedPinsDriveTheirGroups) {
  device_init(103);
  struct row {
    int pin, val;
    write_list want;
  };
  // 253 and 254 are command codes, not pins, and so do not appear in the expected writes. 253 with
  // 1 raises 26 and 24 and lowers 27, 254 with 1 does the opposite, and either code with 0 lowers
  // all three. In each group 27 is written first.
  const std::vector<row> rows = {
      {26, 1, {level(27, 1), level(26, 1)}},
      {26, 0, {level(27, 0), level(26, 0)}},
      {253, 1, {level(27, 0), level(26, 1), level(24, 1)}},
      {254, 1, {level(27, 1), level(26, 0), level(24, 0)}},
      {253, 0, {level(27, 0), level(26, 0), level(24, 0)}},
      {254, 0, {level(27, 0), level(26, 0), level(24, 0)}},
      {253, -1, {}},
      {6, 1, {level(6, 1)}},
      {11, 1, {}},  // an input, not an output
  };
  for (const row& r : rows) {
    const std::size_t mark = calls_now();
    device_gpio_control(103, r.pin, r.val);
    EXPECT_EQ(writes_since(mark), r.want) << r.pin << "/" << r.val;
  }
  // The interlock of output 24 applies only to a request for 24 itself.
  sim_board_set_input(20, 0);
  // Input 20 now reads closed, which would turn a direct request for pin 24 into a write of 0.
  // Code 253 still drives the same pin high, so a change to the interlock must not reach this
  // path.
  const std::size_t mark = calls_now();
  device_gpio_control(103, 253, 1);
  EXPECT_EQ(writes_since(mark), (write_list{level(27, 0), level(26, 1), level(24, 1)}));
}

TEST_F(ControlTest, ModelsWithoutADriveRecordLogAndWriteNothing) {
  for (int model : {403, 501}) {
    devcontrol_reset_state();
    device_init(model);
    const std::size_t mark = calls_now();
    send3(0, 1, 80);
    send3(0, 3, 80);
    EXPECT_TRUE(writes_from(mark).empty()) << model;
    EXPECT_EQ(log_count("Error: Device walk control ID " + std::to_string(model) + " not found!"),
              2);
  }
}

TEST_F(ControlTest, ModelWithoutAnyRecordLogsEachLookupAndWritesNothing) {
  device_init(403);
  const std::size_t mark = calls_now();
  send4(5, 1);
  send4(5, 0);
  device_stop(403);
  device_end_close(403);
  EXPECT_TRUE(writes_from(mark).empty());
  // The failed pin lookup is logged for both messages, while the turret lookup checked next leaves
  // one line for the same run. The two follow different rules, so their counts differ.
  EXPECT_EQ(log_count("Error: Device gpio control ID 403 not found!"), 2);
  EXPECT_EQ(log_count("Error: Device tank stop ID 403 not found!"), 1) << "once per code";
  EXPECT_EQ(log_count("Error: Device gpio stop is low ID 403 not found!"), 1);
  // log_count compares the whole text, so the two spaces before ID are part of the message and
  // have to stay.
  EXPECT_EQ(log_count("Error: Device pthread close  ID 403 not found!"), 1);
}

TEST_F(ControlTest, NoModelAtAllOnlyLogs) {
  const std::size_t mark = calls_now();
  // No device_init has run, so the model number is still 0 and the lookups report ID 0 instead of
  // touching an output.
  send3(0, 1, 80);
  send4(5, 1);
  device_stop(g_device_type);
  EXPECT_TRUE(writes_from(mark).empty());
  EXPECT_EQ(log_count("Error: Device walk control ID 0 not found!"), 1);
  EXPECT_EQ(log_count("Error: Device gpio control ID 0 not found!"), 1);
  EXPECT_EQ(log_count("Error: Device tank stop ID 0 not found!"), 1);
  EXPECT_EQ(log_count("Error: Device gpio stop is low ID 0 not found!"), 1);
}

TEST_F(ControlTest, TurretLookupLogsOncePerModelAndNeverOnTheSmallCar) {
  device_init(101);
  send4(5, 1);
  send4(5, 0);
  send4(6, 1);
  EXPECT_EQ(log_count("Error: Device tank stop ID 101 not found!"), 1);

  devcontrol_reset_state();
  device_init(102);
  send4(6, 1);
  EXPECT_EQ(log_count("Error: Device tank stop ID 102 not found!"), 0);
}

TEST_F(ControlTest, PinRecordOfAnotherModelIsNeverUsed) {
  device_init(101);
  send4(5, 1);
  // Pin 5 is now high through the 0101's own record. If the call for model 403 reused that record,
  // its 0 would pull the pin low and leave a write; instead the lookup has to fail and be logged.
  ASSERT_EQ(sim_board_pin(5).level, 1);
  const std::size_t mark = calls_now();
  device_gpio_control(403, 5, 0);
  EXPECT_TRUE(writes_from(mark).empty());
  EXPECT_EQ(log_count("Error: Device gpio control ID 403 not found!"), 1);
  send4(5, 0);  // the model's own record still works
  EXPECT_EQ(sim_board_pin(5).level, 0);
}

TEST_F(ControlTest, TankPinRecordIsAnnouncedOnFirstUse) {
  device_init(204);
  send4(6, 1);
  send4(6, 0);
  EXPECT_EQ(log_count("线程函数:204"), 1);
}

TEST_F(ControlTest, CloseWithoutACloseRoutineDoesNothing) {
  device_init(101);
  const auto before = log_messages().size();
  const std::size_t mark = calls_now();
  device_end_close(101);
  EXPECT_TRUE(writes_from(mark).empty());
  EXPECT_EQ(log_messages().size(), before);
}

// ---------------------------------------------------------------------------
// The stop sequence: park, then outputs low and soft-PWM duties 0, except
// the pins each model keeps.

struct stop_row {
  int model;
  std::vector<int> kept_outputs;
  std::vector<int> kept_soft;
  // Expected values of the two PWM channels after the stop. The test sets both to 90 first, so 90
  // here means that the stop leaves the channel alone, while 75 is the neutral position.
  int pwm21;
  int pwm2;
};

void PrintTo(const stop_row& r, std::ostream* os) {
  *os << "model " << r.model;
}

class StopSequence : public ControlTest, public ::testing::WithParamInterface<stop_row> {};

TEST_P(StopSequence, ParksAndSwitchesOffAllButTheKeptPins) {
  const stop_row& r = GetParam();
  device_init(r.model);
  // Outputs, soft-PWM pins and PWM channels first get values that differ from the stopped ones. A
  // pin that the stop forgets then cannot pass just because it was low from the start.
  for (int i = 0; i < g_gpiocount; ++i) digitalWrite(g_gpiowpi[static_cast<std::size_t>(i)], 1);
  for (int i = 0; i < g_gpio_softpwmcount; ++i) {
    softPwmWrite(g_gpioPwm[static_cast<std::size_t>(i)], 77);
  }
  for (int pin : {11, 12, 14, 17, 20}) softPwmWrite(pin, 9);  // the 0302's motor pins
  pwmWrite(21, 90);
  pwmWrite(2, 90);

  device_stop(r.model);

  EXPECT_EQ(sim_board_pin(21).pwm_value, r.pwm21);
  EXPECT_EQ(sim_board_pin(2).pwm_value, r.pwm2);
  for (int i = 0; i < g_gpiocount; ++i) {
    const int pin = g_gpiowpi[static_cast<std::size_t>(i)];
    const bool kept =
        std::find(r.kept_outputs.begin(), r.kept_outputs.end(), pin) != r.kept_outputs.end();
    EXPECT_EQ(sim_board_pin(pin).level, kept ? 1 : 0) << "output " << pin;
  }
  for (int i = 0; i < g_gpio_softpwmcount; ++i) {
    const int pin = g_gpioPwm[static_cast<std::size_t>(i)];
    const bool kept = std::find(r.kept_soft.begin(), r.kept_soft.end(), pin) != r.kept_soft.end();
    EXPECT_EQ(sim_board_pin(pin).soft_duty, kept ? 77 : 0) << "soft PWM " << pin;
  }
  if (r.model == 302) {
    for (int pin : {11, 12, 14, 17, 20}) EXPECT_EQ(sim_board_pin(pin).soft_duty, 0) << pin;
  }
  if (r.model == 106) {
    for (int pin : {5, 7, 24, 26}) EXPECT_EQ(sim_board_pin(pin).level, 0) << pin;
  }
}

// The usual case keeps 16, 20 and 22 high and parks both channels at 75. The 0106 keeps nothing
// and leaves pin 21 at the test's 90, the 0204 keeps 6 and 16 plus the duty of 27, and the 0302
// takes both channels to 0.
INSTANTIATE_TEST_SUITE_P(
    Models, StopSequence,
    ::testing::Values(
        stop_row{101, {16, 20, 22}, {}, 75, 75}, stop_row{103, {16, 20, 22}, {}, 75, 75},
        stop_row{104, {16, 20, 22}, {}, 75, 75}, stop_row{106, {}, {}, 90, 75},
        stop_row{202, {16, 20, 22}, {}, 75, 75}, stop_row{203, {16, 20, 22}, {}, 75, 75},
        stop_row{204, {6, 16}, {27}, 75, 75}, stop_row{206, {16, 20, 22}, {}, 75, 75},
        stop_row{207, {16, 20, 22}, {}, 75, 75}, stop_row{301, {16, 20, 22}, {}, 75, 75},
        stop_row{302, {16, 20, 22}, {}, 0, 0}, stop_row{501, {16, 20, 22}, {}, 75, 75}),
    [](const auto& p) { return std::to_string(p.param.model); });

}  // namespace
