// Cameras of our own for the simulated board: V4L2 enumeration answered
// from a chosen mode set, pictures from videotestsrc (moving, detailed),
// JPEG-encoded for MJPEG cameras, unplug and re-plug under another node.
#include "platform/sim_camera.h"

#include <errno.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "platform/clock.h"
#include "platform/gst_ptr.h"
#include "platform/settings.h"
#include "platform/v4l2.h"

namespace {

// Answers device-node, open and format-enumeration requests from a map of node numbers to camera
// modes, and builds GStreamer bins that produce pictures in one of those modes. The map is filled
// from the settings on first use, then changed by plug, unplug and inject calls. In a bin, raw
// pictures pass one probe that stamps the time, are encoded for MJPEG, then pass a second probe on
// the outgoing pad. That second probe looks the node up again for every picture, so map changes
// reach a running pipeline.
constexpr int kFdBase = 1 << 20;
constexpr const char* kNodePrefix = "/dev/video";

// One plugged-in camera. A positive fault_frames counts the pictures still to be replaced by the
// faulty JPEG; at zero the value of fault has no effect.
struct camera {
  std::vector<sim_camera_mode> modes;
  sim_jpeg_fault fault = sim_jpeg_fault::size_640x480;
  int fault_frames = 0;
};

// Guards the four variables below, which pipeline threads and callers share. It is not recursive,
// so helpers used under it, such as load_locked, must not take it again.
std::mutex s_mu;
bool s_loaded = false;
std::map<int, camera> s_cameras;
// A copy of the modes is kept per handle, so an unplug or re-plug after the open does not change
// what an enumeration in progress sees.
std::map<int, std::vector<sim_camera_mode>> s_open;  // fd -> modes as opened
// Handles count up from 1048576 and are not reused, even after a reset. They are keys into s_open,
// not kernel descriptors, so only v4l2_ioctl and v4l2_close understand them.
int s_next_fd = kFdBase;

// Needs s_mu held. The setting is read once until the next reset, even if it is empty. A preset
// name that is not known still plugs in node 0, but with no modes.
void load_locked() {
  if (s_loaded) return;
  s_loaded = true;
  const auto preset = settings_string("streaming", "sim_camera");
  if (!preset.empty()) s_cameras[0].modes = sim_camera_preset(preset);
}

// Turns "/dev/video12" into 12. Anything without the prefix, with no digits or with a non-digit
// gives nothing. The limit of three digits keeps the result at 999 or less, so std::stoi cannot
// overflow.
std::optional<int> node_of(const std::string& path) {
  if (path.rfind(kNodePrefix, 0) != 0) return std::nullopt;
  const std::string digits = path.substr(std::string(kNodePrefix).size());
  if (digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoi(digits);
}

// A JPEG that a cheap camera might send in place of a proper frame.
std::vector<unsigned char> fault_jpeg(sim_jpeg_fault fault) {
  // Fault size_640x480 gives a 640 x 480 picture with 4:2:0 chroma; any other fault gives the full
  // 1280 x 720 but with 4:4:4 chroma.
  const bool small = fault == sim_jpeg_fault::size_640x480;
  const int w = small ? 640 : 1280;
  const int h = small ? 480 : 720;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      // The casts wrap at 256, so the gradients repeat across the picture: x = 300 gives red 44.
      p[0] = static_cast<unsigned char>(x);
      p[1] = static_cast<unsigned char>(y);
      p[2] = static_cast<unsigned char>(x ^ y);
    }
  }
  std::vector<unsigned char> out;
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return out;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A null jpeg pointer makes the library allocate the output, which is why tjFree releases it
  // below, after the copy. The pitch of 0 means rows of w * 3 bytes without padding.
  if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, small ? TJSAMP_420 : TJSAMP_444,
                  85, 0) == 0) {
    out.assign(jpeg, jpeg + size);
  }
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

