// The live camera encoder on GStreamer: raw NV12 straight into the encoder,
// MJPEG decoded by us (libjpeg-turbo to planar YCbCr, no colour conversion)
// and pushed into a second pipeline, or a test pattern when no camera exists.
#include "streaming/mpp_h264_source.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video-event.h>
#include <linux/videodev2.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "platform/clock.h"
#include "platform/gobject_ptr.h"
#include "platform/gst_ptr.h"
#include "platform/settings.h"
#include "platform/v4l2.h"
#include "runtime/mylog.h"
#include "streaming/stage_stats.h"

namespace {

// Multiples of 16, like kHeight (1280 = 80 x 16, 720 = 45 x 16), so the JPEG decoder's whole
// blocks end exactly at the picture's edge. decode_raw writes block rows straight into the planes
// and has no room for padding columns.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 24;
constexpr std::size_t kYSize = static_cast<std::size_t>(kWidth) * kHeight;  // 921,600
constexpr std::size_t kI420Size = kYSize * 3 / 2;                           // 1,382,400
// One frame at 24 fps in ns: 1,000,000,000 / 24, with the fraction dropped.
constexpr guint64 kFrameNs = 41666666;
// Must agree with the rates written out in make_h264_encoder (1060000 bit/s and 1060 kbit/s):
// applied_bps starts from it, and a request for the same rate is skipped as already in force.
constexpr std::uint32_t kDefaultBps = 1060000;
// The encoder's rate bounds: low enough that a 0.6 Mbit/s link still carries
// a moving picture.
constexpr std::uint32_t kMinBps = 250000;
// The same ceiling stands as a literal in mpp_h264_source_pull, where bps-max is worked out; the
// two have to change together.
constexpr std::uint32_t kMaxBps = 3000000;
// x264's rate-control buffer in ms of the bitrate: also the most one picture
// may take, so a key frame leaves within about this time at the link's rate
// instead of the 600 ms x264 allows by default.
constexpr unsigned kVbvBufferMs = 250;
// The smallest level a caller may ask for.
constexpr int kMinLevelWidth = 160;
constexpr int kMinLevelHeight = 90;
constexpr int kMinLevelFps = 5;

std::int64_t now_us() {
  return clock_mono_ns() / 1000;
}

// One picture's way through the encoder (monotonic µs; 0: not yet).
struct TimingEntry {
  // Its time, ns: the capture timestamp until it enters the encoder, then its
  // running time there (the encoder may shift timestamps, with its segment,
  // but not running times).
  std::int64_t pts = -1;
  std::int64_t capture_us = 0;
  std::int64_t pulled_us = 0;
  std::int64_t decoded_us = 0;
  std::int64_t encoder_in_us = 0;
  std::uint32_t jpeg_us = 0;
  std::uint32_t nv12_us = 0;
  bool valid = false;
};
// About 1.3 s of pictures at 24 fps. As a power of two it also keeps the slot order unbroken when
// the 32-bit running counter wraps.
constexpr std::size_t kTimingSlots = 32;

}  // namespace

// State shared by several threads: GStreamer's streaming threads run the pad probes, the decode
// thread feeds raw_src, the main loop delivers bus messages, and the caller's thread pulls units
// and applies changes. Requests cross over in the atomics, and the timing table goes under its
// lock. release() is the one place that frees it.
struct MppH264Source {
  gst_element_ptr pipeline;
  gst_element_ptr capture_pipeline;
  // This and the element pointers below are borrowed: the pipelines own the elements, so the
  // pointers hold only until release() drops the pipelines.
  GstElement* encoder = nullptr;
  GstElement* sink = nullptr;
  GstElement* mjpeg_sink = nullptr;
  GstElement* raw_src = nullptr;
  GstElement* camera = nullptr;
  GstElement* vrate = nullptr;
  GstElement* caps_nv12 = nullptr;
  unsigned is_mpp = 0;
  bool perf_enabled = false;
  std::atomic<bool> stop{false};
  std::thread decode_thread;
  // The unit last pulled. mpp_h264_source_pull hands out a pointer into it, so the caller's data
  // lasts until the next pull, recovery or stop.
  std::vector<std::uint8_t> au_buf;
  std::vector<std::uint8_t> i420_buf;
  std::vector<std::uint8_t> nv12_buf;
  std::atomic<unsigned> idr_count{0};
  // A rate waiting for the next pull; 0 means none, which is why the setter ignores a request for
  // 0.
  std::atomic<std::uint32_t> pending_bps{0};
  std::uint32_t applied_bps = kDefaultBps;
  // The picture the encoder gets: the capture size (full) or a smaller level.
  int full_w = kWidth, full_h = kHeight;
  int level_w = kWidth, level_h = kHeight, level_fps = kFps;
  // A level waiting for the next frame boundary (packed, 0 = none).
  std::atomic<std::uint64_t> pending_level{0};
  // Set while a key frame is wanted and cleared when one comes out. The encoder's pad probe reads
  // it on each picture to decide whether to send a request.
  std::atomic<bool> idr_requested{false};
  std::atomic<bool> idr_event_sent{false};
  std::atomic<std::int64_t> idr_event_us{0};
  // Raised by the bus callback and acted on by the next pull, so that recovery runs on the
  // puller's thread and not inside the main loop.
  std::atomic<bool> error{false};
  gulong probe_id = 0;
  guint bus_watch_id = 0;
  guint capture_bus_watch_id = 0;
  SlowDecodes slow;  // decode thread
  std::string sprop;
  // The camera's rate, 30 for the 30 fps MJPEG mode and 24 otherwise; the rate converter brings it
  // down to the level's rate.
  int capture_fps = kFps;
  // Per-frame timestamps, by a running counter modulo 32 (timing_lock).
  std::mutex timing_lock;
  TimingEntry timing[kTimingSlots];
  std::uint32_t timing_next = 0;
  EncoderPerf perf;            // pull thread
  FrameStageTimes last_times;  // of the unit last pulled (pull thread)
};

// ---- device choice and mode probe ----------------------------------------------------

g_char_ptr pick_v4l2_capture_device() {
  // Tries /dev/video0 to /dev/video31 in order and takes the first that exists and either reports
  // a capture bit or has no capability text to judge by. Null when none fits; the text is always a
  // fresh copy owned by the caller.
  for (int n = 0; n < 32; ++n) {
    const std::string path = "/dev/video" + std::to_string(n);
    if (!v4l2_node_exists(path)) continue;
    const auto caps = v4l2_device_caps_text(n);
    if (!caps) return g_char_ptr(g_strdup(path.c_str()));
    // g_strstrip works in place and returns the same pointer, so the handle owns the g_strdup
    // copy.
    const g_char_ptr text(g_strstrip(g_strdup(caps->c_str())));
    // Base 0 lets the text carry a 0x prefix: "0x1000" becomes 4096, which passes the second mask
    // below. Text that is no number gives 0, and the device is passed over.
    const unsigned long long value = g_ascii_strtoull(text.get(), nullptr, 0);
    if ((value & 0x1U) != 0 || (value & 0x1000U) != 0) return g_char_ptr(g_strdup(path.c_str()));
  }
  return nullptr;
}

