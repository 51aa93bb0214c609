// The real agent in native-push mode against a TLS WebSocket signaling
// server on loopback: it joins the room by the device's address, keeps the
// connection alive, hands a phone offer to the peer session, and while the
// signaling server refuses, drops or floods it, the phone still drives the
// vehicle over MQTT and the safety stop still parks it on time. A push that
// cannot start leaves the stream to the browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/command_runner.h"
#include "tests/support/aiortc_phone.h"
#include "tests/support/signaling_server.h"
#include "tests/support/test_support.h"
#include "tests/support/vehicle.h"

namespace {

using rctest::vehicle;

constexpr const char* kNumber = "RC020300000001";  // tank 203
constexpr const char* kWebHost = "phone.test";
constexpr const char* kKeepAlive = R"({"type":"ping","message":"keeplive"})";
// Forward at 60 drives pin 21 to 80; parked, it is at 75.
const std::string kMoving = "pwmWrite 21 80";
const std::string kParked = "pwmWrite 21 75";

rctest::settings_groups push_settings(const std::string& signaling_host,
                                      const std::string& camera) {
  return {{"streaming",
           {{"native_push", "true"},
            {"signaling_host", signaling_host},
            {"web_client_host", kWebHost},
            {"sim_camera", camera}}}};
}

// The times of trace lines equal to `call` written after `since_ns`.
std::vector<std::int64_t> times_of(const vehicle& v, const std::string& call,
                                   std::int64_t since_ns) {
  std::vector<std::int64_t> out;
  for (const auto& c : v.trace(since_ns)) {
    std::string text = c.call;
    for (long long a : c.args) {
      text += ' ';
      text += std::to_string(a);
    }
    if (text == call && c.ns > since_ns) out.push_back(c.ns);
  }
  return out;
}

std::vector<std::int64_t> keep_alive_times(const rctest::signaling_server& server) {
  std::vector<std::int64_t> out;
  for (const auto& f : server.frames()) {
    if (f.text == kKeepAlive) out.push_back(f.mono_ms);
  }
  return out;
}

class NativePush : public ::testing::Test {
 protected:
  // The vehicle with native push on, against the signaling server at
  // `signaling_host`; the agent trusts both the configuration service's CA
  // and the signaling server's.
  void make_vehicle(const std::string& signaling_host, const std::string& camera = "",
                    const rctest::settings_groups& more = {}) {
    auto extra = push_settings(signaling_host, camera);
    for (const auto& [group, keys] : more) {
      for (const auto& [key, value] : keys) extra[group][key] = value;
    }
    const std::string bundle = own / "/trusted.pem";
    extra["cloud"]["ca_file"] = bundle;
    car = std::make_unique<vehicle>(kNumber, extra);
    rctest::write_file(bundle, rctest::read_file(car->env().ca.ca_file).value_or("") +
                                   rctest::read_file(ca.ca_file).value_or(""));
  }

  bool log_has(const std::string& text) const { return car->env().log_has(text); }
  bool wait_log(const std::string& text, int timeout_ms) const {
    return car->env().wait_log(text, timeout_ms);
  }

  // Drives forward every 100 ms for `count` commands and checks the vehicle
  // moved and parked 400..1500 ms after the last one.
  void drive_and_park(int count) {
    const std::int64_t start = clock_mono_ns();
    std::int64_t last = 0;
    for (int i = 0; i < count; ++i) {
      last = clock_mono_ns();
      car->send(rctest::drive(1, 60));
      if (i + 1 < count) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(rctest::wait_until([&] { return !times_of(*car, kParked, last).empty(); }, 10000))
        << "never parked\n"
        << car->env().log_text();
    const auto moved = times_of(*car, kMoving, start);
    ASSERT_FALSE(moved.empty());
    const auto parked_early = times_of(*car, kParked, start);
    EXPECT_GT(parked_early.front(), last) << "parked while commands were still coming";
    const double delay_ms = static_cast<double>(times_of(*car, kParked, last).front() - last) / 1e6;
    std::printf("park %.1f ms after the last command during the storm\n", delay_ms);
    EXPECT_GE(delay_ms, 400.0);
    EXPECT_LE(delay_ms, 1500.0);
  }

  rctest::temp_root own;
  rctest::test_ca ca{own.path() + "/ca"};
  rctest::signaling_server server{ca, std::string("https://") + kWebHost};
  std::unique_ptr<vehicle> car;
};

TEST_F(NativePush, JoinsTheRoomKeepsItAliveAndAPhoneDecodesTheCamera) {
  make_vehicle(server.host(), "mjpeg720p30");
  car->start();
  ASSERT_TRUE(rctest::wait_until([&] { return server.connections() >= 1; }, 60000))
      << car->env().log_text();
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, std::string("/websocket?dev=") + kNumber);
  EXPECT_EQ(requests.front().origin, std::string("https://") + kWebHost);
  ASSERT_TRUE(wait_log(std::string("webrtcpush: WebSocket connected dev=") + kNumber, 10000))
      << car->env().log_text();
  EXPECT_TRUE(log_has("webrtcpush libdatachannel started dev=" + std::string(kNumber) +
                      " device=auto fps=24 bitrate=1060000..3000000"));
  EXPECT_TRUE(wait_log("webrtcpush: signaling memberId=", 10000));
  EXPECT_TRUE(wait_log(
      std::string("webrtcpush: waiting for phone https://") + kWebHost + "/client.html?dev=",
      10000));

