// Driving the real agent through a real broker: a drive command reaches the
// GPIO trace, and the safety stop parks the vehicle when commands stop,
// whatever happens to the broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* kNumber = "RC020300000001";  // tank 203
constexpr const char* kAgentUser = "agent";
constexpr const char* kAgentPassword = "agent-pw";
constexpr const char* kPhoneUser = "phone";
constexpr const char* kPhonePassword = "phone-pw";

// Forward at 60: the 203 tank drives pin 21 to 80 and pin 2 to 70; parked,
// both are at 75.
const std::string kForward =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":60},"pin_setctrl":{}}})";

struct trace_line {
  std::int64_t ns;
  std::string call;  // "pwmWrite 21 75"
};

class DriveThroughBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set_config({broker.address()}, "https://127.0.0.1/viewer?dev=");
    env.write_settings({{"mqtt",
                         {{"port", std::to_string(broker.port())},
                          {"username", kAgentUser},
                          {"password", kAgentPassword}}}});
    agent = std::make_unique<rctest::agent_process>(env.settings, env.env());
    ASSERT_TRUE(rctest::wait_until(
        [&] {
          return broker.log_text().find(std::string("app2dev/") + kNumber) != std::string::npos;
        },
        30000))
        << agent->stderr_text();
    ASSERT_TRUE(phone.wait_ready());
  }

  std::vector<trace_line> trace() const {
    std::vector<trace_line> out;
    for (const auto& line : rctest::split_lines(rctest::read_file(env.trace).value_or(""))) {
      const auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      out.push_back({std::stoll(line.substr(0, sp)), line.substr(sp + 1)});
    }
    return out;
  }

  // Times of `call` in the trace after `since_ns`.
  std::vector<std::int64_t> times_of(const std::string& call, std::int64_t since_ns) const {
    std::vector<std::int64_t> out;
    for (const auto& t : trace()) {
      if (t.ns > since_ns && t.call == call) out.push_back(t.ns);
    }
    return out;
  }

  // Publishes the forward command and returns the time just before.
  std::int64_t drive() {
    const std::int64_t t = clock_mono_ns();
    EXPECT_TRUE(phone.publish(std::string("app2dev/") + kNumber, kForward));
    return t;
  }

  // Drives every 100 ms for `count` commands; returns the last send time.
  std::int64_t drive_for(int count) {
    std::int64_t last = 0;
    for (int i = 0; i < count; ++i) {
      last = drive();
      if (i + 1 < count) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

  // Waits for the park value after `since_ns`; its delay in ms, or -1.
  double park_delay_ms(std::int64_t since_ns) const {
    std::vector<std::int64_t> parks;
    rctest::wait_until(
        [&] {
          parks = times_of("pwmWrite 21 75", since_ns);
          return !parks.empty();
        },
        5000);
    return parks.empty() ? -1.0 : static_cast<double>(parks.front() - since_ns) / 1e6;
  }

  rctest::mqtt_broker broker{{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}}};
  rctest::agent_env env{kNumber};
  std::unique_ptr<rctest::agent_process> agent;
  rctest::mqtt_test_client phone{broker, kPhoneUser, kPhonePassword};
};

// The stop can only come late, never early: at least 400 ms after the last
// command. The upper bound allows for a loaded machine; the figures are
// printed for a look at the real spread.
constexpr double kStopMinMs = 400.0;
constexpr double kStopMaxMs = 1000.0;

TEST_F(DriveThroughBroker, DriveCommandReachesThePwmOutputs) {
  const std::int64_t sent = drive();
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        return !times_of("pwmWrite 21 80", sent).empty() &&
               !times_of("pwmWrite 2 70", sent).empty();
      },
      5000));
  const double latency_ms =
      static_cast<double>(times_of("pwmWrite 21 80", sent).front() - sent) / 1e6;
  std::printf("publish to PWM output: %.2f ms\n", latency_ms);
}

TEST_F(DriveThroughBroker, CommandsKeepItMovingAndSilenceParksItOnceThenARearm) {
  const std::int64_t start = clock_mono_ns();
  const std::int64_t last = drive_for(15);
  ASSERT_FALSE(times_of("pwmWrite 21 80", start).empty());
  EXPECT_TRUE(times_of("pwmWrite 21 75", start).empty() ||
              times_of("pwmWrite 21 75", start).front() > last)
      << "parked while commands were still coming every 100 ms";

  const double delay = park_delay_ms(last);
  EXPECT_GE(delay, kStopMinMs);
  EXPECT_LE(delay, kStopMaxMs);

  // Once: nothing more while the phone stays silent.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(times_of("pwmWrite 21 75", last).size(), 1u);

  // One later message drives again and arms the stop again.
  const std::int64_t again = drive();
  const double rearmed = park_delay_ms(again);
  EXPECT_FALSE(times_of("pwmWrite 21 80", again).empty());
  EXPECT_GE(rearmed, kStopMinMs);
  EXPECT_LE(rearmed, kStopMaxMs);
}

TEST_F(DriveThroughBroker, StopDelayOverManyRuns) {
  // RCAGENT_STOP_RUNS raises the count for a closer look at the spread.
  const char* env_runs = std::getenv("RCAGENT_STOP_RUNS");
  const int runs = env_runs != nullptr ? std::max(1, std::atoi(env_runs)) : 10;
  std::vector<double> delays;
  for (int i = 0; i < runs; ++i) {
    const std::int64_t last = drive_for(3);
    const double d = park_delay_ms(last);
    ASSERT_GE(d, 0.0) << "run " << i << ": no park";
    delays.push_back(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::sort(delays.begin(), delays.end());
  std::printf("safety stop over %d runs: min %.1f ms, median %.1f ms, max %.1f ms\n", runs,
              delays.front(), delays[delays.size() / 2], delays.back());
  EXPECT_GE(delays.front(), kStopMinMs);
  EXPECT_LE(delays.back(), kStopMaxMs);
}

// The broker goes away while the vehicle drives: stopped in order, or killed
// so that the connection drops without a goodbye. Either way the vehicle
// parks on time and the agent keeps running.
class BrokerLoss : public DriveThroughBroker, public ::testing::WithParamInterface<bool> {};

TEST_P(BrokerLoss, StopsWhenTheBrokerGoesAwayMidDrive) {
  const std::int64_t start = clock_mono_ns();
  const std::int64_t last = drive_for(5);
  // Every command rewrites the outputs: the agent has the last one before
  // the broker goes.
  ASSERT_TRUE(
      rctest::wait_until([&] { return times_of("pwmWrite 21 80", start).size() >= 5; }, 5000));
  if (GetParam()) {
    broker.kill_now();
  } else {
    broker.stop();
  }
  const double delay = park_delay_ms(last);
  EXPECT_GE(delay, kStopMinMs);
  EXPECT_LE(delay, kStopMaxMs);
  EXPECT_TRUE(agent->running());
}

INSTANTIATE_TEST_SUITE_P(StoppedOrKilled, BrokerLoss, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Killed" : "Stopped";
                         });

}  // namespace