// Walks formats, then sizes, then frame intervals, and notes which usable 720p modes turn up. The
// choice comes after the walk, so the driver's listing order does not matter: raw first, then
// MJPEG at 24, then MJPEG at 30 or more. A device that cannot be opened ends as none.
Capture720pMode probe_720p_capture_mode(const char* device) {
  const int fd = device != nullptr ? v4l2_open(device) : -1;
  bool raw = false, mjpeg24 = false, mjpeg30 = false;
  if (fd >= 0) {
    for (std::uint32_t fi = 0;; ++fi) {
      v4l2_fmtdesc fmt{};
      fmt.index = fi;
      fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // V4L2 enumeration has no count; a failing ioctl marks the end of the list. The two inner
      // loops end the same way.
      if (v4l2_ioctl(fd, VIDIOC_ENUM_FMT, &fmt) != 0) break;
      for (std::uint32_t si = 0;; ++si) {
        v4l2_frmsizeenum size{};
        size.index = si;
        size.pixel_format = fmt.pixelformat;
        if (v4l2_ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
        bool fits = false;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          fits = size.discrete.width == kWidth && size.discrete.height == kHeight;
        } else {
          fits = size.stepwise.min_width <= kWidth && size.stepwise.max_width >= kWidth &&
                 size.stepwise.min_height <= kHeight && size.stepwise.max_height >= kHeight;
        }
        if (!fits) continue;
        for (std::uint32_t ii = 0;; ++ii) {
          v4l2_frmivalenum iv{};
          iv.index = ii;
          iv.pixel_format = fmt.pixelformat;
          iv.width = kWidth;
          iv.height = kHeight;
          if (v4l2_ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
          // For a range of intervals the shortest one is taken, since it stands for the highest
          // rate on offer.
          const v4l2_fract f =
              iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? iv.discrete : iv.stepwise.min;
          // Guards the division below against a zero numerator.
          if (f.numerator == 0 || f.denominator == 0) continue;
          // Intervals are seconds per frame, so the rate is the inverse, in whole frames: 1/24
          // gives 24, while 1001/30000 gives 29.
          const std::uint32_t rate = f.denominator / f.numerator;
          if ((fmt.pixelformat == V4L2_PIX_FMT_NV12 || fmt.pixelformat == V4L2_PIX_FMT_YUYV) &&
              rate >= kFps) {
            raw = true;
          }
          if (fmt.pixelformat == V4L2_PIX_FMT_MJPEG && rate == kFps) mjpeg24 = true;
          if (fmt.pixelformat == V4L2_PIX_FMT_MJPEG && rate >= 30) mjpeg30 = true;
          // A stepwise or continuous answer describes the whole range in one entry, so there is no
          // next index to ask for. The same holds for the sizes below.
          if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
        }
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      }
    }
    v4l2_close(fd);
  }
  const char* dev = device != nullptr ? device : "(null)";
  if (raw) {
    my_zlog_info("mpp_h264_source: %s supports 720p raw >=%dfps, use NV12/YUYV direct", dev, kFps);
    return Capture720pMode::raw;
  }
  if (mjpeg24) {
    my_zlog_info("mpp_h264_source: %s supports 720p MJPEG@%dfps direct", dev, kFps);
    return Capture720pMode::mjpeg24;
  }
  if (mjpeg30) {
    my_zlog_info("mpp_h264_source: %s 720p MJPEG@30fps -> libjpeg-turbo -> videorate@%dfps", dev,
                 kFps);
    return Capture720pMode::mjpeg30;
  }
  my_zlog_warn("mpp_h264_source: %s has no suitable 720p capture mode", dev);
  return Capture720pMode::none;
}

// ---- JPEG decode -----------------------------------------------------------------------

namespace {

// libjpeg's error manager with the jump target behind it. mgr has to stay the first member: the
// library knows only a pointer to mgr, and the error handler casts that back to the whole struct.
struct jpeg_error_jump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would end the process. libjpeg requires that this
// function not return, so it keeps the message and jumps back to the setjmp in decode_raw.
void jpeg_error_exit_to_jump(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<jpeg_error_jump*>(cinfo->err);
  err->text[0] = '\0';
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// Silences libjpeg's own printing to stderr, which a camera with slightly damaged frames could
// trigger over and over.
void jpeg_no_output(j_common_ptr) {}

// The decode itself, kept free of objects with destructors: it may be left
// through longjmp.
long decode_raw(jpeg_decompress_struct* cinfo, jpeg_error_jump* err, const std::uint8_t* jpeg,
                std::size_t size, std::uint8_t* out, std::uint8_t* cb_tmp, std::uint8_t* cr_tmp) {
  // setjmp returns 0 when it is first called and 1 when the error handler jumps back here,
  // whichever libjpeg call below failed. The caller then destroys the decompressor as after a
  // normal return.
  if (setjmp(err->jump) != 0) {
    my_zlog_warn("mpp_h264_source: libjpeg-turbo decode failed: %s",
                 err->text[0] != '\0' ? err->text : "unknown");
    return -1;
  }
  jpeg_mem_src(cinfo, jpeg, static_cast<unsigned long>(size));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return -1;
  // The planes are sized for exactly this picture, so any other size must be turned away before
  // decoding writes into them.
  if (cinfo->image_width != kWidth || cinfo->image_height != kHeight ||
      cinfo->num_components != 3) {
    my_zlog_warn("mpp_h264_source: unsupported MJPEG %ux%u components=%d", cinfo->image_width,
                 cinfo->image_height, cinfo->num_components);
    return -1;
  }
  const jpeg_component_info* c = cinfo->comp_info;
  // Luma sampled 2x2 against 1x1 chroma is 4:2:0, and 2x1 is 4:2:2. These are the only layouts the
  // row pointers below are set up for.
  const bool s420 = c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2;
  const bool s422 = c[0].h_samp_factor == 2 && c[0].v_samp_factor == 1;
  if ((!s420 && !s422) || c[1].h_samp_factor != 1 || c[1].v_samp_factor != 1 ||
      c[2].h_samp_factor != 1 || c[2].v_samp_factor != 1) {
    my_zlog_warn("mpp_h264_source: unsupported MJPEG subsampling Y=%dx%d Cb=%dx%d Cr=%dx%d",
                 c[0].h_samp_factor, c[0].v_samp_factor, c[1].h_samp_factor, c[1].v_samp_factor,
                 c[2].h_samp_factor, c[2].v_samp_factor);
    return -1;
  }
  const std::int64_t start = now_us();
  // These settings count only between reading the header and jpeg_start_decompress. Raw output
  // hands back the planes as stored, without upsampling or colour conversion.
  cinfo->raw_data_out = TRUE;
  cinfo->do_fancy_upsampling = FALSE;
  cinfo->dct_method = JDCT_IFAST;
  jpeg_start_decompress(cinfo);
  // Raw output comes in whole block rows: 16 luma and 8 chroma rows for 4:2:0, 8 of each for
  // 4:2:2. A 720-line picture therefore takes 45 or 90 rounds.
  const int rows = s420 ? 16 : 8;
  std::uint8_t* y_plane = out;
  std::uint8_t* u_plane = out + kYSize;
  std::uint8_t* v_plane = out + kYSize + kYSize / 4;
  JSAMPROW yrows[16], urows[8], vrows[8];
  JSAMPARRAY planes[3] = {yrows, urows, vrows};
  const int half = kWidth / 2;
  while (cinfo->output_scanline < cinfo->output_height) {
    const int line = static_cast<int>(cinfo->output_scanline);
    for (int i = 0; i < rows; ++i) {
      // The clamp keeps row pointers inside the plane if a last block row reached below the
      // picture; at 720 lines both block heights divide evenly.
      yrows[i] = y_plane + static_cast<std::size_t>(std::min(line + i, kHeight - 1)) * kWidth;
    }
    if (s420) {
      for (int i = 0; i < 8; ++i) {
        const int crow = std::min(line / 2 + i, kHeight / 2 - 1);
        urows[i] = u_plane + static_cast<std::size_t>(crow) * half;
        vrows[i] = v_plane + static_cast<std::size_t>(crow) * half;
      }
    } else {
      for (int i = 0; i < 8; ++i) {
        // 4:2:2 chroma has twice the rows the output holds, so it goes through the 8-row scratch
        // buffers and is halved after the read.
        urows[i] = cb_tmp + static_cast<std::size_t>(i) * half;
        vrows[i] = cr_tmp + static_cast<std::size_t>(i) * half;
      }
    }
    const JDIMENSION got = jpeg_read_raw_data(cinfo, planes, static_cast<JDIMENSION>(rows));
    // No progress would leave output_scanline where it is and the loop running for ever.
    if (got == 0) break;
    if (!s420) {
      // 4:2:2 chroma has every row; 4:2:0 keeps the mean of each pair.
      for (int pair = 0; pair < 4; ++pair) {
        const int crow = std::min(line / 2 + pair, kHeight / 2 - 1);
        for (int plane = 0; plane < 2; ++plane) {
          const std::uint8_t* a =
              (plane == 0 ? cb_tmp : cr_tmp) + static_cast<std::size_t>(pair * 2) * half;
          const std::uint8_t* b = a + half;
          std::uint8_t* dst =
              (plane == 0 ? u_plane : v_plane) + static_cast<std::size_t>(crow) * half;
          // The added 1 rounds halves up: 100 and 101 give 101.
          for (int x = 0; x < half; ++x) dst[x] = static_cast<std::uint8_t>((a[x] + b[x] + 1) / 2);
        }
      }
    }
  }
  jpeg_finish_decompress(cinfo);
  return static_cast<long>(now_us() - start);
}

}  // namespace

// Returns the decode time in µs, or -1 for empty input, an unsupported picture or a libjpeg error.
// After -1 the contents of `i420` are not a usable picture, though it already has its full size.
long decode_mjpeg_to_i420(const std::uint8_t* jpeg, std::size_t size,
                          std::vector<std::uint8_t>& i420) {
  if (jpeg == nullptr || size == 0) return -1;
  i420.resize(kI420Size);
  // Eight rows of 640 bytes, 5,120 for each chroma plane, kept per thread so that frames do not
  // allocate them anew.
  static thread_local std::vector<std::uint8_t> cb_tmp(8 * kWidth / 2), cr_tmp(8 * kWidth / 2);
  jpeg_decompress_struct cinfo{};
  jpeg_error_jump err{};
  // jpeg_std_error fills in the default handlers, so the two replacements have to come after it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit_to_jump;
  err.mgr.output_message = jpeg_no_output;
  jpeg_create_decompress(&cinfo);
  const long us = decode_raw(&cinfo, &err, jpeg, size, i420.data(), cb_tmp.data(), cr_tmp.data());
  // Reached after success and failure alike, because decode_raw catches the jump itself and
  // returns; the decompressor's memory is freed once per frame.
  jpeg_destroy_decompress(&cinfo);
  return us;
}

// ---- pipelines ---------------------------------------------------------------------------

namespace {

// Returns null when the plugin is not installed, so callers check the result before use.
GstElement* make(const char* factory, const char* name) {
  return gst_element_factory_make(factory, name);
}

// Lets optional properties be set only where the element has them; g_object_set on an unknown name
// logs a GLib warning and sets nothing.
bool has_property(GstElement* e, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(e), name) != nullptr;
}

// The caller owns the returned caps.
GstCaps* nv12_caps(int w, int h, int fps) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT, w,
                             "height", G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, fps, 1,
                             nullptr);
}

