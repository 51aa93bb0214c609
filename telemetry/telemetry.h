// Telemetry: what the heartbeat thread reports on its own. The heartbeat
// itself is built here; the subsystems register their periodic reports
// (as they register their message routes), so the MQTT layer that runs the
// thread knows no model. Everything leaves through the outbox.
#pragma once

#include <atomic>
#include <string>

// One periodic report of the heartbeat thread, which ticks every 100 ms.
struct telemetry_report {
  const char* name = "";
  // Sent when `ticks` reaches this many. 0: runs at every tick the thread
  // works while a broker client is live, has no counter, and never keeps
  // the thread awake by itself.
  int period_ticks = 0;
  // Ticks since the report was last due, owned by the registrant. Counted
  // at every tick (also while no broker client is live), cleared when due.
  std::atomic<int>* ticks = nullptr;
  // Whether this vehicle sends the report; null: every vehicle. A report
  // that does not apply is still counted and cleared, but never sent.
  bool (*applies)() = nullptr;
  void (*send)() = nullptr;
};

// Adds `report` after the heartbeat and the reports registered before it;
// one of the same name is replaced in its place. 0, or -1 when it has no
// send routine or a period without a counter. Start-up (tests: any thread).
int telemetry_report_register(const telemetry_report& report);

// Installs the answer to whether this vehicle runs the heartbeat thread at
// all (null: every vehicle does). Start-up.
void telemetry_beat_check_install(bool (*runs)());
// True unless the installed check says this vehicle reports nothing. Any
// thread.
bool telemetry_beat_runs();

// One 100 ms tick passed: counts it for the heartbeat and every report.
// Heartbeat thread.
void telemetry_tick_count();
// Sends the heartbeat and then every registered report that is due (in
// the order of registration) and clears their counters. Heartbeat thread,
// while a broker client is live.
void telemetry_send_due();
// Ticks from now to the next one at which a report that applies is due
// (at least 1). Heartbeat thread.
int telemetry_ticks_until_due();

// Tests: forgets the registered reports and the installed check.
void telemetry_reports_clear();

// 100 ms ticks since the last heartbeat.
extern std::atomic<int> g_heartbeat_count;

// Heartbeat: voltage, current, temperature, version and IP address, on the
// dev2app topic and the bare topic. Heartbeat thread.
void heartbeat_send();

// The IPv4 address reported in heartbeats; ipaddr_obtain refreshes it. Any
// thread.
std::string ipaddr_text();
void ipaddr_obtain();

// Publishes {"type":"tank_angle","angle":<degrees>} on
// "dev_rtinfo/<number>". Any thread.
void tank_angle_report_publish(double angle);
