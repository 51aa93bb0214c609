/*
 * Reads the watchdog time from the environment once, on first use, and sends the ready and
 * keep-alive messages. Feeding may be called at any rate: the shared time of the last message
 * decides which calls send one.
 */
#include "runtime/service_notify.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <mutex>

#include "platform/clock.h"
#include "runtime/testing.h"

namespace {

std::mutex s_mutex;
bool s_read = false;                     // guarded by s_mutex
std::atomic<std::int64_t> s_feed_ms{0};  // 0: no watchdog
std::atomic<std::int64_t> s_last_feed_ms{-1};

void read_environment() {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (s_read) return;
  s_read = true;
  std::uint64_t usec = 0;
  // Only for this process (WATCHDOG_PID), never for the tools it starts.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Microseconds to milliseconds and a third in one division: 30000000 gives 10000. Below 3000
    // it gives 0, raised to 1 because 0 means no watchdog.
    const auto ms = static_cast<std::int64_t>(usec / 3000);
    s_feed_ms = ms > 0 ? ms : 1;
  } else {
    s_feed_ms = 0;
  }
}

}  // namespace

void service_notify_ready() {
  read_environment();
  sd_notify(0, "READY=1");
  s_last_feed_ms = clock_mono_ms();
}

std::int64_t service_watchdog_feed_ms() {
  read_environment();
  return s_feed_ms.load();
}

void service_watchdog_feed() {
  const std::int64_t every = service_watchdog_feed_ms();
  if (every <= 0) return;
  const std::int64_t now = clock_mono_ms();
  std::int64_t last = s_last_feed_ms.load();
  // A negative time means nothing was sent yet, so the first feed goes out at once.
  if (last >= 0 && now - last < every) return;
  if (!s_last_feed_ms.compare_exchange_strong(last, now)) return;  // another thread fed it
  sd_notify(0, "WATCHDOG=1");
}

void service_notify_reset() {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_read = false;
  s_feed_ms = 0;
  s_last_feed_ms = -1;
}
