// The turret angle of 0202..0204: a potentiometer read through the ADS1115,
// the end stops at 160 and 200 degrees, and the angle telemetry.
#pragma once

// Degrees from ADS1115 channel 2 (0..5.05 V over 360 degrees), to two
// decimals; 0 when the reading fails or is not positive. Any thread.
float tank_angle();

// 1 at the 160..180 degree stop, 2 at the 180..200 degree stop, else 0.
int angle_limit();

// Low-pass filter on the circle: moves `previous` by `factor` of the short
// way to `current`; the result is in 0..360.
double low_pass_filter_360(double previous, double current, double factor);

// The stop the turret worker saw last (0, 1 or 2). Any thread.
int tank_limit_status();

// First-use routine of the 202..204 pin records: starts the turret worker.
void device_gpio_control_threadpoll_init();
// The turret worker and one pass of it: keeps the turret from turning past
// its stops.
void tank_angle_limit_function(void* arg);
void tank_angle_limit_step();
// Stops the turret worker.
void tank_angle_limit_close();

// Publishes {"type":"tank_angle","angle":<degrees>} on "dev_rtinfo/<number>"
// (filtered; the stop windows are reported as 160 and 200; nothing when the
// angle is 0). The heartbeat worker calls it about every 300 ms on 202..204.
void angle_mqtt_send();

// Registers the angle report with the heartbeat thread's telemetry: every
// 3 ticks, sent on 202..204. Start-up.
void tank_angle_telemetry_register();

// The heartbeat's 100 ms tick counter for the angle telemetry.
void set_tank_angle_count();
void set_tank_angle_count_clear();
int get_tank_angle_count();
