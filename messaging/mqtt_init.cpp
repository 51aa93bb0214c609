#include "messaging/mqtt_init.h"

#include <mosquitto.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "messaging/mqtt_infor_handle.h"
#include "messaging/mqtt_verify.h"
#include "messaging/testing.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "runtime/outbox.h"
#include "runtime/startup.h"
#include "telemetry/telemetry.h"

client_t g_clients_t[kMqttMaxClients];

namespace {

constexpr int kMaxRefusals = 10;
constexpr int kKeepAliveS = 60;
constexpr int kStartRetries = 3;
constexpr std::size_t kHostMax = 127;

// Creation and destruction of clients. Held while a client's network thread
// is joined, so the clients' own callbacks never take it.
std::mutex s_clients_mutex;
// One publish pass over all clients at a time; also held while a slot's
// handle is swapped, so a publisher never uses a destroyed client.
std::mutex s_mqtt_publish_mutex;

std::mutex s_live_mutex;
std::condition_variable s_live_cv;

std::once_flag s_mosquitto_lib_inited;
std::atomic<int> s_mqtt_grc{1};
std::atomic<int> s_last_reported{-1};

void ensure_lib_init() {
  std::call_once(s_mosquitto_lib_inited, [] { mosquitto_lib_init(); });
}

int configured_count() {
  if (g_mqtt_cam_config_t == nullptr) return 0;
  return std::clamp(g_mqtt_cam_config_t->mqtt_count, 0, kMaxMqttHosts);
}

bool slot_live(const client_t& c) {
  return c.mosq.load() != nullptr && !c.failed.load();
}

// The variable part comes from a random UUID: a time-based one carries the
// network hardware address, which boards of one batch share, and two boards
// with the same id take over each other's session.
std::string make_client_id() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[16];
  const int n =
      std::snprintf(buf, sizeof buf, "%04x%04x", (u[0] << 8) | u[1], (u[10] << 8) | u[11]);
  return n > 0 ? std::string(buf) : std::string();
}

// ---- Dialling a refused or unreachable broker again ------------------------
//
// Under MQTT 5 the library ends a client's network loop when the broker
// refuses the connection, so the library's own reconnect never counts a
// second refusal. And a first connect that fails at once (broker not up yet
// at boot, name not resolvable yet) leaves a client whose loop never dials
// again. This worker dials refused brokers again with the delays the library
// uses for a lost connection, dials unreachable brokers again every
// reconnect delay for the life of the process, and destroys given-up
// clients once their callback has returned.

struct redial_job {
  int index;
  unsigned generation;
  std::chrono::steady_clock::time_point due;
  bool destroy;
};

struct redial_state {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<redial_job> jobs;
  bool started = false;
};

// Lives for the process: its thread is never joined.
redial_state& redial() {
  static auto* state = new redial_state;
  return *state;
}

// Test overrides of the reconnect delays, in milliseconds (0: the settings).
std::atomic<int> s_redial_first_ms{0};
std::atomic<int> s_redial_max_ms{0};

int reconnect_delay_s() {
  return static_cast<int>(std::clamp(settings_int("mqtt", "reconnect_delay"), 1LL, 3600LL));
}

int reconnect_delay_max_s() {
  return static_cast<int>(
      std::clamp(settings_int("mqtt", "reconnect_delay_max"), 1LL * reconnect_delay_s(), 3600LL));
}

int redial_first_ms() {
  const int v = s_redial_first_ms;
  return v > 0 ? v : reconnect_delay_s() * 1000;
}

int redial_max_ms();
int draw_ms(int lo, int hi);

// After a refusal: a random share of the library's growing delay for a
// lost connection (first delay times the square of the count, capped).
int redial_delay_ms(int refusals) {
  const long long first = redial_first_ms();
  const long long max = std::max<long long>(first, redial_max_ms());
  return draw_ms(static_cast<int>(first),
                 static_cast<int>(std::min(first * refusals * refusals, max)));
}

// A uniform draw from [lo, hi].
int draw_ms(int lo, int hi) {
  static std::mutex mu;
  static std::mt19937 engine{std::random_device{}()};
  if (hi <= lo) return lo;
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_int_distribution<int>(lo, hi)(engine);
}

int redial_max_ms() {
  const int override_max = s_redial_max_ms;
  return override_max > 0 ? override_max : reconnect_delay_max_s() * 1000;
}

