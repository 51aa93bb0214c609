// The stream refresh as the phone asks for it: messages 2 and 2012 through
// the dispatcher to the stream-mode supervisor, which hands it to the
// browser or to the native push.
#include <string>

#include "messaging/mqtt_infor_handle.h"
#include "messaging/mqtt_verify.h"
#include "messaging/testing.h"
#include "platform/json.h"
#include "runtime/message_routes.h"
#include "stream_mode/stream_mode.h"
#include "tests/unit/browser/browser_fixture.h"

namespace {

using browsertest::RefreshTest;
using browsertest::test_clock;

// Messages 2 and 2012 through the dispatcher as the agent routes them,
// verification on and off.
class RefreshMessageTest : public RefreshTest {
 protected:
  void SetUp() override {
    RefreshTest::SetUp();
    mqtt_verify_reset();
    message_routes_clear();
    messaging_routes_register();
    stream_mode_routes_register();
  }
  void TearDown() override {
    mqtt_verify_reset();
    message_routes_clear();
    RefreshTest::TearDown();
  }
  int receive(int type, const std::string& body) {
    const std::string text =
        R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":)" + body + "}";
    const cjson_ptr root_json = json_parse(text.data(), text.size());
    return device_message_receive(root_json.get());
  }
};

TEST_F(RefreshMessageTest, RefreshMessagesReachTheRefreshThroughTheGate) {
  const std::string pending = "refresh_cam outcome=PENDING";
  const std::string future = R"({"token":"tok-1","token_time":"4000000000"})";
  const std::string past = R"({"token":"tok-2","token_time":"1"})";
  const struct {
    int type;
    bool verification;
    std::string body;
    bool refreshed;
    const char* note;  // the gate's word on it, if any
  } cases[] = {
      {2012, false, "{}", true, nullptr},          {2012, true, "{}", true, nullptr},
      {2, false, "{}", true, "[WARN] 不使用验证"}, {2, true, future, true, nullptr},
      {2, true, past, false, "[WARN] 验证不通过"}, {2, true, "{}", false, "[WARN] 验证不通过"},
  };
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.body);
    VERIFIED_MODE = c.verification;
    const std::size_t notes = c.note != nullptr ? log_count(c.note) : 0;
    EXPECT_EQ(receive(c.type, c.body), 0);
    if (c.refreshed) ++expected;
    EXPECT_EQ(log_count(pending), static_cast<std::size_t>(expected));
    if (c.note != nullptr) {
      EXPECT_EQ(log_count(c.note), notes + 1);
    }
    if (c.refreshed) {
      ASSERT_TRUE(wait_log("enter=" + std::to_string(expected)));
    }
    test_clock().advance_ms(20000);
  }
  // A new token is sent to the back end for confirmation.
  EXPECT_TRUE(logged("[INFO] 首次token，发起验证"));
  EXPECT_FALSE(logged("refresh_cam skipped (webrtcpush)"));
}

// With native push selected the refresh goes to the push, never to the
// browser's windows. The switch is read once per process, so this runs in a
// child process of its own.
TEST_F(RefreshMessageTest, WithNativePushSelectedAStoppedPushIsNotRefreshed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        settings_set("streaming", "native_push", "true");
        refresh_cam();
        refresh_cam();  // the cooldown did not start
        receive(2, "{}");
        const bool ok = log_count(
                            "[WARN] refresh_cam webrtcpush: not running (wait thread_open_browser "
                            "restart)") == 3 &&
                        !logged("refresh_cam outcome=") &&
                        !logged("refresh_cam skipped (webrtcpush)") &&
                        rctest::read_file(root / "/xdotool.log").value_or("").empty();
        rctest::exit_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
