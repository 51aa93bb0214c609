// The 0107 ESC state machine, the thread that feeds it, and its phone
// (message 3) and speed (message 6) paths.
#include "control/car0107_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "control/car0107_internal.h"
#include "control/gpio_ops.h"
#include "control/testing.h"
#include "platform/clock.h"
#include "platform/gpio.h"
#include "runtime/mylog.h"
#include "runtime/startup.h"

namespace {

// Requests from the phone, the speed path and the stops choose a state under the hardware mutex,
// and car0107_esc_tick moves the timed states on. A forward stop runs kBrakeThenNeutral,
// kNeutralUnlock, kNeutral. A phone reverse request during forward drive runs kBrakeThenReverse,
// which holds both its brake and its neutral pause, then kRamp and kReverse. The phone path sets a
// drive pulse at once, while the speed path moves a target that the ticks approach.
enum esc_state : int {
  kNeutral = 0,
  kForward = 1,  // direct
  kReverse = 2,  // direct
  kBrakeThenNeutral = 3,
  kBrakeThenReverse = 4,
  kNeutralUnlock = 5,
  kRamp = 6,
};

// Pulses go out in units of 20 us, so neutral is written as 75 and the brake pulse of 1100 us as
// 55.
constexpr int kNeutralUs = 1500;
constexpr int kBrakeUs = 1100;
constexpr int kMinUs = 1000;
constexpr int kMaxUs = 2000;
// Within this band around neutral the ESC counts as at rest.
constexpr int kRestLowUs = 1450;
constexpr int kRestHighUs = 1550;
// Stick values up to here do not drive.
constexpr int kDeadZone = 52;

constexpr int kTickMs = 20;
constexpr int kBrakeTickMs = 10;
constexpr int kBrakeMs = 100;        // brake of a forward stop
constexpr int kReverseBrakeMs = 50;  // brake before reversing
constexpr int kNeutralHoldMs = 40;   // neutral the ESC needs before a new direction
// Needed beside the time limit because a wake can run a pass early: neither ticks nor elapsed time
// alone ends a brake.
constexpr int kBrakeTicks = 2;       // a brake lasts at least this many ticks
constexpr int kForwardStepUs = 4;    // ramp per tick
// Reverse ramps at half the forward rate: 200 us take 100 ticks, about 2 s at 20 ms, against 50
// ticks forward.
constexpr int kReverseStepUs = 2;

// Speed path (message 6).
constexpr int kSpeedRise = 5;
// Rise and fall differ by one, so a speed that steps past its target still settles on it: for
// target 62 it goes 65, 59, 64, 58, 63, 57, 62.
constexpr int kSpeedFall = 6;

struct esc_record {
  // Change it through esc_set_state, which keeps `drive` in step with it.
  int state = kNeutral;
  int drive = 0;
  // The exact ramp position, which need not be a multiple of 20. A fresh record holds 0, so code
  // that resets the record sets neutral here itself or leaves it to the next kNeutral tick.
  int current_us = 0;
  int target_us = 0;
  // 1 is forward and 2 reverse. It selects the ramp step and tells a forward kRamp from a reverse
  // one.
  int direction = 0;
  // The drive to start after a neutral hold, 0 for none. A newer request overwrites it, so only
  // the latest one counts.
  unsigned queued_mode = 0;
  int queued_val = 0;
  // 2 while the brake pulse is on, otherwise 0. In kBrakeThenReverse a 0 means that the neutral
  // hold after the brake is running.
  int brake_phase = 0;
  // Ends the brake, and in kBrakeThenReverse is then reused as the end of the neutral hold.
  std::int64_t brake_deadline_ms = 0;
  int brake_ticks = 0;
  std::int64_t unlock_deadline_ms = 0;
  int last_direction[2] = {0, 0};
  // 0 means no brake start is known. A reverse request that takes over a running brake counts its
  // 50 ms from here.
  std::int64_t brake_start_ms = 0;
  std::int64_t last_phone_ms = 0;
};

// The ESC thread. The start mutex is never taken with the hardware mutex
// held, and the wake mutex only after the hardware mutex is released.
struct esc_thread_control {
  // Held by start and close for their whole length, so two callers cannot create or join the
  // thread at the same time.
  std::mutex start_mutex;
  std::atomic<bool> run{false};
  std::atomic<bool> started{false};
  std::mutex wake_mutex;
  std::condition_variable wake_cond;
  // Remembers a wake that arrives while the thread is inside a pass; a bare notify would be lost
  // then.
  bool wake_pending = false;             // guarded by wake_mutex
  std::atomic<bool> driven_wake{false};  // stepped clock: a wake the test has not taken
  std::thread thread;                    // guarded by start_mutex