void destroy_client_locked(client_t& c) {
  mosquitto* m = c.mosq.load();
  {
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    c.mosq = nullptr;
  }
  if (m != nullptr) {
    mosquitto_disconnect(m);
    if (c.loop_started) mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
  c.loop_started = false;
  ++c.generation;
}

// Destroys `c` and forgets its broker, so the slot is as before the first
// connection. Caller holds s_clients_mutex.
void forget_client_locked(client_t& c) {
  destroy_client_locked(c);
  c.host.clear();
  c.port = 0;
  c.client_id.clear();
  c.retry_count = 0;
  c.failed = false;
  c.lost_count = 0;
  c.refused = false;
}

void redial_schedule(int index, unsigned generation, int delay_ms, bool destroy);

// A broker that cannot be reached is dialled at the library's first
// reconnect delay, without back-off: a dial that fails at once costs
// nothing, and the vehicle must answer within seconds of its broker coming
// up, however long that took.
int unreachable_redial_ms() {
  return redial_first_ms();
}

// Starts the client's connect and network loop; when the connect fails at
// once, dials again later. Caller holds s_clients_mutex; `c` has a client
// and no running loop.
void dial_locked(client_t& c, int index) {
  mosquitto* m = c.mosq.load();
  if (mosquitto_reconnect_async(m) != MOSQ_ERR_SUCCESS) {
    redial_schedule(index, c.generation, unreachable_redial_ms(), false);
    return;
  }
  const int rc = mosquitto_loop_start(m);
  if (rc != MOSQ_ERR_SUCCESS) {
    my_zlog_error("未能为客户端 %s 启动 mosquitto_loop_start: %s", c.client_id.c_str(),
                  mosquitto_strerror(rc));
    redial_schedule(index, c.generation, unreachable_redial_ms(), false);
    return;
  }
  c.loop_started = true;
}

void redial_run(const redial_job& job) {
  std::lock_guard<std::mutex> lock(s_clients_mutex);
  client_t& c = g_clients_t[job.index];
  mosquitto* m = c.mosq.load();
  if (c.generation != job.generation || m == nullptr) return;
  if (job.destroy) {
    destroy_client_locked(c);
    return;
  }
  if (c.failed) return;
  if (c.loop_started) {
    // The loop ended with the refusal or the loss; join it, then dial on a
    // new one.
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    c.loop_started = false;
  }
  // Whatever the ended loop reported has been reported by now.
  c.refused = false;
  dial_locked(c, job.index);
}

void redial_main() {
  thread_set_name("mqtt_redial");
  redial_state& r = redial();
  std::unique_lock<std::mutex> lock(r.mu);
  for (;;) {
    if (r.jobs.empty()) {
      r.cv.wait(lock);
      continue;
    }
    auto next =
        std::min_element(r.jobs.begin(), r.jobs.end(),
                         [](const redial_job& a, const redial_job& b) { return a.due < b.due; });
    // A copy: while this thread waits, redial_schedule may append to the
    // vector and move its elements, and the wait reads its deadline again
    // when it wakes.
    const auto due = next->due;
    if (std::chrono::steady_clock::now() < due) {
      r.cv.wait_until(lock, due);
      continue;
    }
    const redial_job job = *next;
    r.jobs.erase(next);
    lock.unlock();
    redial_run(job);
    lock.lock();
  }
}

void redial_schedule(int index, unsigned generation, int delay_ms, bool destroy) {
  redial_state& r = redial();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (!r.started) {
      std::thread(redial_main).detach();
      r.started = true;
    }
    r.jobs.push_back({index, generation,
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
                      destroy});
  }
  r.cv.notify_one();
}

// ---- Callbacks (on the client's network thread) ----------------------------

