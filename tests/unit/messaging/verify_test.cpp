// Control authorization through a real broker: the switch (2013/3013),
// tokens and their confirmation (3006/2006), forced re-confirmation (2016).
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "messaging/mqtt_aes.h"
#include "tests/support/fake_clock.h"
#include "tests/unit/messaging/fixture.h"

namespace {

// A JSON string of `text` (which needs no escapes).
std::string json_text(const std::string& text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

using msgtest::body_text;
using msgtest::encrypt_body;
using msgtest::envelope;
using msgtest::kAesKey;

// Wall times in these tests are offsets from this fixed second. The furthest a token test moves
// the clock is ten seconds, so a token that expires at kLater, one hour on, stays valid unless a
// test passes its own expiry.
constexpr long long kStart = 1'700'000'000;
const std::string kLater = std::to_string(kStart + 3600);

// Runs the agent against the broker with the wall clock under the test's control. The helpers send
// one message and then call barrier(), so its effect on the log, the replies and VERIFIED_MODE can
// be checked as soon as they return. A test must call switch_verification(1) before drive() says
// anything about tokens.
class VerifyTest : public msgtest::broker_test {
 protected:
  void SetUp() override {
    broker_test::SetUp();
    clock_.emplace(rctest::fake_clock::wall_only{kStart});
  }
  void TearDown() override {
    // The base class is torn down first, so the fake clock is still in place while the broker and
    // agent side is being stopped.
    broker_test::TearDown();
    clock_.reset();
  }
  void at(long long wall_s) { clock_->set_wall_s(wall_s); }
  std::optional<rctest::fake_clock> clock_;

  // The switch body travels as a JSON string holding ciphertext, not as an object, hence
  // json_text() around the encrypted text.
  void switch_verification(int status) {
    std::string plain = R"({"verify_status":)";
    plain += std::to_string(status);
    plain += '}';
    send(envelope(2013, json_text(encrypt_body(plain, kAesKey))));
    barrier();
  }

  // Sends one drive command with `token`; true when it was let through.
  bool drive(const std::string& token, const std::string& token_time = kLater) {
    // The result comes from the log: the count of refusal warnings is taken before sending and
    // compared after barrier(). True therefore means that no new refusal was logged, not that a
    // motor turned. The token is pasted into the JSON unescaped, so it must not contain quotes or
    // backslashes.
    const std::size_t refused = log_count("[WARN] 验证不通过");
    send(envelope(3, R"({"pwm_ctrl":{"speed":1},"token":")" + token + R"(","token_time":")" +
                         token_time + R"("})"));
    barrier();
    return log_count("[WARN] 验证不通过") == refused;
  }

  // Plays the phone's side of a confirmation. The status is sent as text, "1" for accepted and "0"
  // for refused, and only_id has to repeat the id of a 3006 request to count as its answer.
  void answer(const std::string& status, const std::string& only_id) {
    send(envelope(2006, R"({"status":")" + status + R"(","only_id":")" + only_id + R"("})"));
    barrier();
  }

  std::vector<std::string> requests() const { return replies_of(3006); }
  // Needs at least one 3006 request to have gone out, since back() on an empty vector is
  // undefined.
  std::string last_request_id() const { return body_text(requests().back(), "only_id"); }

  // The configured key is looked for even when the token list is empty, so a test without tokens
  // can still call this with {}.
  void expect_no_secret_in_log(const std::vector<std::string>& tokens) const {
    const std::string text = log();
    for (const auto& t : tokens) EXPECT_EQ(text.find(t), std::string::npos) << t;
    EXPECT_EQ(text.find(kAesKey), std::string::npos);
  }
};

TEST_F(VerifyTest, NewUnexpiredTokenRunsAtOnceAndIsSentForConfirmationOnce) {
  switch_verification(1);
  ASSERT_TRUE(VERIFIED_MODE);
  EXPECT_EQ(log_count("开启验证成功(加密校验通过), verify_status=1"), 1u);

  EXPECT_TRUE(drive("tokA-secret"));
  ASSERT_EQ(requests().size(), 1u);
  const std::string req = requests()[0];
  EXPECT_EQ(body_text(req, "data"), "tokA-secret");
  EXPECT_TRUE(std::regex_match(body_text(req, "only_id"), std::regex("[a-zA-Z0-9]{10}")));
  // Position 0 pins the member order as well as the content: the request has to start with the
  // body, and the body with data.
  EXPECT_EQ(req.find(R"({"body":{"data":)"), 0u) << req;
  EXPECT_EQ(log_count("首次token，发起验证"), 1u);
  EXPECT_EQ(msgtest::verify_count(), 0);

  // Repeating a token that has already been sent adds no request, so the total stays at one. A
  // different token gets a request of its own with a fresh id.
  EXPECT_TRUE(drive("tokA-secret"));
  EXPECT_TRUE(drive("tokA-secret"));
  EXPECT_EQ(requests().size(), 1u);

  EXPECT_TRUE(drive("tokB-secret"));
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(log_count("token变化，发起验证"), 1u);
  EXPECT_NE(body_text(requests()[1], "only_id"), body_text(requests()[0], "only_id"));
  expect_no_secret_in_log({"tokA-secret", "tokB-secret"});
}

TEST_F(VerifyTest, ExpiredOrUnreadableExpiryIsRefused) {
  switch_verification(1);
  // The expiry must lie strictly after the current second: kStart itself is refused at kStart. The
  // text must also be a plain number that fits, so trailing letters, a leading space and a value
  // beyond 64 bits are refused rather than read in part.
  const std::string cases[] = {
      std::to_string(kStart - 1), std::to_string(kStart), "0", "-1", "12abc", " " + kLater,
      "99999999999999999999999"};
  for (const auto& when : cases) {
    SCOPED_TRACE(when);
    EXPECT_FALSE(drive("tok-exp", when));
  }
  EXPECT_EQ(log_count("[WARN] JWT验证失败: token已过期"), std::size(cases));
  // The same token with a future expiry is fine again.
  EXPECT_TRUE(drive("tok-exp"));
}

TEST_F(VerifyTest, MissingOrEmptyTokenFieldsAreRefused) {
  // The first two messages lack a field altogether and give the two "missing" warnings. The other
  // three have both fields, but one is empty or is a number instead of text, and give the three
  // "empty" errors. All five are refused, and none causes a confirmation request.
  switch_verification(1);
  send(envelope(3, R"({"pwm_ctrl":{}})"));
  send(envelope(3, R"({"token":"t"})"));
  send(envelope(4, R"({"token":"","token_time":")" + kLater + R"("})"));
  send(envelope(3, R"({"token":5,"token_time":")" + kLater + R"("})"));
  send(envelope(3, R"({"token":"t","token_time":123})"));
  barrier();
  EXPECT_EQ(log_count("[WARN] JWT验证失败: token或token_time字段缺失"), 2u);
  EXPECT_EQ(log_count("[ERROR] JWT验证失败: token或token_time为空"), 3u);
  EXPECT_EQ(log_count("[WARN] 验证不通过"), 5u);
  EXPECT_TRUE(requests().empty());
}

TEST_F(VerifyTest, ForeignRequestIdBlocksUntilTheRightConfirmation) {
  switch_verification(1);
  EXPECT_TRUE(drive("tok"));
  const std::string id = last_request_id();
  // The status says accepted, but the id belongs to no request, so the token that was running is
  // blocked. The original id stays valid: answering it later lifts the block without a new
  // request.
  answer("1", "zzzzzzzzzz");
  EXPECT_EQ(log_count("获得验证错误，禁止使用, onlyid=zzzzzzzzzz status=1"), 1u);
  EXPECT_FALSE(drive("tok"));
  EXPECT_FALSE(drive("tok"));
  answer("1", id);
  EXPECT_EQ(log_count("获得验证正确, onlyid=" + id), 1u);
  EXPECT_TRUE(drive("tok"));
}

TEST_F(VerifyTest, ThreeRefusalsRetryASecondApartThenBlock) {
  switch_verification(1);
  EXPECT_TRUE(drive("tok-r"));
  ASSERT_EQ(requests().size(), 1u);

  // A refusal does not resend by itself. It arms a retry that the next drive command sends once
  // the wall clock has moved on by one second. At kStart the command passes with the total still
  // at 1; at kStart + 1 it passes and the total becomes 2. Each retry carries a new id, so the
  // answer must use last_request_id() again.
  answer("0", last_request_id());
  EXPECT_EQ(log_count("[NOTICE] 验证不通过，第1次，将在下次收到消息且距本次超过1s后重试"), 1u);
  EXPECT_TRUE(drive("tok-r"));  // still allowed while retrying
  EXPECT_EQ(requests().size(), 1u);
  at(kStart + 1);
  EXPECT_TRUE(drive("tok-r"));
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(body_text(requests()[1], "data"), "tok-r");
  EXPECT_EQ(log_count("距上次失败已过1秒，发起第2次重试验证"), 1u);

  answer("0", last_request_id());
  EXPECT_EQ(log_count("验证不通过，第2次"), 1u);
  EXPECT_TRUE(drive("tok-r"));
  EXPECT_EQ(requests().size(), 2u);
  at(kStart + 2);
  EXPECT_TRUE(drive("tok-r"));
  ASSERT_EQ(requests().size(), 3u);
  EXPECT_EQ(log_count("距上次失败已过1秒，发起第3次重试验证"), 1u);

  answer("0", last_request_id());
  EXPECT_EQ(log_count("[WARN] topic验证超过3次不通过，禁止使用"), 1u);
  // Ten seconds is well past the retry interval, so an unchanged request count shows that the
  // third refusal ended the retries rather than delayed them.
  at(kStart + 10);
  EXPECT_FALSE(drive("tok-r"));
  EXPECT_EQ(requests().size(), 3u);  // no more retries

  // A new token is still sent for confirmation, but stays refused until it
  // is confirmed.
  EXPECT_FALSE(drive("tok-s"));
  ASSERT_EQ(requests().size(), 4u);
  EXPECT_FALSE(drive("tok-s"));
  // Confirming the new token lifts the block left by the old one.
  answer("1", last_request_id());
  EXPECT_TRUE(drive("tok-s"));
}

TEST_F(VerifyTest, TokenInUseIsReconfirmedAfterSixtySecondsOfTicks) {
  switch_verification(1);
  EXPECT_TRUE(drive("tok-m"));
  EXPECT_EQ(requests().size(), 1u);
  // The limit is exclusive: 12000 ticks send nothing and 12001 send a request. Sending sets the
  // count back to 0, so the interval starts again from that request.
  msgtest::set_verify_count(12000);  // exactly 60 s of 5 ms ticks
  EXPECT_TRUE(drive("tok-m"));
  EXPECT_EQ(requests().size(), 1u);
  msgtest::set_verify_count(12001);
  EXPECT_TRUE(drive("tok-m"));
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(body_text(requests()[1], "data"), "tok-m");
  EXPECT_EQ(msgtest::verify_count(), 0);
  msgtest::set_verify_count(11000);
  EXPECT_TRUE(drive("tok-m"));
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(VerifyTest, ClearForcesReconfirmationAndEveryClearReplyIsAnswered) {
  switch_verification(1);
  EXPECT_TRUE(drive("tok-c"));
  EXPECT_EQ(requests().size(), 1u);

  const std::size_t before = replies_of(3021).size();
  send(envelope(2016, R"({"verify_clear_item":"clear"})"));
  barrier();
  // The clear sets the tick count one past the 12000 limit, so the next drive command asks for
  // confirmation by the same path as a token that has been in use for sixty seconds.
  EXPECT_EQ(msgtest::verify_count(), 12001);
  auto replies = replies_of(3021);
  ASSERT_EQ(replies.size(), before + 2);  // the answer and the barrier's
  EXPECT_EQ(
      replies[before],
      R"({"body":{"verify_clear_item":"clear","verify_clear_status":"1"},"head":{"message_type":3021}})");
  EXPECT_EQ(
      replies[before + 1],
      R"({"body":{"verify_clear_item":"clear","verify_clear_status":"0"},"head":{"message_type":3021}})");
  EXPECT_TRUE(drive("tok-c"));
  EXPECT_EQ(requests().size(), 2u);

  // The index is taken before sending because barrier() adds a 3021 reply of its own after the one
  // under test. An item that is not text is answered with status "2".
  const std::size_t next = replies_of(3021).size();
  send(envelope(2016, R"({"verify_clear_item":7})"));
  barrier();
  EXPECT_EQ(body_text(replies_of(3021)[next], "verify_clear_status"), "2");
}

TEST_F(VerifyTest, SwitchMustBeEncryptedWithTheConfiguredKey) {
  struct switch_case {
    const char* name;
    std::string body;
    bool verified_after;
    const char* log;
  };
  // The order matters because the mode carries over from case to case. The first entry turns
  // verification on, the refused ones must leave it on although several ask for 0, and the last
  // one turns it off. The wrong key has the right length, and its log text is just the prefix
  // because such a body may fail in decryption or in JSON parsing.
  const switch_case cases[] = {
      {"on", json_text(encrypt_body(R"({"verify_status":1})", kAesKey)), true,
       "开启验证成功(加密校验通过), verify_status=1"},
      {"plain object", R"({"verify_status":0})", true, "2013 必须加密下发，明文拒绝"},
      {"wrong key", json_text(encrypt_body(R"({"verify_status":0})", "another-16-chars")), true,
       "2013 "},
      {"not json", json_text(encrypt_body("verify off please", kAesKey)), true,
       "2013 解密后JSON解析失败"},
      {"no status", json_text(encrypt_body(R"({"status":0})", kAesKey)), true,
       "2013 解密后缺少verify_status"},
      {"status as text", json_text(encrypt_body(R"({"verify_status":"0"})", kAesKey)), true,
       "2013 解密后缺少verify_status"},
      {"status 2", json_text(encrypt_body(R"({"verify_status":2})", kAesKey)), true,
       "2013 verify_status无效: 2"},
      {"off", json_text(encrypt_body(R"({"verify_status":0})", kAesKey)), false,
       "关闭验证成功(加密校验通过), verify_status=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh for each case, since two cases share a message and the "2013 " prefix also
    // matches lines from other cases.
    const std::size_t before = log_count(c.log);
    send(envelope(2013, c.body));
    barrier();
    EXPECT_EQ(VERIFIED_MODE.load(), c.verified_after);
    EXPECT_EQ(log_count(c.log), before + 1);
  }
  expect_no_secret_in_log({});
}

TEST_F(VerifyTest, WithoutAKeyTheSwitchIsRefused) {
  settings_set("verify", "aes_key", "");
  send(envelope(2013, json_text(encrypt_body(R"({"verify_status":1})", ""))));
  barrier();
  EXPECT_FALSE(VERIFIED_MODE);
  EXPECT_EQ(log_count("2013 body解密失败"), 1u);
}

TEST_F(VerifyTest, SwitchQueryGoesOutThreeTimesThenStops) {
  ASSERT_EQ(verify_open_index_init(), 0);
  // Pairs of seconds since the start and the total number of queries expected by then. Queries go
  // out at 0, 3 and 6 seconds. The poll at 9 finds the limit of three reached and gives up, and
  // later polls neither send nor log the warning again.
  const std::pair<long long, std::size_t> steps[] = {
      {0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {8, 3}, {9, 3}, {60, 3}, {600, 3}};
  for (const auto& [dt, expected] : steps) {
    SCOPED_TRACE(dt);
    at(kStart + dt);
    verify_open_query_poll();
    barrier();
    EXPECT_EQ(replies_of(3013).size(), expected);
  }
  EXPECT_EQ(replies_of(3013)[0], R"({"body":{"verify_status":0},"head":{"message_type":3013}})");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(log_count("发送验证开关查询(3013), 第" + std::to_string(i) + "/3次"), 1u);
  }
  EXPECT_EQ(log_count("[WARN] 验证开关查询(3013)已发送3次仍未收到后端2013回复，停止重试"), 1u);
}

TEST_F(VerifyTest, AnyDecryptedStatusStopsTheSwitchQuery) {
  ASSERT_EQ(verify_open_index_init(), 0);
  // Status 2 is not a valid setting and leaves the mode off, but it decrypts, so it counts as the
  // backend's reply. The single query found below is the one sent before it arrived.
  send(envelope(2013, json_text(encrypt_body(R"({"verify_status":2})", kAesKey))));
  barrier();
  EXPECT_FALSE(VERIFIED_MODE);
  for (long long dt : {3, 6, 9, 12}) {
    at(kStart + dt);
    verify_open_query_poll();
  }
  barrier();
  EXPECT_EQ(replies_of(3013).size(), 1u);
  EXPECT_EQ(log_count("停止重试"), 0u);
}

TEST(AesDecrypt, KeyLengthSelectsTheCipher) {
  const std::string plain = R"({"verify_status":1})";
  // AES takes keys of 16, 24 or 32 bytes. The keys of 5 and 40 bytes fit none of these, so they
  // check that encrypt_body() and the decoder adapt an odd length in the same way.
  for (const std::string& key : {std::string(16, 'a'), std::string(24, 'b'), std::string(32, 'c'),
                                 std::string("short"), std::string(40, 'd')}) {
    SCOPED_TRACE(key.size());
    std::string out;
    ASSERT_EQ(mqtt_aes_decrypt_body(encrypt_body(plain, key).c_str(), key.c_str(), out), 0);
    EXPECT_EQ(out, plain);
  }
  std::string out;
  EXPECT_EQ(mqtt_aes_decrypt_body(nullptr, "k", out), -1);
  EXPECT_EQ(mqtt_aes_decrypt_body("QUJD", nullptr, out), -1);
  EXPECT_EQ(mqtt_aes_decrypt_body("", std::string(16, 'a').c_str(), out), -1);
}

}  // namespace

// A refused motion command is no sign of life: it leaves the safety stop's
// count running, so a refused phone cannot hold a vehicle in motion. An
// accepted one, and every command that is not gated, resets it.
TEST_F(VerifyTest, OnlyAcceptedMotionCommandsHoldOffTheSafetyStop) {
  switch_verification(1);
  // Calls the dispatcher directly, so the count can be read as soon as it returns and no barrier()
  // message comes between. A failed ASSERT leaves just the lambda: the loop goes on, with the test
  // marked as failed.
  const auto dispatch = [](const std::string& text) {
    const cjson_ptr doc = json_parse(text);
    ASSERT_TRUE(doc);
    device_message_receive(doc.get());
  };
  const std::string expired = std::to_string(kStart - 1);
  // Types 3, 4 and 6 are gated here and must leave the count alone unless the token is accepted.
  // 2016 and the arbitrary type 12345 are not gated, so they reset it even though verification is
  // on.
  const struct {
    std::string json;
    bool resets;
  } cases[] = {
      {envelope(3, R"({"pwm_ctrl":{"speed":1},"token":"tok-a","token_time":")" + expired + "\"}"),
       false},
      {envelope(3, R"({"pwm_ctrl":{"speed":1}})"), false},
      {envelope(4, R"({"pin_setctrl":{"pin":5,"val":1}})"), false},
      {envelope(6, R"({"type":1})"), false},
      {envelope(3, R"({"pwm_ctrl":{"speed":1},"token":"tok-b","token_time":")" + kLater + "\"}"),
       true},
      {envelope(2016, R"({"verify_clear_item":"x"})"), true},
      {envelope(12345, "{}"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Starting from 3 keeps the outcomes apart: a reset gives 0, and a refusal leaves 3.
    msgtest::set_watchdog_count(3);
    dispatch(c.json);
    EXPECT_EQ(msgtest::watchdog_count(), c.resets ? 0 : 3);
  }
}
