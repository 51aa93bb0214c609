// Tank turrets: firing time and cool-down, recoil, the 0204 sensor and cool
// counter, the angle stops and the angle filter. Timers run on the
// stepped clock and on driven 5 ms / 500 us ticks; one test runs the real
// workers.
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/tank_angle.h"
#include "control/tank_turret.h"
#include "control/testing.h"
#include "platform/clock.h"
#include "platform/sim_i2c.h"
#include "sensors/sensors.h"
#include "sensors/testing.h"
#include "tests/unit/control/driven.h"

namespace {

using ctltest::calls_now;
using ctltest::ControlTest;
using ctltest::DrivenTest;
using ctltest::kT0;
using ctltest::send4;
using ctltest::writes_from;

double volts_for(double degrees) {
  return degrees * 5.05 / 360.0;
}

// The I2C bus with the simulated ADS1115, as the start-up opens it.
void open_bus(const rctest::temp_root& root) {
  sim_i2c_reset();
  hardware_iic_close();
  rctest::write_file(root / kBootEnvFile, "overlays=i2c2-m1\n");
  rctest::write_file(root / kI2cBusDevice, "");
  ASSERT_EQ(hardware_iic_init(), 0);
}

class Turret : public DrivenTest {
 protected:
  void SetUp() override {
    DrivenTest::SetUp();
    open_bus(root);
  }
  void TearDown() override {
    hardware_iic_close();
    sim_i2c_reset();
    DrivenTest::TearDown();
  }
  void tank(int model) {
    device_init(model);
    ASSERT_EQ(device_shot_cooling_init(), 0);
  }
  // One 5 ms tick of the housekeeping worker with the ten 500 us passes of
  // the recoil worker inside it.
  void tick_5ms() {
    ctltest::driven_clock().advance_ms(5);
    for (int i = 0; i < 10; ++i) tank_shot_back_stop_step();
    devcontrol_time_tick();
  }
  static int duty(int pin) { return sim_board_pin(pin).soft_duty; }
};

// ---------------------------------------------------------------------------
// Cooling set-up.

TEST_F(DrivenTest, ShotCoolingIsSetUpForTheTanksOnly) {
  for (int model : {202, 203, 204, 206, 207}) {
    devcontrol_reset_state();
    device_init(model);
    EXPECT_EQ(device_shot_cooling_init(), 0) << model;
    EXPECT_EQ(log_count("using " + std::to_string(model) + " shot init"), 1);
  }
  for (int model : {101, 107, 302, 0}) {
    devcontrol_reset_state();
    device_init(model);
    EXPECT_EQ(device_shot_cooling_init(), -1) << model;
    EXPECT_EQ(log_count("using " + std::to_string(model) + " shot init"), 0);
  }
}

// ---------------------------------------------------------------------------
// Firing time and cool-down.

struct fire_row {
  int model;
  int request_pin;  // what the fire button sends
  int fire_pin;     // what fires
  int duty;
  int fire_ms;
  int cool_ms;
};

void PrintTo(const fire_row& r, std::ostream* os) {
  *os << "tank " << r.model;
}

class TurretFiring : public Turret, public ::testing::WithParamInterface<fire_row> {};

TEST_P(TurretFiring, HoldingFireFiresForItsTimeThenCoolsDown) {
  const fire_row& r = GetParam();
  tank(r.model);
  // The first request after the firing time ends the period; the next one
  // fires once the cool-down has passed since then.
  const int end = (r.fire_ms / 100 + 1) * 100;
  const int again = end + r.cool_ms;
  // The app repeats the request every 100 ms while the button is held.
  std::vector<std::pair<int, int>> got;  // (ms since the first request, duty)
  for (int t = 0; t <= again + end; t += 100) {
    ctltest::driven_clock().set_ms(kT0 + t);
    send4(r.request_pin, 1);
    got.emplace_back(t, duty(r.fire_pin));
  }
  for (const auto& [t, d] : got) {
    if (t < end || (t >= again && t < again + end)) {
      EXPECT_EQ(d, r.duty) << "at " << t << " ms";
    } else {
      EXPECT_EQ(d, 0) << "at " << t << " ms";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, TurretFiring,
                         ::testing::Values(fire_row{202, 27, 27, 30, 1000, 5000},
                                           fire_row{203, 27, 27, 30, 1000, 5000},
                                           fire_row{206, 27, 26, 35, 1000, 1000},
                                           fire_row{207, 27, 26, 100, 1000, 1000}),
                         [](const auto& p) { return std::to_string(p.param.model); });

TEST_F(Turret, ReleasingFireStopsTheMechanism) {
  tank(202);
  send4(27, 1);
  ASSERT_EQ(duty(27), 30);
  send4(27, 0);
  EXPECT_EQ(duty(27), 0);

  tank(207);
  send4(27, 1);
  ASSERT_EQ(duty(26), 100);
  send4(27, 0);
  EXPECT_EQ(duty(26), 0);
  EXPECT_EQ(duty(27), 0);
}

TEST_F(Turret, FiringMotorSwitchOn0202LeavesAFiringPeriodAlone) {
  tank(202);
  send4(26, 1);
  EXPECT_EQ(duty(26), 30);
  EXPECT_EQ(duty(27), 30);
  send4(26, 0);
  EXPECT_EQ(duty(26), 0);
  EXPECT_EQ(duty(27), 0);

  send4(27, 1);  // firing
  ASSERT_EQ(device_shot_state(), 1);
  const std::size_t mark = calls_now();
  send4(26, 1);
  EXPECT_TRUE(writes_from(mark).empty()) << "no motor switching while a shot fires";
  send4(26, 0);
  EXPECT_EQ(duty(27), 30) << "the shot goes on";
}

TEST_F(Turret, RequestsOutsideTheTurretChangeNothing) {
  tank(202);
  for (const auto& [pin, val] :
       std::vector<std::pair<int, int>>{{27, -1}, {0, 1}, {6, 2}, {99, 1}, {21, 1}, {2, 1}}) {
    const std::size_t mark = calls_now();
    send4(pin, val);
    for (const auto& w : writes_from(mark)) {
      EXPECT_NE(w.call, "softPwmWrite") << pin << "/" << val;
    }
  }
  EXPECT_EQ(device_shot_state(), 0);
}

// ---------------------------------------------------------------------------
// Recoil.

TEST_F(Turret, ShotDrivesBackwards150MsThenReleasesAndOnlyOncePerFiveSeconds) {
  tank(202);
  std::vector<int> recoil_starts;  // ms
  std::vector<int> backward_ms;    // each 5 ms tick that ended driving backwards
  bool backward = false;
  for (int t = 0; t < 14000; t += 5) {
    // Fire held for 1.2 s at 0, at 3000 (within 5 s) and at 7000.
    const bool held = (t < 1200) || (t >= 3000 && t < 4200) || (t >= 7000 && t < 8200);
    if (held && t % 100 == 0) send4(27, 1);
    if (t == 1200 || t == 4200 || t == 8200) send4(27, 0);
    tick_5ms();
    const bool now_backward = sim_board_pin(2).pwm_value == 67;  // backward at 90
    if (now_backward && !backward) recoil_starts.push_back(t);
    if (now_backward) backward_ms.push_back(t);
    backward = now_backward;
  }
  // A recoil at the first shot and at the shot after 5 s; none for the shot
  // at 3 s.
  EXPECT_EQ(recoil_starts, (std::vector<int>{0, 7000}));
  // While the 5 ms count is at most 30 (150 ms), then released.
  ASSERT_EQ(backward_ms.size(), 62u);
  EXPECT_EQ(backward_ms[30], 150);
  EXPECT_EQ(sim_board_pin(2).pwm_value, 75);
  EXPECT_EQ(log_count("线程池打开"), 1);
}

TEST_F(Turret, ModelsWithoutRecoilLogTheMissingRecordOnce) {
  tank(206);
  send4(27, 1);
  send4(27, 0);
  send4(5, 1);
  EXPECT_EQ(log_count("Error: Device tank stop ID 206 not found!"), 1);
}

// ---------------------------------------------------------------------------
// 0204: cool counter, firing-cycle sensor and its watchdog.

TEST_F(Turret, Tank0204FiresOnlyAfterItsFiveSecondCoolDown) {
  tank(204);
  send4(27, 1);
  EXPECT_EQ(duty(27), 0) << "not cooled yet";
  // The recoil worker counts the cool-down in 500 us passes.
  for (int i = 0; i < 10000; ++i) tank_shot_back_stop_step();
  EXPECT_FALSE(tank0204_cool_ready());
  send4(27, 1);
  EXPECT_EQ(duty(27), 0) << "5 s exactly is not enough";
  tank_shot_back_stop_step();
  ASSERT_TRUE(tank0204_cool_ready());
  sim_board_set_input(12, 1);
  send4(27, 1);
  EXPECT_EQ(duty(27), 100);
  EXPECT_EQ(duty(26), 0);
  EXPECT_FALSE(tank0204_cool_ready()) << "one shot per cool-down";

  // The sensor closes: the shot is seen, the firing motor stops and the
  // tank recoils.
  sim_board_set_input(12, 0);
  tank_shot_back_stop_step();
  sim_board_set_input(12, 1);
  EXPECT_EQ(duty(27), 0);
  tank_shot_back_stop_step();
  EXPECT_EQ(sim_board_pin(2).pwm_value, 67) << "backward at 90";
}

TEST_F(Turret, Tank0204SensorIsConfirmedAfter10Ms) {
  tank(204);
  for (int i = 0; i < 10001; ++i) tank_shot_back_stop_step();
  send4(27, 1);
  ASSERT_EQ(duty(27), 100);
  // A glitch shorter than the 10 ms confirmation is ignored.
  sim_board_set_input(12, 0);
  ctltest::driven_clock().on_sleep([](int ms) {
    ctltest::driven_clock().advance_ms(ms);
    sim_board_set_input(12, 1);
  });
  tank_shot_back_stop_step();
  ctltest::driven_clock().on_sleep({});
  EXPECT_EQ(duty(27), 100);
}

TEST_F(Turret, Tank0204WatchdogStopsTheFiringMotorAfterOneAndAHalfSeconds) {
  tank(204);
  send4(26, 1);  // the firing motor on its own
  ASSERT_EQ(duty(27), 60);
  ASSERT_EQ(duty(26), 60);
  for (int i = 0; i < 3000; ++i) tank_shot_back_stop_step();
  EXPECT_EQ(duty(27), 60);
  tank_shot_back_stop_step();  // 3001 passes of 500 us without a reset
  EXPECT_EQ(duty(27), 0);
  send4(26, 1);  // a new request resets the watchdog
  EXPECT_EQ(duty(27), 60);
}

TEST_F(Turret, Tank0204SwapsItsTurretPins) {
  tank(204);
  send4(5, 1);
  EXPECT_EQ(duty(7), 35);
  EXPECT_EQ(duty(5), 0);
  send4(5, 0);
  EXPECT_EQ(duty(7), 0);
  send4(7, 1);
  EXPECT_EQ(duty(5), 35);
}

// ---------------------------------------------------------------------------
// Angle and end stops.

TEST(TurretFilter, LowPassOnTheCircleTakesTheShortWay) {
  struct row {
    double previous, current, factor, expected;
  };
  for (const row& r : {row{359, 1, 0.7, 0.4}, row{1, 359, 0.7, 359.6}, row{10, 20, 0.7, 17},
                       row{0, 200, 0.7, 248}, row{350, 10, 0.5, 0}, row{720, -90, 1.0, 270}}) {
    EXPECT_NEAR(low_pass_filter_360(r.previous, r.current, r.factor), r.expected, 1e-9)
        << r.previous << " -> " << r.current;
  }
}

TEST_F(Turret, AngleComesFromChannelTwoOverFiveVolts) {
  sim_i2c_set_ads1115_input(2, volts_for(170));
  EXPECT_NEAR(tank_angle(), 170.0, 0.02);
  EXPECT_EQ(angle_limit(), 1);
  sim_i2c_set_ads1115_input(2, volts_for(190));
  EXPECT_EQ(angle_limit(), 2);
  sim_i2c_set_ads1115_input(2, volts_for(100));
  EXPECT_EQ(angle_limit(), 0);
  sim_i2c_set_ads1115_input(2, 0.0);
  EXPECT_EQ(tank_angle(), 0.0F);
  sim_i2c_set_ads1115_present(false);
  sim_i2c_set_ads1115_input(2, volts_for(170));
  EXPECT_EQ(tank_angle(), 0.0F) << "a failed read is no angle";
  EXPECT_EQ(angle_limit(), 0);
}

struct stop_row {
  int model;
  double degrees;
  int stopped_pin;  // 0: none
};

void PrintTo(const stop_row& r, std::ostream* os) {
  *os << "tank " << r.model << " at " << r.degrees;
}

class TurretStops : public Turret, public ::testing::WithParamInterface<stop_row> {};

TEST_P(TurretStops, TurretStopsTurningAtItsEndStop) {
  const stop_row& r = GetParam();
  tank(r.model);
  send4(5, 1);
  send4(7, 1);
  const int turning = r.model == 204 ? 35 : 30;
  ASSERT_EQ(duty(5), turning);
  ASSERT_EQ(duty(7), turning);
  sim_i2c_set_ads1115_input(2, volts_for(r.degrees));
  tank_angle_limit_step();
  for (int pin : {5, 7}) {
    EXPECT_EQ(duty(pin) == 0, pin == r.stopped_pin) << "pin " << pin;
  }
  // At the stop a new request to turn on is switched off at once.
  if (r.stopped_pin != 0) {
    send4(r.model == 204 ? (r.stopped_pin == 5 ? 7 : 5) : r.stopped_pin, 1);
    EXPECT_EQ(duty(r.stopped_pin), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Angles, TurretStops,
                         ::testing::Values(stop_row{202, 170, 5}, stop_row{202, 190, 7},
                                           stop_row{202, 100, 0}, stop_row{202, 210, 0},
                                           stop_row{203, 160.5, 5}, stop_row{204, 170, 7},
                                           stop_row{204, 195, 5}));

TEST_F(Turret, AngleTicksOfTheHeartbeatAreCounted) {
  for (int i = 0; i < 3; ++i) set_tank_angle_count();
  EXPECT_EQ(get_tank_angle_count(), 3);
  set_tank_angle_count_clear();
  EXPECT_EQ(get_tank_angle_count(), 0);
}

// ---------------------------------------------------------------------------
// The real workers.

TEST_F(ControlTest, TurretWorkersRunOnTheirPoolsAndCloseAtOnce) {
  open_bus(root);
  sim_i2c_set_ads1115_input(2, volts_for(100));
  device_init(202);
  ASSERT_EQ(device_shot_cooling_init(), 0);
  std::jthread housekeeping([](std::stop_token stop) { devcontrol_time_calculation_run(stop); });

  send4(5, 1);  // first pin command: the turret worker starts
  EXPECT_EQ(log_count("device_gpio_control_threadpoll_init start"), 1);
  ASSERT_TRUE(rctest::wait_until([&] { return log_count("limit task started.") == 1; }, 2000));
  EXPECT_EQ(sim_board_pin(5).soft_duty, 30);
  sim_i2c_set_ads1115_input(2, volts_for(170));
  ASSERT_TRUE(rctest::wait_until([] { return sim_board_pin(5).soft_duty == 0; }, 2000))
      << "the worker stopped the turret at 160..180 degrees";

  // A shot starts the recoil worker: backwards, then released.
  send4(27, 1);
  EXPECT_EQ(log_count("线程池打开"), 1);
  EXPECT_TRUE(rctest::wait_until([] { return sim_board_pin(2).pwm_value == 67; }, 2000));
  EXPECT_TRUE(rctest::wait_until([] { return sim_board_pin(2).pwm_value == 75; }, 2000));

  housekeeping.request_stop();
  housekeeping.join();
  const auto t0 = std::chrono::steady_clock::now();
  device_end_close(202);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  const std::size_t mark = calls_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls_now(), mark) << "no worker left";
  hardware_iic_close();
  sim_i2c_reset();
}

}  // namespace
