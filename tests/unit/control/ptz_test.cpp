// The pan-tilt driver: the angle conversion, the step motion profile and the
// joystick, each driven tick by tick (the task's 10 ms clock is the test's),
// and the real control task once.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/ptz_driver.h"
#include "control/testing.h"
#include "platform/clock.h"
#include "platform/gpio.h"
#include "tests/unit/control/control_fixture.h"

namespace {

using ctltest::calls_now;
using ctltest::ControlTest;

TEST(PtzAngles, AngleToPulseOverRange1024) {
  const std::vector<std::pair<float, int>> cases = {
      {0, 25},    {90, 59},   {135, 76}, {145, 80}, {195, 99},
      {270, 128}, {300, 128}, {-5, 25},  {70, 52},  {269.9f, 127},
  };
  for (const auto& [angle, duty] : cases) EXPECT_EQ(ptz_angle_duty(angle), duty) << angle;
}

TEST(PtzJoystick, ResponseCurveHasADeadZoneAndALowRangeBoost) {
  const std::vector<std::pair<float, float>> cases = {
      {0, 0},           {0.01f, 0}, {-0.0139f, 0}, {0.1f, 0.123649f}, {-0.1f, -0.123649f},
      {0.5f, 0.49290f}, {1, 1},     {-1, -1},      {0.2f, 0.25346f},
  };
  for (const auto& [in, out] : cases) EXPECT_NEAR(ptz_joystick_curve(in), out, 1e-4) << in;
}

// A pan-tilt head with its task stopped: the test is its clock.
class Ptz : public ControlTest {
 protected:
  void start(int model) {
    device_init(model);
    ptz_driver_thread_close();
  }
  // Runs `n` ticks and checks the invariants on each: inside the end
  // angles, speed and acceleration within the given limits.
  void ticks(int n, float max_speed, float max_accel_step) {
    for (int i = 0; i < n; ++i) {
      const ptz_axis pan0 = ptz_pan();
      const ptz_axis tilt0 = ptz_tilt();
      ptz_driver_task_tick();
      for (const auto& [before, after] :
           {std::pair{pan0, ptz_pan()}, std::pair{tilt0, ptz_tilt()}}) {
        ASSERT_GE(after.position, after.min);
        ASSERT_LE(after.position, after.max);
        const float speed = std::fabs(after.position - before.position) / 0.01f;
        ASSERT_LE(speed, max_speed + 0.01f) << "tick " << i;
        // The velocity changes by one acceleration step at most, or drops
        // to zero where the head snaps onto its target or meets an end.
        if (max_accel_step > 0 && after.velocity != 0) {
          ASSERT_LE(std::fabs(after.velocity - before.velocity), max_accel_step + 1e-3f)
              << "tick " << i;
        }
      }
      min_pan_duty = std::min(min_pan_duty, sim_board_pin(2).pwm_value);
      max_pan_duty = std::max(max_pan_duty, sim_board_pin(2).pwm_value);
      min_tilt_duty = std::min(min_tilt_duty, sim_board_pin(21).pwm_value);
      max_tilt_duty = std::max(max_tilt_duty, sim_board_pin(21).pwm_value);
    }
  }
  int min_pan_duty = 1000, max_pan_duty = 0, min_tilt_duty = 1000, max_tilt_duty = 0;
};

TEST_F(Ptz, StepCommandFollowsTheProfileAndSettlesOnTheTarget) {
  start(401);
  ctltest::send3(0, 3, 1);
  EXPECT_FLOAT_EQ(ptz_pan().target, 145);
  // 401 pan: 120 deg/s, 300 deg/s^2 -> 3 deg/s per tick.
  float highest = 0;
  int settled_at = -1;
  for (int i = 0; i < 300 && settled_at < 0; ++i) {
    ticks(1, 120, 3);
    highest = std::max(highest, ptz_pan().position);
    if (ptz_pan().position == 145 && ptz_pan().velocity == 0) settled_at = i + 1;
  }
  ASSERT_GT(settled_at, 0) << "never settled";
  // 10 degrees at up to 300 deg/s^2 need at least 2 x sqrt(10/300) s.
  EXPECT_GE(settled_at, 36);
  EXPECT_LE(settled_at, 80);
  // The braking decision is taken a tick ahead of the move, so the head may
  // swing past by less than a degree before it settles.
  EXPECT_LE(highest, 146.0f);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 80);
  EXPECT_FLOAT_EQ(ptz_tilt().position, 90) << "the other axis stays";
}

