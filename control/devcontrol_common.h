// Control commands, the safety stop and the 5 ms housekeeping tick.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "platform/pi_mutex.h"

struct cJSON;

// The model's device type (101..502), 0 when no model is set up. Written by
// device_init during start-up, read-only afterwards.
extern int g_device_type;

// 100 ms ticks since the last accepted message, saturating at 5. Guarded by
// g_exit_count_mutex, which the safety stop's real-time thread shares with
// the dispatching threads (hence priority inheritance). The dispatcher sets
// it to 0 for every message whose head is valid, through
// devcontrol_exit_count_set (the watchdog sleeps until the stop is due and
// has to hear of it).
extern int g_devcontrol_exit_count;
extern pi_mutex g_exit_count_mutex;

// 5 ms ticks since the last shot, saturating at 5000 (turret code). The
// ticks are worked out from the clock when it is read: use
// devcontrol_delay_back_count and devcontrol_delay_back_reset (direct access
// through std::atomic_ref<int> sees only the ticks already brought in).
extern int g_device_delay_back_count;

// g_device_delay_back_count with every housekeeping tick that fell so far;
// and its reset to 0 (a shot). Any thread.
int devcontrol_delay_back_count();
void devcontrol_delay_back_reset();

// Sets up the model's hardware for `type` (101..502) and sets g_device_type.
// Main thread (start-up row 5).
void device_init(int type);

// Message 3 (drive) and message 4 (pin). `body` is the envelope's body.
// MQTT network threads and the IPC thread.
void message_3(const cJSON* body);
void message_4(const cJSON* body);

// Worker thread bodies started by the start-up table.
void* thread_exit_time(void* arg);
void* thread_time_calculation(void* arg);

// ---------------------------------------------------------------------------
// The model's pins, filled by device_init and read-only afterwards. A handler
// acts on a pin only when it is listed in the matching registry.

inline constexpr int kGpioOutputMax = 30;
inline constexpr int kGpioSoftPwmMax = 20;
inline constexpr int kGpioInputMax = 20;

extern std::array<int, kGpioOutputMax> g_gpiowpi;
extern int g_gpiocount;
extern std::array<int, kGpioSoftPwmMax> g_gpioPwm;
extern int g_gpio_softpwmcount;
extern std::array<int, kGpioInputMax> g_gpio_input;
extern int g_gpio_inputcount;

bool gpio_is_output(int pin);
bool gpio_is_softpwm(int pin);
bool gpio_is_input(int pin);

// One drive command: the turn grade index, the mode (1 forward, 2 backward,
// 3 left, 4 right) and the stick value.
struct devcontrol_valt {
  int type = 0;
  int mode = 0;
  int val = 0;
};

// Runs the drive routine of model `type` with `command`; logs
// "Error: Device walk control ID %d not found!" when the model has none.
// MQTT threads, the self-control worker, turret workers.
void device_walk_control(int type, const devcontrol_valt* command);

// Hands (pin, val) to the model's pin handler and then its PWM handler.
// Logs "Error: Device gpio control ID %d not found!" for a model without a
// pin record. Any thread; must not be called with a model lock held that the
// handlers take.
void device_gpio_control(int type, int pin, int val);

// Parks the model: park routine, output defaults, soft-PWM defaults. Logs
// "Error: Device gpio stop is low ID %d not found!" for a model without a
// stop record. Runs with g_exit_count_mutex held on the watchdog thread, so
// nothing it reaches may take that mutex.
void device_stop(int type);

// Runs the model's close routine, if it has one.
void device_end_close(int type);

// The fast limit-switch check of the 5 ms tick.
void device_fast_read();

// Starts the serial link of a serial model: 0105's on a thread of its own,
// 0403's loop here (it does not return while the link works), 0502's port
// opening; returns at once for every other model. Watchdog thread.
void device_serial_exit_run();

// [test seam] One 100 ms step of the safety stop: counts the silence and
// parks the vehicle once when it reaches 500 ms. The watchdog applies one
// for every 100 ms tick that fell; tests drive it directly.
void devcontrol_exit_tick();

// Sets g_devcontrol_exit_count (0: a message arrived); wakes the watchdog
// when it sleeps with nothing due, so it works out the new due tick. Any
// thread without g_exit_count_mutex.
void devcontrol_exit_count_set(int value);

// Wakes the watchdog to look again at what is due (self-control switched
// on). Any thread without g_exit_count_mutex.
void devcontrol_exit_wake();

// [test seam] The two worker loops. The thread bodies run them with a token
// that is never stopped; tests run them with their own token and stop them
// at the end.
// The watchdog sleeps until the next tick at which something is due; the
// housekeeping loop only makes the 5 ms ticks fall (it reads the 0103's
// limit switch at each of them, and otherwise sleeps).
void devcontrol_exit_time_run(std::stop_token stop);
void devcontrol_time_calculation_run(std::stop_token stop);

// Ends vehicle control for good when the agent ends (SIGTERM, SIGINT):
// from the call on no control message, safety-stop tick or self-control
// step changes an output; a message handler still running is waited for;
// the model's own workers are ended and every output is parked. Returns
// once the outputs are at rest; an ESC car that was driving forward gets its
// brake first (about 0.1 s). Waits for a device_init under way. Signal
// thread, once.
void devcontrol_exit_park();

// True once devcontrol_exit_park has begun. Any thread.
bool devcontrol_exiting();

// Runs `handler` on `body` unless the agent is ending; devcontrol_exit_park
// waits until a running handler has returned. The route table runs every
// control message through it. MQTT threads, the IPC thread.
void devcontrol_command_run(void (*handler)(const cJSON*), const cJSON* body);
