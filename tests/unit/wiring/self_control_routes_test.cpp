// The routes into self-control and the pan-tilt joystick, as the agent
// wires them: types 3 and 4 hand control back to the phone (also when the
// gate refuses them), type 7 needs its "joystick_ctrl" object before
// anything else, 2025 and 2026 are not gated.
#include <gtest/gtest.h>

#include <string>

#include "browser/browser_open.h"
#include "browser/testing.h"
#include "control/ptz_driver.h"
#include "control/self_devicecontrol.h"
#include "control/testing.h"
#include "tests/unit/messaging/fixture.h"
#include "wiring.h"

namespace {

using msgtest::envelope;

class SelfControlRoutes : public msgtest::agent_test {
 protected:
  void SetUp() override {
    msgtest::agent_test::SetUp();
    // Every route the agent has (message 2 among them).
    rcagent_routes_register();
  }
  void TearDown() override {
    VERIFIED_MODE = false;
    devcontrol_reset_state();
    msgtest::agent_test::TearDown();
  }
  void receive(int type, const std::string& body) {
    const cjson_ptr doc = json_parse(envelope(type, body));
    ASSERT_TRUE(doc);
    device_message_receive(doc.get());
  }
};

TEST_F(SelfControlRoutes, DriveAndPinCommandsEndTheModeOtherCommandsDoNot) {
  browser_reset_state();  // no refresh cooldown left from an earlier test
  struct row {
    int type;
    bool verified;  // verification on (and no token: refused)
    bool ends_mode;
  };
  for (const row& r : {row{3, false, true}, row{4, false, true}, row{3, true, true},
                       row{4, true, true}, row{2, false, false}, row{6, false, false},
                       row{7, false, false}, row{2016, false, false}}) {
    VERIFIED_MODE = r.verified;
    set_self_control_index(1);
    receive(r.type, R"({"pwm_ctrl":{"type":0,"mode":1,"val":80},"pin_setctrl":{"pin":5,"val":1},)"
                    R"("joystick_ctrl":{"x":0,"y":0,"r":0}})");
    EXPECT_EQ(get_self_control_index(), r.ends_mode ? 0 : 1)
        << "type " << r.type << (r.verified ? " refused" : "");
  }
  EXPECT_GE(log_count("验证不通过"), 2u);
  // Message 2 started a camera refresh in the background: it has ended
  // before the test's tools and environment go away (the worker's start and
  // outcome lines both carry its entry number).
  EXPECT_TRUE(wait_log(" enter=1", 2));
  browser_reset_state();
}

TEST_F(SelfControlRoutes, JoystickNeedsItsObjectBeforeTheGateAndThenReachesTheHead) {
  for (const char* body : {R"({})", R"({"joystick_ctrl":"x"})", R"({"joystick_ctrl":[1,2]})"}) {
    receive(7, body);
  }
  EXPECT_EQ(log_count("joystick_ctrl invalid"), 3u);
  EXPECT_EQ(log_count("不使用验证"), 0u);

  device_init(401);
  ptz_driver_thread_close();
  receive(7, R"({"joystick_ctrl":{"x":"-1","y":0,"r":1}})");
  EXPECT_EQ(log_count("不使用验证"), 1u);
  for (int i = 0; i < 20; ++i) ptz_driver_task_tick();
  EXPECT_GT(ptz_pan().position, 135) << "pan moved left";
}

TEST_F(SelfControlRoutes, DefinitionsAndRunOrdersAreNotGated) {
  VERIFIED_MODE = true;
  device_init(101);
  receive(2026, R"({"switch_status":1,"config":[{"action_id":1,"action":[]}]})");
  receive(2025, R"({"switch_status":1,"interval":0,"id_run":[1],"run_cool":[0],)"
                R"("timed_run":[100]})");
  EXPECT_EQ(get_self_control_index(), 1);
  EXPECT_EQ(log_count("open device auto"), 1u);
  receive(2025, R"({"switch_status":0})");
  EXPECT_EQ(get_self_control_index(), 0);
  EXPECT_EQ(log_count("验证不通过"), 0u);
}

}  // namespace