// Takes `caps`.
GstElement* capsfilter(const char* name, GstCaps* caps) {
  const gst_caps_ptr owned(caps);
  GstElement* f = make("capsfilter", name);
  if (f != nullptr) g_object_set(f, "caps", owned.get(), nullptr);
  return f;
}

// Tries the hardware encoder first unless software is forced, then x264enc; null when neither can
// be made. `is_mpp` tells later code which property names and units apply: bits per second in
// "bps" for the one, kilobits in "bitrate" for the other.
GstElement* make_h264_encoder(bool force_software, unsigned* is_mpp) {
  *is_mpp = 0;
  if (!force_software) {
    if (GstElement* enc = make("mpph264enc", "enc")) {
      // A group of 72 pictures is 3 s at 24 fps. The rate bounds are 60 % and 102 % of 1060000,
      // the same ratios mpp_h264_source_pull uses when the rate changes.
      g_object_set(enc, "gop", 72, "rc-mode", 1, "bps", 1060000, "bps-min", 636000, "bps-max",
                   1081200, "header-mode", 1, "profile", 66, "level", 31, "qp-min", 18, "qp-min-i",
                   18, "qp-max", 48, "qp-max-i", 48, "min-force-key-unit-interval",
                   static_cast<guint64>(2000000000), "qos", TRUE, "zero-copy-pkt", TRUE, nullptr);
      my_zlog_info("mpp_h264_source: mpph264enc %dx%d@%dfps GOP=%d Baseline/CBR", kWidth, kHeight,
                   kFps, 72);
      *is_mpp = 1;
      return enc;
    }
    my_zlog_warn("mpp_h264_source: mpph264enc unavailable");
  }
  GstElement* enc = make("x264enc", "enc");
  if (enc == nullptr) return nullptr;
  gst_util_set_object_arg(G_OBJECT(enc), "tune", "zerolatency");
  gst_util_set_object_arg(G_OBJECT(enc), "speed-preset", "ultrafast");
  // The bitrate is in kbit/s here. With a 250 ms buffer it allows about 265 kbit, some 33 KB, for
  // one picture at the starting rate.
  g_object_set(enc, "bitrate", 1060u, "key-int-max", 72u, "byte-stream", TRUE, "vbv-buf-capacity",
               kVbvBufferMs, nullptr);
  // Left to itself x264 starts a thread and more per processor; at 24 fps
  // they mostly wait for each other.
  const long long want = settings_int("streaming", "encoder_threads");
  // hardware_concurrency() may return 0 when it cannot tell, hence the floor of 1. Without a
  // setting, 2 cores give 2 threads and 8 give 3; a setting of 100 is held to 64.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads =
      want > 0 ? static_cast<unsigned>(std::min<long long>(want, 64)) : std::min(cores, 3u);
  const bool sliced = settings_bool("streaming", "encoder_sliced_threads");
  g_object_set(enc, "threads", threads, "sliced-threads", sliced ? TRUE : FALSE, nullptr);
  my_zlog_info("mpp_h264_source: x264enc threads=%u sliced=%d", threads, sliced ? 1 : 0);
  my_zlog_info("mpp_h264_source: x264enc software fallback (baseline, matches SDP)");
  return enc;
}

// The software encoder's profile is chosen by the caps after it.
GstElement* encoder_profile_caps(unsigned is_mpp) {
  // An identity element does nothing but keep the chain the same length, so both encoders are
  // linked by the same code.
  if (is_mpp != 0) return make("identity", "enc_caps");
  return capsfilter("enc_caps", gst_caps_from_string("video/x-h264,profile=constrained-baseline"));
}

// Holds a single buffer and, being leaky downstream, throws out the old one when a new one
// arrives. A slow element after it then costs pictures, not growing delay. A byte limit of 0 means
// no limit.
void set_queue(GstElement* q, guint64 max_time) {
  g_object_set(q, "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time", max_time, nullptr);
  gst_util_set_object_arg(G_OBJECT(q), "leaky", "downstream");
}

// Runs in the main loop and only logs and raises the error flag; the work of recovery is left to
// the next pull. Returning TRUE keeps the watch installed.
gboolean bus_watch_cb(GstBus*, GstMessage* msg, gpointer data) {
  auto* src = static_cast<MppH264Source*>(data);
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR: {
      g_error_ptr err;
      g_char_ptr debug;
      gst_message_parse_error(msg, out_arg(err), out_arg(debug));
      my_zlog_error("mpp_h264_source: pipeline error: %s (%s), recovering",
                    err != nullptr ? err->message : "", debug != nullptr ? debug.get() : "");
      src->error = true;
      break;
    }
    case GST_MESSAGE_WARNING: {
      g_error_ptr err;
      g_char_ptr debug;
      gst_message_parse_warning(msg, out_arg(err), out_arg(debug));
      my_zlog_warn("mpp_h264_source: pipeline warning: %s (%s)", err != nullptr ? err->message : "",
                   debug != nullptr ? debug.get() : "");
      break;
    }
    case GST_MESSAGE_EOS: my_zlog_warn("mpp_h264_source: pipeline EOS"); break;
    default: break;
  }
  return TRUE;
}

// ---- per-frame timings ----------------------------------------------------------------

