// A temporary root with NetworkManager's profile directory, the nmcli
// stand-in keeping its state there, and the log open.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "network/device_wifi_manager.h"
#include "network/testing.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "tests/support/agent_log.h"
#include "tests/support/outbox_capture.h"
#include "tests/support/test_support.h"

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_reset();
    settings_set("paths", "root", root.path());
    settings_set("network", "default_wifi_password", "tovak-pw");
    // The root setting must be in place by now, since the log directory lies beneath it.
    ASSERT_EQ(mylog_init(), 0);
    tools_env.emplace(tools.env());
    rctest::write_file(tools.answer_dir + "/nmcli.root", root.path() + "\n");
    std::filesystem::create_directories(profile_dir());
  }
  void TearDown() override {
    // Waits for queued WiFi work first: a task still running would otherwise meet the real
    // environment, a closed log or reset settings.
    wifi_task_pool_drain();
    tools_env.reset();
    mylog_shutdown();
    settings_reset();
  }

  std::string profile_dir() const { return root / kNmProfileDir; }

  // A WiFi profile file as NetworkManager writes it, with its modification
  // time `age` seconds after the epoch (0: now).
  void profile(const std::string& id, const std::string& psk = "", long age = 0,
               std::string file_name = "") const {
    // Passing a file name of its own allows two files with one id, as a duplicate connection has.
    if (file_name.empty()) file_name = id + ".nmconnection";
    std::string text = "[connection]\nid=" + id + "\ntype=wifi\n\n[wifi]\nssid=" + id + "\n";
    if (!psk.empty()) text += "\n[wifi-security]\nkey-mgmt=wpa-psk\npsk=" + psk + "\n";
    const std::string path = profile_dir() + file_name;
    rctest::write_file(path, text);
    if (age != 0) {
      const timespec times[2] = {{age, 0}, {age, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
  }
  bool has_profile(const std::string& file_name) const {
    return rctest::file_exists(profile_dir() + file_name);
  }
  void scan(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    rctest::write_file(tools.answer_dir + "/nmcli.scan", text);
  }
  void active(const std::string& ssid) const {
    rctest::write_file(tools.answer_dir + "/nmcli.active", ssid);
  }
  std::string active_now() const {
    // A missing file reads as the empty string, the same as no active network.
    return rctest::read_file(tools.answer_dir + "/nmcli.active").value_or("");
  }
  void nm_state(const std::string& file, const std::string& text) const {
    rctest::write_file(tools.answer_dir + "/" + file, text);
  }
  // The nmcli calls so far, as the stand-in logged them.
  std::vector<std::string> nmcli_calls(const std::string& containing = "") const {
    std::vector<std::string> out;
    for (const auto& c : tools.calls()) {
      // rfind at position 0 is a prefix test, and an empty `containing` matches every nmcli call.
      if (c.rfind("nmcli ", 0) == 0 && c.find(containing) != std::string::npos) out.push_back(c);
    }
    return out;
  }
  // The calls of `tool` so far.
  std::vector<std::string> calls_of(const std::string& tool) const {
    std::vector<std::string> out;
    for (const auto& c : tools.calls()) {
      // The space keeps a tool from matching another whose name merely starts the same.
      if (c.rfind(tool + " ", 0) == 0) out.push_back(c);
    }
    return out;
  }
  std::string log() const { return rctest::agent_log_text(); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Declared before `tools`, which is built from it and has to be destroyed first.
  rctest::temp_root root;
  rctest::standins tools{root};
  std::optional<rctest::scoped_env> tools_env;
};

// The names of an array of objects' "ssid" members.
inline std::vector<std::string> ssids_of(const cJSON* array) {
  std::vector<std::string> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) {
    const cJSON* s = cJSON_GetObjectItemCaseSensitive(item, "ssid");
    // A missing or non-string ssid still takes a place, so list sizes and positions stay true.
    out.push_back(cJSON_IsString(s) ? s->valuestring : "?");
  }
  return out;
}

// The member names of an object, in order.
inline std::vector<std::string> members_of(const cJSON* object) {
  std::vector<std::string> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, object) out.emplace_back(item->string);
  return out;
}
