#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/serial_port.h"
#include "identity/device_identity.h"
#include "identity/testing.h"
#include "messaging/mqtt_infor_handle.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/testing.h"
#include "runtime/mylog.h"
#include "runtime/outbox.h"
#include "runtime/testing.h"
#include "wiring.h"

namespace {

std::atomic<std::size_t> s_publishes{0};
std::atomic<std::size_t> s_commands{0};
std::string s_root;
// Time the browser's waits skipped: its clock runs ahead by as much.
// The real clocks, with every wait on the clock skipped and added to the
// monotonic time instead.
class skipping_clock : public clock_source {
 public:
  std::int64_t mono_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           skipped_ms_.load() * 1'000'000;
  }
  long long wall_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_ms(int ms) override {
    if (ms > 0) skipped_ms_ += ms;
  }

 private:
  std::atomic<std::int64_t> skipped_ms_{0};
};
skipping_clock s_skipping_clock;

void remove_root() {
  std::error_code ec;
  if (!s_root.empty() && std::getenv("RCAGENT_KEEP_FUZZ_ROOT") == nullptr) {
    std::filesystem::remove_all(s_root, ec);
  }
}

void write_text(const std::string& path, const std::string& text) {
  path_make_dirs(std::filesystem::path(path).parent_path().string());
  if (FILE* f = std::fopen(path.c_str(), "we")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

}  // namespace

// The one command runner, replaced for the fuzz targets: nothing runs on
// this machine, every tool is there and "succeeds" with no output. Defining
// every entry point here keeps the platform library's runner out of the link.
bool command_found(const std::string&) {
  return true;
}

command_result command_run(const std::vector<std::string>&, const command_options&) {
  ++s_commands;
  command_result r;
  r.status = 0;
  return r;
}

command_result command_run_shell(const std::string&, const command_options&) {
  ++s_commands;
  command_result r;
  r.status = 0;
  return r;
}

namespace rcfuzz {

void setup_once() {
  static const bool done = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rcagent-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    s_root = tmpl;
    std::atexit(remove_root);

    settings_reset();
    settings_set("paths", "root", s_root);
    // No service is contacted: every host is empty.
    for (const setting_key& k : settings_known_keys()) {
      const std::string key = k.key;
      if (key.find("host") != std::string::npos) settings_set(k.group, k.key, "");
    }
    settings_set("identity", "topic_wait_ms", "0");
    // The key the tests encrypt their verification switches with, so the
    // seeds' switches decrypt.
    settings_set("verify", "aes_key", "k3y-of-16-chars!");
    if (mylog_init() != 0) std::abort();
    mylog_set_cap_bytes(4ULL * 1024 * 1024);

    // No browser ever starts here: waiting for one would only pass the
    // time, so the waits are skipped and the clock moves on.
    clock_set_source(&s_skipping_clock);

    rcagent_routes_register();
    outbox_install([](const char*, const char*, int) {
      ++s_publishes;
      return 1;
    });
    write_text(path_in_root(kDeviceIdFile), "RC020100000001\n");
    device_identity_reset();
    device_id_file_init();
    device_mqtt_topic_init();
    return true;
  }();
  (void)done;
}

int serial_pty() {
  static const int master = [] {
    setup_once();
    int m = -1;
    int slave = -1;
    if (::openpty(&m, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    const std::string link = serial_device_open_path(serial_device_board_path());
    path_make_dirs(std::filesystem::path(link).parent_path().string());
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(::ttyname(slave), link, ec);
    // The slave stays open here too, so the master never sees a hang-up
    // while the agent closes and reopens its end.
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    return ec ? -1 : m;
  }();
  return master;
}

std::string serial_take() {
  std::string out;
  const int m = serial_pty();
  if (m < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(m, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t serial_drain() {
  return serial_take().size();
}

const std::string& root() {
  return s_root;
}

std::size_t take_publish_count() {
  return s_publishes.exchange(0);
}

std::size_t take_command_count() {
  return s_commands.exchange(0);
}

void deliver_envelope(std::string payload) {
  std::string topic = "app2dev/00000000000000";
  int slot = 0;
  mosquitto_message message{};
  message.topic = topic.data();
  message.payload = payload.data();
  message.payloadlen = static_cast<int>(payload.size());
  on_message(nullptr, &slot, &message);
}

}  // namespace rcfuzz
