// Message 6 and the steering worker: the wheel's smoothing, the 0102 speed
// ramps and time-outs, the 0302 boat's message-6 rows, the 0102 pin-27 cycle.
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "control/car0102_control.h"
#include "control/devcontrol_common.h"
#include "control/steering_control.h"
#include "control/testing.h"
#include "platform/clock.h"
#include "platform/gpio.h"
#include "tests/unit/control/driven.h"

namespace {

using ctltest::calls_now;
using ctltest::ControlTest;
using ctltest::driven_timeline;
using ctltest::DrivenTest;
using ctltest::kT0;
using ctltest::send3;
using ctltest::send4;
using ctltest::send6;
using ctltest::values_between;
using ctltest::writes_from;

// Pins the mapping from steering angle to servo duty, which the wheel tests below read back on pin
// 2 as 95 for 127 degrees and 75 for 90.
TEST(SteeringServo, AngleToServoValue) {
  struct row {
    int angle, value;
  };
  // The rows fit 25 + angle * 100 / 180 with the fraction dropped: 127 gives 25 + 70 = 95 and 53
  // gives 25 + 29 = 54. The last two rows lie outside 0 to 180 and get the duty of the nearer end.
  for (const row& r : {row{90, 75}, row{127, 95}, row{53, 54}, row{0, 25}, row{180, 125},
                       row{-10, 25}, row{300, 125}}) {
    EXPECT_EQ(steering_servo_value(r.angle), r.value) << r.angle;
  }
}

// ---------------------------------------------------------------------------
// 0102: speed ramps on message 6.

class SmallCar : public DrivenTest {
 protected:
  void SetUp() override {
    DrivenTest::SetUp();
    device_init(102);
  }
  // Runs `n` worker ticks; the pin-21 value after each.
  std::vector<int> ticks(int n) {
    // The worker step is called straight from the test's thread, so no real time has to pass. Each
    // step must also return true, since false is how the worker says that it has nothing to steer.
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(steering_control_process());
      out.push_back(sim_board_pin(21).pwm_value);
    }
    return out;
  }
};

TEST_F(SmallCar, ForwardSliderRampsByFivePerTickWithTheDirectionLineOn) {
  send6(0, 1, 140);  // target speed 100
  const auto duty = ticks(22);
  std::vector<int> expected;
  // Speed 5 gives 975 and speed 100 gives 500, which makes 20 ramp steps. The two extra entries
  // prove that the duty holds once the target is reached.
  for (int speed = 5; speed <= 100; speed += 5) expected.push_back(1000 - speed * 5);
  expected.push_back(500);
  expected.push_back(500);
  EXPECT_EQ(duty, expected);
  EXPECT_EQ(sim_board_pin(26).level, 1) << "with pin 26 on, a smaller duty is faster";
}

TEST_F(SmallCar, BackwardSliderRunsAtSixTenthsAndSettlesAroundIt) {
  send6(0, 2, 200);  // target (600 - 120) >> 2 = 120, run at 72
  const auto duty = ticks(40);
  // The first 14 ticks climb by five from speed 5 (duty 110) to speed 70 (duty 240). With pin 26
  // low the formula is turned round, so here a larger duty is faster.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(duty[i], (5 * (i + 1) + 50) * 2) << i;
  // Steps of five from zero cannot land on 72, so the speed is checked against a band, 66 to 77 or
  // duty 232 to 254, and not against one value.
  for (int i = 14; i < 40; ++i) {
    EXPECT_GE(duty[i], (66 + 50) * 2) << i;
    EXPECT_LE(duty[i], (77 + 50) * 2) << i;
  }
  EXPECT_EQ(sim_board_pin(26).level, 0);
}

TEST_F(SmallCar, SpeedRunsOutFiveSecondsAfterTheLastCommand) {
  send6(0, 1, 140);
  // This is 4975 ms, one tick short of the limit, so the motor must still run at full target
  // speed.
  const auto duty = ticks(199);  // 199 x 25 ms
  EXPECT_EQ(duty.back(), 500);
  EXPECT_EQ(sim_board_pin(26).level, 1);
  ticks(1);  // the 200th tick: 5 s
  EXPECT_EQ(sim_board_pin(21).pwm_value, 0);
  EXPECT_EQ(sim_board_pin(26).level, 0);
  EXPECT_EQ(car0102_steering_snapshot().control_source, 0);
  // The mark is the number of board calls so far. Taking it after the stop keeps the stop's own
  // writes out of the check.
  const std::size_t mark = calls_now();
  ticks(10);
  EXPECT_TRUE(writes_from(mark).empty()) << "nothing more once the source is given back";
}

