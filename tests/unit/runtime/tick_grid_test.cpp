// Tick counts worked out from the clock: where the ticks fall, what a stop
// keeps, and the saturating counters built on them.
#include "runtime/tick_grid.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(TickGrid, TicksFallAtEveryPeriodAfterTheStartAndOnlyWhileRunning) {
  tick_grid grid(5 * kMs);
  const std::int64_t t0 = 7 * kMs + 123;
  EXPECT_EQ(grid.ticks(t0 + 100 * kMs), 0) << "not started";
  grid.start(t0);
  struct row {
    std::int64_t at;
    std::int64_t ticks;
  };
  for (const row& r : {row{0, 0}, row{5 * kMs - 1, 0}, row{5 * kMs, 1}, row{9 * kMs, 1},
                       row{10 * kMs, 2}, row{1000 * kMs, 200}}) {
    EXPECT_EQ(grid.ticks(t0 + r.at), r.ticks) << r.at;
  }
  EXPECT_EQ(grid.tick_time_ns(1), t0 + 5 * kMs);
  EXPECT_EQ(grid.tick_time_ns(7), t0 + 35 * kMs);
  grid.start(t0 + 3 * kMs);  // already running: no new origin
  EXPECT_EQ(grid.ticks(t0 + 5 * kMs), 1);

  // Stopped at 12 ms: two ticks stay counted, none falls meanwhile.
  grid.stop(t0 + 12 * kMs);
  EXPECT_EQ(grid.ticks(t0 + 500 * kMs), 2);
  EXPECT_EQ(grid.tick_time_ns(3), -1);
  EXPECT_EQ(grid.tick_time_ns(2), 0) << "already counted";
  // Started again at 100 ms: the count goes on from 2.
  grid.start(t0 + 100 * kMs);
  EXPECT_EQ(grid.ticks(t0 + 104 * kMs), 2);
  EXPECT_EQ(grid.ticks(t0 + 105 * kMs), 3);
  EXPECT_EQ(grid.tick_time_ns(4), t0 + 110 * kMs);
  EXPECT_EQ(grid.ticks(t0 + 50 * kMs), 2) << "a time before the start counts nothing new";
}

TEST(TickGrid, SaturatingAddIsManySingleTicks) {
  struct row {
    int value;
    std::int64_t ticks;
    int max;
    int result;
  };
  for (const row& r : {row{0, 0, 5, 0}, row{0, 3, 5, 3}, row{4, 1, 5, 5}, row{4, 100, 5, 5},
                       row{5, 1, 5, 5}, row{7, 1, 5, 5}, row{7, 0, 5, 7},
                       row{19990, 6000, 20000, 20000}, row{0, 1LL << 40, 5000, 5000}}) {
    EXPECT_EQ(tick_saturating_add(r.value, r.ticks, r.max), r.result)
        << r.value << " + " << r.ticks << " max " << r.max;
  }
}

}  // namespace