  // Destroying a std::thread that is still joinable ends the program, so a thread that was never
  // closed is stopped and joined here.
  ~esc_thread_control() {
    if (!thread.joinable()) return;
    run = false;
    {
      // `wake_pending` is set under the mutex the waiter uses, so the wake cannot fall between its
      // check and its sleep.
      std::lock_guard<std::mutex> lock(wake_mutex);
      wake_pending = true;
    }
    wake_cond.notify_all();
    thread.join();
  }
};
// The 0107 car. `hw_mutex` guards everything but the ESC thread's control
// (MQTT handlers, the ESC thread, the idle monitor, the safety stop). The
// thread's control is declared last: it joins the thread before the rest
// goes.
struct car0107_model {
  // Functions ending in `_locked` expect the caller to hold it already. It is not recursive, so
  // calling one of the locking functions with it held would deadlock.
  std::mutex hw_mutex;
  esc_record esc;
  steering_state steer;  // control source, speed block, steering
  // The last stick value of each direction, kept apart because one message carries only one of
  // them. `phone_last_mode` tells which of the two last left the dead zone.
  int phone_mode1_val = 0;
  int phone_mode2_val = 0;
  int phone_last_mode = 0;
  std::int64_t last_control_ms = 0;
  esc_thread_control esc_thread;
};
car0107_model s_car0107;

// ---------------------------------------------------------------------------
// Pulses.

int clamp_us(int us) {
  return std::clamp(us, kMinUs, kMaxUs);
}

// The division drops the remainder: 1604 us is written as 80 units, which is 1600 us.
void esc_write(int us) {
  pwmWrite(21, clamp_us(us) / 20);
}

// The phone's stick (0..200) spans 1560..1700 us forward and 1440..1300 us
// reverse; the speed path's values (up to 150) span the same range.
// The value is clamped before the arithmetic, so no input can overflow it.
int esc_forward_us(int val) {
  // With the phone in control 53 gives 1560, 100 gives 1560 + 47 * 140 / 147 = 1604, and 200 gives
  // 1700. Below 53 the result drops under 1560, so callers check the dead zone first.
  if (s_car0107.steer.control_source == 1) return 1560 + (std::clamp(val, 0, 200) - 53) * 140 / 147;
  return 1560 + (std::clamp(val, 0, 150) - 53) * 140 / 97;
}

// Mirrors esc_forward_us below neutral: 53 gives 1440 and the top of either range gives 1300. The
// scale follows the control source at the time of the call.
int esc_reverse_us(int val) {
  if (s_car0107.steer.control_source == 1) return 1440 - (std::clamp(val, 0, 200) - 53) * 140 / 147;
  return 1440 - (std::clamp(val, 0, 150) - 53) * 140 / 97;
}

// Brakes, neutral and the neutral hold count as not driving. No pulse is written and no timer
// touched; callers do that themselves.
void esc_set_state(int state) {
  s_car0107.esc.state = state;
  s_car0107.esc.drive = state == kForward || state == kReverse || state == kRamp ? 1 : 0;
}

// Drops the queued request along with the timers, so a caller that still needs the queue must copy
// it first.
void esc_clear_timers() {
  s_car0107.esc.queued_mode = 0;
  s_car0107.esc.queued_val = 0;
  s_car0107.esc.brake_phase = 0;
  s_car0107.esc.brake_deadline_ms = 0;
  s_car0107.esc.brake_ticks = 0;
  s_car0107.esc.unlock_deadline_ms = 0;
  s_car0107.esc.brake_start_ms = 0;
}

// Stops without a brake and writes the pulse at once. Any queued drive is lost.
void esc_go_neutral() {
  esc_set_state(kNeutral);
  esc_clear_timers();
  s_car0107.esc.current_us = kNeutralUs;
  s_car0107.esc.target_us = kNeutralUs;
  esc_write(kNeutralUs);
}

bool esc_forward_ramp() {
  return s_car0107.esc.state == kRamp && s_car0107.esc.direction == 1;
}

bool esc_forward_brake_phase() {
  return s_car0107.esc.brake_phase == 2 && s_car0107.esc.direction == 1;
}

// Forward motion the ESC must brake out of (besides the brake states).
bool esc_moving_forward() {
  // The last test goes by the pulse, not the state, so a pulse above 1550 us counts as forward
  // whatever state goes with it.
  return s_car0107.esc.state == kForward || esc_forward_ramp() || esc_forward_brake_phase() ||
         s_car0107.esc.current_us > kRestHighUs;
}

// Brake states are included because the car may still be rolling, so a stop that arrives then must
// not skip to neutral.
bool esc_driving_forward() {
  return s_car0107.esc.state == kBrakeThenNeutral || s_car0107.esc.state == kBrakeThenReverse ||
         esc_moving_forward();
}

// Leaves `control_source` and the steering angles alone; callers set those to suit the new owner.
void clear_speed_block() {
  s_car0107.steer.speed_timeout = 0;
  s_car0107.steer.current_speed = 0;
  s_car0107.steer.steering_timeout = 0;
  s_car0107.steer.target_speed = 0;
  s_car0107.steer.speed_mode = 0;
}

// Forgetting both stick values matters on a stop: otherwise the older value of the other direction
// could start a drive with the next message.
void clear_phone_block() {
  s_car0107.phone_mode1_val = 0;
  s_car0107.phone_mode2_val = 0;
  s_car0107.phone_last_mode = 0;
  s_car0107.steer.steering_mode = 0;
  s_car0107.steer.steering_cmd_timeout = 0;
}

// ---------------------------------------------------------------------------
// State machine steps (hardware mutex held).

void esc_start_brake_then_neutral(std::int64_t now) {
  // A repeated stop refreshes the pulse but not the deadline; otherwise a stream of zero messages
  // would keep the brake on without end.
  if (s_car0107.esc.state == kBrakeThenNeutral) {
    esc_write(kBrakeUs);
    s_car0107.esc.current_us = kBrakeUs;
    return;
  }
  // Also replaces a kBrakeThenReverse: its queued reverse is dropped and a full 100 ms brake
  // starts.
  esc_set_state(kBrakeThenNeutral);
  s_car0107.esc.brake_phase = 2;
  s_car0107.esc.queued_mode = 0;
  s_car0107.esc.queued_val = 0;
  s_car0107.esc.brake_deadline_ms = now + kBrakeMs;
  s_car0107.esc.current_us = kBrakeUs;
  s_car0107.esc.target_us = kBrakeUs;
  s_car0107.esc.brake_ticks = kBrakeTicks;
  s_car0107.esc.unlock_deadline_ms = 0;
  s_car0107.esc.brake_start_ms = now;
  esc_write(kBrakeUs);
}

void car0107_esc_phone_direct_pwm(int direction, int val) {
  // Both values are read before they are overwritten below; they only choose the log line.
  const int previous_state = s_car0107.esc.state;
  const int previous_direction = s_car0107.esc.last_direction[0];
  if (previous_state == kBrakeThenNeutral || previous_state == kBrakeThenReverse) {
    my_zlog_info("car0107 ESC cancel old brake/neutral timer");
  }
  s_car0107.esc.direction = direction;
  // Cancels a running brake or hold, so its deadline cannot later override the new drive.
  esc_clear_timers();
  s_car0107.esc.last_direction[0] = direction;
  s_car0107.esc.last_direction[1] = direction;
  if (val > kDeadZone && (direction == 1 || direction == 2)) {
    const int pulse = direction == 1 ? esc_forward_us(val) : esc_reverse_us(val);
    s_car0107.esc.target_us = pulse;
    esc_set_state(direction == 1 ? kForward : kReverse);
    esc_write(pulse);
    // Stores the pulse as actually written, rounded down to 20 us. The ticks then close the small
    // gap to the target, such as 1600 to 1604.
    s_car0107.esc.current_us = clamp_us(pulse) / 20 * 20;
    if (direction == 1 && previous_state == kNeutral) {
      my_zlog_info("car0107 ESC NEUTRAL -> FORWARD DIRECT PWM (%dus)", pulse);
    } else if (direction == 1 && previous_direction == 2) {
      my_zlog_info("car0107 ESC REVERSE -> FORWARD DIRECT PWM (%dus)", pulse);
    } else if (direction == 2 && previous_state == kNeutral) {
      my_zlog_info("car0107 ESC NEUTRAL -> REVERSE_DIRECT_PWM (%dus)", pulse);
    }
    return;
  }
  // Inside the dead zone the state still names the direction, but the pulse stays neutral.
  s_car0107.esc.current_us = kNeutralUs;
  s_car0107.esc.target_us = kNeutralUs;
  esc_set_state(direction == 1 ? kForward : kReverse);
  esc_write(kNeutralUs);
}

// Sets only the start and target of the ramp. The pulse goes out with the tick that follows, so
// callers need one after it.
void car0107_esc_start_ramp(int direction, int val) {
  const int previous_state = s_car0107.esc.state;
  s_car0107.esc.direction = direction;
  esc_clear_timers();
  s_car0107.esc.last_direction[0] = direction;
  s_car0107.esc.last_direction[1] = direction;
  if (val > kDeadZone && direction == 1) {
    s_car0107.esc.target_us = esc_forward_us(val);
  } else if (val > kDeadZone && direction == 2) {
    s_car0107.esc.target_us = esc_reverse_us(val);
  } else {
    s_car0107.esc.target_us = kNeutralUs;
  }
  esc_set_state(kRamp);
  // Out of neutral there is no gradual ramp: the start equals the target, so the next tick writes
  // the full pulse and leaves kRamp.
  if (previous_state == kNeutral) {
    s_car0107.esc.current_us = s_car0107.esc.target_us;
  } else if (direction == 2 || (direction == 1 && s_car0107.esc.current_us < kNeutralUs)) {
    // The ESC only reverses out of neutral. Out of a brake (1100 us) or
    // reverse, a forward ramp starts at neutral: ramping up from there would
    // run the car backwards for over a second.
    s_car0107.esc.current_us = kNeutralUs;
  }
}

// The brake of a reverse request: 2 ticks and 50 ms, then 40 ms neutral.
void esc_brake_then_reverse(std::int64_t now, int value, bool reuse) {
  my_zlog_info("car0107 ESC cancel old brake/neutral timer");
  if (reuse) {
    // Ticks already served count towards the new brake. One that began at 1000 ms gets its
    // deadline at 1050, so a request at 1070 waits only for any tick still owed.
    const int ticks_done = std::max(0, kBrakeTicks - s_car0107.esc.brake_ticks);
    const int remaining = kBrakeTicks - ticks_done;
    const bool known = s_car0107.esc.brake_start_ms != 0;
    s_car0107.esc.brake_deadline_ms =
        known ? s_car0107.esc.brake_start_ms + kReverseBrakeMs : now + kReverseBrakeMs;
    s_car0107.esc.brake_ticks = remaining;
    my_zlog_info("car0107 ESC reuse current brake: elapsed=%lldms ticks=%d remaining_ticks=%d",
                 known ? static_cast<long long>(now - s_car0107.esc.brake_start_ms) : 0LL,
                 ticks_done, remaining);
  } else {
    s_car0107.esc.brake_deadline_ms = now + kReverseBrakeMs;
    s_car0107.esc.brake_ticks = kBrakeTicks;
    s_car0107.esc.brake_start_ms = now;
  }
  esc_set_state(kBrakeThenReverse);
  s_car0107.esc.target_us = kBrakeUs;
  s_car0107.esc.queued_mode = 2;
  s_car0107.esc.queued_val = value;
  s_car0107.esc.brake_phase = 2;
  s_car0107.esc.unlock_deadline_ms = 0;
  esc_write(kBrakeUs);
  s_car0107.esc.current_us = kBrakeUs;
}

// The queued value is acted on when kNeutralUnlock runs out, so a new request during the hold
// changes what will start but not when.
void esc_queue(unsigned mode, int value, const char* name) {
  s_car0107.esc.queued_mode = mode;
  s_car0107.esc.queued_val = value;
  my_zlog_info("car0107 ESC NEUTRAL_UNLOCK queue %s until minimum neutral hold completes", name);
}

// Moves the current pulse towards the target by one ramp step.
void esc_move() {
  // The min and max below stop at the target, so the equality test that ends kRamp is met even
  // when the distance is no multiple of the step.
  const int step = s_car0107.esc.direction == 2 ? kReverseStepUs : kForwardStepUs;
  if (s_car0107.esc.current_us < s_car0107.esc.target_us) {
    s_car0107.esc.current_us = std::min(s_car0107.esc.current_us + step, s_car0107.esc.target_us);
  } else if (s_car0107.esc.current_us > s_car0107.esc.target_us) {
    s_car0107.esc.current_us = std::max(s_car0107.esc.current_us - step, s_car0107.esc.target_us);
  }
}

// One brake tick; true once the brake has had its ticks and its time.
bool esc_brake_done(std::int64_t now) {
  // With two ticks set, the first call always returns false and the second is the earliest that
  // can succeed, if the deadline has passed too. Later calls look at the time alone.
  if (s_car0107.esc.brake_ticks > 0) {
    --s_car0107.esc.brake_ticks;
    if (s_car0107.esc.brake_ticks > 0) return false;
  }
  return now >= s_car0107.esc.brake_deadline_ms;
}

void esc_clear_brake() {
  s_car0107.esc.brake_phase = 0;
  s_car0107.esc.brake_deadline_ms = 0;
  s_car0107.esc.brake_ticks = 0;
  s_car0107.esc.brake_start_ms = 0;
}

// Needs the hardware mutex. Timed states write their own pulse and return; the others fall through
// to the common write at the end, so each path through a known state sends a pulse.
void car0107_esc_tick(std::int64_t now) {
  switch (s_car0107.esc.state) {
    case kNeutral:
      s_car0107.esc.current_us = kNeutralUs;
      s_car0107.esc.target_us = kNeutralUs;
      break;
    case kForward:
    // A steady drive also moves, because a request in the same direction changes only the target
    // and leaves the state as it is.
    case kReverse: esc_move(); break;
    case kBrakeThenNeutral:
      s_car0107.esc.current_us = kBrakeUs;
      if (!esc_brake_done(now)) {
        // The brake pulse is written again on each tick until the brake is over.
        esc_write(kBrakeUs);
        return;
      }
      esc_clear_brake();
      esc_set_state(kNeutralUnlock);
      // The 40 ms count from the tick that saw the brake end, not from the brake's own deadline.
      s_car0107.esc.unlock_deadline_ms = now + kNeutralHoldMs;
      s_car0107.esc.current_us = kNeutralUs;
      s_car0107.esc.target_us = kNeutralUs;
      esc_write(kNeutralUs);
      my_zlog_info("car0107 ESC BRAKE_THEN_NEUTRAL -> NEUTRAL_UNLOCK (%dms, keep 1500us)",
                   kNeutralHoldMs);
      return;
    case kBrakeThenReverse:
      if (s_car0107.esc.brake_phase == 2) {
        s_car0107.esc.current_us = kBrakeUs;
        if (!esc_brake_done(now)) {
          esc_write(kBrakeUs);
          return;
        }
        // Phase 0 turns the same state into its neutral hold, and the deadline field now carries
        // the end of that hold.
        s_car0107.esc.brake_phase = 0;
        s_car0107.esc.brake_deadline_ms = now + kNeutralHoldMs;
        s_car0107.esc.current_us = kNeutralUs;
        s_car0107.esc.target_us = kNeutralUs;
        esc_write(kNeutralUs);
        my_zlog_info("car0107 ESC BRAKE_THEN_REVERSE -> NEUTRAL_UNLOCK (%dms)", kNeutralHoldMs);
        return;
      }
      s_car0107.esc.current_us = kNeutralUs;
      if (now < s_car0107.esc.brake_deadline_ms) {
        esc_write(kNeutralUs);
        return;
      }
      {
        const int queued = s_car0107.esc.queued_val;
        // The start normally equals the target, so reverse begins at full request: a queued 200
        // from the phone starts at 1300 us, and the next tick moves kRamp to kReverse.
        int start = esc_reverse_us(queued);
        int target = start;
        if (queued < 53) {
          start = 1440;
          target = kNeutralUs;
        }
        esc_clear_brake();
        s_car0107.esc.queued_mode = 0;
        s_car0107.esc.queued_val = 0;
        esc_set_state(kRamp);
        s_car0107.esc.direction = 2;
        s_car0107.esc.target_us = target;
        esc_write(start);
        s_car0107.esc.current_us = clamp_us(start) / 20 * 20;
        my_zlog_info(
            "car0107 ESC BRAKE_THEN_REVERSE -> RAMP_REVERSE (target %dus, start %dus past "
            "deadzone)",
            target, start);
      }
      return;
    case kNeutralUnlock:
      s_car0107.esc.current_us = kNeutralUs;
      if (now >= s_car0107.esc.unlock_deadline_ms) {
        // Copied first, because esc_clear_timers below wipes the queue.
        const unsigned mode = s_car0107.esc.queued_mode;
        const int val = s_car0107.esc.queued_val;
        esc_set_state(kNeutral);
        esc_clear_timers();
        s_car0107.esc.target_us = kNeutralUs;
        my_zlog_info("car0107 ESC NEUTRAL_UNLOCK -> NEUTRAL (keep 1500us continuously)");
        if (val > kDeadZone && mode != 0) {
          if (s_car0107.steer.control_source == 1) {
            car0107_esc_phone_direct_pwm(static_cast<int>(mode), val);
            return;  // the direct drive wrote the pulse
          }
          // The state is already kNeutral here, so the ramp starts at its target and the common
          // write below sends it in this same tick.
          car0107_esc_start_ramp(static_cast<int>(mode), val);
        }
      }
      break;
    case kRamp:
      esc_move();
      // Tested after the move, so the state changes in the tick that reaches the target.
      if (s_car0107.esc.current_us == s_car0107.esc.target_us) {
        esc_set_state(s_car0107.esc.direction == 1 ? kForward : kReverse);
      }
      break;
    default: break;
  }
  if (s_car0107.esc.state == kNeutral && s_car0107.esc.current_us >= kRestLowUs &&
      s_car0107.esc.current_us <= kRestHighUs) {
    s_car0107.esc.current_us = kNeutralUs;
    esc_write(kNeutralUs);
    return;
  }
  // The pulse is written in 20 us steps; the ramp keeps its exact position
  // so that steps smaller than one unit still add up.
  s_car0107.esc.current_us = clamp_us(s_car0107.esc.current_us);
  esc_write(s_car0107.esc.current_us);
}

// Speed-path request: ramps instead of direct jumps.
void car0107_esc_request(int direction, int val) {
  const std::int64_t now = clock_mono_ms();
  if (val > kDeadZone && direction != 0) {
    switch (s_car0107.esc.state) {
      case kNeutral: car0107_esc_start_ramp(direction, val); return;
      case kNeutralUnlock:
        s_car0107.esc.queued_mode = static_cast<unsigned>(direction);
        s_car0107.esc.queued_val = val;
        return;
      case kBrakeThenNeutral:
      // A new drive cuts the brake short. The ramp then starts at neutral, because the brake pulse
      // of 1100 us lies below it.
      case kBrakeThenReverse: car0107_esc_start_ramp(direction == 2 ? 2 : 1, val); return;
      case kRamp:
      case kForward:
      case kReverse:
        // Changing direction starts a new ramp; in the same direction only the target moves, so a
        // running ramp goes on from where it is.
        if (direction != s_car0107.esc.direction) {
          car0107_esc_start_ramp(direction, val);
          return;
        }
        if (s_car0107.esc.state != kRamp) esc_set_state(direction == 2 ? kReverse : kForward);
        s_car0107.esc.target_us = direction == 1 ? esc_forward_us(val) : esc_reverse_us(val);
        return;
      default: return;
    }
  }
  // Release requests arrive pass after pass while the speed path coasts; a brake under way must
  // run to its end undisturbed.
  if (s_car0107.esc.state == kBrakeThenNeutral || s_car0107.esc.state == kBrakeThenReverse) return;
  if (esc_moving_forward()) {
    esc_start_brake_then_neutral(now);
    return;
  }
  esc_set_state(kNeutral);
  esc_clear_timers();
  s_car0107.esc.current_us = kNeutralUs;
  s_car0107.esc.target_us = kNeutralUs;
}

// The speed path of one ESC-thread pass (control source 2).
void esc_speed_step() {
  // Requests go in before car0107_esc_tick, which the same pass runs next, so a new target takes
  // effect without waiting another tick.
  steering_state& st = s_car0107.steer;
  if (steering_tick_down(st.speed_timeout)) {
    st.current_speed = 0;
    car0107_esc_request(0, 0);
    // Control is given up only when steering has run out as well; until then source 2 keeps the
    // steering steps going.
    if (st.steering_timeout <= 0) st.control_source = 0;
    return;
  }
  if (st.speed_mode == 1 || st.speed_mode == 2) {
    // In this path mode 1 drives in reverse, at 6/10 of its target, and mode 2 drives forward. A
    // top value of 200 gives targets of 60 and 80.
    const int target = st.speed_mode == 1 ? st.target_speed * 6 / 10 : st.target_speed;
    if (st.current_speed < target) {
      st.current_speed += kSpeedRise;
    } else if (st.current_speed > target) {
      st.current_speed -= kSpeedFall;
    }
    if (st.current_speed <= 0) {
      car0107_esc_request(0, 0);
    } else {
      // Speed 5 gives 5 * 100 / 160 + 50 = 53, the first value past the dead zone, so the first
      // rise already drives. Speed 80 gives 100, a forward pulse of 1627 us.
      car0107_esc_request(st.speed_mode == 1 ? 2 : 1,
                          std::min(st.current_speed * 100 / 160 + 50, 150));
    }
    return;
  }
  // With no drive mode set the stored speed runs down by 6 a pass, while the ESC is released at
  // once.
  st.current_speed = std::max(st.current_speed - kSpeedFall, 0);
  car0107_esc_request(0, 0);
}

void esc_thread_main() {
  thread_set_name("car0107_esc");
  while (s_car0107.esc_thread.run.load()) {
    // The pass takes and releases the hardware mutex itself, so it is not held during the wait
    // below.
    const int wait_ms = car0107_esc_thread_step();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::unique_lock<std::mutex> lock(s_car0107.esc_thread.wake_mutex);
    // The predicate covers spurious wakeups and a wake or stop that came during the pass: either
    // one ends the wait immediately.
    s_car0107.esc_thread.wake_cond.wait_until(lock, deadline, [] {
      return s_car0107.esc_thread.wake_pending || !s_car0107.esc_thread.run.load();
    });
    s_car0107.esc_thread.wake_pending = false;
  }
}

// Phone steering through message 3: a direct servo value per stick band.
void phone_steer(int mode, int val) {
  // The bands test the raw value and the arithmetic uses the clamped one. From 45 to 69 a left
  // turn passes 110 to 134 to servo_angle_value and a right turn 75 to 51; from 70 on the servo
  // gets a fixed end value, and below 45 the centre, 75.
  const int v = std::clamp(val, 0, 200);
  const bool left = mode == 3;
  int value = 75;
  if (val >= 70) {
    value = left ? 100 : 44;
  } else if (val >= 45) {
    value = servo_angle_value(left ? v + 65 : 120 - v);
  }
  pwmWrite(2, value);
}

}  // namespace

