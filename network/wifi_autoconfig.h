// Provisioning at boot: without internet access the agent asks, by voice,
// for a QR code naming a WiFi network, photographs the scene, decodes it and
// joins the network. Start-up does not go on until the board is online.
#pragma once

#include <functional>
#include <string>

// Board path of the photo the decoder reads.
inline constexpr const char* kWifiScanCapture = "/tmp/wifi_scan.jpg";

// 1 online, 0 offline: the ping targets, then the connectivity endpoint
// (HTTPS, then HTTP, status 204), then the cloud configuration for this
// device. Any thread.
int has_internet_connection();

// Start-up row "wifi_autoconfig": returns once the board is online.
void check_and_autoconfig_wifi();

// [test seam] What the provisioning loop uses from outside; tests replace
// the parts they drive (all empty members keep the board's behaviour). Its
// time and waits are the agent's clock (platform/clock.h).
struct wifi_autoconfig_hooks {
  std::function<int()> online;            // has_internet_connection
  std::function<void(const char*)> play;  // play_audio_file
  std::function<void()> after_online;     // language and prompt files
};

// The provisioning with `hooks`; ends after `max_passes` scan passes
// (0: no limit). 0 when it ended online, -1 when the passes ran out.
int wifi_autoconfig_run(const wifi_autoconfig_hooks& hooks, int max_passes);