TEST_F(SmallCar, EachCommandGivesFiveSecondsMore) {
  send6(0, 1, 140);
  // 150 ticks are 3750 ms. With the 199 after the second command, 349 ticks have passed since the
  // first one, well over 200, so the motor still runs only if the second command restarted the
  // count.
  ticks(150);
  send6(0, 1, 140);
  ticks(199);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 500);
  ticks(1);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 0);
}

TEST_F(SmallCar, SliderBelowFiftyStopsAtOnce) {
  send6(0, 1, 140);
  ticks(10);
  // No tick runs between this command and the checks, so the stop has to come from the message
  // handler itself and not from a ramp down in the worker.
  send6(0, 1, 49);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 0);
  EXPECT_EQ(sim_board_pin(26).level, 0);
}

TEST_F(SmallCar, DriveCommandTakesOverFromTheSlider) {
  send6(0, 1, 140);
  ticks(20);  // speed 100
  const auto snapshot = car0102_steering_snapshot();
  // The slider has to be at full target speed first, or the takeover would not be tested against a
  // running ramp.
  ASSERT_EQ(snapshot.current_speed, 100);
  send3(0, 1, 100);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 300);
  // In the snapshot 1 stands for message 3, 2 for message 6 and 0 for no source. The worker acts
  // on the motor under message 6, which is why the ticks below write nothing.
  EXPECT_EQ(car0102_steering_snapshot().control_source, 1);
  const std::size_t mark = calls_now();
  ticks(20);
  EXPECT_TRUE(writes_from(mark).empty()) << "the worker leaves message-3 control alone";
}

TEST_F(SmallCar, WheelTurnsAtMost37DegreesAndReturnsAfterOneAndAHalfSeconds) {
  // Full left is 90 + 37 = 127 degrees, which the servo mapping turns into duty 95.
  send6(0, 3, 180);
  ticks(1);
  EXPECT_EQ(car0102_steering_snapshot().current_angle, 127);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 95);
  // Together with the tick before and the one after, this makes 60 ticks. After 59 of them, 1475
  // ms, the wheel must still be held over.
  ticks(58);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 95);
  ticks(1);  // 60 ticks = 1.5 s without message 6
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
  EXPECT_EQ(car0102_steering_snapshot().current_angle, 90);

  send6(0, 4, 90);  // half right: 90 - 18
  ticks(1);
  EXPECT_EQ(car0102_steering_snapshot().current_angle, 72);
  // The centre position is written by the handler: the check follows without a tick.
  send6(0, 4, 0);  // centre now
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
}

TEST_F(SmallCar, OutOfRangeAnglesAreClamped) {
  // 5000 is cut to 180 before it is scaled to the 37 degree range, so the result equals that of a
  // full left turn.
  send6(0, 3, 5000);
  ticks(1);
  EXPECT_EQ(car0102_steering_snapshot().current_angle, 127);
  send6(0, 4, -70);  // clamped to 0: straight
  ticks(1);
  EXPECT_EQ(car0102_steering_snapshot().current_angle, 90);
}

// One message 3 and the last value it should leave on each pin. The marker -1 cannot be mistaken
// for a real expectation, because the duties and levels in the table are zero or more.
struct drive_row {
  int mode;
  int val;
  int pin21;  // -1: not written
  int pin26;  // -1: not written
  int pin2;   // -1: not written
};

// GoogleTest finds this overload through the namespace of drive_row and prints the row in failure
// messages instead of its raw bytes.
void PrintTo(const drive_row& r, std::ostream* os) {
  *os << "mode " << r.mode << " val " << r.val;
}

class SmallCarDrive : public SmallCar, public ::testing::WithParamInterface<drive_row> {};