TEST_F(Ptz, StepsNeverPassTheEndAngles) {
  struct row {
    int model;
    int mode;
    float pan_end, tilt_end;  // -1: that axis stays at home
    int duty_pin;
    int end_duty;
  };
  for (const row& r : std::vector<row>{{401, 3, 195, -1, 2, 99},
                                       {401, 4, 75, -1, 2, 54},
                                       {401, 1, -1, 0, 21, 25},
                                       {401, 2, -1, 130, 21, 74},
                                       {404, 2, -1, 90, 21, 59},
                                       {405, 1, -1, 10, 21, 29}}) {
    devcontrol_reset_state();
    start(r.model);
    min_pan_duty = min_tilt_duty = 1000;
    max_pan_duty = max_tilt_duty = 0;
    for (int i = 0; i < 15; ++i) {
      ctltest::send3(0, r.mode, 1);
      ticks(40, 150, 7);
    }
    ticks(500, 150, 7);
    if (r.pan_end >= 0) {
      EXPECT_FLOAT_EQ(ptz_pan().position, r.pan_end) << r.model;
    }
    if (r.tilt_end >= 0) {
      EXPECT_FLOAT_EQ(ptz_tilt().position, r.tilt_end) << r.model;
    }
    EXPECT_EQ(sim_board_pin(r.duty_pin).pwm_value, r.end_duty) << r.model << " mode " << r.mode;
    const ptz_axis pan = ptz_pan();
    const ptz_axis tilt = ptz_tilt();
    EXPECT_GE(min_pan_duty, ptz_angle_duty(pan.min));
    EXPECT_LE(max_pan_duty, ptz_angle_duty(pan.max));
    EXPECT_GE(min_tilt_duty, ptz_angle_duty(tilt.min));
    EXPECT_LE(max_tilt_duty, ptz_angle_duty(tilt.max));
  }
}

TEST_F(Ptz, ValueZeroAndTheSafetyStopHoldWhereTheHeadIs) {
  start(404);
  ctltest::send3(0, 3, 1);
  ticks(10, 80, 1.8f);
  const float moving = ptz_pan().position;
  ASSERT_GT(moving, 135);
  ctltest::send3(0, 3, 0);
  EXPECT_FLOAT_EQ(ptz_pan().target, moving);
  EXPECT_FLOAT_EQ(ptz_pan().velocity, 0);
  ticks(50, 80, 1.8f);
  EXPECT_FLOAT_EQ(ptz_pan().position, moving);

  ctltest::send3(0, 4, 1);
  ticks(10, 80, 1.8f);
  device_stop(404);
  const float held = ptz_pan().position;
  ticks(50, 80, 1.8f);
  EXPECT_FLOAT_EQ(ptz_pan().position, held);
}

TEST_F(Ptz, JoystickDrivesTheRateWithLimitedAccelerationAndStopsAtTheEnds) {
  start(401);
  // Full right and up at full strength: pan rate toward -76.8 deg/s, tilt
  // toward -96 deg/s; at most 1.86 and 4.34 deg/s more per tick.
  ptz_driver_set_joystick(1, 1, 1);
  float pan_rate = 0;
  float pan_last = ptz_pan().position;
  for (int i = 0; i < 40; ++i) {
    ticks(1, 96.01f, 0);
    const float rate = (ptz_pan().position - pan_last) / 0.01f;
    EXPECT_LE(std::fabs(rate - pan_rate), 1.86f + 0.01f) << "tick " << i;
    EXPECT_LE(rate, 0);
    pan_rate = rate;
    pan_last = ptz_pan().position;
  }
  EXPECT_NEAR(pan_rate, -74.4f, 0.1f) << "40 ticks of 1.86";
  ticks(400, 96.01f, 0);
  EXPECT_FLOAT_EQ(ptz_pan().position, 75);
  EXPECT_FLOAT_EQ(ptz_tilt().position, 0);
  EXPECT_EQ(min_pan_duty, ptz_angle_duty(75));
  EXPECT_EQ(min_tilt_duty, ptz_angle_duty(0));

  // Release (r 0): the head holds at once.
  ptz_driver_set_joystick(-1, -1, 0);
  ticks(20, 0, 0);
  EXPECT_FLOAT_EQ(ptz_pan().position, 75);

  // Inside the dead zone: holds too.
  ptz_driver_set_joystick(0.01f, -0.013f, 1);
  ticks(20, 0, 0);
  EXPECT_FLOAT_EQ(ptz_tilt().position, 0);
}

TEST_F(Ptz, TheSafetyStopClearsTheJoystickSoTheHeadStaysUntilTheNextCommand) {
  for (int model : {401, 404, 405, 406}) {
    SCOPED_TRACE(model);
    devcontrol_reset_state();
    start(model);
    ptz_driver_set_joystick(-0.5f, 0.5f, 1);
    ticks(100, 200, 200);
    const ptz_axis pan = ptz_pan();
    const ptz_axis tilt = ptz_tilt();
    ASSERT_GT(pan.position, 135);
    for (int i = 0; i < 5; ++i) devcontrol_exit_tick();
    ticks(300, 0, 0);  // three seconds without a message: not a degree further
    EXPECT_FLOAT_EQ(ptz_pan().position, pan.position);
    EXPECT_FLOAT_EQ(ptz_tilt().position, tilt.position);
    // A new deflection moves it again, from rate 0.
    ptz_driver_set_joystick(-0.5f, 0, 1);
    ptz_driver_task_tick();
    EXPECT_GT(ptz_pan().position, pan.position);
  }
}

