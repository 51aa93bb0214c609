// What keeps a vehicle from moving on its own: negative values release on
// every model, the ESC car never runs backwards on a forward command, and
// the exit park leaves every output at rest with nothing able to move it
// again.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "control/car0107_control.h"
#include "control/devcontrol_common.h"
#include "control/ptz_driver.h"
#include "control/testing.h"
#include "platform/clock.h"
#include "platform/sim_board.h"
#include "tests/unit/control/driven.h"

namespace {

using ctltest::calls_now;
using ctltest::driven_timeline;
using ctltest::DrivenTest;
using ctltest::send3;
using ctltest::send4;
using ctltest::send6;
using ctltest::values_between;
using ctltest::writes_from;

// Sends drive, slider and pin commands to the models and judges the result by what reached the
// simulated board. Two kinds of evidence are used: a snapshot of every pin, which compares end
// states, and the writes recorded since a mark from calls_now, which also show values passed on
// the way. The ESC tests run on a driven_timeline, so they can pick a moment inside a brake or
// ramp and check elapsed time exactly. After an exit park, devcontrol_reset_state must run before
// a model can be driven again.
constexpr int kPins = 32;

// Every output of the simulated board: level, hardware PWM value, soft-PWM
// duty.
std::vector<int> outputs() {
  std::vector<int> out;
  for (int pin = 0; pin < kPins; ++pin) {
    const sim_pin_state p = sim_board_pin(pin);
    // Three entries per pin, so pin p starts at index 3 * p. The PWM value of pin 21 is entry 64
    // of 96, which helps when reading a failed comparison.
    out.insert(out.end(), {p.level, p.pwm_value, p.soft_duty});
  }
  return out;
}

// The values written to `pin` from call index `mark` on.
std::vector<int> pin_values_from(std::size_t mark, int pin) {
  std::vector<int> out;
  for (const sim_call& c : writes_from(mark)) {
    // Requiring two arguments leaves out calls such as softPwmCreate with its three. The function
    // name is not looked at, so values from different write calls to one pin end up in the same
    // list.
    if (c.args.size() == 2 && c.args[0] == pin) out.push_back(static_cast<int>(c.args[1]));
  }
  return out;
}

class MotionSafety : public DrivenTest {};

// ---------------------------------------------------------------------------
// Negative values.

const int kDriveModels[] = {101, 102, 103, 104, 106, 107, 202, 203, 204, 206, 207, 301, 302};

TEST_F(MotionSafety, ANegativeValueActsAsZeroOnEveryModelAndEveryAxis) {
  int compared = 0;
  for (int model : kDriveModels) {
    for (int mode : {1, 2, 3, 4}) {
      // INT_MIN is included because its negation does not fit in an int.
      for (int negative : {-1, -30, -100, INT_MIN}) {
        std::vector<int> got;
        std::vector<int> want;
        for (const int release : {negative, 0}) {
          // Both runs start from the same clean state, so the release value is the only difference
          // between the two snapshots.
          devcontrol_reset_state();
          sim_board_reset();
          device_init(model);
          // Moves the axis first. From rest, a negative value that was simply ignored would give
          // the same snapshot as 0.
          send3(0, mode, 80);
          send3(0, mode, release);
          (release == 0 ? want : got) = outputs();
        }
        EXPECT_EQ(got, want) << "model " << model << " mode " << mode << " val " << negative;
        ++compared;
      }
    }
  }
  // 13 models, 4 modes and 4 values make 208 comparisons. Changing one of the lists means changing
  // this product.
  EXPECT_EQ(compared, 13 * 4 * 4);
}

TEST_F(MotionSafety, ANegativeValueHoldsAPanTiltHeadInsteadOfStepping) {
  device_init(401);
  const ptz_axis before = ptz_pan();
  send3(0, 3, -1);
  // A step in mode 3 would move the target away from the position, as from 135 to 145 on this
  // model.
  EXPECT_FLOAT_EQ(ptz_pan().target, before.position);
}

TEST_F(MotionSafety, NegativeSteeringAndSpeedValuesRelease) {
  device_init(107);
  driven_timeline tl;
  tl.now([] { send6(0, 3, 120); });
  tl.now([] { send6(0, 3, -5); });
  EXPECT_EQ(car0107_esc_snapshot().steer.target_angle, 90) << "centred, not full lock";
  tl.now([] { send6(0, 2, INT_MIN); });
  tl.run_for(500);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);
}

// ---------------------------------------------------------------------------
// The ESC car 0107.

TEST_F(MotionSafety, EscSliderForwardDuringABrakeRampsUpFromNeutral) {
  device_init(107);
  driven_timeline tl;
  tl.now([] { send6(0, 2, 200); });
  tl.run_for(2000);
  tl.now([] { send6(0, 2, 49); });  // release: the car brakes
  tl.run_for(30);
  // Confirms that the forward command below really arrives in the middle of a brake.
  ASSERT_EQ(sim_board_pin(21).pwm_value, 55);
  // Taken before the command, so the 55 already written by the brake stays out of the list.
  const std::size_t forward = calls_now();
  tl.now([] { send6(0, 2, 200); });
  tl.run_for(3000);
  const auto after = pin_values_from(forward, 21);
  ASSERT_FALSE(after.empty());
  EXPECT_GE(*std::min_element(after.begin(), after.end()), 75)
      << "never in the reverse band: " << ::testing::PrintToString(after);
  // Equal neighbours pass, so the ramp may pause on a value but must not fall back.
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << ::testing::PrintToString(after);
  EXPECT_EQ(after.back(), 81);
}

