// The cloud configuration document: broker list, stream page address, prompt
// language.
#pragma once

#include <string>

inline constexpr int kMaxMqttHosts = 10;

struct mqtt_cam_config {
  std::string video_url;                  // at most 511 characters; ends in "?dev="
  std::string mqtt_hosts[kMaxMqttHosts];  // at most 255 characters each
  int mqtt_count = 0;                     // 0..10
  // The region code of the document applied last ("moreInfo.language", "CN"
  // when it has none); empty when no document was applied (defaults). The
  // start-up row hands it to the prompt language.
  std::string region_language;
};

// Filled by start-up row 11, read-only afterwards. Any thread may read it
// after start-up.
extern mqtt_cam_config* const g_mqtt_cam_config_t;

// Start-up row 10: logs and succeeds.
int request_date();
// Start-up row 11: fetches the document (defaults when that fails).
int http_mqtt_video_init();

// The pin output's shot speed (0..1). Not part of the fetched document: it
// keeps its built-in value for the life of the process.
extern double g_shot_speed_value;

// One fetch of the document (within the cloud time limits). 0 when a
// configuration was received and applied; -1 when the request could not be
// made, failed, or brought a body that is no configuration (not a JSON
// object, or neither the service's error answer nor a "data" object):
// defaults written. Main thread (start-up).
int deviceconfig_mqtt_video_init();

// Applies a configuration document. 0 applied; -1 not JSON, or a service
// error (text "message" with "code" other than 200: defaults written).
int parse_device_config(const std::string& text);

// Writes the defaults: the default broker host alone and the default web
// client address followed by "?dev=".
void device_config_write_defaults();

// The time-limited fetch (8 s overall, 5 s to connect) that only asks for
// the region language: 0 with the document's region code in `region`
// ("CN" when it names none); -1 (`region` untouched). Provisioning thread.
int device_fetch_region_language(std::string& region);

// That time-limited fetch: the response body into `body`. 0 / -1 (with the
// transfer library's error text in `error` when given).
int fetch_device_config_json(std::string& body, std::string* error = nullptr);

// The document's address for this device.
std::string device_config_url();
