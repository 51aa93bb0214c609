// The push run's audio without a phone: the Opus RTP clock from a packet
// source of the test's own, and the phone's clips on the real player
// (gst-launch-1.0 into ALSA's null device) under the sound-card lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_card.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "streaming/rtc_audio.h"
#include "tests/support/test_support.h"
#include "tests/unit/audio/sound_bench.h"

namespace {

constexpr std::uint64_t kMs = 1000000;

// Packets with chosen capture times, handed out one per pull.
class packet_feed {
 public:
  void add(std::uint64_t pts_ns) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      queue_.push_back(pts_ns);
    }
    cv_.notify_all();
  }
  OpusPull pull() {
    return [this](OpusPacket* packet, int timeout_ms) {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [this] { return !queue_.empty(); })) {
        return false;
      }
      packet->data = {0xF8, 0xFF, 0xFE};
      packet->pts_ns = queue_.front();
      queue_.pop_front();
      return true;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> queue_;
};

// What the send thread handed to the track.
class track_capture {
 public:
  explicit track_capture(bool succeed = true) : succeed_(succeed) {}
  OpusSend send() {
    return [this](int track, std::uint32_t ts, const OpusPacket&) {
      std::lock_guard<std::mutex> guard(mu_);
      tracks_.push_back(track);
      stamps_.push_back(ts);
      return succeed_.load();
    };
  }
  std::vector<std::uint32_t> stamps() {
    std::lock_guard<std::mutex> guard(mu_);
    return stamps_;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> guard(mu_);
    return stamps_.size();
  }
  void set_succeed(bool ok) { succeed_ = ok; }

 private:
  std::atomic<bool> succeed_;
  std::mutex mu_;
  std::vector<int> tracks_;
  std::vector<std::uint32_t> stamps_;
};

bool open_flag(RtcAudio* a) {
  std::lock_guard<std::mutex> guard(a->state_lock);
  return a->open;
}

struct StampCase {
  const char* name;
  std::uint32_t initial;
  std::vector<std::uint64_t> pts_ns;
  std::vector<std::uint32_t> expected;  // offsets from `initial`
};

TEST(OpusClock, RtpTimestampsFollowTheCaptureTimes) {
  const std::uint32_t wrap = 0xFFFFFFFFu - 959u;
  const std::vector<StampCase> cases = {
      {"20 ms apart", 1000, {0, 20 * kMs, 40 * kMs}, {0, 960, 1920}},
      {"anchor is the first packet, not zero", 5000, {7 * kMs, 27 * kMs, 47 * kMs}, {0, 960, 1920}},
      {"a capture time going back re-anchors at the last + 960",
       1000,
       {0, 20 * kMs, 40 * kMs, 10 * kMs, 30 * kMs},
       {0, 960, 1920, 2880, 3840}},
      {"a gap keeps the capture clock", 1000, {0, 100 * kMs}, {0, 4800}},
      {"fractions of a tick round down", 1000, {0, 20833333}, {0, 999}},
      {"the RTP clock wraps", wrap, {0, 20 * kMs, 40 * kMs}, {0, 960, 1920}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    packet_feed feed;
    track_capture capture;
    RtcAudio* a = rtc_audio_create(feed.pull());
    a->send = capture.send();
    rtc_audio_set_track(a, 7, 111, true, c.initial);
    rtc_audio_track_open(a);
    for (std::uint64_t pts : c.pts_ns) feed.add(pts);
    ASSERT_TRUE(rctest::wait_until([&] { return capture.count() >= c.pts_ns.size(); }, 5000));
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t ts : capture.stamps()) offsets.push_back(ts - c.initial);
    EXPECT_EQ(offsets, c.expected);
    rtc_audio_stop(a);
  }
}

