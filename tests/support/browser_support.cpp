/*
 * Runs the helper processes behind browser tests (an X server with a window manager, an HTTPS page
 * server) and tracks browser processes that belong to one profile. Each helper is a child in its
 * own process group, started with its output appended to a log, polled until it is ready, and
 * stopped when its owner goes away. Browsers are not held as children here: they are found by
 * scanning /proc for the RCAGENT_BROWSER_PROFILE variable that browser_env puts in their
 * environment. A constructor that cannot bring up its helper throws std::runtime_error.
 */
#include "tests/support/browser_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/command_runner.h"
#include "platform/unique_fd.h"

namespace rctest {

namespace {

namespace fs = std::filesystem;

std::string standins_root() {
  return fs::path(RCAGENT_STANDINS_DIR).parent_path().string();
}

// A completed loopback connect shows that something is listening; the probe connection is closed
// on return.
bool port_open(int port) {
  const unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool open = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  return open;
}

// Splits the NUL-separated text of /proc environ and cmdline files: "a\0b\0" gives {"a", "b"},
// with no empty piece after the last NUL. Empty pieces in the middle are kept, so argument
// positions stay right.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Compares the whole entry, so profile /tmp/p does not match a process of /tmp/p2. A process whose
// environ cannot be read, for instance because it has just ended, counts as not carrying the
// profile.
bool carries_profile(pid_t pid, const std::string& profile) {
  const auto env = read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return false;
  for (const auto& kv : split_nul(*env)) {
    if (kv == "RCAGENT_BROWSER_PROFILE=" + profile) return true;
  }
  return false;
}

}  // namespace

background_process::background_process(const std::vector<std::string>& argv,
                                       const std::string& out_file,
                                       const std::map<std::string, std::string>& env)
    : pid_(spawn_child({.argv = argv,
                        .env = env,
                        .stdout_file = out_file,
                        .stderr_file = out_file,
                        .append = true,
                        .own_group = true})) {}

background_process::~background_process() {
  stop();
}

// Also reaps the child: waitpid with WNOHANG returns the pid once, after the exit. reaped_ keeps
// that result, because the kernel may give the number to another process afterwards.
bool background_process::running() {
  if (reaped_) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// Signals the whole group through the negative pid, so that children of the helper end too.
// SIGTERM gets 3 s; after that comes SIGKILL with a blocking wait, so no zombie is left. A second
// call does nothing.
void background_process::stop() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGTERM);
  if (!wait_until([&] { return !running(); }, 3000)) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
}

namespace {
// An X client tool on `display`.
command_result x_tool(const std::string& display, const std::vector<std::string>& argv) {
  return command_run(argv, {.timeout_ms = 10000, .env = {{"DISPLAY", display}}});
}
}  // namespace

