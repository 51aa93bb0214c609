// The safety stop and the housekeeping tick: driven step by step on a
// simulated timeline, and once with the real worker loop and real time.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/testing.h"
#include "control/verify_ticks.h"
#include "platform/clock.h"
#include "platform/gpio.h"
#include "tests/support/fake_clock.h"
#include "tests/unit/control/control_fixture.h"

namespace {

using ctltest::calls_now;
using ctltest::ControlTest;
using ctltest::writes_from;

// A simulated timeline in milliseconds: drive commands at `messages`, a
// watchdog tick every 100 ms starting at `phase`. Returns the tick times at
// which the watchdog wrote outputs (parked the vehicle).
struct timeline {
  int phase;
  bool tick_first;  // when a tick and a message fall on the same millisecond
};

void PrintTo(const timeline& tl, std::ostream* os) {
  *os << "phase " << tl.phase << (tl.tick_first ? ", tick first" : ", message first");
}

std::vector<int> run_timeline(const timeline& tl, const std::vector<int>& messages, int end_ms) {
  std::vector<int> stops;
  auto message_at = [&](int t) {
    if (std::find(messages.begin(), messages.end(), t) != messages.end()) {
      ctltest::send3(0, 1, 80);
    }
  };
  for (int t = 0; t <= end_ms; ++t) {
    if (!tl.tick_first) message_at(t);
    if (t >= tl.phase && (t - tl.phase) % 100 == 0) {
      const std::size_t mark = calls_now();
      devcontrol_exit_tick();
      if (!writes_from(mark).empty()) stops.push_back(t);
    }
    if (tl.tick_first) message_at(t);
  }
  return stops;
}

class DrivenWatchdog : public ControlTest, public ::testing::WithParamInterface<timeline> {};

TEST_P(DrivenWatchdog, StopsOnce400To500MsAfterTheLastCommandAndRearmsOnTheNext) {
  device_init(101);
  std::vector<int> messages;
  for (int t = 0; t <= 1000; t += 100) messages.push_back(t);
  messages.push_back(4017);  // a single later command

  const auto stops = run_timeline(GetParam(), messages, 7000);

  ASSERT_EQ(stops.size(), 2u) << "one stop per silence";
  EXPECT_GE(stops[0] - 1000, 400);
  EXPECT_LE(stops[0] - 1000, 500);
  EXPECT_GE(stops[1] - 4017, 400);
  EXPECT_LE(stops[1] - 4017, 500);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75) << "parked";
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
  std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
  EXPECT_EQ(g_devcontrol_exit_count, 5) << "saturates at the limit";
}

TEST_P(DrivenWatchdog, GapsBelow400MsNeverStopAndGapsAbove500MsAlwaysDo) {
  device_init(101);
  std::vector<int> messages;
  int t = 0;
  for (int gap : {100, 250, 399, 390, 300, 399}) messages.push_back(t += gap);
  const int last_short = t;
  messages.push_back(t += 501);
  const auto stops = run_timeline(GetParam(), messages, t);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_GT(stops[0], last_short);
  EXPECT_LT(stops[0], t);
}

INSTANTIATE_TEST_SUITE_P(Phases, DrivenWatchdog,
                         ::testing::Values(timeline{0, false}, timeline{0, true},
                                           timeline{1, false}, timeline{50, false},
                                           timeline{99, true}, timeline{99, false}),
                         [](const auto& p) {
                           return "phase" + std::to_string(p.param.phase) +
                                  (p.param.tick_first ? "TickFirst" : "MessageFirst");
                         });

TEST_F(ControlTest, WatchdogParksEveryStatefulModelWithItsOwnParkValues) {
  struct row {
    int model;
    int pwm21, pwm2;
  };
  for (const row& r : std::vector<row>{{202, 75, 75}, {206, 75, 75}, {301, 75, 75}, {302, 0, 0}}) {
    devcontrol_reset_state();
    device_init(r.model);
    ctltest::send3(0, 1, 90);
    const std::size_t mark = calls_now();
    for (int i = 0; i < 4; ++i) devcontrol_exit_tick();
    EXPECT_TRUE(writes_from(mark).empty()) << r.model << " still moving after 400 ms";
    devcontrol_exit_tick();
    EXPECT_EQ(sim_board_pin(21).pwm_value, r.pwm21) << r.model;
    EXPECT_EQ(sim_board_pin(2).pwm_value, r.pwm2) << r.model;
    if (r.model == 302) {
      EXPECT_EQ(sim_board_pin(12).soft_duty, 0);
    }
  }
}

