// Shared pieces of the control tests: a fresh simulated board, a fresh
// control state and a log to read for every test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "control/devcontrol_common.h"
#include "platform/json.h"
#include "platform/sim_board.h"
#include "tests/support/test_support.h"

namespace ctltest {

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The messages logged so far: the text after "[LEVEL] ".
  std::vector<std::string> log_messages() const;
  // How often exactly `message` was logged.
  int log_count(const std::string& message) const;

  rctest::temp_root root;
};

// Number of GPIO calls recorded so far.
std::size_t calls_now();
// The recorded calls from index `from` on that write an output (pwmWrite,
// softPwmWrite, digitalWrite).
std::vector<sim_call> writes_from(std::size_t from);

// Envelope bodies of messages 3 and 4.
cjson_ptr drive_body(int type, int mode, int val);
cjson_ptr pin_body(int pin, int val);

// What the dispatcher does with a well-formed message 3 or 4: the watchdog
// reset, then the handler.
void watchdog_reset();
void send3(int type, int mode, int val);
void send4(int pin, int val);

}  // namespace ctltest
