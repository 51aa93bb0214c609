// Driving blind: a tank streams to a real aiortc phone behind a link of its
// own while the phone drives it every 100 ms. The link is cut to a few
// kbit/s: the phone's receiver reports stop showing new video and the drive
// outputs drop to the crawl; the link comes back: so do the full outputs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "tests/support/aiortc_phone.h"
#include "tests/support/native_push_vehicle.h"
#include "tests/support/shaped_link.h"
#include "tests/support/signaling_server.h"
#include "tests/support/test_support.h"
#include "tests/support/vehicle.h"

namespace {

using rctest::vehicle;

constexpr const char* kNumber = "RC020300000003";  // tank 203
constexpr const char* kWebHost = "phone.test";
// Forward at 100: both tracks' pulses; under the crawl: the lowest band.
constexpr int kFullPulse = 84;
constexpr int kCrawlPulse = 79;
// The phone reports at random 0.5 to 1.5 s intervals: what the agent can
// know comes at most one such interval late; the next drive command (every
// 100 ms) then shows it, on a machine that may be busy. The limits allow
// for all three.
constexpr std::int64_t kReportIntervalMaxMs = 1500;
constexpr std::int64_t kBusyMachineMs = 500 * rctest::kSanitizerSlowdown;
constexpr std::int64_t kCapWithinMs = 1500 + kReportIntervalMaxMs + kBusyMachineMs;
constexpr std::int64_t kLiftWithinMs = 1000 + kReportIntervalMaxMs + kBusyMachineMs;

// The first pwmWrite of `value` on pin 21 at or after `from_ns`.
std::optional<std::int64_t> first_pulse(const vehicle& car, std::int64_t from_ns, int value) {
  for (const auto& c : car.trace(from_ns)) {
    if (c.is("pwmWrite", {21, value})) return c.ns;
  }
  return std::nullopt;
}

TEST(NativePushBlind, ACutLinkCapsDrivingToACrawlAndItsReturnLiftsIt) {
  rctest::shaped_link link("100mbit");
  if (!link.ok()) GTEST_SKIP() << "no network namespace here: " << link.why();
  ASSERT_TRUE(link.set_rate(""));

  rctest::temp_root own;
  rctest::test_ca ca{own.path() + "/ca"};
  rctest::signaling_server server{ca, std::string("https://") + kWebHost};
  const std::string bundle = own / "/trusted.pem";
  rctest::native_push_vehicle car(kNumber, server, kWebHost, ca, bundle);
  car.start();
  ASSERT_TRUE(car.env().wait_log("webrtcpush: signaling memberId=", 60000)) << car.env().log_text();

  rctest::aiortc_phone phone(server, {}, false, link.phone());
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 24, 20000 * rctest::kSanitizerSlowdown))
      << car.env().log_text();

  // The phone drives forward every 100 ms for the whole test.
  std::atomic<bool> driving{true};
  std::thread driver([&] {
    while (driving) {
      car.phone().publish("app2dev/" + std::string(kNumber), rctest::drive(1, 100));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  struct stop_driving {
    std::atomic<bool>& flag;
    std::thread& t;
    ~stop_driving() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } stopper{driving, driver};

  // Seeing video: full outputs.
  const std::int64_t start_ns = clock_mono_ns();
  ASSERT_TRUE(
      rctest::wait_until([&] { return first_pulse(car, start_ns, kFullPulse).has_value(); }, 10000))
      << car.env().log_text();

  // Cut: the outputs crawl.
  const std::int64_t cut_ns = clock_mono_ns();
  ASSERT_TRUE(link.set_rate("8kbit"));
  ASSERT_TRUE(
      rctest::wait_until([&] { return first_pulse(car, cut_ns, kCrawlPulse).has_value(); }, 20000))
      << car.env().log_text();
  const std::int64_t capped_ms = (*first_pulse(car, cut_ns, kCrawlPulse) - cut_ns) / 1000000;
  // Not before the phone's reports showed a second without new video.
  const std::string capped = "drive capped to a crawl: receiver reports show no new video (";
  const std::string text = car.env().log_text();
  ASSERT_NE(text.find(capped), std::string::npos) << text;
  EXPECT_GE(std::atoll(text.c_str() + text.find(capped) + capped.size()), 1000) << text;
  EXPECT_TRUE(car.env().log_has("libdatachannel: phone gets no video: "));

  // While cut, every command stays capped.
  const std::int64_t held_ns = clock_mono_ns();
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        int n = 0;
        for (const auto& c : car.trace(held_ns)) n += c.is("pwmWrite", {21, kCrawlPulse}) ? 1 : 0;
        return n >= 10;
      },
      10000));
  EXPECT_FALSE(first_pulse(car, held_ns, kFullPulse).has_value()) << car.env().log_text();

  // Restored: full outputs again.
  const std::int64_t back_ns = clock_mono_ns();
  ASSERT_TRUE(link.set_rate(""));
  ASSERT_TRUE(
      rctest::wait_until([&] { return first_pulse(car, back_ns, kFullPulse).has_value(); }, 20000))
      << car.env().log_text();
  const std::int64_t lifted_ms = (*first_pulse(car, back_ns, kFullPulse) - back_ns) / 1000000;
  EXPECT_TRUE(car.env().log_has("drive cap lifted: the phone gets video again"));
  std::printf("cut -> crawl %lld ms, restored -> full %lld ms\n", static_cast<long long>(capped_ms),
              static_cast<long long>(lifted_ms));
  EXPECT_LE(capped_ms, kCapWithinMs) << car.env().log_text();
  EXPECT_LE(lifted_ms, kLiftWithinMs) << car.env().log_text();
  // The safety stop never came: the commands kept coming all along.
  EXPECT_FALSE(first_pulse(car, start_ns, 75).has_value()) << "parked";
}

}  // namespace
