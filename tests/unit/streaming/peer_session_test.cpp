// The peer session on the real media library: a real aiortc phone offers
// through the loopback signaling server and decodes the device's video from
// the simulated camera; the offer rules hold against the real webrtcbin.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <optional>
#include <regex>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_runner.h"
#include "platform/sim_camera.h"
#include "streaming/bitrate_control.h"
#include "streaming/pacer.h"
#include "tests/support/aiortc_phone.h"
#include "tests/support/shaped_link.h"
#include "tests/unit/streaming/push_fixture.h"

namespace {

// The first frame after an offer waits for the DTLS handshake and the
// encoder's first key frame: under user-mode emulation (the board's build
// tested on this machine) both take several times longer.
#if defined(RCTEST_EMULATED)
constexpr int kFirstFrameSlowdown = 3;
#else
constexpr int kFirstFrameSlowdown = 1;
#endif

class PeerSession : public PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    rtc_client_stand_in_set(std::nullopt);
  }
  void TearDown() override {
    PushTest::TearDown();
    rtc_client_stand_in_set(RtcStandInBehaviour{});
    sim_camera_reset();
  }
  void use_camera(const char* preset) {
    settings_set("streaming", "sim_camera", preset);
    sim_camera_reset();
  }
};

TEST_F(PeerSession, PhoneDecodesCameraVideoWithinFiveSecondsOfItsOffer) {
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  ASSERT_TRUE(wait_log("mpp_h264_source: 720p NV12 direct capture (no JPEG decode)", 1));
  rctest::aiortc_phone phone(*server);
  const std::int64_t offered = phone.send_offer(20000);
  ASSERT_GT(offered, 0);
  // Within 5 s of the offer (longer in the sanitizer builds and emulated).
  const int limit = 5000 * rctest::kSanitizerSlowdown * kFirstFrameSlowdown;
  ASSERT_TRUE(phone.wait_event("frame", 1, limit))
      << "phone states: " << testing::PrintToString(phone.events("state"));
  EXPECT_LE(phone.first_time("frame") - offered, limit);
  EXPECT_EQ(phone.events("frame").front(), "1280x720");
  ASSERT_TRUE(phone.wait_event("dc", 1, 5000));
  EXPECT_EQ(phone.events("dc").front(), "myDataChannel\t1.06");
  // The video keeps coming, not just one picture.
  EXPECT_TRUE(phone.wait_event("frame", 24, 10000));
  EXPECT_TRUE(logged("libdatachannel: SDP answer sent"));
  EXPECT_TRUE(logged("libdatachannel: H264 track open, requesting IDR"));
  // Where the media goes: both ends on loopback.
  EXPECT_TRUE(wait_log("libdatachannel: ICE selected local=[udp 127.0.0.1:", 5000)) << log();
  EXPECT_TRUE(logged(" typ host] remote=[udp 127.0.0.1:"));
  EXPECT_TRUE(logged("] socket=127.0.0.1:"));
  EXPECT_FALSE(logged("selected ICE pair unavailable"));
  // The phone lists VP8 first: the first H.264 payload type is the one used.
  const std::string& sdp = phone.offer_sdp();
  ASSERT_LT(sdp.find("VP8/90000"), sdp.find("H264/90000"));
  const auto h264 = sdp.rfind("a=rtpmap:", sdp.find("H264/90000"));
  const std::string pt = sdp.substr(h264 + 9, sdp.find(' ', h264) - h264 - 9);
  EXPECT_TRUE(logged("libdatachannel: applying offer mid=0 pt=" + pt + " ufrag=")) << pt;
}

// The number after `key` in the last line that holds `prefix`; -1 if none.
long last_value(const std::string& log, const std::string& prefix, const std::string& key) {
  const auto line = log.rfind(prefix);
  if (line == std::string::npos) return -1;
  const auto at = log.find(key, line);
  if (at == std::string::npos || at > log.find('\n', line)) return -1;
  return std::strtol(log.c_str() + at + key.size(), nullptr, 10);
}

// The answer asks for bandwidth feedback; the phone's REMB reaches the send
// path, whose statistics line reports it and what was sent, and the phone
// gets the measured rate on the data channel.
TEST_F(PeerSession, PhoneBandwidthEstimateReachesTheSendPath) {
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server);
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 1, 10000 * kFirstFrameSlowdown)) << log();
  EXPECT_TRUE(logged(" goog-remb"));
  EXPECT_TRUE(logged(" http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"));
  // Statistics come when the track opens and then every 8 s.
  ASSERT_TRUE(wait_count("libdatachannel: stats ", 2, 20000 * rctest::kSanitizerSlowdown)) << log();
  const std::string text = log();
  EXPECT_GT(last_value(text, "libdatachannel: stats ", "raw_remb="), 0) << text;
  EXPECT_GT(last_value(text, "libdatachannel: stats ", "actual_h264="), 0) << text;
  // Where each frame's time went, stage by stage: the sent frames of the
  // period, each stage a plausible share of a frame's way out.
  EXPECT_GT(last_value(text, "libdatachannel: stats ", " ms frames="), 0) << text;
  const auto line = text.rfind("libdatachannel: stats ");
  const std::string stats = text.substr(line, text.find('\n', line) - line);
  for (const char* stage :
       {"capture->encoded=", "encoded->paced=", "paced->sent=", "capture->sent="}) {
    const auto at = stats.find(stage);
    ASSERT_NE(at, std::string::npos) << stage << " in " << stats;
    const double avg_ms = std::strtod(stats.c_str() + at + std::strlen(stage), nullptr);
    // Capture and encode take time; handing over may take less than 0.05 ms.
    if (std::strstr(stage, "capture->") != nullptr) {
      EXPECT_GT(avg_ms, 0.0) << stats;
    } else {
      EXPECT_GE(avg_ms, 0.0) << stats;
    }
    EXPECT_LT(avg_ms, 1000.0) << stats;
  }
  // The rate goes out with each statistics line once the channel is open;
  // on a loaded machine it may open after the first line: one period more.
  ASSERT_TRUE(phone.wait_event("dc", 2, 5000 + kStatsPeriodUs / 1000));
  const std::string rate = phone.events("dc").back();
  EXPECT_EQ(rate.rfind("myDataChannel\t", 0), 0u) << rate;
  EXPECT_GT(std::strtod(rate.c_str() + 14, nullptr), 0.0) << rate;
}

