// Hardware self-check, browser control and the log transfer.
#include "network/device_diag.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "browser/browser_open.h"
#include "network/wifi_config_agent.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"
#include "runtime/mylog.h"

namespace {

constexpr int kAcceptTimeoutMs = 30000;
// A client that stops reading, or stops asking, is dropped after this long,
// so the transfer port cannot be held for ever.
constexpr int kClientIdleMs = 30000;
// A client that keeps asking for names that are refused is not looking for
// the offered logs: its connection is closed after this many.
constexpr int kRefusedNamesMax = 5;
// Refused-name lines in the log: at most this many per window.
constexpr int kRefusedLinesPerWindow = 10;
constexpr long long kRefusedLinesWindowMs = 60000;
// A requested name counts as complete at this many bytes even without a newline, which bounds the
// memory one request can use.
constexpr std::size_t kNameMax = 129;
// Counts files that match the log name pattern, not directory entries.
constexpr std::size_t kMaxExamined = 32;
constexpr std::size_t kOffered = 2;

cjson_ptr reply_of(const char* cmd) {
  cjson_ptr r(cJSON_CreateObject());
  if (r) cJSON_AddStringToObject(r.get(), "cmd", cmd);
  return r;
}

// cJSON's add functions accept a null object and do nothing, so a failed allocation leaves the
// item out instead of crashing.
void add_item(cJSON* reply, const char* key, bool detected, const std::string& name,
              const std::string& message) {
  cJSON* o = cJSON_AddObjectToObject(reply, key);
  cJSON_AddBoolToObject(o, "detected", detected);
  cJSON_AddStringToObject(o, "name", name.c_str());
  cJSON_AddStringToObject(o, "message", message.c_str());
}

struct check_item {
  bool detected = false;
  std::string name;
  std::string message;
};

// Accepts "video" followed by digits only: "video0" passes, "video" is too short and "video-dec0"
// fails.
bool is_camera_name(const std::string& n) {
  if (n.rfind("video", 0) != 0 || n.size() < 6) return false;
  if (n.find("dec0") != std::string::npos || n.find("enc0") != std::string::npos) return false;
  return std::all_of(n.begin() + 5, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

check_item check_camera() {
  const std::string dev = path_in_root("/dev");
  DIR* d = ::opendir(dev.c_str());
  if (d == nullptr) return {false, "未知", "无法打开 /dev"};
  check_item item{false, "未检测到", "无可用 /dev/video* 设备"};
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (!is_camera_name(n)) continue;
    // Opening read-write shows that the node is usable and not merely present; a node that cannot
    // be opened is skipped and the search goes on. The descriptor is closed at once, so the camera
    // is not kept busy.
    const int fd = ::open((dev + "/" + n).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    ::close(fd);
    // The name is fixed text. The message gives the plain /dev path, without the root prefix used
    // for opening.
    item = {true, "USB Camera", "/dev/" + n};
    break;
  }
  ::closedir(d);
  return item;
}

// The first line of `tool -l` that contains "card" and one of `needles`, from
// "card" on.
check_item check_sound(const char* tool, const std::vector<const char*>& needles,
                       const char* found_name, const char* missing_message) {
  const command_result r = command_run_shell(std::string(tool) + " -l 2>/dev/null");
  // A shell exits with 127 when the command does not exist, which is reported as "tool
  // unavailable" and not as "no device". Other exit codes fall through to the output scan.
  if (r.status < 0 || r.status == 127) {
    return {false, "未知", std::string(tool) + " 不可用"};
  }
  std::size_t start = 0;
  while (start < r.output.size()) {
    std::size_t end = r.output.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves past the size
    // and the loop stops.
    if (end == std::string::npos) end = r.output.size();
    const std::string line = r.output.substr(start, end - start);
    start = end + 1;
    const std::size_t card = line.find("card");
    if (card == std::string::npos) continue;
    // Case-sensitive, and one needle is enough: for the microphone, "card 1: X, device 0: USB
    // Audio" matches, while a line without "USB Audio" is passed over.
    if (std::none_of(needles.begin(), needles.end(),
                     [&](const char* n) { return line.find(n) != std::string::npos; })) {
      continue;
    }
    std::string message = line.substr(card);
    if (!message.empty() && message.back() == '\r') message.pop_back();
    if (message.size() > 127) message.resize(127);
    return {true, found_name, message};
  }
  return {false, "未检测到", missing_message};
}

// ---- Log transfer ----

struct log_file {
  std::string name;
  long long size = 0;
  long long mtime = 0;
};

std::vector<log_file> diag_find_recent_logs(bool& dir_ok) {
  std::vector<log_file> found;
  const std::string dir = path_in_root(kDiagLogDir);
  DIR* d = ::opendir(dir.c_str());
  dir_ok = d != nullptr;
  if (d == nullptr) {
    my_zlog_error("设备调试: 无法打开日志目录 %s", dir.c_str());
    return found;
  }
  while (const dirent* e = ::readdir(d)) {
    if (found.size() >= kMaxExamined) break;
    const std::string n = e->d_name;
    if (n.rfind("log_", 0) != 0 || n.find(".log") == std::string::npos) continue;
    struct stat st {};
    // Only regular files can be sent.
    if (::stat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({n, static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtime)});
  }
  ::closedir(d);
  std::stable_sort(found.begin(), found.end(),
                   [](const log_file& a, const log_file& b) { return a.mtime > b.mtime; });
  if (found.size() > kOffered) found.resize(kOffered);
  return found;
}

bool password_matches(const char* given) {
  const std::string expected = settings_string("network", "log_password");
  // No password set: nobody may fetch the logs.
  if (given == nullptr || expected.empty()) return false;
  // Digests of equal length, compared in constant time: neither the content
  // nor the length of the password shows in the time taken.
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given), std::strlen(given), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// The slash is not among the permitted characters, so a name cannot leave the log directory once
// it is joined to the path. Any ".." is refused too, even inside a name such as "a..b".
bool name_permitted(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  if (name.find("..") != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Whether a refused-name line may be written now; the lines held back are
// counted and reported with the first line of the next window.
std::mutex s_refused_log_mutex;
long long s_refused_log_window = 0;
int s_refused_log_count = 0;
int s_refused_log_held = 0;

bool refused_line_allowed() {
  std::lock_guard<std::mutex> lock(s_refused_log_mutex);
  const long long now = clock_mono_ms();
  if (s_refused_log_count == 0 || now - s_refused_log_window >= kRefusedLinesWindowMs) {
    if (s_refused_log_held > 0) {
      my_zlog_warn("设备调试: 另有 %d 次文件名请求被拒绝 (未逐条记录)", s_refused_log_held);
    }
    s_refused_log_window = now;
    s_refused_log_count = 0;
    s_refused_log_held = 0;
  }
  if (s_refused_log_count >= kRefusedLinesPerWindow) {
    ++s_refused_log_held;
    return false;
  }
  ++s_refused_log_count;
  return true;
}

// One client connection (non-blocking) served until a deadline: every wait
// is bounded by the idle limit and by what is left of the whole transfer.
struct log_client {
  int fd = -1;
  long long deadline_ms = 0;
  std::string in;  // received, not yet taken
  std::size_t at = 0;

  // Milliseconds a wait may take now; 0 when the transfer is out of time.
  int wait_ms() const {
    const long long left = deadline_ms - clock_mono_ms();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, kClientIdleMs));
  }
  bool wait(short events) const {
    for (;;) {
      const int ms = wait_ms();
      if (ms <= 0) return false;
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      return r == 1;
    }
  }
  // The next byte from the client; false when it closed, failed, idled or
  // ran out of time.
  bool next(char& c) {
    while (at >= in.size()) {
      in.assign(4096, '\0');
      at = 0;
      const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
      if (n > 0) {
        in.resize(static_cast<std::size_t>(n));
        continue;
      }
      in.clear();
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN)) return false;
    }
    c = in[at++];
    return true;
  }
};

bool send_all(log_client& client, const char* data, std::size_t len) {
  while (len > 0) {
    if (client.wait_ms() <= 0) return false;
    const ssize_t n = ::send(client.fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!client.wait(POLLOUT)) return false;
      continue;
    }
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_size(log_client& fd, std::uint64_t size) {
  unsigned char be[8];
  for (int i = 7; i >= 0; --i) {
    be[i] = static_cast<unsigned char>(size & 0xff);
    size >>= 8;
  }
  return send_all(fd, reinterpret_cast<const char*>(be), sizeof be);
}

enum class sent { file, refused, gone };

// Sends one requested file: its size now, then exactly that many bytes; a
// refused name gets a size of 0.
sent send_log_file(log_client& client, const std::string& name) {
  if (!name_permitted(name)) {
    if (refused_line_allowed()) my_zlog_error("设备调试: 非法文件名请求 '%s'", name.c_str());
    return send_size(client, 0) ? sent::refused : sent::gone;
  }
  const std::string path = path_in_root(kDiagLogDir) + "/" + name;
  // Without blocking: a FIFO or a device node must not hold the thread in
  // open(); only regular files are served.
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (refused_line_allowed()) my_zlog_error("设备调试: 日志文件不存在 %s", path.c_str());
    return send_size(client, 0) ? sent::refused : sent::gone;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  bool ok = send_size(client, size);
  std::uint64_t left = size;
  char chunk[4096];
  while (ok && left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof chunk));
    ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank under us: zeros keep the announced length, so the
      // client's framing of the next file stays right.
      std::memset(chunk, 0, want);
      n = static_cast<ssize_t>(want);
    }
    ok = send_all(client, chunk, static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  if (!ok) return sent::gone;
  my_zlog_info("设备调试: 已发送日志 %s (%ld bytes)", name.c_str(), static_cast<long>(size));
  return sent::file;
}

// Serves the log transfer to the host that asked for it (`requester`): a
// connection from any other address is closed at once and the wait goes on,
// within the same 30 s.
void diag_log_tcp_thread(unique_fd listener, in_addr requester) {
  pthread_setname_np(pthread_self(), "diag_log_tcp");
  const int port = static_cast<int>(settings_int("network", "log_port"));
  my_zlog_info("设备调试: TCP 等待连接 port=%d", port);
  const long long accept_deadline = clock_mono_ms() + kAcceptTimeoutMs;
  unique_fd client;
  int strangers = 0;
  for (;;) {
    const long long left = accept_deadline - clock_mono_ms();
    if (left <= 0) break;
    pollfd p{listener.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) break;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    unique_fd fd(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) continue;
    if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == requester.s_addr) {
      client = std::move(fd);
      break;
    }
    fd.reset();
    if (strangers++ == 0) {
      char text[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      my_zlog_warn("设备调试: 拒绝非请求方的 TCP 连接 %s", text);
    }
  }
  if (strangers > 1) my_zlog_warn("设备调试: 共拒绝 %d 个非请求方的 TCP 连接", strangers);
  if (!client) {
    my_zlog_error("设备调试: TCP accept 超时或失败");
    return;
  }
  my_zlog_info("设备调试: TCP 客户端已连接，开始传输");
  log_client c;
  c.fd = client.get();
  c.deadline_ms = clock_mono_ms() +
                  std::max<long long>(1, settings_int("network", "log_transfer_max_s")) * 1000;
  int refused = 0;
  bool open = true;
  while (open) {
    std::string name;
    bool complete = false;
    while (!complete) {
      char ch;
      if (!c.next(ch)) {
        open = false;
        break;
      }
      if (ch == '\n') {
        complete = true;
      } else {
        name += ch;
        if (name.size() >= kNameMax) complete = true;
      }
    }
    if (!open) break;
    if (!name.empty() && name.back() == '\r') name.pop_back();
    const sent result = send_log_file(c, name);
    if (result == sent::gone) break;
    if (result == sent::refused && ++refused >= kRefusedNamesMax) break;
  }
  if (c.wait_ms() <= 0) my_zlog_warn("设备调试: TCP 日志传输超时，连接已关闭");
  client.reset();
  listener.reset();
  my_zlog_info("设备调试: TCP 日志传输完成");
}

// Refusals use port 0, an empty list and a message; a successful offer passes a null message and
// the field is left out.
void reply_log_fetch(const sockaddr_in& to, int port, const std::vector<log_file>& files,
                     const char* message) {
  cjson_ptr r = reply_of("log_fetch_ready");
  if (!r) return;
  cJSON_AddNumberToObject(r.get(), "tcpPort", port);
  cJSON* list = cJSON_AddArrayToObject(r.get(), "files");
  for (const log_file& f : files) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "name", f.name.c_str());
    cJSON_AddNumberToObject(o, "size", static_cast<double>(f.size));
    cJSON_AddItemToArray(list, o);
  }
  if (message != nullptr) cJSON_AddStringToObject(r.get(), "message", message);
  wifi_config_agent_reply(to, r.get());
}

}  // namespace

