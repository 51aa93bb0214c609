// The peer session on the real media library: a real aiortc phone offers
// through the loopback signaling server and decodes the device's video from
// the simulated camera; the offer rules hold against the real webrtcbin.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <optional>
#include <regex>

#include "platform/sim_camera.h"
#include "tests/support/aiortc_phone.h"
#include "tests/unit/streaming/push_fixture.h"

namespace {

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
  // Within 5 s of the offer (longer in the sanitizer builds).
  const int limit = 5000 * rctest::kSanitizerSlowdown;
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
  ASSERT_TRUE(phone.wait_event("frame", 1, 10000));
  // The same offer again: handed over, but the running peer stays.
  ASSERT_GT(phone.send_offer(1000), 0);
  ASSERT_TRUE(wait_count("webrtcpush: applying phone offer (libdatachannel)", 2, 10000));
  const int frames = static_cast<int>(phone.events("frame").size());
  EXPECT_TRUE(phone.wait_event("frame", frames + 24, 10000));
  EXPECT_EQ(count("libdatachannel: applying offer mid="), 1);
  EXPECT_EQ(count("libdatachannel: SDP answer sent"), 1);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count (its header is not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the process's allocator has handed out and not got back: memory in
// use, whatever the heap's high mark.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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
    ASSERT_TRUE(phone.wait_event("frame", 1, 10000 * rctest::kSanitizerSlowdown)) << log();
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
  EXPECT_TRUE(last.wait_event("frame", 1, 10000 * rctest::kSanitizerSlowdown)) << log();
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
    ASSERT_TRUE(phone->wait_event("frame", 1, 10000 * rctest::kSanitizerSlowdown)) << log();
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
  EXPECT_TRUE(next.wait_event("frame", 1, 10000 * rctest::kSanitizerSlowdown)) << log();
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
    ASSERT_TRUE(phone.wait_event("dc", 1, 10000 * rctest::kSanitizerSlowdown)) << log();
    ASSERT_TRUE(wait_log("libdatachannel: DataChannel closed", 10000)) << log();
    const int frames = static_cast<int>(phone.events("frame").size());
    EXPECT_TRUE(phone.wait_event("frame", frames + 24, 10000));
  }
  rctest::aiortc_phone next(*server);
  ASSERT_GT(next.send_offer(20000), 0);
  ASSERT_TRUE(next.wait_event("dc", 1, 10000 * rctest::kSanitizerSlowdown)) << log();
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
  ASSERT_TRUE(phone.wait_event("frame", 1, 10000)) << log();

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