// What a run of `seconds` with the phone decoding shows: the target over
// time (from the log), how long the phone went without a new picture, and
// the key-frame requests and backlog drops on the way.
struct LinkFigures {
  long long first_remb_ms = -1;  // ms of the day, from the log
  // first REMB -> the first decrease that left the target below the link
  long long came_down_ms = -1;
  long long above_link_after_5s_ms = 0;  // time above the link from first REMB + 5 s
  std::uint32_t max_target_after_5s_kbps = 0;
  std::uint32_t final_target_kbps = 0;
  long long reached_ceiling_ms = -1;  // first REMB -> target at 3,000 kbps
  std::int64_t longest_freeze_ms = 0;
  std::size_t frames = 0;
  int plis = 0, backlog_drops = 0, decreases = 0;
  std::string freezes;  // each over 500 ms: "at+length" in ms after the first picture

  std::string text() const {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "first decrease below the link %lld ms after the first REMB; above the link %lld "
                  "ms from 5 s on "
                  "(max %u kbps); final target %u kbps; 3,000 kbps after %lld ms; longest "
                  "freeze %lld ms over %zu frames; PLI %d, backlog drops %d, REMB decreases %d",
                  came_down_ms, above_link_after_5s_ms, max_target_after_5s_kbps, final_target_kbps,
                  reached_ceiling_ms, static_cast<long long>(longest_freeze_ms), frames, plis,
                  backlog_drops, decreases);
    return std::string(buf) + "; freezes over 500 ms (at+length): " + freezes;
  }
};

long long now_of_day_ms() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return ((tm.tm_hour * 60LL + tm.tm_min) * 60 + tm.tm_sec) * 1000 + ms;
}

class PeerSessionLink : public PeerSession {
 protected:
  // The target's changes, as (ms of the day, kbps).
  std::vector<std::pair<long long, std::uint32_t>> targets() const {
    std::vector<std::pair<long long, std::uint32_t>> out;
    const auto times = log_times("libdatachannel: bitrate control -> target=");
    std::size_t i = 0;
    for (const auto& line : rctest::split_lines(log())) {
      const auto at = line.find("libdatachannel: bitrate control -> target=");
      if (at == std::string::npos || i >= times.size()) continue;
      const char* arrow = std::strstr(line.c_str() + at, "->");
      arrow = arrow != nullptr ? std::strstr(arrow + 2, "->") : nullptr;
      if (arrow != nullptr) {
        out.emplace_back(times[i],
                         static_cast<std::uint32_t>(std::strtoul(arrow + 2, nullptr, 10)));
      }
      ++i;
    }
    return out;
  }

  LinkFigures figures(rctest::aiortc_phone& phone, std::uint32_t link_kbps, long long end_ms) {
    LinkFigures f;
    const auto rembs = log_times("libdatachannel: RTCP REMB");
    if (!rembs.empty()) f.first_remb_ms = rembs.front();
    const auto changes = targets();
    std::uint32_t target = kStartBps / 1000;
    long long at = f.first_remb_ms;
    const long long from5 = f.first_remb_ms + 5000;
    for (std::size_t i = 0; i <= changes.size(); ++i) {
      const long long next = i < changes.size() ? changes[i].first : end_ms;
      // [at, next) at `target`
      if (f.first_remb_ms >= 0 && next > from5) {
        const long long lo = std::max(at, from5);
        if (target > link_kbps && next > lo) f.above_link_after_5s_ms += next - lo;
        f.max_target_after_5s_kbps = std::max(f.max_target_after_5s_kbps, target);
      }
      if (i == changes.size()) break;
      at = changes[i].first;
      const std::uint32_t previous = target;
      target = changes[i].second;
      if (f.first_remb_ms < 0 || at < f.first_remb_ms) continue;
      if (previous > target && target < link_kbps && f.came_down_ms < 0) {
        f.came_down_ms = at - f.first_remb_ms;
      }
      if (target >= kMaxBps / 1000 && f.reached_ceiling_ms < 0) {
        f.reached_ceiling_ms = at - f.first_remb_ms;
      }
    }
    f.final_target_kbps = target;
    const auto frames = phone.times("frame");
    f.frames = frames.size();
    for (std::size_t i = 1; i < frames.size(); ++i) {
      const std::int64_t gap = frames[i] - frames[i - 1];
      f.longest_freeze_ms = std::max(f.longest_freeze_ms, gap);
      if (gap > 500) {
        f.freezes += std::to_string(frames[i - 1] - frames[0]) + "+" + std::to_string(gap) + " ";
      }
    }
    f.plis = count("libdatachannel: RTCP PLI -> MPP IDR");
    f.backlog_drops = count("libdatachannel: pacing backlog");
    f.decreases = count("libdatachannel: RTCP REMB raw=");
    return f;
  }
};

