// The serial models, the pan-tilt joystick and self-control mode through the
// real agent: commands from a phone on a real broker, serial devices played
// on pseudo-terminals, outputs read from the GPIO trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/serial_peer.h"
#include "tests/support/test_support.h"
#include "tests/support/vehicle.h"

namespace {

using rctest::bytes;
using rctest::hex;

using rctest::drive;
using rctest::envelope;
using rctest::ms_since;
using rctest::trace_call;
using rctest::vehicle;
using steady = std::chrono::steady_clock;

const bytes kStopSequence = {0x00, 0x02, 0xFF, 0x00, 0x01, 0xFF,
                             0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF};

bytes repeat(const bytes& b, int times) {
  bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---------------------------------------------------------------------------
// 0105: the ride-on car's motor controller on the serial line.

// Reads what the car sends to its controller for `ms` while the phone keeps
// the link to the agent alive (a message every 100 ms) and, if `talks`, the
// controller answers every 10 ms. Stops early once `until` bytes arrived.
bytes with_phone_alive(vehicle& car, const rctest::serial_peer& controller, int ms, bool talks,
                       std::size_t until = SIZE_MAX) {
  bytes got;
  const auto start = steady::now();
  auto last_phone = start - std::chrono::milliseconds(100);
  while (ms_since(start) < ms && got.size() < until) {
    if (steady::now() - last_phone >= std::chrono::milliseconds(100)) {
      car.send(envelope(12345, "{}"));
      last_phone = steady::now();
    }
    if (talks) controller.send({0x5A, 0x01, 0xFF, 0x00});
    const bytes b = controller.read_for(10);
    got.insert(got.end(), b.begin(), b.end());
  }
  return got;
}

TEST(VehicleSerial, RideOnCarDrivesThroughItsControllerAndStopsWhenTheControllerFallsSilent) {
  vehicle car("RC010500000001");
  rctest::serial_peer controller;
  controller.link_as(car.device_path());
  car.start();
  // Opening: the stop sequence; then the start-up silence of the link stops
  // it four times more, and the safety stop once (no message yet).
  EXPECT_EQ(hex(controller.read_exact(6 * kStopSequence.size(), 10000)),
            hex(repeat(kStopSequence, 6)));

  // Driving while the controller answers every 10 ms and the phone stays in
  // touch: the car runs.
  car.send(drive(1, 80));
  EXPECT_EQ(hex(controller.read_exact(3, 5000)), "00 F1 FF");
  const bytes during = with_phone_alive(car, controller, 1500, true);
  EXPECT_TRUE(during.empty()) << hex(during);

  // The controller falls silent, the phone does not: the link supervision
  // sends four stop sequences about half a second later, then nothing.
  const auto silent = steady::now();
  EXPECT_EQ(hex(with_phone_alive(car, controller, 5000, false, 4 * kStopSequence.size())),
            hex(repeat(kStopSequence, 4)));
  EXPECT_GE(ms_since(silent), 450);
  EXPECT_LE(ms_since(silent), 3000);
  EXPECT_TRUE(with_phone_alive(car, controller, 700, false).empty());

  // A command into the silent link is supervised too.
  car.send(drive(3, 60));
  EXPECT_EQ(hex(controller.read_exact(3, 5000)), "00 F3 FF");
  const auto sent = steady::now();
  EXPECT_EQ(hex(with_phone_alive(car, controller, 5000, false, 4 * kStopSequence.size())),
            hex(repeat(kStopSequence, 4)));
  EXPECT_LE(ms_since(sent), 3000);

  // Garbage on the line breaks nothing.
  bytes garbage(4000);
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    garbage[i] = static_cast<std::uint8_t>((i * 37 + 11) % 251);
  }
  controller.send(garbage);
  car.send(drive(2, 90));
  EXPECT_EQ(hex(controller.read_exact(3, 5000)), "00 F2 FF");
  EXPECT_TRUE(car.agent().running());
  EXPECT_TRUE(car.env().log_has("[INFO] Serial port /dev/ttyUSB0 opened successfully."));
  EXPECT_TRUE(car.env().wait_log("[INFO] 串口数据大于3字节，但格式不正确", 5000));
}

TEST(VehicleSerial, RideOnCarWithoutControllerRetriesAndLogsItsCommands) {
  vehicle car("RC010500000002");
  car.start();
  ASSERT_TRUE(car.env().wait_log("[INFO] 尝试连接串口 (第 1 次)...", 10000));
  ASSERT_TRUE(car.env().wait_log("[WARN] 串口连接失败，10秒后重试...", 10000));
  car.send(drive(1, 80));
  ASSERT_TRUE(car.env().wait_log("[ERROR] Port not open or invalid pointer.", 10000));
  EXPECT_TRUE(car.agent().running());
  EXPECT_NE(car.agent().stderr_text().find("Error: Failed to open serial port /dev/ttyUSB0 - "),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// 0403: the positioning module.

std::vector<std::uint8_t> position_frame(int tag, int used, int x, int y, std::size_t size = 17) {
  bytes b(size, 0x55);
  b[8] = static_cast<std::uint8_t>(tag);
  b[10] = static_cast<std::uint8_t>(used);
  if (size > 14) {
    b[13] = static_cast<std::uint8_t>(x >> 8);
    b[14] = static_cast<std::uint8_t>(x & 0xFF);
  }
  if (size > 16) {
    b[15] = static_cast<std::uint8_t>(y >> 8);
    b[16] = static_cast<std::uint8_t>(y & 0xFF);
  }
  return b;
}

TEST(VehicleSerial, PositioningTagPublishesKnownTagsAboutTwiceASecond) {
  vehicle tag("RC040300000001");
  rctest::serial_peer module;
  module.link_as(tag.device_path());
  const std::string topic = "positioning/RC040300000001";
  tag.start({topic});
  EXPECT_EQ(hex(module.read_exact(11, 10000)), "01 10 00 3B 00 01 02 00 04 A3 18");

  // Tag 3 at (300, 200) and tag 9 at (65535, 7); tag 5 has no X yet, the
  // others are not whole or not marked used.
  const std::vector<bytes> frames = {
      position_frame(3, 1, 300, 200),   position_frame(5, 1, 0, 77),
      position_frame(4, 1, 40, 41, 16), position_frame(6, 0, 60, 61),
      position_frame(31, 1, 10, 10),    position_frame(9, 1, 0xFFFF, 7),
  };
  const auto start = steady::now();
  while (ms_since(start) < 3000) {
    for (const bytes& f : frames) {
      module.send(f);
      // The module's frames are what one read returns: a frame that is not
      // whole must not run into the next.
      ASSERT_TRUE(module.wait_taken(5000));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  const auto messages = tag.phone().messages_on(topic);
  std::vector<std::string> tag3;
  for (const auto& m : messages) {
    if (m.payload.find(R"("id":3,)") != std::string::npos) tag3.push_back(m.payload);
    EXPECT_TRUE(m.payload ==
                    R"({"body":{"id":3,"resX":300,"resY":200},"head":{"message_type":1}})" ||
                m.payload == R"({"body":{"id":9,"resX":65535,"resY":7},"head":{"message_type":1}})")
        << m.payload;
  }
  EXPECT_GE(tag3.size(), 4u) << "about twice a second for 3 s";
  EXPECT_LE(tag3.size(), 7u);

  // The pace does not depend on the module: with no frames at all the known
  // positions keep coming.
  tag.phone().clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  const auto quiet = tag.phone().messages_on(topic);
  const auto n3 = std::count_if(quiet.begin(), quiet.end(), [](const auto& m) {
    return m.payload.find(R"("id":3,)") != std::string::npos;
  });
  EXPECT_GE(n3, 3);
  EXPECT_LE(n3, 6);
  EXPECT_TRUE(tag.agent().running());
}

TEST(VehicleSerial, PositioningTagWithoutModuleFallsBackToTheSafetyStopLoop) {
  vehicle tag("RC040300000002");
  tag.start();
  ASSERT_TRUE(tag.env().wait_log("[ERROR] Error: Port not open.", 10000));
  EXPECT_TRUE(tag.env().log_has("[INFO] 串口启动失败"));
  // The watchdog runs: the model has no stop record.
  tag.send(envelope(12345, "{}"));
  ASSERT_TRUE(tag.env().wait_log("Error: Device gpio stop is low ID 403 not found!", 10000));
  EXPECT_TRUE(tag.agent().running());
}

// ---------------------------------------------------------------------------
// 0502: the arm's servo controller.

TEST(VehicleSerial, ArmCentresItsServosAndStepsAJointOnPinCommands) {
  vehicle arm("RC050200000001");
  rctest::serial_peer servos;
  servos.link_as(arm.device_path());
  arm.start();
  const std::string centre =
      "#000P1500T0500!#001P1500T0500!#002P1500T0500!#003P1500T0500!#004P1500T0500!"
      "#005P1500T0500!";
  const bytes got = servos.read_exact(centre.size(), 10000);
  EXPECT_EQ(std::string(got.begin(), got.end()), centre);
  // The safety stop of the start-up silence.
  const bytes first = servos.read_exact(9, 5000);
  EXPECT_EQ(std::string(first.begin(), first.end()), "$TZ!$DST!");
  arm.send(envelope(4, R"({"pwm_ctrl":{},"pin_setctrl":{"pin":9,"val":1}})"));
  const bytes step = servos.read_exact(15, 5000);
  EXPECT_EQ(std::string(step.begin(), step.end()), "#005P1460T0100!");
  // Half a second later the safety stop stops the chassis and releases
  // every servo.
  const bytes release = servos.read_exact(9, 5000);
  EXPECT_EQ(std::string(release.begin(), release.end()), "$TZ!$DST!");
}

TEST(VehicleSerial, ArmWithoutControllerStartsAndLogsItsDroppedFrames) {
  vehicle arm("RC050200000002");
  arm.start();
  EXPECT_TRUE(arm.env().wait_log(
      "[WARN] arm0502: init serial not present (set ARM0502_SERIAL if needed)", 10000));
  arm.send(drive(22, 1600));
  ASSERT_TRUE(arm.env().wait_log("[WARN] arm0502: send failed (servo=1 pwm=1600 t=500)", 10000));
  EXPECT_TRUE(arm.agent().running());
}

// ---------------------------------------------------------------------------
// Pan-tilt head: the joystick message.

TEST(VehiclePanTilt, JoystickMovesThePanServoAndTheSafetyStopHoldsIt) {
  vehicle head("RC040100000001");
  head.start();
  const std::int64_t from = clock_mono_ns();
  head.send(envelope(7, R"({"joystick_ctrl":{"x":"-1","y":0,"r":1}})"));
  // Pan from 135 degrees (76) toward its end at 195 (99).
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        for (const auto& c : head.trace(from)) {
          if (c.call == "pwmWrite" && c.args[0] == 2 && c.args[1] >= 80) return true;
        }
        return false;
      },
      10000));
  head.send(envelope(7, R"({"joystick_ctrl":{"x":"-1","y":0}})"));
  ASSERT_TRUE(head.env().wait_log("[WARN] ptz joystick parse fail x:1 y:1 r:0", 10000));
  head.send(envelope(7, R"({"joystick":{}})"));
  ASSERT_TRUE(head.env().wait_log("[WARN] joystick_ctrl invalid", 10000));
  for (const auto& c : head.trace(from)) {
    if (c.call == "pwmWrite" && c.args[0] == 2) {
      EXPECT_LE(c.args[1], 99);
    }
  }
}

// ---------------------------------------------------------------------------
// Self-control mode on a car.

TEST(VehicleSelfControl, LoadedProgramRunsOnItsOwnUntilALiveCommandTakesOver) {
  vehicle car("RC010100000007");
  car.start();
  // The heartbeat asks once for the action definitions.
  ASSERT_TRUE(car.phone().wait_for([&](const std::vector<rctest::mqtt_message>& msgs) {
    for (const auto& m : msgs) {
      if (m.payload ==
          R"({"body":{"cmd":"device_control_demand_date","status":1},"head":{"message_type":3019}})") {
        return true;
      }
    }
    return false;
  }));

  // Action 3: pin 23 on and forward at 70 (channel 21 at 69).
  car.send(envelope(2026, R"({"switch_status":1,"config":[{"action_id":3,"action":[)"
                          R"({"combination":23,"speed":1},{"combination":1,"speed":70}]}]})"));
  const std::int64_t on_ns = clock_mono_ns();
  car.send(envelope(2025, R"({"switch_status":1,"interval":1000,"id_run":[3],"run_cool":[0],)"
                          R"("timed_run":[1500]})"));
  ASSERT_TRUE(car.phone().wait_for([&](const std::vector<rctest::mqtt_message>& msgs) {
    for (const auto& m : msgs) {
      if (m.payload ==
          R"({"body":{"cmd":"device_mycontrol","switch_reply_status":1},"head":{"message_type":3018}})") {
        return true;
      }
    }
    return false;
  }));

  // Two passes: 1.5 s of the action, the stop, 1 s of pause, the action.
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  const auto calls = car.trace(on_ns);
  std::vector<std::int64_t> replays;  // channel 21 at 69
  std::vector<std::int64_t> parks;    // channel 21 at 75
  for (const auto& c : calls) {
    if (c.is("pwmWrite", {21, 69})) replays.push_back(c.ns);
    if (c.is("pwmWrite", {21, 75})) parks.push_back(c.ns);
  }
  ASSERT_GE(replays.size(), 20u);
  ASSERT_GE(parks.size(), 1u);
  const double first_ms = static_cast<double>(replays.front() - on_ns) / 1e6;
  const double park_ms = static_cast<double>(parks.front() - on_ns) / 1e6;
  EXPECT_LT(first_ms, 300) << "the action starts at once";
  EXPECT_GE(park_ms, 1400) << "no safety stop while the program runs";
  EXPECT_LE(park_ms, 2500);
  // Nothing between the stop and the second pass, which starts a second
  // later.
  std::int64_t second_pass = 0;
  for (std::int64_t t : replays) {
    if (t > parks.front()) {
      second_pass = t;
      break;
    }
  }
  ASSERT_GT(second_pass, 0) << "second pass";
  const double pause_ms = static_cast<double>(second_pass - parks.front()) / 1e6;
  EXPECT_GE(pause_ms, 950);
  EXPECT_LE(pause_ms, 1600);
  const bool pin23_replayed = std::any_of(calls.begin(), calls.end(), [&](const trace_call& c) {
    return c.is("digitalWrite", {23, 1}) && c.ns < parks.front();
  });
  EXPECT_TRUE(pin23_replayed);

  // A live drive command (backward at 70: channel 21 at 79) ends the mode.
  const std::int64_t live_ns = clock_mono_ns();
  car.send(drive(2, 70));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const auto after = car.trace(live_ns);
  std::int64_t live_write = 0;
  for (const auto& c : after) {
    if (c.is("pwmWrite", {21, 79})) {
      live_write = c.ns;
      break;
    }
  }
  ASSERT_GT(live_write, 0) << "the live command reached the car";
  std::int64_t last_replay = 0;
  std::vector<double> parks_after;
  for (const auto& c : after) {
    if (c.is("pwmWrite", {21, 69})) last_replay = c.ns;
    if (c.is("pwmWrite", {21, 75})) {
      parks_after.push_back(static_cast<double>(c.ns - live_write) / 1e6);
    }
  }
  if (last_replay != 0) {
    EXPECT_LT(static_cast<double>(last_replay - live_write) / 1e6, 100);
  }
  // The task stops the car at once; the safety stop parks it again half a
  // second after the command.
  ASSERT_FALSE(parks_after.empty());
  EXPECT_LT(parks_after.front(), 200);
  EXPECT_TRUE(std::any_of(parks_after.begin(), parks_after.end(), [](double ms) {
    return ms >= 300 && ms <= 1500;
  })) << "safety stop back";
  EXPECT_TRUE(car.agent().running());
}

}  // namespace