// A timestamp's running time in its segment (the timestamp itself when the
// segment cannot tell).
std::int64_t running_time_ns(const GstSegment* seg, GstClockTime pts) {
  // With a segment starting at 5 s, a timestamp of 5.04 s has a running time of 0.04 s. A time
  // outside the segment yields an invalid result, and the timestamp itself is used.
  if (seg == nullptr || seg->format != GST_FORMAT_TIME) return static_cast<std::int64_t>(pts);
  const guint64 r = gst_segment_to_running_time(seg, GST_FORMAT_TIME, pts);
  return GST_CLOCK_TIME_IS_VALID(r) ? static_cast<std::int64_t>(r) : static_cast<std::int64_t>(pts);
}

// When a picture stamped `pts` (running time of `pipeline`) was taken, on the
// monotonic clock: its age on the pipeline's clock, counted back from now.
std::int64_t capture_time_us(GstElement* pipeline, GstClockTime pts, std::int64_t now) {
  if (pipeline == nullptr || !GST_CLOCK_TIME_IS_VALID(pts)) return now;
  const gst_object_ptr<GstClock> clock(gst_element_get_clock(pipeline));
  if (clock == nullptr) return now;
  const GstClockTime t = gst_clock_get_time(clock.get());
  // Base time plus running time is the moment on the pipeline's clock. With base 100 s, pts 2 s
  // and the clock at 102.03 s the picture is 30 ms old, so the result is now - 30000. A stamp in
  // the future counts as now.
  const GstClockTime at = gst_element_get_base_time(pipeline) + pts;
  return t > at ? now - static_cast<std::int64_t>((t - at) / 1000) : now;
}

// Takes the next slot in turn, overwriting the oldest entry. That is also how entries of pictures
// dropped on the way to the encoder disappear, as nothing else clears them.
void timing_record(MppH264Source* src, TimingEntry e) {
  e.valid = true;
  std::lock_guard<std::mutex> guard(src->timing_lock);
  src->timing[src->timing_next++ % kTimingSlots] = e;
}

// Raw and test mode: every picture as it enters the rate converter.
GstPadProbeReturn rate_in_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* src = static_cast<MppH264Source*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buf == nullptr || !GST_BUFFER_PTS_IS_VALID(buf)) return GST_PAD_PROBE_OK;
  const std::int64_t now = now_us();
  TimingEntry e;
  e.pts = static_cast<std::int64_t>(GST_BUFFER_PTS(buf));
  e.capture_us = capture_time_us(src->pipeline.get(), GST_BUFFER_PTS(buf), now);
  // There is no decode step in these modes, so both times are the moment of arrival.
  e.pulled_us = e.decoded_us = now;
  timing_record(src, e);
  return GST_PAD_PROBE_OK;
}

// A picture entering the encoder. The rate converter puts the pictures it
// keeps on its own time grid, so this is the captured picture nearest in time
// (within half a frame) that has not entered yet; it takes on its new time.
void timing_encoder_in(MppH264Source* src, std::int64_t pts, std::int64_t running,
                       std::int64_t now) {
  std::lock_guard<std::mutex> guard(src->timing_lock);
  TimingEntry* best = nullptr;
  // One above half a frame, so that with the strict comparison below a gap of exactly 20,833,333
  // ns still matches and a larger one does not.
  std::int64_t best_gap = static_cast<std::int64_t>(kFrameNs / 2) + 1;
  for (TimingEntry& e : src->timing) {
    // An entry that has already entered holds a running time instead of a capture timestamp and
    // must not be compared again.
    if (!e.valid || e.encoder_in_us != 0) continue;
    const std::int64_t gap = e.pts > pts ? e.pts - pts : pts - e.pts;
    // With pictures captured at 0, 33.3 and 66.7 ms and one entering at 41.7 ms, the gaps are
    // 41.7, 8.4 and 25 ms, so the second entry is taken.
    if (gap < best_gap) best = &e, best_gap = gap;
  }
  if (best == nullptr) return;
  // From here on the entry is looked up by running time, the value timing_output works out for the
  // finished unit.
  best->pts = running;
  best->encoder_in_us = now;
}

// An access unit out of the encoder, by its running time: its times for the
// send path and, with the statistics on, its figures.
void timing_output(MppH264Source* src, std::int64_t pts, std::int64_t now) {
  // Set before any lookup, so that a unit without a matching entry reports a capture time of 0
  // instead of the previous unit's.
  src->last_times = FrameStageTimes{0, now};
  if (pts < 0) return;
  TimingEntry e;
  {
    std::lock_guard<std::mutex> guard(src->timing_lock);
    for (TimingEntry& t : src->timing) {
      if (t.valid && t.pts == pts) {
        e = t;
        // Frees the entry so that it cannot match a second unit. The copy in `e` lets the rest run
        // without the lock.
        t.valid = false;
        break;
      }
    }
  }
  if (!e.valid) return;
  src->last_times.capture_us = e.capture_us;
  if (!src->perf_enabled) return;
  // Differences below zero become 0; cast directly to unsigned, -1 would show as 4,294,967,295 µs.
  const auto us = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(v, 0));
  };
  const std::uint32_t encode = us(now - (e.encoder_in_us != 0 ? e.encoder_in_us : e.decoded_us));
  if (const auto line =
          encoder_perf_add(src->perf, e.jpeg_us, e.nv12_us, encode, us(now - e.pulled_us))) {
    my_zlog_info("%s", line->c_str());
  }
}

// Every picture entering the encoder: its timing entry and, while a key
// frame is wanted, a request to the encoder, again every 500 ms until one
// comes out.
GstPadProbeReturn enc_sink_idr_probe(GstPad* sink_pad, GstPadProbeInfo* info, gpointer data) {
  auto* src = static_cast<MppH264Source*>(data);
  const std::int64_t now = now_us();
  GstBuffer* in = GST_PAD_PROBE_INFO_BUFFER(info);
  if (in != nullptr && GST_BUFFER_PTS_IS_VALID(in)) {
    std::int64_t running = static_cast<std::int64_t>(GST_BUFFER_PTS(in));
    // The segment last sent over this pad stays stored on it as a sticky event. The parsed segment
    // belongs to that event, so it is used while `ev` is still in scope.
    if (const gst_event_ptr ev{gst_pad_get_sticky_event(sink_pad, GST_EVENT_SEGMENT, 0)}) {
      const GstSegment* seg = nullptr;
      gst_event_parse_segment(ev.get(), &seg);
      running = running_time_ns(seg, GST_BUFFER_PTS(in));
    }
    timing_encoder_in(src, static_cast<std::int64_t>(GST_BUFFER_PTS(in)), running, now);
  }
  if (!src->idr_requested) return GST_PAD_PROBE_OK;
  // The 500 ms wait is 12 pictures at 24 fps and gives the encoder time to answer before it is
  // asked again.
  if (src->idr_event_sent && now - src->idr_event_us < 500000) return GST_PAD_PROBE_OK;
  GstClockTime running = 0;
  if (const gst_object_ptr<GstClock> clock{gst_element_get_clock(src->pipeline.get())}) {
    const GstClockTime t = gst_clock_get_time(clock.get());
    const GstClockTime base = gst_element_get_base_time(src->pipeline.get());
    running = t > base ? t - base : 0;
  }
  // Parameter sets come from the parser with every IDR; asking the encoder
  // for them as well sends them twice, in a packet of their own.
  GstEvent* ev = gst_video_event_new_upstream_force_key_unit(running, FALSE, src->idr_count);
  // The event goes to the pad or the element, which takes it.
  const gst_pad_ptr pad(gst_element_get_static_pad(src->encoder, "src"));
  // Sending consumes the event whether or not it is handled, so it must not be touched or released
  // afterwards.
  const gboolean taken =
      pad != nullptr ? gst_pad_send_event(pad.get(), ev) : gst_element_send_event(src->encoder, ev);
  if (taken) {
    src->idr_event_sent = true;
    src->idr_event_us = now;
    my_zlog_info("mpp_h264_source: IDR request sent (%u)", src->idr_count.load());
  } else {
    // Leaving this false skips the 500 ms wait, and the next picture entering the encoder tries
    // again.
    src->idr_event_sent = false;
    my_zlog_warn("mpp_h264_source: in-stream IDR request not handled");
  }
  return GST_PAD_PROBE_OK;
}