void on_connect(mosquitto* client, void* obj, int result) {
  auto* c = static_cast<client_t*>(obj);
  if (c == nullptr) {
    my_zlog_error("on_connect: client_t 为 NULL");
    return;
  }
  if (result == 0) {
    my_zlog_info("MQTT已连接 %s:%d (%s)", c->host.c_str(), c->port, c->client_id.c_str());
    c->retry_count = 0;
    c->failed = false;
    c->lost_count = 0;
    c->refused = false;
    mosquitto_subscribe(client, nullptr, mqtt_topic_app2dev_number(), 0);
    mosquitto_subscribe(client, nullptr, mqtt_topic_ser2dev_number(), 0);
    return;
  }
  c->refused = true;  // its redial is scheduled here, not by on_disconnect
  const int refusals = ++c->retry_count;
  my_zlog_warn("客户端 %s:%d 连接失败。重试次数: %d/%d", c->host.c_str(), c->port, refusals,
               kMaxRefusals);
  const int index = static_cast<int>(c - g_clients_t);
  if (refusals < kMaxRefusals) {
    redial_schedule(index, c->generation, redial_delay_ms(refusals), false);
    return;
  }
  my_zlog_error("客户端 %s:%d 达到最大重试次数，不再尝试连接。标记为永久失败。", c->host.c_str(),
                c->port);
  c->failed = true;
  redial_schedule(index, c->generation, 0, true);
  send_server_failure_notification(c->host.c_str(), c->port, c->client_id.c_str());
}

// The connection ended without the agent asking (the broker went away, or
// a dial failed on the way): this loop ends, and the redial worker dials
// again after a random share of the growing delay, instead of the
// library's fixed delays that would bring a whole fleet back in the same
// second.
void on_disconnect(mosquitto* client, void* obj, int rc) {
  auto* c = static_cast<client_t*>(obj);
  if (c == nullptr || rc == 0 || c->failed) return;
  if (c->refused.exchange(false)) return;
  const int attempt = ++c->lost_count;
  mosquitto_disconnect(client);  // ends the loop instead of the library's reconnect
  redial_schedule(static_cast<int>(c - g_clients_t), c->generation, mqtt_lost_redial_ms(attempt),
                  false);
}

// ---- Creation ----------------------------------------------------------------

int add_mqtt_create_locked(const char* host, int port, int index) {
  if (index < 0 || index >= kMqttMaxClients) {
    my_zlog_error("达到最大服务器限制，索引 %d。", index);
    return -1;
  }
  if (host == nullptr || *host == '\0') {
    my_zlog_error("主机名为空，索引 %d。", index);
    return -1;
  }
  ensure_lib_init();
  client_t& c = g_clients_t[index];
  const std::string wanted = std::string(host).substr(0, kHostMax);
  if (c.mosq.load() != nullptr) {
    if (c.host == wanted && c.port == port) return 0;
    destroy_client_locked(c);
  }
  c.host = wanted;
  c.port = port;
  c.retry_count = 0;
  c.failed = false;
  c.lost_count = 0;
  c.refused = false;
  c.client_id = make_client_id();

  mosquitto* m = mosquitto_new(c.client_id.c_str(), true, &c);
  if (m == nullptr) {
    my_zlog_error("mosquitto_new 失败，客户端索引 %d", index);
    return -1;
  }
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // A drive command must not wait behind Nagle's algorithm.
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_reconnect_delay_set(m, static_cast<unsigned>(reconnect_delay_s()),
                                static_cast<unsigned>(reconnect_delay_max_s()), true);
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_disconnect_callback_set(m, on_disconnect);
  mosquitto_message_callback_set(m, on_message);
  const std::string user = settings_string("mqtt", "username");
  const std::string password = settings_string("mqtt", "password");
  mosquitto_username_pw_set(m, user.empty() ? nullptr : user.c_str(),
                            user.empty() || password.empty() ? nullptr : password.c_str());

  int rc = mosquitto_connect_async(m, c.host.c_str(), port, kKeepAliveS);
  if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_NOMEM) {
    my_zlog_error("mosquitto_connect_async 失败，主机 %s:%d (rc=%d): %s", c.host.c_str(), port, rc,
                  mosquitto_strerror(rc));
    mosquitto_destroy(m);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
    c.mosq = m;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    // Not reachable yet (refused, no route, name not resolvable): the slot
    // keeps its client and dials again until the broker answers.
    my_zlog_error("mosquitto_connect_async 失败，主机 %s:%d (rc=%d): %s", c.host.c_str(), port, rc,
                  mosquitto_strerror(rc));
    redial_schedule(index, c.generation, unreachable_redial_ms(), false);
  } else {
    rc = mosquitto_loop_start(m);
    if (rc == MOSQ_ERR_SUCCESS) {
      c.loop_started = true;
    } else {
      my_zlog_error("未能为客户端 %s 启动 mosquitto_loop_start: %s", c.client_id.c_str(),
                    mosquitto_strerror(rc));
      destroy_client_locked(c);
      return -1;
    }
  }
  {
    // Passing through the waiters' lock orders this wake-up after any check
    // a waiter made before it began to wait.
    std::lock_guard<std::mutex> lock(s_live_mutex);
  }
  s_live_cv.notify_all();
  return 0;
}

