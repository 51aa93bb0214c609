// The ESC car 0107: its state machine on the stepped clock (exact
// brake, hold and ramp timings, the idle manoeuvre), and once with its real
// thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "control/car0107_control.h"
#include "control/devcontrol_common.h"
#include "control/steering_control.h"
#include "control/testing.h"
#include "platform/clock.h"
#include "tests/unit/control/driven.h"

namespace {

using ctltest::driven_timeline;
using ctltest::DrivenTest;
using ctltest::first_write_of;
using ctltest::kT0;
using ctltest::send3;
using ctltest::send6;
using ctltest::value_at;
using ctltest::values_between;

// An empty list fails, so a time window in which nothing was written cannot pass for a steady
// output.
bool all_equal(const std::vector<int>& values, int v) {
  return !values.empty() &&
         std::all_of(values.begin(), values.end(), [v](int x) { return x == v; });
}

// The car is initialised after the stepped clock is in place, so its idle time counts from kT0.
class Esc : public DrivenTest {
 protected:
  void SetUp() override {
    DrivenTest::SetUp();
    device_init(107);
  }
  // State numbers as the tests below meet them: 0 neutral, 2 reverse, 3 brake then neutral, 4
  // brake then reverse, 5 the neutral hold after a brake.
  int state() const { return car0107_esc_snapshot().state; }
};

// ---------------------------------------------------------------------------
// Phone commands from neutral.

struct direct_row {
  int mode;
  int val;
  // The pin value is the pulse in us divided by 20 and rounded down: 1604 gives 80, 1396 gives 69,
  // and the 1100 us brake gives 55.
  int pin21;  // what the ESC holds afterwards
  // Stick values 53 to 200 spread over 140 us beyond the dead zone's edge, with integer division:
  // 100 gives 47 x 140 / 147 = 44, so 1604 forward or 1396 in reverse.
  int target_us;
};

void PrintTo(const direct_row& r, std::ostream* os) {
  *os << "mode " << r.mode << " val " << r.val;
}

class EscDirect : public Esc, public ::testing::WithParamInterface<direct_row> {};

// The first 100 ms let the wake-up left by the set-up run its course, so the command meets an ESC
// that is already being fed neutral.
TEST_P(EscDirect, PhoneCommandFromNeutralHoldsItsPulse) {
  const direct_row& r = GetParam();
  driven_timeline tl;
  tl.run_for(100);
  tl.now([&] { send3(0, r.mode, r.val); });
  tl.run_for(200);
  EXPECT_EQ(sim_board_pin(21).pwm_value, r.pin21);
  EXPECT_EQ(car0107_esc_snapshot().target_us, r.target_us);
}

INSTANTIATE_TEST_SUITE_P(StickValues, EscDirect,
                         ::testing::Values(direct_row{1, 100, 80, 1604},  // 1560 + 47 x 140 / 147
                                           direct_row{1, 53, 78, 1560},   // just past the dead zone
                                           direct_row{1, 200, 85, 1700},  // full stick
                                           direct_row{1, 1000, 85, 1700},  // beyond the stick: full
                                           direct_row{2, 100, 69, 1396},   // 1440 - 44
                                           direct_row{2, 53, 72, 1440},    //
                                           direct_row{2, 200, 65, 1300},   //
                                           direct_row{1, 52, 75, 1500},    // dead zone
                                           direct_row{1, -40, 75,
                                                      1500},  // below the stick: nothing
                                           direct_row{2, -1, 75, 1500}));

// No timeline here, so no thread pass runs: the write must come from the command itself.
TEST_F(Esc, ForwardFromNeutralIsWrittenAtOnceAndLogged) {
  const std::size_t mark = ctltest::calls_now();
  send3(0, 1, 100);
  const auto w = ctltest::writes_from(mark);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.front().call, "pwmWrite");
  EXPECT_EQ(w.front().args, (std::vector<long long>{21, 80}));
  EXPECT_EQ(log_count("car0107 ESC NEUTRAL -> FORWARD DIRECT PWM (1604us)"), 1);
  // Message 3 resets the safety stop itself.
  std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
  EXPECT_EQ(g_devcontrol_exit_count, 0);
}

// ---------------------------------------------------------------------------
// Brakes and holds.