// ---------------------------------------------------------------------------

void car0107_control_change(const devcontrol_valt* command) {
  if (command == nullptr) return;
  // Started before the hardware mutex is taken, to keep the lock order: the start mutex always
  // comes first.
  car0107_esc_thread_start();
  devcontrol_exit_count_set(0);
  const int mode = command->mode;
  const int val = command->val;
  const int v = std::clamp(val, 0, 200);
  {
    std::lock_guard<std::mutex> lock(s_car0107.hw_mutex);
    const std::int64_t now = clock_mono_ms();
    s_car0107.steer.control_source = 1;
    // Without this the ESC thread's speed path could later pick up an old target when control goes
    // back to source 2.
    clear_speed_block();
    s_car0107.last_control_ms = now;
    if (mode == 3 || mode == 4) {
      // Steering leaves the ESC alone, so it returns without waking its thread.
      phone_steer(mode, val);
      return;
    }
    if (mode != 1 && mode != 2) return;
    s_car0107.esc.last_phone_ms = now;

    int d = 0;
    int r = 0;
    bool done = false;
    if (mode == 1) {
      s_car0107.phone_mode1_val = v;
      // Only a forward value that stops a forward drive ends here. If the car is reversing, a
      // forward 0 is just stored, and the reverse value still held keeps it going.
      if (val < kDeadZone && esc_driving_forward()) {
        clear_phone_block();
        my_zlog_info("car0107 ESC FORWARD STOP mode=1 val=%d: BRAKE %dus for %dms", v, kBrakeUs,
                     kBrakeMs);
        esc_start_brake_then_neutral(now);
        done = true;
      } else {
        if (val > kDeadZone) {
          s_car0107.phone_last_mode = 1;
          s_car0107.esc.last_direction[1] = 1;
        }
        // `d` and `r` take the latest forward and backward values, one from this message and one
        // remembered. After backward 120 a forward 0 gives d = 0 and r = 120, with backward as the
        // last mode, so the car goes on reversing.
        d = v;
        r = s_car0107.phone_mode2_val;
      }
    } else {
      s_car0107.phone_mode2_val = v;
      if (val > kDeadZone) {
        s_car0107.phone_last_mode = 2;
        s_car0107.esc.last_direction[1] = 2;
      }
      // A backward 0 goes to neutral without a brake, and also cancels a reverse still waiting
      // behind its brake. Values from 1 to 52 reach neutral through the release branch below.
      if (val <= 0 &&
          (s_car0107.esc.state == kReverse || s_car0107.esc.state == kBrakeThenReverse)) {
        clear_phone_block();
        my_zlog_info("car0107 ESC REVERSE STOP mode=2 val=0 -> NEUTRAL 1500us");
        esc_go_neutral();
        done = true;
      } else {
        d = s_car0107.phone_mode1_val;
        r = v;
      }
    }

    if (!done) {
      const bool forward = d > kDeadZone && (s_car0107.phone_last_mode == 1 ||
                                             (r > kDeadZone && s_car0107.phone_last_mode != 2));
      const bool reverse = !forward && r > kDeadZone && s_car0107.phone_last_mode == 2;
      if (forward) {
        const int value = std::min(d, 200);
        // The neutral hold is not cut short: the drive waits in the queue until the hold ends.
        if (s_car0107.esc.state == kNeutralUnlock) {
          esc_queue(1, value, "FORWARD");
        } else {
          car0107_esc_phone_direct_pwm(1, value);
        }
      } else if (reverse) {
        const int value = std::min(r, 200);
        if (s_car0107.esc.state == kNeutralUnlock) {
          esc_queue(2, value, "REVERSE");
        } else if (s_car0107.esc.state == kBrakeThenReverse) {
          // Only the value changes, so a moving stick neither restarts the brake nor delays the
          // reverse.
          s_car0107.esc.queued_val = value;
        } else if (s_car0107.esc.state == kBrakeThenNeutral) {
          my_zlog_info("car0107 ESC BRAKE_THEN_NEUTRAL -> BRAKE_THEN_REVERSE (reuse brake)");
          esc_brake_then_reverse(now, value, true);
        } else if (s_car0107.esc.state == kForward || esc_forward_ramp()) {
          my_zlog_info("car0107 ESC FORWARD -> BRAKE_THEN_REVERSE");
          esc_brake_then_reverse(now, value, false);
        } else {
          // Reached out of neutral or when already in reverse, where no brake is needed first.
          car0107_esc_phone_direct_pwm(2, value);
        }
      } else {
        // Released.
        switch (s_car0107.esc.state) {
          // These are at rest or already on their way there by their own timers.
          case kBrakeThenNeutral:
          case kNeutralUnlock:
          case kNeutral: break;
          case kBrakeThenReverse:
            my_zlog_info("car0107 ESC cancel old brake/neutral timer (reverse released)");
            esc_go_neutral();
            break;
          default:
            if (s_car0107.esc.state == kForward || esc_forward_ramp() ||
                s_car0107.esc.current_us > kRestHighUs) {
              my_zlog_info("car0107 ESC FORWARD_LOW_VAL_DO_NOT_DRIVE_FORWARD: BRAKE %dus NOW",
                           kBrakeUs);
              esc_start_brake_then_neutral(now);
            } else if (s_car0107.esc.state == kReverse) {
              my_zlog_info("car0107 ESC REVERSE -> NEUTRAL_DIRECT");
              esc_go_neutral();
            } else {
              esc_go_neutral();
            }
            break;
        }
      }
      // A fresh brake must not spend one of its two ticks here; the ESC thread counts them. The
      // other states take their tick at once, so the pulse does not wait for the thread.
      if (s_car0107.esc.state != kBrakeThenNeutral && s_car0107.esc.state != kBrakeThenReverse) {
        car0107_esc_tick(now);
      }
    }
  }
  // Comes after the hardware mutex is released. The thread then runs a pass at once and picks up
  // the shorter brake interval instead of finishing its 20 ms wait.
  car0107_esc_thread_wake();
}