TEST_P(SmallCarDrive, MessageThreeWritesItsBand) {
  const drive_row& r = GetParam();
  const std::size_t mark = calls_now();
  send3(0, r.mode, r.val);
  int pin21 = -1;
  int pin26 = -1;
  int pin2 = -1;
  // Later writes replace earlier ones, so a command that sets a pin twice is judged by the value
  // it ends on. For mode 1 with val 0, pin 26 goes on and then off, and the row expects 0.
  for (const auto& w : writes_from(mark)) {
    if (w.call == "pwmWrite" && w.args[0] == 21) pin21 = static_cast<int>(w.args[1]);
    if (w.call == "digitalWrite" && w.args[0] == 26) pin26 = static_cast<int>(w.args[1]);
    if (w.call == "pwmWrite" && w.args[0] == 2) pin2 = static_cast<int>(w.args[1]);
  }
  EXPECT_EQ(pin21, r.pin21);
  EXPECT_EQ(pin26, r.pin26);
  EXPECT_EQ(pin2, r.pin2);
}

// The values sit on both sides of the band edges. In mode 1, 49 still gives 1000, which is
// standstill while pin 26 is on, and 50 gives 450. In modes 3 and 4, 45 and 70 move the wheel to
// either side of 75. Mode 9 is unknown and must write none of the three pins.
INSTANTIATE_TEST_SUITE_P(
    Bands, SmallCarDrive,
    ::testing::Values(
        drive_row{1, 1, 1000, 1, -1}, drive_row{1, 49, 1000, 1, -1}, drive_row{1, 50, 450, 1, -1},
        drive_row{1, 100, 300, 1, -1}, drive_row{1, 160, 150, 1, -1}, drive_row{1, 200, 0, 1, -1},
        drive_row{1, 201, -1, 1, -1},  // beyond the stick: direction only
        drive_row{1, 0, 0, 0, -1},     // on, then off
        drive_row{1, -5, 0, 0, -1},    // negative: as 0
        drive_row{2, 0, 0, 0, -1}, drive_row{2, 110, 300, 0, -1}, drive_row{2, 111, 325, 0, -1},
        drive_row{2, 200, 600, 0, -1}, drive_row{2, 250, -1, 0, -1}, drive_row{3, 44, -1, -1, 75},
        drive_row{3, 45, -1, -1, 81}, drive_row{3, 70, -1, -1, 100}, drive_row{4, 45, -1, -1, 68},
        drive_row{4, 70, -1, -1, 50}, drive_row{9, 100, -1, -1, -1}));

TEST_F(SmallCar, ParkStopsTheMotorAndForgetsMessageSix) {
  send6(0, 1, 140);
  send6(0, 3, 120);
  ticks(5);
  // The exit ticks are driven by hand. Only five worker ticks have run since the wheel command,
  // far fewer than the 60 of its time-out, so the return to 75 must come from the stop.
  for (int i = 0; i < 5; ++i) devcontrol_exit_tick();
  EXPECT_EQ(sim_board_pin(21).pwm_value, 0);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
  const std::size_t mark = calls_now();
  ticks(10);
  EXPECT_TRUE(writes_from(mark).empty()) << "the worker does not start the motor again";
}

// ---------------------------------------------------------------------------
// Models without a steering wheel; bad bodies.

TEST_F(DrivenTest, MessageSixIsIgnoredByModelsWithoutASteeringRow) {
  for (int model : {101, 106, 202, 204, 301, 0}) {
    // Clears what the previous model left behind, so each round starts from the same state.
    devcontrol_reset_state();
    device_init(model);
    const std::size_t mark = calls_now();
    send6(0, 1, 150);
    send6(0, 3, 90);
    EXPECT_TRUE(writes_from(mark).empty()) << model;
    EXPECT_FALSE(steering_control_process()) << model;
  }
  EXPECT_GE(log_count("当前设备无方向盘控制，线程退出"), 1);
}

TEST_F(DrivenTest, MalformedMessageSixIsIgnored) {
  device_init(102);
  const std::size_t mark = calls_now();
  // In turn: pin_setctrl is missing, val is a string, mode is missing, and pin_setctrl is an array
  // instead of an object.
  for (const char* body : {R"({"pwm_ctrl":{"type":0,"mode":3,"val":90}})",
                           R"({"pin_setctrl":{},"pwm_ctrl":{"type":0,"mode":3,"val":"90"}})",
                           R"({"pin_setctrl":{},"pwm_ctrl":{"type":0,"val":90}})",
                           R"({"pin_setctrl":[],"pwm_ctrl":{"type":0,"mode":3,"val":90}})"}) {
    // The handler borrows the document: the temporary from json_parse owns it and frees it at the
    // end of this statement.
    steering_mqtt_recv(json_parse(body).get());
  }
  steering_mqtt_recv(nullptr);
  EXPECT_TRUE(writes_from(mark).empty());
  EXPECT_EQ(car0102_steering_snapshot().control_source, 0);
}