// A track that opens again (the same peer's media path back) continues the
// RTP clock where the last packet ended, whatever the capture time.
TEST(OpusClock, AReopenedTrackContinuesWhereTheLastPacketEnded) {
  packet_feed feed;
  track_capture capture;
  RtcAudio* a = rtc_audio_create(feed.pull());
  a->send = capture.send();
  rtc_audio_set_track(a, 3, 111, true, 100);
  rtc_audio_track_open(a);
  feed.add(0);
  feed.add(20 * kMs);
  ASSERT_TRUE(rctest::wait_until([&] { return capture.count() >= 2; }, 5000));
  rtc_audio_track_closed(a);
  rtc_audio_track_open(a);
  feed.add(5000 * kMs);
  ASSERT_TRUE(rctest::wait_until([&] { return capture.count() >= 3; }, 5000));
  EXPECT_EQ(capture.stamps(), (std::vector<std::uint32_t>{100, 1060, 2020}));
  rtc_audio_stop(a);
}

// Thirty failed sends in a row park the thread until the track opens again.
TEST(OpusClock, ThirtyFailedSendsParkTheThread) {
  packet_feed feed;
  track_capture capture(false);
  RtcAudio* a = rtc_audio_create(feed.pull());
  a->send = capture.send();
  rtc_audio_set_track(a, 3, 111, true, 0);
  rtc_audio_track_open(a);
  for (int i = 0; i < 40; ++i) feed.add(static_cast<std::uint64_t>(i) * 20 * kMs);
  ASSERT_TRUE(rctest::wait_until([&] { return !open_flag(a); }, 10000));
  EXPECT_EQ(capture.count(), 30u);
  // Sending works again once the track reopens; the failed packets never
  // advanced the clock.
  capture.set_succeed(true);
  rtc_audio_track_open(a);
  ASSERT_TRUE(rctest::wait_until([&] { return capture.count() >= 31; }, 5000));
  EXPECT_EQ(capture.stamps()[30], 0u);
  rtc_audio_stop(a);
}

// ---- the phone's clips on the speaker -----------------------------------------------------

class PhoneClips : public rctest::sound_bench {
 protected:
  void SetUp() override {
    sound_bench::SetUp();
    mp3 = rctest::read_file(rctest::mp3_clip(1)).value_or("");
    ASSERT_FALSE(mp3.empty());
  }

