// Driving blind: while the phone gets no video, drive commands are capped
// to a crawl per model family; the outputs read back from the simulated
// board.
#include <string>
#include <vector>

#include "control/blind_crawl.h"
#include "control/car0107_control.h"
#include "control/devcontrol_common.h"
#include "control/ptz_driver.h"
#include "control/testing.h"
#include "platform/settings.h"
#include "platform/sim_board.h"
#include "runtime/video_link.h"
#include "tests/unit/control/control_fixture.h"
#include "tests/unit/control/driven.h"

namespace {

using ctltest::ControlTest;
using ctltest::send3;

// Publishes a video link state, sends a command and compares the simulated board's outputs, or the
// head's target, with the values expected for that state. The state is shared by the whole process
// and is looked at when a command is handled, so tests publish first and send afterwards. Table
// cases cover the drive outputs, and direct calls to the crawl rules cover which models may still
// move. The remaining tests deal with turning heads and turrets, the log lines, the setting that
// turns the cap off, and the ESC car's slider.
class BlindCrawl : public ControlTest {
 protected:
  // A blind state left behind would cap the drive commands of whichever test runs next.
  void TearDown() override {
    video_link_publish(video_link_state::none);
    ControlTest::TearDown();
  }
};

enum class out_kind { pwm, soft };

// The same command has two expected outputs on one pin, so a row shows both that the cap works and
// that it stays away otherwise.
struct crawl_case {
  int model;
  int mode;
  int val;
  int pin;
  out_kind kind;
  int full;    // the output with the phone seeing video
  int capped;  // with the phone blind
};

// The board keeps hardware PWM and software duty in separate fields; reading the wrong one would
// not show the drive value.
int output(int pin, out_kind kind) {
  const sim_pin_state p = sim_board_pin(pin);
  return kind == out_kind::pwm ? p.pwm_value : p.soft_duty;
}

// Neutral is 75 on the servo-pulse outputs.
const crawl_case kCases[] = {
    // Cars: a low pulse or duty on the drive; steering is left alone.
    {101, 1, 100, 21, out_kind::pwm, 66, 70},
    {101, 2, 200, 21, out_kind::pwm, 92, 78},
    {101, 3, 100, 2, out_kind::pwm, 100, 100},
    {102, 1, 200, 21, out_kind::pwm, 0, 450},  // smaller is faster forward
    {104, 2, 200, 21, out_kind::pwm, 95, 85},
    {106, 1, 200, 7, out_kind::soft, 60, 22},
    // Tracks: both tracks, in straight runs and on the spot.
    {202, 1, 100, 2, out_kind::pwm, 84, 79},
    {203, 1, 100, 21, out_kind::pwm, 84, 79},
    {203, 1, 100, 2, out_kind::pwm, 66, 71},
    {202, 3, 100, 21, out_kind::pwm, 65, 71},
    {206, 4, 200, 21, out_kind::pwm, 58, 70},
    {207, 1, 200, 21, out_kind::pwm, 93, 80},
    {301, 1, 200, 21, out_kind::pwm, 95, 85},
};

// Resets control state and board first so that no output from the previous case remains, and
// publishes the state before the command that it has to affect.
void drive_with(video_link_state state, const crawl_case& c) {
  devcontrol_reset_state();
  sim_board_reset();
  device_init(c.model);
  video_link_publish(state, "receiver reports show no new video", 1200);
  send3(0, c.mode, c.val);
}

TEST_F(BlindCrawl, EachFamilyCrawlsWhileThePhoneIsBlindAndRunsFullOtherwise) {
  for (const crawl_case& c : kCases) {
    const std::string what = "model " + std::to_string(c.model) + " mode " +
                             std::to_string(c.mode) + " val " + std::to_string(c.val);
    // Having no report about the video must not slow the car: none behaves like live, and only
    // blind caps.
    for (const auto state : {video_link_state::none, video_link_state::live}) {
      drive_with(state, c);
      EXPECT_EQ(output(c.pin, c.kind), c.full) << what << " " << video_link_state_name(state);
    }
    drive_with(video_link_state::blind, c);
    // For model 203 at val 100 the two tracks go from 84 and 66, nine either side of neutral, to
    // 79 and 71, four either side.
    EXPECT_EQ(output(c.pin, c.kind), c.capped) << what << " blind";
  }
}

TEST_F(BlindCrawl, ModelsWithoutACrawlGetNoMotionAndEveryDriveModelHasARule) {
  // These models do have a rule, but it cuts a drive value of 200 to 0, which is different from
  // having no rule at all.
  for (int model : {105, 302, 401, 404, 405, 406, 502}) {
    const crawl_rule* r = crawl_rule_find(model);
    // Has to be an ASSERT, since the pointer is dereferenced right after.
    ASSERT_NE(r, nullptr) << model;
    for (int mode : {1, 2}) EXPECT_EQ(crawl_cap(*r, {0, mode, 200}).val, 0) << model;
  }
  for (int model : {101, 102, 103, 104, 106, 107, 202, 203, 204, 206, 207, 301}) {
    const crawl_rule* r = crawl_rule_find(model);
    ASSERT_NE(r, nullptr) << model;
    EXPECT_GT(crawl_cap(*r, {0, 1, 200}).val, 0) << model << " still moves";
    EXPECT_LT(crawl_cap(*r, {0, 1, 200}).val, 70) << model;
    // The cap is a ceiling and not a scale: 200 comes down to something between 1 and 69, while 20
    // stays 20.
    EXPECT_EQ(crawl_cap(*r, {0, 1, 20}).val, 20) << model << " a slower command passes";
  }
}

TEST_F(BlindCrawl, AHeadDoesNotSlewWhileBlind) {
  device_init(401);
  video_link_publish(video_link_state::blind, "receiver reports show no new video", 1500);
  const float before = ptz_pan().target;
  send3(0, 3, 80);
  EXPECT_FLOAT_EQ(ptz_pan().target, before);
  video_link_publish(video_link_state::live);
  send3(0, 3, 80);
  // The same command now moves the target, which proves that the blind state, and not the command
  // itself, held the head before.
  EXPECT_NE(ptz_pan().target, before);
}

TEST_F(BlindCrawl, ATanksTurretDoesNotTurnWhileBlindItsOtherOutputsWork) {
  device_init(203);
  video_link_publish(video_link_state::blind, "receiver reports show no new video", 1500);
  // Pins 5 and 7 are the ones held at 0; pin 5 reaches 30 once the state is live.
  for (int pin : {5, 7}) {
    ctltest::send4(pin, 1);
    EXPECT_EQ(sim_board_pin(pin).soft_duty, 0) << pin;
  }
  ctltest::send4(24, 1);
  EXPECT_EQ(sim_board_pin(24).soft_duty, 30) << "other outputs are not slewing";
  video_link_publish(video_link_state::live);
  ctltest::send4(5, 1);
  EXPECT_EQ(sim_board_pin(5).soft_duty, 30);
}

TEST_F(BlindCrawl, LoggedOnceWithItsReasonAndLiftedAtTheNextCommand) {
  device_init(203);
  video_link_publish(video_link_state::blind, "receiver reports show no new video", 1100);
  // Five capped commands in a row must give a single log line, which carries the published reason
  // and the 1100 ms.
  for (int i = 0; i < 5; ++i) send3(0, 1, 100);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 79);
  EXPECT_TRUE(video_link_crawl());
  EXPECT_EQ(log_count("drive capped to a crawl: receiver reports show no new video (1100 ms "
                      "without new video at the phone)"),
            1);
  video_link_publish(video_link_state::live);
  // The lift is checked after a further command, which brings the output back from 79 to 84.
  send3(0, 1, 100);
  EXPECT_EQ(sim_board_pin(21).pwm_value, 84);
  EXPECT_FALSE(video_link_crawl());
  EXPECT_EQ(log_count("drive cap lifted: the phone gets video again"), 1);
}