void car0107_control_steering_change_process(const devcontrol_valt* command) {
  if (command == nullptr) return;
  car0107_esc_thread_start();
  {
    std::lock_guard<std::mutex> lock(s_car0107.hw_mutex);
    const int mode = command->mode;
    const int val = command->val;
    s_car0107.steer.control_source = 2;
    // Every message of this path renews both timeouts, so steering messages also keep a drive
    // alive and the other way round.
    s_car0107.steer.speed_timeout = kSteeringCommandTicks;
    s_car0107.steer.steering_timeout = kSteeringCommandTicks;
    s_car0107.last_control_ms = clock_mono_ms();
    // Clamped before any arithmetic: the value comes straight off the wire.
    const int b = std::clamp(val, 0, 200) - 50;
    if (mode == 1 || mode == 2) {
      if (val >= 50) {
        // The value counts from 50: 200 gives b = 150 and a target of 100 in mode 1 or 80 in mode
        // 2, while 50 gives 0.
        s_car0107.steer.target_speed = mode == 1 ? b * 100 / 150 : b * 80 / 150;
        s_car0107.steer.speed_mode = mode;
      } else {
        s_car0107.steer.speed_timeout = 0;
        s_car0107.steer.current_speed = 0;
        s_car0107.steer.target_speed = 0;
        s_car0107.steer.speed_mode = 0;
        // Releases at once instead of waiting for the next pass; forward motion gets its brake
        // from here.
        car0107_esc_request(0, 0);
      }
    } else {
      steering_state_command(s_car0107.steer, mode, val);
    }
  }
  car0107_esc_thread_wake();
}