// The mode the camera's pictures come in: raw NV12 when it has 720p NV12,
// else MJPEG, else the first it has.
std::optional<sim_camera_mode> streaming_mode(const std::vector<sim_camera_mode>& modes) {
  // The rate counts too: a camera with NV12 720p at 10 fps and an MJPEG mode streams MJPEG.
  for (const auto& m : modes) {
    if (m.fourcc == V4L2_PIX_FMT_NV12 && m.width == 1280 && m.height == 720 && m.fps >= 24)
      return m;
  }
  for (const auto& m : modes) {
    if (m.fourcc == V4L2_PIX_FMT_MJPEG) return m;
  }
  if (!modes.empty()) return modes.front();
  return std::nullopt;
}

// Every picture carries the moment it was taken, so that a receiver on the
// same machine can tell how old a decoded picture is: in the top-left
// corner, two rows of 20 blocks of 32 x 32 pixels, black for 0 and white for
// 1, big enough to come through the H.264 encoder. Bits, row by row, left to
// right, most significant first: the CLOCK_MONOTONIC microseconds (their
// low 32 bits), then a check byte (the four bytes XORed, XOR 0xA5).
constexpr int kStampBlock = 32;
constexpr int kStampColumns = 20;

// Where stamp_probe finds the luma bytes. NV12 and I420 at 1280 wide have stride 1280 and step 1;
// YUY2 interleaves chroma, so stride 2560 and step 2. Rows are taken to have no padding.
struct stamp_layout {
  int width;
  int height;
  int y_stride;  // bytes from one row's luma to the next
  int y_step;    // bytes from one pixel's luma to the next
};

GstPadProbeReturn stamp_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto* layout = static_cast<const stamp_layout*>(data);
  // The stamp covers 640 x 64 pixels; a smaller picture goes through unstamped.
  if (layout->width < kStampColumns * kStampBlock || layout->height < 2 * kStampBlock)
    return GST_PAD_PROBE_OK;
  // Keeping 32 bits makes the value wrap about every 71.6 minutes, so a receiver must take
  // differences modulo 2^32.
  const auto us = static_cast<std::uint32_t>(clock_mono_ns() / 1000);
  std::uint64_t bits = static_cast<std::uint64_t>(us) << 8;
  // For us = 0x01020304 the bytes XOR to 0x04, and with 0xA5 the check byte is 0xA1, so the 40
  // bits are 0x01020304A1.
  bits |= ((us >> 24) ^ (us >> 16) ^ (us >> 8) ^ us ^ 0xA5U) & 0xFFU;
  // The buffer may be shared, and making it writable can return a different one. The result must
  // go back into the probe info before anything can return, because the old pointer may no longer
  // be valid.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
  // Index of the last byte the loops write: 63 * 1280 + 639 = 81279 for NV12 at 1280 wide. A
  // shorter buffer is left unstamped.
  const std::size_t last =
      static_cast<std::size_t>(2 * kStampBlock - 1) * layout->y_stride +
      static_cast<std::size_t>(kStampColumns * kStampBlock - 1) * layout->y_step;
  if (map.size > last) {
    for (int y = 0; y < 2 * kStampBlock; ++y) {
      guint8* row = map.data + static_cast<std::size_t>(y) * layout->y_stride;
      for (int x = 0; x < kStampColumns * kStampBlock; ++x) {
        // Block number 0 to 39. The top-left block shows bit 39, the highest; pixel x = 639, y =
        // 63 gives 1 * 20 + 19 = 39 and so shows bit 0. The values 235 and 16 are white and black
        // in video-range luma.
        const int bit = (y / kStampBlock) * kStampColumns + x / kStampBlock;
        const bool one = ((bits >> (39 - bit)) & 1U) != 0;
        row[static_cast<std::size_t>(x) * layout->y_step] = one ? 235 : 16;
      }
    }
  }
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

