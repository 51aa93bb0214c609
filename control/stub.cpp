// Placeholder until the control subsystem lands: no model, no output.
#include "control/devcontrol_common.h"
#include "platform/clock.h"

int g_device_type = 0;
int g_devcontrol_exit_count = 0;
std::mutex g_exit_count_mutex;
int g_device_delay_back_count = 0;

void device_init(int type) {
  g_device_type = type;
}
void message_3(const cJSON*) {}
void message_4(const cJSON*) {}

void* thread_exit_time(void*) {
  for (;;) delay_s(3600);
  return nullptr;
}
void* thread_time_calculation(void*) {
  for (;;) delay_s(3600);
  return nullptr;
}