void car0107_steering_smooth_all() {
  std::lock_guard<std::mutex> lock(s_car0107.hw_mutex);
  // Under phone control the servo is written directly, and a smoothing step would pull it back to
  // the stored angle.
  if (s_car0107.steer.control_source == 2) steering_state_step(s_car0107.steer);
}

void car0107_steering_set_angle_sync(int angle) {
  std::lock_guard<std::mutex> lock(s_car0107.hw_mutex);
  const int a = std::clamp(angle, 0, 180);
  // Current and target are set alike, so later smoothing has no distance left to cover.
  s_car0107.steer.current_angle = a;
  s_car0107.steer.target_angle = a;
  pwmWrite(2, steering_servo_value(a));
}

void car0107_middle_pwm() {
  // The brake started below ends only through ticks, so the thread must be running even if no
  // command has come yet.
  car0107_esc_thread_start();
  {
    std::lock_guard<std::mutex> lock(s_car0107.hw_mutex);
    s_car0107.steer.control_source = 0;
    clear_speed_block();
    clear_phone_block();
    s_car0107.steer.current_angle = 90;
    s_car0107.steer.target_angle = 90;
    // Also true for a brake before reverse: the waiting reverse is dropped and the car ends in
    // neutral.
    if (esc_driving_forward()) {
      my_zlog_info("car0107 ESC AUTO_STOP FORWARD -> BRAKE_THEN_NEUTRAL (%dus)", kBrakeUs);
      esc_start_brake_then_neutral(clock_mono_ms());
      pwmWrite(2, 75);
    } else {
      // Clears timers, queue and direction history together. The pulse fields come out as 0 and
      // are set to neutral right after.
      s_car0107.esc = esc_record{};
      esc_set_state(kNeutral);
      s_car0107.esc.current_us = kNeutralUs;
      s_car0107.esc.target_us = kNeutralUs;
      esc_write(kNeutralUs);
      pwmWrite(2, 75);
    }
  }
  car0107_esc_thread_wake();
}