// The link falls to about half of what the phone was getting: the send
// path follows it down and the picture keeps moving. The limits are loose
// (moving again within 5 s of the fall, 10 pictures a second over the last
// 10 s) so that only a send path that does not follow fails; how fast and
// how well it follows is measured by scripts/bench link.
TEST_F(PeerSessionLink, CapacityFallKeepsThePictureMoving) {
#if !__has_include("streaming/rate_control.h")
  GTEST_SKIP() << "the send path of this build does not follow a falling link";
#endif
  rctest::shaped_link link("1200kbit", "300ms");
  if (!link.ok()) GTEST_SKIP() << "no network namespace here: " << link.why();
  ASSERT_TRUE(link.set_rate(""));  // unlimited for the ramp
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server, {}, false, link.phone());
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 1, 20000 * rctest::kSanitizerSlowdown)) << log();
  // The ramp: until the target is at 2 Mbit/s, or as far as it gets (an
  // encoder slowed down by the sanitizers may not make more).
  rctest::wait_until(
      [&] {
        const auto t = targets();
        return !t.empty() && t.back().second >= 2000;
      },
      25000 * rctest::kSanitizerSlowdown);
  const std::uint64_t before = link.delivered_bytes();
  const std::int64_t from = clock_mono_ms();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the window measured
  const std::uint64_t reached_kbps =
      (link.delivered_bytes() - before) * 8 / static_cast<std::uint64_t>(clock_mono_ms() - from);
  const std::uint64_t cut_kbps = std::max<std::uint64_t>(reached_kbps / 2, 300);
  ASSERT_TRUE(link.set_rate(std::to_string(cut_kbps) + "kbit"));
  const std::int64_t cut = clock_mono_ms();
  const auto at_cut = link.counters();
  // 15 s after the fall, the phone decoding; what the device offered the
  // link in its first 5 s (what passed and what the full queue dropped).
  phone.wait_event("frame", 1 << 30, 5000);
  const auto at_5s = link.counters();
  const std::int64_t offered_ms = clock_mono_ms() - cut;
  phone.wait_event("frame", 1 << 30, 15000 - offered_ms);
  std::uint64_t offered_kbps = 0;
  if (at_cut.ok && at_5s.ok && at_5s.sent_packets > at_cut.sent_packets) {
    const std::uint64_t bytes = at_5s.sent_bytes - at_cut.sent_bytes;
    const std::uint64_t packets = at_5s.sent_packets - at_cut.sent_packets;
    const std::uint64_t dropped = at_5s.dropped_packets - at_cut.dropped_packets;
    offered_kbps = (bytes + dropped * bytes / packets) * 8 / static_cast<std::uint64_t>(offered_ms);
    std::printf(
        "first %lld ms after the fall: the device offered %llu kbit/s, %llu packets "
        "passed, %llu dropped\n",
        static_cast<long long>(offered_ms), static_cast<unsigned long long>(offered_kbps),
        static_cast<unsigned long long>(packets), static_cast<unsigned long long>(dropped));
  }
  const auto frames = phone.times("frame");
  const auto in = [&](std::int64_t a, std::int64_t b) {
    return std::count_if(frames.begin(), frames.end(),
                         [&](std::int64_t t) { return t > a && t <= b; });
  };
  std::int64_t moving = -1;  // the end of the first second after the fall with 10 pictures
  for (const std::int64_t t : frames) {
    if (t >= cut + 1000 && in(t - 1000, t) >= 10 / rctest::kSanitizerSlowdown) {
      moving = t - cut;
      break;
    }
  }
  const auto last10 = in(cut + 5000, cut + 15000);
  std::string seconds;  // pictures in each second after the fall
  for (int s = 0; s < 15; ++s) {
    seconds += std::to_string(in(cut + s * 1000, cut + (s + 1) * 1000)) + " ";
  }
  std::printf(
      "fall from %llu to %llu kbit/s: 10 pictures in a second %lld ms after it; %ld "
      "pictures in its last 10 s; final target %u kbps; pictures per second: %s\n",
      static_cast<unsigned long long>(reached_kbps), static_cast<unsigned long long>(cut_kbps),
      static_cast<long long>(moving), static_cast<long>(last10),
      targets().empty() ? 0u : targets().back().second, seconds.c_str());
  if (std::getenv("RCAGENT_LINK_LOG") != nullptr) std::printf("%s\n", log().c_str());
  EXPECT_GE(moving, 0) << log();
  // The sanitizer builds encode several times slower: there the picture
  // need only come back.
  EXPECT_LE(moving, 5000 * rctest::kSanitizerSlowdown) << log();
  EXPECT_GE(last10, 100 / rctest::kSanitizerSlowdown) << "the picture keeps coming\n" << log();
  // Retransmissions of what the full queue dropped must not flood it (they
  // offered over 4 x the link when nothing held them).
  if (offered_kbps > 0) {
    EXPECT_LT(offered_kbps, 2 * cut_kbps) << log();
  }
}

// An uplink slower than the pacing rate (here: every pacer held to 250
// kbit/s while the encoder makes about 1 Mbit/s) backs the pacer up: the
// backlog rule clears the queue at most once a second (a key frame comes
// with the encoder's own key-frame interval, or on request when none came
// for 5 s). Once the uplink is fast again the phone's picture comes back.
TEST_F(PeerSession, ASlowUplinkBacksThePacerUpAndTheBacklogRuleClearsIt) {
  settings_set("streaming", "rate_controller", "classic");
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server);
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 24, 20000 * rctest::kSanitizerSlowdown)) << log();
  struct lift_cap {
    ~lift_cap() { rtc_pacing_rate_cap_set(0); }
  } lift;
  rtc_pacing_rate_cap_set(250'000);
  const std::string drop = "libdatachannel: pacing backlog ";
  ASSERT_TRUE(wait_count(" encoded ", 3, 20000 * rctest::kSanitizerSlowdown)) << log();
  rtc_pacing_rate_cap_set(0);
  const int seen = phone.frames();
  EXPECT_TRUE(phone.wait_event("frame", seen + 24, 20000 * rctest::kSanitizerSlowdown))
      << "the picture came back\n"
      << log();
  // Actions (drops) at least a second apart; a grace line holds and does
  // not count as an action.
  std::vector<long long> actions;
  for (const auto& line : rctest::split_lines(log())) {
    if (line.find(drop) == std::string::npos || line.find("dropped=") == std::string::npos) {
      continue;
    }
    actions.push_back(((std::stoll(line.substr(11, 2)) * 60 + std::stoll(line.substr(14, 2))) * 60 +
                       std::stoll(line.substr(17, 2))) *
                          1000 +
                      std::stoll(line.substr(20, 3)));
  }
  ASSERT_FALSE(actions.empty());
  for (std::size_t i = 1; i < actions.size(); ++i) {
    EXPECT_GE(actions[i] - actions[i - 1], 990) << i;
  }
  std::printf("backlog lines: %d (%d IDR grace), drops %zu\n", count(drop),
              count("IDR grace, hold queue/bitrate"), actions.size());
}

