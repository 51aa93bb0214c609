// The sound messages through the real agent and a real broker: the player
// thread answers on the device's bare topic; the players are stand-ins here
// (the unit tests of audio/ run the real ones).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/mqtt_broker.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* kNumber = "RC010100000007";
constexpr const char* kAgentUser = "agent";
constexpr const char* kAgentPassword = "agent-pw";
constexpr const char* kPhoneUser = "phone";
constexpr const char* kPhonePassword = "phone-pw";

// Runs one agent against a broker of its own for each test. SetUp writes the prompt file,
// configuration and settings before it launches the agent, and returns only once the agent's topic
// has shown up in the broker's log and the phone is ready, so a test can send at once.
class AgentSound : public ::testing::Test {
 protected:
  void SetUp() override {
    rctest::write_file(env.root / "/home/orangepi/audio/DrivingLevel9.mp3", "mp3");
    env.set_config({broker.address()}, "https://127.0.0.1/viewer?dev=");
    env.write_settings(
        {{"mqtt",
          {{"port", std::to_string(broker.port())},
           {"username", kAgentUser},
           {"password", kAgentPassword}}},
         {"audio", {{"tts_appid", "9876543210"}, {"tts_token", "secret-token-xyz"}}}});
    agent = std::make_unique<rctest::agent_process>(env.settings, env.env());
    ASSERT_TRUE(rctest::wait_until(
        [&] {
          // Publishing before the agent has subscribed could lose the message, and the test would
          // then wait for a reply that never comes.
          return broker.log_text().find(std::string("app2dev/") + kNumber) != std::string::npos;
        },
        30000))
        << agent->stderr_text();
    ASSERT_TRUE(phone.wait_ready());
  }
  // The body goes in as raw JSON, so callers pass a complete object. A failed publish ends only
  // this helper; the test itself runs on.
  void send(int type, const std::string& body) {
    ASSERT_TRUE(phone.publish(
        std::string("app2dev/") + kNumber,
        R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":)" + body + "}"));
  }
  bool wait_reply(const std::string& text) {
    return phone.wait_for([&](const std::vector<rctest::mqtt_message>& all) {
      for (const auto& m : all) {
        // The whole payload must match, key order included, and the topic is the bare device
        // number without the app2dev/ prefix.
        if (m.topic == kNumber && m.payload == text) return true;
      }
      return false;
    });
  }
  bool wait_call(const std::string& prefix) {
    return rctest::wait_until(
        [&] {
          // The search covers calls recorded since the agent started, and arguments after the
          // prefix are not checked.
          for (const std::string& c : env.tools.calls()) {
            if (c.rfind(prefix, 0) == 0) return true;
          }
          return false;
        },
        10000);
  }

  // Declaration order matters: the phone is built from the broker, and members are destroyed in
  // reverse, so the agent ends before its environment and broker do.
  rctest::mqtt_broker broker{{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}}};
  rctest::agent_env env{kNumber};
  std::unique_ptr<rctest::agent_process> agent;
  rctest::mqtt_test_client phone{broker, kPhoneUser, kPhonePassword, {kNumber}};
};

TEST_F(AgentSound, MessagesReachThePlayerThreadAndItAnswers) {
  send(2001,
       R"({"audioLink":"https://example.invalid/a b's.mp3","key":"k9","status":0,"volume":0.5})");
  ASSERT_TRUE(wait_reply(
      R"({"body":{"type":"audio","audioLink":"https://example.invalid/a b's.mp3","key":"k9","status":1,"volume":0.5},"head":{"message_type":3001}})"));
  // The reply returns the link unchanged, while the recorded command shows its space and quote
  // escaped: the link stays a single argument. Volume 0.5 becomes 0.500.
  EXPECT_TRUE(
      wait_call("ffmpeg -nostdin -hide_banner -loglevel warning -i "
                "https://example.invalid/a\\ b\\'s.mp3 -af volume=0.500 -f alsa plughw:2\\,0"));

  send(2017, R"({"status":"drivinglevel","level":"9"})");
  EXPECT_TRUE(wait_call("gst-launch-1.0 -q filesrc location=" + env.root.path() +
                        "/home/orangepi/audio/DrivingLevel9.mp3"));

  // No speech service configured: acknowledged, then a warning, no request.
  send(2027, R"({"type":"tts_audio","date":"hello","status":1,"volume":1})");
  ASSERT_TRUE(
      wait_reply(R"({"body":{"type":"tts_audio","status":1},"head":{"message_type":3020}})"));
  EXPECT_TRUE(env.wait_log("[WARN] audio.tts_host 未设置", 10000));

  // Message 5 registers the card again.
  const auto before = env.tools.calls().size();
  // The count starts at the calls recorded so far, so the modules loaded at start-up are not
  // mistaken for the new registration.
  send(5, "{}");
  EXPECT_TRUE(rctest::wait_until(
      [&] {
        int loads = 0;
        const auto calls = env.tools.calls();
        for (std::size_t i = before; i < calls.size(); ++i) {
          if (calls[i].rfind("pactl load-module", 0) == 0) ++loads;
        }
        return loads == 2;
      },
      10000));
  // The speech credentials from SetUp must stay out of the log, even after a speech message was
  // handled.
  EXPECT_FALSE(env.log_has("secret-token-xyz"));
  EXPECT_FALSE(env.log_has("9876543210"));
}

}  // namespace