// 0204: pin 6 goes on at the first tick after any message and off once
// 200 ticks (20 s) pass without one; the stop leaves it alone.
TEST_F(ControlTest, Tank0204Pin6FollowsTheMessagesWithA20sHold) {
  device_init(204);
  ctltest::watchdog_reset();
  devcontrol_exit_tick();
  EXPECT_EQ(sim_board_pin(6).level, 1);
  for (int tick = 2; tick <= 200; ++tick) {
    devcontrol_exit_tick();
    ASSERT_EQ(sim_board_pin(6).level, 1) << "tick " << tick;
  }
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75) << "the stop ran meanwhile";
  devcontrol_exit_tick();  // tick 201
  EXPECT_EQ(sim_board_pin(6).level, 0);

  // Later ticks write it low again, each time.
  for (int i = 0; i < 3; ++i) {
    const std::size_t mark = calls_now();
    devcontrol_exit_tick();
    const auto writes = writes_from(mark);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].call, "digitalWrite");
    EXPECT_EQ(writes[0].args, (std::vector<long long>{6, 0}));
  }
  // Any message: on again at the next tick.
  ctltest::watchdog_reset();
  devcontrol_exit_tick();
  EXPECT_EQ(sim_board_pin(6).level, 1);
}

TEST_F(ControlTest, HousekeepingTickSaturatesItsCounters) {
  {
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    g_verify_count = 19990;
  }
  for (int i = 0; i < 6000; ++i) devcontrol_time_tick();
  {
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    EXPECT_EQ(g_verify_count, 20000);
    g_verify_count = 0;
  }
  EXPECT_EQ(std::atomic_ref<int>(g_device_delay_back_count).load(), 5000);
  // A reset by the turret code is never overwritten by the saturation.
  std::atomic_ref<int>(g_device_delay_back_count).store(0);
  devcontrol_time_tick();
  devcontrol_time_tick();
  EXPECT_EQ(std::atomic_ref<int>(g_device_delay_back_count).load(), 2);
  std::lock_guard<std::mutex> lock(g_verify_mutex);
  EXPECT_EQ(g_verify_count, 2);
}

TEST_F(ControlTest, FastReadDropsTheExcavatorsPin7AtItsLimitSwitch) {
  device_init(103);
  digitalWrite(7, 1);
  std::size_t mark = calls_now();
  device_fast_read();
  EXPECT_TRUE(writes_from(mark).empty());
  sim_board_set_input(18, 0);
  device_fast_read();
  EXPECT_EQ(sim_board_pin(7).level, 0);

  devcontrol_reset_state();
  device_init(101);
  mark = calls_now();
  device_fast_read();
  EXPECT_EQ(calls_now(), mark) << "other models read nothing";
}

// ---------------------------------------------------------------------------
// The real worker loop with real time. Sleeps never end early, so a stop
// can never come sooner than 400 ms after the last command however loaded
// the machine is; the upper bound allows each of the five ticks to be late.

constexpr std::int64_t kMs = 1000000;

std::vector<std::int64_t> park_times(std::int64_t after_ns) {
  std::vector<std::int64_t> out;
  for (const sim_call& c : sim_board_calls()) {
    if (c.mono_ns > after_ns && c.call == "pwmWrite" && c.args == std::vector<long long>{21, 75}) {
      out.push_back(c.mono_ns);
    }
  }
  return out;
}

// The time of the last command sent before `t`.
std::int64_t last_before(const std::vector<std::int64_t>& sent, std::int64_t t) {
  std::int64_t last = 0;
  for (std::int64_t s : sent) {
    if (s < t) last = s;
  }
  return last;
}

