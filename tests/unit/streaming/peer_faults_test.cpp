// The peer session on the real media library when negotiation goes wrong:
// an answer that could not leave, floods of candidates for another session,
// outside text too long for a log line, and a session that may only go
// through a TURN relay (a real coturn on loopback).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim_camera.h"
#include "streaming/app_state.h"
#include "tests/support/aiortc_phone.h"
#include "tests/unit/streaming/push_fixture.h"

namespace {

#if defined(RCTEST_EMULATED)
constexpr int kFirstFrameSlowdown = 3;
#else
constexpr int kFirstFrameSlowdown = 1;
#endif

constexpr int kFirstFrameMs = 10000 * rctest::kSanitizerSlowdown * kFirstFrameSlowdown;

class PeerFaults : public PushTest {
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
  std::size_t longest_log_line() const {
    std::size_t longest = 0;
    for (const auto& line : rctest::split_lines(log())) longest = std::max(longest, line.size());
    return longest;
  }
};

// The answer was made while no member id was known (the socket closed right
// after the offer came), so it could not be sent; the phone offers the same
// session again once the device is back in the room, and now gets it.
TEST_F(PeerFaults, ARepeatedOfferGetsTheAnswerThatCouldNotBeSent) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  std::optional<rctest::aiortc_phone> phone;
  bool answer_lost = false;
  for (int attempt = 1; attempt <= 5 && !answer_lost; ++attempt) {
    const int joined = count("webrtcpush: signaling memberId=");
    const int lost = count("libdatachannel: cannot send answer without memberId");
    const int applied = count("libdatachannel: applying offer mid=");
    phone.reset();
    phone.emplace(*server);
    ASSERT_GT(phone->send_offer(20000), 0);
    server->close(4000);
    ASSERT_TRUE(wait_count("libdatachannel: applying offer mid=", applied + 1, 10000)) << log();
    ASSERT_TRUE(wait_joined(joined + 1)) << log();
    // The close's peer reset runs before the offer is applied unless the
    // machine was slow: then the answer left, or the peer is gone. Again.
    answer_lost = count("libdatachannel: cannot send answer without memberId") > lost &&
                  rtc_client_is_active(webrtcpush_app()) == 1;
  }
  ASSERT_TRUE(answer_lost) << "the close never came before the answer";
  const int applied = count("libdatachannel: applying offer mid=");
  ASSERT_GT(phone->send_offer(1000), 0);
  EXPECT_TRUE(phone->wait_event("frame", 1, kFirstFrameMs)) << log();
  // The running peer answered; none was built again.
  EXPECT_EQ(count("libdatachannel: applying offer mid="), applied);
  EXPECT_GE(count("libdatachannel: SDP answer sent"), 1);
}

// Candidates of a session that never comes are kept only up to a bound
// (the newest), with one warning for the flood.
TEST_F(PeerFaults, CandidatesForAnotherSessionAreBounded) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  constexpr int kSent = 400;
  for (int i = 0; i < kSent; ++i) {
    server->send(R"({"candidate":"candidate:)" + std::to_string(i) +
                 R"( 1 udp 2122260223 192.0.2.1 )" + std::to_string(10000 + i) +
                 R"( typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"gone"})");
  }
  ASSERT_TRUE(
      wait_count("libdatachannel: queued remote ICE candidate for ufrag=gone", kSent, 20000));
  rctest::aiortc_phone phone(*server);
  ASSERT_GT(phone.send_offer(20000), 0);
  EXPECT_TRUE(phone.wait_event("frame", 1, kFirstFrameMs)) << log();
  const int discarded = count("libdatachannel: discard stale remote ICE candidate ufrag=gone");
  EXPECT_GT(discarded, 0);
  EXPECT_LE(discarded, 64);
  EXPECT_EQ(count("libdatachannel: remote ICE candidate queue full"), 1) << log();
}

// Outside text of any length becomes a log line of sane length that still
// says how long the text was.
TEST_F(PeerFaults, LongOutsideTextIsCutInTheLog) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  const std::string mib(1024 * 1024, 'x');
  server->send(R"({"type":"id","message":")" + mib + "\"}");
  server->send(R"({"type":"offer","sdp":"v=0\r\na=)" + mib + "\"}");
  ASSERT_TRUE(wait_log("libdatachannel: SDP dump BEGIN:", 10000));
  ASSERT_TRUE(wait_count("webrtcpush: signaling memberId=", 2, 10000));
  EXPECT_LT(longest_log_line(), 10000u);
  EXPECT_TRUE(logged("... (1048576 bytes)")) << log().substr(0, 20000);
  EXPECT_TRUE(logged("... (" + std::to_string(mib.size() + 7) + " bytes)"));
}

}  // namespace
