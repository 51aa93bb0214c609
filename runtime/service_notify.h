// What the agent tells its service manager (systemd with Type=notify): that
// start-up is done, and, from the safety-stop loop, that the loop still
// runs. Without a service manager (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <cstdint>

// Start-up is complete: "READY=1". Any thread.
void service_notify_ready();

// How often the safety-stop loop must feed the watchdog, in milliseconds:
// a third of the service's watchdog time, 0 when there is no watchdog.
std::int64_t service_watchdog_feed_ms();

// Feeds the watchdog ("WATCHDOG=1"), at most once per feed interval however
// often it is called. Cheap; any thread.
void service_watchdog_feed();