  // Keep-alives, three seconds apart.
  ASSERT_TRUE(rctest::wait_until([&] { return keep_alive_times(server).size() >= 3; }, 20000));
  const auto pings = keep_alive_times(server);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GE(pings[i] - pings[i - 1], 2900) << i;
    EXPECT_LE(pings[i] - pings[i - 1], 4500) << i;
  }

  // A real phone offers through the server: it decodes the camera's video
  // within 5 s of its offer and reads the target bitrate on the data channel.
  // It also reads the capture time the camera writes into each picture.
  rctest::aiortc_phone phone(server, {"--stamps"});
  const std::int64_t offered = phone.send_offer(20000);
  ASSERT_GT(offered, 0);
  // Within 5 s of the offer (longer in the sanitizer builds).
  const int limit = 5000 * rctest::kSanitizerSlowdown;
  ASSERT_TRUE(phone.wait_event("frame", 1, limit)) << car->env().log_text();
  EXPECT_LE(phone.first_time("frame") - offered, limit);
  EXPECT_EQ(phone.events("frame").front(), "1280x720");
  // The stamps come through the JPEG and H.264 encoders, and they are in
  // the phone's clock: no picture is much older than the offer.
  ASSERT_TRUE(phone.wait_event("frame", 10, 10000 * rctest::kSanitizerSlowdown));
  const auto ages = phone.glass_us();
  ASSERT_FALSE(ages.empty()) << phone.unreadable_stamps() << " stamps unreadable";
  for (const auto us : ages) EXPECT_LT(us / 1000, clock_mono_ms() - offered + 1000);
  ASSERT_TRUE(phone.wait_event("dc", 1, 5000));
  EXPECT_EQ(phone.events("dc").front(), "myDataChannel\t1.06");
  EXPECT_TRUE(
      log_has("mpp_h264_source: /dev/video0 720p MJPEG@30fps -> libjpeg-turbo -> videorate@24fps"));
  EXPECT_FALSE(log_has("libdatachannel: failed to apply phone offer"));
  EXPECT_FALSE(log_has("webrtcpush failed, switching to Chromium"));
  EXPECT_TRUE(car->agent().running());
}

// The vehicle's microphone (the test tone) reaches a phone that receives
// audio, and the phone's clip sent over its data channel reaches the
// speaker's player.
TEST_F(NativePush, APhoneHearsTheVehicleAndItsClipReachesTheSpeaker) {
  make_vehicle(server.host(), "nv12_720p24", {{"streaming", {{"microphone", "test"}}}});
  car->start();
  ASSERT_TRUE(wait_log("webrtcpush: signaling memberId=", 60000)) << car->env().log_text();
  EXPECT_TRUE(log_has("libdatachannel: audio source started device=test"));
  rctest::aiortc_phone phone(server, {"--audio"});
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("audio", 50, 20000 * rctest::kSanitizerSlowdown))
      << car->env().log_text();
  const auto peaks = phone.audio_peaks();
  EXPECT_GT(std::count_if(peaks.begin(), peaks.end(), [](int p) { return p > 1000; }), 40);

  const std::string clip = own / "/clip.mp3";
  const command_result made =
      command_run({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=300", "!", "audioconvert",
                   "!", "lamemp3enc", "!", "filesink", "location=" + clip},
                  {.timeout_ms = 20000});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string bytes = std::to_string(rctest::read_file(clip).value_or("").size());
  phone.send_clip(clip, 1);
  ASSERT_TRUE(wait_log("libdatachannel: phone audio played (" + bytes + " bytes)",
                       20000 * rctest::kSanitizerSlowdown))
      << car->env().log_text();
  const std::string player = "gst-launch-1.0 -q playbin uri=file://" + car->env().root.path() +
                             "/tmp/webrtcpush_audio/phone_1.bin ";
  const auto calls = car->env().tools.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [&](const std::string& c) { return c.rfind(player, 0) == 0; }),
            1)
      << testing::PrintToString(calls);
  const auto threads = car->agent().thread_names();
  for (const char* name : {"rtc-opus-send", "dc-play-q"}) {
    EXPECT_NE(std::find(threads.begin(), threads.end(), name), threads.end()) << name;
  }
  EXPECT_TRUE(car->agent().running());
}

