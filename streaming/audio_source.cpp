// The microphone pipeline ("audio-pipe"): capture -> mono 48 kHz S16LE ->
// Opus -> appsink. The appsink keeps a few packets and never drops, so the
// capture simply waits while nobody pulls (between phones).
#include "streaming/audio_source.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/gst_ptr.h"
#include "runtime/mylog.h"

struct AudioSource {
  gst_element_ptr pipeline;
  // Borrowed pointers: the pipeline owns both elements, so they are valid only as long as it is.
  GstElement* sink = nullptr;     // appsink "sink"
  GstElement* encoder = nullptr;  // opusenc "enc"
  // Copy of the newest packet; the pointer returned by audio_source_pull points into it.
  std::vector<std::uint8_t> last;
};

namespace {

constexpr int kChannels = 1;
constexpr int kRate = 48000;
constexpr int kBitrate = 64000;
constexpr int kFrameMs = 20;
constexpr guint kQueuedPackets = 8;

// GStreamer wants an element in the NULL state before its last reference goes, so the state change
// comes before the reset.
void release(AudioSource* src) {
  if (src->pipeline != nullptr) {
    gst_element_set_state(src->pipeline.get(), GST_STATE_NULL);
    src->pipeline.reset();
  }
  delete src;
}

}  // namespace

AudioSource* audio_source_start(const char* device, std::string* error) {
  auto fail = [error](const char* text) -> AudioSource* {
    if (error != nullptr) *error = text;
    return nullptr;
  };
  if (device == nullptr || device[0] == '\0') return fail("no ALSA device");
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const bool test = std::strcmp(device, "test") == 0;
  gst_element_ptr pipeline_held(gst_pipeline_new("audio-pipe"));
  GstElement* src = gst_element_factory_make(test ? "audiotestsrc" : "alsasrc", "asrc");
  GstElement* conv = gst_element_factory_make("audioconvert", "conv");
  GstElement* resample = gst_element_factory_make("audioresample", "resample");
  GstElement* caps = gst_element_factory_make("capsfilter", "caps_f");
  GstElement* enc = gst_element_factory_make("opusenc", "enc");
  GstElement* sink = gst_element_factory_make("appsink", "sink");
  // Held here until the pipeline takes them.
  gst_element_ptr all[] = {gst_element_ptr(src),  gst_element_ptr(conv), gst_element_ptr(resample),
                           gst_element_ptr(caps), gst_element_ptr(enc),  gst_element_ptr(sink)};
  bool made = pipeline_held != nullptr;
  for (const gst_element_ptr& e : all) made = made && e != nullptr;
  if (!made) return fail("failed to create audio GStreamer elements");
  GstElement* const pipeline = pipeline_held.get();
  if (test) {
    // A tone in real time, as a microphone delivers it.
    g_object_set(src, "wave", 0, "freq", 440.0, "is-live", TRUE, nullptr);
  } else {
    g_object_set(src, "device", device, nullptr);
  }
  const gst_caps_ptr raw(gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, kRate, "channels",
                                             G_TYPE_INT, kChannels, "format", G_TYPE_STRING,
                                             "S16LE", nullptr));
  g_object_set(caps, "caps", raw.get(), nullptr);
  g_object_set(enc, "bitrate", kBitrate, "inband-fec", TRUE, nullptr);
  gst_util_set_object_arg(G_OBJECT(enc), "bitrate-type", "cbr");
  gst_util_set_object_arg(G_OBJECT(enc), "frame-size", std::to_string(kFrameMs).c_str());
  // Eight packets of 20 ms make a queue of 160 ms. With "sync" off, a packet can be pulled as soon
  // as it is encoded instead of at its clock time.
  g_object_set(sink, "emit-signals", FALSE, "drop", FALSE, "max-buffers", kQueuedPackets, "sync",
               FALSE, nullptr);
  // The bin takes over each element here, so the holders let go to avoid a second release. The raw
  // pointers stay usable through the pipeline. Linking follows because elements have to share a
  // bin first.
  for (gst_element_ptr& e : all) gst_bin_add(GST_BIN(pipeline), e.release());
  auto* source = new AudioSource();
  source->pipeline = std::move(pipeline_held);
  source->sink = sink;
  source->encoder = enc;
  if (!gst_element_link_many(src, conv, resample, caps, enc, sink, nullptr)) {
    release(source);
    return fail("failed to link audio chain");
  }
  // The state change may finish asynchronously, so the second call waits up to 2 s for a late
  // failure, such as a device that cannot be opened. Only FAILURE counts as an error: a pipeline
  // still changing state after 2 s is accepted as started.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
      gst_element_get_state(pipeline, nullptr, nullptr, 2 * GST_SECOND) ==
          GST_STATE_CHANGE_FAILURE) {
    release(source);
    return fail("audio pipeline failed to reach PLAYING");
  }
  my_zlog_info("audio_source: started device=%s opus=%uch %uHz %ukbps", device, kChannels, kRate,
               kBitrate / 1000);
  return source;
}

int audio_source_pull(AudioSource* src, const std::uint8_t** data, std::size_t* size,
                      std::uint64_t* pts_ns, int timeout_ms) {
  if (src == nullptr) return 0;
  // Null covers a timeout as well as end of stream or a stopped sink, so the caller cannot tell
  // these apart from the 0 it gets.
  const gst_sample_ptr sample(gst_app_sink_try_pull_sample(
      GST_APP_SINK(src->sink), static_cast<GstClockTime>(timeout_ms) * GST_MSECOND));
  if (sample == nullptr) return 0;
  GstBuffer* buf = gst_sample_get_buffer(sample.get());
  GstMapInfo map;
  if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_READ)) return 0;
  // Copying the bytes lets the buffer be unmapped and the sample released before returning. The
  // next successful pull overwrites them.
  src->last.assign(map.data, map.data + map.size);
  gst_buffer_unmap(buf, &map);
  const GstClockTime pts = GST_BUFFER_PTS(buf);
  if (data != nullptr) *data = src->last.data();
  if (size != nullptr) *size = src->last.size();
  // A missing timestamp is reported as 0, which looks the same as a real time of 0.
  if (pts_ns != nullptr) *pts_ns = GST_CLOCK_TIME_IS_VALID(pts) ? pts : 0;
  return 1;
}

void audio_source_stop(AudioSource* src) {
  if (src != nullptr) release(src);
}
