/*
 * Answers each setting from two layers: a fixed table of known keys with default texts, and a map
 * of values read from the key file or set at run time. A load fills a new map without the lock and
 * then moves it in under the lock, so a reader sees either the old set or the new one. Values stay
 * text; the integer and boolean readers go through the string reader and convert on each call,
 * falling back to the table's default when the text does not parse.
 */
#include "platform/settings.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/gobject_ptr.h"

namespace {

// The full list of settings. packaging/rcagent.conf mirrors it with a comment
// per key; tests check the two agree.
const std::vector<setting_key> kKnownKeys = {
    {"paths", "root", "", "Prefix for every file path the agent touches (empty on the board)."},
    {"gpio", "trace_file", "", "Simulated board only: append one line per GPIO call to this file."},
    {"gpio", "simulate_setup_failure", "false",
     "Simulated board only: make the GPIO library set-up fail."},
    {"serial", "device", "/dev/ttyUSB0",
     "Serial port of the serial models: the ride-on car's motor controller, the arm's servo "
     "controller, the positioning module."},
    {"mqtt", "default_host", "", "Broker host used when the cloud configuration names none."},
    {"mqtt", "port", "1883", "Port of every broker."},
    {"mqtt", "username", "", "Broker user name (5 ASCII letters in the default configuration)."},
    {"mqtt", "password", "",
     "Broker password (5 ASCII letters in the default configuration; a secret: never logged)."},
    {"mqtt", "reconnect_delay", "2",
     "Shortest wait, in seconds, before a lost broker is dialled again (each wait a random "
     "share up to this doubled per attempt, at most reconnect_delay_max); a "
     "broker that cannot be reached at all is dialled again at this interval for as long as it "
     "takes."},
    {"mqtt", "reconnect_delay_max", "10",
     "Longest wait, in seconds, before a lost broker is dialled again."},
    {"verify", "aes_key", "",
     "Key of the encrypted verification switch: 16 characters (AES-128); 24 or 32 give "
     "AES-192/256, any other length AES-256 with its SHA-256 digest. Empty: the switch is "
     "refused. A secret: never logged."},
    {"identity", "topic_wait_ms", "10000",
     "Pause after the model decision before the topics are filled, in milliseconds."},
    {"cloud", "config_host", "", "Host (optionally host:port) of the HTTPS configuration service."},
    {"cloud", "default_web_client", "",
     "Web client address used for the stream page when the configuration cannot be had."},
    {"cloud", "connect_timeout_s", "10",
     "Seconds the start-up configuration fetch may take to connect (TLS included)."},
    {"cloud", "request_timeout_s", "30",
     "Seconds the whole start-up configuration fetch may take; a service that connects and "
     "stays silent longer leaves the agent on the default configuration."},
    {"cloud", "ca_file", "",
     "CA certificates (PEM) that HTTPS peers are verified against; empty: the system's."},
    {"i2c", "sim_inputs_file", "",
     "Simulated board only: ADS1115 input voltages AIN0..AIN3, read from this file."},
    {"streaming", "native_push", "false",
     "Run the agent's own WebRTC push instead of the browser (read once at start)."},
    {"streaming", "signaling_host", "",
     "Host or host:port of the WebSocket signaling server (TLS)."},
    {"streaming", "web_client_host", "",
     "Web client host: the Origin of signaling and the phone's page address."},
    {"streaming", "ice_servers", "", "STUN/TURN server addresses, comma-separated."},
    {"streaming", "turn_user", "", "TURN user name."},
    {"streaming", "turn_password", "", "TURN password (a secret: never logged)."},
    {"streaming", "ice_transport_policy", "all",
     "ICE candidates the peer session may use: all, or relay (only through the TURN servers)."},
    {"streaming", "api_host", "", "Host of the drive-status API (volume poller)."},
    {"streaming", "microphone", "",
     "ALSA capture device of the push run's microphone (\"test\": a 440 Hz tone). Empty: the "
     "capture device listed in /proc/asound/pcm."},
    {"streaming", "rate_controller", "adaptive",
     "Video rate controller: adaptive (loss, delay and REMB of the phone) or classic (timed "
     "ramp and REMB steps)."},
    {"streaming", "encoder_threads", "0",
     "Threads of the software (x264) encoder; 0: one per processor, at most 3."},
    {"streaming", "encoder_sliced_threads", "true",
     "Software encoder threads share each picture (slices) instead of encoding pictures in "
     "parallel: no frames of delay per thread."},
    {"streaming", "sim_camera", "",
     "Simulated board only: the camera at /dev/video0 (mjpeg720p30, nv12_720p24, ...)."},
    {"control", "blind_crawl", "true",
     "Native push: while the phone has had no new video for a second, cap drive commands to a "
     "crawl (per model: a low duty for cars and tracks, no slewing for heads)."},
    {"browser", "display", ":0", "X display of the streaming browser."},
    {"browser", "user", "orangepi", "User the streaming browser runs as."},
    {"browser", "xauthority", "/home/orangepi/.Xauthority",
     "X authority file of the browser's display."},
    {"network", "udp_port", "18888", "UDP port of the local configuration agent."},
    {"network", "log_port", "18889", "TCP port of the on-demand log transfer."},
    {"network", "log_transfer_max_s", "120",
     "Longest time, in seconds, one log transfer connection is served; then it is closed."},
    {"network", "stream_url_hosts", "",
     "Hosts, comma-separated (\"host\" for any port, or \"host:port\"), that the LAN's "
     "stream_url_update may point the browser at besides the site (scheme, host and port) of "
     "the stream page address in force. Empty: only that site."},
    {"network", "log_password", "",
     "Password of the log fetch (a secret: never logged; compared in constant time). Empty: "
     "log fetch refused."},
    {"network", "default_wifi_password", "",
     "Password of the protected default network \"tovak\" (8 characters; a secret: never "
     "logged)."},
    {"network", "ping_targets", "",
     "Hosts the boot-time internet check pings first, comma-separated, in order. Empty: no "
     "ping."},
    {"network", "connectivity_host", "",
     "Host (optionally host:port) answering 204 at /generate_204, checked over HTTPS then "
     "HTTP after the pings. Empty: not checked."},
    {"audio", "device", "plughw:2,0", "ALSA device the players write to."},
    {"audio", "storage_host", "", "Host of the prompt file storage."},
    {"audio", "tts_host", "", "Host of the text-to-speech service."},
    {"audio", "tts_appid", "", "Text-to-speech application id (never logged)."},
    {"audio", "tts_token", "", "Text-to-speech access token (a secret: never logged)."},
    {"audio", "settle_ms", "12000",
     "Wait before the sound server's profile set is updated at start-up (milliseconds)."},
    {"audio", "module_wait_ms", "1000",
     "Wait before each sound module registration at start-up (milliseconds)."},
    {"maintenance", "archive_password", "",
     "Password of the sibling program's proxy archive (a secret: never logged)."},
    {"maintenance", "vpn_node_name", "", "Node name the VPN client joins with."},
    {"maintenance", "vpn_package_host", "pkgs.tailscale.com",
     "Host of the VPN client's signed package repository (HTTPS)."},
    {"maintenance", "vpn_command_timeout_s", "120",
     "Time limit of each VPN client and service call (seconds); a call still running then is "
     "ended and fails."},
    {"maintenance", "vpn_install_timeout_s", "900",
     "Time limit of each package step of the VPN client's installation (seconds)."},
    {"maintenance", "download_max_bytes", "536870912",
     "Downloads stop and fail past this many bytes (a declared length past it is refused at "
     "once)."},
    {"maintenance", "stall_seconds", "60",
     "Downloads and the deployment's configuration fetch give up after this many seconds "
     "without progress (0: never)."},
};

// The values map holds only what was loaded or set; a known key absent from it still has its table
// default. The mutex guards both other members, while the key table is constant and read without
// it.
struct store {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> values;
  std::vector<std::string> warnings;
};

store& the_store() {
  static store s;
  return s;
}

// A linear scan with exact, case-sensitive matches on both parts. The pointer aims into the
// constant table, so callers may use it without the lock; null means the key is unknown.
const setting_key* find_key(const std::string& group, const std::string& key) {
  for (const auto& k : kKnownKeys) {
    if (group == k.group && key == k.key) return &k;
  }
  return nullptr;
}

// Prints before moving the text away. It adds to the caller's list rather than the shared one, so
// a load can warn without holding the lock.
void warn(std::vector<std::string>& out, std::string msg) {
  std::fprintf(stderr, "rcagent settings: %s\n", msg.c_str());
  out.push_back(std::move(msg));
}

}  // namespace

