// Firing, cool-down and recoil of the tank turrets.
#include "control/tank_turret.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "control/devcontrol_common.h"
#include "control/tank_angle.h"
#include "control/tank_common.h"
#include "control/testing.h"
#include "platform/clock.h"
#include "platform/gpio.h"
#include "runtime/mylog.h"
#include "runtime/thread_pool.h"

std::atomic<int> g_tank_shot_index{0};

namespace {

// The firing periods of the current model, set once at start-up.
struct device_shot {
  // Monotonic ms at which the last firing period was closed; 0 means none yet, so the first
  // request passes once the clock itself has reached cool_ms.
  std::int64_t last_end_ms = 0;
  std::int64_t start_ms = 0;
  int state = 0;  // 0 idle, 1 firing, 2 cooling
  int cool_ms = 0;
  int fire_ms = 0;
};

// The 0204 cool counter (500 us ticks of the recoil worker) and the sensor
// watchdog.
constexpr int kCoolCountMax = 200001;
constexpr int kWatchdogTicks = 3000;  // 1.5 s without a reset

// The recoil worker.
constexpr int kRecoilTickUs = 500;
constexpr int kRecoilReleaseTicks = 29;

// The turret of the current tank.
struct tank_turret_state {
  // `shot_mutex` guards the firing periods: message 4 may come from
  // several threads.
  std::mutex shot_mutex;
  device_shot device_shot_t;
  // Set when a recoil starts, cleared when a firing period ends.
  std::atomic<bool> tank_shot_index_cool{false};
  // 0204: the sensor saw a shot / the firing motor runs for a single shot.
  std::atomic<bool> back_status{false};
  std::atomic<bool> backshot_status{false};
  // 0204: `detection_mutex` guards the cool counter and the sensor
  // watchdog (the recoil worker, message 4, start-up).
  std::mutex detection_mutex;
  // Recoil worker passes since the last shot was taken, capped at kCoolCountMax.
  int cool_count = 0;
  // The cool-down in ms; op 1 doubles it for the comparison because there are two 500 us passes to
  // a millisecond.
  int cool_count_initial = 0;
  // Stays set until a shot takes it, however long the turret is idle.
  bool cool_count_index = false;
  int tankshot_detectionback_count = 0;
  // The recoil worker's pool, guarded by `recoil_mutex`; the worker runs
  // until `recoil_stop`.
  std::mutex recoil_mutex;
  thread_pool* pool_tank_t = nullptr;
  std::atomic<bool> recoil_stop{false};
};
tank_turret_state s_turret;

constexpr int kSensorPin = 12;
constexpr int kSensorConfirmMs = 10;
constexpr int kSensorSettleMs = 90;

// Drops pin 0, values other than 0 and 1, and pins without soft PWM before an output is touched.
bool turret_request(int pin, int val) {
  return pin != 0 && (val == 0 || val == 1) && gpio_is_softpwm(pin);
}

// Takes the non-recursive shot_mutex, so it must not be called with that lock held, as it is
// inside device_shoting_check.
int shot_state() {
  std::lock_guard<std::mutex> lock(s_turret.shot_mutex);
  return s_turret.device_shot_t.state;
}

void recoil_drive(int val) {
  const devcontrol_valt command{0, 2, val};
  device_walk_control(g_device_type, &command);
}

// The recoil steps of 0202 (and of a 0204 shot seen by the sensor).
void recoil_apply(const tank_common_config& cfg) {
  // The count restarts with a recoil. With the records of 202..204, ticks 0 to 30 drive at 90 and
  // ticks 31 to 59 drive at 0; from 60 on nothing is written, which leaves the drive to ordinary
  // commands. Past tick 1000 the index returns to 1.
  const int t = devcontrol_delay_back_count();
  if (t <= cfg.recoil_window) {
    recoil_drive(cfg.recoil_value);
  } else if (t <= cfg.recoil_window + kRecoilReleaseTicks) {
    recoil_drive(0);
  }
  if (t > cfg.shot_reset) {
    g_tank_shot_index = 1;
    s_turret.back_status = false;
  }
}

// True once per silence of the sensor watchdog, when it runs out.
bool tank0204_watchdog_advance() {
  std::lock_guard<std::mutex> lock(s_turret.detection_mutex);
  // The count rests at 3001: the step from 3000 to 3001 returns true, and later passes return
  // false until a reset.
  if (s_turret.tankshot_detectionback_count > kWatchdogTicks) return false;
  ++s_turret.tankshot_detectionback_count;
  return s_turret.tankshot_detectionback_count > kWatchdogTicks;
}

// Takes the 0204's ready flag: true (and the counters restart) when it was
// set.
bool tank0204_take_ready() {
  std::lock_guard<std::mutex> lock(s_turret.detection_mutex);
  if (!s_turret.cool_count_index) return false;
  // Test and clear share one lock, so two threads asking at once cannot both fire. Clearing the
  // watchdog gives the new shot its full 1.5 s.
  s_turret.cool_count_index = false;
  s_turret.cool_count = 0;
  s_turret.tankshot_detectionback_count = 0;
  return true;
}

// 0202 and 0203 share their turret.
void tank0202_0203_pwm_value(int pin, int val) {
  if (!turret_request(pin, val)) return;
  if (val == 0) {
    softPwmWrite(pin, 0);
    // While the state is 1, pin 27 belongs to the gated shot, so releasing 26 leaves it running.
    if (pin == 26 && shot_state() != 1) softPwmWrite(27, 0);
    return;
  }
  if (pin == 27) {
    softPwmWrite(26, 0);
    device_shoting_check(27, 30);
  } else if (pin == 26) {
    if (shot_state() != 1) {
      softPwmWrite(26, 30);
      tankshot_detection_backcount(0, 4);
      softPwmWrite(27, 30);
    }
  } else {
    softPwmWrite(pin, 30);
  }
  // Checked after the writes, so a turn towards a stop is cancelled within the same request. The
  // status is the limit worker's last reading, not a fresh one.
  const int limit = tank_limit_status();
  if (limit == 1) {
    softPwmWrite(5, 0);
  } else if (limit == 2) {
    softPwmWrite(7, 0);
  }
}

// 0206 and 0207: pin 27 fires the pump on pin 26 through the gate.
void tank_water_pwm_value(int pin, int val, int fire_duty) {
  if (!turret_request(pin, val)) return;
  if (val == 1) {
    if (pin == 27) {
      device_shoting_check(26, fire_duty);
    } else {
      softPwmWrite(pin, 35);
    }
    return;
  }
  if (pin == 27) {
    // The gate drives 26 on behalf of 27, so releasing 27 has to clear 26 as well.
    softPwmWrite(26, 0);
    softPwmWrite(27, 0);
  } else {
    softPwmWrite(pin, 0);
  }
}

}  // namespace