TEST_F(Esc, ForwardStopBrakesTwoTicksAnd100MsThenHolds40MsThenNeutral) {
  // The stop wakes the thread, so passes fall at t1, t1 + 10 and so on. The one at t1 + 100 ends
  // the brake and writes 75. From there they are 20 ms apart again, and the one at t1 + 140 ends
  // the hold.
  driven_timeline tl;
  tl.now([] { send3(0, 1, 100); });
  tl.run_for(210);  // between two 20 ms passes
  const std::int64_t t1 = clock_mono_ms();
  int state_before_end = -1;
  int state_after_end = -1;
  // Sampled one millisecond either side of t1 + 140, because an event due in the same millisecond
  // as a pass runs before it and would still see the old state.
  tl.at(t1 + 139, [&] { state_before_end = state(); });
  tl.at(t1 + 141, [&] { state_after_end = state(); });
  tl.now([] { send3(0, 1, 0); });
  tl.run_for(300);

  const auto w = tl.writes(21);
  // 1100 us from the command until 100 ms have passed, fed every 10 ms.
  const auto brake = values_between(w, t1, t1 + 100);
  EXPECT_TRUE(all_equal(brake, 55)) << ::testing::PrintToString(brake);
  EXPECT_GE(brake.size(), 2u);
  std::vector<std::int64_t> brake_passes;
  for (std::int64_t p : tl.passes()) {
    if (p >= t1 && p <= t1 + 100) brake_passes.push_back(p);
  }
  // Both ends count: t1, t1 + 10, up to t1 + 100 makes 11, the last being the pass that ends the
  // brake.
  EXPECT_EQ(brake_passes.size(), 11u) << "a pass every 10 ms while braking";
  // Then 1500 us, held 40 ms before the ESC counts as neutral.
  EXPECT_EQ(first_write_of(w, 75, t1), t1 + 100);
  EXPECT_TRUE(all_equal(values_between(w, t1 + 100, t1 + 300), 75));
  EXPECT_EQ(state_before_end, 5);
  EXPECT_EQ(state_after_end, 0);
  EXPECT_EQ(log_count("car0107 ESC FORWARD STOP mode=1 val=0: BRAKE 1100us for 100ms"), 1);
  EXPECT_EQ(log_count("car0107 ESC BRAKE_THEN_NEUTRAL -> NEUTRAL_UNLOCK (40ms, keep 1500us)"), 1);
  EXPECT_EQ(log_count("car0107 ESC NEUTRAL_UNLOCK -> NEUTRAL (keep 1500us continuously)"), 1);
}

// The brake has two conditions, a time and a count of passes. After 500 ms the time is long over,
// but the first step is tick one, so 55 must stay on the pin until the second step.
TEST_F(Esc, BrakeLastsTwoTicksEvenWhenItsTimeHasPassed) {
  send3(0, 1, 100);
  send3(0, 1, 0);
  ASSERT_EQ(state(), 3);
  // The thread was held up: 500 ms pass before its next pass.
  ctltest::driven_clock().advance_ms(500);
  car0107_esc_thread_step();
  EXPECT_EQ(state(), 3) << "one tick is not a brake";
  EXPECT_EQ(sim_board_pin(21).pwm_value, 55);
  car0107_esc_thread_step();
  EXPECT_EQ(state(), 5);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);
}

// A brake on the way to reverse lasts 50 ms, against 100 ms for a plain stop. The 40 ms hold after
// it is two passes, at t1 + 70 and t1 + 90, and the second one starts the reverse.
TEST_F(Esc, ReverseAfterForwardBrakesHoldsNeutralThenReverses) {
  driven_timeline tl;
  tl.now([] { send3(0, 1, 100); });
  tl.run_for(210);
  const std::int64_t t1 = clock_mono_ms();
  tl.now([] { send3(0, 2, 100); });
  tl.run_for(400);

  const auto w = tl.writes(21);
  EXPECT_TRUE(all_equal(values_between(w, t1, t1 + 50), 55));
  EXPECT_EQ(first_write_of(w, 75, t1), t1 + 50) << "brake: 2 ticks and 50 ms";
  EXPECT_TRUE(all_equal(values_between(w, t1 + 50, t1 + 90), 75)) << "40 ms neutral";
  EXPECT_EQ(first_write_of(w, 69, t1), t1 + 90) << "1396 us written as 69";
  EXPECT_TRUE(all_equal(values_between(w, t1 + 90, t1 + 400), 69));
  const auto esc = car0107_esc_snapshot();
  EXPECT_EQ(esc.state, 2) << "the reverse ramp ended";
  EXPECT_EQ(esc.current_us, 1396);
  EXPECT_EQ(log_count("car0107 ESC FORWARD -> BRAKE_THEN_REVERSE"), 1);
  EXPECT_EQ(log_count("car0107 ESC BRAKE_THEN_REVERSE -> NEUTRAL_UNLOCK (40ms)"), 1);
  EXPECT_EQ(log_count("car0107 ESC BRAKE_THEN_REVERSE -> RAMP_REVERSE (target 1396us, start "
                      "1396us past deadzone)"),
            1);
}

