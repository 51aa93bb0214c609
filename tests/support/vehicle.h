// A vehicle for the integration tests: the real agent of one model number,
// its own broker with an agent and a phone login, and the phone; the
// outputs are read from the GPIO trace.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/mqtt_broker.h"
#include "tests/support/test_support.h"

namespace rctest {

inline const std::string kVehicleAgentUser = "rcagt";
inline const std::string kVehicleAgentPassword = "agent-pw";
inline const std::string kVehiclePhoneUser = "phone";
inline const std::string kVehiclePhonePassword = "phone-pw";

inline std::string envelope(int type, const std::string& body) {
  return R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":)" + body + "}";
}

// Message 3: drive `mode` at `val`.
inline std::string drive(int mode, int val) {
  return envelope(3, R"({"pwm_ctrl":{"type":0,"mode":)" + std::to_string(mode) + R"(,"val":)" +
                         std::to_string(val) + R"(},"pin_setctrl":{}})");
}

// One line of the GPIO trace.
struct trace_call {
  std::int64_t ns;
  std::string call;
  std::vector<long long> args;
  bool is(const std::string& c, std::vector<long long> a) const { return call == c && args == a; }
};

using settings_groups = std::map<std::string, std::map<std::string, std::string>>;

// A vehicle of model `number` with its agent, a broker and a phone. `extra`
// settings go on top of the broker login.
class vehicle {
 public:
  explicit vehicle(const std::string& number, settings_groups extra = {})
      : number_(number), env_(number) {
    extra["mqtt"]["port"] = std::to_string(broker_.port());
    extra["mqtt"]["username"] = kVehicleAgentUser;
    extra["mqtt"]["password"] = kVehicleAgentPassword;
    env_.write_settings(extra);
  }

  agent_env& env() { return env_; }
  const std::string& number() const { return number_; }
  std::string device_path() const { return env_.root / "/dev/ttyUSB0"; }

  // Starts the agent and waits until it listens to the phone; the phone
  // listens to `topics` and the bare device number.
  void start(std::vector<std::string> topics = {}) {
    agent_ = std::make_unique<agent_process>(env_.settings, env_.env());
    topics.push_back(number_);
    phone_ = std::make_unique<mqtt_test_client>(broker_, kVehiclePhoneUser, kVehiclePhonePassword,
                                                topics);
    ASSERT_TRUE(phone_->wait_ready());
    ASSERT_TRUE(wait_until(
        [&] { return broker_.log_text().find("app2dev/" + number_) != std::string::npos; }, 30000))
        << agent_->stderr_text() << env_.log_text();
  }

  void send(const std::string& payload) {
    ASSERT_TRUE(phone_->publish("app2dev/" + number_, payload));
  }

  mqtt_test_client& phone() { return *phone_; }
  agent_process& agent() { return *agent_; }

  // The trace lines written at or after monotonic time `from_ns`.
  std::vector<trace_call> trace(std::int64_t from_ns = 0) const {
    std::vector<trace_call> out;
    for (const std::string& line : split_lines(read_file(env_.trace).value_or(""))) {
      std::istringstream in(line);
      trace_call c;
      if (!(in >> c.ns >> c.call)) continue;
      for (long long a = 0; in >> a;) c.args.push_back(a);
      if (c.ns >= from_ns) out.push_back(c);
    }
    return out;
  }

 private:
  std::string number_;
  mqtt_broker broker_{mqtt_users{{kVehicleAgentUser, kVehicleAgentPassword},
                                 {kVehiclePhoneUser, kVehiclePhonePassword}}};
  agent_env env_;
  std::unique_ptr<agent_process> agent_;
  std::unique_ptr<mqtt_test_client> phone_;
};

inline long ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

}  // namespace rctest