int device_shot_cooling_init() {
  const int type = g_device_type;
  int cool_ms = 0;
  int fire_ms = 0;
  switch (type) {
    case 202:
    case 203:
      cool_ms = 5000;
      fire_ms = 1000;
      break;
    case 204:
      cool_ms = 5000;
      fire_ms = 1500;
      break;
    case 206:
    case 207:
      cool_ms = 1000;
      fire_ms = 1000;
      break;
    default: return -1;
  }
  my_zlog_info("using %d shot init", type);
  {
    std::lock_guard<std::mutex> lock(s_turret.shot_mutex);
    // Filled by position: last end, start, state, then the two times. Reordering the fields of
    // device_shot would mix them up.
    s_turret.device_shot_t = device_shot{0, 0, 0, cool_ms, fire_ms};
  }
  if (type == 204) tankshot_detection_backcount(5000, 0);
  return 0;
}

// No timer runs here: a period ends when a request arrives after fire_ms, and releasing the pin
// does not change the state. With 5000 ms cooling and 1000 ms firing, a shot started at 10000 and
// requested again at 11001 ends there, and the next can start at 16001. The lock is held across
// the pin writes so that state and output agree between threads.
void device_shoting_check(int pin, int duty) {
  std::lock_guard<std::mutex> lock(s_turret.shot_mutex);
  device_shot& shot = s_turret.device_shot_t;
  const std::int64_t now = clock_mono_ms();
  if (shot.state == 1) {
    if (now - shot.start_ms > shot.fire_ms) {
      shot.state = 2;
      shot.last_end_ms = now;
      // Arms the next recoil; tank_shot_back_stop starts none while this flag is set.
      s_turret.tank_shot_index_cool = false;
      softPwmWrite(pin, 0);
    } else {
      softPwmWrite(pin, duty);
    }
    return;
  }
  // States 0 and 2 share this branch: the time since the last end decides, and state 2 remains
  // until the next shot starts.
  if (now - shot.last_end_ms >= shot.cool_ms) {
    shot.start_ms = now;
    shot.state = 1;
    softPwmWrite(pin, duty);
  } else {
    softPwmWrite(pin, 0);  // still cooling
  }
}