// The reverse command at t1 + 20 runs before that millisecond's pass, so the brake has had two
// ticks, at t1 and t1 + 10. The tick count is then met, but the 50 ms are not: neutral still waits
// for t1 + 50. A brake started afresh would end at t1 + 70.
TEST_F(Esc, ReverseDuringAForwardStopReusesTheRunningBrake) {
  driven_timeline tl;
  tl.now([] { send3(0, 1, 100); });
  tl.run_for(210);
  const std::int64_t t1 = clock_mono_ms();
  tl.now([] { send3(0, 1, 0); });
  tl.at(t1 + 20, [] { send3(0, 2, 100); });
  tl.run_for(300);

  const auto w = tl.writes(21);
  EXPECT_EQ(first_write_of(w, 75, t1), t1 + 50) << "the brake's 50 ms count from its start";
  EXPECT_EQ(first_write_of(w, 69, t1), t1 + 90);
  EXPECT_EQ(log_count("car0107 ESC BRAKE_THEN_NEUTRAL -> BRAKE_THEN_REVERSE (reuse brake)"), 1);
  EXPECT_EQ(log_count("car0107 ESC reuse current brake: elapsed=20ms ticks=2 remaining_ticks=0"),
            1);
}

struct queued_row {
  const char* name;
  int mode;
  int val;
  int pin21;
};

void PrintTo(const queued_row& r, std::ostream* os) {
  *os << r.name;
}

class EscQueued : public Esc, public ::testing::WithParamInterface<queued_row> {};

// The command arrives in the middle of the hold. It must neither shorten the hold nor get lost: 75
// stays until t1 + 140, and the queued pulse goes out in that same pass.
TEST_P(EscQueued, CommandDuringTheNeutralHoldRunsWhenTheHoldEnds) {
  const queued_row& r = GetParam();
  driven_timeline tl;
  tl.now([] { send3(0, 1, 100); });
  tl.run_for(210);
  const std::int64_t t1 = clock_mono_ms();
  tl.now([] { send3(0, 1, 0); });
  // Brake until t1 + 100, hold until t1 + 140; passes at +120 and +140.
  tl.at(t1 + 120, [&] { send3(0, r.mode, r.val); });
  tl.run_for(300);

  const auto w = tl.writes(21);
  EXPECT_TRUE(all_equal(values_between(w, t1 + 100, t1 + 140), 75)) << "the hold is kept";
  EXPECT_EQ(value_at(w, t1 + 140), r.pin21);
  EXPECT_EQ(first_write_of(w, r.pin21, t1 + 100), t1 + 140);
  EXPECT_EQ(log_count(std::string("car0107 ESC NEUTRAL_UNLOCK queue ") + r.name +
                      " until minimum neutral hold completes"),
            1);
}

// Forward uses 120 rather than the 100 of the first drive, so its pulse is a new one: 1560 + 67 x
// 140 / 147 = 1623 us, written as 81.
INSTANTIATE_TEST_SUITE_P(Directions, EscQueued,
                         ::testing::Values(queued_row{"FORWARD", 1, 120, 81},
                                           queued_row{"REVERSE", 2, 100, 69}),
                         [](const auto& p) { return std::string(p.param.name); });

// Zero and a value inside the dead zone end alike at 1500 us but take different branches, which
// the log lines tell apart.
struct release_row {
  const char* name;
  int val;
  const char* log;
};

void PrintTo(const release_row& r, std::ostream* os) {
  *os << r.name;
}

class EscReverseRelease : public Esc, public ::testing::WithParamInterface<release_row> {};