void device_diag_handle_check(const sockaddr_in& to) {
  const check_item cam = check_camera();
  const check_item mic = check_sound("arecord", {"USB Audio"}, "USB Audio", "无 USB Audio 设备");
  const check_item spk = check_sound("aplay", {"rk809", "analog", "hdmi", "USB Audio"},
                                     "Audio Device", "无音频输出设备");
  // Read once, so the browser item, the URL field and the log line agree even if the browser stops
  // meanwhile.
  const bool running = is_browser_running();
  std::string url;
  if (running) {
    char buf[512] = {0};
    int r = 0;
    browser_get_stream_url_info(buf, sizeof buf, &r);
    url = buf;
  }
  cjson_ptr reply = reply_of("device_check_response");
  if (reply) {
    add_item(reply.get(), "camera", cam.detected, cam.name, cam.message);
    add_item(reply.get(), "mic", mic.detected, mic.name, mic.message);
    add_item(reply.get(), "speaker", spk.detected, spk.name, spk.message);
    add_item(reply.get(), "browser", running, running ? "Chromium" : "未运行",
             running ? "running" : "chromium 进程不存在");
    if (running && !url.empty()) cJSON_AddStringToObject(reply.get(), "browserUrl", url.c_str());
    wifi_config_agent_reply(to, reply.get());
  }
  my_zlog_info("设备调试: 自检完成 cam=%d mic=%d spk=%d brw=%d", cam.detected ? 1 : 0,
               mic.detected ? 1 : 0, spk.detected ? 1 : 0, running ? 1 : 0);
}

