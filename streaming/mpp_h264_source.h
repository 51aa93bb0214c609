// The live camera encoder: 1280x720 H.264 (Constrained Baseline, Annex-B
// access units) at 24 frames per second from the vehicle's USB camera, with
// a blocking pull, key-frame requests, bitrate changes at frame boundaries,
// the SPS/PPS pair for the SDP and recovery by restarting the pipelines.
// One consumer pulls; bitrate and key-frame requests may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gobject_ptr.h"
#include "streaming/stage_stats.h"

struct MppH264Source;

// device: a path, "auto" or null (picked), or "test" (test pattern). Null
// with *error set on failure.
MppH264Source* mpp_h264_source_start(const char* device, std::string* error);
void mpp_h264_source_stop(MppH264Source* src);
// 1 when an access unit was returned; *data stays valid until the next pull.
int mpp_h264_source_pull(MppH264Source* src, int want_key, const std::uint8_t** data,
                         std::size_t* size, int* is_key, std::int64_t* pts_ns, int timeout_ms);
void mpp_h264_source_request_keyframe(MppH264Source* src);
// Bounded to 250,000 ... 3,000,000 bit/s; 0 is ignored.
void mpp_h264_source_set_bitrate(MppH264Source* src, std::uint32_t bps);
// The level of the stream: the picture size and frame rate the encoder gets,
// applied at the next frame boundary (as a bitrate change) with a key frame.
// Sizes are made even and bounded to 160x90 ... the capture size (1280x720,
// 640x480 for the test pattern), the rate to 5 ... 24 fps; 0 stands for the
// full size or rate. The picture is scaled keeping its aspect (borders where
// the shape differs). Any thread; the later of two calls between pulls wins.
void mpp_h264_source_set_level(MppH264Source* src, int width, int height, int fps);
// The level last applied (pull thread, or after the pull returned).
void mpp_h264_source_get_level(MppH264Source* src, int* width, int* height, int* fps);
int mpp_h264_source_recover(MppH264Source* src);
int mpp_h264_source_is_mpp_encoder(MppH264Source* src);
// When the access unit last pulled was captured and when it left the
// encoder (monotonic µs; capture 0 when not known). Pull thread.
void mpp_h264_source_frame_times(MppH264Source* src, FrameStageTimes* times);
// The base64 SPS, a comma and the base64 PPS once captured, else null.
const char* mpp_h264_source_get_sprop(MppH264Source* src);
// The capture device path, or null when none is found.
g_char_ptr pick_v4l2_capture_device();

// The capture mode a camera offers for 720p.
enum class Capture720pMode { none, raw, mjpeg24, mjpeg30 };
Capture720pMode probe_720p_capture_mode(const char* device);

// One MJPEG picture to planar I420 1280x720 (1,382,400 bytes in i420).
// The decode time in microseconds, or -1 when the picture is refused (wrong
// size, components or sampling; broken data), with its warning logged.
long decode_mjpeg_to_i420(const std::uint8_t* jpeg, std::size_t size,
                          std::vector<std::uint8_t>& i420);
