/*
 * Gives each control test cleared settings, a running log, a reset simulated board and a reset
 * control state, and supplies the helpers that send commands and read back their effects. A test
 * takes a mark with calls_now, sends messages 3 or 4 through send3 and send4, and hands the mark
 * to writes_from to get the output writes made since. Log checks go through log_messages, which
 * reads the log file again on each call. The settings must be in place before the log is started.
 */
#include "tests/unit/control/control_fixture.h"
#include "control/testing.h"

#include <algorithm>

#include "platform/settings.h"
#include "runtime/mylog.h"

namespace ctltest {

void ControlTest::SetUp() {
  settings_reset();
  settings_set("paths", "root", root.path());
  // A fatal failure here ends SetUp, and GoogleTest then skips the test body but still runs
  // TearDown.
  ASSERT_EQ(mylog_init(), 0);
  sim_board_reset();
  devcontrol_reset_state();
}

void ControlTest::TearDown() {
  // The control state goes first, while the log, the board and the settings it may use are still
  // up.
  devcontrol_reset_state();
  mylog_shutdown();
  sim_board_reset();
  settings_reset();
}

std::vector<std::string> ControlTest::log_messages() const {
  std::vector<std::string> out;
  // Flushes first, so that messages still queued are in the file before it is read.
  mylog_flush();
  const auto text = rctest::read_file(mylog_file());
  if (!text) return out;
  for (const std::string& line : rctest::split_lines(*text)) {
    const auto open = line.find(" [");
    // The search starts at the opening bracket, so a "] " earlier in the line is not taken for the
    // end of the level. From "x [INFO] hi" the result is "hi"; lines without both marks are
    // skipped.
    const auto close = line.find("] ", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) continue;
    out.push_back(line.substr(close + 2));
  }
  return out;
}

int ControlTest::log_count(const std::string& message) const {
  const auto lines = log_messages();
  return static_cast<int>(std::count(lines.begin(), lines.end(), message));
}

std::size_t calls_now() {
  return sim_board_call_count();
}

std::vector<sim_call> writes_from(std::size_t from) {
  const auto calls = sim_board_calls();
  std::vector<sim_call> out;
  for (std::size_t i = from; i < calls.size(); ++i) {
    const std::string& c = calls[i].call;
    if (c == "pwmWrite" || c == "softPwmWrite" || c == "digitalWrite") out.push_back(calls[i]);
  }
  return out;
}

cjson_ptr drive_body(int type, int mode, int val) {
  return json_parse(R"({"pwm_ctrl":{"type":)" + std::to_string(type) + R"(,"mode":)" +
                    std::to_string(mode) + R"(,"val":)" + std::to_string(val) +
                    R"(},"pin_setctrl":{}})");
}

cjson_ptr pin_body(int pin, int val) {
  return json_parse(R"({"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) + R"(,"val":)" +
                    std::to_string(val) + "}}");
}

void watchdog_reset() {
  devcontrol_exit_count_set(0);
}

void send3(int type, int mode, int val) {
  watchdog_reset();
  message_3(drive_body(type, mode, val).get());
}

void send4(int pin, int val) {
  watchdog_reset();
  message_4(pin_body(pin, val).get());
}

}  // namespace ctltest