void device_diag_handle_browser_ctrl(const sockaddr_in& to, const char* operation) {
  const std::string op = operation != nullptr ? operation : "";
  bool success = false;
  const char* message = "";
  const char* cmd = op == "reopen" ? "browser_reopen_result" : "browser_refresh_result";
  if (op == "refresh") {
    if (is_browser_running()) {
      browser_refresh_page();
      success = true;
      message = "浏览器已刷新";
    } else {
      message = "刷新失败，浏览器未运行";
    }
  } else {
    char url[512] = {0};
    int running = 0;
    browser_get_stream_url_info(url, sizeof url, &running);
    if (running != 0 && url[0] != '\0') {
      browser_begin_external_switch();
      command_run_shell("pkill -f chromium-browser 2>/dev/null");
      delay_ms(800);
      char opened[512] = {0};
      // The address open ends in the device number already: it must not
      // become the prefix that later launches append the number to.
      const int rc = browser_reopen_stream_url(url, opened, sizeof opened);
      browser_end_external_switch();
      success = rc == 0;
      message = success ? "浏览器已重新打开" : "重开失败，URL 无效";
    } else {
      message = "重开失败，浏览器未运行或无 URL";
    }
  }
  if (cjson_ptr r = reply_of(cmd)) {
    cJSON_AddBoolToObject(r.get(), "success", success);
    cJSON_AddStringToObject(r.get(), "message", message);
    wifi_config_agent_reply(to, r.get());
  }
  my_zlog_info("设备调试: 浏览器控制 op=%s success=%d", op.c_str(), success ? 1 : 0);
}

