#include "maintenance/tailscale_deploy.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "identity/device_fileopen.h"
#include "maintenance/https_fetch.h"
#include "platform/command_runner.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/secret_file.h"
#include "platform/settings.h"
#include "runtime/message_routes.h"
#include "runtime/mylog.h"
#include "runtime/thread_pool.h"

namespace {

constexpr std::size_t kOutputLineMax = 255;
constexpr const char* kKeyring = "/usr/share/keyrings/tailscale-archive-keyring.gpg";
constexpr const char* kSourceList = "/etc/apt/sources.list.d/tailscale.list";

// Two messages on two broker threads must not install or join at once.
std::mutex s_tailscale_mutex;

// Every output line of the VPN client, with anything that repeats the key
// masked.
void log_output(const std::string& output, const char* label, const std::string& key) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!key.empty()) {
      // An empty key, as tailscale_stop passes, would match at every position and never finish,
      // hence the check above. The search resumes behind the three stars: a match at 10 is masked
      // and the next search starts at 13.
      for (std::size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 3)) {
        line.replace(at, key.size(), "***");
      }
    }
    // Cut only after masking: a key cut in half at the limit would no longer match and its first
    // part would be logged.
    if (line.size() > kOutputLineMax) line.resize(kOutputLineMax);
    my_zlog_info("%s: %s", label, line.c_str());
  }
}

// The time limit of one tool call, from the setting `key` (seconds).
int limit_s(const char* key) {
  return static_cast<int>(std::clamp(settings_int("maintenance", key), 1LL, 86400LL));
}

// Runs one tool within the limit of setting `key`: a tool still running
// then (a join that waits for an interactive login, a package server that
// stalls) is ended with its children, and the call counts as failed with
// the status of the kill.
command_result run_limited(const std::vector<std::string>& argv, const char* key, bool capture) {
  command_options opts;
  opts.capture = capture;
  const int limit = limit_s(key);
  opts.timeout_ms = limit * 1000;
  command_result r = command_run(argv, opts);
  if (r.timed_out) {
    const std::string what = argv.size() > 2 ? argv[1] + " " + argv[2] : argv.back();
    my_zlog_warn("tailscale_control: %s timed out after %d s", what.c_str(), limit);
  }
  return r;
}

int run_quiet(const std::vector<std::string>& argv, const char* key = "vpn_command_timeout_s") {
  return run_limited(argv, key, false).status;
}

// One value of /etc/os-release, unquoted; "" when absent.
std::string os_release_value(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The match includes the "=" and starts at the line's first character, so "ID" finds neither
    // "ID_LIKE=" nor "VERSION_ID=".
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string v = line.substr(key.size() + 1);
    // The length check keeps a lone quote, which is both first and last character, from being
    // stripped as a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return v;
  }
  return {};
}