TEST_P(EscReverseRelease, ReleasingReverseGoesToNeutralWithoutABrake) {
  const release_row& r = GetParam();
  driven_timeline tl;
  tl.now([] { send3(0, 2, 100); });
  tl.run_for(200);
  const std::int64_t t1 = clock_mono_ms();
  tl.now([&] { send3(0, 2, r.val); });
  tl.run_for(100);
  const auto w = tl.writes(21);
  EXPECT_EQ(first_write_of(w, 75, t1), t1);
  // The search starts from time 0, so it covers the whole drive and not just the release.
  EXPECT_EQ(first_write_of(w, 55), -1) << "never a brake";
  EXPECT_EQ(state(), 0);
  EXPECT_EQ(log_count(r.log), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Values, EscReverseRelease,
    ::testing::Values(release_row{"Zero", 0,
                                  "car0107 ESC REVERSE STOP mode=2 val=0 -> NEUTRAL 1500us"},
                      release_row{"DeadZone", 30, "car0107 ESC REVERSE -> NEUTRAL_DIRECT"}),
    [](const auto& p) { return std::string(p.param.name); });

// The clock stands still and no pass runs between the commands, so the brake towards reverse is
// still pending when the release arrives. The car goes to neutral at once instead of finishing
// that brake.
TEST_F(Esc, ReleasingReverseDuringItsBrakeCancelsIt) {
  send3(0, 1, 100);
  send3(0, 2, 100);
  ASSERT_EQ(state(), 4);
  send3(0, 2, 30);
  EXPECT_EQ(state(), 0);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);
  EXPECT_EQ(log_count("car0107 ESC cancel old brake/neutral timer (reverse released)"), 1);
}

// ---------------------------------------------------------------------------
// Park, steering, bad input.

TEST_F(Esc, SafetyStopBrakesAForwardDriveAndCentresTheWheel) {
  // Steering comes first so that the stop has a deflected wheel to centre. Each message 3 clears
  // the exit count, so the five ticks start from zero after the forward command.
  send3(0, 4, 60);
  send3(0, 1, 150);
  for (int i = 0; i < 5; ++i) devcontrol_exit_tick();
  EXPECT_EQ(state(), 3);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 55);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
  EXPECT_EQ(log_count("car0107 ESC AUTO_STOP FORWARD -> BRAKE_THEN_NEUTRAL (1100us)"), 1);
  EXPECT_EQ(car0107_esc_snapshot().steer.control_source, 0);
}

TEST_F(Esc, SafetyStopFromReverseGoesStraightToNeutral) {
  send3(0, 2, 150);
  for (int i = 0; i < 5; ++i) devcontrol_exit_tick();
  EXPECT_EQ(state(), 0);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);
  // The forward-stop line must be absent: from reverse the stop has no brake to start.
  EXPECT_EQ(log_count("car0107 ESC AUTO_STOP FORWARD -> BRAKE_THEN_NEUTRAL (1100us)"), 0);
}

TEST_F(Esc, PhoneSteeringWritesTheServoWithoutTouchingTheEsc) {
  // Taking the wake-up clears it. Without this the last check would find the one from the set-up
  // and not tell whether steering raised its own.
  car0107_esc_take_wake();  // the park at set-up
  struct row {
    int mode, val, pin2;
  };
  // 75 is straight; mode 3 goes above it and mode 4 below. Values up to 44 are dead, and from 70
  // on the deflection is full.
  for (const row& r :
       {row{3, 44, 75}, row{3, 45, 86}, row{3, 69, 99}, row{3, 70, 100}, row{3, 500, 100},
        row{4, 45, 66}, row{4, 69, 53}, row{4, 70, 44}, row{4, -3, 75}}) {
    const std::size_t mark = ctltest::calls_now();
    send3(0, r.mode, r.val);
    const auto w = ctltest::writes_from(mark);
    // A single write means the servo pin alone was touched and pin 21 was left as it was.
    ASSERT_EQ(w.size(), 1u) << r.mode << "/" << r.val;
    EXPECT_EQ(w[0].args, (std::vector<long long>{2, r.pin2})) << r.mode << "/" << r.val;
  }
  EXPECT_FALSE(car0107_esc_take_wake()) << "steering alone does not wake the ESC thread";
}