int mqtt_init_internal(bool reset, bool retry_only) {
  ensure_lib_init();
  if (g_mqtt_cam_config_t == nullptr) {
    my_zlog_fatal("mqtt_init: g_mqtt_cam_config_t is NULL. Cannot initialize.");
    return -1;
  }
  const int port = static_cast<int>(settings_int("mqtt", "port"));
  std::lock_guard<std::mutex> lock(s_clients_mutex);
  if (reset) {
    for (client_t& c : g_clients_t) {
      forget_client_locked(c);
    }
  }
  int success = 0;
  int failure = 0;
  for (int i = 0; i < configured_count(); ++i) {
    const client_t& c = g_clients_t[i];
    if (retry_only && (c.mosq.load() != nullptr || c.failed)) continue;
    if (add_mqtt_create_locked(g_mqtt_cam_config_t->mqtt_hosts[i].c_str(), port, i) != 0) {
      my_zlog_error("未能为 %s:%d 添加 MQTT 客户端", g_mqtt_cam_config_t->mqtt_hosts[i].c_str(),
                    port);
      ++failure;
    } else {
      ++success;
    }
  }
  my_zlog_info("MQTT初始化结果: success=%d failure=%d total=%d", success, failure,
               configured_count());
  return mqtt_has_connected() ? 0 : -1;
}

cjson_ptr notice_object(const char* event_type) {
  cjson_ptr root(cJSON_CreateObject());
  if (root) cJSON_AddStringToObject(root.get(), "event_type", event_type);
  return root;
}

void publish_notice(cjson_ptr root) {
  if (!root) {
    my_zlog_error("创建 JSON 对象失败。");
    return;
  }
  cJSON_AddNumberToObject(root.get(), "message_type", 9999);
  const std::string text = json_print(root.get());
  if (text.empty()) {
    my_zlog_error("将 JSON 打印到字符串失败。");
    return;
  }
  mqtt_publish_to_topics(mqtt_topic_dev2app_number(), mqtt_topic_pure_number(), text.c_str(), 0);
}

}  // namespace

// ---- Public interface ----------------------------------------------------------

int mqtt_lost_redial_ms(int attempt) {
  const long long first = redial_first_ms();
  const long long max = std::max<long long>(first, redial_max_ms());
  const int doublings = std::clamp(attempt, 1, 30);
  const long long upper = std::min(max, first << doublings);
  return draw_ms(static_cast<int>(first), static_cast<int>(upper));
}

int mqtt_init() {
  return mqtt_init_internal(true, false);
}

int mqtt_retry_failed_clients() {
  return mqtt_init_internal(false, true);
}

int add_mqtt_create(const char* host, int port, int index) {
  std::lock_guard<std::mutex> lock(s_clients_mutex);
  return add_mqtt_create_locked(host, port, index);
}

bool mqtt_has_connected() {
  const int n = configured_count();
  for (int i = 0; i < n; ++i) {
    if (slot_live(g_clients_t[i])) return true;
  }
  return false;
}

bool mqtt_wait_connected(int timeout_ms) {
  std::unique_lock<std::mutex> lock(s_live_mutex);
  return s_live_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [] { return mqtt_has_connected(); });
}

int mqtt_publish_to_all(const char* topic, const char* payload, int qos) {
  if (topic == nullptr || payload == nullptr) return 0;
  const std::size_t len = std::strlen(payload);
  if (len > static_cast<std::size_t>(INT32_MAX)) return 0;
  std::lock_guard<std::mutex> lock(s_mqtt_publish_mutex);
  int accepted = 0;
  for (const client_t& c : g_clients_t) {
    mosquitto* m = c.mosq.load();
    if (m == nullptr || c.failed) continue;
    if (mosquitto_publish(m, nullptr, topic, static_cast<int>(len), payload, qos, false) ==
        MOSQ_ERR_SUCCESS) {
      ++accepted;
    }
  }
  return accepted;
}

void mqtt_outbox_install() {
  outbox_install(mqtt_publish_to_all);
}

int mqtt_publish_to_topics(const char* topic1, const char* topic2, const char* payload, int qos) {
  int n = 0;
  if (topic1 != nullptr) n += mqtt_publish_to_all(topic1, payload, qos);
  if (topic2 != nullptr) n += mqtt_publish_to_all(topic2, payload, qos);
  return n;
}