void settings_load() {
  const char* env = std::getenv("RCAGENT_SETTINGS");
  // A variable set to the empty string counts as unset, so both cases load the default path.
  settings_load_file(env != nullptr && *env != '\0' ? env : kSettingsDefaultPath);
}

// Replaces the whole set: values from an earlier load or settings_set that the new file does not
// repeat fall back to their defaults, and old warnings go. An unreadable file has the same effect
// with an empty map.
void settings_load_file(const std::string& path) {
  std::map<std::pair<std::string, std::string>, std::string> values;
  std::vector<std::string> warnings;

  const g_key_file_ptr kf(g_key_file_new());
  g_error_ptr err;
  // out_arg hands its pointer to err when the temporary dies at the end of this condition, so err
  // is already filled when the branch below reads the message.
  if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_NONE, out_arg(err))) {
    warn(warnings, "cannot read " + path + " (" + (err ? err->message : "unknown error") +
                       "); using built-in defaults");
  } else {
    gsize ngroups = 0;
    const g_strv_ptr groups(g_key_file_get_groups(kf.get(), &ngroups));
    for (gsize g = 0; g < ngroups; ++g) {
      const std::string group = groups.get()[g];
      gsize nkeys = 0;
      const g_strv_ptr keys(g_key_file_get_keys(kf.get(), group.c_str(), &nkeys, nullptr));
      for (gsize k = 0; k < nkeys; ++k) {
        const std::string key = keys.get()[k];
        // An unknown key costs a warning, not the load: a misspelt name leaves the real setting at
        // its default while the remaining keys are still read.
        if (find_key(group, key) == nullptr) {
          warn(warnings, "unknown setting [" + group + "] " + key + " in " + path + " ignored");
          continue;
        }
        const g_char_ptr v(g_key_file_get_string(kf.get(), group.c_str(), key.c_str(), nullptr));
        // Null means GLib could not give the value as a string; the key then stays out of the map.
        // An empty value is stored and overrides the default with empty text.
        if (v) values[{group, key}] = v.get();
      }
    }
  }

  // Reading and parsing the file are done by now, so the lock covers just the two moves and
  // readers are not held up by disk access.
  auto& s = the_store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.values = std::move(values);
  s.warnings = std::move(warnings);
}

