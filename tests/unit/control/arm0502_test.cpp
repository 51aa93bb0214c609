// The robot arm 0502: its servo controller frames byte for byte, the joint
// steps and their limits, the stop, and a controller that is missing or
// goes away.
#include <cstdlib>
#include <string>
#include <vector>

#include "control/arm0502_control.h"
#include "control/devcontrol_common.h"
#include "control/testing.h"
#include "tests/support/serial_peer.h"
#include "tests/unit/control/control_fixture.h"

namespace {

using ctltest::ControlTest;
using rctest::bytes;

// Plays the servo controller with a serial peer and compares the text the arm sends with the
// expected frames. A test links the peer to the port path, sets up model 502, sends drive or pin
// commands through the ctltest helpers and reads back what arrived. Stored pulses and chassis
// modes carry over between commands, so the order inside a test is part of what it expects. Later
// tests take the port away, at start-up or in mid-run, and check the log and the reopening.
std::string text(const bytes& b) {
  return std::string(b.begin(), b.end());
}

class Arm0502 : public ControlTest {
 protected:
  // The servo controller at /dev/ttyUSB0, then the model set up.
  void start() {
    // The link has to exist before device_init, which opens the port and sends the centring
    // frames; without it the open fails, as in the missing controller test.
    peer.link_as(root / "/dev/ttyUSB0");
    device_init(502);
  }
  // Collects what arrives within the window, so an expected "" means that nothing came for ms
  // milliseconds.
  std::string sent(int ms = 60) { return text(peer.read_for(ms)); }

