// The real agent started while its broker is still down (the board boots
// faster than the broker it talks to): it keeps dialling and is connected
// and driving within a few seconds of the broker coming up, also when only
// one of its two brokers was late.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* kNumber = "RC020300000001";  // tank 203
constexpr const char* kAgentUser = "agent";
constexpr const char* kAgentPassword = "agent-pw";
constexpr const char* kPhoneUser = "phone";
constexpr const char* kPhonePassword = "phone-pw";
const std::string kForward =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":60},"pin_setctrl":{}}})";

struct late_case {
  const char* name;
  bool with_second_broker;  // a second broker that is up from the start
  int down_ms;              // how long after the agent's start the late broker comes up
};

class LateBroker : public ::testing::TestWithParam<late_case> {
 protected:
  bool trace_has_after(const std::string& call, std::int64_t since_ns) const {
    for (const auto& line : rctest::split_lines(rctest::read_file(env.trace).value_or(""))) {
      const auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      if (std::stoll(line.substr(0, sp)) > since_ns && line.substr(sp + 1) == call) return true;
    }
    return false;
  }

  rctest::agent_env env{kNumber};
};

TEST_P(LateBroker, IsConnectedAndDrivingWithinThreeSecondsOfTheBrokerComingUp) {
  const late_case& p = GetParam();
  const rctest::mqtt_users users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}};
  const int port = rctest::free_tcp_port();
  rctest::mqtt_broker late(users, "127.0.0.1", port);
  late.stop();
  std::unique_ptr<rctest::mqtt_broker> other;
  if (p.with_second_broker) other = std::make_unique<rctest::mqtt_broker>(users, "127.0.0.2", port);
  if (p.with_second_broker) {
    env.set_config({late.address(), other->address()}, "https://127.0.0.1/viewer?dev=");
  } else {
    env.set_config({late.address()}, "https://127.0.0.1/viewer?dev=");
  }
  // Library defaults for the reconnect delays.
  env.write_settings(
      {{"mqtt",
        {{"port", std::to_string(port)}, {"username", kAgentUser}, {"password", kAgentPassword}}}});
  rctest::agent_process agent(env.settings, env.env());
  const std::string topic = std::string("app2dev/") + kNumber;
  if (p.with_second_broker) {
    ASSERT_TRUE(rctest::wait_until(
        [&] { return other->log_text().find(topic) != std::string::npos; }, 30000))
        << agent.stderr_text();
  }
  // The agent is up and has tried the late broker.
  ASSERT_TRUE(env.wait_log("mosquitto_connect_async 失败，主机 127.0.0.1:", 30000))
      << agent.stderr_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(p.down_ms));
  ASSERT_TRUE(agent.running());
  EXPECT_FALSE(env.log_has("MQTT已连接 127.0.0.1:"));

  late.start();
  const auto up = std::chrono::steady_clock::now();
  rctest::mqtt_test_client phone(late, kPhoneUser, kPhonePassword);
  ASSERT_TRUE(phone.wait_ready());
  // Subscribed on the late broker, then one drive command through it.
  ASSERT_TRUE(
      rctest::wait_until([&] { return late.log_text().find(topic) != std::string::npos; }, 10000))
      << env.log_text();
  const std::int64_t sent = clock_mono_ns();
  ASSERT_TRUE(phone.publish(topic, kForward));
  ASSERT_TRUE(rctest::wait_until([&] { return trace_has_after("pwmWrite 21 80", sent); }, 5000));
  const double driving_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - up).count();
  std::printf("%s: driving %.0f ms after the broker came up\n", p.name, driving_ms);
  EXPECT_LT(driving_ms, 3000.0);
  EXPECT_FALSE(env.log_has("连接失败。重试次数"));  // never a refusal, never given up
  EXPECT_TRUE(agent.running());
}

INSTANTIATE_TEST_SUITE_P(Brokers, LateBroker,
                         ::testing::Values(late_case{"only_broker_3s", false, 3000},
                                           late_case{"one_of_two_3s", true, 3000},
                                           late_case{"only_broker_20s", false, 20000}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A configuration document naming one reachable broker and nine names that
// do not resolve: the agent dials the nine again every second for as long
// as it runs, and meanwhile heartbeats and drive commands go through the
// reachable one.
TEST(ManyBrokers, OneReachableAmongNineUnresolvableKeepsBeatingAndDriving) {
  rctest::agent_env env{kNumber};
  const rctest::mqtt_users users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}};
  rctest::mqtt_broker broker(users);
  std::vector<std::string> hosts{broker.address()};
  for (int i = 1; i <= 9; ++i) hosts.push_back("rcagent-nowhere-" + std::to_string(i) + ".invalid");
  env.set_config(hosts, "https://127.0.0.1/viewer?dev=");
  env.write_settings({{"mqtt",
                       {{"port", std::to_string(broker.port())},
                        {"username", kAgentUser},
                        {"password", kAgentPassword},
                        {"reconnect_delay", "1"},
                        {"reconnect_delay_max", "1"}}}});
  rctest::mqtt_test_client phone(broker, kPhoneUser, kPhonePassword, {kNumber});
  ASSERT_TRUE(phone.wait_ready());
  rctest::agent_process agent(env.settings, env.env());
  const std::string topic = std::string("app2dev/") + kNumber;
  ASSERT_TRUE(
      rctest::wait_until([&] { return broker.log_text().find(topic) != std::string::npos; }, 30000))
      << agent.stderr_text();
  // Three heartbeats: some nine seconds, nine rounds of redials.
  const auto beats = [](const std::vector<rctest::mqtt_message>& m) {
    std::size_t n = 0;
    for (const auto& x : m) n += x.payload.find(R"("message_type":1})") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(phone.wait_for([&](const auto& m) { return beats(m) >= 3; }, 20000))
      << agent.stderr_text();
  ASSERT_TRUE(agent.running()) << agent.stderr_text();
  const std::int64_t sent = clock_mono_ns();
  ASSERT_TRUE(phone.publish(topic, kForward));
  const auto drove = [&] {
    for (const auto& line : rctest::split_lines(rctest::read_file(env.trace).value_or(""))) {
      const auto sp = line.find(' ');
      if (sp != std::string::npos && std::stoll(line.substr(0, sp)) > sent &&
          line.substr(sp + 1) == "pwmWrite 21 80") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(rctest::wait_until(drove, 5000));
  EXPECT_TRUE(agent.running()) << agent.stderr_text();
  EXPECT_EQ(env.log_text().find("连接失败。重试次数"), std::string::npos);
}

}  // namespace
