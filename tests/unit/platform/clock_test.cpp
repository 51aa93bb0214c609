// The agent's one clock: the real monotonic and wall clocks, and a test
// clock installed in their place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "tests/support/fake_clock.h"

namespace {

// Reads the standard steady clock directly, not through the agent's clock, so it still measures
// real time while a fake clock is installed.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long long system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Clock, RealClocksAreTheMonotonicAndTheWallClock) {
  // The two clocks are read one after the other, so the 1000 ms margin absorbs the gap between the
  // reads.
  EXPECT_NEAR(static_cast<double>(clock_mono_ms()), static_cast<double>(steady_ms()), 1000);
  EXPECT_NEAR(static_cast<double>(get_current_time_millis()), static_cast<double>(system_ms()),
              1000);
  EXPECT_NEAR(static_cast<double>(clock_wall_s()), static_cast<double>(system_ms() / 1000), 2);
  EXPECT_FALSE(clock_is_stepped());
  const std::int64_t from = steady_ms();
  clock_sleep_ms(20);
  EXPECT_GE(steady_ms() - from, 20);
}

TEST(Clock, AFakeMonotonicClockMovesOnlyWhenTheTestMovesIt) {
  {
    rctest::fake_clock clock(5'000'000'000);
    EXPECT_EQ(clock_mono_ns(), 5'000'000'000);
    EXPECT_EQ(clock_mono_ms(), 5000);
    // 1.5 ms is 1'500'000 ns, so 5'000'000'000 ns becomes 5'001'500'000 ns; the half millisecond
    // is kept.
    clock.advance_ms(1.5);
    EXPECT_EQ(clock_mono_ns(), 5'001'500'000);
    // The wall clock stays real.
    EXPECT_NEAR(static_cast<double>(get_current_time_millis()), static_cast<double>(system_ms()),
                1000);

    // A wait on the clock passes its time at once; the plain sleeps stay real.
    const std::int64_t from = steady_ms();
    clock_sleep_ms(600'000);
    // 5001.5 ms plus 600'000 ms is 605'001.5 ms, and the millisecond reading drops the half.
    EXPECT_EQ(clock_mono_ms(), 605'001);
    EXPECT_LT(steady_ms() - from, 60'000);
    delay_ms(20);
    EXPECT_GE(steady_ms() - from, 20);
    EXPECT_EQ(clock_mono_ms(), 605'001);

    std::vector<int> waits;
    // With a callback installed, a wait is handed to it and the clock stays put, so the 7 ms below
    // are recorded but not added.
    clock.on_sleep([&](int ms) { waits.push_back(ms); });
    clock_sleep_ms(7);
    EXPECT_EQ(waits, std::vector<int>{7});
    EXPECT_EQ(clock_mono_ms(), 605'001) << "the sleeper decides whether time moves";

    EXPECT_FALSE(clock_is_stepped());
    clock.set_stepped(true);
    EXPECT_TRUE(clock_is_stepped());
  }
  // The end of the scope destroyed the fake, which brings back the real monotonic clock and clears
  // the stepped flag.
  EXPECT_FALSE(clock_is_stepped());
  EXPECT_NEAR(static_cast<double>(clock_mono_ms()), static_cast<double>(steady_ms()), 1000);
}

TEST(Clock, AFakeWallClockLeavesTheMonotonicClockReal) {
  rctest::fake_clock clock(rctest::fake_clock::wall_only{1'700'000'000});
  EXPECT_EQ(clock_wall_s(), 1'700'000'000);
  EXPECT_EQ(get_current_time_millis(), 1'700'000'000'000);
  clock.set_wall_s(1'700'000'010);
  EXPECT_EQ(clock_wall_s(), 1'700'000'010);
  clock.advance_ms(2500);
  // 1'700'000'010 s is 1'700'000'010'000 ms, and the step of 2500 ms takes it to the value
  // expected here.
  EXPECT_EQ(get_current_time_millis(), 1'700'000'012'500);
  EXPECT_NEAR(static_cast<double>(clock_mono_ms()), static_cast<double>(steady_ms()), 1000);
}

}  // namespace