TEST_F(Esc, UnknownModesChangeNothing) {
  for (int mode : {0, 5, 7, -1, 1000}) {
    const std::size_t mark = ctltest::calls_now();
    send3(0, mode, 100);
    EXPECT_TRUE(ctltest::writes_from(mark).empty()) << mode;
  }
  EXPECT_EQ(state(), 0);
}

// ---------------------------------------------------------------------------
// The speed path (message 6).

TEST_F(Esc, SpeedSliderRampsUpToItsPulseWithoutSteps) {
  // The command is given before time moves, so the first pass falls at kT0 and starts the ramp
  // there. The 3000 ms leave room for the ramp to finish, and stay short of the 200 passes after
  // which a speed command runs out.
  driven_timeline tl;
  tl.now([] { send6(0, 2, 200); });  // forward, target speed 80
  tl.run_for(3000);
  const auto w = tl.writes(21);
  std::vector<int> values;
  for (const auto& x : w) values.push_back(x.value);
  ASSERT_FALSE(values.empty());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()))
      << "a ramp only rises: " << ::testing::PrintToString(values);
  EXPECT_EQ(first_write_of(w, 78), kT0) << "starts just past the dead zone (1560 us)";
  // Speed 80 asks for 80 x 100 / 160 + 50 = 100: 1560 + 47 x 140 / 97 = 1627 us.
  EXPECT_EQ(values.back(), 81);
  EXPECT_EQ(car0107_esc_snapshot().current_us, 1627);
}

TEST_F(Esc, SpeedSliderReverseRunsAtSixTenths) {
  driven_timeline tl;
  tl.now([] { send6(0, 1, 200); });  // target 100, reverse at 60
  tl.run_for(3000);
  // 60 x 100 / 160 + 50 = 87: 1440 - 34 x 140 / 97 = 1391 us.
  EXPECT_EQ(car0107_esc_snapshot().target_us, 1391);
  EXPECT_EQ(car0107_esc_snapshot().current_us, 1391);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 69);
}

TEST_F(Esc, SpeedCommandRunsOutAfter200Passes) {
  driven_timeline tl;
  tl.now([] { send6(0, 2, 200); });
  tl.run_for(5000);
  const auto w = tl.writes(21);
  // Passes every 20 ms; the 200th (199 x 20 ms after the first) releases,
  // and the car is moving forward, so it brakes.
  EXPECT_EQ(first_write_of(w, 55), kT0 + 199 * 20);
}

// A value of 49 counts as a release. As the car is still moving forward it gets the brake pulse in
// the same millisecond, not plain neutral.
TEST_F(Esc, SpeedReleaseBelowTheSliderDeadZoneBrakes) {
  driven_timeline tl;
  tl.now([] { send6(0, 2, 200); });
  tl.run_for(1000);
  const std::int64_t t1 = clock_mono_ms();
  tl.now([] { send6(0, 2, 49); });
  tl.run_for(200);
  EXPECT_EQ(first_write_of(tl.writes(21), 55, t1), t1);
}

// 90 degrees is straight, so a request for 180 is cut to 90 + 37 = 127, and the other direction to
// 90 - 37 = 53. The smoothing is stepped by hand; at 25 ms a tick, 60 ticks are 1.5 s.
TEST_F(Esc, SteeringWheelSwingsAtMost37DegreesAndReturnsAfter60Ticks) {
  send6(0, 3, 180);
  car0107_steering_smooth_all();
  EXPECT_EQ(car0107_esc_snapshot().steer.current_angle, 127);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 95);
  // One tick has run already, so these 58 make 59, the last one at which the wheel is still
  // deflected.
  for (int i = 1; i < 59; ++i) car0107_steering_smooth_all();
  EXPECT_EQ(sim_board_pin(2).pwm_value, 95) << "tick 59: still deflected";
  car0107_steering_smooth_all();
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75) << "tick 60 (1.5 s): straight at once";

  send6(0, 4, 180);
  car0107_steering_smooth_all();
  EXPECT_EQ(car0107_esc_snapshot().steer.current_angle, 53);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 54);
}

// ---------------------------------------------------------------------------
// The idle monitor.

