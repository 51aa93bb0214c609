// The tanks' turrets: firing duty, firing time and cool-down, the recoil
// after a shot and the 0204's firing-cycle sensor. Turret pins (soft PWM):
// 5 and 7 turn the turret (the 0204 swaps them), 24 is an auxiliary output,
// 26 and 27 drive the firing mechanism.
#pragma once

#include <atomic>

// Start-up row 8: sets the firing and cool-down times of a tank model
// (logs "using %d shot init"); -1 for any other model. Main thread.
int device_shot_cooling_init();

// The firing gate: writes `duty` to `pin` while a firing period may run,
// 0 while the mechanism cools down. Evaluated on every firing request.
void device_shoting_check(int pin, int duty);

// PWM handlers of the tanks' pin records (message 4).
void tank0202_pwm_value(int pin, int val);
void tank0203_pwm_value(int pin, int val);
void tank0204_pwm_value(int pin, int val);
void tank0206_pwm_value(int pin, int val);
void tank0207_pwm_value(int pin, int val);

// Recoil routine of 202..204 (after every message 4): a shot on pin 27
// drives the tank backwards briefly; val 0 releases the drive.
void tank_shot_back_stop(int pin, int val);
// The recoil worker (runs on its own pool from the first shot on) and one
// pass of it.
void tank_shot_back_stop_task_function(void* arg);
void tank_shot_back_stop_step();

// The 0204 cool counter and sensor watchdog: op 0 sets the initial value,
// 1 advances the cool count, 2 returns it, 3 clears it and the watchdog
// count, 4 clears the watchdog count.
int tankshot_detection_backcount(int value, int op);

// Close routine of 202..204 and the pan-tilt heads: stops the recoil and the
// turret workers.
void device_poilthread_close();

// 0 before the first shot, 1 ready, 2 recoil in progress.
extern std::atomic<int> g_tank_shot_index;