void tank0202_pwm_value(int pin, int val) {
  tank0202_0203_pwm_value(pin, val);
}

void tank0203_pwm_value(int pin, int val) {
  tank0202_0203_pwm_value(pin, val);
}

void tank0204_pwm_value(int pin, int val) {
  if (!turret_request(pin, val)) return;
  if (val == 0) {
    switch (pin) {
      case 5: softPwmWrite(7, 0); break;
      case 7: softPwmWrite(5, 0); break;
      case 26:
        softPwmWrite(26, 0);
        // A single shot in progress keeps its motor when 26 is released.
        if (!s_turret.backshot_status.load()) softPwmWrite(27, 0);
        break;
      // Releasing the trigger does not cut a single shot short; the sensor or the watchdog in
      // tank_shot_back_stop_step stops the motor.
      case 27: break;
      default: softPwmWrite(pin, 0); break;
    }
    return;
  }
  switch (pin) {
    case 27:
      // The recoil worker raises the ready flag, so a request during the cool-down leaves the
      // outputs as they are.
      if (tank0204_take_ready()) {
        softPwmWrite(26, 0);
        softPwmWrite(27, 100);
        s_turret.backshot_status = true;
      }
      break;
    case 5: softPwmWrite(7, 35); break;
    case 7: softPwmWrite(5, 35); break;
    case 26:
      if (!s_turret.backshot_status.load()) {
        // Restarts the watchdog, so firing continues as long as requests come less than about 1.5
        // s apart.
        tankshot_detection_backcount(0, 4);
        softPwmWrite(27, 60);
        softPwmWrite(26, 60);
      }
      break;
    default: softPwmWrite(pin, 60); break;
  }
  // Pins 5 and 7 are the other way round from tank0202_0203_pwm_value, matching the swapped writes
  // above.
  const int limit = tank_limit_status();
  if (limit == 1) {
    softPwmWrite(7, 0);
  } else if (limit == 2) {
    softPwmWrite(5, 0);
  }
}

void tank0206_pwm_value(int pin, int val) {
  tank_water_pwm_value(pin, val, 35);
}

void tank0207_pwm_value(int pin, int val) {
  tank_water_pwm_value(pin, val, 100);
}

void tank_shot_back_stop(int pin, int val) {
  if (pin != 27) return;
  if (val == 0) {
    recoil_drive(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s_turret.recoil_mutex);
    if (g_tank_shot_index.load() == 0) {
      if (!clock_is_stepped() && s_turret.pool_tank_t == nullptr) {
        // Cleared before the worker starts; left set by an earlier close, it would end the new
        // loop at its first check.
        s_turret.recoil_stop = false;
        s_turret.pool_tank_t = thread_pool_init(1, 1, "tank_recoil");
        if (s_turret.pool_tank_t == nullptr ||
            thread_pool_add_task(s_turret.pool_tank_t, tank_shot_back_stop_task_function,
                                 nullptr) != 0) {
          my_zlog_error("tank recoil worker could not be started");
          if (s_turret.pool_tank_t != nullptr) thread_pool_destroy(s_turret.pool_tank_t);
          s_turret.pool_tank_t = nullptr;
          return;
        }
      }
      my_zlog_info("线程池打开");
      // Set after the worker has started, so a failed start leaves 0 and the next shot tries
      // again.
      g_tank_shot_index = 1;
    }
  }
  if (g_tank_shot_index.load() == 2) return;
  bool expected = false;
  // A held trigger repeats its request; the exchange lets one of them start the recoil, even when
  // several threads deliver them.
  if (s_turret.tank_shot_index_cool.compare_exchange_strong(expected, true)) {
    g_tank_shot_index = 2;
    devcontrol_delay_back_reset();
  }
}

