// The local UDP configuration agent: one thread, one socket, one request at a
// time in arrival order.
#include "network/wifi_config_agent.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "identity/device_identity.h"
#include "network/device_diag.h"
#include "network/device_wifi_manager.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"
#include "runtime/mylog.h"

namespace {

// The kernel cuts a longer datagram to this size and discards the rest, so an oversized request
// reaches the JSON parser incomplete.
constexpr std::size_t kDatagramMax = 2047;
// Stands for "no number": agent_device_number passes over a topic number equal to it, and returns
// it itself when neither source has a number.
constexpr const char* kNoNumber = "00000000000000";
constexpr const char* kFallbackName = "香橙派";

// Guards the socket descriptor, the backlog and the drop counters. It is not recursive:
// wifi_config_agent_reply and wifi_config_agent_rebind_socket lock it themselves, so neither may
// be called while it is held.
std::mutex s_wifi_config_sock_mutex;
// -1 while there is no socket. Replies are then dropped and the agent thread tries to bind again.
int s_wifi_config_sock = -1;
// The agent loop runs while this is 1. It goes back to 0 only when the thread could not be
// created, which lets a later start try again.
std::atomic<int> s_wifi_config_running{0};
std::thread s_wifi_config_thread;

// Datagrams that reached a socket just before it was replaced: served before
// anything else, so a replacement loses no request. Bounded: a flood of
// requests that each replace the socket would otherwise pile up here without
// end, and everything piled up is served before any new request.
struct pending_datagram {
  // The sender's address is kept with the data, so that a request served from the backlog is still
  // answered to the phone that sent it.
  sockaddr_in from{};
  std::string data;
};
constexpr std::size_t kPendingMax = 32;
std::deque<pending_datagram> s_pending;
// Requests dropped (the oldest) because the backlog was full, not yet reported, and when
// the last report went out (reports at most every kDropReportMs).
constexpr long long kDropReportMs = 10000;
// Counts since the last report; report_drops sets it back to zero.
unsigned long s_dropped = 0;
// On the monotonic clock; 0 means that no report has gone out yet, so the first drop is reported
// without waiting.
long long s_dropped_reported_ms = 0;

// Caller holds the socket mutex.
void report_drops() {
  if (s_dropped == 0) return;
  const long long now = clock_mono_ms();
  // After a report at 50000 ms, drops at 52000 ms are only counted. They appear in the report of
  // the first drain at or after 60000 ms, since drain_and_close is the only caller.
  if (s_dropped_reported_ms != 0 && now - s_dropped_reported_ms < kDropReportMs) return;
  my_zlog_warn("WiFi配置助手: 请求积压，已丢弃 %lu 个请求", s_dropped);
  s_dropped = 0;
  s_dropped_reported_ms = now;
}

// The code is compared with the four characters that follow the two-character prefix of a device
// number.
struct device_type_name {
  const char* code;
  const char* name;
};

// Every model code except 0201 (which has no product of its own).
constexpr device_type_name s_device_type_table[] = {
    {"0101", "大车"},     {"0102", "小车"},     {"0103", "挖掘机"},   {"0104", "推土机"},
    {"0105", "底盘车"},   {"0106", "越野车"},   {"0107", "赛车"},     {"0202", "坦克"},
    {"0203", "水弹坦克"}, {"0204", "炮塔坦克"}, {"0206", "履带坦克"}, {"0207", "重型坦克"},
    {"0301", "船"},       {"0302", "快艇"},     {"0401", "云台"},     {"0403", "定位标签"},
    {"0404", "云台"},     {"0405", "转台"},     {"0406", "炮台"},     {"0501", "机器狗"},
    {"0502", "机械臂"},
};

int udp_port() {
  return static_cast<int>(settings_int("network", "udp_port"));
}

// Cuts to `max` bytes first and then at the first CR or LF, so the result is one line: "ABC\r\nD"
// with a max of 31 gives "ABC".
std::string cut_line(const std::string& s, std::size_t max) {
  std::string out = s.substr(0, std::min(max, s.size()));
  const std::size_t eol = out.find_first_of("\r\n");
  if (eol != std::string::npos) out.resize(eol);
  return out;
}

struct device_no_parts {
  std::string prefix, type, tail;
};

// Splits "12010345671234" into prefix "12", type "0103" and tail "1234"; the four characters
// "4567" before the tail are not used. A longer number is cut to 14 characters, a shorter one is
// refused and leaves `parts` as it was.
bool parse_device_no_parts(const std::string& number, device_no_parts& parts) {
  const std::string n = cut_line(number, 14);
  if (n.size() != 14) return false;
  parts.prefix = n.substr(0, 2);
  parts.type = n.substr(2, 4);
  parts.tail = n.substr(10, 4);
  return true;
}

// Does not return null: an unknown code gets the fallback name. The pointers refer to string
// literals and stay valid for the life of the process.
const char* type_display_name(const std::string& code) {
  for (const device_type_name& row : s_device_type_table) {
    if (code == row.code) return row.name;
  }
  return kFallbackName;
}

// Prefers the number from the MQTT topic, then the device id, then the placeholder. It is worked
// out anew on each call, so a discover reply can carry a newer number than the one logged at
// thread start.
std::string agent_device_number() {
  std::string n;
  const char* topic = mqtt_topic_pure_number();
  if (topic != nullptr && *topic != '\0' && std::strcmp(topic, kNoNumber) != 0) {
    n = topic;
  } else if (const char* id = device_id_function(); id != nullptr && *id != '\0') {
    n = id;
  } else {
    n = kNoNumber;
  }
  return cut_line(n, 31);
}

int wifi_config_bind_new_socket();

// Moves what waits on `old` to the pending queue and closes it.
void drain_and_close(unique_fd old) {
  char buf[kDatagramMax];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT makes the call fail once the queue is empty, and that failure ends the loop. A
    // blocking call would hang here with the socket mutex held.
    const ssize_t n = ::recvfrom(old.get(), buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    // The oldest give way: what came last (a phone's request after a
    // flood) is what must still be answered.
    if (s_pending.size() >= kPendingMax) {
      // With 32 requests queued and three more waiting on the old socket, the three oldest are
      // dropped and the counter grows by three.
      s_pending.pop_front();
      ++s_dropped;
    }
    s_pending.push_back({from, std::string(buf, static_cast<std::size_t>(n))});
  }
  old.reset();
  report_drops();
}

// Binds a new socket in place of the current one. The new one is bound while
// the old one still is (both with SO_REUSEADDR, and the kernel gives new
// datagrams to the newest), then the old one's queue is taken over, so no
// request is lost in between. On failure the old socket is closed all the
// same and the socket is -1. Caller holds the socket mutex.
int wifi_config_bind_socket() {
  // Ownership moves out of the static before anything can fail. It therefore holds -1 unless
  // wifi_config_bind_new_socket stores a new descriptor.
  unique_fd old(s_wifi_config_sock);
  s_wifi_config_sock = -1;
  const int rc = wifi_config_bind_new_socket();
  // Has to follow the bind: draining first would leave a gap in which requests still arrive on the
  // old socket and are lost with it. On the first start there is no old socket to drain.
  if (old) drain_and_close(std::move(old));
  return rc;
}

int wifi_config_bind_new_socket() {
  // Close-on-exec keeps the descriptor out of the programs this process starts; one that inherited
  // it would hold the port after the agent closed its own copy.
  unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    my_zlog_error("WiFi配置助手: 创建 socket 失败: %s", std::strerror(errno));
    return -1;
  }
  const int one = 1;
  // Needed when a socket is replaced, because the old one still holds the port at the next bind. A
  // failure is only logged, since a first bind can work without the option.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    my_zlog_warn("WiFi配置助手: SO_REUSEADDR 设置失败");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(udp_port()));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    my_zlog_error("WiFi配置助手: 绑定端口 %d 失败: %s", udp_port(), std::strerror(errno));
    return -1;
  }
  // Only a bound socket is published. On the earlier returns `fd` still owns the descriptor and
  // closes it.
  s_wifi_config_sock = fd.release();
  return 0;
}

