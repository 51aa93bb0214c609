// WiFi networks through NetworkManager: scanning, the saved networks, saving,
// deleting and switching, a bounded number of saved networks and one
// protected default network.
#pragma once

#include <string>

#include "platform/json.h"

// The built-in network the vehicle always knows: never deleted, never
// counted against the limit, never pruned.
inline constexpr const char* kDefaultWifiSsid = "tovak";
// Board path of NetworkManager's profile directory.
inline constexpr const char* kNmProfileDir = "/etc/NetworkManager/system-connections/";
// At most this many saved networks besides the default one.
inline constexpr int kSavedWifiLimit = 10;

// The SSID the WiFi device is connected to, or empty; refreshed from
// NetworkManager first. Any thread.
std::string get_current_wifi();

// 0 when `ssid` and `password` may be given to NetworkManager: both present,
// at most 63 bytes, none of " ` $ | ; \ in them. -1 with the reason logged.
int validate_wifi_credentials(const char* ssid, const char* password);

// The saved networks for the local agent: one object per network with
// "ssid", "password", "active", "protected". Null when it cannot be built.
// Caller's thread (the local agent's).
cjson_ptr app_wifi_list_query();
// 0 when a saved network has that name; -1 otherwise (empty SSID included).
int app_wifi_check_saved(const char* ssid);
// Connects to a saved network with its stored password. 0 connected; -1 not
// saved (or empty SSID); -2 saved but the connection failed.
int app_wifi_switch(const char* ssid);
// 0 deleted; -2 the protected default; -1 empty SSID, in use or failed.
int app_wifi_delete(const char* ssid);
// Saves a network with autoconnect off (pruning the oldest unused one when
// the limit is reached). 0 saved; -1 refused or failed.
int orange_pi_save_wifi(const char* ssid, const char* password);
// Joins a network; `password` may be null or empty. 0 connected; -1
// otherwise.
int orange_pi_connect_wifi(const char* ssid, const char* password);
// Deletes a saved network's profile. 0; -1 failed; -2 protected default;
// -3 in use.
int device_wifi_delete_saved_profile(const char* name);

// MQTT handlers (network threads): 2003 scan, 2007 saved list, 2008 save,
// 2009 delete.
void scan_wifi_json(const cJSON* body);
void device_send_saved_wifi(const cJSON* body);
void device_wifi_rec_sava(const cJSON* body);
void device_wifi_rec_delete(const cJSON* body);

// Registers messages 2003, 2007, 2008 and 2009. Start-up.
void network_routes_register();
