// Whatever arrives on the command topics, the agent keeps serving the next
// message.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/messaging/fixture.h"

namespace {

using msgtest::body_text;
using msgtest::envelope;

class BadInputTest : public msgtest::broker_test {
 protected:
  // Hands `text` to the dispatcher as the MQTT callback does, on this thread.
  static void receive_text(const std::string& text) {
    const cjson_ptr root = json_parse(text);
    if (root) device_message_receive(root.get());
  }
};

TEST_F(BadInputTest, PayloadsThatAreNotJsonAreDropped) {
  const std::string payloads[] = {
      "hello",
      "{",
      "}{",
      R"({"head":{"message_type":3},"body":{})",  // cut short
      std::string("\x00\x01\xff\xfe binary", 12),
      std::string(100000, '['),  // nested deeper than the parser allows
      std::string(4 * 1024 * 1024, 'x'),
  };
  for (const auto& p : payloads) send(p);
  barrier();
  EXPECT_EQ(log_count("不使用验证"), 0u);
}

// Only a well-formed drive envelope reaches the drive handler (and, with
// verification off, its warning); a well-formed head alone keeps the vehicle
// from being stopped.
TEST_F(BadInputTest, EnvelopesOfTheWrongShapeNeverReachAHandler) {
  const char* no_reset[] = {
      R"({"head":{"message_type":"3"},"body":{}})",
      R"({"head":{"message_type":null},"body":{}})",
      R"({"head":{"message_type":[3]},"body":{}})",
      R"({"head":{},"body":{}})",
      R"({"body":{}})",
      R"({"head":"3","body":{}})",
      R"([{"head":{"message_type":3},"body":{}}])",
      R"({"head":{"message_type":"2011"},"body":{}})",
  };
  for (const char* p : no_reset) send(p);
  barrier();
  EXPECT_EQ(log_count("不使用验证"), 0u);

  const char* reset_only[] = {
      R"({"head":{"message_type":3},"body":[]})",
      R"({"head":{"message_type":3},"body":"x"})",
      R"({"head":{"message_type":3}})",
      R"({"head":{"message_type":12345},"body":{}})",
      R"({"head":{"message_type":2011},"body":"now"})",
  };
  for (const char* p : reset_only) {
    SCOPED_TRACE(p);
    msgtest::set_watchdog_count(5);
    send(p);
    EXPECT_TRUE(rctest::wait_until([] { return msgtest::watchdog_count() == 0; }, 5000));
  }
  barrier();
  EXPECT_EQ(log_count("不使用验证"), 0u);
  for (const auto& c : tools.calls()) EXPECT_EQ(c.find("reboot"), std::string::npos) << c;

  send(envelope(3, "{}"));
  barrier();
  EXPECT_EQ(log_count("不使用验证"), 1u);
}

TEST_F(BadInputTest, HugeEnvelopesAreHandledLikeSmallOnes) {
  const std::string big(3 * 1024 * 1024, 'a');
  send(envelope(3, R"({"pwm_ctrl":{"note":")" + big + R"("}})"));
  send(envelope(12345, R"({"blob":")" + big + R"("})"));
  send(envelope(2016, R"({"verify_clear_item":")" + big + R"("})"));
  barrier();
  EXPECT_EQ(log_count("不使用验证"), 1u);
  const auto replies = replies_of(3021);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(body_text(replies[0], "verify_clear_status"), "0");
}

TEST_F(BadInputTest, WrongKindsInEveryFieldAreIgnoredAsTheHandlersSay) {
  // 2016: anything but a text answers status "2".
  for (const char* item : {"5", "null", "{}", "[]", "true"}) {
    send(envelope(2016, std::string(R"({"verify_clear_item":)") + item + "}"));
  }
  send(envelope(2016, "{}"));
  // 2006: missing or non-text fields.
  for (const char* body :
       {R"({"status":1,"only_id":"abcdefghij"})", R"({"status":"1","only_id":{}})", "{}"}) {
    send(envelope(2006, body));
  }
  // 2002: the rename needs two texts.
  for (const char* body : {R"({"id":5,"date":"202401011200"})", R"({"id":"RC","date":[]})"}) {
    send(envelope(2002, body));
  }
  // 2013: every body kind.
  for (const char* body : {"5", "[]", "true", "null", R"("")", R"("!!!not base64!!!")", R"("QUJD")",
                           R"({"verify_status":1})"}) {
    send(envelope(2013, body));
  }
  // Motion commands with broken fields reach the gate (off) and their handler.
  send(envelope(3, R"({"pwm_ctrl":"fast","pin_setctrl":7})"));
  send(envelope(4, R"({"pwm_ctrl":null})"));
  // Heads and bodies of the wrong kind.
  send(R"({"head":{"message_type":"2011"},"body":{}})");
  send(R"({"head":{"message_type":2011},"body":"now"})");
  barrier();

  const auto replies = replies_of(3021);
  ASSERT_EQ(replies.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(body_text(replies[i], "verify_clear_status"), "2") << i;
  EXPECT_EQ(log_count("verify_clear_item 字段不存在或不是字符串类型"), 6u);
  EXPECT_EQ(log_count("[WARN] 验证为空"), 3u);
  EXPECT_EQ(log_count("设备ID"), 0u);
  EXPECT_EQ(log_count("2013 body类型无效"), 4u);
  EXPECT_EQ(log_count("2013 body解密失败"), 3u);
  EXPECT_EQ(log_count("2013 必须加密下发，明文拒绝"), 1u);
  EXPECT_FALSE(VERIFIED_MODE);
  EXPECT_EQ(log_count("不使用验证"), 2u);
  // Neither reboot request reached the tools.
  for (const auto& c : tools.calls()) EXPECT_EQ(c.find("reboot"), std::string::npos) << c;
}

// Outside texts with line breaks and invalid UTF-8 leave exactly one line
// per event, and a flood of invalid messages cannot fill the log.
TEST_F(BadInputTest, ForgedLinesAndFloodsStayContained) {
  auto lines = [&] { return rctest::split_lines(log()).size(); };
  const std::string forged = "\n2024-01-01 00:00:00.000 [ERROR] forged\r\xff\xfe";
  const std::string rename = envelope(
      2002, R"({"id":"RC01)" + std::string("\\n") + R"(x\r\u2028y","date":"2024\ntoday"})");
  std::size_t before = lines();
  receive_text(rename);
  EXPECT_EQ(lines(), before + 1);
  before = lines();
  receive_text(
      envelope(2006, R"({"status":"1","only_id":"a\nb\r)" + forged.substr(1, 10) + R"("})"));
  EXPECT_EQ(lines(), before + 1);
  // Invalid UTF-8 inside a JSON text (cJSON keeps the bytes).
  before = lines();
  receive_text(envelope(2002, "{\"id\":\"RC\xff\xfe\\n\",\"date\":\"x\"}"));
  EXPECT_EQ(lines(), before + 1);
  const std::string text = log();
  EXPECT_EQ(text.find("\n2024-01-01 00:00:00.000 [ERROR] forged"), std::string::npos);
  EXPECT_NE(text.find("\\xff\\xfe"), std::string::npos);

  const std::size_t size_before = log().size();
  const std::string flood[] = {
      rename,
      envelope(2006, R"({"status":"1","only_id":"nobody"})"),
      envelope(2006, R"({"status":1})"),
      envelope(7, R"({"joystick":{}})"),
      envelope(2002, R"({"id":"RC01\u0000","date":"a/b"})"),
      envelope(2013, R"("plain text")"),
  };
  for (int i = 0; i < 100000; ++i) receive_text(flood[i % 6]);
  EXPECT_LT(log().size() - size_before, 1000000u);
}

}  // namespace
