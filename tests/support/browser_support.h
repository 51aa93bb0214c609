// The streaming browser's surroundings for tests: an X server of its own
// (Xvfb with a window manager), the stream page on a local HTTPS server that
// counts its loads, a throw-away browser profile that trusts the test CA, and
// the PATH that puts the browser wrappers in front of the stand-ins.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace rctest {

// A process started in a process group of its own, its output in a file;
// ended (the whole group) when it goes out of scope.
class background_process {
 public:
  background_process(const std::vector<std::string>& argv, const std::string& out_file,
                     const std::map<std::string, std::string>& env = {});
  ~background_process();
  background_process(const background_process&) = delete;
  background_process& operator=(const background_process&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits until a window of `window_class` on `display` (":N") is shown and
// managed by the window manager (what activating it needs).
bool wait_managed_window(const std::string& display, const std::string& window_class,
                         int timeout_ms);

// Xvfb on a free display number, with openbox so that windows can be
// activated, until it goes out of scope.
class x_display {
 public:
  explicit x_display(const std::string& dir);
  const std::string& name() const { return name_; }  // ":N"
  // Waits until a window of `window_class` is shown and managed by the
  // window manager (what activating it needs).
  bool wait_managed_window(const std::string& window_class, int timeout_ms) const;

 private:
  std::string name_;
  std::unique_ptr<background_process> server_;
  std::unique_ptr<background_process> wm_;
};

// scripts/config_service.py as the stream page server on a free loopback
// port: every GET but /favicon.ico gets the page; every request is logged.
class page_server {
 public:
  page_server(const test_ca& certs, const std::string& dir);
  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  // Requests so far whose target starts with `path` (as the browser sent it).
  int loads(const std::string& path) const;

 private:
  std::string log_;
  int port_ = 0;
  std::unique_ptr<background_process> server_;
};

// A throw-away browser profile whose certificate store trusts `ca_file`.
// Every process started with this profile in RCAGENT_BROWSER_PROFILE is
// killed when it goes out of scope.
class browser_profile {
 public:
  browser_profile(const std::string& dir, const std::string& ca_file);
  ~browser_profile();
  browser_profile(const browser_profile&) = delete;
  browser_profile& operator=(const browser_profile&) = delete;
  const std::string& dir() const { return dir_; }
  // Kills every process that carries this profile.
  void kill_all() const;

 private:
  std::string dir_;
};

// Kills every process that carries `profile` in RCAGENT_BROWSER_PROFILE.
void kill_profile_processes(const std::string& profile);

// A streaming browser process: its pid and its arguments.
struct browser_proc {
  pid_t pid = 0;
  std::vector<std::string> argv;
};

// Main browser processes (command line with "chromium-browser", no
// "--type=") that carry `profile` in their environment.
std::vector<browser_proc> stream_browsers(const std::string& profile);

// Which browser the PATH puts in front of the stand-ins.
enum class browser_kind {
  real,  // Debian's chromium through the board-like wrapper
  fake,  // one quiet process with a browser's command line
};

// Environment for a child (or this process) that should find the chosen
// browser and the test-scoped pkill before the stand-ins (and, with the real
// browser, the real xdotool).
std::map<std::string, std::string> browser_env(const standins& tools, browser_kind kind,
                                               const std::string& profile);

}  // namespace rctest