void car0107_exit_park() {
  std::unique_lock<std::mutex> lock(s_car0107.hw_mutex);
  s_car0107.steer.control_source = 0;
  clear_speed_block();
  clear_phone_block();
  s_car0107.steer.current_angle = 90;
  s_car0107.steer.target_angle = 90;
  pwmWrite(2, 75);
  // The ESC thread no longer runs: a car rolling forward gets its brake
  // here, timed on this thread (the rest of one already under way, or a
  // whole one); out of reverse or a neutral hold it goes straight to
  // neutral, as the phone path does.
  const std::int64_t now = clock_mono_ms();
  int brake_ms = 0;
  if (s_car0107.esc.state == kBrakeThenNeutral ||
      (s_car0107.esc.state == kBrakeThenReverse && s_car0107.esc.brake_phase == 2)) {
    // A brake with 70 ms left on its deadline gets 70 ms here; the clamp turns an expired one into
    // 0, which skips the wait.
    brake_ms = static_cast<int>(
        std::clamp<std::int64_t>(s_car0107.esc.brake_deadline_ms - now, 0, kBrakeMs));
  } else if (esc_moving_forward() && s_car0107.esc.state != kBrakeThenReverse) {
    brake_ms = kBrakeMs;
  }
  if (brake_ms > 0) {
    my_zlog_info("car0107 ESC EXIT: BRAKE %dus for %dms, then 1500us", kBrakeUs, brake_ms);
    esc_start_brake_then_neutral(now);
    // The mutex is released during the sleep, so other users of it are not held up for as much as
    // 100 ms.
    lock.unlock();
    clock_sleep_ms(brake_ms);
    lock.lock();
  }
  // Whatever changed the record during the sleep is overwritten: the car leaves here in neutral.
  s_car0107.esc = esc_record{};
  esc_set_state(kNeutral);
  s_car0107.esc.current_us = kNeutralUs;
  s_car0107.esc.target_us = kNeutralUs;
  esc_write(kNeutralUs);
}

