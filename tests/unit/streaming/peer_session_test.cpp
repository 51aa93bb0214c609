// The peer session on the real media library: a real aiortc phone offers
// through the loopback signaling server and decodes the device's video from
// the simulated camera; the offer rules hold against the real webrtcbin.
#include <gtest/gtest.h>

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
  ASSERT_TRUE(phone.wait_event("frame", 1, 5000))
      << "phone states: " << testing::PrintToString(phone.events("state"));
  EXPECT_LE(phone.first_time("frame") - offered, 5000);
  EXPECT_EQ(phone.events("frame").front(), "1280x720");
  ASSERT_TRUE(phone.wait_event("dc", 1, 5000));
  EXPECT_EQ(phone.events("dc").front(), "myDataChannel\t1.06");
  // The video keeps coming, not just one picture.
  EXPECT_TRUE(phone.wait_event("frame", 24, 10000));
  EXPECT_TRUE(logged("libdatachannel: SDP answer sent"));
  EXPECT_TRUE(logged("libdatachannel: H264 track open, requesting IDR"));
}

}  // namespace
