// A temporary root with a device number, the log, the tool stand-ins and a
// local HTTPS server with a test CA: the deployment's cloud and the VPN
// client's package repository.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "tests/unit/identity/identity_fixture.h"

class MaintenanceTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    settings_set("cloud", "config_host", server.host());
    settings_set("cloud", "ca_file", ca.ca_file);
    write_number("RC020300000001\n");
    start_identity();
  }
  void TearDown() override {
    path_env.reset();
    IdentityTest::TearDown();
  }

  // Puts `dir` first on PATH (on top of the stand-ins) for this test.
  void path_first(const std::string& dir) {
    const char* path = std::getenv("PATH");
    path_env.emplace(std::map<std::string, std::string>{
        {"PATH", dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  }
  // Makes PATH exactly `dir`, where `dir` holds links to what the shell
  // scripts need, the given stand-ins and the given real tools: a board
  // without the tools left out.
  void path_only(const std::string& dir, const std::vector<std::string>& standin_tools,
                 const std::vector<std::string>& real_tools = {}) {
    std::filesystem::create_directories(dir);
    for (const char* t : {"bash", "cat", "basename", "which", "sh"}) {
      link(std::string("/usr/bin/") + t, dir + "/" + t);
    }
    for (const auto& t : standin_tools) {
      link(std::string(RCAGENT_STANDINS_DIR) + "/" + t, dir + "/" + t);
    }
    for (const auto& t : real_tools) link("/usr/bin/" + t, dir + "/" + t);
    path_env.emplace(std::map<std::string, std::string>{{"PATH", dir}});
  }

  // The MD5 of `content`, as md5sum prints it.
  std::string md5_of(const std::string& content) const {
    const std::string f = root / "/md5-input";
    rctest::write_file(f, content);
    const command_result r = command_run({"md5sum", f});
    return r.output.substr(0, 32);
  }

  // A board path under the root.
  std::string board(const std::string& path) const { return root / path; }

  rctest::test_ca ca{root.path() + "/ca"};
  rctest::https_server server{ca, nullptr};
  std::optional<rctest::scoped_env> path_env;

 private:
  static void link(const std::string& target, const std::string& name) {
    std::error_code ec;
    std::filesystem::create_symlink(target, name, ec);
  }
};
