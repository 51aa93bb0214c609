// The small car 0102: pin 21 is a plain duty channel (range 1000) with pin 26
// as its direction line (with pin 26 on, a smaller duty is faster), the
// steering servo is on pin 2, and pin 27 starts a timed cycle of the small
// two-way motor on soft-PWM pins 5 and 7.
#pragma once

#include <cstdint>

#include "control/devcontrol_common.h"
#include "control/steering_control.h"

// Drive routine of message 3. MQTT network threads.
void car0102_speed_change(const devcontrol_valt* command);
// Park routine: motor off, wheel straight, message-6 state cleared.
void car0102_speed_stop();
// Message 6 and the steering worker's routine (every 25 ms).
void car0102_control_steering_change_process(const devcontrol_valt* command);
void car0102_steering_smooth_all();

// Pin handler: as public_pin_value, but pin 27 (any val) goes to the pin-27
// cycle.
void car0102_pin_value(int pin, int val);

// The pin-27 cycle: started by device_init for 102, triggered by message 4
// on pin 27, closed by the model's close routine.
void car0102_pin27_startup(int type);
void car0102_pin27_stop_control(int type, int pin, int val);
void car0102_pin27_thread_close();