void send_server_failure_notification(const char* host, int port, const char* client_id) {
  my_zlog_info("准备发送服务器故障通知： %s:%d (%s)", host, port, client_id);
  cjson_ptr root = notice_object("server_failure");
  if (root) {
    cJSON_AddStringToObject(root.get(), "failed_host", host);
    cJSON_AddNumberToObject(root.get(), "failed_port", port);
    cJSON_AddStringToObject(root.get(), "failed_client_id", client_id);
    cJSON_AddStringToObject(root.get(), "message",
                            "MQTT server permanently disconnected after multiple retries.");
  }
  publish_notice(std::move(root));
}

void send_fail_mqtt_conect() {
  publish_notice(notice_object("server_connect_failure"));
}

int mqtt_cycle_report() {
  const int configured = configured_count();
  int live = 0;
  for (int i = 0; i < configured; ++i) {
    if (slot_live(g_clients_t[i])) ++live;
  }
  if (live != s_last_reported.exchange(live)) {
    my_zlog_info("MQTT 连接状态: %d/%d 活跃", live, configured);
  }
  return live;
}

void mqtt_cycle() {
  for (;;) {
    mqtt_cycle_report();
    delay_s(30);
  }
}

int mqtt_connect_with_retries() {
  int rc = mqtt_init();
  for (int retry = 1; rc != 0 && retry <= kStartRetries; ++retry) {
    my_zlog_warn("wait... mqtt reconect,retry:%d/%d", retry, kStartRetries);
    delay_ms(300);
    rc = mqtt_retry_failed_clients();
  }
  if (rc == 0) {
    s_mqtt_grc = 0;
    my_zlog_info("mqtt success");
    return 0;
  }
  s_mqtt_grc = 1;
  my_zlog_error("mqtt init failed after %d retries", kStartRetries);
  send_fail_mqtt_conect();
  return -1;
}

void* thread_mqtt_reconnect(void*) {
  mqtt_connect_with_retries();
  mqtt_cycle();
}

void mqtt_beat_tick() {
  const bool ready = mqtt_has_connected();
  s_mqtt_grc = ready ? 0 : 1;
  verify_open_query_poll();
  telemetry_tick_count();
  if (!ready) return;
  telemetry_send_due();
}

namespace {

// 100 ms ticks from now to the next one at which the heartbeat loop has
// something to do: every tick while the broker is not there yet or the
// verification switch query may go again; otherwise the next report due.
int beat_ticks_until_due() {
  if (!mqtt_has_connected() || verify_open_query_pending()) return 1;
  return telemetry_ticks_until_due();
}

}  // namespace

void mqtt_beat_run(const std::atomic<bool>& stop) {
  my_zlog_info("thread_mqtt_beat start");
  s_webrtc_index = 1;
  delay_ms(1000);
  if (!mqtt_wait_connected(15000)) {
    my_zlog_warn("MQTT未就绪，跳过首次验证开关查询(3013)");
  } else if (verify_open_index_init() != 0) {
    my_zlog_warn("mqtt send verify is NULL");
  }
  if (!telemetry_beat_runs()) {
    my_zlog_info("device am robot and no c/c++");
    return;
  }
  using clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(100);
  auto next = clock::now();
  while (!stop) {
    mqtt_beat_tick();
    // Sleep through the ticks that would only count.
    const int due = beat_ticks_until_due();
    next += kTick * due;
    const auto now = clock::now();
    // After a long stall, carry on from now instead of firing a burst of ticks.
    if (next + std::chrono::seconds(1) < now) next = now;
    std::this_thread::sleep_until(next);
    for (int i = 1; i < due; ++i) telemetry_tick_count();
  }
}

void* thread_mqtt_beat(void*) {
  static const std::atomic<bool> never{false};
  mqtt_beat_run(never);
  return nullptr;
}

int mqtt_not_ready() {
  return s_mqtt_grc;
}

void mqtt_destroy_all_clients() {
  std::lock_guard<std::mutex> lock(s_clients_mutex);
  for (client_t& c : g_clients_t) {
    forget_client_locked(c);
  }
  s_last_reported = -1;
  s_mqtt_grc = 1;
  g_heartbeat_count = 0;
}

void mqtt_set_refusal_redial_ms(int first_ms, int max_ms) {
  s_redial_first_ms = first_ms;
  s_redial_max_ms = max_ms;
}
