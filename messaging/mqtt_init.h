// The MQTT client set: one client per configured broker.
#pragma once

#include <atomic>
#include <string>

// s_webrtc_index, set by the heartbeat thread.
#include "runtime/stream_enable.h"
// The heartbeat and the reports the heartbeat thread sends.
#include "telemetry/telemetry.h"

struct mosquitto;

// Publishes `payload` on `topic` through every live client (QoS `qos`, not
// retained). Returns the number of clients that accepted it; 0 when topic or
// payload is null. Any thread.
int mqtt_publish_to_all(const char* topic, const char* payload, int qos);

// Installs mqtt_publish_to_all as the outbox's publisher. Start-up.
void mqtt_outbox_install();

// mqtt_publish_to_all for each non-null topic; the sum of the results.
// Any thread.
int mqtt_publish_to_topics(const char* topic1, const char* topic2, const char* payload, int qos);

// Worker thread bodies started by the start-up table.
void* thread_mqtt_beat(void* arg);
void* thread_mqtt_reconnect(void* arg);

// Slots of the client table; slot i serves broker host i.
inline constexpr int kMqttMaxClients = 15;

// One broker client. A slot is live when it has a client and is not marked
// failed. `host`, `port` and `client_id` change only while the slot has no
// client (under the table's lifecycle lock), so the client's own callbacks
// may read them.
struct client_t {
  std::atomic<mosquitto*> mosq{nullptr};
  std::string host;                     // at most 127 characters
  int port = 0;                         //
  std::string client_id;                // 8 hexadecimal digits
  std::atomic<int> retry_count{0};      // refusals since the last successful connect
  std::atomic<bool> failed{false};      // given up: never retried
  std::atomic<unsigned> generation{0};  // bumped each time the slot's client is destroyed
  bool loop_started = false;            // network thread running (under the lifecycle lock)
  std::atomic<int> lost_count{0};       // dials since the connection was lost
  std::atomic<bool> refused{false};     // the last connect was refused (its redial is due)
};

extern client_t g_clients_t[kMqttMaxClients];

// The wait before dial `attempt` (1, 2, ...) after a lost connection: a
// random share (full jitter) of the reconnect delay doubled per attempt,
// never below the reconnect delay nor above its maximum, so that a fleet
// that lost its broker does not dial in at the same moment. Any thread.
int mqtt_lost_redial_ms(int attempt);

// Creates a client for every configured broker, dropping all existing ones
// first. 0 when at least one configured slot is live afterwards, -1
// otherwise. Reconnect thread (tests: any thread).
int mqtt_init();

// Creates clients only for configured slots that have none and are not
// marked failed. Same result as mqtt_init.
int mqtt_retry_failed_clients();

// (Re)creates the client of slot `index` for host:port and starts its
// asynchronous connect and network thread. 0 / -1.
int add_mqtt_create(const char* host, int port, int index);

// True when at least one configured slot is live: a client exists and has
// not been given up (whether the broker has acknowledged it yet or not).
// Any thread, no lock.
bool mqtt_has_connected();

// Waits up to `timeout_ms` for mqtt_has_connected(); returns its value.
bool mqtt_wait_connected(int timeout_ms);

// Status reporter of the reconnect thread: never returns.
[[noreturn]] void mqtt_cycle();

// One status pass: logs "MQTT 连接状态: live/configured 活跃" when the live
// count differs from the last one reported. Returns the live count.
int mqtt_cycle_report();

// The start-up connect of the reconnect thread: mqtt_init, then up to three
// retries 300 ms apart, then the connect-failure notice. 0 when a slot is
// live, -1 after the third failed retry.
int mqtt_connect_with_retries();

// The broker-given-up and connect-failure notices, on the dev2app topic and
// the bare topic.
void send_server_failure_notification(const char* host, int port, const char* client_id);
void send_fail_mqtt_conect();

// The heartbeat thread's loop, until `stop` is set (the thread itself never
// sets it). Ends by itself on a vehicle that reports nothing
// (telemetry_beat_runs).
void mqtt_beat_run(const std::atomic<bool>& stop);

// One 100 ms tick of the heartbeat loop: counts it, and while a broker
// client is live sends the reports that are due.
void mqtt_beat_tick();

// 1 while no slot is live (as last seen by the MQTT threads), else 0.
int mqtt_not_ready();
