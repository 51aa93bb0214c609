// A temporary root with the log open, standing in for the board's files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "identity/device_identity.h"
#include "identity/testing.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "tests/support/agent_log.h"
#include "tests/support/test_support.h"

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_reset();
    settings_set("paths", "root", root.path());
    settings_set("identity", "topic_wait_ms", "0");
    ASSERT_EQ(mylog_init(), 0);
    device_identity_reset();
    // "sudo reboot" lands on the stand-ins.
    tools_env.emplace(tools.env());
  }
  void TearDown() override {
    tools_env.reset();
    mylog_shutdown();
    device_identity_reset();
    settings_reset();
  }

  std::string log() const { return rctest::agent_log_text(); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::size_t log_count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // Where the agent looks, under the root set now.
  static std::string id_file() { return path_in_root(kDeviceIdFile); }
  static std::string back_dir() { return path_in_root(kDeviceBackDir); }
  void write_number(const std::string& content) const { rctest::write_file(id_file(), content); }
  void write_backup(const std::string& date, const std::string& content) const {
    rctest::write_file(back_dir() + "/" + kDeviceBackPrefix + date, content);
  }

  // Removes the number file, its backups and leftovers (the log stays).
  static void clear_identity_files() {
    std::filesystem::remove_all(id_file());
    std::filesystem::remove_all(id_file() + ".new");
    std::filesystem::remove_all(back_dir());
  }

  // Start-up rows 4 and 5.
  void start_identity() {
    ASSERT_EQ(device_id_file_init(), 0);
    ASSERT_EQ(device_mqtt_topic_init(), 0);
  }

  rctest::temp_root root;
  rctest::standins tools{root};
  std::optional<rctest::scoped_env> tools_env;
};