void settings_reset() {
  auto& s = the_store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.values.clear();
  s.warnings.clear();
}

// Refuses a key outside the table and changes nothing then. The value's form is not checked here:
// a text that is no number is accepted, and settings_int later reports it and uses the default.
bool settings_set(const std::string& group, const std::string& key, const std::string& value) {
  if (find_key(group, key) == nullptr) return false;
  auto& s = the_store();
  std::lock_guard<std::mutex> lock(s.mu);
  s.values[{group, key}] = value;
  return true;
}

// Returns a copy made under the lock, so the caller's text stays valid when another thread
// replaces the map. An unknown key gives an empty string, the same as a known key whose value is
// empty.
std::string settings_string(const std::string& group, const std::string& key) {
  const setting_key* k = find_key(group, key);
  if (k == nullptr) return {};
  auto& s = the_store();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.values.find({group, key});
  return it != s.values.end() ? it->second : std::string(k->default_value);
}

// Must not be called with the store's lock held: settings_string takes it, and std::mutex is not
// recursive. An unknown key gives 0 with no message.
long long settings_int(const std::string& group, const std::string& key) {
  const setting_key* k = find_key(group, key);
  if (k == nullptr) return 0;
  // The whole text has to be one decimal number. With log_transfer_max_s set to "2m", strtoll
  // reads 2 and stops at the m, so the text is rejected and the default 120 is returned.
  auto parse = [](const std::string& text, long long& out) {
    if (text.empty()) return false;
    // strtoll reports overflow through errno and does not clear it on success, so a stale error
    // would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
  };
  long long v = 0;
  if (parse(settings_string(group, key), v)) return v;
  std::fprintf(stderr, "rcagent settings: [%s] %s is not a whole number; using %s\n", group.c_str(),
               key.c_str(), k->default_value);
  // A key whose default is no number either, such as one with an empty default, ends at 0.
  return parse(k->default_value, v) ? v : 0;
}

bool settings_bool(const std::string& group, const std::string& key) {
  const setting_key* k = find_key(group, key);
  if (k == nullptr) return false;
  const std::string v = settings_string(group, key);
  // The words match in lower case only: blind_crawl set to "True" matches neither list, prints the
  // message and gets its default, true.
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  // Empty text means false, even for a key whose default is true, and prints nothing.
  if (v == "false" || v == "0" || v == "no" || v == "off" || v.empty()) return false;
  std::fprintf(stderr, "rcagent settings: [%s] %s is not true or false; using %s\n", group.c_str(),
               key.c_str(), k->default_value);
  return std::string(k->default_value) == "true";
}

// Returns a copy, so the caller can walk it without the lock. It covers the last load only, as
// each load replaces the list.
std::vector<std::string> settings_warnings() {
  auto& s = the_store();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.warnings;
}

// A reference is enough here because the table is constant.
const std::vector<setting_key>& settings_known_keys() {
  return kKnownKeys;
}
