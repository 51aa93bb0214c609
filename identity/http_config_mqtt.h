// The cloud configuration document: broker list, stream page address, prompt
// language.
#pragma once

#include <string>

inline constexpr int kMaxMqttHosts = 10;

struct mqtt_cam_config {
  std::string video_url;                  // at most 511 characters; ends in "?dev="
  std::string mqtt_hosts[kMaxMqttHosts];  // at most 255 characters each
  int mqtt_count = 0;                     // 0..10
};

// Filled by start-up row 11, read-only afterwards. Any thread may read it
// after start-up.
extern mqtt_cam_config* const g_mqtt_cam_config_t;

// Start-up row 10: logs and succeeds.
int request_date();
// Start-up row 11: fetches the document (defaults when that fails).
int http_mqtt_video_init();
