// Placeholder until the messaging subsystem lands: no brokers.
#include "messaging/mqtt_init.h"
#include "messaging/mqtt_verify.h"
#include "platform/clock.h"

int g_verify_count = 6000;
std::mutex g_verify_mutex;

int mqtt_publish_to_all(const char*, const char*, int) {
  return 0;
}

void* thread_mqtt_beat(void*) {
  for (;;) delay_s(3600);
  return nullptr;
}
void* thread_mqtt_reconnect(void*) {
  for (;;) delay_s(3600);
  return nullptr;
}