TEST_F(DrivenTest, SteeringRowFollowsAModelChange) {
  // Model 101 has no steering row. If that result were kept after the change to 102, the second
  // command would be ignored and the source would stay 0.
  device_init(101);
  send6(0, 3, 90);
  device_init(102);
  send6(0, 3, 90);
  EXPECT_EQ(car0102_steering_snapshot().control_source, 2);
}

TEST_F(ControlTest, SteeringWorkerEndsOnAModelWithoutAWheel) {
  device_init(101);
  // Runs the real thread function. The join returns because the worker gives up by itself; nothing
  // here asks it to stop.
  std::thread worker([] { thread_steering_control(nullptr); });
  worker.join();
  EXPECT_EQ(log_count("steering_pthread"), 1);
  EXPECT_EQ(log_count("当前设备无方向盘控制，线程退出"), 1);
}

// ---------------------------------------------------------------------------
// 0302 boat on message 6.

class Boat : public DrivenTest {
 protected:
  void SetUp() override {
    DrivenTest::SetUp();
    device_init(302);
  }
  // The order is pins 12, 14, 20, 11, so the rows read as two pairs: straight ahead is {29, 1, 29,
  // 1}, and forward with right leaves the second pair at zero.
  static std::vector<int> duties() {
    return {sim_board_pin(12).soft_duty, sim_board_pin(14).soft_duty, sim_board_pin(20).soft_duty,
            sim_board_pin(11).soft_duty};
  }
};

