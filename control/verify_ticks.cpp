/*
 * Keeps a tick counter current on demand: a catch-up adds the grid ticks that fell since the
 * previous one, so no thread has to increment it every 5 ms.
 */
#include "control/verify_ticks.h"

#include "platform/clock.h"

int g_verify_count = 6000;
std::mutex g_verify_mutex;

namespace {

// Housekeeping ticks already added to g_verify_count. Guarded by
// g_verify_mutex.
std::int64_t s_verify_ticks_seen = 0;

}  // namespace

tick_grid& housekeeping_grid() {
  static tick_grid grid(kHousekeepingTickNs);
  return grid;
}

void verify_count_catch_up_locked() {
  const std::int64_t ticks = housekeeping_grid().ticks(clock_mono_ns());
  // Without new ticks nothing changes, so repeated calls do not count a tick twice.
  if (ticks <= s_verify_ticks_seen) return;
  g_verify_count =
      tick_saturating_add(g_verify_count, ticks - s_verify_ticks_seen, kVerifyCountMax);
  s_verify_ticks_seen = ticks;
}