// Tears everything down in an order that leaves nobody using `src` when it is deleted. It also
// serves half-built sources from fail(), hence the test of each part.
void release(MppH264Source* src) {
  // Comes first so that the decode thread leaves its loop and does not log the push failures that
  // shutdown causes.
  src->stop = true;
  if (src->raw_src != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(src->raw_src));
  if (src->capture_pipeline != nullptr)
    gst_element_set_state(src->capture_pipeline.get(), GST_STATE_NULL);
  // Going to NULL stops the streaming threads, and with them the pad probes that hold `src`.
  if (src->pipeline != nullptr) gst_element_set_state(src->pipeline.get(), GST_STATE_NULL);
  // Must come before the pipelines are released, as the thread uses their appsink and appsrc.
  // Destroying a thread object that is still joinable would also end the process.
  if (src->decode_thread.joinable()) src->decode_thread.join();
  // The bus callbacks were given `src` as their data, so the watches have to go before the delete.
  if (src->bus_watch_id != 0) g_source_remove(src->bus_watch_id);
  if (src->capture_bus_watch_id != 0) g_source_remove(src->capture_bus_watch_id);
  src->capture_pipeline.reset();
  src->pipeline.reset();
  delete src;
}

// Returns the watch's id, or 0 when none could be added; release() takes 0 to mean there is
// nothing to remove.
guint watch(GstElement* pipeline, MppH264Source* src) {
  const gst_bus_ptr bus(gst_element_get_bus(pipeline));
  return gst_bus_add_watch(bus.get(), bus_watch_cb, src);
}

// Scans the Annex-B units of an access unit: the first slice type, and the
// first SPS and PPS.
struct au_scan {
  // 5 for a slice of an IDR picture, 1 for any other plain slice, 0 while none has been found.
  int first_slice = 0;
  const std::uint8_t* sps = nullptr;
  std::size_t sps_len = 0;
  const std::uint8_t* pps = nullptr;
  std::size_t pps_len = 0;
};

// Steps from start code to start code and looks at the unit type in the low five bits of each
// first byte. The SPS and PPS pointers point into `d` and are good only as long as that buffer is
// unchanged.
au_scan scan_au(const std::uint8_t* d, std::size_t n) {
  au_scan out;
  std::size_t i = 0;
  auto next_start = [&](std::size_t from, std::size_t* code_len) -> std::size_t {
    // Written as k + 3 <= n because n - 3 would wrap round for inputs shorter than three bytes.
    for (std::size_t k = from; k + 3 <= n; ++k) {
      if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) {
        *code_len = 3;
        // A zero before 00 00 01 belongs to a four-byte start code. For 00 00 00 01 67 the match
        // is at k = 1, so the result is position 0 with length 4; the unit begins at 4, and 0x67 &
        // 0x1f is 7, an SPS.
        if (k > 0 && d[k - 1] == 0) return *code_len = 4, k - 1;
        return k;
      }
    }
    return n;
  };
  std::size_t code = 0;
  i = next_start(0, &code);
  while (i < n) {
    const std::size_t begin = i + code;
    std::size_t next_code = 0;
    // A start code at the very end has no byte after it to read a type from, and the scan stops
    // there.
    std::size_t end = begin < n ? next_start(begin, &next_code) : n;
    if (begin < n) {
      const int type = d[begin] & 0x1f;
      if (type == 7 && out.sps == nullptr) out.sps = d + begin, out.sps_len = end - begin;
      if (type == 8 && out.pps == nullptr) out.pps = d + begin, out.pps_len = end - begin;
      if ((type == 5 || type == 1) && out.first_slice == 0) out.first_slice = type;
    }
    i = end;
    code = next_code;
  }
  return out;
}

// Waits for samples until the deadline: 1 with the unit in au_buf.
int pull_sample(MppH264Source* src, bool want_key, std::int64_t deadline_us, int* is_key,
                std::int64_t* pts_ns) {
  // Bounds the units that may be passed over, about 5 s worth at 24 fps, besides the deadline.
  // With want_key set, units that are not key frames are discarded here.
  for (int unusable = 0; unusable < 120; ++unusable) {
    const std::int64_t left_ms = (deadline_us - now_us()) / 1000;
    // Less than a whole millisecond left counts as timed out, because the wait below is in whole
    // milliseconds.
    if (left_ms < 1) return 0;
    gst_sample_ptr sample(gst_app_sink_try_pull_sample(
        GST_APP_SINK(src->sink), static_cast<GstClockTime>(left_ms) * GST_MSECOND));
    if (sample == nullptr) return 0;
    GstBuffer* buf = gst_sample_get_buffer(sample.get());
    GstMapInfo map;
    if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_READ)) continue;
    // Copied out so that the buffer can go back to the pipeline at once; it replaces the unit of
    // the previous pull.
    src->au_buf.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buf, &map);
    *pts_ns = GST_BUFFER_PTS_IS_VALID(buf) ? static_cast<std::int64_t>(GST_BUFFER_PTS(buf)) : -1;
    timing_output(src,
                  *pts_ns >= 0
                      ? running_time_ns(gst_sample_get_segment(sample.get()), GST_BUFFER_PTS(buf))
                      : -1,
                  now_us());
    sample.reset();
    const au_scan s = scan_au(src->au_buf.data(), src->au_buf.size());
    // Taken once, from the first unit that carries both sets; parameter sets in later units leave
    // the stored text alone.
    if (src->sprop.empty() && s.sps != nullptr && s.pps != nullptr) {
      const g_char_ptr sps(g_base64_encode(s.sps, s.sps_len));
      const g_char_ptr pps(g_base64_encode(s.pps, s.pps_len));
      // SPS and PPS in base64 with a comma between, without start codes, the form SDP uses for
      // H.264 parameter sets.
      src->sprop = std::string(sps.get()) + "," + pps.get();
      my_zlog_info("mpp_h264_source: captured sprop for SDP (%zu+%zu b64)", std::strlen(sps.get()),
                   std::strlen(pps.get()));
    }
    const bool key = s.first_slice == 5;
    // Any key frame satisfies the request, including one the encoder made on its own schedule.
    if (key && src->idr_requested) {
      src->idr_requested = false;
      my_zlog_info("mpp_h264_source: IDR output confirmed (%u)", src->idr_count.load());
    }
    if (key || !want_key) {
      *is_key = key ? 1 : 0;
      return 1;
    }
  }
  return 0;
}