void device_diag_handle_log_fetch(const sockaddr_in& to, const cJSON* request) {
  const cJSON* pw = cJSON_GetObjectItemCaseSensitive(request, "password");
  if (!password_matches(cJSON_IsString(pw) ? pw->valuestring : nullptr)) {
    reply_log_fetch(to, 0, {}, "密码错误");
    my_zlog_warn("设备调试: log_fetch 密码错误");
    return;
  }
  bool dir_ok = true;
  std::vector<log_file> files = diag_find_recent_logs(dir_ok);
  if (files.empty()) {
    reply_log_fetch(to, 0, {}, "设备无日志文件");
    my_zlog_warn("设备调试: 无日志文件可发送");
    return;
  }
  const int port = static_cast<int>(settings_int("network", "log_port"));
  unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) {
    my_zlog_error("设备调试: TCP socket 创建失败");
    return;
  }
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    my_zlog_error("设备调试: TCP bind %d 失败", port);
    return;
  }
  if (::listen(listener.get(), 1) != 0) {
    my_zlog_error("设备调试: TCP listen 失败");
    return;
  }
  my_zlog_info("设备调试: TCP 已 listen port=%d，准备回 log_fetch_ready", port);
  reply_log_fetch(to, port, files, nullptr);
  const int count = static_cast<int>(files.size());
  try {
    std::thread(diag_log_tcp_thread, std::move(listener), to.sin_addr).detach();
  } catch (const std::system_error&) {
    my_zlog_error("设备调试: TCP 线程创建失败");
    return;
  }
  my_zlog_info("设备调试: log_fetch 已启动 TCP %d，共 %d 个日志", port, count);
}