// The adaptive controller on the same 1.2 Mbit/s link: the phone's loss
// and estimate bring the target under the link within a few seconds of the
// first REMB, and it stays there while the picture keeps coming.
TEST_F(PeerSessionLink, LimitedLinkAdaptiveTargetComesUnderTheLink) {
  rctest::shaped_link link("1200kbit");
  if (!link.ok()) GTEST_SKIP() << "no network namespace here: " << link.why();
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server, {}, false, link.phone());
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 1, 20000)) << log();
  const int seconds = [] {
    const char* env = std::getenv("RCAGENT_LINK_SECONDS");
    return env != nullptr ? std::atoi(env) : 30;
  }();
  phone.wait_event("frame", 1 << 30, seconds * 1000);
  const LinkFigures f = figures(phone, 1200, now_of_day_ms());
  std::printf("limited link, adaptive, %d s: %s\n", seconds, f.text().c_str());
  if (std::getenv("RCAGENT_LINK_LOG") != nullptr) std::printf("%s\n", log().c_str());
  EXPECT_TRUE(logged("libdatachannel: rate controller adaptive"));
  ASSERT_GE(f.first_remb_ms, 0) << log();
  EXPECT_GE(f.came_down_ms, 0) << log();
  EXPECT_LT(f.above_link_after_5s_ms, seconds * 1000LL / 4) << log();
  EXPECT_GT(f.frames, static_cast<std::size_t>(seconds) * 24 / 3) << "the picture keeps coming";
}

// The link falls under a running stream: unlimited for 25 s (the target
// ramps up), then 1.2 Mbit/s for 30 s. Prints how long the target took to
// get under the link and what the phone decoded after the fall.
// RCAGENT_RATE_CONTROLLER picks the controller (adaptive by default),
// RCAGENT_LINK_FALL_KBPS the rate after the fall (1200).
TEST_F(PeerSessionLink, DISABLED_CapacityFallFigures) {
  const char* fall_env = std::getenv("RCAGENT_LINK_FALL_KBPS");
  const std::uint32_t fall = fall_env != nullptr ? std::strtoul(fall_env, nullptr, 10) : 1200;
  rctest::shaped_link link("1200kbit");
  if (!link.ok()) GTEST_SKIP() << "no network namespace here: " << link.why();
  const char* controller = std::getenv("RCAGENT_RATE_CONTROLLER");
  settings_set("streaming", "rate_controller", controller != nullptr ? controller : "adaptive");
  ASSERT_TRUE(link.set_rate(""));
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server, {}, false, link.phone());
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 1, 20000)) << log();
  phone.wait_event("frame", 1 << 30, 25000);
  const std::uint32_t before = targets().empty() ? kStartBps / 1000 : targets().back().second;
  const long long cut_of_day = now_of_day_ms();
  const std::int64_t cut = clock_mono_ms();
  ASSERT_TRUE(link.set_rate(std::to_string(fall) + "kbit"));
  phone.wait_event("frame", 1 << 30, 30000);
  long long under_ms = -1;
  for (const auto& [at, kbps] : targets()) {
    if (at >= cut_of_day && kbps < fall && under_ms < 0) under_ms = at - cut_of_day;
  }
  int in[3] = {0, 0, 0};  // frames in [0, 5), [5, 20), [20, 30) s after the fall
  std::int64_t longest = 0, previous = cut;
  for (const std::int64_t t : phone.times("frame")) {
    if (t < cut) continue;
    const std::int64_t after = t - cut;
    ++in[after < 5000 ? 0 : after < 20000 ? 1 : 2];
    longest = std::max(longest, t - previous);
    previous = t;
  }
  longest = std::max(longest, clock_mono_ms() - previous);  // up to the end
  std::printf(
      "capacity fall to %u kbps (%s): target %u kbps before; under the link %lld ms after the "
      "fall; fps "
      "%.1f / %.1f / %.1f over 0-5 / 5-20 / 20-30 s; longest freeze %lld ms; final target %u "
      "kbps; PLI %d\n",
      fall, controller != nullptr ? controller : "adaptive", before, under_ms, in[0] / 5.0,
      in[1] / 15.0, in[2] / 10.0, static_cast<long long>(longest),
      targets().empty() ? 0u : targets().back().second,
      count("libdatachannel: RTCP PLI -> MPP IDR"));
  if (std::getenv("RCAGENT_LINK_LOG") != nullptr) std::printf("%s\n", log().c_str());
  EXPECT_GT(in[1] + in[2], 0);
}