  rctest::serial_peer peer;
};

TEST_F(Arm0502, StartUpCentresAllSixServos) {
  start();
  // Reads longer than the usual 60 ms because six frames come in a row.
  EXPECT_EQ(sent(200),
            "#000P1500T0500!#001P1500T0500!#002P1500T0500!#003P1500T0500!#004P1500T0500!"
            "#005P1500T0500!");
  EXPECT_EQ(log_count("arm0502: serial /dev/ttyUSB0 @ 115200 ok"), 1);
  EXPECT_EQ(log_count("arm0502: servo 0~5 init to 1500"), 1);
  EXPECT_EQ(log_count("arm0502: init serial ready"), 1);
}

// One send3 command and the exact text it must put on the line; empty frames mean the command
// sends nothing.
struct drive_case {
  int type;
  int mode;
  int val;
  std::string frames;
};

// One sequence: the chassis modes carry over from one command to the next.
TEST_F(Arm0502, DriveCommandsSendTheirFrames) {
  start();
  peer.drain();
  // Modes 21 to 26 address servos 0 to 5, and type becomes the T field if it is in range: 300
  // gives T0300 and 9999 gives T9999, but 0, -4 and 10000 give T0500. Moving a chassis row changes
  // its result: mode 3 gives $ZZ! after mode 1 but $YZ! after mode 2.
  const std::vector<drive_case> cases = {
      {300, 23, 1500, "#002P1500T0300!"},
      {0, 23, 1500, "#002P1500T0500!"},
      {9999, 21, 2500, "#000P2500T9999!"},
      {10000, 22, 500, "#001P0500T0500!"},
      {-4, 26, 1234, "#005P1234T0500!"},
      {0, 21, 2600, ""},
      {0, 21, 499, ""},
      {0, 24, 0, "$DST:3!"},
      {0, 1, 1, "$QJ!"},
      {0, 3, 1, "$ZZ!"},
      {0, 4, 7, "$YZ!"},
      {0, 2, 1, "$ZZ!"},
      {0, 3, 1, "$YZ!"},
      {0, 1, -1, "$TZ!"},  // a negative value counts as 0: the chassis stops
      {0, 2, 1, "$HT!"},
      {0, 1, 0, "$TZ!"},
      {0, 4, 1, "$YPY!"},
      {0, 3, 1, "$ZPY!"},
      {0, 2, 1, "$YZ!"},
      {0, 10, 0, "$TZ!$DST!"},
      {0, 2, 1, "$HT!"},
      {0, 11, 12, "$DST:9!"},
      {0, 11, -3, "$DST:0!"},
      {0, 11, 4, "$DST:4!"},
      {0, 27, 1500, ""},
      {0, 9, 1, ""},
  };
  for (const drive_case& c : cases) {
    ctltest::send3(c.type, c.mode, c.val);
    EXPECT_EQ(sent(), c.frames) << "type " << c.type << " mode " << c.mode << " val " << c.val;
  }
  EXPECT_EQ(log_count("arm0502: pwm out of range, mode=21 val=2600 (need 500~2500 or 0 stop)"), 1);
  EXPECT_EQ(log_count("arm0502: pwm out of range, mode=21 val=499 (need 500~2500 or 0 stop)"), 1);
  // The refused 2600 and 499 did not overwrite the stored pulse, and neither did the release
  // frames sent later in the sequence.
  EXPECT_EQ(arm0502_servo_pwm(0), 2500);
  EXPECT_EQ(arm0502_servo_pwm(5), 1234);
}

TEST_F(Arm0502, PinCommandsStepJointsWithinTheirLimits) {
  start();
  peer.drain();
  // Gripper: +40 up to 1800, then nothing more.
  for (int pulse : {1540, 1580, 1620, 1660, 1700, 1740, 1780, 1800}) {
    ctltest::send4(10, 1);
    EXPECT_EQ(sent(), "#005P" + std::to_string(pulse) + "T0100!");
  }
  ctltest::send4(10, 1);
  EXPECT_EQ(sent(), "") << "already at the limit";
  ctltest::send4(9, 3);  // any positive level steps once
  EXPECT_EQ(sent(), "#005P1760T0100!");

  // Pins 7 and 5 move servo 0 up and down by 60, and pins 254 and 253 do the same for servo 4.
  ctltest::send4(7, 1);
  EXPECT_EQ(sent(), "#000P1560T0100!");
  ctltest::send4(5, 1);
  ctltest::send4(5, 1);
  EXPECT_EQ(sent(), "#000P1500T0100!#000P1440T0100!");
  ctltest::send4(254, 1);
  EXPECT_EQ(sent(), "#004P1560T0100!");
  ctltest::send4(253, 1);
  EXPECT_EQ(sent(), "#004P1500T0100!");

  // Servos 1..3 together, each within 1300..1700 (pin 24) or 1100..1900
  // (pin 26).
  ctltest::send4(24, 1);
  // Servo 2 steps against servos 1 and 3, and the three moves travel as one group in braces.
  EXPECT_EQ(sent(), "{#001P1520T0100!#002P1480T0100!#003P1520T0100!}");
  // Nine more steps of 20 take servo 1 from 1520 to 1700 and servo 2 from 1480 to 1300; the
  // remaining calls find them at their limits.
  for (int i = 0; i < 20; ++i) ctltest::send4(24, 1);
  peer.drain();
  EXPECT_EQ(arm0502_servo_pwm(1), 1700);
  EXPECT_EQ(arm0502_servo_pwm(2), 1300);
  ctltest::send4(24, 1);
  EXPECT_EQ(sent(), "") << "all three at their limits";
  ctltest::send4(26, 1);
  EXPECT_EQ(sent(), "{#001P1680T0100!#002P1320T0100!#003P1680T0100!}");

  // Level 0 releases the group; a negative level does nothing.
  const std::vector<std::pair<int, std::string>> releases = {
      {7, "$DST:0!"},
      {5, "$DST:0!"},
      {254, "$DST:4!"},
      {253, "$DST:4!"},
      {10, "$DST:5!"},
      {9, "$DST:5!"},
      {24, "$DST:1!$DST:2!$DST:3!"},
      {26, "$DST:1!$DST:2!$DST:3!"},
      {6, ""},
      {27, ""},
  };
  // Both pins of a joint release the same servo, while the group pins send one release frame for
  // each of their three servos.
  for (const auto& [pin, frames] : releases) {
    ctltest::send4(pin, 0);
    EXPECT_EQ(sent(), frames) << "pin " << pin;
  }
  arm0502_pwm_value(10, -1);
  EXPECT_EQ(sent(), "");
}

TEST_F(Arm0502, SafetyStopStopsTheChassisAndReleasesAllServosAndTheNextStepContinues) {
  start();
  ctltest::send3(0, 1, 1);
  ctltest::send3(0, 3, 1);
  ctltest::send4(7, 1);
  peer.drain();
  // Five ticks with no command between them bring on the stop, and its frames go out once.
  for (int i = 0; i < 5; ++i) devcontrol_exit_tick();
  EXPECT_EQ(sent(), "$TZ!$DST!");
  ctltest::send4(7, 1);
  // Pin 7 had moved servo 0 to 1560 before the stop. Releasing the servos keeps that stored pulse,
  // so the next step gives 1620 and not 1560.
  EXPECT_EQ(sent(), "#000P1620T0100!");
  // Both chassis modes were cleared: a turn alone now moves sideways.
  ctltest::send3(0, 3, 1);
  EXPECT_EQ(sent(), "$ZPY!");
}

TEST_F(Arm0502, MissingControllerIsLoggedAndEveryFrameTriesAgain) {
  device_init(502);
  EXPECT_EQ(log_count("arm0502: open /dev/ttyUSB0 failed: No such file or directory"), 1);
  EXPECT_EQ(log_count("arm0502: init serial not present (set ARM0502_SERIAL if needed)"), 1);
  ctltest::send3(0, 22, 1600);
  EXPECT_EQ(log_count("arm0502: send failed (servo=1 pwm=1600 t=500)"), 1);
  ctltest::send3(0, 1, 1);
  EXPECT_EQ(log_count("arm0502: chassis send failed fb=1 lr=0"), 1);
  ctltest::send4(26, 1);
  EXPECT_EQ(log_count("arm0502: link123 send failed pin=26 val=1"), 1);
  ctltest::send4(9, 1);
  EXPECT_EQ(log_count("arm0502: servo5 send failed pin=9 val=1"), 1);
  // One failed open at set-up and one for each of the four commands since.
  EXPECT_EQ(log_count("arm0502: open /dev/ttyUSB0 failed: No such file or directory"), 5);

  std::vector<int> waits;
  // The wait is passed in, so the retries run without real delays; returning true lets them go on.
  EXPECT_EQ(arm0502_serial_run_with([&](int ms) {
              waits.push_back(ms);
              return true;
            }),
            -1);
  // There is no wait after the last attempt, hence 19 waits for 20 attempts.
  EXPECT_EQ(waits, std::vector<int>(19, 1000)) << "20 attempts, 1 s apart";
  EXPECT_EQ(log_count("arm0502: serial_run could not open port"), 1);

  // The controller plugged in: the next frame opens the port.
  peer.link_as(root / "/dev/ttyUSB0");
  ctltest::send3(0, 22, 1600);
  // Just this command's frame arrives: a port opened late by a command does not get the six
  // centring frames first.
  EXPECT_EQ(sent(), "#001P1600T0500!");
  EXPECT_EQ(arm0502_serial_run_with([](int) { return true; }), 0);
}

TEST_F(Arm0502, AWriteFailureClosesThePortAndTheNextFrameReopensIt) {
  start();
  peer.hang_up();
  ctltest::send3(0, 1, 1);
  EXPECT_EQ(log_count("arm0502: write failed: Input/output error"), 1);
  EXPECT_EQ(log_count("arm0502: chassis send failed fb=1 lr=0"), 1);

  rctest::serial_peer replacement;
  replacement.link_as(root / "/dev/ttyUSB0");
  ctltest::send3(0, 3, 1);
  // The lost forward frame is not sent again, but its mode was kept: with forward still set the
  // turn gives $ZZ!, where a turn alone would give $ZPY!.
  EXPECT_EQ(text(replacement.read_for(60)), "$ZZ!");
  EXPECT_EQ(log_count("arm0502: serial /dev/ttyUSB0 @ 115200 ok"), 2);
}

TEST_F(Arm0502, EnvironmentVariableNamesAnotherPort) {
  rctest::serial_peer other;
  other.link_as(root / "/dev/ttyACM3");
  ::setenv("ARM0502_SERIAL", "/dev/ttyACM3", 1);
  device_init(502);
  ::unsetenv("ARM0502_SERIAL");
  // The first frame is exactly 15 characters long, enough to show that the start-up output went to
  // the other port.
  EXPECT_EQ(text(other.read_for(200)).substr(0, 15), "#000P1500T0500!");
  EXPECT_EQ(log_count("arm0502: serial /dev/ttyACM3 @ 115200 ok"), 1);
}

}  // namespace