x_display::x_display(const std::string& dir) {
  fs::create_directories(dir);
  // Display numbers spread by process id, so that parallel tests rarely meet.
  const int base = 100 + static_cast<int>(::getpid() % 400);
  // Tries up to 40 numbers: process id 1234 gives base 134, hence displays :134 to :173.
  for (int i = 0; i < 40 && !server_; ++i) {
    const int n = base + i;
    std::string display = ":";
    display += std::to_string(n);
    // A lock file or socket means the number is taken, or was left behind by a dead server; either
    // way the next one is tried.
    if (file_exists("/tmp/.X" + std::to_string(n) + "-lock") ||
        file_exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      continue;
    }
    auto server = std::make_unique<background_process>(
        std::vector<std::string>{"Xvfb", display, "-nolisten", "tcp", "-screen", "0",
                                 "1280x720x24"},
        dir + "/xvfb.log");
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    // The wait also ends when Xvfb exits, so a lost number costs no 20 s. The second running()
    // check is needed because the socket may belong to another server that took the number first.
    if (wait_until([&] { return file_exists(socket) || !server->running(); }, 20000) &&
        server->running()) {
      server_ = std::move(server);
      name_ = display;
    }
  }
  if (!server_) throw std::runtime_error("x_display: no Xvfb came up");
  // The window manager announces itself on the root window when it is ready.
  // Without it no window can be activated, so a display without one is no
  // display for these tests; one that exits early is started again.
  const bool managed = wait_until(
      [&] {
        if (!wm_ || !wm_->running()) {
          wm_ = std::make_unique<background_process>(
              std::vector<std::string>{"openbox"}, dir + "/openbox.log",
              std::map<std::string, std::string>{{"DISPLAY", name_}});
        }
        const auto r = x_tool(name_, {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
        // The output is checked besides the status, since xprop can succeed while reporting that
        // the property is not there.
        return r.status == 0 && r.output.find("window id") != std::string::npos && wm_->running();
      },
      60000);
  if (!managed) {
    // The destructor does not run after this throw, but the members already built are destroyed,
    // which stops Xvfb and openbox.
    throw std::runtime_error("x_display: openbox did not come up on " + name_ +
                             "\nopenbox: " + read_file(dir + "/openbox.log").value_or("") +
                             "\nXvfb: " + read_file(dir + "/xvfb.log").value_or(""));
  }
}

bool x_display::wait_managed_window(const std::string& window_class, int timeout_ms) const {
  return rctest::wait_managed_window(name_, window_class, timeout_ms);
}

bool wait_managed_window(const std::string& display, const std::string& window_class,
                         int timeout_ms) {
  // A window is the window manager's once it is mapped and placed on a desktop.
  return wait_until(
      [&] {
        const auto r =
            x_tool(display, {"xdotool", "search", "--onlyvisible", "--class", window_class});
        // xdotool fails while no window matches, which here only means polling again.
        if (r.status != 0) return false;
        for (const auto& id : split_lines(r.output)) {
          if (id.empty()) continue;
          const auto desk = x_tool(display, {"xprop", "-id", id, "_NET_WM_DESKTOP"});
          // xprop prints " = " only when the property has a value.
          if (desk.status == 0 && desk.output.find(" = ") != std::string::npos) return true;
        }
        return false;
      },
      timeout_ms);
}

page_server::page_server(const test_ca& certs, const std::string& dir) : log_(dir + "/pages.log") {
  fs::create_directories(dir);
  // The port is free when picked but may be taken before the server binds it, so each attempt
  // picks a new one.
  for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
    port_ = free_tcp_port();
    auto server = std::make_unique<background_process>(
        std::vector<std::string>{"python3",
                                 std::string(RCAGENT_SOURCE_DIR) + "/scripts/config_service.py",
                                 "--port", std::to_string(port_), "--cert", certs.server_cert,
                                 "--key", certs.server_key, "--brokers", "127.0.0.1", "--video-url",
                                 "https://127.0.0.1/viewer?dev=", "--log", log_},
        dir + "/pages.stderr");
    if (wait_until([&] { return port_open(port_) || !server->running(); }, 20000) &&
        server->running()) {
      server_ = std::move(server);
    }
  }
  if (!server_) throw std::runtime_error("page_server: did not come up");
}

std::string page_server::origin() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

// Matches by prefix: "/viewer" also counts requests for "/viewer?dev=1". A missing log gives 0.
int page_server::loads(const std::string& path) const {
  int n = 0;
  for (const auto& line : split_lines(read_file(log_).value_or(""))) {
    if (line.find("\"GET " + path) != std::string::npos) ++n;
  }
  return n;
}

browser_profile::browser_profile(const std::string& dir, const std::string& ca_file) : dir_(dir) {
  const std::string db = dir + "/.pki/nssdb";
  fs::create_directories(db);
  fs::create_directories(dir + "/data");
  const auto made =
      command_run({"certutil", "-N", "-d", "sql:" + db, "--empty-password"}, {.timeout_ms = 30000});
  // The "C" in the first trust field makes the CA valid for issuing TLS server certificates.
  const auto added = command_run(
      {"certutil", "-A", "-d", "sql:" + db, "-t", "C,,", "-n", "rcagent test CA", "-i", ca_file},
      {.timeout_ms = 30000});
  if (made.status != 0 || added.status != 0) {
    throw std::runtime_error("browser_profile: certutil failed: " + made.output + added.output);
  }
}

browser_profile::~browser_profile() {
  kill_all();
}

void browser_profile::kill_all() const {
  kill_profile_processes(dir_);
}

// Scans up to three times, since a process started during one scan can be missed by it; a scan
// that finds nothing ends the work early.
void kill_profile_processes(const std::string& profile) {
  for (int round = 0; round < 3; ++round) {
    bool any = false;
    for (pid_t pid : all_pids()) {
      // The caller may carry the same variable and must not kill itself.
      if (pid != ::getpid() && carries_profile(pid, profile)) {
        ::kill(pid, SIGKILL);
        any = true;
      }
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Chromium's helper processes have a --type= argument, so leaving them out keeps one entry per
// browser instead of one per renderer or GPU process.
std::vector<browser_proc> stream_browsers(const std::string& profile) {
  std::vector<browser_proc> out;
  for (pid_t pid : all_pids()) {
    const auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!cmdline || cmdline->find("chromium-browser") == std::string::npos ||
        cmdline->find("--type=") != std::string::npos || !carries_profile(pid, profile)) {
      continue;
    }
    out.push_back({pid, split_nul(*cmdline)});
  }
  return out;
}

std::map<std::string, std::string> browser_env(const standins& tools, browser_kind kind,
                                               const std::string& profile) {
  auto env = tools.env();
  const std::string root = standins_root();
  const std::string front = kind == browser_kind::real
                                ? root + "/scoped:" + root + "/x11:" + root + "/chromium:"
                                : root + "/scoped:" + root + "/chromium-fake:";
  // Earlier directories win in PATH, so these stand before the ones tools.env() already set.
  env["PATH"] = front + env["PATH"];
  env["RCAGENT_BROWSER_PROFILE"] = profile;
  return env;
}

}  // namespace rctest
