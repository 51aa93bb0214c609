// The ESC car, the small car's message-6 ramps and a tank turret, driven
// through a real broker by the real agent, checked in the GPIO trace and on
// the broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* kAgentUser = "agent";
constexpr const char* kAgentPassword = "agent-pw";
constexpr const char* kPhoneUser = "phone";
constexpr const char* kPhonePassword = "phone-pw";

constexpr std::int64_t kMs = 1000000;  // trace times are nanoseconds

std::string envelope(int type, const std::string& body) {
  return R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":)" + body + "}";
}

std::string drive(int type, int mode, int val) {
  return envelope(type, R"({"pwm_ctrl":{"type":0,"mode":)" + std::to_string(mode) + R"(,"val":)" +
                            std::to_string(val) + R"(},"pin_setctrl":{}})");
}

std::string pin(int pin, int val) {
  return envelope(4, R"({"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) +
                         R"(,"val":)" + std::to_string(val) + "}}");
}

struct trace_line {
  std::int64_t ns;
  std::string call;  // "pwmWrite 21 75"
};

// The real agent as the device `number`, on a broker the phone also uses.
class AgentOnBroker {
 public:
  explicit AgentOnBroker(const std::string& number,
                         std::map<std::string, std::map<std::string, std::string>> extra = {})
      : number_(number), env_(number) {
    env_.set_config({broker_.address()}, "https://127.0.0.1/viewer?dev=");
    extra["mqtt"]["port"] = std::to_string(broker_.port());
    extra["mqtt"]["username"] = kAgentUser;
    extra["mqtt"]["password"] = kAgentPassword;
    env_.write_settings(extra);
    agent_ = std::make_unique<rctest::agent_process>(env_.settings, env_.env());
    phone_ = std::make_unique<rctest::mqtt_test_client>(
        broker_, kPhoneUser, kPhonePassword,
        std::vector<std::string>{"dev_rtinfo/" + number, number});
  }

  // True once the agent listens and the phone is connected.
  bool ready() {
    const bool subscribed = rctest::wait_until(
        [&] { return broker_.log_text().find("app2dev/" + number_) != std::string::npos; }, 30000);
    return subscribed && phone_->wait_ready();
  }

  // Publishes to the device; returns the time just before.
  std::int64_t send(const std::string& payload) {
    const std::int64_t t = clock_mono_ns();
    EXPECT_TRUE(phone_->publish("app2dev/" + number_, payload));
    return t;
  }

