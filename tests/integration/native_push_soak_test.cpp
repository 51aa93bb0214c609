// The send path left running while the link to the phone switches between
// 600 kbit/s and unlimited: the agent keeps running, its memory stays flat
// and the phone's picture comes back after every switch to unlimited. The
// suite runs a short version (RCAGENT_SOAK_SECONDS, default 60, a switch
// every RCAGENT_SOAK_SWITCH_SECONDS, default 15); scripts/bench soak runs
// 30 minutes with a switch every minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/aiortc_phone.h"
#include "tests/support/native_push_vehicle.h"
#include "tests/support/shaped_link.h"
#include "tests/support/signaling_server.h"
#include "tests/support/test_support.h"
#include "tests/support/vehicle.h"

namespace {

constexpr const char* kNumber = "RC020300000001";  // tank 203
constexpr const char* kWebHost = "phone.test";

int env_seconds(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// Resident set of a process in kB (0 when it is gone).
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

TEST(NativePushSoak, LinkSwitchingBetween600kAndUnlimited) {
  rctest::shaped_link link("600kbit");
  if (!link.ok()) GTEST_SKIP() << "no network namespace here: " << link.why();
  const int seconds = env_seconds("RCAGENT_SOAK_SECONDS", 60);
  const int period_s = env_seconds("RCAGENT_SOAK_SWITCH_SECONDS", 15);
  const int periods = std::max(4, seconds / period_s);

  rctest::temp_root own;
  rctest::test_ca ca{own.path() + "/ca"};
  rctest::signaling_server server{ca, std::string("https://") + kWebHost};
  const std::string bundle = own / "/trusted.pem";
  rctest::native_push_vehicle car(kNumber, server, kWebHost, ca, bundle);
  car.start();
  ASSERT_TRUE(car.env().wait_log("webrtcpush: signaling memberId=", 60000)) << car.env().log_text();
  const pid_t pid = car.agent().pid();

  rctest::aiortc_phone phone(server, {}, false, link.phone());
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 1, 20000 * rctest::kSanitizerSlowdown))
      << car.env().log_text();

  long rss_after_cycle = 0;
  int threads_after_cycle = 0;
  long rss_high = 0;
  for (int p = 0; p < periods; ++p) {
    const bool limited = p % 2 == 0;
    if (p > 0) {
      ASSERT_TRUE(link.set_rate(limited ? "600kbit" : "")) << p;
    }
    const std::int64_t from = clock_mono_ms();
    // The period runs its length whatever the phone does.
    phone.wait_event("frame", 1 << 30, period_s * 1000);
    const std::int64_t to = clock_mono_ms();
    int in_period = 0;
    int in_second_half = 0;
    std::int64_t longest_gap = 0;
    std::int64_t last = from;
    for (const std::int64_t t : phone.times("frame")) {
      if (t < from || t > to) continue;
      ++in_period;
      in_second_half += t >= from + (to - from) / 2 ? 1 : 0;
      longest_gap = std::max(longest_gap, t - last);
      last = t;
    }
    longest_gap = std::max(longest_gap, to - last);
    const long rss = rss_kb(pid);
    rss_high = std::max(rss_high, rss);
    std::printf(
        "period %d (%s): %d frames (%.1f/s), longest gap %lld ms, agent RSS %ld kB, %d threads\n",
        p + 1, limited ? "600 kbit/s" : "unlimited", in_period,
        in_period * 1000.0 / static_cast<double>(to - from), static_cast<long long>(longest_gap),
        rss, thread_count(pid));
    std::fflush(stdout);
    ASSERT_TRUE(car.agent().running()) << "period " << p + 1 << "\n" << car.env().log_text();
    // Back on the unlimited link, the picture is back within the first half
    // of the period. (On 600 kbit/s, below the send path's lowest bitrate of
    // 800 kbit/s, pictures get through only now and then: counted, not
    // required.)
    if (!limited) {
      EXPECT_GT(in_second_half, 0) << "period " << p + 1 << " (unlimited)";
    }
    if (p == 1) {
      rss_after_cycle = rss;
      threads_after_cycle = thread_count(pid);
    }
  }
  const long rss_end = rss_kb(pid);
  std::printf("agent RSS after the first cycle %ld kB, at the end %ld kB, highest %ld kB\n",
              rss_after_cycle, rss_end, rss_high);
  // Flat: what a lasting leak of one buffer per frame would exceed within
  // the short run already. The send path lowers the picture size on the
  // 600 kbit/s link and raises it again on the unlimited one, so the agent
  // moves between two working sets about 15 MB apart, and both are still
  // warming up over the first minutes (measured over 14 periods of 15 s:
  // 72, 85, 77, 91, 82, 82, 82, 96, 82, 96, 82, 96, 82 MB, flat from the
  // eighth on); slower leaks are the half-hour soak's to find.
  if (rctest::kResidentSetMeaningful) {
    EXPECT_LT(rss_end - rss_after_cycle, 16 * 1024) << "agent memory grew";
  }
  EXPECT_LE(thread_count(pid), threads_after_cycle + 2);
  EXPECT_FALSE(car.env().log_has("webrtcpush failed, switching to Chromium"));
  EXPECT_FALSE(car.env().log_has("libdatachannel: failed to apply phone offer"));
}

}  // namespace
