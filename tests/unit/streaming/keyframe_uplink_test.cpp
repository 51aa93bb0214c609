// What the key frame after a drop costs on a slow uplink, measured at a real
// phone: the send path streams the simulated camera to an aiortc phone on
// loopback while every pacer is held to a slow rate, so the backlog rule
// keeps clearing the pacer and asking for key frames. For each picture that
// ends a freeze (the key frame after a drop) the phone's capture -> decoded
// age is its time to the phone. A benchmark (scripts/bench encoder), not a CI
// test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/sim_camera.h"
#include "streaming/pacer.h"
#include "tests/support/aiortc_phone.h"
#include "tests/unit/streaming/push_fixture.h"

namespace {

class KeyFrameUplink : public CameraPushTest {
 protected:
  void TearDown() override {
    rtc_pacing_rate_cap_set(0);
    CameraPushTest::TearDown();
  }
};

TEST_F(KeyFrameUplink, DISABLED_KeyFrameAfterADropFigures) {
  const char* env = std::getenv("RCAGENT_KEYFRAME_UPLINK_KBPS");
  const long kbps = env != nullptr ? std::atol(env) : 600;
  const char* secs_env = std::getenv("RCAGENT_KEYFRAME_UPLINK_SECONDS");
  const long seconds = secs_env != nullptr ? std::atol(secs_env) : 30;
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server, {"--stamps"});
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 24, 20000)) << log();
  rtc_pacing_rate_cap_set(static_cast<double>(kbps) * 1000.0);
  const std::size_t first = phone.times("frame").size();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto times = phone.times("frame");
  const auto ages = phone.frame_ages_us();
  rtc_pacing_rate_cap_set(0);
  ASSERT_EQ(times.size(), ages.size());
  std::vector<std::int64_t> after_drop;
  for (std::size_t i = std::max<std::size_t>(first, 1); i < times.size(); ++i) {
    if (times[i] - times[i - 1] > 250 && ages[i] >= 0) after_drop.push_back(ages[i]);
  }
  std::vector<std::int64_t> all;
  for (std::size_t i = first; i < ages.size(); ++i) {
    if (ages[i] >= 0) all.push_back(ages[i]);
  }
  std::sort(all.begin(), all.end());
  std::sort(after_drop.begin(), after_drop.end());
  const auto at = [&](double q) {
    return after_drop.empty()
               ? 0.0
               : static_cast<double>(
                     after_drop[static_cast<std::size_t>(q * (after_drop.size() - 1))]) /
                     1000.0;
  };
  const auto all_at = [&](double q) {
    return all.empty()
               ? 0.0
               : static_cast<double>(all[static_cast<std::size_t>(q * (all.size() - 1))]) / 1000.0;
  };
  std::printf(
      "uplink %ld kbit/s for %ld s: %zu pictures (%.1f a second), capture -> decoded p50 %.0f ms "
      "p95 %.0f ms; %zu after a freeze over 250 ms: p50 %.0f ms, max %.0f ms; backlog drops %d, "
      "IDR confirmed %d\n",
      kbps, seconds, times.size() - first, static_cast<double>(times.size() - first) / seconds,
      all_at(0.5), all_at(0.95), after_drop.size(), at(0.5), at(1.0),
      count("libdatachannel: pacing backlog "), count("mpp_h264_source: IDR output confirmed"));
  EXPECT_FALSE(after_drop.empty());
}

}  // namespace