  // Sends `payload` every 100 ms for `ms`; returns the time of the last send.
  std::int64_t send_for(const std::string& payload, int ms) {
    std::int64_t last = 0;
    for (int t = 0; t < ms; t += 100) {
      last = send(payload);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

  std::vector<trace_line> trace() const {
    std::vector<trace_line> out;
    for (const auto& line : rctest::split_lines(rctest::read_file(env_.trace).value_or(""))) {
      const auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      out.push_back({std::stoll(line.substr(0, sp)), line.substr(sp + 1)});
    }
    return out;
  }

  // Writes to pin `pin` through `call` after `since`: (time, value).
  std::vector<std::pair<std::int64_t, int>> writes(const std::string& call, int pin_no,
                                                   std::int64_t since) const {
    const std::string prefix = call + " " + std::to_string(pin_no) + " ";
    std::vector<std::pair<std::int64_t, int>> out;
    for (const auto& t : trace()) {
      if (t.ns > since && t.call.rfind(prefix, 0) == 0) {
        out.emplace_back(t.ns, std::stoi(t.call.substr(prefix.size())));
      }
    }
    return out;
  }

  rctest::agent_env& env() { return env_; }
  rctest::mqtt_test_client& phone() { return *phone_; }
  rctest::agent_process& agent() { return *agent_; }

 private:
  std::string number_;
  rctest::mqtt_broker broker_{{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}}};
  rctest::agent_env env_;
  std::unique_ptr<rctest::agent_process> agent_;
  std::unique_ptr<rctest::mqtt_test_client> phone_;
};

// First write of `value` at or after `from`, nullopt if none.
std::optional<std::int64_t> first_of(const std::vector<std::pair<std::int64_t, int>>& w, int value,
                                     std::int64_t from) {
  for (const auto& [t, v] : w) {
    if (t >= from && v == value) return t;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

TEST(ModelDrivers, EscCarBrakesHoldsNeutralThenReverses) {
  AgentOnBroker a("RC010700000001");
  ASSERT_TRUE(a.ready()) << a.agent().stderr_text();
  ASSERT_TRUE(a.env().wait_log("car0107 esc thread started (20ms tick, dedicated pthread)", 5000));

  a.send_for(drive(3, 1, 150), 500);
  const std::int64_t reverse_sent = a.send(drive(3, 2, 100));
  a.send_for(drive(3, 2, 100), 600);  // keeps the safety stop away

  const auto w = a.writes("pwmWrite", 21, reverse_sent);
  const auto brake = first_of(w, 55, reverse_sent);
  ASSERT_TRUE(brake.has_value()) << "no brake pulse";
  const auto neutral = first_of(w, 75, *brake);
  ASSERT_TRUE(neutral.has_value()) << "no neutral after the brake";
  const auto reverse = first_of(w, 69, *neutral);
  ASSERT_TRUE(reverse.has_value()) << "no reverse pulse (1396 us)";

  int brake_writes = 0;
  for (const auto& [t, v] : w) {
    if (t >= *brake && t < *neutral) {
      EXPECT_EQ(v, 55);
      ++brake_writes;
    }
    if (t >= *neutral && t < *reverse) {
      EXPECT_EQ(v, 75);
    }
  }
  // The ESC clock counts whole milliseconds, hence one less in nanoseconds.
  const double brake_ms = static_cast<double>(*neutral - *brake) / kMs;
  const double hold_ms = static_cast<double>(*reverse - *neutral) / kMs;
  std::printf("ESC brake %.1f ms (%d writes), neutral hold %.1f ms\n", brake_ms, brake_writes,
              hold_ms);
  EXPECT_GE(brake_ms, 49.0);
  EXPECT_GE(brake_writes, 3) << "the command's write and at least two brake ticks";
  EXPECT_GE(hold_ms, 39.0);
  // Upper bounds for a loaded machine: the ticks are 10 ms apart.
  EXPECT_LE(brake_ms, 300.0);
  EXPECT_LE(hold_ms, 300.0);
  EXPECT_TRUE(a.env().log_has("car0107 ESC FORWARD -> BRAKE_THEN_REVERSE"));
}

TEST(ModelDrivers, SmallCarSliderRampsAndWheelReturnsThenSpeedTimesOut) {
  AgentOnBroker a("RC010200000001");
  ASSERT_TRUE(a.ready()) << a.agent().stderr_text();

  const std::int64_t start = a.send(drive(6, 1, 140));  // target speed 100
  const std::int64_t steer = a.send(drive(6, 3, 180));  // full left
  // Only keep-alive messages from now on: the safety stop stays away while
  // message 6 falls silent.
  const std::int64_t last6 = steer;
  a.send_for(pin(6, 0), 6000);

  // Pin 21 falls by 25 every 25 ms tick (speed +5, duty 1000 - 5 x speed).
  const auto w21 = a.writes("pwmWrite", 21, start);
  std::vector<std::pair<std::int64_t, int>> ramp;
  for (const auto& [t, v] : w21) {
    if (ramp.empty() || ramp.back().second != v) ramp.emplace_back(t, v);
  }
  ASSERT_GE(ramp.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ramp[i].second, 975 - 25 * i) << "step " << i;
  const double ramp_ms = static_cast<double>(ramp[19].first - ramp[0].first) / kMs;
  EXPECT_GE(ramp_ms, 400.0) << "19 ticks of 25 ms";

  // The wheel goes to 127 degrees in one tick and back to straight once
  // message 6 has been silent for 1.5 s.
  const auto w2 = a.writes("pwmWrite", 2, steer);
  const auto deflected = first_of(w2, 95, steer);
  ASSERT_TRUE(deflected.has_value());
  const auto straight = first_of(w2, 75, *deflected);
  ASSERT_TRUE(straight.has_value());
  const double return_ms = static_cast<double>(*straight - last6) / kMs;
  std::printf("wheel back to straight %.0f ms after the last message 6\n", return_ms);
  EXPECT_GE(return_ms, 1450.0);
  EXPECT_LE(return_ms, 3000.0);

  // The speed runs out 200 ticks (5 s) after the last message 6: motor off.
  const auto off = first_of(w21, 0, ramp[19].first);
  ASSERT_TRUE(off.has_value()) << "the motor was not switched off";
  const double off_ms = static_cast<double>(*off - last6) / kMs;
  std::printf("speed time-out %.0f ms after the last message 6\n", off_ms);
  EXPECT_GE(off_ms, 4950.0);
  EXPECT_LE(off_ms, 6000.0);
  const auto w26 = a.writes("digitalWrite", 26, ramp[19].first);
  ASSERT_FALSE(w26.empty());
  EXPECT_EQ(w26.back().second, 0);
}

// Volts at AIN2 for a turret angle.
std::string inputs_for(double degrees) {
  return "0 0 " + std::to_string(degrees * 5.05 / 360.0) + " 0\n";
}

// The angles of the turret reports among `messages`.
std::vector<double> angles(const std::vector<rctest::mqtt_message>& messages,
                           const std::string& topic) {
  std::vector<double> out;
  for (const auto& m : messages) {
    if (m.topic != topic) continue;
    const cjson_ptr doc = json_parse(m.payload);
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(doc.get(), "type");
    const cJSON* angle = cJSON_GetObjectItemCaseSensitive(doc.get(), "angle");
    if (cJSON_IsString(type) && std::string(type->valuestring) == "tank_angle" &&
        cJSON_IsNumber(angle)) {
      out.push_back(angle->valuedouble);
    }
  }
  return out;
}

TEST(ModelDrivers, TankShotCoolsDownRefusesASecondShotAndReportsItsAngle) {
  rctest::temp_root inputs_dir;
  const std::string inputs = inputs_dir.path() + "/ads1115";
  rctest::write_file(inputs, inputs_for(100));
  AgentOnBroker a("RC020200000001", {{"i2c", {{"sim_inputs_file", inputs}}}});
  ASSERT_TRUE(a.ready()) << a.agent().stderr_text();

  // Fire held 1.5 s: fires 1 s, then stops.
  const std::int64_t fire = a.send(pin(27, 1));
  a.send_for(pin(27, 1), 1500);
  a.send(pin(27, 0));
  a.send_for(pin(6, 0), 500);
  // A second press within the cool-down: refused.
  const std::int64_t second = a.send(pin(27, 1));
  a.send_for(pin(27, 1), 1000);
  a.send(pin(27, 0));

  const auto w27 = a.writes("softPwmWrite", 27, fire);
  const auto first_on = first_of(w27, 30, fire);
  ASSERT_TRUE(first_on.has_value()) << "the first shot did not fire";
  const auto end = first_of(w27, 0, *first_on);
  ASSERT_TRUE(end.has_value());
  const double fired_ms = static_cast<double>(*end - *first_on) / kMs;
  std::printf("fired %.0f ms\n", fired_ms);
  EXPECT_GE(fired_ms, 999.0);
  EXPECT_LE(fired_ms, 1500.0);
  EXPECT_FALSE(first_of(w27, 30, second).has_value()) << "a second shot within the cool-down";
  // The shot drove the tank backwards once (90 on the drive channel: 67).
  const auto w2 = a.writes("pwmWrite", 2, fire);
  int recoils = 0;
  int previous = 75;
  for (const auto& [t, v] : w2) {
    if (v == 67 && previous != 67) ++recoils;
    previous = v;
  }
  EXPECT_EQ(recoils, 1);

  // The turret angle reaches the phone every 300 ms; the stop windows are
  // reported as 160 and 200, and the turret stops turning there.
  const std::string topic = "dev_rtinfo/RC020200000001";
  ASSERT_TRUE(a.phone().wait_for(
      [&](const std::vector<rctest::mqtt_message>& messages) {
        const auto got = angles(messages, topic);
        return !got.empty() && std::fabs(got.back() - 100.0) < 0.5;
      },
      10000));
  // Turning at 100 degrees runs; at 170 degrees the turret stops, and each
  // further request to turn is switched off at once. The requests keep
  // coming, so no safety stop is involved.
  const std::int64_t turning = a.send(pin(5, 1));
  a.send_for(pin(5, 1), 300);
  ASSERT_TRUE(first_of(a.writes("softPwmWrite", 5, turning), 30, turning).has_value());
  EXPECT_FALSE(first_of(a.writes("softPwmWrite", 5, turning), 0, turning).has_value());
  rctest::write_file(inputs, inputs_for(170));
  const std::int64_t at_stop = clock_mono_ns();
  a.send_for(pin(5, 1), 1000);
  const auto w5 = a.writes("softPwmWrite", 5, at_stop);
  ASSERT_FALSE(w5.empty());
  EXPECT_EQ(w5.back().second, 0) << "the turret did not stop at 170 degrees";
  a.phone().clear();
  EXPECT_TRUE(a.phone().wait_for(
      [&](const std::vector<rctest::mqtt_message>& messages) {
        const auto got = angles(messages, topic);
        return !got.empty() && got.back() == 160.0;
      },
      10000));
  rctest::write_file(inputs, inputs_for(190));
  a.phone().clear();
  EXPECT_TRUE(a.phone().wait_for(
      [&](const std::vector<rctest::mqtt_message>& messages) {
        const auto got = angles(messages, topic);
        return !got.empty() && got.back() == 200.0;
      },
      10000));
}

// The heartbeat's battery voltage and current come from AIN0 and AIN1 while
// the turret's limit task converts AIN2 every 5 ms: twenty heartbeats in a
// row, each with the values of its own inputs (3.0 V and 3.1 V: V 7.50, I
// 2.50).
TEST(ModelDrivers, HeartbeatsStayExactWhileTheTurretReadsItsAngle) {
  rctest::temp_root inputs_dir;
  const std::string inputs = inputs_dir.path() + "/ads1115";
  rctest::write_file(inputs, "3.0 3.1 2.0 0.5\n");
  AgentOnBroker a("RC020200000001", {{"i2c", {{"sim_inputs_file", inputs}}}});
  ASSERT_TRUE(a.ready()) << a.agent().stderr_text();
  a.send(pin(6, 0));  // the first pin command starts the limit task
  ASSERT_TRUE(a.env().wait_log("limit task started.", 10000));
  a.phone().clear();
  const auto beats = [](const std::vector<rctest::mqtt_message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (m.topic == "RC020200000001" &&
          m.payload.find(R"("message_type":1})") != std::string::npos) {
        out.push_back(m.payload);
      }
    }
    return out;
  };
  ASSERT_TRUE(a.phone().wait_for([&](const auto& m) { return beats(m).size() >= 20; }, 90000));
  const auto got = beats(a.phone().messages());
  for (std::size_t i = 0; i < 20; ++i) {
    const cjson_ptr doc = json_parse(got[i]);
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(doc.get(), "body");
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(body, "V");
    const cJSON* cur = cJSON_GetObjectItemCaseSensitive(body, "I");
    ASSERT_TRUE(cJSON_IsString(v) && cJSON_IsString(cur)) << got[i];
    EXPECT_STREQ(v->valuestring, "7.50") << "heartbeat " << i;
    EXPECT_STREQ(cur->valuestring, "2.50") << "heartbeat " << i;
  }
}

}  // namespace