// An uplink slower than the pacing rate under the adaptive controller: the
// target follows what the phone gets, frames that would wait too long for
// the pacer are dropped whole, and once the uplink is fast again the
// picture comes back.
TEST_F(PeerSession, ASlowUplinkBringsTheAdaptiveTargetDown) {
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server);
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 24, 20000 * rctest::kSanitizerSlowdown)) << log();
  struct lift_cap {
    ~lift_cap() { rtc_pacing_rate_cap_set(0); }
  } lift;
  rtc_pacing_rate_cap_set(250'000);
  // The target under 500 kbit/s: the encoder makes what the uplink carries.
  const auto low = [this] {
    for (const auto& line : rctest::split_lines(log())) {
      const auto at = line.find("libdatachannel: bitrate control -> target=");
      if (at == std::string::npos) continue;
      const char* arrow = std::strstr(line.c_str() + at, "->");
      arrow = arrow != nullptr ? std::strstr(arrow + 2, "->") : nullptr;
      if (arrow != nullptr && std::strtoul(arrow + 2, nullptr, 10) < 500) return true;
    }
    return false;
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20 * rctest::kSanitizerSlowdown);
  while (!low() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(low()) << log();
  rtc_pacing_rate_cap_set(0);
  const int seen = phone.frames();
  EXPECT_TRUE(phone.wait_event("frame", seen + 24, 20000 * rctest::kSanitizerSlowdown))
      << "the picture came back\n"
      << log();
  EXPECT_FALSE(logged("without IDR (recent/pending/no-drop)")) << "no pacer clearing";
}

TEST_F(PeerSessionLink, DISABLED_UnlimitedLinkFigures) {
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server);
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 1, 20000)) << log();
  const char* env = std::getenv("RCAGENT_LINK_SECONDS");
  const int seconds = env != nullptr ? std::atoi(env) : 60;
  phone.wait_event("frame", 1 << 30, seconds * 1000);
  const LinkFigures f = figures(phone, 1'000'000, now_of_day_ms());
  std::printf("unlimited link, %d s: %s\n", seconds, f.text().c_str());
  if (std::getenv("RCAGENT_LINK_LOG") != nullptr) std::printf("%s\n", log().c_str());
  EXPECT_GE(f.reached_ceiling_ms, 0) << log();
}

// What pacing costs the picture: the phone on loopback measures capture ->
// decoded (the simulated camera's stamps) once the target has ramped to
// 3 Mbit/s, in rounds that alternate the pacer as it is and every pacer
// letting everything through at once, in the same session, so that the
// bitrate, the encoder and the machine are the same on both sides.
// scripts/bench link runs it; RCAGENT_PACER_ROUNDS pairs of 15 s (4).
TEST_F(PeerSessionLink, DISABLED_PacerLatencyFigures) {
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server, {"--stamps"});
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 1, 20000)) << log();
  // The target at the ceiling, and the encoder's last step behind it.
  ASSERT_TRUE(wait_log("->3000 kbps, MPP", 60000)) << log();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const char* env = std::getenv("RCAGENT_PACER_ROUNDS");
  const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 4;
  struct unpace {
    ~unpace() { rtc_pacing_unpaced_set(false); }
  } restore;
  const auto p = [](std::vector<std::int64_t> v, int pct) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t rank = (v.size() * static_cast<std::size_t>(pct) + 99) / 100;
    return static_cast<double>(v[std::max<std::size_t>(rank, 1) - 1]) / 1000.0;
  };
  std::vector<std::int64_t> all[2];
  for (int round = 0; round < 2 * rounds; ++round) {
    const bool unpaced = round % 2 == 1;
    rtc_pacing_unpaced_set(unpaced);
    // A second to settle, then 15 s measured.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t first = phone.glass_us().size();
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const auto ages = phone.glass_us();
    const std::vector<std::int64_t> window(ages.begin() + static_cast<std::ptrdiff_t>(first),
                                           ages.end());
    all[unpaced ? 1 : 0].insert(all[unpaced ? 1 : 0].end(), window.begin(), window.end());
    std::printf("round %d %-8s: %zu pictures, p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", round + 1,
                unpaced ? "unpaced" : "paced", window.size(), p(window, 50), p(window, 95),
                p(window, 100));
  }
  for (int unpaced = 0; unpaced < 2; ++unpaced) {
    std::printf("%-8s all: %zu pictures, p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                unpaced != 0 ? "unpaced" : "paced", all[unpaced].size(), p(all[unpaced], 50),
                p(all[unpaced], 95), p(all[unpaced], 99), p(all[unpaced], 100));
  }
  std::printf("paced minus unpaced: p50 %+.1f ms, p95 %+.1f ms; final target %u kbps\n",
              p(all[0], 50) - p(all[1], 50), p(all[0], 95) - p(all[1], 95),
              targets().empty() ? 0u : targets().back().second);
  EXPECT_FALSE(all[0].empty());
  EXPECT_FALSE(all[1].empty());
}

std::string ufrag_of(const std::string& sdp) {
  const auto at = sdp.find("a=ice-ufrag:");
  return sdp.substr(at + 12, sdp.find_first_of("\r\n", at) - at - 12);
}

std::string candidate_json(const std::string& line, const std::string& ufrag) {
  return R"({"candidate":{"candidate":")" + line + R"(","sdpMid":"0","sdpMLineIndex":0,)" +
         R"("usernameFragment":")" + ufrag + R"("}})";
}