TEST_F(BlindCrawl, TheSettingSwitchesItOff) {
  settings_set("control", "blind_crawl", "false");
  device_init(203);
  video_link_publish(video_link_state::blind, "receiver reports show no new video", 1100);
  send3(0, 1, 100);
  // 84 is the full output for this command, so the blind state had no effect, and the crawl flag
  // stays false too.
  EXPECT_EQ(sim_board_pin(21).pwm_value, 84);
  EXPECT_FALSE(video_link_crawl());
}

class BlindSlider : public ctltest::DrivenTest {
 protected:
  // Clears the shared video state as BlindCrawl does, here on top of DrivenTest.
  void TearDown() override {
    video_link_publish(video_link_state::none);
    DrivenTest::TearDown();
  }
};

// The ESC car's speed slider (message 6): the speed the ESC ramps to, out
// of 0..100 forward and 0..80 backward; it moves the car from 53 on.
TEST_F(BlindSlider, TheEscCarsSliderCrawlsJustPastItsDeadZone) {
  struct slider_case {
    int mode;
    int full;
    int capped;
  };
  // Full slider travel of 200 in each direction: forward drops from 100 to 66, backward from 80 to
  // 53, the lowest speed that still moves the car.
  for (const slider_case& c : {slider_case{1, 100, 66}, slider_case{2, 80, 53}}) {
    for (const bool blind : {false, true}) {
      // Set up afresh on each pass, so a target speed from the pass before cannot satisfy the
      // check.
      devcontrol_reset_state();
      sim_board_reset();
      device_init(107);
      video_link_publish(blind ? video_link_state::blind : video_link_state::live,
                         "receiver reports show no new video", 1200);
      ctltest::driven_timeline tl;
      tl.now([&] { ctltest::send6(0, c.mode, 200); });
      // Compares the target of the ramp and not the speed reached, so the ramp need not run first.
      EXPECT_EQ(car0107_esc_snapshot().steer.target_speed, blind ? c.capped : c.full)
          << "mode " << c.mode << (blind ? " blind" : " live");
    }
  }
}

}  // namespace