// On every picture leaving the camera: nothing while its node is gone (with
// one read error, as v4l2src gives), faults when injected.
GstPadProbeReturn camera_out_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* bin = static_cast<GstElement*>(data);
  // Read anew for each picture, so v4l2_camera_set_device takes effect on a running bin.
  const std::string device = v4l2_camera_device(bin);
  std::optional<sim_jpeg_fault> fault;
  bool present = false;
  {
    // The lock covers only the lookup and the countdown; encoding a faulty JPEG and posting to the
    // bus happen after it is released.
    std::lock_guard<std::mutex> guard(s_mu);
    const auto node = node_of(device);
    auto it = node ? s_cameras.find(*node) : s_cameras.end();
    present = it != s_cameras.end();
    if (present && it->second.fault_frames > 0) {
      --it->second.fault_frames;
      fault = it->second.fault;
    }
  }
  if (!present) {
    // The mark on the bin limits the error to one per absence. It is cleared once a picture finds
    // the node present, so a second unplug reports again.
    if (g_object_get_data(G_OBJECT(bin), "rc-gone") == nullptr) {
      g_object_set_data(G_OBJECT(bin), "rc-gone", GINT_TO_POINTER(1));
      const g_error_ptr error(g_error_new(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ,
                                          "Could not read from resource."));
      gst_element_post_message(
          bin, gst_message_new_error(GST_OBJECT(bin), error.get(),
                                     ("camera " + device + " was unplugged").c_str()));
    }
    return GST_PAD_PROBE_DROP;
  }
  g_object_set_data(G_OBJECT(bin), "rc-gone", nullptr);
  if (fault) {
    // Takes over the probe's reference to the original picture, which is released at the end of
    // this block. The replacement keeps its timestamps, so only the content looks wrong
    // downstream.
    const gst_buffer_ptr old(GST_PAD_PROBE_INFO_BUFFER(info));
    const auto bytes = fault_jpeg(*fault);
    GstBuffer* replaced = gst_buffer_new_memdup(bytes.data(), bytes.size());
    gst_buffer_copy_into(replaced, old.get(), GST_BUFFER_COPY_TIMESTAMPS, 0,
                         static_cast<gsize>(-1));
    GST_PAD_PROBE_INFO_DATA(info) = replaced;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::vector<sim_camera_mode> sim_camera_preset(const std::string& name) {
  const sim_camera_mode mjpeg{V4L2_PIX_FMT_MJPEG, 1280, 720, 30};
  const sim_camera_mode nv12{V4L2_PIX_FMT_NV12, 1280, 720, 24};
  const sim_camera_mode yuyv{V4L2_PIX_FMT_YUYV, 1280, 720, 10};
  if (name == "mjpeg720p30") return {mjpeg};
  if (name == "mjpeg720p30_yuyv720p10") return {mjpeg, yuyv};
  if (name == "nv12_720p24") return {nv12};
  if (name == "yuyv720p10") return {yuyv};
  return {};
}

// Replaces the whole entry, so faults still pending on that node are dropped.
void sim_camera_plug(int node, std::vector<sim_camera_mode> modes) {
  std::lock_guard<std::mutex> guard(s_mu);
  // Loading first matters: otherwise a later first lookup would load the preset and overwrite the
  // modes just plugged into node 0.
  load_locked();
  s_cameras[node] = camera{std::move(modes)};
}

void sim_camera_unplug(int node) {
  std::lock_guard<std::mutex> guard(s_mu);
  load_locked();
  s_cameras.erase(node);
}

// Reads the setting again at once, so a test must change it before this call. Handles already open
// keep their modes.
void sim_camera_reset() {
  std::lock_guard<std::mutex> guard(s_mu);
  s_cameras.clear();
  s_loaded = false;
  load_locked();
}

// Sets the remaining count rather than adding to it; a node that is not plugged in is ignored.
void sim_camera_inject(int node, sim_jpeg_fault fault, int frames) {
  std::lock_guard<std::mutex> guard(s_mu);
  load_locked();
  auto it = s_cameras.find(node);
  if (it == s_cameras.end()) return;
  it->second.fault = fault;
  it->second.fault_frames = frames;
}

bool v4l2_node_exists(const std::string& path) {
  std::lock_guard<std::mutex> guard(s_mu);
  load_locked();
  const auto node = node_of(path);
  return node && s_cameras.count(*node) != 0;
}

std::optional<std::string> v4l2_device_caps_text(int n) {
  std::lock_guard<std::mutex> guard(s_mu);
  load_locked();
  if (s_cameras.count(n) == 0) return std::nullopt;
  return "0x04200001\n";  // video capture, streaming, extended pix format
}

int v4l2_open(const std::string& path) {
  std::lock_guard<std::mutex> guard(s_mu);
  load_locked();
  const auto node = node_of(path);
  auto it = node ? s_cameras.find(*node) : s_cameras.end();
  if (it == s_cameras.end()) {
    errno = ENOENT;
    return -1;
  }
  const int fd = s_next_fd++;
  s_open[fd] = it->second.modes;
  return fd;
}

int v4l2_ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> guard(s_mu);
  auto it = s_open.find(fd);
  if (it == s_open.end() || arg == nullptr) {
    errno = EBADF;
    return -1;
  }
  const auto& modes = it->second;
  // Each format is listed once, in order of first appearance. For MJPEG, MJPEG, YUYV, index 0 is
  // MJPEG, index 1 is YUYV, and index 2 fails with EINVAL, which ends the caller's enumeration.
  std::vector<std::uint32_t> formats;
  for (const auto& m : modes) {
    if (std::find(formats.begin(), formats.end(), m.fourcc) == formats.end()) {
      formats.push_back(m.fourcc);
    }
  }
  if (request == VIDIOC_ENUM_FMT) {
    auto* d = static_cast<v4l2_fmtdesc*>(arg);
    if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= formats.size()) {
      errno = EINVAL;
      return -1;
    }
    d->pixelformat = formats[d->index];
    d->flags = d->pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
    return 0;
  }
  if (request == VIDIOC_ENUM_FRAMESIZES) {
    auto* s = static_cast<v4l2_frmsizeenum*>(arg);
    std::uint32_t n = 0;
    for (const auto& m : modes) {
      if (m.fourcc != s->pixel_format) continue;
      // n counts only modes of the requested format: with MJPEG then YUYV, asking for YUYV at
      // index 0 skips the first mode and returns the second.
      if (n++ == s->index) {
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete.width = static_cast<std::uint32_t>(m.width);
        s->discrete.height = static_cast<std::uint32_t>(m.height);
        return 0;
      }
    }
    errno = EINVAL;
    return -1;
  }
  if (request == VIDIOC_ENUM_FRAMEINTERVALS) {
    auto* iv = static_cast<v4l2_frmivalenum*>(arg);
    std::uint32_t n = 0;
    for (const auto& m : modes) {
      if (m.fourcc != iv->pixel_format || static_cast<std::uint32_t>(m.width) != iv->width ||
          static_cast<std::uint32_t>(m.height) != iv->height) {
        continue;
      }
      if (n++ == iv->index) {
        iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        // An interval is seconds per frame, so 24 fps is reported as 1/24.
        iv->discrete.numerator = 1;
        iv->discrete.denominator = static_cast<std::uint32_t>(m.fps);
        return 0;
      }
    }
    errno = EINVAL;
    return -1;
  }
  errno = EINVAL;
  return -1;
}