// Candidates that come before their offer wait for it; those of an older
// session are dropped when the offer comes; the same offer again changes
// nothing, and the phone keeps its video throughout.
TEST_F(PeerSession, CandidatesBeforeTheOfferAndARepeatedOffer) {
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server);
  ASSERT_TRUE(phone.wait_event("offer", 1, 20000));
  const std::string sdp = phone.events("offer").front();
  const std::string ufrag = ufrag_of(sdp);
  const auto c = sdp.find("a=candidate:");
  ASSERT_NE(c, std::string::npos);
  const std::string line = sdp.substr(c + 2, sdp.find_first_of("\r\n", c) - c - 2);
  server->send(candidate_json(line, "old1"));
  server->send(candidate_json(line, ufrag));
  ASSERT_TRUE(wait_log("libdatachannel: queued remote ICE candidate for ufrag=" + ufrag, 5000));
  ASSERT_TRUE(wait_log("libdatachannel: queued remote ICE candidate for ufrag=old1", 5000));
  ASSERT_GT(phone.send_offer(1000), 0);
  ASSERT_TRUE(wait_log(
      "libdatachannel: discard stale remote ICE candidate ufrag=old1 current=" + ufrag, 10000));
  EXPECT_FALSE(logged("discard stale remote ICE candidate ufrag=" + ufrag));
  ASSERT_TRUE(phone.wait_event("frame", 1, 10000 * kFirstFrameSlowdown));
  // The same offer again: handed over, but the running peer stays.
  ASSERT_GT(phone.send_offer(1000), 0);
  ASSERT_TRUE(wait_count("webrtcpush: applying phone offer (libdatachannel)", 2, 10000));
  const int frames = static_cast<int>(phone.events("frame").size());
  EXPECT_TRUE(phone.wait_event("frame", frames + 24, 10000));
  EXPECT_EQ(count("libdatachannel: applying offer mid="), 1);
  EXPECT_EQ(count("libdatachannel: SDP answer sent"), 1);
}

#if defined(RCTEST_ASAN) || defined(RCTEST_TSAN)
// The sanitizer runtime's own count (its header is not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the process's allocator has handed out and not got back: memory in
// use, whatever the heap's high mark.
std::size_t heap_in_use() {
#if defined(RCTEST_ASAN) || defined(RCTEST_TSAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

// A real phone, then fifty offers with ufrags never seen before (each builds
// a whole peer, answers and gathers), then another real phone: every peer is
// released by the next, so threads and memory in use stay flat, and the
// last phone gets video as the first did.
TEST_F(PeerSession, FiftyPhonesInARowLeaveNothingBehind) {
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  std::string offer;
  {
    rctest::aiortc_phone phone(*server);
    ASSERT_GT(phone.send_offer(20000), 0);
    ASSERT_TRUE(
        phone.wait_event("frame", 1, 10000 * rctest::kSanitizerSlowdown * kFirstFrameSlowdown))
        << log();
    offer = phone.offer_sdp();
  }
  const std::regex ufrag_line("a=ice-ufrag:[^\\r\\n]*");
  int answers = count("libdatachannel: SDP answer sent");
  std::size_t heap_at_10 = 0;
  int threads_at_10 = 0;
  for (int i = 1; i <= 50; ++i) {
    const std::string sdp =
        std::regex_replace(offer, ufrag_line, "a=ice-ufrag:peer" + std::to_string(i));
    gchar* escaped = g_strescape(sdp.c_str(), nullptr);
    server->send(std::string(R"({"type":"offer","sdp":")") + escaped + "\"}");
    g_free(escaped);
    ASSERT_TRUE(wait_count("libdatachannel: SDP answer sent", ++answers,
                           10000 * rctest::kSanitizerSlowdown))
        << i;
    if (i == 10) {
      heap_at_10 = heap_in_use();
      threads_at_10 = thread_count();
    }
  }
  const std::size_t heap_at_50 = heap_in_use();
  const int threads_at_50 = thread_count();
  std::printf(
      "after offer 10: %zu bytes in use, %d threads; after offer 50: %zu bytes, %d threads\n",
      heap_at_10, threads_at_10, heap_at_50, threads_at_50);
  EXPECT_EQ(count("libdatachannel: applying offer mid="), 51);
  EXPECT_FALSE(logged("libdatachannel: failed to apply phone offer"));
  // A peer left behind keeps its pipeline and ICE agent (about 480 KB and
  // two threads here): four of them would already be above this.
  EXPECT_LE(threads_at_50, threads_at_10 + 4);
  EXPECT_LT(static_cast<long long>(heap_at_50) - static_cast<long long>(heap_at_10),
            2LL * 1024 * 1024);

  // The last answer has left the device before the next phone listens.
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        int n = 0;
        for (const auto& f : server->frames()) n += f.text.find("\"description\"") != f.text.npos;
        return n >= answers;
      },
      10000));
  rctest::aiortc_phone last(*server);
  ASSERT_GT(last.send_offer(20000), 0);
  EXPECT_TRUE(last.wait_event("frame", 1, 10000 * rctest::kSanitizerSlowdown * kFirstFrameSlowdown))
      << log();
  ASSERT_TRUE(last.wait_event("dc", 1, 5000));
  EXPECT_EQ(last.events("dc").front(), "myDataChannel\t1.06");
}

// The room's server announces that a phone left: the peer is kept through
// the grace period (a phone switching network comes back with a new offer
// within it), then released unless the phone is still heard from. A phone
// that died without a word is released whether or not its video flowed; one
// that still reports on the video keeps it. Either way the next phone gets
// video.
struct vanishing {
  const char* name;
  bool media_first;      // the phone's video flows before the leave
  bool dies;             // the phone is killed before the leave
  const char* decision;  // logged when the grace period ends
};

class VanishedPhone : public PeerSession, public ::testing::WithParamInterface<vanishing> {};