  // The clip in 16 KiB chunks, then the binary end marker.
  static void send(RtcAudio* a, const std::string& bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += 16384) {
      const int n = static_cast<int>(std::min<std::size_t>(16384, bytes.size() - at));
      on_data_channel_message(0, p + at, n, a);
    }
    on_data_channel_message(0, reinterpret_cast<const std::uint8_t*>("EOF"), 3, a);
  }

  int count(const std::string& text) const { return static_cast<int>(count_logged(text)); }
  bool wait_count(const std::string& text, int n, int timeout_ms) const {
    return rctest::wait_until([&] { return count(text) >= n; }, timeout_ms);
  }

  std::string mp3;
};

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Two clips 100 ms apart play one after the other on a speaker that takes
// as long as the clip, with the speaker kept between them; another player
// gets it about 0.9 s after the second ended.
TEST_F(PhoneClips, ABurstKeepsTheSpeakerAndReleasesItAfterThreeIdleWaits) {
  use_device("paced");
  RtcAudio* a = rtc_audio_create(nullptr);
  const std::string bytes = std::to_string(mp3.size());
  send(a, mp3);
  ASSERT_TRUE(wait_count("libdatachannel: playing " + bytes + " bytes (seq=1)", 1, 10000));
  // Another player asks for the speaker while the first clip plays.
  std::atomic<std::int64_t> got_ns{0};
  std::thread other([&] {
    audio_sink_lock_alsa();
    got_ns = wall_ns();
    audio_sink_unlock_alsa();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send(a, mp3);
  other.join();
  ASSERT_EQ(count("libdatachannel: phone audio played (" + bytes + " bytes)"), 2) << log_text();
  EXPECT_EQ(count("libdatachannel: playing " + bytes + " bytes (seq=2)"), 1);
  const auto runs = player_runs();
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_GT(runs[1].end_ns, 0);
  // Strictly one after the other, each as long as the clip.
  EXPECT_GE(runs[1].start_ns, runs[0].end_ns);
  EXPECT_GE(runs[0].end_ns - runs[0].start_ns, 800 * kMs);
  // Three idle waits of 300 ms after the second clip ended.
  const std::int64_t after_ms = (got_ns.load() - runs[1].end_ns) / 1000000;
  std::printf("clips played %lld and %lld ms, %lld ms apart; speaker free %lld ms after\n",
              static_cast<long long>((runs[0].end_ns - runs[0].start_ns) / 1000000),
              static_cast<long long>((runs[1].end_ns - runs[1].start_ns) / 1000000),
              static_cast<long long>((runs[1].start_ns - runs[0].end_ns) / 1000000),
              static_cast<long long>(after_ms));
  EXPECT_GE(after_ms, 850);
  EXPECT_LE(after_ms, 3000);
  // The player as the phone's clips need it: no shell, the file as a URI,
  // the speaker from the settings.
  const std::string file = path_in_root("/tmp/webrtcpush_audio/phone_1.bin");
  const auto argv = argv_of("gst-launch-1.0");
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0],
            (std::vector<std::string>{
                "gst-launch-1.0", "-q", "playbin", "uri=file://" + file,
                "audio-sink=audioconvert ! audioresample ! audio/x-raw,channels=2 ! alsasink "
                "device=paced sync=true",
                "video-sink=fakesink"}));
  // Each file is gone once played; the directory is private.
  struct stat st {};
  ASSERT_EQ(::stat(path_in_root("/tmp/webrtcpush_audio").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(rctest::file_exists(file));
  EXPECT_FALSE(rctest::file_exists(path_in_root("/tmp/webrtcpush_audio/phone_2.bin")));
  rtc_audio_stop(a);
}

// Stopping the run does not wait for the playback thread's idle wait, and
// gives the speaker back.
TEST_F(PhoneClips, StopWhileThePlaybackThreadWaitsIsPrompt) {
  packet_feed feed;  // a microphone that says nothing: its thread waits too
  RtcAudio* a = rtc_audio_create(feed.pull());
  a->play_wait = std::chrono::milliseconds(10000);
  send(a, mp3);
  ASSERT_TRUE(wait_count("libdatachannel: phone audio played", 1, 20000));
  const std::int64_t from = clock_mono_ms();
  rtc_audio_stop(a);
  EXPECT_LT(clock_mono_ms() - from, 2000);
  std::atomic<bool> got{false};
  std::thread other([&] {
    audio_sink_lock_alsa();
    got = true;
    audio_sink_unlock_alsa();
  });
  EXPECT_TRUE(rctest::wait_until([&] { return got.load(); }, 5000));
  other.join();
}

// A clip that cannot be saved is dropped with a warning, and the speaker is
// still given back after the idle waits.
TEST_F(PhoneClips, AClipThatCannotBeSavedStillReleasesTheSpeaker) {
  rctest::write_file(path_in_root("/tmp/webrtcpush_audio"), "in the way");
  RtcAudio* a = rtc_audio_create(nullptr);
  send(a, mp3);
  ASSERT_TRUE(wait_count("libdatachannel: save phone audio failed: ", 1, 10000)) << log_text();
  EXPECT_EQ(count("libdatachannel: playing "), 0);
  std::atomic<bool> got{false};
  std::thread other([&] {
    audio_sink_lock_alsa();
    got = true;
    audio_sink_unlock_alsa();
  });
  EXPECT_TRUE(rctest::wait_until([&] { return got.load(); }, 5000));
  other.join();
  rtc_audio_stop(a);
}

// A clip may be 2 MiB exactly; a chunk that would take it past that drops
// the whole buffer, and the marker after it finds nothing to play.
TEST_F(PhoneClips, TwoMebibytesAndNotAByteMore) {
  RtcAudio* a = rtc_audio_create(nullptr);
  a->play_wait = std::chrono::milliseconds(50);
  const std::string limit(2097152, '\x5a');
  send(a, limit);
  // Not an MP3: the player refuses it, and says so.
  ASSERT_TRUE(wait_count("libdatachannel: phone audio playback exit=", 1, 20000)) << log_text();
  EXPECT_EQ(count("libdatachannel: DataChannel MP3 EOF, playback 2097152 bytes"), 1);
  EXPECT_EQ(count(" (2097152 bytes)"), 1);
  send(a, limit + std::string(16384, '\x5a'));
  ASSERT_TRUE(wait_count("libdatachannel: DataChannel MP3 EOF with empty buffer", 1, 5000));
  EXPECT_EQ(count("libdatachannel: DataChannel MP3 too large (2097152 + 16384), drop buffer"), 1);
  // The buffer starts afresh after the drop.
  send(a, mp3);
  ASSERT_TRUE(wait_count(
      "libdatachannel: phone audio played (" + std::to_string(mp3.size()) + " bytes)", 1, 20000))
      << log_text();
  EXPECT_EQ(count("libdatachannel: playing "), 2);
  rtc_audio_stop(a);
}

// Clips that come faster than the speaker plays them wait only up to a
// bound: the oldest waiting ones give way to the newest, with one warning
// for the burst, and the one playing plays to its end.
TEST_F(PhoneClips, WaitingClipsAreBoundedAndTheNewestKept) {
  use_device("paced");
  RtcAudio* a = rtc_audio_create(nullptr);
  const std::string bytes = std::to_string(mp3.size());
  send(a, mp3);
  ASSERT_TRUE(wait_count("libdatachannel: playing " + bytes + " bytes (seq=1)", 1, 10000));
  constexpr int kMore = 10;
  for (int i = 0; i < kMore; ++i) send(a, mp3);
  const int kept = static_cast<int>(kPhoneClipsWaiting);
  ASSERT_TRUE(wait_count("libdatachannel: phone audio played (", 1 + kept, 60000)) << log_text();
  // The last one of the burst played: nothing more is coming.
  ASSERT_TRUE(wait_count(
      "libdatachannel: playing " + bytes + " bytes (seq=" + std::to_string(1 + kMore) + ")", 1,
      20000))
      << log_text();
  ASSERT_TRUE(wait_count("libdatachannel: phone audio played (", 1 + kept, 20000));
  EXPECT_EQ(count("libdatachannel: playing "), 1 + kept) << log_text();
  for (int seq = 1 + kMore - kept + 1; seq <= 1 + kMore; ++seq) {
    EXPECT_EQ(count("(seq=" + std::to_string(seq) + ")"), 1) << seq;
  }
  EXPECT_EQ(count("libdatachannel: phone audio queue full"), 1) << log_text();
  rtc_audio_stop(a);
}

// Text "EOF" ends a clip as the binary marker does; other texts and empty
// binary messages change nothing.
TEST_F(PhoneClips, MarkersAndIgnoredMessages) {
  RtcAudio* a = rtc_audio_create(nullptr);
  a->play_wait = std::chrono::milliseconds(50);
  const auto* p = reinterpret_cast<const std::uint8_t*>(mp3.data());
  on_data_channel_message(0, p, static_cast<int>(mp3.size()), a);
  on_data_channel_message(0, reinterpret_cast<const std::uint8_t*>("hello"), -1, a);
  on_data_channel_message(0, p, 0, a);
  on_data_channel_message(1, reinterpret_cast<const std::uint8_t*>("EOF"), -1, a);
  ASSERT_TRUE(wait_count(
      "libdatachannel: phone audio played (" + std::to_string(mp3.size()) + " bytes)", 1, 20000))
      << log_text();
  EXPECT_EQ(count("libdatachannel: DataChannel MP3 EOF, playback " + std::to_string(mp3.size()) +
                  " bytes"),
            1);
  rtc_audio_stop(a);
}

}  // namespace