TEST_F(ControlTest, RealWatchdogThreadKeepsMovingUnderCommandsAndStopsOnceWhenTheyEnd) {
  device_init(101);
  std::vector<std::int64_t> sent;
  auto command = [&] {
    sent.push_back(clock_mono_ns());
    ctltest::send3(0, 1, 80);
  };
  std::jthread watchdog([](std::stop_token stop) { devcontrol_exit_time_run(stop); });

  for (int i = 0; i < 12; ++i) {
    command();
    delay_ms(100);
  }
  const std::int64_t first = sent.front();
  const std::int64_t last = sent.back();
  ASSERT_TRUE(rctest::wait_until([&] { return !park_times(last).empty(); }, 3000));
  delay_ms(700);
  const auto stops = park_times(last);
  ASSERT_EQ(stops.size(), 1u) << "one stop per silence";
  EXPECT_GE(stops[0] - last, 400 * kMs);
  EXPECT_LE(stops[0] - last, 1000 * kMs);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);

  // One command re-arms the stop.
  command();
  EXPECT_EQ(sim_board_pin(21).pwm_value, 68);
  const std::int64_t single = sent.back();
  ASSERT_TRUE(rctest::wait_until([&] { return !park_times(single).empty(); }, 3000));
  delay_ms(700);
  const auto again = park_times(single);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GE(again[0] - single, 400 * kMs);
  EXPECT_LE(again[0] - single, 1000 * kMs);

  // While commands came every 100 ms nothing stopped the vehicle, unless the
  // machine stalled the sender for 400 ms or more.
  for (std::int64_t stop : park_times(first)) {
    EXPECT_GE(stop - last_before(sent, stop), 400 * kMs);
  }
}

TEST_F(ControlTest, RealHousekeepingLoopAdvancesTheVerificationClock) {
  {
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    g_verify_count = 0;
  }
  const std::int64_t start = clock_mono_ms();
  {
    std::jthread tick([](std::stop_token stop) { devcontrol_time_calculation_run(stop); });
    delay_ms(300);
  }
  const std::int64_t elapsed = clock_mono_ms() - start;
  std::lock_guard<std::mutex> lock(g_verify_mutex);
  EXPECT_GE(g_verify_count, 1);
  EXPECT_LE(g_verify_count, elapsed / 5 + 1);
}

// ---------------------------------------------------------------------------
// The ticks worked out from the clock, on a clock the test moves.

constexpr std::int64_t kTickMs = 1000000;

int watchdog_count() {
  std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
  return g_devcontrol_exit_count;
}

int verify_count_now() {
  std::lock_guard<std::mutex> lock(g_verify_mutex);
  verify_count_catch_up_locked();
  return g_verify_count;
}

void verify_count_zero() {
  std::lock_guard<std::mutex> lock(g_verify_mutex);
  verify_count_catch_up_locked();
  g_verify_count = 0;
}

TEST_F(ControlTest, WatchdogStopFallsOnTheFifthTickAfterTheLastResetAndNotBefore) {
  device_init(101);
  rctest::fake_clock clock;
  const std::int64_t t0 = clock.ns();
  devcontrol_exit_clock_start();  // ticks at t0 + 100 ms, + 200 ms...
  auto at = [&](double ms) { clock.set_ns(t0 + static_cast<std::int64_t>(ms * 1e6)); };

  at(30);
  ctltest::send3(0, 1, 80);
  EXPECT_EQ(devcontrol_exit_next_due_ns(), t0 + 500 * kTickMs);
  at(499.999);
  std::size_t mark = calls_now();
  devcontrol_exit_catch_up();
  EXPECT_TRUE(writes_from(mark).empty());
  EXPECT_EQ(watchdog_count(), 4);
  at(500);
  devcontrol_exit_catch_up();
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75) << "parked at the fifth tick, 470 ms after";
  EXPECT_EQ(devcontrol_exit_next_due_ns(), -1) << "nothing due until the next command";

  // A long silence: the counter stays saturated and nothing moves again.
  at(60000);
  mark = calls_now();
  devcontrol_exit_catch_up();
  EXPECT_TRUE(writes_from(mark).empty());
  EXPECT_EQ(watchdog_count(), 5);

  // A reset while the watchdog waits for the stop moves the stop on.
  at(60050);
  ctltest::send3(0, 1, 80);
  EXPECT_EQ(devcontrol_exit_next_due_ns(), t0 + 60500 * kTickMs);
  at(60450);
  ctltest::send3(0, 1, 80);
  EXPECT_EQ(devcontrol_exit_next_due_ns(), t0 + 60900 * kTickMs);
  at(60500);
  mark = calls_now();
  devcontrol_exit_catch_up();
  EXPECT_TRUE(writes_from(mark).empty());
  EXPECT_EQ(watchdog_count(), 1);
  at(60900);
  devcontrol_exit_catch_up();
  EXPECT_EQ(sim_board_pin(21).pwm_value, 75);
  devcontrol_exit_clock_stop();
}