void tank_shot_back_stop_step() {
  const int type = g_device_type;
  const tank_common_config* cfg = tank_common_config_find(type);
  if (cfg == nullptr) return;
  if (type != 204) {
    recoil_apply(*cfg);
    return;
  }
  // Counts one pass for the cool-down. The sleeps below lengthen a pass, so the cool-down and the
  // watchdog can run longer than their nominal times.
  tankshot_detection_backcount(0, 1);
  if (digitalRead(kSensorPin) == 0) {
    // The pin must read 0 twice, 10 ms apart, so a brief glitch does not count as a shot.
    clock_sleep_ms(kSensorConfirmMs);
    if (digitalRead(kSensorPin) == 0) {
      s_turret.back_status = true;
      g_tank_shot_index = 2;
      clock_sleep_ms(kSensorSettleMs);
      // Restarted after the settling time, so that the recoil window begins at tick 0 rather than
      // partly used up.
      devcontrol_delay_back_reset();
      softPwmWrite(27, 0);
      s_turret.backshot_status = false;
    }
  }
  if (s_turret.back_status.load()) recoil_apply(*cfg);
  // A lost sensor edge must not leave the firing motor running.
  if (tank0204_watchdog_advance()) softPwmWrite(27, 0);
}

void tank_shot_back_stop_task_function(void*) {
  while (!s_turret.recoil_stop.load()) {
    tank_shot_back_stop_step();
    delay_us(kRecoilTickUs);
  }
}

int tankshot_detection_backcount(int value, int op) {
  std::lock_guard<std::mutex> lock(s_turret.detection_mutex);
  switch (op) {
    case 0: s_turret.cool_count_initial = value; return 0;
    case 1:
      if (s_turret.cool_count < kCoolCountMax) ++s_turret.cool_count;
      // With an initial value of 5000 the flag is raised at count 10001, about 5 s of 500 us
      // passes.
      if (s_turret.cool_count > 2 * s_turret.cool_count_initial) s_turret.cool_count_index = true;
      return s_turret.cool_count;
    case 2: return s_turret.cool_count;
    case 3: s_turret.cool_count = 0; [[fallthrough]];
    case 4: s_turret.tankshot_detectionback_count = 0; return 0;
    default: return -1;
  }
}

void device_poilthread_close() {
  thread_pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_turret.recoil_mutex);
    s_turret.recoil_stop = true;
    // The pool is detached under the lock and destroyed outside it, so two closers cannot destroy
    // it twice and a shot request does not wait for the shutdown.
    pool = s_turret.pool_tank_t;
    s_turret.pool_tank_t = nullptr;
    // The next shot starts the recoil worker again.
    g_tank_shot_index = 0;
  }
  if (pool != nullptr) thread_pool_destroy(pool);
  tank_angle_limit_close();
}

int device_shot_state() {
  return shot_state();
}

bool tank0204_cool_ready() {
  std::lock_guard<std::mutex> lock(s_turret.detection_mutex);
  return s_turret.cool_count_index;
}

void tank_turret_reset() {
  // The workers are closed first, since a pass still running could write the counters and flags
  // again after they were cleared.
  device_poilthread_close();
  tank_angle_reset();
  {
    std::lock_guard<std::mutex> lock(s_turret.shot_mutex);
    s_turret.device_shot_t = device_shot{};
  }
  {
    std::lock_guard<std::mutex> lock(s_turret.detection_mutex);
    s_turret.cool_count = 0;
    s_turret.cool_count_initial = 0;
    s_turret.cool_count_index = false;
    s_turret.tankshot_detectionback_count = 0;
  }
  g_tank_shot_index = 0;
  s_turret.tank_shot_index_cool = false;
  s_turret.back_status = false;
  s_turret.backshot_status = false;
}