enum class storm { refused, churn, flood };

class NativePushStorm : public NativePush, public ::testing::WithParamInterface<storm> {};

TEST_P(NativePushStorm, DrivingAndTheSafetyStopAreUnaffected) {
  make_vehicle(server.host());
  car->start();
  ASSERT_TRUE(rctest::wait_until([&] { return server.connections() >= 1; }, 60000))
      << car->env().log_text();

  std::atomic<bool> stop{false};
  std::thread storm_thread;
  switch (GetParam()) {
    case storm::refused:
      server.drop_all();
      server.refuse();
      break;
    case storm::churn:
      // Every connection is closed again as soon as it is up.
      storm_thread = std::thread([&] {
        while (!stop) {
          if (server.open_connections() > 0) server.close(1011);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      break;
    case storm::flood:
      // Bursts of junk and candidates, back to back.
      storm_thread = std::thread([&] {
        const std::vector<std::string> burst(
            200, R"({"type":"candidate","candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
        const std::string junk(64 * 1024, '[');
        while (!stop) {
          if (server.open_connections() > 0) {
            server.send_all(burst);
            server.send(junk);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      break;
  }
  // The storm is under way.
  if (GetParam() != storm::flood) {
    ASSERT_TRUE(wait_log("webrtcpush: WebSocket", 20000));
    const int before = server.connections();
    if (GetParam() == storm::churn) {
      ASSERT_TRUE(rctest::wait_until([&] { return server.connections() >= before + 2; }, 20000));
    } else {
      ASSERT_TRUE(wait_log("webrtcpush: WebSocket connect failed", 20000)) << car->env().log_text();
    }
  } else {
    ASSERT_TRUE(wait_log("JSON parse error", 20000)) << car->env().log_text();
  }

  drive_and_park(15);
  drive_and_park(3);

  stop = true;
  if (storm_thread.joinable()) storm_thread.join();
  if (GetParam() == storm::refused) {
    // And the runner kept trying all along.
    const std::string failed = "webrtcpush: WebSocket connect failed";
    EXPECT_TRUE(rctest::wait_until(
        [&] {
          const std::string log = car->env().log_text();
          int n = 0;
          for (auto at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1)) {
            ++n;
          }
          return n >= 3;
        },
        20000));
  }
  EXPECT_TRUE(car->agent().running());
  EXPECT_FALSE(log_has("webrtcpush failed, switching to Chromium"));
}

INSTANTIATE_TEST_SUITE_P(Storms, NativePushStorm,
                         ::testing::Values(storm::refused, storm::churn, storm::flood),
                         [](const auto& p) {
                           switch (p.param) {
                             case storm::refused: return std::string("Refused");
                             case storm::churn: return std::string("ClosedAtOnce");
                             case storm::flood: return std::string("Flooded");
                           }
                           return std::string("?");
                         });

TEST_F(NativePush, AStartFailureLeavesTheStreamToTheBrowser) {
  make_vehicle("");
  car->start();
  ASSERT_TRUE(wait_log("webrtcpush failed, switching to Chromium", 60000)) << car->env().log_text();
  EXPECT_TRUE(log_has("webrtcpush: [streaming] signaling_host is empty, signaling not contacted"));
  EXPECT_TRUE(log_has("webrtcpush fatal: signaling start failed"));
  // The browser path takes over and the push is not tried again.
  ASSERT_TRUE(wait_log("browser_launch_chromium", 60000)) << car->env().log_text();
  const std::string log = car->env().log_text();
  std::size_t starts = 0;
  for (std::size_t at = 0;
       (at = log.find("webrtcpush: starting native WebRTC push", at)) != std::string::npos; ++at) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