// Carries pictures from the capture pipeline to the encoding one: pull a JPEG, decode it,
// interleave the chroma and push NV12 under the same timestamp. Runs until release() sets stop; a
// recovery restarts the pipelines around it without restarting the thread.
void mjpeg_decode_thread(MppH264Source* src) {
  pthread_setname_np(pthread_self(), "mjpeg-decode");
  guint64 synthetic = 0;
  while (!src->stop) {
    // The 200 ms limit makes the loop look at stop regularly even when the camera delivers
    // nothing.
    gst_sample_ptr sample(
        gst_app_sink_try_pull_sample(GST_APP_SINK(src->mjpeg_sink), 200 * GST_MSECOND));
    if (sample == nullptr) continue;
    const std::int64_t pulled = now_us();
    GstBuffer* buf = gst_sample_get_buffer(sample.get());
    GstMapInfo map;
    if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_READ)) continue;
    GstClockTime pts = GST_BUFFER_PTS(buf);
    const std::int64_t captured = capture_time_us(src->capture_pipeline.get(), pts, pulled);
    // Pictures without a timestamp are put on a made-up grid of 24 per second starting at 0. Their
    // capture time was set just above, to the moment they were pulled.
    if (!GST_CLOCK_TIME_IS_VALID(pts)) {
      pts = synthetic;
      synthetic += kFrameNs;
    }
    const long us = decode_mjpeg_to_i420(map.data, map.size, src->i420_buf);
    gst_buffer_unmap(buf, &map);
    sample.reset();
    // A picture that fails to decode is left out; the encoder simply goes on with the next one.
    if (us < 0) continue;
    if (const auto line = slow_decode_add(src->slow, static_cast<std::uint32_t>(us), now_us())) {
      my_zlog_warn("%s", line->c_str());
    }
    const std::int64_t decoded = now_us();
    // I420 to NV12: the luma as it is, the chroma rows interleaved.
    GstBuffer* out = gst_buffer_new_allocate(nullptr, kI420Size, nullptr);
    GstMapInfo om;
    gst_buffer_map(out, &om, GST_MAP_WRITE);
    std::memcpy(om.data, src->i420_buf.data(), kYSize);
    const std::uint8_t* u = src->i420_buf.data() + kYSize;
    const std::uint8_t* v = u + kYSize / 4;
    std::uint8_t* uv = om.data + kYSize;
    for (std::size_t k = 0; k < kYSize / 4; ++k) {
      // 345,600 sample pairs: Cb goes to the even bytes and Cr to the odd ones, the order NV12
      // prescribes.
      uv[2 * k] = u[k];
      uv[2 * k + 1] = v[k];
    }
    gst_buffer_unmap(out, &om);
    TimingEntry timing;
    timing.pts = static_cast<std::int64_t>(pts);
    timing.capture_us = captured;
    timing.pulled_us = pulled;
    timing.decoded_us = decoded;
    timing.jpeg_us = static_cast<std::uint32_t>(us);
    timing.nv12_us = static_cast<std::uint32_t>(now_us() - decoded);
    // Recorded before the push, because another thread can carry the picture into the encoder
    // before the push returns, and the probe there looks for this entry.
    timing_record(src, timing);
    GST_BUFFER_PTS(out) = pts;
    GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(out) = kFrameNs;
    // The appsrc takes over `out` whatever the result, so there is nothing to release on failure.
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(src->raw_src), out);
    if (flow != GST_FLOW_OK && !src->stop) {
      my_zlog_warn("mpp_h264_source: appsrc push failed flow=%d", static_cast<int>(flow));
    }
  }
}

// The encode chain after the raw picture: vrate ! caps_nv12 ! vq ! enc !
// enc_caps ! parse ! caps_h264 ! eq ! sink. Appended to `first`.
bool build_encode_tail(MppH264Source* src, GstElement* first, int w, int h, bool force_sw) {
  // `first` must already be in src->pipeline, as only elements with a common parent can be linked.
  // On success the pipeline owns the elements and `src` keeps borrowed pointers to those it
  // changes later.
  GstElement* vrate = make("videorate", "vrate");
  // Passes the picture through untouched at full size; scales it for a lower level.
  GstElement* vscale = make("videoscale", "vscale");
  GstElement* caps = capsfilter("caps_nv12", nv12_caps(w, h, kFps));
  GstElement* vq = make("queue", "vq");
  src->encoder = make_h264_encoder(force_sw, &src->is_mpp);
  GstElement* enc_caps = encoder_profile_caps(src->is_mpp);
  GstElement* parse = make("h264parse", "parse");
  GstElement* caps_h264 = capsfilter(
      "caps_h264", gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  GstElement* eq = make("queue", "eq");
  src->sink = make("appsink", "sink");
  // Held here until the pipeline takes them.
  gst_element_ptr all[] = {gst_element_ptr(vrate),        gst_element_ptr(vscale),
                           gst_element_ptr(caps),         gst_element_ptr(vq),
                           gst_element_ptr(src->encoder), gst_element_ptr(enc_caps),
                           gst_element_ptr(parse),        gst_element_ptr(caps_h264),
                           gst_element_ptr(eq),           gst_element_ptr(src->sink)};
  for (const gst_element_ptr& e : all) {
    if (e == nullptr) {
      // The handles in `all` free the elements on return, so the pointers in `src` must not
      // outlive them.
      src->encoder = src->sink = nullptr;
      return false;
    }
  }
  // Drop-only thins the stream to the wanted rate and never repeats a picture when the camera runs
  // slower.
  g_object_set(vrate, "max-rate", kFps, "drop-only", TRUE, nullptr);
  // Two frames at 24 fps before the encoder and one after it, on top of the single-buffer limit.
  set_queue(vq, 83333333);
  set_queue(eq, 41666666);
  // -1 puts SPS and PPS in front of every IDR picture, so a receiver can start at any key frame.
  g_object_set(parse, "config-interval", -1, nullptr);
  // Units are handed out as soon as they are ready instead of at their timestamps, and only the
  // newest one waits: a late puller gets the current picture, not a backlog.
  g_object_set(src->sink, "emit-signals", FALSE, "sync", FALSE, "max-buffers", 1u, "drop", TRUE,
               nullptr);
  for (gst_element_ptr& e : all) gst_bin_add(GST_BIN(src->pipeline.get()), e.release());
  src->vrate = vrate;
  src->caps_nv12 = caps;
  src->full_w = src->level_w = w;
  src->full_h = src->level_h = h;
  src->level_fps = kFps;
  return gst_element_link_many(first, vrate, vscale, caps, vq, src->encoder, enc_caps, parse,
                               caps_h264, eq, src->sink, nullptr) == TRUE;
}

// An asynchronous state change also counts as success here; whether the pipeline really runs shows
// in the first unit pulled after it.
bool to_playing(GstElement* pipeline) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
  return true;
}

// Frees `src` and returns null, so a failing step of the start can return its result directly.
MppH264Source* fail(MppH264Source* src, std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  release(src);
  return nullptr;
}

// Puts the three numbers in one word so that a single atomic store passes them on together:
// 640x360 at 15 fps becomes 0x2800168000F. A real level has a width of at least 160, so it is
// never the 0 that stands for none.
std::uint64_t pack_level(int w, int h, int fps) {
  return (static_cast<std::uint64_t>(w) << 32) | (static_cast<std::uint64_t>(h) << 16) |
         static_cast<std::uint64_t>(fps);
}

// A new picture size and rate for the encoder, between two frames: the
// scaler and the rate converter follow the caps; the encoder starts over
// with new parameter sets on a key frame.
void apply_level(MppH264Source* src, std::uint64_t level) {
  const int w = static_cast<int>(level >> 32);
  const int h = static_cast<int>((level >> 16) & 0xffff);
  const int fps = static_cast<int>(level & 0xffff);
  // Asking again for the current level must not cost another key frame.
  if (w == src->level_w && h == src->level_h && fps == src->level_fps) return;
  const gst_caps_ptr caps(nv12_caps(w, h, fps));
  g_object_set(src->caps_nv12, "caps", caps.get(), nullptr);
  g_object_set(src->vrate, "max-rate", fps, nullptr);
  src->level_w = w;
  src->level_h = h;
  src->level_fps = fps;
  my_zlog_info("mpp_h264_source: level applied at frame boundary %dx%d@%dfps", w, h, fps);
  mpp_h264_source_request_keyframe(src);
}

}  // namespace

// ---- interface ---------------------------------------------------------------------------