TEST_P(VanishedPhone, TheGracePeriodDecidesAndTheNextPhoneGetsVideo) {
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  std::optional<rctest::aiortc_phone> phone;
  phone.emplace(*server);
  if (GetParam().media_first) {
    ASSERT_GT(phone->send_offer(20000), 0);
    ASSERT_TRUE(
        phone->wait_event("frame", 1, 10000 * rctest::kSanitizerSlowdown * kFirstFrameSlowdown))
        << log();
    if (GetParam().dies) phone->vanish();
  } else {
    // Its offer reaches the device, its socket dies before ICE is done.
    ASSERT_TRUE(phone->wait_event("offer", 1, 20000));
    phone->vanish();
    ASSERT_GT(phone->send_offer(1000), 0);
    ASSERT_TRUE(wait_log("libdatachannel: SDP answer sent", 10000)) << log();
  }
  // What the signaling server sends when a member's socket is gone.
  server->send(R"({"type":"leave"})");
  const std::string deferred =
      "webrtcpush: peer left, defer reset 8000ms for network/device switch";
  ASSERT_TRUE(wait_log(deferred, 5000)) << log();
  ASSERT_TRUE(wait_log(GetParam().decision, 20000)) << log();
  const long long waited = log_times(GetParam().decision).front() - log_times(deferred).front();
  EXPECT_GE(waited, 8000 - 5);
  EXPECT_LE(waited, 8000 + 3000 * rctest::kSanitizerSlowdown);
  EXPECT_EQ(count("webrtcpush: peer leave confirmed") + count("webrtcpush: stale peer-leave"), 1);
  if (!GetParam().dies) {
    // Kept: its video goes on.
    const int frames = static_cast<int>(phone->events("frame").size());
    EXPECT_TRUE(phone->wait_event("frame", frames + 24, 10000));
  }
  phone.reset();

  rctest::aiortc_phone next(*server);
  ASSERT_GT(next.send_offer(20000), 0);
  EXPECT_TRUE(next.wait_event("frame", 1, 10000 * rctest::kSanitizerSlowdown * kFirstFrameSlowdown))
      << log();
  ASSERT_TRUE(next.wait_event("dc", 1, 5000));
  EXPECT_EQ(next.events("dc").front(), "myDataChannel\t1.06");
  EXPECT_FALSE(logged("webrtcpush: new offer cancels pending stale peer-leave reset"));
}

INSTANTIATE_TEST_SUITE_P(
    Phones, VanishedPhone,
    ::testing::Values(
        vanishing{"BeforeItsMediaOpened", false, true,
                  "webrtcpush: peer leave confirmed, release inactive libdatachannel peer"},
        // The connection still looks up, but the phone has stopped reporting.
        vanishing{"WhileItsVideoFlows", true, true,
                  "webrtcpush: peer leave confirmed, release inactive libdatachannel peer"},
        vanishing{"StillReportingOnItsVideo", true, false,
                  "webrtcpush: stale peer-leave reset ignored (new media already open)"}),
    [](const auto& p) { return std::string(p.param.name); });

// The phone closes the device's data channel: the video goes on, and the
// next phone's peer replaces this one and gets a channel of its own.
TEST_F(PeerSession, APhoneClosingTheDataChannelKeepsItsVideo) {
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  {
    rctest::aiortc_phone phone(*server, {}, true);
    ASSERT_GT(phone.send_offer(20000), 0);
    ASSERT_TRUE(phone.wait_event("dc", 1, 10000 * rctest::kSanitizerSlowdown * kFirstFrameSlowdown))
        << log();
    ASSERT_TRUE(wait_log("libdatachannel: DataChannel closed", 10000)) << log();
    const int frames = static_cast<int>(phone.events("frame").size());
    EXPECT_TRUE(phone.wait_event("frame", frames + 24, 10000));
  }
  rctest::aiortc_phone next(*server);
  ASSERT_GT(next.send_offer(20000), 0);
  ASSERT_TRUE(next.wait_event("dc", 1, 10000 * rctest::kSanitizerSlowdown * kFirstFrameSlowdown))
      << log();
  EXPECT_EQ(next.events("dc").front(), "myDataChannel\t1.06");
  EXPECT_TRUE(next.wait_event("frame", 24, 10000));
}

// An offer without media ids: the video m-line's index stands in for it.
TEST_F(PeerSession, OfferWithoutMidsUsesTheMlineIndex) {
  use_camera("nv12_720p24");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  const std::string offer =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102 104\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:nomd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=fingerprint:sha-256 "
      "11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
      "EE:FF:00\r\na=setup:actpass\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\na=rtpmap:104 H264/90000\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\n"
      "a=rtpmap:111 opus/48000/2\r\n";
  gchar* escaped = g_strescape(offer.c_str(), nullptr);
  server->send(std::string(R"({"type":"offer","sdp":")") + escaped + "\"}");
  g_free(escaped);
  EXPECT_TRUE(wait_log("libdatachannel: applying offer mid=0 pt=102 ufrag=nomd", 10000)) << log();
}

// The payload type the phone's offer gives Opus.
std::string opus_pt_of(const std::string& sdp) {
  const auto opus = sdp.find(" opus/48000");
  if (opus == std::string::npos) return "";
  const auto at = sdp.rfind("a=rtpmap:", opus);
  return sdp.substr(at + 9, opus - at - 9);
}

// The vehicle's microphone (the test tone) reaches a phone that offers to
// receive audio: it decodes Opus frames carrying the tone.
TEST_F(PeerSession, PhoneHearsTheMicrophone) {
  use_camera("nv12_720p24");
  settings_set("streaming", "microphone", "test");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  EXPECT_TRUE(logged("libdatachannel: audio source started device=test"));
  EXPECT_TRUE(logged("audio_source: started device=test opus=1ch 48000Hz 64kbps"));
  rctest::aiortc_phone phone(*server, {"--audio"});
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("audio", 50, 20000 * rctest::kSanitizerSlowdown))
      << "phone states: " << testing::PrintToString(phone.events("state")) << "\n"
      << log();
  const std::string pt = opus_pt_of(phone.offer_sdp());
  ASSERT_FALSE(pt.empty());
  EXPECT_TRUE(logged("libdatachannel: audio track direction: answer=1 (sendonly)"));
  EXPECT_TRUE(logged("libdatachannel: Opus audio track created mid=1 pt=" + pt + " dir=1"));
  EXPECT_TRUE(logged("libdatachannel: Opus track open"));
  // Decoded frames carry the tone, not silence (the very first may be the
  // decoder settling).
  const auto peaks = phone.audio_peaks();
  const auto loud = std::count_if(peaks.begin(), peaks.end(), [](int p) { return p > 1000; });
  EXPECT_GE(loud, static_cast<long>(peaks.size()) - 5) << testing::PrintToString(peaks);
  // The video goes on beside it.
  const int frames = phone.frames();
  EXPECT_TRUE(phone.wait_event("frame", frames + 5, 10000 * rctest::kSanitizerSlowdown));
}

