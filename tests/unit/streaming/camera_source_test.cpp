// The camera source's decisions on the simulated board's cameras: which
// capture mode a camera's enumeration leads to, which device is picked, and
// which MJPEG pictures the decoder takes.
#include <glib.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "platform/sim_camera.h"
#include "streaming/mpp_h264_source.h"

namespace {

// Settings and the simulated cameras are state shared by the whole process, so both are reset
// before and after each test: a test starts with no camera plugged in and leaves none to the next.
class CameraSource : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_reset();
    sim_camera_reset();
  }
  void TearDown() override {
    settings_reset();
    sim_camera_reset();
  }
};

TEST_F(CameraSource, ModeProbeFollowsTheEnumeration) {
  const struct {
    const char* preset;
    Capture720pMode mode;
  } cases[] = {
      {"mjpeg720p30_yuyv720p10", Capture720pMode::mjpeg30},
      {"mjpeg720p30", Capture720pMode::mjpeg30},
      {"nv12_720p24", Capture720pMode::raw},
      {"yuyv720p10", Capture720pMode::none},
      {"none", Capture720pMode::none},
  };
  for (const auto& c : cases) {
    // Each round plugs into number 2 again without unplugging, so the new preset has to replace
    // the one before it.
    sim_camera_plug(2, sim_camera_preset(c.preset));
    EXPECT_EQ(probe_720p_capture_mode("/dev/video2"), c.mode) << c.preset;
  }
  sim_camera_unplug(2);
  EXPECT_EQ(probe_720p_capture_mode("/dev/video2"), Capture720pMode::none);
}

TEST_F(CameraSource, PicksTheFirstCaptureNode) {
  EXPECT_EQ(pick_v4l2_capture_device(), nullptr);
  // The higher number is plugged in first, so the pick must follow the device number and not the
  // order of plugging.
  sim_camera_plug(5, sim_camera_preset("nv12_720p24"));
  sim_camera_plug(3, sim_camera_preset("mjpeg720p30"));
  char* picked = pick_v4l2_capture_device();
  ASSERT_NE(picked, nullptr);
  EXPECT_STREQ(picked, "/dev/video3");
  g_free(picked);
}

TEST_F(CameraSource, NoSuitableModeFailsTheStart) {
  // A camera is present, but this preset probes as Capture720pMode::none, so the start fails on
  // the mode and not on a missing device.
  sim_camera_plug(0, sim_camera_preset("yuyv720p10"));
  std::string error;
  EXPECT_EQ(mpp_h264_source_start("auto", &error), nullptr);
  EXPECT_EQ(error, "no 720p capture mode on camera");
}

// One flat colour keeps the expected chroma the same whatever the subsampling.
std::vector<unsigned char> jpeg(int w, int h, int sampling, unsigned char r, unsigned char g,
                                unsigned char b) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  tjhandle tj = tjInitCompress();
  // A null buffer with size 0 makes TurboJPEG allocate the output, so the bytes are copied out
  // before tjFree releases it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, sampling, 95, 0);
  std::vector<unsigned char> bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

TEST_F(CameraSource, MjpegDecodeTakes720p420And422Only) {
  const struct {
    int w, h, sampling;
    bool taken;
  } cases[] = {
      {1280, 720, TJSAMP_420, true},
      {1280, 720, TJSAMP_422, true},
      {1280, 720, TJSAMP_444, false},
      {640, 480, TJSAMP_420, false},
  };
  for (const auto& c : cases) {
    // A reddish picture: Y 108, Cb 101, Cr 194 (BT.601 full range).
    const auto bytes = jpeg(c.w, c.h, c.sampling, 200, 70, 60);
    std::vector<std::uint8_t> i420;
    const long us = decode_mjpeg_to_i420(bytes.data(), bytes.size(), i420);
    EXPECT_EQ(us >= 0, c.taken) << c.w << "x" << c.h << " sampling " << c.sampling;
    if (!c.taken) continue;
    // Y takes 1280 * 720 = 921,600 bytes, U and V 640 * 360 = 230,400 each. U therefore starts at
    // 921,600 and V at 1,152,000, and a 4:2:2 picture must come out at this size too.
    ASSERT_EQ(i420.size(), 1382400u);
    // The first and last byte of each plane are checked, so a shifted plane boundary shows.
    for (std::size_t at : {std::size_t{0}, std::size_t{921599}}) {
      EXPECT_NEAR(i420[at], 108, 3) << "Y";
    }
    for (std::size_t at : {std::size_t{921600}, std::size_t{1152000 - 1}}) {
      EXPECT_NEAR(i420[at], 101, 3) << "U";
    }
    for (std::size_t at : {std::size_t{1152000}, std::size_t{1382399}}) {
      EXPECT_NEAR(i420[at], 194, 3) << "V";
    }
  }
  // Repeated 0x5a bytes lack the FF D8 marker that starts a JPEG.
  const std::vector<std::uint8_t> garbage(1000, 0x5a);
  std::vector<std::uint8_t> i420;
  EXPECT_LT(decode_mjpeg_to_i420(garbage.data(), garbage.size(), i420), 0);
}

}  // namespace
