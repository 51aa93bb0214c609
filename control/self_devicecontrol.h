// Self-control mode: action programs loaded from the cloud (message 2026)
// and run orders (message 2025) that the vehicle then plays on its own,
// until the phone drives it again.
#pragma once

struct cJSON;

// Message 2025: switch the mode on (1) or off (0) and load the run order.
// MQTT threads.
void receive_self_contorl_mqtt(const cJSON* body);

// Message 2026: define (1) or clear (0) actions. MQTT threads.
void receive_self_contorl_date_mqtt(const cJSON* body);

// The mode flag. The dispatcher switches it off after every drive or pin
// command; the watchdog thread reads it. Any thread.
void set_self_control_index(int v);
int get_self_control_index();

// One 20 ms tick of the mode's clock (the watchdog thread, while the mode
// is on). Saturates at 30001 ticks.
void set_self_control_time_countfuntion();

// Sends the request for the action definitions (3019) the first time it is
// called: 0 then, -1 on every later call. Heartbeat thread.
int get_device_self_control_configuration_initialization();

// Switches the mode off and ends its task for good (the agent is ending).
// Any thread but the task's own.
void self_control_close();
