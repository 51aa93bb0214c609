// Model 502: the servo controller's frames, the chassis words and the joint
// steps of the pin commands.
#include "control/arm0502_control.h"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "control/testing.h"
#include "platform/clock.h"
#include "runtime/mylog.h"
#include "runtime/service_notify.h"
#include "runtime/text_format.h"

namespace {

// The same rate is held twice because `speed_t` values such as B115200 are codes rather than plain
// numbers. `kBaudNumber` serves only the log line, so both must change together.
constexpr speed_t kBaud = B115200;
constexpr int kBaudNumber = 115200;
constexpr int kPulseMin = 500;
constexpr int kPulseMax = 2500;
constexpr int kPulseCentre = 1500;
constexpr int kTimeMax = 9999;
constexpr int kDefaultTravelMs = 500;
constexpr int kStepTravelMs = 100;
constexpr int kInitGapMs = 20;
constexpr int kRunAttempts = 20;
constexpr int kRunRetryMs = 1000;

// The 0502 arm's link, recorded positions and chassis modes. `mutex`
// guards the rest: frames come from the MQTT threads, the watchdog thread
// and the self-control worker, and a write failure closes the port under
// the others' feet otherwise.
struct arm0502_model {
  // Recursive because the command handlers hold it while they change the recorded state and then
  // send, and `arm0502_send_raw` locks it again on the same thread. With a plain mutex that second
  // lock would be undefined behaviour, typically a deadlock.
  std::recursive_mutex mutex;
  serial_record serial;
  std::array<int, kArm0502Servos> servo_pwm = {kPulseCentre, kPulseCentre, kPulseCentre,
                                               kPulseCentre, kPulseCentre, kPulseCentre};
  int chassis_fb_mode = 0;  // 0 none, 1 forward, 2 backward
  int chassis_lr_mode = 0;  // 0 none, 3 left, 4 right
};
arm0502_model s_arm;

// An unset or empty ARM0502_SERIAL falls back to the board's path. The result is cut to
// `kSerialPathMax` characters, whichever source it came from.
std::string arm_device_path() {
  const char* env = std::getenv("ARM0502_SERIAL");
  std::string path = env != nullptr && *env != '\0' ? std::string(env) : serial_device_board_path();
  if (path.size() > kSerialPathMax) path.resize(kSerialPathMax);
  return path;
}

// Caller holds s_arm.mutex. Clearing `open` is what makes the next `link_open` try the port again;
// recorded servo positions and chassis modes are left alone.
void link_reset() {
  s_arm.serial.fd.reset();
  s_arm.serial.open = 0;
  s_arm.serial.device.clear();
}

// Caller holds s_arm.mutex.
int link_open() {
  if (s_arm.serial.open != 0) return 0;
  const serial_open_result r = serial_record_open(s_arm.serial, arm_device_path(), kBaud);
  if (r.step == serial_open_step::open) {
    my_zlog_warn("arm0502: open %s failed: %s", s_arm.serial.device.c_str(),
                 std::strerror(r.error));
    return -1;
  }
  // Failures at steps other than the open itself also return -1, but add no log line here.
  if (r.step != serial_open_step::none) return -1;
  my_zlog_info("arm0502: serial %s @ %d ok", s_arm.serial.device.c_str(), kBaudNumber);
  return 0;
}

int send_text(const std::string& frame) {
  return arm0502_send_raw(frame.data(), frame.size());
}

// Servo 1 to 1500 in 500 ms becomes "#001P1500T0500!". The widths are minimums, not limits, so the
// fixed frame length depends on the clamping in `arm0502_send_one`.
std::string servo_frame(int servo, int pulse, int time_ms) {
  return text_format("#%03dP%04dT%04d!", servo, pulse, time_ms);
}

int release_one(int servo) {
  return send_text(text_format("$DST:%d!", servo));
}

// The chassis word for the forward/backward and left/right modes.
const char* chassis_word(int fb, int lr) {
  static constexpr const char* kWords[3][3] = {
      {"$TZ!", "$ZPY!", "$YPY!"},
      {"$QJ!", "$ZZ!", "$YZ!"},
      {"$HT!", "$YZ!", "$ZZ!"},
  };
  // Left/right modes are 3 and 4, so they are mapped to columns 1 and 2, and anything else to "no
  // turn". Forward with right (fb 1, lr 4) reads row 1, column 2: "$YZ!". Backward with right
  // reads "$ZZ!", since the two turning words swap places in the backward row.
  const int col = lr == 3 ? 1 : lr == 4 ? 2 : 0;
  return kWords[std::clamp(fb, 0, 2)][col];
}

// Caller holds s_arm.mutex, so the word matches the modes just set. A failed send is only logged;
// the modes stay, and the next chassis command sends the whole combined state again.
void chassis_send() {
  if (send_text(chassis_word(s_arm.chassis_fb_mode, s_arm.chassis_lr_mode)) != 0) {
    my_zlog_warn("arm0502: chassis send failed fb=%d lr=%d", s_arm.chassis_fb_mode,
                 s_arm.chassis_lr_mode);
  }
}

void chassis_stop() {
  s_arm.chassis_fb_mode = 0;
  s_arm.chassis_lr_mode = 0;
  chassis_send();
}

// One joint step of a pin command: servo `servo` by `delta` within
// lo..hi; a frame only when the position changed.
void joint_step(int servo, int delta, int lo, int hi, int pin, int val) {
  int& pos = s_arm.servo_pwm[static_cast<std::size_t>(servo)];
  // With the position at 2480, a step of 60 gives 2500 rather than 2540. A further step up leaves
  // it at 2500 and sends nothing, so holding a joint at its limit causes no serial traffic.
  const int next = std::clamp(pos + delta, lo, hi);
  if (next == pos) return;
  pos = next;
  if (arm0502_send_one(servo, pos, kStepTravelMs) != 0) {
    my_zlog_warn("arm0502: servo%d send failed pin=%d val=%d", servo, pin, val);
  }
}

// Servos 1, 2 and 3 move together, as one frame.
void link123_step(int sign, int lo, int hi, int pin, int val) {
  // Servo 2 turns against the other two. From the centre, one step with sign 1 gives 1520, 1480
  // and 1520.
  const std::array<int, 3> deltas = {20 * sign, -20 * sign, 20 * sign};
  bool changed = false;
  for (std::size_t i = 0; i < 3; ++i) {
    int& pos = s_arm.servo_pwm[i + 1];
    const int next = std::clamp(pos + deltas[i], lo, hi);
    // One moving servo is enough for a frame. All three positions are then sent, including those
    // already at a limit.
    changed = changed || next != pos;
    pos = next;
  }
  if (!changed) return;
  // The braces wrap three ordinary servo frames into one group, so a single write carries the
  // whole movement.
  const std::string frame = text_format("{#001P%04dT%04d!#002P%04dT%04d!#003P%04dT%04d!}",
                                        s_arm.servo_pwm[1], kStepTravelMs, s_arm.servo_pwm[2],
                                        kStepTravelMs, s_arm.servo_pwm[3], kStepTravelMs);
  if (send_text(frame) != 0) my_zlog_warn("arm0502: link123 send failed pin=%d val=%d", pin, val);
}

}  // namespace