TEST_F(MotionSafety, EscPhoneForwardDuringABrakeNeverWritesTheReverseBand) {
  device_init(107);
  driven_timeline tl;
  tl.now([] { send3(0, 1, 150); });
  tl.run_for(500);
  tl.now([] { send3(0, 1, 0); });  // forward stop: brake
  tl.run_for(20);
  const std::size_t forward = calls_now();
  tl.now([] { send3(0, 1, 120); });
  tl.run_for(1000);
  const auto after = pin_values_from(forward, 21);
  // min_element on an empty list returns the end iterator, which must not be dereferenced.
  ASSERT_FALSE(after.empty());
  EXPECT_GE(*std::min_element(after.begin(), after.end()), 75) << ::testing::PrintToString(after);
}

TEST_F(MotionSafety, EscSpeedPathTakesEveryIntegerWithoutOverflow) {
  device_init(107);
  struct row {
    int val;
    int pin21;  // where the slider ends
  };
  // 201 and INT_MAX end where 200 does, at 81, while negative values end at neutral 75.
  for (const row& r :
       {row{INT_MAX, 81}, row{201, 81}, row{200, 81}, row{INT_MIN, 75}, row{-1, 75}}) {
    devcontrol_reset_state();
    device_init(107);
    driven_timeline tl;
    tl.now([&] { send6(0, 2, r.val); });
    tl.run_for(3000);
    EXPECT_EQ(sim_board_pin(21).pwm_value, r.pin21) << r.val;
  }
}

// ---------------------------------------------------------------------------
// The exit park.

// Drives `model` forward and turning with some outputs switched on.
void drive_about(int model) {
  // Also lifts the exit state left by the previous model. Without this, set-up and commands would
  // write nothing, as the end of the exit test shows.
  devcontrol_reset_state();
  sim_board_reset();
  device_init(model);
  send3(0, 1, 90);
  send3(0, 4, 70);
  for (int pin : {5, 7, 24, 26, 27, 23, 10}) send4(pin, 1);
}

TEST_F(MotionSafety, ExitParkLeavesEveryOutputParkedAndNothingMovesItAgain) {
  // The 107 is left out because its exit park depends on the direction of travel and has its own
  // tests below.
  for (int model : {101, 102, 103, 104, 106, 202, 203, 204, 206, 207, 301, 302}) {
    SCOPED_TRACE(model);
    // The park, after the close routine has stopped the model's own workers
    // (the 0102's actuator motor with them).
    drive_about(model);
    device_end_close(model);
    device_stop(model);
    const std::vector<int> parked = outputs();

    drive_about(model);
    // Shows that driving changed the outputs; otherwise the comparison after the park would prove
    // nothing.
    ASSERT_NE(outputs(), parked);
    devcontrol_exit_park();
    EXPECT_TRUE(devcontrol_exiting());
    EXPECT_EQ(outputs(), parked);

    const std::size_t mark = calls_now();
    const cjson_ptr forward = ctltest::drive_body(0, 1, 90);
    devcontrol_command_run(message_3, forward.get());
    const cjson_ptr light = ctltest::pin_body(5, 1);
    devcontrol_command_run(message_4, light.get());
    // Five ticks are enough for the stop in ptz_test.cpp, so six go past that point.
    for (int i = 0; i < 6; ++i) devcontrol_exit_tick();
    device_init(model);
    EXPECT_TRUE(writes_from(mark).empty()) << "commands, safety stop and set-up change nothing";
  }
}

TEST_F(MotionSafety, ExitParkBrakesAnEscCarRollingForwardThenHoldsNeutral) {
  device_init(107);
  driven_timeline tl;
  tl.now([] { send3(0, 1, 150); });
  tl.now([] { send3(0, 4, 80); });
  tl.run_for(300);
  const std::int64_t t1 = clock_mono_ms();
  const std::size_t mark = calls_now();
  tl.now([] { devcontrol_exit_park(); });
  EXPECT_EQ(clock_mono_ms() - t1, 100) << "the brake is timed on the calling thread";
  const auto w = pin_values_from(mark, 21);
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w.front(), 55);
  EXPECT_EQ(w.back(), 75);
  // Brake, then neutral: nothing else on the way.
  EXPECT_TRUE(std::is_sorted(w.begin(), w.end()) &&
              std::all_of(w.begin(), w.end(), [](int v) { return v == 55 || v == 75; }))
      << ::testing::PrintToString(w);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
  EXPECT_EQ(log_count("car0107 ESC EXIT: BRAKE 1100us for 100ms, then 1500us"), 1);
}

TEST_F(MotionSafety, ExitParkTakesAnEscCarOutOfReverseStraightToNeutral) {
  device_init(107);
  driven_timeline tl;
  tl.now([] { send3(0, 2, 150); });
  tl.run_for(300);
  const std::int64_t t1 = clock_mono_ms();
  const std::size_t mark = calls_now();
  tl.now([] { devcontrol_exit_park(); });
  EXPECT_EQ(clock_mono_ms(), t1);
  EXPECT_EQ(pin_values_from(mark, 21), std::vector<int>{75});
}

}  // namespace
