// The browser's runtime packages (checked against the package database and
// installed when missing).
#include "browser/runtime_deps.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/command_runner.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"

namespace {

struct deb_pin {
  const char* name;
  const char* pin;  // null or empty: the latest version
};

const deb_pin s_browser_debs[] = {
    {"chromium-browser", "1:110.0.5481.4-0ubuntu1~jammy~rkmpp20230130"},
    {"xdotool", "1:3.20160805.1-4"},
};

constexpr const char* kDpkgStatus = "/var/lib/dpkg/status";
constexpr std::size_t kMaxStatusLine = 511;
constexpr std::size_t kMaxField = 127;
// apt-get may wait on a slow mirror; start-up must still go on one day.
constexpr int kAptTimeoutMs = 15 * 60 * 1000;

// Runs one package command (a fixed text: table names and pins only).
bool run_apt(const std::string& command) {
  // The variable stands after sudo, as part of its command line, so an environment reset by sudo
  // cannot drop it. It keeps package scripts from stopping to ask questions.
  const std::string line =
      std::string(::geteuid() != 0 ? "sudo " : "") + "DEBIAN_FRONTEND=noninteractive " + command;
  my_zlog_info("runtime_deps: %s", line.c_str());
  command_options opts;
  opts.timeout_ms = kAptTimeoutMs;
  opts.capture = false;
  return command_run_shell(line, opts).status == 0;
}

}  // namespace

bool dpkg_installed_version(const std::string& name, std::string& version) {
  std::ifstream in(path_in_root(kDpkgStatus));
  if (!in) return false;
  std::string line;
  bool in_match = false;
  while (std::getline(in, line)) {
    // getline has already consumed the whole line, so the cut-off tail is not read as a line of
    // its own.
    if (line.size() > kMaxStatusLine) line.resize(kMaxStatusLine);
    if (line.empty()) {
      in_match = false;
      continue;
    }
    if (line.rfind("Package: ", 0) == 0) {
      // The compare is on the full name, so "chromium" does not match a "chromium-browser" stanza.
      // 9 is the length of "Package: " and of "Version: ".
      in_match = line.substr(9, kMaxField) == name;
    } else if (in_match && line.rfind("Version: ", 0) == 0) {
      version = line.substr(9, kMaxField);
      return true;
    }
  }
  // Also reached when the matching stanza has no Version line; `version` is then left as the
  // caller passed it.
  return false;
}

int ensure_deb_list() {
  bool all_present = true;
  for (const deb_pin& d : s_browser_debs) {
    std::string installed;
    const bool found = dpkg_installed_version(d.name, installed);
    // A null pin must not reach the %s of the log lines. The pin is only logged in this pass: an
    // installed version that differs from it still counts as present.
    const char* pin = d.pin != nullptr ? d.pin : "(any)";
    if (!found) {
      my_zlog_warn("runtime_deps: missing package %s (pin %s)", d.name, pin);
      all_present = false;
    } else if (installed.empty()) {
      my_zlog_info("runtime_deps: %s installed=%s want=%s", d.name, installed.c_str(), pin);
      all_present = false;
    }
  }
  if (all_present) {
    my_zlog_info("runtime_deps: deb packages OK");
    return 0;
  }
  // Not fatal: the installs below can still work from package lists fetched earlier.
  if (!run_apt("apt-get update")) my_zlog_warn("runtime_deps: apt-get update failed");
  for (const deb_pin& d : s_browser_debs) {
    std::string installed;
    // Looked up again because an install earlier in this loop may have brought the package in as a
    // dependency.
    if (dpkg_installed_version(d.name, installed) && !installed.empty()) continue;
    const std::string install = "apt-get install -y --no-install-recommends ";
    if (d.pin != nullptr && d.pin[0] != '\0') {
      const std::string pinned = std::string(d.name) + "=" + d.pin;
      // Tries for example "xdotool=1:3.20160805.1-4" first; if that fails, control falls through
      // to the unpinned install.
      if (run_apt(install + pinned)) continue;
      my_zlog_warn("runtime_deps: pinned install failed %s, trying latest", pinned.c_str());
    }
    if (!run_apt(install + d.name)) {
      my_zlog_error("runtime_deps: failed to install %s", d.name);
      return -1;
    }
  }
  return 0;
}

int runtime_deps_ensure() {
  const int rc = ensure_deb_list();
  const bool binary = ::access(path_in_root("/usr/bin/chromium-browser").c_str(), X_OK) == 0 ||
                      ::access(path_in_root("/usr/bin/chromium").c_str(), X_OK) == 0;
  if (rc == 0 && binary) my_zlog_info("runtime_deps: browser stack OK");
  if (!binary) my_zlog_error("runtime_deps: chromium binary not found after apt");
  if (rc != 0 || !binary) my_zlog_warn("runtime_deps: browser stack incomplete");
  return 0;
}