// Every frame in this module passes through here, so opening on demand and closing on failure are
// handled in one place. Holding the lock across the write keeps frames from different threads from
// mixing.
int arm0502_send_raw(const char* data, std::size_t len) {
  if (data == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> lock(s_arm.mutex);
  if (link_open() != 0) return -1;
  const ssize_t n = ::write(s_arm.serial.fd.get(), data, len);
  // A short write counts as a failure: there is no loop to send the remainder. The frame is
  // dropped, not repeated, and closing the port makes the next sender open it afresh.
  if (n == static_cast<ssize_t>(len)) return 0;
  my_zlog_error("arm0502: write failed: %s", n < 0 ? std::strerror(errno) : "short write");
  link_reset();
  return -1;
}

int arm0502_send_one(int servo, int pulse, int time_ms) {
  return send_text(servo_frame(servo, std::clamp(pulse, kPulseMin, kPulseMax),
                               std::clamp(time_ms, 0, kTimeMax)));
}

void arm0502_control_stop_init() {
  std::lock_guard<std::recursive_mutex> lock(s_arm.mutex);
  // Start from a closed link so that the port is opened anew, even if an earlier call had left it
  // open.
  link_reset();
  if (link_open() != 0) {
    my_zlog_warn("arm0502: init serial not present (set ARM0502_SERIAL if needed)");
    return;
  }
  for (int servo = 0; servo < kArm0502Servos; ++servo) {
    s_arm.servo_pwm[static_cast<std::size_t>(servo)] = kPulseCentre;
    // The result is not checked: after a failed write the next servo's send tries to reopen the
    // port. The lock is held throughout the loop, so other senders wait at least 6 x 20 = 120 ms.
    arm0502_send_one(servo, kPulseCentre, kDefaultTravelMs);
    delay_ms(kInitGapMs);
  }
  my_zlog_info("arm0502: servo 0~5 init to 1500");
  my_zlog_info("arm0502: init serial ready");
}

// `wait` sleeps between attempts and returns false to give up early, which lets a caller replace
// the real delay. The lock is taken for each attempt only, so commands are not blocked during the
// waits.
int arm0502_serial_run_with(const serial_retry_wait& wait) {
  for (int attempt = 1; attempt <= kRunAttempts; ++attempt) {
    {
      std::lock_guard<std::recursive_mutex> lock(s_arm.mutex);
      if (link_open() == 0) return 0;
    }
    // Waiting for the port is not a stalled safety stop: the service
    // manager's watchdog is fed meanwhile.
    service_watchdog_feed();
    // No wait follows the last attempt: 20 attempts have 19 waits, about 19 s in all.
    if (attempt < kRunAttempts && !wait(kRunRetryMs)) break;
  }
  my_zlog_warn("arm0502: serial_run could not open port");
  return -1;
}

int arm0502_serial_run() {
  // A default-constructed stop token can never be asked to stop, so no stop request can cut these
  // waits short.
  return arm0502_serial_run_with([](int ms) { return serial_wait_ms(std::stop_token{}, ms); });
}

void arm0502_serial_stop_all() {
  // The chassis runs on its own controller channel: releasing the servos
  // alone would leave it driving on the last chassis word.
  std::lock_guard<std::recursive_mutex> lock(s_arm.mutex);
  // Forgetting both modes matters as well as sending the stop: otherwise a later forward command
  // would be combined with the old turn.
  s_arm.chassis_fb_mode = 0;
  s_arm.chassis_lr_mode = 0;
  send_text("$TZ!");
  send_text("$DST!");
}

void arm0502_control_change(const devcontrol_valt* command) {
  if (command == nullptr) return;
  const int t = command->type;
  const int m = command->mode;
  const int v = command->val;
  // Held from the state change through the send, so two threads cannot interleave their modes and
  // words.
  std::lock_guard<std::recursive_mutex> lock(s_arm.mutex);
  if (m == 10) {
    s_arm.chassis_fb_mode = 0;
    s_arm.chassis_lr_mode = 0;
    send_text("$TZ!");
    send_text("$DST!");
    return;
  }
  if (m == 11) {
    // The clamp keeps the servo number to one digit: a value of 12 sends "$DST:9!".
    release_one(std::clamp(v, 0, 9));
    return;
  }
  if (m >= 1 && m <= 4) {
    if (v < 0) return;
    // Zero stops both axes, whichever of the four modes carried it.
    if (v == 0) {
      chassis_stop();
      return;
    }
    // Only the commanded axis is replaced and the other is kept. Mode 1 followed by mode 3 sends
    // "$QJ!" and then "$ZZ!". The size of a positive value has no effect.
    if (m <= 2) {
      s_arm.chassis_fb_mode = m;
    } else {
      s_arm.chassis_lr_mode = m;
    }
    chassis_send();
    return;
  }
  if (m >= 21 && m <= 26) {
    const int servo = m - 21;
    // A release leaves the recorded position as it was, so later joint steps count on from there.
    if (v == 0) {
      release_one(servo);
      return;
    }
    // Values outside the range are refused here instead of being clamped, and the recorded
    // position stays unchanged.
    if (v < kPulseMin || v > kPulseMax) {
      my_zlog_warn("arm0502: pwm out of range, mode=%d val=%d (need 500~2500 or 0 stop)", m, v);
      return;
    }
    s_arm.servo_pwm[static_cast<std::size_t>(servo)] = v;
    // A travel time outside 1..9999, such as an unset 0, is replaced by 500 ms.
    const int travel = t >= 1 && t <= kTimeMax ? t : kDefaultTravelMs;
    if (arm0502_send_one(servo, v, travel) != 0) {
      my_zlog_warn("arm0502: send failed (servo=%d pwm=%d t=%d)", servo, v, travel);
    }
  }
}

// `val` acts as a level: any positive value makes one step of fixed size, and zero releases.
void arm0502_pwm_value(int pin, int val) {
  if (val < 0) return;
  std::lock_guard<std::recursive_mutex> lock(s_arm.mutex);
  switch (pin) {
    case 7:
    case 5:
      if (val == 0) {
        release_one(0);
      } else {
        joint_step(0, pin == 7 ? 60 : -60, kPulseMin, kPulseMax, pin, val);
      }
      break;
    case 254:
    case 253:
      if (val == 0) {
        release_one(4);
      } else {
        joint_step(4, pin == 254 ? 60 : -60, kPulseMin, kPulseMax, pin, val);
      }
      break;
    case 10:
    case 9:
      if (val == 0) {
        release_one(5);
      } else {
        joint_step(5, pin == 10 ? 40 : -40, 900, 1800, pin, val);
      }
      break;
    case 24:
    case 26:
      if (val == 0) {
        release_one(1);
        release_one(2);
        release_one(3);
      } else if (pin == 24) {
        // The two directions have separate limits. From the centre, pin 24 reaches 1700/1300/1700
        // after ten steps of 20, and pin 26 reaches 1100/1900/1100 after twenty.
        link123_step(1, 1300, 1700, pin, val);
      } else {
        link123_step(-1, 1100, 1900, pin, val);
      }
      break;
    default: break;
  }
}

// Gives the recorded position, which is not read back from the servo; -1 for an index outside the
// array.
int arm0502_servo_pwm(int servo) {
  if (servo < 0 || servo >= kArm0502Servos) return -1;
  std::lock_guard<std::recursive_mutex> lock(s_arm.mutex);
  return s_arm.servo_pwm[static_cast<std::size_t>(servo)];
}

void arm0502_reset_state() {
  std::lock_guard<std::recursive_mutex> lock(s_arm.mutex);
  link_reset();
  s_arm.servo_pwm.fill(kPulseCentre);
  s_arm.chassis_fb_mode = 0;
  s_arm.chassis_lr_mode = 0;
}
