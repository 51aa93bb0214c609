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
