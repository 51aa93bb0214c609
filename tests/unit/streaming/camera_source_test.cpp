// The camera source's decisions on the simulated board's cameras: which
// capture mode a camera's enumeration leads to, which device is picked, and
// which MJPEG pictures the decoder takes.
#include <glib.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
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
  sim_camera_plug(5, sim_camera_preset("nv12_720p24"));
  sim_camera_plug(3, sim_camera_preset("mjpeg720p30"));
  const g_char_ptr picked = pick_v4l2_capture_device();
  ASSERT_NE(picked, nullptr);
  EXPECT_STREQ(picked.get(), "/dev/video3");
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

// The picture size an access unit's parameter sets declare, read back by
// GStreamer's own H.264 parser; {0, 0} when it cannot tell.
std::pair<int, int> coded_size(const std::uint8_t* data, std::size_t size) {
  GstElement* pipe = gst_parse_launch(
      "appsrc name=in caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
      "appsink name=out sync=false",
      nullptr);
  if (pipe == nullptr) return {0, 0};
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipe), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(data, size));
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  std::pair<int, int> wh{0, 0};
  if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND)) {
    const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    gst_structure_get_int(st, "width", &wh.first);
    gst_structure_get_int(st, "height", &wh.second);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipe);
  return wh;
}

// A lower level reaches the stream at a frame boundary: the next key frame
// declares the smaller picture, and the frames come at the lower rate.
TEST_F(CameraSource, LevelChangesSizeAndRateAtAFrameBoundary) {
  std::string error;
  MppH264Source* src = mpp_h264_source_start("test", &error);
  ASSERT_NE(src, nullptr) << error;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  int key = 0;
  std::int64_t pts = 0;
  ASSERT_EQ(mpp_h264_source_pull(src, 0, &data, &size, &key, &pts, 2000), 1);
  int w = 0, h = 0, fps = 0;
  mpp_h264_source_get_level(src, &w, &h, &fps);
  EXPECT_EQ(std::make_tuple(w, h, fps), std::make_tuple(640, 480, 24));

  // Two calls between pulls: the later one holds; odd sizes become even.
  mpp_h264_source_set_level(src, 480, 360, 24);
  mpp_h264_source_set_level(src, 321, 241, 12);
  std::vector<std::int64_t> stamps;
  bool saw_key = false;
  for (int i = 0; i < 200 && stamps.size() < 13; ++i) {
    if (mpp_h264_source_pull(src, 0, &data, &size, &key, &pts, 2000) != 1) continue;
    if (!saw_key) {
      if (key == 0) continue;
      saw_key = true;
      EXPECT_EQ(coded_size(data, size), std::make_pair(320, 240));
    }
    stamps.push_back(pts);
  }
  mpp_h264_source_get_level(src, &w, &h, &fps);
  EXPECT_EQ(std::make_tuple(w, h, fps), std::make_tuple(320, 240, 12));
  ASSERT_TRUE(saw_key);
  ASSERT_EQ(stamps.size(), 13u);
  // Pictures 1/12 s apart (1/24 s before); the median gap, as a loaded
  // machine may drop one in the encoder's leaky queues now and then.
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < stamps.size(); ++i) gaps.push_back(stamps[i] - stamps[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  EXPECT_NEAR(static_cast<double>(gaps[gaps.size() / 2]) / 1e6, 1000.0 / 12, 10.0);

  // Back to the full picture (0 = full size and rate).
  mpp_h264_source_set_level(src, 0, 0, 0);
  saw_key = false;
  for (int i = 0; i < 200 && !saw_key; ++i) {
    if (mpp_h264_source_pull(src, 0, &data, &size, &key, &pts, 2000) != 1 || key == 0) continue;
    saw_key = true;
    EXPECT_EQ(coded_size(data, size), std::make_pair(640, 480));
  }
  EXPECT_TRUE(saw_key);
  mpp_h264_source_stop(src);
}

}  // namespace

namespace {

// What a key frame costs against the frames around it, at a bitrate, on the
// simulated 720p24 camera: its size and how long it takes at that rate.
struct KeyFrameCost {
  std::size_t key_bytes = 0;
  std::size_t delta_mean_bytes = 0;
};

KeyFrameCost key_frame_cost(MppH264Source* src, std::uint32_t bps) {
  mpp_h264_source_set_bitrate(src, bps);
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  int key = 0;
  std::int64_t pts = 0;
  // Two seconds to settle at the rate, then the deltas of one second.
  for (int i = 0; i < 48; ++i) mpp_h264_source_pull(src, 0, &data, &size, &key, &pts, 2000);
  std::size_t delta_sum = 0, deltas = 0;
  for (int i = 0; i < 24; ++i) {
    if (mpp_h264_source_pull(src, 0, &data, &size, &key, &pts, 2000) == 1 && key == 0) {
      delta_sum += size, ++deltas;
    }
  }
  KeyFrameCost cost;
  cost.delta_mean_bytes = deltas > 0 ? delta_sum / deltas : 0;
  mpp_h264_source_request_keyframe(src);
  for (int i = 0; i < 100 && cost.key_bytes == 0; ++i) {
    if (mpp_h264_source_pull(src, 0, &data, &size, &key, &pts, 2000) == 1 && key != 0) {
      cost.key_bytes = size;
    }
  }
  return cost;
}

// At the lowest rate the encoder really sends that little, and a key frame
// asked for leaves within about a quarter second of that rate (x264's
// default rate buffer lets one take 600 ms).
TEST_F(CameraSource, LowRateKeyFrameStaysWithinItsBudget) {
  sim_camera_plug(0, sim_camera_preset("nv12_720p24"));
  std::string error;
  MppH264Source* src = mpp_h264_source_start("/dev/video0", &error);
  ASSERT_NE(src, nullptr) << error;
  const KeyFrameCost c = key_frame_cost(src, 250'000);
  mpp_h264_source_stop(src);
  // 24 deltas a second at 250 kbit/s: about 1.3 kB each (30 % over allowed).
  EXPECT_LE(c.delta_mean_bytes, 250'000 / 8 / 24 * 13 / 10) << c.delta_mean_bytes;
  ASSERT_GT(c.key_bytes, 0u);
  // 250 ms of 250 kbit/s is 7.8 kB.
  EXPECT_LE(c.key_bytes, 250'000 / 8 / 4) << c.key_bytes;
}

// Figures for the benchmark: key frames at the rates of a slow, a middling
// and a fast link.
TEST_F(CameraSource, DISABLED_KeyFrameCostFigures) {
  sim_camera_plug(0, sim_camera_preset("nv12_720p24"));
  std::string error;
  MppH264Source* src = mpp_h264_source_start("/dev/video0", &error);
  ASSERT_NE(src, nullptr) << error;
  for (std::uint32_t bps : {250'000u, 600'000u, 1'060'000u, 2'500'000u}) {
    const KeyFrameCost c = key_frame_cost(src, bps);
    std::printf(
        "key frame at %4u kbit/s: %6zu bytes (%.1f x a delta frame of %zu bytes), %4.0f ms at "
        "that rate\n",
        bps / 1000, c.key_bytes,
        c.delta_mean_bytes > 0 ? static_cast<double>(c.key_bytes) / c.delta_mean_bytes : 0.0,
        c.delta_mean_bytes, c.key_bytes * 8.0 * 1000.0 / bps);
  }
  mpp_h264_source_stop(src);
}

}  // namespace