TEST_F(ControlTest, Tank0204WatchdogIsDueAtEveryTickForItsPin6) {
  device_init(204);
  rctest::fake_clock clock;
  const std::int64_t t0 = clock.ns();
  devcontrol_exit_clock_start();
  ctltest::watchdog_reset();
  EXPECT_EQ(devcontrol_exit_next_due_ns(), t0 + 100 * kTickMs);
  clock.set_ns(t0 + 100 * kTickMs);
  devcontrol_exit_catch_up();
  EXPECT_EQ(sim_board_pin(6).level, 1);
  EXPECT_EQ(devcontrol_exit_next_due_ns(), t0 + 200 * kTickMs);
  // 20 s later (one late wake): off, and still due at every tick.
  clock.set_ns(t0 + 20100 * kTickMs);
  devcontrol_exit_catch_up();
  EXPECT_EQ(sim_board_pin(6).level, 0);
  EXPECT_EQ(devcontrol_exit_next_due_ns(), t0 + 20200 * kTickMs);
  devcontrol_exit_clock_stop();
}

TEST_F(ControlTest, RealWatchdogSleepsUntilTheStopIsDueAndHearsOfEveryReset) {
  device_init(101);
  rctest::fake_clock clock;
  const std::int64_t t0 = clock.ns();
  std::jthread watchdog([](std::stop_token stop) { devcontrol_exit_time_run(stop); });
  ctltest::send3(0, 1, 80);
  ASSERT_TRUE(rctest::wait_until(
      [&] { return devcontrol_exit_next_due_ns() == t0 + 500 * kTickMs; }, 5000));

  clock.set_ns(t0 + 450 * kTickMs);
  ctltest::send3(0, 1, 80);  // the stop moves to 900 ms
  clock.set_ns(t0 + 899 * kTickMs);
  devcontrol_exit_wake();
  ASSERT_TRUE(rctest::wait_until([] { return watchdog_count() == 4; }, 5000));
  EXPECT_EQ(sim_board_pin(21).pwm_value, 68) << "still driving";
  clock.set_ns(t0 + 900 * kTickMs);
  devcontrol_exit_wake();
  ASSERT_TRUE(rctest::wait_until([] { return sim_board_pin(21).pwm_value == 75; }, 5000));
  EXPECT_EQ(watchdog_count(), 5);
  // Nothing is due now: the watchdog sleeps until told to stop.
  EXPECT_EQ(devcontrol_exit_next_due_ns(), -1);
}

TEST_F(ControlTest, HousekeepingCountersAreWorkedOutFromTheClock) {
  rctest::fake_clock clock;
  const std::int64_t t0 = clock.ns();
  auto at = [&](double ms) { clock.set_ns(t0 + static_cast<std::int64_t>(ms * 1e6)); };
  devcontrol_delay_back_reset();
  verify_count_zero();
  housekeeping_grid().start(t0);  // ticks at 5 ms, 10 ms, 15 ms...

  at(4.999);
  EXPECT_EQ(devcontrol_delay_back_count(), 0);
  EXPECT_EQ(verify_count_now(), 0);
  at(12);
  EXPECT_EQ(devcontrol_delay_back_count(), 2);
  EXPECT_EQ(verify_count_now(), 2);
  // Resets between two ticks: the next tick counts one, as before.
  devcontrol_delay_back_reset();
  verify_count_zero();
  at(14.999);
  EXPECT_EQ(devcontrol_delay_back_count(), 0);
  EXPECT_EQ(verify_count_now(), 0);
  at(15);
  EXPECT_EQ(devcontrol_delay_back_count(), 1);
  EXPECT_EQ(verify_count_now(), 1);
  // A reset read by nobody before more ticks: still counted from the reset.
  at(17);
  devcontrol_delay_back_reset();
  at(40);
  EXPECT_EQ(devcontrol_delay_back_count(), 5);
  // Saturation, however long nobody looked.
  at(3600 * 1000.0);
  EXPECT_EQ(devcontrol_delay_back_count(), 5000);
  EXPECT_EQ(verify_count_now(), 20000);
  devcontrol_time_tick();
  EXPECT_EQ(devcontrol_delay_back_count(), 5000);
  EXPECT_EQ(verify_count_now(), 20000);
  // Stopped: no tick falls.
  housekeeping_grid().stop(clock.ns());
  devcontrol_delay_back_reset();
  at(3700 * 1000.0);
  EXPECT_EQ(devcontrol_delay_back_count(), 0);
}

}  // namespace