TEST_F(Esc, IdleFiveMinutesRunsTheWakeUpManoeuvre) {
  // The manoeuvre sleeps between its steps, and each sleep moves the timeline on, so ESC passes
  // keep feeding the pin meanwhile. Its steps last 600, 150, 600 and 100 ms, which puts the end of
  // the brake at tm + 1450; another 150 ms pass before it is done at tm + 1600.
  driven_timeline tl;
  // One millisecond short of five minutes after the set-up the check must still do nothing.
  tl.run_until(kT0 + 299999);
  tl.now([] { car0107_idle_check(); });
  EXPECT_EQ(log_count("car0107 idle 5min: wakeup maneuver (reverse->forward->brake)"), 0);

  const std::int64_t tm = kT0 + 300000;
  tl.at(tm, [] { car0107_idle_check(); });
  tl.run_until(tm + 2000);
  const auto w = tl.writes(21);
  // A step and a pass of the ESC thread may fall on the same millisecond;
  // the step's write is the last one there.
  EXPECT_TRUE(all_equal(values_between(w, tm, tm + 600), 72)) << "reverse 1440 us, 600 ms";
  EXPECT_EQ(value_at(w, tm + 600), 75);
  // Windows after a step begin one millisecond late, since a pass in the step's own millisecond
  // may still write the old value first.
  EXPECT_TRUE(all_equal(values_between(w, tm + 601, tm + 750), 75)) << "neutral, 150 ms";
  EXPECT_EQ(value_at(w, tm + 750), 78);
  EXPECT_TRUE(all_equal(values_between(w, tm + 751, tm + 1350), 78)) << "forward 1560 us, 600 ms";
  EXPECT_EQ(value_at(w, tm + 1350), 55);
  EXPECT_TRUE(all_equal(values_between(w, tm + 1351, tm + 1450), 55)) << "brake 100 ms";
  EXPECT_EQ(first_write_of(w, 75, tm + 1351), tm + 1450);
  EXPECT_TRUE(all_equal(values_between(w, tm + 1450, tm + 2000), 75));
  EXPECT_EQ(state(), 0);
  EXPECT_EQ(value_at(tl.writes(2), tm), 75) << "wheel straight";
  for (const char* line : {"car0107 idle 5min: wakeup maneuver (reverse->forward->brake)",
                           "car0107 idle maneuver: reverse 1440us for 600ms",
                           "car0107 idle maneuver: forward 1560us for 600ms",
                           "car0107 idle maneuver: forward brake 1100us for 100ms"}) {
    EXPECT_EQ(log_count(line), 1) << line;
  }
  // The manoeuvre counts as control: the next one is five minutes later.
  EXPECT_EQ(car0107_last_control_ms(), tm + 1600);
}

// Two separate reasons to hold back. At 540000 the last command is exactly five minutes old, but
// the car is still reversing. After the stop the ESC is free, but control was one second ago.
TEST_F(Esc, NoManoeuvreWhileTheEscIsBusyOrControlIsRecent) {
  driven_timeline tl;
  tl.run_until(kT0 + 240000);
  tl.now([] { send3(0, 2, 120); });  // reversing: active
  tl.run_until(kT0 + 540000);
  tl.now([] { car0107_idle_check(); });
  EXPECT_EQ(log_count("car0107 idle 5min: wakeup maneuver (reverse->forward->brake)"), 0);
  tl.now([] { send3(0, 2, 0); });
  tl.run_until(kT0 + 540000 + 1000);
  tl.now([] { car0107_idle_check(); });
  EXPECT_EQ(log_count("car0107 idle 5min: wakeup maneuver (reverse->forward->brake)"), 0)
      << "the stop itself was control";
}

struct yield_row {
  // Each time falls in a different step: 300 in the reverse (0 to 600), 700 in the neutral pause
  // (600 to 750), 1000 in the forward run (750 to 1350).
  int at_ms;
  const char* log;
};

void PrintTo(const yield_row& r, std::ostream* os) {
  *os << "command at +" << r.at_ms << " ms";
}

class EscYield : public Esc, public ::testing::WithParamInterface<yield_row> {};