// Names that go into a repository address and an apt source line.
bool plain_name(const std::string& s) {
  // An absent os-release value arrives here as "" and is refused. Slashes, spaces and line breaks
  // fail below, so a name cannot add a path segment or another field to the source line.
  if (s.empty()) return false;
  for (const char c : s) {
    if (!std::islower(static_cast<unsigned char>(c)) &&
        !std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

// The vendor's signed package repository for this distribution: its key
// over verified HTTPS, the source line naming that key, then the package.
// The exit status of the step that failed (-1 for the agent's own steps).
int install_tailscale() {
  std::ifstream in(path_in_root("/etc/os-release"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string id = os_release_value(text.str(), "ID");
  const std::string codename = os_release_value(text.str(), "VERSION_CODENAME");
  if (!plain_name(id) || !plain_name(codename)) {
    my_zlog_error("tailscale_control: unknown distribution");
    return -1;
  }
  const std::string host = settings_string("maintenance", "vpn_package_host");
  if (host.empty()) {
    my_zlog_warn("tailscale_control: maintenance.vpn_package_host is empty");
    return -1;
  }
  const std::string repo = "https://" + host + "/stable/" + id;
  const std::string keyring = path_in_root(kKeyring);
  const std::string list = path_in_root(kSourceList);
  path_make_dirs(keyring.substr(0, keyring.rfind('/')));
  path_make_dirs(list.substr(0, list.rfind('/')));
  const https_fetch_result key =
      https_download(repo + "/" + codename + ".noarmor.gpg", keyring, true);
  if (key.rc != 0) {
    my_zlog_error("tailscale_control: repository key download failed: %s", key.error.c_str());
    return -1;
  }
  {
    std::ofstream out(list, std::ios::trunc);
    out << "deb [signed-by=" << kKeyring << "] " << repo << " " << codename << " main\n";
    if (!out.flush()) return -1;
  }
  const int update = run_quiet({"sudo", "apt-get", "update"}, "vpn_install_timeout_s");
  if (update != 0) return update;
  return run_quiet({"sudo", "apt-get", "install", "-y", "tailscale"}, "vpn_install_timeout_s");
}

int tailscale_stop() {
  my_zlog_info("tailscale_control: Stopping Tailscale...");
  const command_result r =
      run_limited({"sudo", "tailscale", "down"}, "vpn_command_timeout_s", true);
  if (r.status < 0) {
    my_zlog_error("tailscale_control: Failed to execute stop command");
    return -3;
  }
  log_output(r.output, "tailscale output", {});
  if (r.status == 0) {
    my_zlog_info("tailscale_control: Tailscale stopped successfully");
    return 0;
  }
  my_zlog_warn("tailscale_control: Failed to stop Tailscale, ret=%d", r.status);
  return -3;
}

int tailscale_join(const std::string& key) {
  if (!command_found("tailscale")) {
    my_zlog_info("tailscale_control: Tailscale not found. Installing...");
    const int rc = install_tailscale();
    if (rc != 0) {
      my_zlog_warn("tailscale_control: Failed to install Tailscale, ret=%d", rc);
      return -4;
    }
    // On the VPN only while the back end wants it: not after a reboot.
    const int disable = run_quiet({"sudo", "systemctl", "disable", "tailscaled"});
    if (disable != 0) my_zlog_warn("tailscale_control: disable tailscaled failed, ret=%d", disable);
    my_zlog_info("tailscale_control: Tailscale installed successfully");
  }
  const int start = run_quiet({"sudo", "systemctl", "start", "tailscaled"});
  if (start != 0) my_zlog_warn("tailscale_control: start tailscaled service failed, ret=%d", start);
  my_zlog_info("tailscale_control: Starting Tailscale...");
  // The key reaches the client in a file of the agent's own, never on the
  // command line, where every local user could read it. (An empty key
  // carries nothing secret: the client then asks for an interactive login.)
  std::optional<secret_file> key_file;
  std::string key_arg = "--auth-key=";
  if (!key.empty()) {
    key_file.emplace(key);
    if (key_file->path().empty()) {
      my_zlog_error("tailscale_control: Failed to execute start command");
      return -5;
    }
    key_arg += "file:" + key_file->path();
  }
  std::vector<std::string> argv = {"sudo", "tailscale", "up", key_arg};
  const std::string node = settings_string("maintenance", "vpn_node_name");
  if (!node.empty()) {
    argv.emplace_back("--hostname");
    argv.push_back(node);
  }
  const command_result r = run_limited(argv, "vpn_command_timeout_s", true);
  if (r.status < 0) {
    my_zlog_error("tailscale_control: Failed to execute start command");
    return -5;
  }
  log_output(r.output, "tailscale up output", key);
  if (r.status == 0) {
    my_zlog_info("tailscale_control: Tailscale started successfully");
    return 0;
  }
  my_zlog_warn("tailscale_control: Failed to start Tailscale, ret=%d", r.status);
  return -5;
}

// The VPN work runs on a worker of its own, one request at a time in
// arrival order: installing and joining can take minutes, and the broker's
// network thread that received the message must go on serving the drive
// commands behind it.
std::mutex s_vpn_pool_mutex;
thread_pool* s_vpn_pool = nullptr;  // guarded by s_vpn_pool_mutex; lives for the process

void vpn_task(void* arg) {
  const cjson_ptr body(static_cast<cJSON*>(arg));
  tailscale_control(body.get());
}

void message_2028(const cJSON* body) {
  if (body == nullptr) {
    tailscale_control(nullptr);
    return;
  }
  cJSON* copy = cJSON_Duplicate(body, true);
  std::lock_guard<std::mutex> lock(s_vpn_pool_mutex);
  if (s_vpn_pool == nullptr) s_vpn_pool = thread_pool_init(1, 1, "vpn");
  if (copy == nullptr || thread_pool_add_task(s_vpn_pool, vpn_task, copy) != 0) {
    my_zlog_error("tailscale_control: VPN worker could not take the request");
    cJSON_Delete(copy);
  }
}

}  // namespace

// Returns 0 on success, -1 without a body, -2 when authkey is not a string, -3 when stopping
// fails, and -4 or -5 from joining.
int tailscale_control(const cJSON* body) {
  if (body == nullptr) {
    my_zlog_error("tailscale_control: body is NULL");
    return -1;
  }
  const cJSON* authkey = cJSON_GetObjectItemCaseSensitive(body, "authkey");
  if (!cJSON_IsString(authkey)) {
    my_zlog_error("tailscale_control: authkey is missing or invalid");
    return -2;
  }
  // Held through the whole installation and join, so a second message waits here until the first
  // is done.
  std::lock_guard<std::mutex> lock(s_tailscale_mutex);
  const std::string key = authkey->valuestring;
  // The comparison is exact: "Stop" would be taken as a key and sent to tailscale_join.
  if (key == "stop") return tailscale_stop();
  return tailscale_join(key);
}

void maintenance_routes_register() {
  message_route_register({2028, false, message_2028, nullptr, nullptr});
}
