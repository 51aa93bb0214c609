// Control commands, the safety stop and the 5 ms housekeeping tick.
#pragma once

#include <mutex>

struct cJSON;

// The model's device type (101..502), 0 when no model is set up. Written by
// device_init during start-up, read-only afterwards.
extern int g_device_type;

// 100 ms ticks since the last accepted message, saturating at 5. Guarded by
// g_exit_count_mutex. The dispatcher sets it to 0 for every message whose
// head is valid.
extern int g_devcontrol_exit_count;
extern std::mutex g_exit_count_mutex;

// 5 ms ticks since the last shot, saturating at 5000 (turret code).
extern int g_device_delay_back_count;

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