TEST_F(Ptz, AStopDuringJoystickHoldsAndAStepCommandEndsJoystickMode) {
  start(405);
  ptz_driver_set_joystick(-0.5f, 0, 1);
  ticks(100, 75 * 0.64f + 0.01f, 0);
  const float before = ptz_pan().position;
  ASSERT_GT(before, 135);
  device_stop(405);
  ptz_driver_task_tick();
  EXPECT_FLOAT_EQ(ptz_pan().position, before);

  ctltest::send3(0, 4, 1);  // back to steps: target 10 below where it is
  const float target = ptz_pan().target;
  ticks(400, 150, 1.8f);
  EXPECT_FLOAT_EQ(ptz_pan().position, target);
}

TEST_F(Ptz, JoystickMessageValuesAreNumbersOrNumericTexts) {
  start(401);
  struct row {
    std::string json;
    const char* warning;  // nullptr: accepted
  };
  const std::vector<row> rows = {
      {R"({"x":1,"y":0,"r":1})", nullptr},
      {R"({"x":"-0.5","y":"0.25","r":"1"})", nullptr},
      {R"({"x":"1e0","y":0,"r":0.5})", nullptr},
      {R"({"x":"abc","y":0,"r":1})", "ptz joystick parse fail x:0 y:1 r:1"},
      {R"({"x":"0.5 ","y":0,"r":1})", "ptz joystick parse fail x:0 y:1 r:1"},
      {R"({"x":0,"y":"","r":1})", "ptz joystick parse fail x:1 y:0 r:1"},
      {R"({"x":0,"y":0,"r":"nan"})", "ptz joystick parse fail x:1 y:1 r:0"},
      {R"({"x":0,"y":0,"r":"inf"})", "ptz joystick parse fail x:1 y:1 r:0"},
      {R"({"x":0,"y":0})", "ptz joystick parse fail x:1 y:1 r:0"},
      {R"({"x":true,"y":null,"r":[1]})", "ptz joystick parse fail x:0 y:0 r:0"},
      {R"([1,2,3])", "ptz joystick json invalid"},
      {R"("x")", "ptz joystick json invalid"},
  };
  for (const row& r : rows) {
    ptz_driver_set_joystick(0, 0, 0);
    ticks(1, 0, 0);
    const float before = ptz_pan().position;
    const int warned = r.warning ? log_count(r.warning) : 0;
    ptz_driver_set_joystick_json(json_parse(r.json).get());
    ticks(5, 200, 0);
    if (r.warning != nullptr) {
      EXPECT_EQ(log_count(r.warning), warned + 1) << r.json;
      EXPECT_FLOAT_EQ(ptz_pan().position, before) << r.json;
    } else {
      EXPECT_NE(ptz_pan().position, before) << r.json;
    }
  }
  ptz_driver_set_joystick_json(nullptr);
  EXPECT_EQ(log_count("ptz joystick json invalid"), 3);
}

TEST_F(ControlTest, PanTiltWithoutLimitsLogsAndNeverMoves) {
  device_init(101);
  ptz_driver_init();
  EXPECT_EQ(log_count("PTZ config not found for device 101"), 1);
  const std::size_t mark = calls_now();
  ptz_driver_change(nullptr);
  const devcontrol_valt step{0, 3, 1};
  ptz_driver_change(&step);
  ptz_driver_task_tick();
  EXPECT_TRUE(ctltest::writes_from(mark).empty());
}

TEST_F(ControlTest, TurretHeadsSwitchPin6OnAtStartUp) {
  for (int model : {405, 406}) {
    devcontrol_reset_state();
    sim_board_reset();
    device_init(model);
    EXPECT_EQ(sim_board_pin(6).mode, GPIO_OUTPUT) << model;
    EXPECT_EQ(sim_board_pin(6).level, 1) << model;
    EXPECT_EQ(log_count("PTZ0" + std::to_string(model) + " init: gpio6 set HIGH"), 1);
    EXPECT_EQ(log_count("PTZ_thread_init " + std::to_string(model) + " success"), 1);
  }
}

// The real task: pulses every 10 ms, a step carried out in real time, and
// nothing more once the close routine ran.
TEST_F(ControlTest, ControlTaskWritesBothPulsesEveryTenMillisecondsUntilClosed) {
  device_init(401);
  ctltest::send3(0, 3, 1);
  ASSERT_TRUE(rctest::wait_until([] { return ptz_pan().position == 145; }, 3000));
  const auto calls = sim_board_calls();
  std::vector<std::int64_t> pan_writes;
  for (const sim_call& c : calls) {
    if (c.call == "pwmWrite" && c.args[0] == 2) pan_writes.push_back(c.mono_ns);
  }
  ASSERT_GE(pan_writes.size(), 30u);
  const double span_ms = static_cast<double>(pan_writes.back() - pan_writes[1]) / 1e6;
  EXPECT_GE(span_ms / static_cast<double>(pan_writes.size() - 2), 9.0) << "not faster than 10 ms";
  device_end_close(401);
  EXPECT_EQ(log_count("Calling device_close for ID 401"), 1);
  const std::size_t mark = calls_now();
  delay_ms(100);
  EXPECT_EQ(calls_now(), mark);
}

}  // namespace
