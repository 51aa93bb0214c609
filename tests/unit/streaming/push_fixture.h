// The push runner on a thread of the test, against the loopback signaling
// server, with the log open in a temporary root.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "identity/device_identity.h"
#include "identity/testing.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/sim_camera.h"
#include "runtime/mylog.h"
#include "streaming/rtc_client.h"
#include "streaming/webrtcpush_run.h"
#include "streaming/ws_signaling.h"
#include "tests/support/agent_log.h"
#include "tests/support/signaling_server.h"
#include "tests/support/test_support.h"
#include "tests/unit/streaming/rtc_stand_in.h"

namespace rctest {

// The first frame after an offer waits for the DTLS handshake and the
// encoder's first key frame: under user-mode emulation (the board's build
// tested on this machine) both take several times longer.
#if defined(RCTEST_EMULATED)
inline constexpr int kFirstFrameSlowdown = 3;
#else
inline constexpr int kFirstFrameSlowdown = 1;
#endif

}  // namespace rctest

// Runs `body` in a fresh process (the native-push switch is read once per
// process and, once off, stays off): the test passes when it returns true.
[[noreturn]] inline void isolated_exit(const std::function<bool(std::string&)>& body) {
  std::string why;
  const bool ok = body(why);
  if (!ok) std::fprintf(stderr, "isolated: %s\n", why.c_str());
  rctest::exit_child(ok ? 0 : 1);
}
#define EXPECT_ISOLATED(...) \
  EXPECT_EXIT(isolated_exit(__VA_ARGS__), ::testing::ExitedWithCode(0), "")

class PushTest : public ::testing::Test {
 protected:
  static constexpr const char* kNumber = "RC010100000001";
  static constexpr const char* kWebHost = "phone.test";

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings_reset();
    settings_set("paths", "root", root.path());
    ASSERT_EQ(mylog_init(), 0);
    rctest::write_file(path_in_root(kDeviceIdFile), std::string(kNumber) + "\n");
    device_identity_reset();
    device_id_file_init();
    server = std::make_unique<rctest::signaling_server>(ca, std::string("https://") + kWebHost);
    settings_set("streaming", "native_push", "true");
    settings_set("streaming", "signaling_host", server->host());
    settings_set("streaming", "web_client_host", kWebHost);
    settings_set("cloud", "ca_file", ca.ca_file);
    rtc_client_handovers_clear();
    rtc_client_stand_in_set(RtcStandInBehaviour{});
    ws_signaling_set_sent_observer([this](const std::string& text) {
      std::lock_guard<std::mutex> guard(sent_mu);
      sent.emplace_back(clock_mono_ms(), text);
    });
  }

  void TearDown() override {
    stop();
    ws_signaling_set_sent_observer({});
    server.reset();
    mylog_shutdown();
    device_identity_reset();
    settings_reset();
  }

  // Starts the runner and waits until its loop runs.
  // With the real peer session the media library and the encoder start
  // first, which takes seconds on a loaded machine.
  bool start() {
    returned = false;
    runner = std::thread([this] {
      pthread_setname_np(pthread_self(), "test-push");
      result = webrtcpush_run_blocking();
      returned = true;
    });
    return rctest::wait_until([] { return webrtcpush_is_running() == 1; },
                              30000 * rctest::kSanitizerSlowdown);
  }
  int stop() {
    if (runner.joinable()) {
      webrtcpush_request_stop();
      runner.join();
    }
    return result.load();
  }

  std::string log() const { return rctest::agent_log_text(); }
  int count(const std::string& text) const {
    const std::string all = log();
    int n = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }
  bool logged(const std::string& text) const { return count(text) > 0; }
  bool wait_count(const std::string& text, int n, int timeout_ms) const {
    return rctest::wait_until([&] { return count(text) >= n; }, timeout_ms);
  }
  bool wait_log(const std::string& text, int timeout_ms) const {
    return wait_count(text, 1, timeout_ms);
  }
  // Wall-clock milliseconds of the day at which each line holding `text`
  // was logged.
  std::vector<long long> log_times(const std::string& text) const {
    std::vector<long long> times;
    for (const auto& line : rctest::split_lines(log())) {
      if (line.find(text) == std::string::npos || line.size() < 23) continue;
      const long long h = std::stoll(line.substr(11, 2));
      const long long m = std::stoll(line.substr(14, 2));
      const long long s = std::stoll(line.substr(17, 2));
      const long long ms = std::stoll(line.substr(20, 3));
      times.push_back(((h * 60 + m) * 60 + s) * 1000 + ms);
    }
    return times;
  }

  static std::vector<RtcHandover> calls(const std::string& what) {
    std::vector<RtcHandover> out;
    for (auto& h : rtc_client_handovers()) {
      if (h.call == what) out.push_back(std::move(h));
    }
    return out;
  }
  static bool wait_calls(const std::string& what, std::size_t n, int timeout_ms) {
    return rctest::wait_until([&] { return calls(what).size() >= n; }, timeout_ms);
  }

  // The device has joined: connected and given its member id.
  bool wait_joined(int nth = 1) const {
    return wait_count("webrtcpush: signaling memberId=", nth, 10000);
  }

  std::vector<std::pair<std::int64_t, std::string>> sent_frames() {
    std::lock_guard<std::mutex> guard(sent_mu);
    return sent;
  }

  rctest::temp_root root;
  rctest::test_ca ca{root.path() + "/ca"};
  std::unique_ptr<rctest::signaling_server> server;
  std::thread runner;
  std::atomic<int> result{-2};
  std::atomic<bool> returned{false};
  std::mutex sent_mu;
  std::vector<std::pair<std::int64_t, std::string>> sent;
};

// A push through the real peer, no stand-in, from the 720p camera stand-in.
class CameraPushTest : public PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    rtc_client_stand_in_set(std::nullopt);
    settings_set("streaming", "sim_camera", "nv12_720p24");
    sim_camera_reset();
  }
  void TearDown() override {
    PushTest::TearDown();
    rtc_client_stand_in_set(RtcStandInBehaviour{});
    sim_camera_reset();
  }
};