// ---------------------------------------------------------------------------
// The ESC thread.

void car0107_esc_thread_start() {
  // With a stepped clock no thread exists; car0107_esc_thread_step has to be called directly.
  if (clock_is_stepped()) return;
  std::lock_guard<std::mutex> lock(s_car0107.esc_thread.start_mutex);
  if (s_car0107.esc_thread.started.load()) return;
  // Set before the thread is created, since its loop tests `run` first and would end at once. If
  // creation fails, `started` stays false and the next call tries again.
  s_car0107.esc_thread.run = true;
  try {
    s_car0107.esc_thread.thread = std::thread(esc_thread_main);
  } catch (const std::system_error&) {
    s_car0107.esc_thread.run = false;
    my_zlog_error("car0107 esc thread create failed");
    return;
  }
  s_car0107.esc_thread.started = true;
  my_zlog_info("car0107 esc thread started (%dms tick, dedicated pthread)", kTickMs);
}

// Take no wake for granted before the thread has started: without one the call does nothing, and
// the first pass runs anyway when the thread begins.
void car0107_esc_thread_wake() {
  if (clock_is_stepped()) {
    s_car0107.esc_thread.driven_wake = true;
    return;
  }
  if (!s_car0107.esc_thread.started.load()) return;
  {
    std::lock_guard<std::mutex> lock(s_car0107.esc_thread.wake_mutex);
    s_car0107.esc_thread.wake_pending = true;
  }
  s_car0107.esc_thread.wake_cond.notify_one();
}

