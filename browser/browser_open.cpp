// The streaming browser on the board's display: keeps it alive, switches its
// page and reloads it.
#include "browser/browser_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/testing.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"
#include "runtime/mylog.h"
#include "runtime/stream_enable.h"
#include "runtime/thread_pool.h"

namespace {

constexpr const char* kBrowserLog = "/tmp/chromium-stream.log";
constexpr const char* kBrowserName = "chromium-browser";
constexpr const char* kFakeUiFlag = "--use-fake-ui-for-media-stream";
// With a path root, the profile directory of the browsers this agent starts.
constexpr const char* kOwnProfileDir = "/home/orangepi/.config/chromium-stream";
constexpr int kSuperviseMs = 200;
constexpr long long kRetryDelayMs = 5000;
// With kLaunchCheckMs this gives a launch 25 x 200 ms = 5 s to show a browser. The
// browser-operations lock is held for that whole wait.
constexpr int kLaunchChecks = 25;
constexpr int kLaunchCheckMs = 200;
constexpr int kKillRounds = 12;
// Rounds 1 to 3 send TERM and rounds 4 to 12 send -9, so a browser gets about 3 x 250 ms, plus the
// time the commands take, to exit by itself.
constexpr int kKillTermRounds = 3;
constexpr int kKillRoundMs = 250;
constexpr int kRefreshCooldownS = 20;
constexpr long long kRefreshCooldownMs = kRefreshCooldownS * 1000LL;
constexpr std::size_t kMaxQuotedUrl = 1023;
// A longer command line is cut here, so a flag or address beyond this many bytes goes unseen by
// the process checks.
constexpr std::size_t kMaxCmdline = 2047;
constexpr std::size_t kMaxVideoUrl = 511;
// Larger than kMaxVideoUrl by 256 bytes, which leaves room for the device number that a switch may
// append.
constexpr std::size_t kMaxActiveUrl = 767;
constexpr std::size_t kMaxWindowId = 31;

// Delays run on the monotonic clock in milliseconds: a wall clock set back
// at boot (the board has no battery-backed clock) must not hold restarts or
// refreshes off for hours, and a whole-second clock would cut the five
// seconds short.
long long now_ms() {
  const long long t = clock_mono_ms();
  return t < 0 ? 0 : t;
}

// Every browser wait: tests step through them on their clock.
void sleep_ms(int ms) {
  clock_sleep_ms(ms);
}

// Serialises every launch and guards the two fields after it.
std::mutex s_browser_ops_mutex;
int s_browser_external_switch = 0;
// A time on the now_ms() scale, not a duration; 0 means no delay is pending.
long long s_browser_retry_after = 0;

// Stream thread only.
int s_open_cam_enter_count = 0;
int s_open_cam_fail_streak = 0;

// Written by a launch, read by the diagnostics' thread.
std::mutex s_active_url_mutex;
std::string s_active_stream_url;

// The cloud's page address until a switch replaces it. The cloud record is
// fixed after start-up; the browser keeps its own copy so a switch never
// writes to a record other threads read without a lock.
std::mutex s_video_url_mutex;
// Empty until browser_video_url() first needs it. After a switch it holds the address as it was
// given, before any device number is appended.
std::optional<std::string> s_video_url;

std::mutex s_refresh_cool_mutex;
long long s_refresh_next_allowed = 0;
std::mutex s_refresh_pool_mutex;
// Created by the first refresh that needs it and then kept. If creation fails it stays null, so
// the next request tries again.
thread_pool* s_refresh_pool = nullptr;
// Held for a whole refresh run, which lets browser_reset_state wait for the run to end.
std::mutex s_refresh_run_mutex;
std::mutex s_refresh_stat_mutex;
int s_refresh_cam_enter_count = 0;
int s_refresh_cam_fail_count = 0;

// The last process found to be a streaming browser: checked first, so that a
// running browser costs one small read per check instead of a walk over every
// process.
std::atomic<int> s_last_browser_pid{0};

// A missing number becomes an empty string, so callers can append the result without a check.
std::string device_number() {
  const char* n = mqtt_topic_pure_number();
  return n != nullptr ? n : "";
}

std::string browser_user() {
  return settings_string("browser", "user");
}

// Quoted for a POSIX shell: the text stays one word and nothing in it is
// interpreted.
std::string shell_quote(std::string_view text) {
  // Inside single quotes a POSIX shell treats only the quote itself specially, so each one closes
  // the word, adds an escaped quote and reopens it: the 3 bytes a'b become the 8 bytes 'a'\''b'.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The longest start of `url` whose quoted form fits `limit` bytes. Cutting
// the address, never its quoted text, keeps the quoting whole.
std::string_view cut_for_quoting(std::string_view url, std::size_t limit) {
  // Starts at 2 for the enclosing quotes; an inner quote costs 4 bytes once escaped. For a'bc and
  // limit 8 the count runs 2, 3, 7, 8, and c would make 9, so a'b is returned. The result points
  // into the caller's text, which must outlive it.
  std::size_t used = 2;
  std::size_t n = 0;
  for (; n < url.size(); ++n) {
    const std::size_t cost = url[n] == '\'' ? 4 : 1;
    if (used + cost > limit) break;
    used += cost;
  }
  return url.substr(0, n);
}

// The browser's display, for the X tools the agent runs. Passed to each tool
// rather than exported: the agent's own environment stays as it started.
std::vector<std::pair<std::string, std::string>> display_env() {
  return {{"DISPLAY", settings_string("browser", "display")},
          {"XAUTHORITY", path_in_root(settings_string("browser", "xauthority"))}};
}

// ---- Finding the browser -------------------------------------------------

std::optional<std::string> read_pid_cmdline(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(kMaxCmdline, '\0');
  std::size_t got = 0;
  while (got < kMaxCmdline) {
    const ssize_t n = ::read(fd.get(), text.data() + got, kMaxCmdline - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return std::nullopt;
  text.resize(got);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// With a path root set (tests, the simulator) several agents can share one
// machine, and another agent's browser (or a developer's own) must not pass
// for this one's: each browser this agent starts gets a profile directory
// under its root, named on its command line ("--user-data-dir=<dir>", which
// the browser hands to its child processes too), and only command lines
// that name it count. Empty on the board: every browser counts there.
std::string own_browser_arg() {
  if (settings_string("paths", "root").empty()) return "";
  return std::string("--user-data-dir=") + path_in_root(kOwnProfileDir);
}

// `own`: own_browser_arg().
bool is_browser_cmdline(const std::string& cmdline, const std::string& own) {
  if (cmdline.find(kBrowserName) == std::string::npos) return false;
  // Every argument is followed by a space (the NUL after it).
  return own.empty() || cmdline.find(own + " ") != std::string::npos;
}

bool is_stream_browser_cmdline(const std::string& cmdline, const std::string& own) {
  if (!is_browser_cmdline(cmdline, own) || cmdline.find("--type=") != std::string::npos) {
    return false;
  }
  return cmdline.find(kFakeUiFlag) != std::string::npos ||
         cmdline.find("https://") != std::string::npos ||
         cmdline.find("http://") != std::string::npos;
}

// Calls `visit(pid, cmdline)` for every browser process (child processes
// included), in directory order, until it returns true. True when stopped.
template <typename Visit>
bool browser_foreach_chromium(Visit visit) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  const std::string own = own_browser_arg();
  bool stopped = false;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    if (end == nullptr || *end != '\0' || pid <= 0 || pid > 0x7fffffff) continue;
    const std::optional<std::string> cmdline = read_pid_cmdline(static_cast<int>(pid));
    if (!cmdline || !is_browser_cmdline(*cmdline, own)) continue;
    if (visit(static_cast<int>(pid), *cmdline)) {
      stopped = true;
      break;
    }
  }
  ::closedir(dir);
  return stopped;
}

// The page address on the browsers' command lines: from the first "https://"
// (else "http://") up to the next space.
std::string extract_url_from_browsers() {
  std::string found;
  // Child processes are searched too, unlike in is_browser_running. A browser without an address
  // returns false, so the walk goes on to the next one.
  browser_foreach_chromium([&](int, const std::string& cmdline) {
    std::size_t at = cmdline.find("https://");
    if (at == std::string::npos) at = cmdline.find("http://");
    if (at == std::string::npos) return false;
    const std::size_t end = cmdline.find(' ', at);
    found = cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return true;
  });
  return found;
}

void copy_out(const std::string& text, char* out, std::size_t out_size) {
  if (out == nullptr || out_size == 0) return;
  // Text that does not fit is cut and still terminated: 10 characters into an 8-byte buffer give
  // the first 7 and a NUL.
  const std::size_t n = std::min(text.size(), out_size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// ---- Launching -----------------------------------------------------------

// Algorithm of one launch; the caller holds s_browser_ops_mutex.
int launch_locked(const std::string& url) {
  if (url.empty()) return -1;
  const std::string display = settings_string("browser", "display");
  const std::string xauth = path_in_root(settings_string("browser", "xauthority"));
  const std::string log_file = path_in_root(kBrowserLog);
  path_make_dirs(log_file.substr(0, log_file.rfind('/')));
  // The login shell of the browser user reads this line; the address is one
  // quoted word in it, so no character of it reaches the shell as syntax.
  const std::string quoted_url = shell_quote(cut_for_quoting(url, kMaxQuotedUrl));
  const std::string own = own_browser_arg();
  if (!own.empty()) path_make_dirs(path_in_root(kOwnProfileDir));
  const std::string line = "export DISPLAY=" + shell_quote(display) +
                           " XAUTHORITY=" + shell_quote(xauth) + "; nohup " + kBrowserName + " " +
                           (own.empty() ? "" : shell_quote(own) + " ") + kFakeUiFlag + " " +
                           quoted_url + " > " + shell_quote(log_file) + " 2>&1 &";
  command_options opts;
  opts.capture = false;  // the browser outlives the command and keeps no pipe of ours
  opts.timeout_ms = 30000;
  const command_result r = command_run({"su", "-", browser_user(), "-c", line}, opts);
  my_zlog_info("browser_launch_chromium: %s", url.c_str());
  if (r.status != 0) {
    my_zlog_error("browser_launch_chromium failed ret=%d", r.status);
    return -1;
  }
  for (int i = 0; i < kLaunchChecks; ++i) {
    sleep_ms(kLaunchCheckMs);
    if (is_browser_running()) {
      std::lock_guard<std::mutex> lock(s_active_url_mutex);
      s_active_stream_url = url.substr(0, kMaxActiveUrl);
      return 0;
    }
  }
  my_zlog_error("browser_launch_chromium: chromium not running after launch");
  return -1;
}

}  // namespace

namespace {

// ---- Refresh -------------------------------------------------------------

void refresh_cam_worker_task(void*) {
  std::lock_guard<std::mutex> run(s_refresh_run_mutex);
  int enter = 0;
  {
    std::lock_guard<std::mutex> lock(s_refresh_stat_mutex);
    enter = ++s_refresh_cam_enter_count;
  }
  my_zlog_info("refresh_cam(async worker): start enter=%d", enter);
  const auto display = display_env();
  // Only the browser's visible window: Chromium also owns hidden windows of
  // its class, and a key sent through any of them reaches the page again.
  const command_result search =
      command_run({"xdotool", "search", "--onlyvisible", "--class", kBrowserName},
                  {.timeout_ms = 10000, .env = display});
  auto fail = [&] {
    std::lock_guard<std::mutex> lock(s_refresh_stat_mutex);
    return ++s_refresh_cam_fail_count;
  };
  if (search.status < 0) {
    my_zlog_error("refresh_cam outcome=FAIL reason=popen total_fail=%d enter=%d", fail(), enter);
    return;
  }
  int ok = 0;
  int failed = 0;
  std::size_t start = 0;
  while (start < search.output.size()) {
    std::size_t end = search.output.find('\n', start);
    if (end == std::string::npos) end = search.output.size();
    std::string id = search.output.substr(start, end - start);
    start = end + 1;
    if (id.size() > kMaxWindowId) id.resize(kMaxWindowId);
    if (id.empty()) continue;
    const command_result r = command_run({"xdotool", "windowactivate", id, "key", "Ctrl+r"},
                                         {.timeout_ms = 10000, .env = display});
    if (r.status == 0) {
      ++ok;
      break;  // the page has its reload: once
    } else {
      ++failed;
      my_zlog_warn("refresh_cam window command fail, window id:%s", id.c_str());
    }
  }
  if (ok == 0) {
    my_zlog_warn("refresh_cam outcome=FAIL reason=no_chromium_window total_fail=%d enter=%d",
                 fail(), enter);
  } else if (failed > 0) {
    my_zlog_warn(
        "refresh_cam outcome=FAIL reason=partial success=%d fail=%d total_fail=%d enter=%d", ok,
        failed, fail(), enter);
  } else {
    my_zlog_info("refresh_cam outcome=OK windows=%d enter=%d", ok, enter);
  }
}

}  // namespace

// ---- Public operations ---------------------------------------------------

bool is_browser_running() {
  const std::string own = own_browser_arg();
  const int last = s_last_browser_pid.load();
  if (last > 0) {
    const std::optional<std::string> cmdline = read_pid_cmdline(last);
    if (cmdline && is_stream_browser_cmdline(*cmdline, own)) return true;
  }
  int found = 0;
  browser_foreach_chromium([&](int pid, const std::string& cmdline) {
    if (!is_stream_browser_cmdline(cmdline, own)) return false;
    found = pid;
    return true;
  });
  s_last_browser_pid = found;
  return found != 0;
}

std::string browser_video_url() {
  std::lock_guard<std::mutex> lock(s_video_url_mutex);
  // Copied from the cloud record on first use; later calls return this copy or whatever a switch
  // stored.
  if (!s_video_url) s_video_url = g_mqtt_cam_config_t->video_url;
  return *s_video_url;
}

int browser_launch_chromium(const char* url) {
  if (url == nullptr || url[0] == '\0') return -1;
  // Unlike opencamsh, this neither checks the external-switch flag nor sets a retry delay when the
  // launch fails.
  std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
  return launch_locked(url);
}

int opencamsh() {
  ++s_open_cam_enter_count;
  my_zlog_info("opencamsh enter count:%d", s_open_cam_enter_count);
  // The limit applies after the number is appended, so an over-long address loses its end.
  const std::string url = (browser_video_url() + device_number()).substr(0, kMaxVideoUrl);
  int rc = 0;
  {
    std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
    // Checked again under the lock, since a switch may have begun after
    // browser_auto_restart_allowed() said yes. This exit counts as an entry but not as a failure.
    if (s_browser_external_switch != 0) return -1;
    rc = launch_locked(url);
    // The delay runs from the end of the failed attempt, not its start: a failure at 100000 allows
    // the next try from 105000.
    if (rc != 0) s_browser_retry_after = now_ms() + kRetryDelayMs;
    if (rc == 0) s_browser_retry_after = 0;
  }
  if (rc == 0) {
    if (s_open_cam_fail_streak > 0) {
      my_zlog_info("chromium start recovered, previous continuous fail:%d", s_open_cam_fail_streak);
    }
    s_open_cam_fail_streak = 0;
    return 0;
  }
  ++s_open_cam_fail_streak;
  // Every tenth failure in a row is logged as an error and the others as warnings: 9 warns, 10 is
  // an error, 11 warns again.
  if (s_open_cam_fail_streak >= 10 && s_open_cam_fail_streak % 10 == 0) {
    my_zlog_error("chromium start fail, continuous fail:%d, enter count:%d", s_open_cam_fail_streak,
                  s_open_cam_enter_count);
  } else {
    my_zlog_warn("chromium start fail, continuous fail:%d, enter count:%d", s_open_cam_fail_streak,
                 s_open_cam_enter_count);
  }
  return -1;
}

void browser_begin_external_switch() {
  // Taking the lock waits for a launch in progress. Once this returns, opencamsh refuses to start
  // a browser until the flag is cleared.
  std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
  s_browser_external_switch = 1;
}

void browser_end_external_switch() {
  std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
  s_browser_external_switch = 0;
}

bool browser_auto_restart_allowed() {
  std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
  // The answer can be out of date once the lock is released; opencamsh repeats the flag check but
  // not the delay check.
  return s_browser_external_switch == 0 && now_ms() >= s_browser_retry_after;
}

int browser_get_stream_url_info(char* out, std::size_t out_size, int* running) {
  const bool is_running = is_browser_running();
  if (running != nullptr) *running = is_running ? 1 : 0;
  if (out == nullptr || out_size == 0) return is_running ? 0 : -1;
  // Cleared first, so each later return leaves a terminated string even if no address is found.
  out[0] = '\0';
  if (!is_running) return 0;
  {
    std::lock_guard<std::mutex> lock(s_active_url_mutex);
    // The recorded address outlives its browser, which is why the running check comes first. With
    // no record, as for a browser this process did not launch, the command line is used, and last
    // the address an automatic launch would open.
    if (!s_active_stream_url.empty()) {
      copy_out(s_active_stream_url, out, out_size);
      return 0;
    }
  }
  const std::string from_cmdline = extract_url_from_browsers();
  if (!from_cmdline.empty()) {
    copy_out(from_cmdline, out, out_size);
    return 0;
  }
  const std::string video_url = browser_video_url();
  if (!video_url.empty()) copy_out(video_url + device_number(), out, out_size);
  return 0;
}

namespace {

// Kills the browser and opens `url`. With `keep_prefix` the page address
// prefix of later automatic launches stays as it is (a reopen of the page
// already open, whose address ends in the device number already).
int switch_stream_url(const char* url, char* opened, std::size_t opened_size, bool keep_prefix) {
  const std::string_view given = url != nullptr ? std::string_view(url) : std::string_view();
  if (given.empty() || given.size() > kMaxVideoUrl ||
      (given.rfind("http://", 0) != 0 && given.rfind("https://", 0) != 0)) {
    my_zlog_error("browser_switch_stream_url: invalid url");
    return -1;
  }
  std::string target(given);
  if (target.back() == '=') target += device_number();
  if (target.size() > kMaxActiveUrl) target.resize(kMaxActiveUrl);
  if (!keep_prefix) {
    std::lock_guard<std::mutex> lock(s_video_url_mutex);
    s_video_url = std::string(given);
  }
  my_zlog_info("browser_switch_stream_url: kill old chromium, launch %s", target.c_str());
  browser_begin_external_switch();

  const std::string user = browser_user();
  const command_options quiet{.timeout_ms = 10000, .capture = false};
  int round = 1;
  for (; round <= kKillRounds; ++round) {
    if (!is_browser_running()) break;
    const std::string sig = round <= kKillTermRounds ? "-TERM" : "-9";
    command_run({"pkill", sig, "-f", "chromium-browser --use-fake-ui"}, quiet);
    command_run({"pkill", sig, "-f", "chromium-browser.*http"}, quiet);
    command_run(
        {"su", "-", user, "-c",
         "pkill " + sig + " -f 'chromium-browser --use-fake-ui'; pkill " + sig + " chromium"},
        quiet);
    sleep_ms(kKillRoundMs);
  }
  if (round > kKillRounds && is_browser_running()) {
    my_zlog_warn("browser_switch_stream_url: old chromium may still be exiting, continue launch");
  }

  sleep_ms(1000);
  int rc = 0;
  {
    std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
    rc = launch_locked(target);
    s_browser_external_switch = 0;
    if (rc != 0) s_browser_retry_after = now_ms() + kRetryDelayMs;
  }
  if (rc != 0) return -1;
  copy_out(target, opened, opened_size);
  my_zlog_info("browser_switch_stream_url: ok %s", target.c_str());
  return 0;
}

}  // namespace

int browser_switch_stream_url(const char* url, char* opened, std::size_t opened_size) {
  return switch_stream_url(url, opened, opened_size, false);
}

int browser_reopen_stream_url(const char* url, char* opened, std::size_t opened_size) {
  return switch_stream_url(url, opened, opened_size, true);
}

bool browser_refresh_cooldown_take(long long* previous) {
  // Checked and taken in one step, so two requests at the same moment
  // cannot both start a refresh.
  std::lock_guard<std::mutex> lock(s_refresh_cool_mutex);
  const long long now = now_ms();
  if (now < s_refresh_next_allowed) return false;
  if (previous != nullptr) *previous = s_refresh_next_allowed;
  s_refresh_next_allowed = now + kRefreshCooldownMs;
  return true;
}

void browser_refresh_cooldown_give_back(long long previous) {
  std::lock_guard<std::mutex> lock(s_refresh_cool_mutex);
  s_refresh_next_allowed = previous;
}

int browser_refresh_cooldown_s() {
  return kRefreshCooldownS;
}

void browser_refresh_page() {
  long long previous = 0;
  if (!browser_refresh_cooldown_take(&previous)) return;
  // A request that is not handed on does not start the cooldown.
  auto give_back = [&] { browser_refresh_cooldown_give_back(previous); };
  thread_pool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_refresh_pool_mutex);
    if (s_refresh_pool == nullptr) s_refresh_pool = thread_pool_init(1, 1, "refresh_cam");
    pool = s_refresh_pool;
    if (pool == nullptr) {
      const int err = errno;
      give_back();
      my_zlog_error("refresh_cam outcome=FAIL reason=thread_pool_init errno=%s (未执行刷新)",
                    std::strerror(err));
      return;
    }
  }
  if (thread_pool_add_task(pool, refresh_cam_worker_task, nullptr) != 0) {
    const int err = errno;
    give_back();
    my_zlog_error("refresh_cam outcome=FAIL reason=thread_pool_add_task errno=%s (未执行刷新)",
                  std::strerror(err));
    return;
  }
  my_zlog_info(
      "refresh_cam outcome=PENDING (async submitted, mqtt thread not blocked, cooldown=%ds)",
      kRefreshCooldownS);
}

void run_chromium_cam_loop() {
  // pkill also reports failure when no browser was running, so this warning does not stop the loop
  // from starting.
  if (command_run({"pkill", "chromium"}, {.timeout_ms = 10000, .capture = false}).status != 0) {
    my_zlog_warn("system error,chromium is close");
  }
  sleep_ms(5000);
  for (;;) {
    sleep_ms(kSuperviseMs);
    // The walk over processes comes last, so it is skipped while a switch or a retry delay holds
    // restarts off. After a failed launch that delay, not the 200 ms poll, sets the pace.
    if (s_webrtc_index == 1 && browser_auto_restart_allowed() && !is_browser_running()) {
      my_zlog_info("open cam (Chromium fallback)");
      opencamsh();
    }
  }
}

void browser_reset_state() {
  // Taken before the statistics lock, in the same order as the worker. A refresh that is queued
  // but not yet started waits here and runs after the reset.
  std::lock_guard<std::mutex> run(s_refresh_run_mutex);
  {
    std::lock_guard<std::mutex> lock(s_browser_ops_mutex);
    s_browser_external_switch = 0;
    s_browser_retry_after = 0;
  }
  // These two counters have no lock, so the reset must not run while the stream thread is
  // launching.
  s_open_cam_enter_count = 0;
  s_open_cam_fail_streak = 0;
  {
    std::lock_guard<std::mutex> lock(s_active_url_mutex);
    s_active_stream_url.clear();
  }
  {
    std::lock_guard<std::mutex> lock(s_video_url_mutex);
    // The next browser_video_url() call copies the cloud's address again.
    s_video_url.reset();
  }
  {
    std::lock_guard<std::mutex> lock(s_refresh_cool_mutex);
    s_refresh_next_allowed = 0;
  }
  {
    std::lock_guard<std::mutex> lock(s_refresh_stat_mutex);
    s_refresh_cam_enter_count = 0;
    s_refresh_cam_fail_count = 0;
  }
  s_last_browser_pid = 0;
}