TEST_P(EscYield, ACommandDuringTheManoeuvreStopsItAtTheNextStep) {
  const yield_row& r = GetParam();
  driven_timeline tl;
  const std::int64_t tm = kT0 + 300000;
  tl.at(tm, [] { car0107_idle_check(); });
  // Fires inside one of the manoeuvre's sleeps. Steering writes nothing to pin 21, so what the pin
  // shows afterwards is the manoeuvre's own doing.
  tl.at(tm + r.at_ms, [] { send3(0, 3, 50); });  // steering only
  tl.run_until(tm + 3000);
  EXPECT_EQ(log_count(r.log), 1);
  const auto w = tl.writes(21);
  // Nothing of the manoeuvre after the step at which it gave way, and the
  // car is not left creeping.
  EXPECT_EQ(log_count("car0107 idle maneuver: forward brake 1100us for 100ms"), 0);
  EXPECT_EQ(value_at(w, tm + 3000), 75);
  EXPECT_EQ(state(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EscYield,
    ::testing::Values(yield_row{300, "car0107 idle maneuver: yield at neutral (control taken)"},
                      yield_row{700, "car0107 idle maneuver: yield before forward (control taken)"},
                      yield_row{1000,
                                "car0107 idle maneuver: yield before brake (control taken)"}));

// ---------------------------------------------------------------------------
// The real thread.

class EscRealThread : public ctltest::ControlTest {};

// Polls the snapshot, as a real thread changes the state at times the test cannot choose.
bool wait_for_state(int want, int ms) {
  return rctest::wait_until([&] { return car0107_esc_snapshot().state == want; }, ms);
}

TEST_F(EscRealThread, ThreadFeedsTheEscAndWorkersShareItSafely) {
  // This fixture has no stepped clock, so the waits below take real time and their limits are
  // generous.
  device_init(107);
  EXPECT_EQ(log_count("car0107 esc thread started (20ms tick, dedicated pthread)"), 1);
  EXPECT_EQ(log_count("car0107 idle monitor thread pool opened"), 1);

  // The steering worker, the safety stop and a second command source run
  // beside the ESC thread, as on the vehicle.
  std::jthread steering([](std::stop_token stop) {
    // If an assertion ends the test early, the jthread destructors request the stop and join, so
    // no worker outlives the test body.
    while (!stop.stop_requested() && steering_control_process()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  std::jthread watchdog([](std::stop_token stop) { devcontrol_exit_time_run(stop); });
  std::jthread slider([] {
    // Alternates forward drive and steering every 10 ms, for about 300 ms, so that speed and wheel
    // commands both meet the running ESC thread.
    for (int i = 0; i < 30; ++i) {
      send6(0, i % 2 == 0 ? 2 : 3, 150);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The slider must be finished before the phone commands, or a late forward message could undo
  // the stop.
  slider.join();
  ASSERT_TRUE(rctest::wait_until([] { return sim_board_pin(21).pwm_value > 75; }, 2000))
      << "the slider drove the car forward";

  // The phone takes over: forward, then stop. The brake appears at once and
  // neutral follows.
  const std::size_t mark = ctltest::calls_now();
  send3(0, 1, 150);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Taken just before the stop, so that a 55 found after this index belongs to this brake and not
  // to earlier driving.
  const std::size_t before_stop = ctltest::calls_now();
  send3(0, 1, 0);
  // The stop command sets the braking state itself, as the stepped tests show, so waiting for 0
  // cannot succeed on a neutral from before the brake.
  ASSERT_TRUE(wait_for_state(0, 2000));

  int passes = 0;
  bool braked = false;
  for (const auto& c : ctltest::writes_from(mark)) {
    if (c.call == "pwmWrite" && c.args[0] == 21) ++passes;
  }
  for (const auto& c : ctltest::writes_from(before_stop)) {
    if (c.call == "pwmWrite" && c.args[0] == 21 && c.args[1] == 55) braked = true;
  }
  // In 200 ms at 20 ms a pass about ten writes are due; five leave slack for a busy machine.
  EXPECT_GE(passes, 5) << "the thread fed the ESC while the car drove";
  EXPECT_TRUE(braked);

  // The close routine ends the idle monitor at once (it sleeps 10 s between
  // checks) and the thread.
  steering.request_stop();
  watchdog.request_stop();
  // The workers have ended before the car is closed, so no steering or safety-stop call can run
  // into the closing.
  steering.join();
  watchdog.join();
  const auto t0 = std::chrono::steady_clock::now();
  device_end_close(107);
  // Two seconds lie well below the monitor's 10 s sleep, so a close that waited the sleep out
  // would nearly always fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(log_count("car0107 idle monitor task exit"), 1);
  EXPECT_EQ(log_count("car0107 esc thread closed"), 1);
  EXPECT_EQ(log_count("car0107 idle monitor and ESC threads closed"), 1);
}

}  // namespace