TEST_F(Boat, MessageSixRunsItsRowUntilFiveSecondsAfterTheLastCommand) {
  send6(0, 1, 100);
  send6(0, 4, 100);  // forward + right: row 6
  EXPECT_EQ(sim_board_pin(18).level, 1);
  EXPECT_EQ(duties(), (std::vector<int>{29, 1, 0, 0}));
  // Something else writes the motors meanwhile; the worker keeps the row.
  softPwmWrite(12, 0);
  // 199 ticks are 4975 ms, still inside the five seconds. The first duty reads 29 again afterwards
  // because the worker rewrites its row and so undoes the zero written to pin 12.
  for (int i = 0; i < 199; ++i) ASSERT_TRUE(steering_control_process());
  EXPECT_EQ(duties(), (std::vector<int>{29, 1, 0, 0}));
  steering_control_process();  // 200 x 25 ms after the last command
  EXPECT_EQ(duties(), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(sim_board_pin(18).level, 0);
  const std::size_t mark = calls_now();
  for (int i = 0; i < 10; ++i) steering_control_process();
  EXPECT_TRUE(writes_from(mark).empty());
}

TEST_F(Boat, ReleasingTheTurnRunsTheStraightRow) {
  send6(0, 1, 100);
  send6(0, 4, 100);
  // Letting go of the turn must not end the drive: the forward command still stands, so both pairs
  // run.
  send6(0, 4, 0);
  EXPECT_EQ(duties(), (std::vector<int>{29, 1, 29, 1}));
}

TEST_F(Boat, MessageThreeTakesOverFromMessageSix) {
  send6(0, 1, 100);
  send3(0, 2, 100);  // backward through message 3: row 2
  EXPECT_EQ(duties(), (std::vector<int>{0, 20, 0, 20}));
  const std::size_t mark = calls_now();
  // Under message 6 the worker would keep rewriting its row, so silence over 20 ticks shows that
  // it has let go of the motors.
  for (int i = 0; i < 20; ++i) steering_control_process();
  EXPECT_TRUE(writes_from(mark).empty());
}

TEST_F(Boat, SafetyStopEndsAMessageSixDrive) {
  send6(0, 1, 100);
  for (int i = 0; i < 5; ++i) devcontrol_exit_tick();
  EXPECT_EQ(duties(), (std::vector<int>{0, 0, 0, 0}));
  const std::size_t mark = calls_now();
  for (int i = 0; i < 20; ++i) steering_control_process();
  EXPECT_TRUE(writes_from(mark).empty()) << "the motors stay off after the stop";
}

// ---------------------------------------------------------------------------
// 0102 pin-27 cycle.

// (pin 5, pin 7) duties written by the cycle, with their times.
std::vector<std::pair<std::int64_t, std::pair<int, int>>> motor_steps(const driven_timeline& tl) {
  // The n-th write of pin 5 is paired with the n-th write of pin 7 and takes pin 5's time. This
  // holds as long as the cycle writes both pins at every step; a write to one pin alone would
  // shift the later pairs.
  const auto w5 = tl.writes(5);
  const auto w7 = tl.writes(7);
  std::vector<std::pair<std::int64_t, std::pair<int, int>>> out;
  for (std::size_t i = 0; i < w5.size() && i < w7.size(); ++i) {
    out.push_back({w5[i].t, {w5[i].value, w7[i].value}});
  }
  return out;
}

TEST_F(SmallCar, PinTwentySevenHomesThenRunsOneCyclePerTrigger) {
  // The actions are scheduled first and the task is started last, because it runs in this thread
  // until the scheduled close ends it. A cycle takes 1500 ms, so the trigger at 2000 falls inside
  // the first one, and the one at 3600 comes after its end at 3000.
  driven_timeline tl;
  tl.at(kT0 + 500, [] { send4(27, 1); });    // before homing ends: ignored
  tl.at(kT0 + 1500, [] { send4(27, 1); });   // starts a cycle
  tl.at(kT0 + 2000, [] { send4(27, 1); });   // 500 ms later: ignored
  tl.at(kT0 + 3600, [] { send4(27, -1); });  // any non-zero val: a second cycle
  tl.at(kT0 + 6000, [] { car0102_pin27_thread_close(); });
  tl.now([] { car0102_pin27_task(nullptr); });

  using step = std::pair<std::int64_t, std::pair<int, int>>;
  const std::vector<step> expected = {
      {kT0, {80, 0}},         {kT0 + 1000, {0, 0}},  // homing
      {kT0 + 1500, {0, 80}},  {kT0 + 2000, {80, 0}},
      {kT0 + 2500, {80, 80}}, {kT0 + 3000, {0, 0}},  //
      {kT0 + 3600, {0, 80}},  {kT0 + 4100, {80, 0}},
      {kT0 + 4600, {80, 80}}, {kT0 + 5100, {0, 0}},  //
      {kT0 + 6000, {0, 0}},                          // closed
  };
  EXPECT_EQ(motor_steps(tl), expected);
  EXPECT_EQ(car0102_pin27_phase(), 0);
  EXPECT_EQ(log_count("car0102 pin27 thread pool closed"), 1);
}

TEST_F(SmallCar, PinTwentySevenIgnoresOffAndOtherPins) {
  driven_timeline tl;
  // All three calls come after homing, when a proper trigger would start a cycle. Each has one
  // thing wrong: the value 0, pin 26, or model 101.
  tl.at(kT0 + 1500, [] { send4(27, 0); });
  tl.at(kT0 + 1600, [] { car0102_pin27_stop_control(102, 26, 1); });
  tl.at(kT0 + 1700, [] { car0102_pin27_stop_control(101, 27, 1); });
  tl.at(kT0 + 2000, [] { car0102_pin27_thread_close(); });
  tl.now([] { car0102_pin27_task(nullptr); });
  // Homing writes two steps, on and off, and the close writes the third.
  EXPECT_EQ(motor_steps(tl).size(), 3u) << "homing and the close only";
}

TEST_F(ControlTest, PinTwentySevenCycleRunsOnItsPool) {
  device_init(102);
  EXPECT_EQ(log_count("car0102 pin27 thread pool opened"), 1);
  // Phase 1 means homed. A trigger sent earlier would be ignored, and the wait for pin 7 below
  // would run out.
  ASSERT_TRUE(rctest::wait_until([] { return car0102_pin27_phase() == 1; }, 3000)) << "homed";
  send4(27, 1);
  ASSERT_TRUE(rctest::wait_until([] { return sim_board_pin(7).soft_duty == 80; }, 2000));
  const auto t0 = std::chrono::steady_clock::now();
  // Closes while the cycle has just begun. The rest of it would take about 1.5 s, so the one
  // second bound shows that the close interrupts the cycle instead of waiting for its end.
  device_end_close(102);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(sim_board_pin(5).soft_duty, 0);
  EXPECT_EQ(sim_board_pin(7).soft_duty, 0);
  EXPECT_EQ(car0102_pin27_phase(), 0);
}

}  // namespace