// The phone's clips over its own data channel: 16 KiB chunks and the
// binary end marker play on the speaker (the real player into ALSA's null
// device); a second marker finds the buffer empty; a clip over 2 MiB is
// dropped and its marker finds the buffer empty as well.
TEST_F(PeerSession, PhoneClipsPlayOnTheSpeaker) {
  use_camera("nv12_720p24");
  settings_set("audio", "device", "null");
  const std::string clip = root.path() + "/clip.mp3";
  const command_result made =
      command_run({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=300", "!", "audioconvert",
                   "!", "lamemp3enc", "!", "filesink", "location=" + clip},
                  {.timeout_ms = 20000});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string bytes = std::to_string(rctest::read_file(clip).value_or("").size());
  const std::string big = root.path() + "/big.bin";
  rctest::write_file(big, std::string(2097152 + 16384, '\x5a'));
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  rctest::aiortc_phone phone(*server, {"--audio"});
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("dc", 1, 10000 * rctest::kSanitizerSlowdown * kFirstFrameSlowdown))
      << log();
  ASSERT_TRUE(wait_log("libdatachannel: incoming DataChannel label=phone",
                       5000 * rctest::kSanitizerSlowdown))
      << log();
  // No microphone, but the speaker: the phone's audio section gets an
  // inactive track.
  EXPECT_TRUE(logged("libdatachannel: audio track direction: answer=4 (sendonly)"));
  EXPECT_TRUE(logged("libdatachannel: Opus audio track created mid=1 pt=" +
                     opus_pt_of(phone.offer_sdp()) + " dir=4"));

  phone.send_clip(clip, 2);
  ASSERT_TRUE(wait_log("libdatachannel: phone audio played (" + bytes + " bytes)",
                       20000 * rctest::kSanitizerSlowdown))
      << log();
  EXPECT_TRUE(logged("libdatachannel: DataChannel MP3 EOF, playback " + bytes + " bytes"));
  EXPECT_TRUE(logged("libdatachannel: playing " + bytes + " bytes (seq=1)"));
  ASSERT_TRUE(wait_log("libdatachannel: DataChannel MP3 EOF with empty buffer", 5000)) << log();
  EXPECT_FALSE(rctest::file_exists(path_in_root("/tmp/webrtcpush_audio/phone_1.bin")));

  // Two megabytes crawl through the sanitizer builds' data channel; the
  // drop itself is checked there without a phone (PhoneClips).
  if (rctest::kSanitizerSlowdown > 1) return;
  phone.send_clip(big, 1);
  ASSERT_TRUE(wait_log("libdatachannel: DataChannel MP3 too large (2097152 + 16384), drop buffer",
                       30000 * rctest::kSanitizerSlowdown))
      << log();
  ASSERT_TRUE(wait_count("libdatachannel: DataChannel MP3 EOF with empty buffer", 2, 10000))
      << log();
  EXPECT_EQ(count("libdatachannel: playing "), 1);
}

}  // namespace

// An MJPEG camera: odd pictures (wrong size, 4:4:4) are dropped with their
// warnings while the video goes on; unplugged and plugged in again under
// another number, it is found by recovery and the phone's video resumes.
TEST_F(PeerSession, MjpegCameraSurvivesBadFramesAndComesBackUnderAnotherNumber) {
  use_camera("mjpeg720p30_yuyv720p10");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  ASSERT_TRUE(wait_log(
      "mpp_h264_source: /dev/video0 720p MJPEG@30fps -> libjpeg-turbo -> videorate@24fps", 1));
  rctest::aiortc_phone phone(*server);
  ASSERT_GT(phone.send_offer(20000), 0);
  ASSERT_TRUE(phone.wait_event("frame", 1, 10000 * kFirstFrameSlowdown)) << log();

  // The JPEG path's own figures, every 120 frames.
  EXPECT_TRUE(wait_log("mpp_h264_source: perf avg/max jpeg_decode=", 15000)) << log();
  sim_camera_inject(0, sim_jpeg_fault::size_640x480, 2);
  ASSERT_TRUE(wait_log("mpp_h264_source: unsupported MJPEG 640x480 components=3", 10000));
  sim_camera_inject(0, sim_jpeg_fault::sampling_444, 2);
  ASSERT_TRUE(
      wait_log("mpp_h264_source: unsupported MJPEG subsampling Y=1x1 Cb=1x1 Cr=1x1", 10000));
  int frames = static_cast<int>(phone.events("frame").size());
  EXPECT_TRUE(phone.wait_event("frame", frames + 24, 10000));

  sim_camera_unplug(0);
  ASSERT_TRUE(wait_log("mpp_h264_source: pipeline error: ", 10000)) << log();
  sim_camera_plug(3, sim_camera_preset("mjpeg720p30"));
  ASSERT_TRUE(wait_log("mpp_h264_source: recover device changed /dev/video0 -> /dev/video3", 20000))
      << log();
  ASSERT_TRUE(wait_log("mpp_h264_source: recover OK first_au=", 20000)) << log();
  frames = static_cast<int>(phone.events("frame").size());
  EXPECT_TRUE(phone.wait_event("frame", frames + 24, 10000));
}
