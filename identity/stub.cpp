// Placeholder until the identity subsystem lands: fixed values so the rest
// of the agent links and runs.
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"

namespace {
mqtt_cam_config s_mqtt_cam_config;
}

mqtt_cam_config* const g_mqtt_cam_config_t = &s_mqtt_cam_config;

int device_id_file_init() {
  return 0;
}
int device_mqtt_topic_init() {
  return 0;
}
const char* device_id_function() {
  return "00000000000000";
}
const char* mqtt_topic_pure_number() {
  return "00000000000000";
}
const char* mqtt_topic_app2dev_number() {
  return "app2dev/00000000000000";
}
const char* mqtt_topic_dev2app_number() {
  return "dev2app/00000000000000";
}
const char* mqtt_topic_ser2dev_number() {
  return "ser2dev/00000000000000";
}
const char* program_version() {
  return "unknown";
}
int device_changename_back(const char*, const char*) {
  return 0;
}
int request_date() {
  return 0;
}
int http_mqtt_video_init() {
  return 0;
}
