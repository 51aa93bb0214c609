/*
 * Builds the device's periodic status messages and decides at which tick each one goes out.
 * Counting, sending and the wait calculation each work on a fresh snapshot of the report list with
 * the heartbeat in front, so callbacks run with no registry lock held. The tick counters are
 * atomics shared with whoever registered the report: counting raises them, and sending clears them
 * once due. Message bodies are built as JSON and leave through the outbox, while the IP address is
 * cached under its own mutex.
 */
#include "telemetry/telemetry.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "identity/device_identity.h"
#include "platform/json.h"
#include "runtime/mylog.h"
#include "runtime/outbox.h"
#include "sensors/sensors.h"

std::atomic<int> g_heartbeat_count{0};

namespace {

constexpr int kHeartbeatTicks = 30;  // 3 s of 100 ms ticks

// Registered reports and the beat check: written at start-up, read by the
// heartbeat thread (copied under the lock, so a report runs without it).
std::mutex s_reports_mutex;
std::vector<telemetry_report> s_reports;
bool (*s_beat_runs)() = nullptr;

std::mutex s_ip_mutex;
std::string g_ip_address;  // guarded by s_ip_mutex

// The heartbeat first, then the registered reports.
std::vector<telemetry_report> reports_snapshot() {
  // Kept out of s_reports, so clearing the registry leaves the heartbeat in place.
  static constexpr telemetry_report heartbeat{"heartbeat", kHeartbeatTicks, &g_heartbeat_count,
                                              nullptr, heartbeat_send};
  std::vector<telemetry_report> all{heartbeat};
  std::lock_guard<std::mutex> lock(s_reports_mutex);
  all.insert(all.end(), s_reports.begin(), s_reports.end());
  return all;
}

bool report_applies(const telemetry_report& r) {
  return r.applies == nullptr || r.applies();
}

std::string fixed2(double v) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  // Caps the text at 19 characters; 12.5 becomes "12.50".
  return n > 0 ? std::string(buf).substr(0, 19) : std::string();
}

}  // namespace

int telemetry_report_register(const telemetry_report& report) {
  // The tick and send loops use these pointers without checking them again.
  if (report.send == nullptr || (report.period_ticks > 0 && report.ticks == nullptr)) return -1;
  std::lock_guard<std::mutex> lock(s_reports_mutex);
  // Names match by content. The stored copy still points at the registrant's name and counter, so
  // both must outlive the registration.
  const auto same = std::find_if(s_reports.begin(), s_reports.end(), [&](const auto& r) {
    return std::strcmp(r.name, report.name) == 0;
  });
  if (same != s_reports.end()) {
    *same = report;
  } else {
    s_reports.push_back(report);
  }
  return 0;
}

void telemetry_beat_check_install(bool (*runs)()) {
  std::lock_guard<std::mutex> lock(s_reports_mutex);
  s_beat_runs = runs;
}

bool telemetry_beat_runs() {
  bool (*runs)() = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_reports_mutex);
    // Copied out so the check runs unlocked and may itself use the registry without deadlocking.
    runs = s_beat_runs;
  }
  return runs == nullptr || runs();
}

void telemetry_tick_count() {
  for (const telemetry_report& r : reports_snapshot()) {
    if (r.period_ticks > 0) ++*r.ticks;
  }
}

void telemetry_send_due() {
  for (const telemetry_report& r : reports_snapshot()) {
    if (r.period_ticks <= 0) {
      if (report_applies(r)) r.send();
      continue;
    }
    // With a period of 30, a count of 29 waits and 30 sends. A late count of 34 also sends once,
    // because the counter restarts at 0 and the excess is dropped.
    if (r.ticks->load() < r.period_ticks) continue;
    if (report_applies(r)) r.send();
    *r.ticks = 0;
  }
}

int telemetry_ticks_until_due() {
  int due = -1;
  for (const telemetry_report& r : reports_snapshot()) {
    if (r.period_ticks <= 0 || !report_applies(r)) continue;
    // A period of 30 with 12 ticks counted leaves 18; an overdue count of 34 gives -4, raised to
    // 1.
    const int left = std::max(1, r.period_ticks - r.ticks->load());
    due = due < 0 ? left : std::min(due, left);
  }
  return std::max(1, due);
}

void telemetry_reports_clear() {
  std::lock_guard<std::mutex> lock(s_reports_mutex);
  s_reports.clear();
  s_beat_runs = nullptr;
}

std::string ipaddr_text() {
  std::lock_guard<std::mutex> lock(s_ip_mutex);
  return g_ip_address;
}

void ipaddr_obtain() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    my_zlog_error("getifaddrs() error");
    return;
  }
  std::string last;
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    // Interfaces without an address have a null ifa_addr.
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    // Later entries overwrite earlier ones, so the last IPv4 address in the list wins.
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) last = text;
  }
  freeifaddrs(list);
  // With no IPv4 address found, the previous one stays in use.
  if (last.empty()) return;
  std::lock_guard<std::mutex> lock(s_ip_mutex);
  g_ip_address = last;
}

void heartbeat_send() {
  // Readings of 4.8 and 4.9 give v = 12.0 and i = (12.25 - 12.0) * 10 = 2.5.
  const double v = static_cast<double>(ads1115_read_channel(0)) * 5 * 0.5;
  const double i = (static_cast<double>(ads1115_read_channel(1)) * 5 * 0.5 - v) * 10;
  const std::string version = program_version();
  heat_tem();
  const std::string temperature = temperature_text();
  ipaddr_obtain();

  cjson_ptr body(cJSON_CreateObject());
  // A beat dropped here is not retried early: telemetry_send_due still clears the counter.
  if (!body) return;
  cJSON_AddStringToObject(body.get(), "ip", ipaddr_text().c_str());
  cJSON_AddStringToObject(body.get(), "ID", mqtt_topic_app2dev_number());
  // Voltage and current travel as JSON strings, unlike the numeric angle in the tank report.
  cJSON_AddStringToObject(body.get(), "V", fixed2(v).c_str());
  cJSON_AddStringToObject(body.get(), "I", fixed2(i).c_str());
  cJSON_AddStringToObject(body.get(), "Tem", temperature.c_str());
  cJSON_AddStringToObject(body.get(), "version", version.c_str());
  const std::string text = mqtt_envelope_print(std::move(body), 1);
  if (text.empty()) return;
  outbox_publish_to_topics(mqtt_topic_dev2app_number(), mqtt_topic_pure_number(), text.c_str(), 0);
}

void tank_angle_report_publish(double angle) {
  cjson_ptr body(cJSON_CreateObject());
  if (!body) return;
  cJSON_AddStringToObject(body.get(), "type", "tank_angle");
  cJSON_AddNumberToObject(body.get(), "angle", angle);
  const std::string topic = std::string("dev_rtinfo/") + mqtt_topic_pure_number();
  const std::string payload = json_print(body.get());
  if (!payload.empty()) outbox_publish_to_all(topic.c_str(), payload.c_str(), 0);
}