MppH264Source* mpp_h264_source_start(const char* device, std::string* error) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  std::string dev = device != nullptr ? device : "auto";
  // A null device means "auto", and only the exact word "test" asks for the pattern; any other
  // text is taken as a device path.
  bool test = dev == "test";
  if (dev == "auto") {
    const g_char_ptr picked(pick_v4l2_capture_device());
    if (picked == nullptr) {
      my_zlog_warn("mpp_h264_source: no V4L2 device, videotestsrc");
      test = true;
    } else {
      dev = picked.get();
      my_zlog_info("mpp_h264_source: auto V4L2 %s", picked.get());
    }
  }
  auto* src = new MppH264Source();
  Capture720pMode mode = Capture720pMode::none;
  if (!test) {
    mode = probe_720p_capture_mode(dev.c_str());
    if (mode == Capture720pMode::none) return fail(src, error, "no 720p capture mode on camera");
  }
  const bool mjpeg = mode == Capture720pMode::mjpeg24 || mode == Capture720pMode::mjpeg30;
  // Any MJPEG mode of 30 or more is captured at 30, the rate put into the capture caps.
  src->capture_fps = mode == Capture720pMode::mjpeg30 ? 30 : kFps;
  src->pipeline.reset(gst_pipeline_new("mpp-h264-pipe"));
  GstElement* first = nullptr;
  if (test) {
    gst_element_ptr vsrc_held(make("videotestsrc", "vsrc"));
    gst_element_ptr conv_held(make("videoconvert", "conv"));
    if (vsrc_held == nullptr || conv_held == nullptr) {
      return fail(src, error, "GStreamer element create failed");
    }
    GstElement* const vsrc = vsrc_held.get();
    GstElement* const conv = conv_held.get();
    g_object_set(vsrc, "is-live", TRUE, "horizontal-speed", 6, nullptr);
    gst_bin_add_many(GST_BIN(src->pipeline.get()), vsrc_held.release(), conv_held.release(),
                     nullptr);
    gst_element_link(vsrc, conv);
    first = conv;
    // The test pattern is 640x480 and uses the software encoder, so full_w and full_h, the upper
    // bounds for levels, are smaller here as well.
    if (!build_encode_tail(src, first, 640, 480, true))
      return fail(src, error, "failed to link test chain");
  } else if (!mjpeg) {
    gst_element_ptr camera(v4l2_camera_element("vsrc", dev));
    src->camera = camera.get();
    gst_element_ptr caps_in_held(capsfilter("caps_in", nv12_caps(kWidth, kHeight, kFps)));
    if (src->camera == nullptr || caps_in_held == nullptr) {
      return fail(src, error, "GStreamer element create failed");
    }
    GstElement* const caps_in = caps_in_held.get();
    if (has_property(src->camera, "do-timestamp"))
      g_object_set(src->camera, "do-timestamp", TRUE, nullptr);
    if (has_property(src->camera, "io-mode")) g_object_set(src->camera, "io-mode", 2, nullptr);
    gst_bin_add_many(GST_BIN(src->pipeline.get()), camera.release(), caps_in_held.release(),
                     nullptr);
    if (!gst_element_link(src->camera, caps_in) ||
        !build_encode_tail(src, caps_in, kWidth, kHeight, false)) {
      return fail(src, error, "failed to link raw NV12 chain");
    }
    my_zlog_info("mpp_h264_source: 720p NV12 direct capture (no JPEG decode)");
  } else {
    // MJPEG needs two pipelines, since the decoding between them happens in our own thread: camera
    // to mjpeg_sink here, raw_src to the encoder in the other.
    src->capture_pipeline.reset(gst_pipeline_new("mjpeg-capture-pipe"));
    gst_element_ptr camera(v4l2_camera_element("vsrc", dev));
    gst_element_ptr caps_in_held(capsfilter(
        "caps_in", gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, kWidth, "height",
                                       G_TYPE_INT, kHeight, "framerate", GST_TYPE_FRACTION,
                                       src->capture_fps, 1, nullptr)));
    gst_element_ptr jparse_held(make("jpegparse", "jpegparse"));
    gst_element_ptr mjpeg_sink(make("appsink", "mjpeg_sink"));
    gst_element_ptr raw_src(make("appsrc", "rawsrc"));
    if (camera == nullptr || caps_in_held == nullptr || jparse_held == nullptr ||
        mjpeg_sink == nullptr || raw_src == nullptr) {
      return fail(src, error, "manual MJPEG element create failed");
    }
    // Stored only once all five elements exist; release() uses raw_src whenever it is set.
    src->camera = camera.get();
    src->mjpeg_sink = mjpeg_sink.get();
    src->raw_src = raw_src.get();
    GstElement* const caps_in = caps_in_held.get();
    GstElement* const jparse = jparse_held.get();
    if (has_property(src->camera, "do-timestamp"))
      g_object_set(src->camera, "do-timestamp", TRUE, nullptr);
    if (has_property(src->camera, "io-mode")) g_object_set(src->camera, "io-mode", 2, nullptr);
    // At most two JPEGs wait for the decode thread, and the older one is dropped when it falls
    // behind.
    g_object_set(src->mjpeg_sink, "emit-signals", FALSE, "sync", FALSE, "max-buffers", 2u, "drop",
                 TRUE, nullptr);
    gst_bin_add_many(GST_BIN(src->capture_pipeline.get()), camera.release(), caps_in_held.release(),
                     jparse_held.release(), mjpeg_sink.release(), nullptr);
    if (!gst_element_link_many(src->camera, caps_in, jparse, src->mjpeg_sink, nullptr)) {
      return fail(src, error, "failed to link MJPEG capture chain");
    }
    const gst_caps_ptr raw(nv12_caps(kWidth, kHeight, src->capture_fps));
    // The appsrc must not stamp buffers itself, because the decode thread gives them the camera's
    // timestamps. Not blocking keeps that thread from being held up by a busy encoder.
    g_object_set(src->raw_src, "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE,
                 "do-timestamp", FALSE, "caps", raw.get(), nullptr);
    if (has_property(src->raw_src, "max-buffers"))
      g_object_set(src->raw_src, "max-buffers", static_cast<guint64>(2), nullptr);
    if (has_property(src->raw_src, "leaky-type"))
      g_object_set(src->raw_src, "leaky-type", 2, nullptr);
    gst_bin_add(GST_BIN(src->pipeline.get()), raw_src.release());
    if (!build_encode_tail(src, src->raw_src, kWidth, kHeight, false)) {
      return fail(src, error, "failed to link appsrc H264 encode chain");
    }
  }
  gst_pipeline_set_latency(GST_PIPELINE(src->pipeline.get()), 0);
  src->perf_enabled = mjpeg;
  // With MJPEG the decode thread records the timings; a probe here as well would enter each
  // picture twice.
  if (!mjpeg) {
    const gst_pad_ptr rate_in(gst_element_get_static_pad(src->vrate, "sink"));
    gst_pad_add_probe(rate_in.get(), GST_PAD_PROBE_TYPE_BUFFER, rate_in_probe, src, nullptr);
  }
  {
    const gst_pad_ptr enc_sink(gst_element_get_static_pad(src->encoder, "sink"));
    src->probe_id = gst_pad_add_probe(enc_sink.get(), GST_PAD_PROBE_TYPE_BUFFER, enc_sink_idr_probe,
                                      src, nullptr);
  }
  src->bus_watch_id = watch(src->pipeline.get(), src);
  if (src->capture_pipeline != nullptr) {
    gst_pipeline_set_latency(GST_PIPELINE(src->capture_pipeline.get()), 0);
    src->capture_bus_watch_id = watch(src->capture_pipeline.get(), src);
  }
  // The encoding side starts before the camera side, so there is a running appsrc when the first
  // decoded picture comes.
  if (!to_playing(src->pipeline.get())) {
    return fail(
        src, error,
        mjpeg ? "manual encoder pipeline failed to PLAYING" : "pipeline failed to reach PLAYING");
  }
  if (mjpeg) {
    if (!to_playing(src->capture_pipeline.get()))
      return fail(src, error, "manual capture pipeline failed to PLAYING");
    src->i420_buf.resize(kI420Size);
    // Started only after both pipelines accepted PLAYING; the failures above therefore have no
    // thread to join.
    src->decode_thread = std::thread(mjpeg_decode_thread, src);
  }
  int is_key = 0;
  std::int64_t pts = 0;
  // Up to 8 s for a first unit, key frame or not, as proof that the whole chain works. That unit
  // is used up here and the caller's first pull gets a later one, but its parameter sets stay
  // behind in sprop.
  if (pull_sample(src, false, now_us() + 8000000, &is_key, &pts) != 1) {
    my_zlog_error(mjpeg ? "mpp_h264_source: manual MJPEG warmup failed"
                        : "mpp_h264_source: warmup failed, check camera /dev/video*");
    return fail(src, error,
                mjpeg ? "manual encoder warmup timeout (no frame in 8s)"
                      : "encoder warmup timeout (no frame in 8s)");
  }
  my_zlog_info("mpp_h264_source: warmup OK first_au=%zu bytes idr=%d", src->au_buf.size(), is_key);
  if (mjpeg) {
    my_zlog_info(
        "mpp_h264_source: 720p MJPEG@%dfps -> libjpeg-turbo(I420) -> NV12@%dfps -> mpph264enc",
        src->capture_fps, kFps);
  }
  my_zlog_info("mpp_h264_source: live encoder started 720p (mpp=%d pre_buf=%d post_buf=%d)",
               src->is_mpp, 1, 1);
  return src;
}

