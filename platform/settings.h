// Agent settings: every host, port, credential, key and path root.
//
// Settings live in one INI file (GLib key-file syntax). The file is the one
// named by the environment variable RCAGENT_SETTINGS, or
// /etc/rcagent/rcagent.conf. A missing or unreadable file means all
// built-in defaults and one warning; unknown keys and unparsable values are
// warned about and ignored.
#pragma once

#include <string>
#include <vector>

// Default location of the settings file on the board.
inline constexpr const char* kSettingsDefaultPath = "/etc/rcagent/rcagent.conf";

// Reads the settings file (RCAGENT_SETTINGS or the default path) and replaces
// the current values. Warnings are printed to standard error at once and kept
// for settings_warnings(). Call from the main thread before other threads run.
void settings_load();

// [test seam] Same, from an explicit file. With the two below, how tests,
// the fuzz targets and the benchmarks give the agent its settings: kept
// here beside the settings they set.
void settings_load_file(const std::string& path);

// [test seam] Drops every loaded value: all keys read their built-in defaults
// again.
void settings_reset();

// [test seam] Sets one value in memory. The key must be a known one; returns
// false otherwise.
bool settings_set(const std::string& group, const std::string& key, const std::string& value);

// The value of a known key, or its built-in default. Any thread.
// An unknown key is a programming error: it returns an empty string / the
// fallback and logs nothing.
std::string settings_string(const std::string& group, const std::string& key);
long long settings_int(const std::string& group, const std::string& key);
bool settings_bool(const std::string& group, const std::string& key);

// The warnings of the last load, in order (for replaying them into the log
// once logging is up).
std::vector<std::string> settings_warnings();

// One known setting: its group, key, built-in default and what it is for.
struct setting_key {
  const char* group;
  const char* key;
  const char* default_value;
  const char* comment;
};

// Every known setting, in file order.
const std::vector<setting_key>& settings_known_keys();
