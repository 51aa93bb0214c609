// What stops a vehicle when control is lost, through the real agent, a real
// broker and pseudo-terminals for the serial controllers: phone silence on
// the ride-on car with a chattering controller, a pan-tilt head on the
// joystick, the arm's chassis, the ESC car's slider during a brake,
// negative values, refused commands, and the end of the agent itself.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "tests/support/serial_peer.h"
#include "tests/support/test_support.h"
#include "tests/support/vehicle.h"

namespace {

// A JSON string of `text` (which needs no escapes).
std::string json_text(const std::string& text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

using rctest::bytes;
using rctest::drive;
using rctest::envelope;
using rctest::hex;
using rctest::ms_since;
using rctest::trace_call;
using rctest::vehicle;
using steady = std::chrono::steady_clock;

const bytes kStopSequence = {0x00, 0x02, 0xFF, 0x00, 0x01, 0xFF,
                             0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF};

double ms_between(std::int64_t from_ns, std::int64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e6;
}

// The value `pin` had last through `call` in `calls`, -1 if never written.
long long last_value(const std::vector<trace_call>& calls, const std::string& call, int pin) {
  long long v = -1;
  for (const trace_call& c : calls) {
    if (c.call == call && c.args.size() == 2 && c.args[0] == pin) v = c.args[1];
  }
  return v;
}

// The times at which `pin` was given a new value through `call`.
std::vector<std::int64_t> change_times(const std::vector<trace_call>& calls,
                                       const std::string& call, int pin) {
  std::vector<std::int64_t> out;
  long long last = -1;
  for (const trace_call& c : calls) {
    if (c.call != call || c.args.size() != 2 || c.args[0] != pin) continue;
    if (c.args[1] != last) out.push_back(c.ns);
    last = c.args[1];
  }
  return out;
}

// Waits until `pin` was written with a value for which `pred` holds.
bool wait_for_write(const vehicle& v, const std::string& call, int pin,
                    const std::function<bool(long long)>& pred, std::int64_t from_ns = 0,
                    int timeout_ms = 10000) {
  return rctest::wait_until(
      [&] {
        for (const trace_call& c : v.trace(from_ns)) {
          if (c.call == call && c.args.size() == 2 && c.args[0] == pin && pred(c.args[1])) {
            return true;
          }
        }
        return false;
      },
      timeout_ms);
}

// ---------------------------------------------------------------------------
// 0105: phone silence stops the ride-on car whatever its controller does.

TEST(MotionSafety, RideOnCarWithAChatteringControllerParksWhenThePhoneFallsSilent) {
  vehicle car("RC010500000003");
  rctest::serial_peer controller;
  controller.link_as(car.device_path());
  car.start();
  // The opening's stop sequence, the link's four for its start-up silence
  // and the safety stop's one.
  ASSERT_EQ(controller.read_exact(6 * kStopSequence.size(), 10000).size(),
            6 * kStopSequence.size());

  car.send(drive(1, 80));
  const auto sent = steady::now();
  ASSERT_EQ(hex(controller.read_exact(3, 5000)), "00 F1 FF");
  // The controller sends a valid frame every 10 ms from now on; the phone
  // says nothing more.
  bytes got;
  long stop_ms = -1;
  while (ms_since(sent) < 2500) {
    controller.send({0x5A, 0x01, 0xFF, 0x00});
    const bytes b = controller.read_for(10);
    got.insert(got.end(), b.begin(), b.end());
    if (stop_ms < 0 && got.size() >= kStopSequence.size()) stop_ms = ms_since(sent);
  }
  EXPECT_EQ(hex(got), hex(kStopSequence)) << "one stop sequence, no more";
  EXPECT_GE(stop_ms, 380);
  EXPECT_LE(stop_ms, 1500);
  EXPECT_TRUE(car.agent().running());
}

// ---------------------------------------------------------------------------
// Pan-tilt heads: the joystick in force does not outlive the phone.

TEST(MotionSafety, PanTiltHeadsStopSlewingWithinTheSafetyStopTime) {
  // Model, and the pan value of its end stop (195 and 180 degrees).
  for (const auto& [number, end_value] : std::vector<std::pair<std::string, long long>>{
           {"RC040100000003", 99}, {"RC040600000003", 93}}) {
    SCOPED_TRACE(number);
    vehicle head(number);
    head.start();
    const std::int64_t from = clock_mono_ns();
    head.send(envelope(7, R"({"joystick_ctrl":{"x":-1,"y":0,"r":1}})"));
    // Moving: past 135 degrees (76).
    ASSERT_TRUE(wait_for_write(
        head, "pwmWrite", 2, [](long long v) { return v >= 78; }, from));
    // Three seconds without a message: the head stops about half a second
    // after the command, well before its end stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const auto calls = head.trace(from);
    const auto changes = change_times(calls, "pwmWrite", 2);
    ASSERT_FALSE(changes.empty());
    EXPECT_LE(ms_between(from, changes.back()), 1200);
    const long long final_pan = last_value(calls, "pwmWrite", 2);
    EXPECT_LT(final_pan, end_value);
    EXPECT_GE(final_pan, 78);
  }
}

// ---------------------------------------------------------------------------
// 0502: the safety stop stops the chassis, not only the servos.

TEST(MotionSafety, ArmSafetyStopSendsTheChassisStopAndTheServoRelease) {
  vehicle arm("RC050200000003");
  rctest::serial_peer controller;
  controller.link_as(arm.device_path());
  arm.start();
  const std::size_t centre = 6 * 15;
  ASSERT_EQ(controller.read_exact(centre, 10000).size(), centre);
  const bytes startup = controller.read_exact(9, 5000);
  EXPECT_EQ(std::string(startup.begin(), startup.end()), "$TZ!$DST!");

  arm.send(drive(1, 1));
  const auto sent = steady::now();
  const bytes forward = controller.read_exact(4, 5000);
  EXPECT_EQ(std::string(forward.begin(), forward.end()), "$QJ!");
  const bytes stop = controller.read_exact(9, 5000);
  EXPECT_EQ(std::string(stop.begin(), stop.end()), "$TZ!$DST!");
  EXPECT_GE(ms_since(sent), 380);
  EXPECT_LE(ms_since(sent), 1500);
}

// ---------------------------------------------------------------------------
// 0107: the speed slider forward while the car brakes.

std::string slider(int mode, int val) {
  return envelope(6, R"({"pwm_ctrl":{"type":0,"mode":)" + std::to_string(mode) + R"(,"val":)" +
                         std::to_string(val) + R"(},"pin_setctrl":{}})");
}

TEST(MotionSafety, EscSliderForwardDuringABrakeNeverGoesBelowNeutral) {
  vehicle car("RC010700000003");
  car.start();
  const std::int64_t from = clock_mono_ns();
  for (int i = 0; i < 15; ++i) {
    car.send(slider(2, 200));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(wait_for_write(
      car, "pwmWrite", 21, [](long long v) { return v >= 80; }, from));
  const std::int64_t release = clock_mono_ns();
  car.send(slider(2, 49));  // the car brakes (1100 us) for 100 ms
  ASSERT_TRUE(wait_for_write(
      car, "pwmWrite", 21, [](long long v) { return v == 55; }, release));
  for (int i = 0; i < 20; ++i) {
    car.send(slider(2, 200));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto calls = car.trace(release);
  std::vector<long long> values;
  for (const trace_call& c : calls) {
    if (c.call == "pwmWrite" && c.args[0] == 21) values.push_back(c.args[1]);
  }
  // Brake pulses, then a rise from neutral: nothing in the reverse band. A
  // forward write already under way when the brake was sent may come first.
  const auto brake = std::find(values.begin(), values.end(), 55LL);
  ASSERT_NE(brake, values.end());
  const auto first_drive = std::find_if(brake, values.end(), [](long long v) { return v != 55; });
  ASSERT_NE(first_drive, values.end());
  EXPECT_TRUE(std::all_of(first_drive, values.end(), [](long long v) { return v >= 75; }))
      << ::testing::PrintToString(values);
  EXPECT_EQ(values.back(), 81);
}

// ---------------------------------------------------------------------------
// Negative values release.

struct negative_case {
  std::string number;
  std::string call;  // the output that shows the drive
  int pin;
  long long moving;  // its value while driving forward at 80
  long long rest;    // and released
};

void PrintTo(const negative_case& c, std::ostream* os) {
  *os << c.number;
}

class NegativeValues : public ::testing::TestWithParam<negative_case> {};

TEST_P(NegativeValues, ANegativeDriveValueReleasesAtOnce) {
  const negative_case& c = GetParam();
  vehicle v(c.number);
  v.start();
  const std::int64_t from = clock_mono_ns();
  v.send(drive(1, 80));
  ASSERT_TRUE(wait_for_write(
      v, c.call, c.pin, [&](long long x) { return x == c.moving; }, from));
  // The phone keeps talking (so the safety stop stays away) and sends a
  // negative forward value: the output is released at once and stays so.
  const std::int64_t negative = clock_mono_ns();
  for (int i = 0; i < 10; ++i) {
    v.send(drive(1, -60));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto calls = v.trace(negative);
  const auto changes = change_times(calls, c.call, c.pin);
  ASSERT_FALSE(changes.empty());
  EXPECT_LT(ms_between(negative, changes.front()), 400) << "released by the command itself";
  EXPECT_EQ(last_value(calls, c.call, c.pin), c.rest);
  for (const trace_call& t : calls) {
    if (t.call == c.call && t.args[0] == c.pin) {
      EXPECT_EQ(t.args[1], c.rest);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, NegativeValues,
                         ::testing::Values(
                             // 0302: forward runs its motors at full duty 29 on pin 12.
                             negative_case{"RC030200000003", "softPwmWrite", 12, 29, 0},
                             // 0301: forward at 80 is 87 on pin 21.
                             negative_case{"RC030100000003", "pwmWrite", 21, 87, 75},
                             // 0202 tank: forward at 80 is 82 on pin 2.
                             negative_case{"RC020200000003", "pwmWrite", 2, 82, 75}),
                         [](const auto& p) { return p.param.number.substr(2, 4); });

// ---------------------------------------------------------------------------
// Refused commands are not liveness.

const std::string kAesKey = "k3y-of-16-chars!";

// AES-128-ECB + Base64, the way the back end sends message 2013.
std::string encrypt_body(const std::string& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::vector<unsigned char> out(plain.size() + 32);
  int n1 = 0;
  int n2 = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(kAesKey.data()), nullptr);
  EVP_EncryptUpdate(ctx.get(), out.data(), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2);
  std::vector<unsigned char> b64(4 * ((n1 + n2 + 2) / 3) + 1);
  EVP_EncodeBlock(b64.data(), out.data(), n1 + n2);
  return reinterpret_cast<const char*>(b64.data());
}

std::string token_drive(int mode, int val, const std::string& token, std::time_t expiry) {
  return envelope(3, R"({"pwm_ctrl":{"type":0,"mode":)" + std::to_string(mode) + R"(,"val":)" +
                         std::to_string(val) + R"(},"pin_setctrl":{},"token":")" + token +
                         R"(","token_time":")" + std::to_string(expiry) + R"("})");
}

TEST(MotionSafety, RefusedCommandsFromAnUnverifiedPhoneDoNotHoldAMovingVehicle) {
  vehicle tank("RC020300000003", {{"verify", {{"aes_key", kAesKey}}}});
  tank.start();
  tank.send(envelope(2013, json_text(encrypt_body(R"({"verify_status":1})"))));
  ASSERT_TRUE(tank.env().wait_log("开启验证成功(加密校验通过), verify_status=1", 10000))
      << tank.env().log_text();

  // An accepted command: the tank drives (pin 21 at 80).
  const std::time_t now = std::time(nullptr);
  const std::int64_t from = clock_mono_ns();
  tank.send(token_drive(1, 60, "tok-a", now + 3600));
  ASSERT_TRUE(wait_for_write(
      tank, "pwmWrite", 21, [](long long v) { return v == 80; }, from));
  // Timed from the write itself: the test sees it later, by as much as the
  // machine's load delays the trace.
  std::int64_t accepted = 0;
  for (const trace_call& c : tank.trace(from)) {
    if (c.is("pwmWrite", {21, 80})) {
      accepted = c.ns;
      break;
    }
  }
  ASSERT_NE(accepted, 0);

  // From now on only refused commands (an expired token), every 100 ms.
  for (int i = 0; i < 15; ++i) {
    tank.send(token_drive(1, 60, "tok-a", now - 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(tank.env().log_has("JWT验证失败: token已过期"));
  std::vector<std::int64_t> parks;
  for (const trace_call& c : tank.trace(accepted)) {
    if (c.is("pwmWrite", {21, 75})) parks.push_back(c.ns);
  }
  ASSERT_FALSE(parks.empty()) << "parked while the refused commands kept coming";
  EXPECT_GE(ms_between(accepted, parks.front()), 380);
  EXPECT_LE(ms_between(accepted, parks.front()), 1200);
  EXPECT_EQ(last_value(tank.trace(accepted), "pwmWrite", 21), 75);
}

// ---------------------------------------------------------------------------
// SIGTERM mid-drive.

struct exit_case {
  std::string number;
  std::vector<std::string> commands;  // what the phone sends, every 100 ms
  std::string moving_call;            // the output that shows the drive
  int moving_pin;
  long long moving;
  long long pwm_rest;        // both hardware channels at rest
  std::vector<int> outputs;  // digital outputs that must end low
};

void PrintTo(const exit_case& c, std::ostream* os) {
  *os << c.number;
}

class ExitMidDrive : public ::testing::TestWithParam<exit_case> {};

TEST_P(ExitMidDrive, SigtermLeavesEveryOutputAtRestWithin200Ms) {
  const exit_case& c = GetParam();
  vehicle v(c.number);
  v.start();
  const std::int64_t from = clock_mono_ns();
  for (int i = 0; i < 5; ++i) {
    for (const std::string& m : c.commands) v.send(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(wait_for_write(
      v, c.moving_call, c.moving_pin, [&](long long x) { return x == c.moving; }, from));
  for (const std::string& m : c.commands) v.send(m);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Still driving when the signal comes.
  ASSERT_EQ(last_value(v.trace(from), c.moving_call, c.moving_pin), c.moving);

  const std::int64_t signalled = clock_mono_ns();
  ASSERT_EQ(::kill(v.agent().pid(), SIGTERM), 0);
  const auto status = v.agent().wait_exit(10000);
  ASSERT_TRUE(status.has_value()) << "the agent ends";
  EXPECT_EQ(*status, 0);

  const auto all = v.trace(from);
  const auto after = v.trace(signalled);
  ASSERT_FALSE(after.empty()) << "the park was written";
  EXPECT_LE(ms_between(signalled, after.back().ns), 200) << "parked within 200 ms";
  for (int pin : {21, 2}) EXPECT_EQ(last_value(all, "pwmWrite", pin), c.pwm_rest) << pin;
  std::map<long long, long long> soft;
  for (const trace_call& t : all) {
    if (t.call == "softPwmWrite" && t.args.size() == 2) soft[t.args[0]] = t.args[1];
  }
  for (const auto& [pin, duty] : soft) EXPECT_EQ(duty, 0) << "soft PWM pin " << pin;
  for (int pin : c.outputs) EXPECT_EQ(last_value(all, "digitalWrite", pin), 0) << pin;
  EXPECT_TRUE(v.env().log_has("[NOTICE] signal 15: parking every output before exit"));
  EXPECT_TRUE(v.env().log_has("[NOTICE] outputs parked, exiting"));
}

std::string pin_on(int pin) {
  return envelope(
      4, R"({"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) + R"(,"val":1}})");
}

INSTANTIATE_TEST_SUITE_P(
    Models, ExitMidDrive,
    ::testing::Values(
        // 0101 forward at 80 (pin 21 at 68) with its lights on.
        exit_case{"RC010100000013",
                  {drive(1, 80), pin_on(5), pin_on(23)},
                  "pwmWrite",
                  21,
                  68,
                  75,
                  {5, 23}},
        // 0107 forward at 150 through its ESC (1652 us): the exit brakes,
        // then neutral.
        exit_case{"RC010700000013", {drive(1, 150), drive(3, 80)}, "pwmWrite", 21, 82, 75, {}},
        // 0302 forward: motors on soft PWM (pin 12 at full duty 29), a
        // light on.
        exit_case{"RC030200000013",
                  {drive(1, 80), pin_on(27), pin_on(23)},
                  "softPwmWrite",
                  12,
                  29,
                  0,
                  {23}},
        // 0204 tank forward at 80 (pin 2 at 82).
        exit_case{"RC020400000013", {drive(1, 80)}, "pwmWrite", 2, 82, 75, {}}),
    [](const auto& p) { return p.param.number.substr(2, 4); });

}  // namespace
