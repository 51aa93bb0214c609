// The envelope, the watchdog reset and the routing of incoming commands.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>

#include "tests/unit/messaging/fixture.h"

namespace {

using msgtest::envelope;
using msgtest::set_watchdog_count;
using msgtest::watchdog_count;

class DispatchTest : public msgtest::agent_test {
 protected:
  // The stand-in calls that are about rebooting.
  std::vector<std::string> reboot_calls() const {
    std::vector<std::string> out;
    for (const auto& c : tools.calls()) {
      // A substring match keeps both "sudo reboot" and the plain "reboot", in recorded order.
      if (c.find("reboot") != std::string::npos) out.push_back(c);
    }
    return out;
  }

  int receive(const std::string& text) {
    const cjson_ptr doc = json_parse(text);
    // Non-fatal because ASSERT_TRUE cannot be used in a function returning int, so a text that
    // does not parse fails the test but still reaches the dispatcher as null.
    EXPECT_TRUE(doc) << text;
    return device_message_receive(doc.get());
  }
};

struct envelope_case {
  const char* name;
  const char* json;
  // In the table, 3 goes with an envelope without a numeric type, 1 with a missing or unusable
  // body, and 0 with a handled or unlisted type.
  int result;
  bool watchdog_reset;
};

// What the dispatcher makes of envelopes of every shape.
TEST_F(DispatchTest, EnvelopeShapesDecideResultAndWatchdogReset) {
  // The rows also pin the order of checks: type 12345 gives 0 with an empty object but 1 with no
  // body, so the body is tested before an unlisted type is accepted. The watchdog is reset even
  // when the body is refused.
  const envelope_case cases[] = {
      {"type as text", R"({"head":{"message_type":"3"},"body":{}})", 3, false},
      {"type null", R"({"head":{"message_type":null},"body":{}})", 3, false},
      {"type bool", R"({"head":{"message_type":true},"body":{}})", 3, false},
      {"type object", R"({"head":{"message_type":{}},"body":{}})", 3, false},
      {"type array", R"({"head":{"message_type":[3]},"body":{}})", 3, false},
      {"type missing", R"({"head":{},"body":{}})", 3, false},
      {"head missing", R"({"body":{}})", 3, false},
      {"head array", R"({"head":[{"message_type":3}],"body":{}})", 3, false},
      {"head text", R"({"head":"3","body":{}})", 3, false},
      {"key case differs", R"({"Head":{"message_type":3},"body":{}})", 3, false},
      {"root array", R"([{"head":{"message_type":3}}])", 3, false},
      {"root number", "3", 3, false},
      {"body array", R"({"head":{"message_type":3},"body":[]})", 1, true},
      {"body text", R"({"head":{"message_type":3},"body":"x"})", 1, true},
      {"body number", R"({"head":{"message_type":3},"body":7})", 1, true},
      {"body null", R"({"head":{"message_type":3},"body":null})", 1, true},
      {"body missing", R"({"head":{"message_type":3}})", 1, true},
      {"unlisted type", R"({"head":{"message_type":12345},"body":{}})", 0, true},
      {"unlisted type, no body", R"({"head":{"message_type":12345}})", 1, true},
      {"negative type", R"({"head":{"message_type":-1},"body":{}})", 0, true},
      {"huge type", R"({"head":{"message_type":1e300},"body":{}})", 0, true},
      {"drive", R"({"head":{"message_type":3},"body":{}})", 0, true},
      {"pin", R"({"head":{"message_type":4},"body":{"pin_setctrl":{}}})", 0, true},
      {"2013 plain object", R"({"head":{"message_type":2013},"body":{"verify_status":1}})", 1,
       true},
      {"2013 without body", R"({"head":{"message_type":2013}})", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each row, since an earlier row may have left 0; starting at 5 tells a reset
    // from an untouched counter.
    set_watchdog_count(5);
    EXPECT_EQ(receive(c.json), c.result);
    EXPECT_EQ(watchdog_count(), c.watchdog_reset ? 0 : 5);
  }
}

TEST_F(DispatchTest, RecordsTheTypeBeingDispatched) {
  receive(envelope(12345, "{}"));
  EXPECT_EQ(s_message_type, 12345);
  // An array body is refused, yet the type is already recorded by then.
  receive(envelope(4, "[]"));
  EXPECT_EQ(s_message_type, 4);
  // A type given as text is turned away before recording, so the 4 from the previous call stays.
  receive(R"({"head":{"message_type":"2"},"body":{}})");
  EXPECT_EQ(s_message_type, 4);
}

// Types whose handlers are not part of this build only keep the vehicle from
// being stopped, like any unlisted type: the gate does not even look at them.
TEST_F(DispatchTest, UnroutedTypesOnlyResetTheWatchdog) {
  for (int type : {5, 7, 2001, 2003, 2007, 2008, 2009, 2017, 2025, 2026, 2027, 2028, 9999, 0}) {
    SCOPED_TRACE(type);
    set_watchdog_count(5);
    EXPECT_EQ(receive(envelope(type, R"({"token":"t","token_time":"1"})")), 0);
    EXPECT_EQ(watchdog_count(), 0);
  }
  // The log is not cleared between types, so one check after the loop covers them all.
  EXPECT_EQ(log_count("不使用验证"), 0u);
  EXPECT_EQ(log_count("验证不通过"), 0u);
  EXPECT_TRUE(reboot_calls().empty());
}

TEST_F(DispatchTest, WithVerificationOffEachMotionCommandWarnsOnce) {
  for (int i = 0; i < 3; ++i) receive(envelope(3, R"({"pwm_ctrl":{}})"));
  receive(envelope(4, R"({"pin_setctrl":{}})"));
  // Three of type 3 plus one of type 4 make four warnings: one per command, not one per run.
  EXPECT_EQ(log_count("[WARN] 不使用验证"), 4u);
  // Commands that are not gated never warn.
  receive(envelope(2016, R"({"verify_clear_item":"x"})"));
  EXPECT_EQ(log_count("不使用验证"), 4u);
}

TEST_F(DispatchTest, RebootRunsThroughSudoAndLogsOnlyOnSuccess) {
  tools.answer("reboot", "", 0);
  EXPECT_EQ(receive(envelope(2011, "{}")), 0);
  auto calls = reboot_calls();
  // One command leaves two records, the sudo call and the reboot it runs. The assertion is fatal
  // because the next lines index both.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "sudo reboot");
  EXPECT_EQ(calls[1], "reboot");
  EXPECT_EQ(log_count("[INFO] 重启成功"), 1u);

  tools.answer("reboot", "", 1);
  receive(envelope(2011, "{}"));
  // The failed attempt is still made, adding two more records to the first two, while the success
  // line stays at one.
  EXPECT_EQ(reboot_calls().size(), 4u);
  EXPECT_EQ(log_count("重启成功"), 1u);
}

TEST_F(DispatchTest, RenameNeedsBothTexts) {
  receive(envelope(2002, R"({"id":"RC010100000009","date":"202401011200"})"));
  EXPECT_EQ(log_count("[INFO] 设备ID: RC010100000009"), 1u);
  EXPECT_EQ(log_count("[INFO] 日期: 202401011200"), 1u);

  for (const char* body : {R"({"id":5,"date":"202401011200"})", R"({"id":"RC0101","date":[]})",
                           R"({"id":"RC0101"})", R"({"date":"202401011200"})"}) {
    SCOPED_TRACE(body);
    set_watchdog_count(5);
    // A refused rename still returns 0 and resets the watchdog, so only the log tells it from an
    // accepted one.
    EXPECT_EQ(receive(envelope(2002, body)), 0);
    EXPECT_EQ(watchdog_count(), 0);
  }
  EXPECT_EQ(log_count("设备ID"), 1u);
}

TEST_F(DispatchTest, OnMessageIgnoresBrokenDeliveries) {
  int slot = 0;
  char topic[] = "app2dev/x";
  mosquitto_message msg{};
  msg.topic = topic;
  on_message(nullptr, nullptr, &msg);
  on_message(nullptr, &slot, nullptr);
  mosquitto_message no_topic{};
  on_message(nullptr, &slot, &no_topic);
  // One line for each call above: null second argument, null message, null topic.
  EXPECT_EQ(log_count("on_message: 无效参数 (client_t, message 或 topic 为 NULL)"), 3u);

  // Empty and non-JSON payloads are dropped silently.
  set_watchdog_count(5);
  // The message was zero-initialised and only its topic set, so this delivery has a null payload
  // of length 0.
  on_message(nullptr, &slot, &msg);
  std::string junk = "not json";
  msg.payload = junk.data();
  msg.payloadlen = static_cast<int>(junk.size());
  on_message(nullptr, &slot, &msg);
  EXPECT_EQ(watchdog_count(), 5);

  // The payload need not end in a zero byte.
  std::string good = envelope(12345, "{}") + "garbage-after";
  msg.payload = good.data();
  // The length ends at the envelope, leaving the trailing text outside the message; the counter
  // dropping from 5 to 0 shows it was dispatched.
  msg.payloadlen = static_cast<int>(envelope(12345, "{}").size());
  on_message(nullptr, &slot, &msg);
  EXPECT_EQ(watchdog_count(), 0);
}

}  // namespace