// Best effort: a missing ufw, an inactive firewall or a refused rule does not stop the start. At
// worst the log says that the app may not find the device.
void ensure_firewall_udp_port() {
  if (!command_found("ufw")) return;
  const command_result st = command_run_shell("ufw status 2>/dev/null");
  // The text "Status: inactive" does not contain "Status: active", so an inactive firewall ends
  // here as well.
  if (st.output.find("Status: active") == std::string::npos) return;
  const int port = udp_port();
  const std::string check = "ufw status 2>/dev/null | grep -q '" + std::to_string(port) + "/udp'";
  if (command_run_shell(check).status == 0) return;
  my_zlog_info("WiFi配置助手: UDP %d 未放行，正在执行 ufw allow ...", port);
  const int rc =
      command_run_shell("ufw allow " + std::to_string(port) + "/udp >/dev/null 2>&1").status;
  // The exit status of the command is not enough; the rule must also show up in a second look at
  // the status.
  if (rc == 0 && command_run_shell(check).status == 0) {
    my_zlog_info("WiFi配置助手: UDP %d 放行成功", port);
  } else {
    my_zlog_warn("WiFi配置助手: UDP %d 自动放行失败，App 可能无法发现设备", port);
  }
}

// Null when the member is missing or not a string; an empty string is returned as it is. The
// pointer belongs to `obj` and is valid only as long as that object lives.
const char* string_member(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// A non-empty string member, or null.
const char* text_member(const cJSON* obj, const char* name) {
  const char* s = string_member(obj, name);
  return s != nullptr && *s != '\0' ? s : nullptr;
}

// Null when the object could not be created; the handlers then send nothing.
cjson_ptr reply_of(const char* cmd) {
  cjson_ptr r(cJSON_CreateObject());
  if (r) cJSON_AddStringToObject(r.get(), "cmd", cmd);
  return r;
}

void send_result(const sockaddr_in& to, const char* cmd, bool success, const std::string& message) {
  cjson_ptr r = reply_of(cmd);
  if (!r) return;
  cJSON_AddBoolToObject(r.get(), "success", success);
  cJSON_AddStringToObject(r.get(), "message", message.c_str());
  wifi_config_agent_reply(to, r.get());
}

void handle_discover(const sockaddr_in& to) {
  // Id and name come from one reading of the number, so they agree within a reply.
  const std::string number = agent_device_number();
  cjson_ptr r = reply_of("discover_response");
  if (!r) return;
  cJSON_AddStringToObject(r.get(), "deviceId", number.c_str());
  cJSON_AddStringToObject(r.get(), "name", generate_device_name(number).c_str());
  wifi_config_agent_reply(to, r.get());
}

void handle_config(const sockaddr_in& to, const cJSON* req) {
  const char* ssid = text_member(req, "ssid");
  if (ssid == nullptr) {
    send_result(to, "config_result", false, "缺少有效的 ssid 字段");
    return;
  }
  // Read with string_member so that an empty password passes. A missing one counts as empty too,
  // as for an open network.
  const char* pw = string_member(req, "password");
  const std::string password = pw != nullptr ? pw : "";
  const char* act = text_member(req, "action");
  const std::string action = act != nullptr ? act : "connect";
  my_zlog_info("WiFi配置助手: 收到配网请求 SSID=%s action=%s", ssid, action.c_str());

  // The acknowledgement goes out before the network is touched, because a connect can cut the
  // phone off from this device.
  if (cjson_ptr ack = reply_of("config_ack")) {
    cJSON_AddBoolToObject(ack.get(), "accepted", true);
    cJSON_AddStringToObject(ack.get(), "action", action.c_str());
    cJSON_AddStringToObject(
        ack.get(), "message",
        action == "connect" ? "已收到配置，即将切换 WiFi" : "已收到配置，即将保存");
    wifi_config_agent_reply(to, ack.get());
  }
  if (action == "save") {
    const bool ok = orange_pi_save_wifi(ssid, password.c_str()) == 0;
    const char* message = ok ? "WiFi 配置已保存" : "WiFi 保存失败";
    my_zlog_info("WiFi配置助手: 配网结果 success=%d, message=%s", ok ? 1 : 0, message);
    send_result(to, "config_result", ok, message);
    return;
  }
  // Connecting takes null for "no password", whereas the save branch hands over the empty string.
  const bool ok = orange_pi_connect_wifi(ssid, password.empty() ? nullptr : password.c_str()) == 0;
  my_zlog_info("WiFi配置助手: connect 已执行 success=%d (不回 config_result)", ok ? 1 : 0);
}

void handle_wifi_list(const sockaddr_in& to) {
  cjson_ptr r = reply_of("wifi_list_response");
  if (!r) return;
  cjson_ptr list = app_wifi_list_query();
  // The reply object takes over the list. A failed query becomes an empty array, so the app finds
  // a "list" member either way.
  cJSON_AddItemToObject(r.get(), "list", list ? list.release() : cJSON_CreateArray());
  wifi_config_agent_reply(to, r.get());
  my_zlog_info("WiFi配置助手: 应答 wifi_list_query");
}

void handle_wifi_switch(const sockaddr_in& to, const cJSON* req) {
  const char* ssid = text_member(req, "ssid");
  if (ssid == nullptr) {
    send_result(to, "wifi_switch_result", false, "缺少有效的 ssid 字段");
    return;
  }
  my_zlog_info("WiFi配置助手: 收到 wifi_switch SSID=%s", ssid);
  // Checked before the answer, because success is reported ahead of the switch and cannot be taken
  // back afterwards.
  if (app_wifi_check_saved(ssid) != 0) {
    send_result(to, "wifi_switch_result", false, std::string("未找到已保存的 WiFi：") + ssid);
    return;
  }
  // The phone usually loses this network with the switch, so the answer
  // goes out first.
  send_result(to, "wifi_switch_result", true, std::string("WiFi 切换成功，正在连接 ") + ssid);
  // Too late for the phone to hear about it; a failure here reaches only the log.
  const int rc = app_wifi_switch(ssid);
  if (rc != 0) {
    my_zlog_error("WiFi配置助手: wifi_switch 实际切换失败 SSID=%s rc=%d", ssid, rc);
  } else {
    my_zlog_info("WiFi配置助手: wifi_switch 已发起切换 SSID=%s", ssid);
  }
}

void handle_wifi_delete(const sockaddr_in& to, const cJSON* req) {
  const char* ssid = text_member(req, "ssid");
  if (ssid == nullptr) {
    send_result(to, "wifi_delete_result", false, "缺少有效的 ssid 字段");
    return;
  }
  my_zlog_info("WiFi配置助手: 收到 wifi_delete SSID=%s", ssid);
  // 0 is deleted and -2 is a protected network; other values are reported as not found or in use.
  const int rc = app_wifi_delete(ssid);
  std::string message = rc == 0    ? "已删除 WiFi："
                        : rc == -2 ? "受保护的 WiFi 不可删除："
                                   : "未找到或正在使用的 WiFi：";
  message += ssid;
  if (message.size() > 255) message.resize(255);
  send_result(to, "wifi_delete_result", rc == 0, message);
}

// Must run without the socket mutex, since the handlers reply and may rebind. Text that does not
// parse, a missing "cmd" and an unknown command get no reply.
void handle_request(const sockaddr_in& from, const char* data, std::size_t len) {
  cjson_ptr req = json_parse(data, len);
  if (!req) {
    my_zlog_warn("WiFi配置助手: JSON 解析失败");
    return;
  }
  const char* c = string_member(req.get(), "cmd");
  if (c == nullptr) return;
  const std::string cmd = c;
  // The rebind comes before the handler, so the answer leaves from the new socket. Requests
  // waiting on the old one move to the backlog and are served next.
  if (cmd == "stream_mode_query" || cmd == "stream_url_update" || cmd == "stream_url_query") {
    wifi_config_agent_rebind_socket();
  }
  if (cmd == "discover") {
    handle_discover(from);
  } else if (cmd == "config") {
    handle_config(from, req.get());
  } else if (cmd == "stream_mode_query") {
    stream_debug_handle_mode_query(from);
  } else if (cmd == "stream_url_update") {
    stream_debug_handle_url_update(from, req.get());
  } else if (cmd == "stream_url_query") {
    stream_debug_handle_url_query(from);
  } else if (cmd == "wifi_list_query") {
    handle_wifi_list(from);
  } else if (cmd == "wifi_switch") {
    handle_wifi_switch(from, req.get());
  } else if (cmd == "wifi_delete") {
    handle_wifi_delete(from, req.get());
  } else if (cmd == "device_check") {
    device_diag_handle_check(from);
  } else if (cmd == "browser_refresh") {
    device_diag_handle_browser_ctrl(from, "refresh");
  } else if (cmd == "browser_reopen") {
    device_diag_handle_browser_ctrl(from, "reopen");
  } else if (cmd == "log_fetch") {
    device_diag_handle_log_fetch(from, req.get());
  }
}

void wifi_config_agent_thread() {
  // Linux allows thread names of at most 15 characters; this one has 14.
  pthread_setname_np(pthread_self(), "wifi_cfg_agent");
  const std::string number = agent_device_number();
  const std::string name = generate_device_name(number);
  my_zlog_info("WiFi配置助手对接服务已启动 (UDP)");
  my_zlog_info("  设备号:   %s", number.c_str());
  device_no_parts parts;
  if (parse_device_no_parts(number, parts)) {
    my_zlog_info("  类型:     %s (编码 %s)", type_display_name(parts.type), parts.type.c_str());
    my_zlog_info("  短码:     %s%s", parts.prefix.c_str(), parts.tail.c_str());
  }
  my_zlog_info("  显示名称: %s", name.c_str());
  my_zlog_info("  监听:     0.0.0.0:%d/udp", udp_port());
  my_zlog_info("等待 App 连接...");

  char buf[kDatagramMax + 1];
  while (s_wifi_config_running.load()) {
    int fd;
    std::optional<pending_datagram> pending;
    {
      // The lock covers only the look at the shared state. Holding it while a request is handled
      // would deadlock as soon as the handler replies.
      std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
      fd = s_wifi_config_sock;
      if (!s_pending.empty()) {
        pending = std::move(s_pending.front());
        s_pending.pop_front();
      }
    }
    if (pending) {
      handle_request(pending->from, pending->data.data(), pending->data.size());
      // Goes back to the backlog, not to the socket, until nothing is left there.
      continue;
    }
    if (fd < 0) {
      // A failed rebind would otherwise leave the agent deaf for good: only
      // a request could trigger the next rebind.
      if (wifi_config_agent_rebind_socket() != 0) delay_s(1);
      continue;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // Blocks until a datagram arrives, without the lock. A signal that interrupts the wait just
    // leads to another round.
    const ssize_t n =
        ::recvfrom(fd, buf, kDatagramMax, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno != EINTR) {
        my_zlog_error("WiFi配置助手: recvfrom 失败: %s", std::strerror(errno));
        if (errno == EBADF || errno == ENOTSOCK) delay_ms(100);
      }
      continue;
    }
    handle_request(from, buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string generate_device_name(const std::string& number) {
  device_no_parts parts;
  if (!parse_device_no_parts(number, parts)) return kFallbackName;
  std::string name = std::string(type_display_name(parts.type)) + parts.prefix + "-" + parts.tail;
  // The longest name in the table takes 12 bytes in UTF-8, which makes 19 with prefix, dash and
  // tail, so the limit matters only for much longer names.
  if (name.size() > 63) name.resize(63);
  return name;
}

void wifi_config_agent_handle(const sockaddr_in& from, const char* data, std::size_t len) {
  handle_request(from, data, len);
}

int wifi_config_agent_rebind_socket() {
  std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
  if (wifi_config_bind_socket() != 0) return -1;
  my_zlog_info("WiFi配置助手: UDP %d 已重新绑定", udp_port());
  return 0;
}

void wifi_config_agent_reply(const sockaddr_in& to, const cJSON* reply) {
  // Printed before the lock is taken, so the mutex is held only for the send.
  const std::string text = json_print(reply);
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
  if (s_wifi_config_sock < 0) return;
  ::sendto(s_wifi_config_sock, text.data(), text.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int wifi_config_agent_start() {
  if (s_wifi_config_running.load()) return 0;
  ensure_firewall_udp_port();
  {
    // Bound here and not in the thread, so that the caller learns of a port that cannot be had.
    // The running flag is still 0 then, and start may be called again.
    std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
    if (wifi_config_bind_socket() != 0) return -1;
  }
  // Set before the thread exists; a thread that started first could read 0 and leave its loop at
  // once.
  s_wifi_config_running.store(1);
  try {
    s_wifi_config_thread = std::thread(wifi_config_agent_thread);
    // Runs for the life of the process.
    s_wifi_config_thread.detach();
  } catch (const std::system_error&) {
    my_zlog_error("WiFi配置助手: 创建线程失败");
    s_wifi_config_running.store(0);
    std::lock_guard<std::mutex> lock(s_wifi_config_sock_mutex);
    ::close(s_wifi_config_sock);
    s_wifi_config_sock = -1;
    return -1;
  }
  return 0;
}