void mpp_h264_source_stop(MppH264Source* src) {
  if (src != nullptr) release(src);
}

void mpp_h264_source_request_keyframe(MppH264Source* src) {
  // A request already under way covers this one, so repeated calls do not pile up events at the
  // encoder.
  if (src == nullptr || src->idr_requested) return;
  src->idr_event_sent = false;
  src->idr_event_us = 0;
  const unsigned count = ++src->idr_count;
  // Set last: the probe tests this flag first, and by then the fields above have been reset and
  // the request goes out with the next picture.
  src->idr_requested = true;
  my_zlog_info("mpp_h264_source: IDR queued (%u)", count);
}

void mpp_h264_source_set_level(MppH264Source* src, int width, int height, int fps) {
  if (src == nullptr) return;
  // Even sizes (4:2:0 chroma) between a small floor and the capture size.
  const auto even = [](int v, int lo, int hi) { return std::clamp(v, lo, hi) & ~1; };
  const int w = width <= 0 ? src->full_w : even(width, kMinLevelWidth, src->full_w);
  const int h = height <= 0 ? src->full_h : even(height, kMinLevelHeight, src->full_h);
  const int f = fps <= 0 ? kFps : std::clamp(fps, kMinLevelFps, kFps);
  // Takes effect at the next pull. A later call replaces a level that has not been applied yet.
  src->pending_level.store(pack_level(w, h, f));
}

void mpp_h264_source_get_level(MppH264Source* src, int* width, int* height, int* fps) {
  if (src == nullptr) return;
  // Reports the level in force, not one still waiting for a pull.
  if (width != nullptr) *width = src->level_w;
  if (height != nullptr) *height = src->level_h;
  if (fps != nullptr) *fps = src->level_fps;
}

void mpp_h264_source_set_bitrate(MppH264Source* src, std::uint32_t bps) {
  if (src == nullptr || bps == 0) return;
  src->pending_bps.store(std::clamp<std::uint32_t>(bps, kMinBps, kMaxBps));
}

int mpp_h264_source_pull(MppH264Source* src, int want_key, const std::uint8_t** data,
                         std::size_t* size, int* is_key, std::int64_t* pts_ns, int timeout_ms) {
  if (src == nullptr || data == nullptr || size == nullptr || is_key == nullptr ||
      pts_ns == nullptr)
    return 0;
  // exchange takes the value and clears it in one step, so a rate set at the same moment by
  // another thread is kept for the next pull.
  const std::uint32_t b = src->pending_bps.exchange(0);
  if (b > 0 && b != src->applied_bps) {
    if (src->is_mpp != 0) {
      // For 1060000 this gives bounds of 636000 and 1081200. At the top rate of 3000000 the 102 %
      // is cut back to 3000000.
      g_object_set(src->encoder, "bps", b, "bps-min", b * 60 / 100, "bps-max",
                   std::min<std::uint32_t>(std::max(b, b / 100 * 102), 3000000), nullptr);
    } else {
      g_object_set(src->encoder, "bitrate", b / 1000, nullptr);
    }
    src->applied_bps = b;
    my_zlog_info("mpp_h264_source: bitrate applied at frame boundary %u kbps", b / 1000);
  }
  if (const std::uint64_t level = src->pending_level.exchange(0); level != 0)
    apply_level(src, level);
  if (src->error) {
    if (mpp_h264_source_recover(src) != 0) {
      // Cleared so that the request below is not taken for one already under way; after a restart
      // the stream should continue from a key frame.
      src->idr_requested = false;
      mpp_h264_source_request_keyframe(src);
    }
  }
  if (timeout_ms < 1) timeout_ms = 101;
  int got = 0;
  if (want_key != 0) {
    mpp_h264_source_request_keyframe(src);
    // A key frame is given at least 2 s, whatever shorter timeout the caller named.
    got = pull_sample(src, true, now_us() + std::max(timeout_ms, 2000) * 1000LL, is_key, pts_ns);
    if (got == 0) {
      my_zlog_warn("mpp_h264_source: IDR wait timeout, drain latest frame");
      src->idr_requested = false;
      // Falls back to any unit within another 500 ms, so a call with want_key may still return one
      // that is no key frame; is_key tells the caller which it got.
      got = pull_sample(src, false, now_us() + 500000, is_key, pts_ns);
    }
  } else {
    got = pull_sample(src, false, now_us() + timeout_ms * 1000LL, is_key, pts_ns);
  }
  if (got == 1) {
    *data = src->au_buf.data();
    *size = src->au_buf.size();
  }
  return got;
}

// Restarts the same elements, so their settings and the installed probes remain. Returns 1 once a
// unit has come out and 0 otherwise, and can hold the caller for the 300 ms pause plus up to 5 s
// of waiting.
int mpp_h264_source_recover(MppH264Source* src) {
  if (src == nullptr) return 0;
  my_zlog_warn("mpp_h264_source: recovering pipeline (NULL -> PLAYING)");
  src->idr_requested = false;
  // Cleared before the restart, so that an error raised while starting again is seen by the next
  // pull.
  src->error = false;
  if (src->capture_pipeline != nullptr)
    gst_element_set_state(src->capture_pipeline.get(), GST_STATE_NULL);
  gst_element_set_state(src->pipeline.get(), GST_STATE_NULL);
  // Null for the test pattern. A camera that was unplugged may return under another number; when
  // no device is found the old path is kept and tried again.
  if (src->camera != nullptr) {
    const g_char_ptr picked(pick_v4l2_capture_device());
    const std::string current = v4l2_camera_device(src->camera);
    if (picked != nullptr && current != picked.get()) {
      v4l2_camera_set_device(src->camera, picked.get());
      my_zlog_warn("mpp_h264_source: recover device changed %s -> %s",
                   current.empty() ? "(null)" : current.c_str(), picked.get());
    }
  }
  // Give a camera that just came back a moment to settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (!to_playing(src->pipeline.get())) {
    my_zlog_error("mpp_h264_source: recover failed to reach PLAYING");
    return 0;
  }
  if (src->capture_pipeline != nullptr && !to_playing(src->capture_pipeline.get())) {
    my_zlog_error("mpp_h264_source: capture recover failed to reach PLAYING");
    return 0;
  }
  int is_key = 0;
  std::int64_t pts = 0;
  if (pull_sample(src, false, now_us() + 5000000, &is_key, &pts) == 1) {
    my_zlog_info("mpp_h264_source: recover OK first_au=%zu bytes", src->au_buf.size());
    return 1;
  }
  my_zlog_error("mpp_h264_source: recover warmup failed");
  return 0;
}

int mpp_h264_source_is_mpp_encoder(MppH264Source* src) {
  return src != nullptr ? static_cast<int>(src->is_mpp) : 0;
}

void mpp_h264_source_frame_times(MppH264Source* src, FrameStageTimes* times) {
  // The times of the unit last pulled, including those pulled and discarded while waiting for a
  // key frame; to be read before the next pull replaces them.
  if (src != nullptr && times != nullptr) *times = src->last_times;
}

const char* mpp_h264_source_get_sprop(MppH264Source* src) {
  // Null until a unit with both parameter sets has been pulled. The text is not changed after
  // that, so the pointer holds until the source is stopped.
  if (src == nullptr || src->sprop.empty()) return nullptr;
  return src->sprop.c_str();
}