void v4l2_close(int fd) {
  std::lock_guard<std::mutex> guard(s_mu);
  s_open.erase(fd);
}

GstElement* v4l2_camera_element(const char* name, const std::string& device) {
  std::optional<sim_camera_mode> mode;
  {
    std::lock_guard<std::mutex> guard(s_mu);
    load_locked();
    const auto node = node_of(device);
    auto it = node ? s_cameras.find(*node) : s_cameras.end();
    if (it != s_cameras.end()) mode = streaming_mode(it->second.modes);
  }
  // With no camera on the node the bin is still built, in this default mode; camera_out_probe then
  // drops its pictures and posts the error until the node appears.
  if (!mode) mode = sim_camera_mode{V4L2_PIX_FMT_NV12, 1280, 720, 24};
  gst_element_ptr bin_owner(gst_bin_new(name));
  gst_element_ptr src_owner(gst_element_factory_make("videotestsrc", nullptr));
  gst_element_ptr caps_owner(gst_element_factory_make("capsfilter", nullptr));
  if (!src_owner || !caps_owner) return nullptr;
  // The bin takes the elements; the caller takes the bin.
  GstElement* const bin = bin_owner.release();
  GstElement* const src = src_owner.release();
  GstElement* const caps = caps_owner.release();
  // A moving pattern with sharp edges keeps the encoder as busy as a scene.
  g_object_set(src, "is-live", TRUE, "do-timestamp", TRUE, "horizontal-speed", 6, nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "pattern", "smpte");
  const bool mjpeg = mode->fourcc == V4L2_PIX_FMT_MJPEG;
  // MJPEG starts from I420, which jpegenc accepts as input.
  const char* format = mode->fourcc == V4L2_PIX_FMT_YUYV ? "YUY2" : mjpeg ? "I420" : "NV12";
  const gst_caps_ptr raw(gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT, mode->width, "height",
      G_TYPE_INT, mode->height, "framerate", GST_TYPE_FRACTION, mode->fps, 1, nullptr));
  g_object_set(caps, "caps", raw.get(), nullptr);
  gst_bin_add_many(GST_BIN(bin), src, caps, nullptr);
  gst_element_link(src, caps);
  {
    const bool yuy2 = mode->fourcc == V4L2_PIX_FMT_YUYV;
    // Owned by the probe and deleted by its destroy callback. The probe sits on the capsfilter,
    // ahead of the JPEG encoder, because the stamp needs raw pixels.
    auto* layout =
        new stamp_layout{mode->width, mode->height, mode->width * (yuy2 ? 2 : 1), yuy2 ? 2 : 1};
    const gst_pad_ptr raw_out(gst_element_get_static_pad(caps, "src"));
    gst_pad_add_probe(raw_out.get(), GST_PAD_PROBE_TYPE_BUFFER, stamp_probe, layout,
                      [](gpointer p) { delete static_cast<stamp_layout*>(p); });
  }
  GstElement* last = caps;
  if (mjpeg) {
    GstElement* enc = gst_element_factory_make("jpegenc", nullptr);
    if (enc != nullptr) {
      g_object_set(enc, "quality", 85, nullptr);
      gst_bin_add(GST_BIN(bin), enc);
      gst_element_link(caps, enc);
      last = enc;
    }
  }
  const gst_pad_ptr inner(gst_element_get_static_pad(last, "src"));
  GstPad* ghost = gst_ghost_pad_new("src", inner.get());
  gst_element_add_pad(bin, ghost);
  // The bin is passed without a reference: the pad belongs to the bin, and a reference held by its
  // probe would keep the bin alive for ever.
  gst_pad_add_probe(ghost, GST_PAD_PROBE_TYPE_BUFFER, camera_out_probe, bin, nullptr);
  g_object_set_data_full(G_OBJECT(bin), "rc-device", g_strdup(device.c_str()), g_free);
  return bin;
}

std::string v4l2_camera_device(GstElement* camera) {
  const auto* device = static_cast<const char*>(g_object_get_data(G_OBJECT(camera), "rc-device"));
  return device != nullptr ? device : "";
}

// Changes only which node is looked up. The picture format was fixed when the bin was built, so a
// camera with other modes needs a new element.
void v4l2_camera_set_device(GstElement* camera, const std::string& device) {
  g_object_set_data_full(G_OBJECT(camera), "rc-device", g_strdup(device.c_str()), g_free);
}