// The caller must not hold the hardware mutex: the join waits for the current pass, which needs
// it. The thread takes no start mutex, so holding that during the join is fine. A later start call
// creates a new thread.
void car0107_esc_thread_close() {
  std::lock_guard<std::mutex> lock(s_car0107.esc_thread.start_mutex);
  if (!s_car0107.esc_thread.started.load()) return;
  s_car0107.esc_thread.run = false;
  {
    std::lock_guard<std::mutex> wake(s_car0107.esc_thread.wake_mutex);
    s_car0107.esc_thread.wake_pending = true;
  }
  s_car0107.esc_thread.wake_cond.notify_one();
  if (s_car0107.esc_thread.thread.joinable()) s_car0107.esc_thread.thread.join();
  s_car0107.esc_thread.started = false;
  my_zlog_info("car0107 esc thread closed");
}

int car0107_esc_thread_step() {
  std::lock_guard<std::mutex> lock(s_car0107.hw_mutex);
  // Speed requests come first so that the tick below moves and writes with the new target.
  if (s_car0107.steer.control_source == 2) esc_speed_step();
  car0107_esc_tick(clock_mono_ms());
  const bool braking =
      s_car0107.esc.state == kBrakeThenNeutral || s_car0107.esc.state == kBrakeThenReverse;
  // The shorter wait lets the end of a brake or its neutral hold be noticed within about 10 ms.
  return braking ? kBrakeTickMs : kTickMs;
}

bool car0107_esc_take_wake() {
  // Reads and clears in one step, so several wakes before a call are reported as one and none is
  // reported twice.
  return s_car0107.esc_thread.driven_wake.exchange(false);
}

// ---------------------------------------------------------------------------

void car0107_notify_control_activity() {
  std::lock_guard<std::mutex> lock(s_car0107.hw_mutex);
  s_car0107.last_control_ms = clock_mono_ms();
}

std::int64_t car0107_last_control_ms() {
  std::lock_guard<std::mutex> lock(s_car0107.hw_mutex);
  return s_car0107.last_control_ms;
}

bool car0107_esc_is_active() {
  std::lock_guard<std::mutex> lock(s_car0107.hw_mutex);
  switch (s_car0107.esc.state) {
    case kBrakeThenNeutral:
    case kBrakeThenReverse:
    case kNeutralUnlock: return true;
    case kForward:
    case kReverse:
    case kRamp:
      // A drive state alone is not enough: a reverse ramp that starts at 1500 us counts as active
      // only once it falls below 1450.
      return s_car0107.esc.current_us < kRestLowUs || s_car0107.esc.current_us > kRestHighUs;
    default: return false;
  }
}

// Lets a caller hold the lock across several `_locked` calls, so that a check and the change based
// on it cannot be separated by another thread.
std::mutex& car0107_hw_mutex() {
  return s_car0107.hw_mutex;
}

int car0107_control_source_locked() {
  return s_car0107.steer.control_source;
}

// Source 0 keeps the speed path out of the ESC thread's passes. Current and target are equal, so
// the ticks hold the pulse until a command or stop changes it.
void car0107_maneuver_begin_locked(int us) {
  s_car0107.steer.control_source = 0;
  s_car0107.steer.current_angle = 90;
  s_car0107.steer.target_angle = 90;
  pwmWrite(2, 75);
  car0107_esc_hold_locked(kReverse, us, 2);
}

void car0107_esc_hold_locked(int state, int us, int direction) {
  esc_set_state(state);
  // Keep `us` within 1000 to 2000: the written pulse is clamped but the stored one is not, and a
  // drive tick would then change it so that car0107_esc_holding_locked no longer matches.
  s_car0107.esc.current_us = us;
  s_car0107.esc.target_us = us;
  // Direction 0 keeps the previous one.
  if (direction != 0) s_car0107.esc.direction = direction;
  esc_write(us);
}

// Turns false as soon as another command, stop or brake has taken over, which lets the caller see
// that its hold is gone.
bool car0107_esc_holding_locked(int state, int us) {
  return s_car0107.esc.state == state && s_car0107.esc.current_us == us &&
         s_car0107.esc.target_us == us;
}

void car0107_esc_brake_locked() {
  esc_start_brake_then_neutral(clock_mono_ms());
}

car0107_esc_view car0107_esc_snapshot() {
  std::lock_guard<std::mutex> lock(s_car0107.hw_mutex);
  // Copied under one lock, so the values belong together. They are matched by position, so their
  // order must follow the fields of car0107_esc_view.
  return {s_car0107.esc.state,      s_car0107.esc.drive,       s_car0107.esc.current_us,
          s_car0107.esc.target_us,  s_car0107.esc.direction,   s_car0107.esc.queued_mode,
          s_car0107.esc.queued_val, s_car0107.esc.brake_phase, s_car0107.esc.brake_ticks,
          s_car0107.steer};
}

// Resets memory only: no pulse is written and the thread is not stopped. The next tick in kNeutral
// sets the pulse fields to 1500 and writes it.
void car0107_esc_state_reset() {
  s_car0107.esc_thread.driven_wake = false;
  std::lock_guard<std::mutex> lock(s_car0107.hw_mutex);
  s_car0107.esc = esc_record{};
  s_car0107.steer = steering_state{};
  s_car0107.phone_mode1_val = 0;
  s_car0107.phone_mode2_val = 0;
  s_car0107.phone_last_mode = 0;
  s_car0107.last_control_ms = 0;
}
