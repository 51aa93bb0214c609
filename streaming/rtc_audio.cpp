// Audio of the push run. The uplink stamps every Opus packet with an RTP
// time derived from its capture time, so the phone hears the microphone at
// its own pace whatever the send thread's delays; the downlink assembles the
// phone's clips and plays them with the player the agent uses everywhere.
#include "streaming/rtc_audio.h"

#define GST_USE_UNSTABLE_API 1
#include <fcntl.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/webrtc/webrtc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "audio/sound_card.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/gobject_ptr.h"
#include "platform/gst_ptr.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "streaming/app_state.h"
#include "streaming/audio_sink.h"
#include "streaming/audio_source.h"
#include "streaming/pacer.h"

namespace {

constexpr std::uint32_t kOpusClock = 48000;
constexpr std::uint32_t kTicksPerPacket = 960;  // 20 ms at 48 kHz
constexpr int kPullTimeoutMs = 200;
constexpr unsigned kFailuresBeforePark = 30;
constexpr int kFailurePauseMs = 20;
constexpr int kIdleWaitsBeforeRelease = 3;
constexpr const char* kClipDir = "/tmp/webrtcpush_audio";
// libdatachannel's direction numbers, which the operators' logs show.
constexpr int kDirectionSendOnly = 1;
// These numbers are only logged; link_opus_input sets the transceiver's real direction with
// GStreamer's own constant.
constexpr int kDirectionInactive = 4;

std::uint32_t random_u32() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  // The generator is shared state and std::mt19937 does not lock by itself.
  std::lock_guard<std::mutex> guard(mu);
  return static_cast<std::uint32_t>(rng());
}

// Capture-time difference in RTP ticks, rounded down (no overflow for any
// difference of 64-bit nanoseconds).
std::uint32_t ticks_for(std::uint64_t ns) {
  // Whole seconds and the rest are scaled apart, since ns * 48000 would overflow 64 bits after
  // about 4.4 days. 1.5 s gives 48000 + 24000 = 72000 ticks. The cast wraps modulo 2^32, as RTP
  // timestamps do.
  const std::uint64_t whole = ns / 1000000000ULL;
  const std::uint64_t rest = ns % 1000000000ULL;
  return static_cast<std::uint32_t>(whole * kOpusClock + rest * kOpusClock / 1000000000ULL);
}

// Waits on state_cond for at most `ms`; false once stop is set.
bool pause_unless_stopped(RtcAudio* a, int ms) {
  std::unique_lock<std::mutex> lock(a->state_lock);
  // wait_for returns the predicate's value, so true means stopped. Notifications about track
  // changes do not shorten the pause, because the predicate looks at `stop` alone.
  return !a->state_cond.wait_for(lock, std::chrono::milliseconds(ms), [a] { return a->stop; });
}

// The packet as RTP on the current track: the track's payload type and
// SSRC, the next sequence number, the given timestamp.
bool send_on_track(RtcAudio* a, int pt, int track, std::uint32_t ts, const OpusPacket& packet) {
  std::lock_guard<std::mutex> guard(a->track_lock);
  const gst_buffer_ptr buf(
      gst_rtp_buffer_new_allocate(static_cast<guint>(packet.data.size()), 0, 0));
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buf.get(), GST_MAP_WRITE, &rtp)) return false;
  gst_rtp_buffer_set_payload_type(&rtp, static_cast<guint8>(pt));
  gst_rtp_buffer_set_ssrc(&rtp, a->ssrc);
  gst_rtp_buffer_set_seq(&rtp, a->seq);
  gst_rtp_buffer_set_timestamp(&rtp, ts);
  std::memcpy(gst_rtp_buffer_get_payload(&rtp), packet.data.data(), packet.data.size());
  gst_rtp_buffer_unmap(&rtp);
  RtpPacket bytes(gst_buffer_get_size(buf.get()));
  gst_buffer_extract(buf.get(), 0, bytes.data(), bytes.size());
  std::vector<RtpPacket> one;
  one.push_back(std::move(bytes));
  if (rtc_track_send(track, std::move(one)) != 0) return false;
  ++a->seq;
  return true;
}

// Where the track's packets go: the peer's Opus input into webrtcbin,
// stamped with the time they are handed over.
PacketSend opus_sink_for(GstElement* in) {
  std::shared_ptr<GstElement> ref = gst_object_share(in);
  return [ref](RtpPacket&& packet) {
    gst_app_src_push_buffer(GST_APP_SRC(ref.get()),
                            gst_buffer_new_memdup(packet.data(), packet.size()));
  };
}

gst_object_ptr<GstWebRTCRTPTransceiver> transceiver_at(GstElement* webrtc, int mline) {
  GArray* raw = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &raw);
  const g_array_ptr list(raw);
  gst_object_ptr<GstWebRTCRTPTransceiver> found;
  for (guint i = 0; list != nullptr && i < list->len && found == nullptr; ++i) {
    auto* t = g_array_index(list.get(), GstWebRTCRTPTransceiver*, i);
    guint index = 0;
    g_object_get(t, "mlineindex", &index, nullptr);
    if (static_cast<int>(index) == mline) found = gst_object_share(t);
  }
  return found;
}

// The Opus input of the peer on the audio m-line: an RTP source linked to
// webrtcbin, the transceiver send-only with the phone's payload type. Null
// when any of it fails (nothing is left in the pipeline then).
GstElement* link_opus_input(GstElement* pipeline, GstElement* webrtc, const OfferInfo& offer,
                            std::uint32_t ssrc) {
  GstElement* in = gst_element_factory_make("appsrc", "opus_in");
  if (in == nullptr) return nullptr;
  const gst_caps_ptr caps(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING, "OPUS",
      "payload", G_TYPE_INT, offer.opus_pt, "clock-rate", G_TYPE_INT, 48000, "encoding-params",
      G_TYPE_STRING, "2", "ssrc", G_TYPE_UINT, ssrc, nullptr));
  g_object_set(in, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps",
               caps.get(), nullptr);
  gst_bin_add(GST_BIN(pipeline), in);
  const std::string pad_name = "sink_" + std::to_string(offer.audio_mline);
  gst_pad_ptr sink(gst_element_request_pad_simple(webrtc, pad_name.c_str()));
  const bool linked =
      sink != nullptr && gst_pad_link(gst_pad_ptr(gst_element_get_static_pad(in, "src")).get(),
                                      sink.get()) == GST_PAD_LINK_OK;
  const gst_object_ptr<GstWebRTCRTPTransceiver> t =
      linked ? transceiver_at(webrtc, offer.audio_mline) : nullptr;
  if (t == nullptr) {
    if (sink != nullptr) {
      gst_element_release_request_pad(webrtc, sink.get());
      sink.reset();
    }
    gst_element_set_state(in, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), in);
    return nullptr;
  }
  sink.reset();
  g_object_set(t.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
               "codec-preferences", caps.get(), nullptr);
  gst_element_sync_state_with_parent(in);
  return in;
}

// A private directory for the clips: created 0700, and refused when the
// name is taken by anything else (a link, another user's directory).
bool private_clip_dir(const std::string& dir, std::string* error) {
  if (path_make_dirs(dir) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat looks at the name itself, so a link fails the directory test below even when it points
  // to a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    *error = dir + " is not a directory of ours";
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

bool save_clip(const std::string& path, const std::vector<std::uint8_t>& data, std::string* error) {
  // Clip numbers restart at 1 with each RtcAudio, so a leftover file of the same name is truncated
  // and reused. O_NOFOLLOW makes the open fail if the name is a link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise the loop could spin without progress. A short write
    // just continues from `done`.
    if (n <= 0) {
      *error = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so a clip is not played before this
  // succeeds.
  if (::close(fd) != 0) {
    *error = std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

// One clip on the speaker; the caller holds the sound-card lock.
void play_clip(RtcAudio* a, const PhoneAudioClip& clip) {
  const auto bytes = static_cast<unsigned>(clip.data.size());
  const std::string dir = path_in_root(kClipDir);
  std::string error;
  const std::string path = dir + "/phone_" + std::to_string(clip.seq) + ".bin";
  if (!private_clip_dir(dir, &error) || !save_clip(path, clip.data, &error)) {
    my_zlog_warn("libdatachannel: save phone audio failed: %s",
                 error.empty() ? "?" : error.c_str());
    return;
  }
  const g_char_ptr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  const std::string file_uri = uri != nullptr ? uri.get() : "file://" + path;
  const std::vector<std::string> argv = {
      "timeout",
      std::to_string(kPlayLimitSeconds) + "s",
      "gst-launch-1.0",
      "-q",
      "playbin",
      "uri=" + file_uri,
      "audio-sink=audioconvert ! audioresample ! audio/x-raw,channels=2 ! alsasink device=" +
          a->speaker_device + " sync=true",
      "video-sink=fakesink"};
  my_zlog_info("libdatachannel: playing %u bytes (seq=%u)", bytes, clip.seq);
  command_options opts;
  opts.capture = false;
  // Beside `timeout`: the speaker is never held for ever.
  opts.timeout_ms = 30000;
  const command_result r = command_run(argv, opts);
  // Gone before the outcome is told.
  ::unlink(path.c_str());
  if (r.status == -1) {
    my_zlog_warn("libdatachannel: play phone audio failed: %s", "the player could not be started");
  } else if (r.status != 0) {
    my_zlog_warn("libdatachannel: phone audio playback exit=%d (%u bytes)", r.status, bytes);
  } else {
    my_zlog_info("libdatachannel: phone audio played (%u bytes)", bytes);
  }
}

void queue_clip(RtcAudio* a, std::vector<std::uint8_t> data) {
  std::uint32_t seq = 0;
  {
    std::lock_guard<std::mutex> guard(a->state_lock);
    seq = ++a->mp3_seq;
  }
  {
    std::lock_guard<std::mutex> guard(a->play_lock);
    if (a->play_stop) return;  // the run is ending
    if (!a->play_started) {
      a->play_started = true;
      a->play_thread = std::thread(dc_play_queue_thread, a);
    }
    // The queue holds only clips (the stop marker comes after play_stop).
    if (a->play_queue.size() >= kPhoneClipsWaiting) {
      const std::uint32_t dropped = a->play_queue.front() ? a->play_queue.front()->seq : 0;
      a->play_queue.pop_front();
      if (a->play_queue_full.note(clock_mono_ns() / 1000)) {
        my_zlog_warn(
            "libdatachannel: phone audio queue full (%zu waiting), oldest dropped seq=%u (%u "
            "since the last warning)",
            kPhoneClipsWaiting, dropped, a->play_queue_full.count());
      }
    }
    a->play_queue.push_back(PhoneAudioClip{std::move(data), seq});
  }
  a->play_cond.notify_one();
}

}  // namespace

RtcAudio* rtc_audio_create(OpusPull pull) {
  auto* a = new RtcAudio();
  a->pull = std::move(pull);
  a->speaker_device = settings_string("audio", "device");
  a->send = [a](int track, std::uint32_t ts, const OpusPacket& packet) {
    int pt = -1;
    {
      std::lock_guard<std::mutex> guard(a->state_lock);
      // The track may have been replaced or removed while the packet was being pulled; such a
      // packet counts as not sent. state_lock is released before send_on_track takes track_lock,
      // so the two are not nested.
      if (a->track != track) return false;
      pt = a->opus_pt;
    }
    return send_on_track(a, pt, track, ts, packet);
  };
  // Started last, because the loop reads `pull` and `send` without a lock.
  if (a->pull) a->thread = std::thread(audio_send_thread_main, a);
  return a;
}

RtcAudio* rtc_audio_start(WebrtcPushApp* app) {
  AudioSource* source = nullptr;
  std::string device;
  if (app != nullptr && app->audio_enabled != 0 && app->alsa_device && !app->alsa_device->empty()) {
    device = *app->alsa_device;
    std::string error;
    source = audio_source_start(device.c_str(), &error);
    if (source == nullptr) {
      my_zlog_warn("libdatachannel: audio source start failed: %s",
                   error.empty() ? "?" : error.c_str());
    }
  }
  // Stays empty when there is no microphone or it failed to start: no send thread then, but phone
  // clips can still play.
  OpusPull pull;
  if (source != nullptr) {
    pull = [source](OpusPacket* packet, int timeout_ms) {
      const std::uint8_t* data = nullptr;
      std::size_t size = 0;
      std::uint64_t pts = 0;
      if (audio_source_pull(source, &data, &size, &pts, timeout_ms) != 1) return false;
      packet->data.assign(data, data + size);
      packet->pts_ns = pts;
      return true;
    };
  }
  RtcAudio* a = rtc_audio_create(std::move(pull));
  // The send thread may already be running, but it reaches the source through the pointer captured
  // in `pull`; this field is for rtc_audio_stop.
  a->source = source;
  if (source != nullptr)
    my_zlog_info("libdatachannel: audio source started device=%s", device.c_str());
  return a;
}

void rtc_audio_set_sink(RtcAudio* audio, AudioSink* sink) {
  // Written without a lock, so it has to come before any clip, and before rtc_audio_add_track,
  // which reads it when there is no microphone.
  if (audio != nullptr) audio->sink = sink;
}

void rtc_audio_stop(RtcAudio* a) {
  if (a == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(a->state_lock);
    // Set under the lock so that a thread between its check and its sleep cannot miss the
    // notification.
    a->stop = true;
  }
  a->state_cond.notify_all();
  if (a->thread.joinable()) a->thread.join();
  {
    std::lock_guard<std::mutex> guard(a->play_lock);
    a->play_stop = true;
    // Wakes the playback thread, whose wait looks at the queue and not at play_stop. A clip
    // already playing ends first; those still queued are dropped.
    if (a->play_started) a->play_queue.push_back(std::nullopt);
  }
  a->play_cond.notify_all();
  if (a->play_thread.joinable()) a->play_thread.join();
  a->play_queue.clear();
  rtc_audio_peer_gone(a);
  // Comes after the send thread is joined, since its pull uses the source until then.
  audio_source_stop(a->source);
  delete a;
}

void rtc_audio_set_track(RtcAudio* a, int track, int opus_pt, bool has_source,
                         std::uint32_t initial_ts) {
  {
    std::lock_guard<std::mutex> guard(a->state_lock);
    a->track = track;
    a->opus_pt = opus_pt;
    a->has_source = has_source;
    // Keeps the send loop waiting until rtc_audio_track_open reports the new peer's media path.
    a->open = false;
    a->next_rtp_ts = initial_ts;
    a->ts_base_valid = false;
  }
  a->state_cond.notify_all();
}

void rtc_audio_add_track(RtcAudio* a, GstElement* pipeline, GstElement* webrtc,
                         const OfferInfo& offer) {
  if (a == nullptr || !offer.has_audio || offer.opus_pt < 0 || offer.audio_mline < 0) return;
  const bool has_source = static_cast<bool>(a->pull);
  if (!has_source && a->sink == nullptr) return;
  std::uint32_t ssrc = random_u32();
  if (ssrc == 0) ssrc = 1;
  const int direction = has_source ? kDirectionSendOnly : kDirectionInactive;
  my_zlog_info("libdatachannel: audio track direction: answer=%d (sendonly)", direction);
  const std::string mid =
      offer.audio_mid.value_or(std::to_string(std::max(offer.video_mline, 0) + 1));
  int track = -1;
  if (has_source) {
    // Without a microphone the section stays inactive: nothing to link.
    GstElement* in = link_opus_input(pipeline, webrtc, offer, ssrc);
    if (in != nullptr) track = rtc_track_add(opus_sink_for(in));
  } else {
    // A track that discards its packets, so the peer still has an id although nothing is linked.
    track = rtc_track_add([](RtpPacket&&) {});
  }
  if (track < 0) {
    my_zlog_warn("libdatachannel: failed to create Opus audio track");
    return;
  }
  {
    // The header fields are set before rtc_audio_set_track publishes the id, so no packet of the
    // new track goes out with the old SSRC.
    std::lock_guard<std::mutex> guard(a->track_lock);
    a->ssrc = ssrc;
    a->seq = static_cast<std::uint16_t>(random_u32());
  }
  rtc_audio_set_track(a, track, offer.opus_pt, has_source, random_u32());
  my_zlog_info("libdatachannel: Opus audio track created mid=%s pt=%d dir=%d", mid.c_str(),
               offer.opus_pt, direction);
}

void rtc_audio_track_open(RtcAudio* a) {
  if (a == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(a->state_lock);
    // A repeated open must not reset the time base in the middle of a stream.
    if (a->track < 0 || a->open) return;
    a->open = true;
    // Each track starts its RTP clock where the last one ended.
    a->ts_base_valid = false;
  }
  a->state_cond.notify_all();
  my_zlog_info("libdatachannel: Opus track open");
}

void rtc_audio_track_closed(RtcAudio* a) {
  if (a == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(a->state_lock);
    a->open = false;
  }
  a->state_cond.notify_all();
}

void rtc_audio_peer_gone(RtcAudio* a) {
  if (a == nullptr) return;
  int track = -1;
  {
    std::lock_guard<std::mutex> guard(a->state_lock);
    track = a->track;
    // The id is withdrawn first, so new sends are refused; taking track_lock below then waits for
    // one still under way before the track is deleted. A second call finds -1 and deletes nothing.
    a->track = -1;
    a->opus_pt = -1;
    a->open = false;
    a->has_source = false;
    a->mp3_buffer.reset();
  }
  a->state_cond.notify_all();
  std::lock_guard<std::mutex> guard(a->track_lock);
  if (track >= 0) rtcDeleteTrack(track);
}

void audio_send_thread_main(RtcAudio* a) {
  pthread_setname_np(pthread_self(), "rtc-opus-send");
  unsigned failures = 0;
  for (;;) {
    int track = -1;
    {
      std::unique_lock<std::mutex> lock(a->state_lock);
      a->state_cond.wait(lock,
                         [a] { return a->stop || (a->open && a->track >= 0 && a->has_source); });
      if (a->stop) return;
      track = a->track;
    }
    OpusPacket packet;
    // Pulled without the lock, as this can block while the webrtcbin callbacks need it. A timeout
    // leads back to the wait above, where `stop` is checked.
    if (!a->pull(&packet, kPullTimeoutMs)) continue;
    std::uint32_t ts = 0;
    {
      std::lock_guard<std::mutex> guard(a->state_lock);
      if (!a->ts_base_valid || packet.pts_ns < a->last_pts_ns) {
        // A new track, or a capture clock that went back: go on from where
        // the last packet ended.
        a->base_pts_ns = packet.pts_ns;
        a->base_rtp_ts = a->next_rtp_ts;
        a->ts_base_valid = true;
      }
      a->last_pts_ns = packet.pts_ns;
      // The check above keeps pts_ns at or past the base, so the subtraction cannot wrap. With
      // base 1.000 s at tick 5000, a packet captured at 1.040 s gets 5000 + 1920 = 6920, and 7880
      // is where a new base would continue. Missing packets stay visible as a jump in time.
      ts = a->base_rtp_ts + ticks_for(packet.pts_ns - a->base_pts_ns);
    }
    if (a->send(track, ts, packet)) {
      std::lock_guard<std::mutex> guard(a->state_lock);
      // If a new track came in during the send, its own initial timestamp must not be overwritten.
      if (a->track == track) a->next_rtp_ts = ts + kTicksPerPacket;
      failures = 0;
      continue;
    }
    if (++failures >= kFailuresBeforePark) {
      // Parked until the track opens again.
      {
        std::lock_guard<std::mutex> guard(a->state_lock);
        a->open = false;
      }
      failures = 0;
    }
    if (!pause_unless_stopped(a, kFailurePauseMs)) return;
  }
}

void on_data_channel_message(int /*channel*/, const std::uint8_t* message, int size, RtcAudio* a) {
  if (a == nullptr || message == nullptr) return;
  const bool text = size < 0;
  const bool eof = text ? std::strcmp(reinterpret_cast<const char*>(message), "EOF") == 0
                        : size == 3 && std::memcmp(message, "EOF", 3) == 0;
  if (!eof) {
    // Text other than "EOF" is ignored; clip data comes as binary.
    if (text || size == 0) return;
    std::size_t had = 0;
    bool dropped = false;
    {
      std::lock_guard<std::mutex> guard(a->state_lock);
      if (!a->mp3_buffer) a->mp3_buffer.emplace();
      had = a->mp3_buffer->size();
      // A clip of exactly 2097152 bytes still fits; one byte more discards what was gathered along
      // with this chunk.
      if (had + static_cast<std::size_t>(size) > kPhoneClipLimit) {
        a->mp3_buffer->clear();
        dropped = true;
      } else {
        a->mp3_buffer->insert(a->mp3_buffer->end(), message, message + size);
      }
    }
    if (dropped) {
      my_zlog_warn("libdatachannel: DataChannel MP3 too large (%u + %d), drop buffer",
                   static_cast<unsigned>(had), size);
    }
    return;
  }
  std::vector<std::uint8_t> clip;
  {
    std::lock_guard<std::mutex> guard(a->state_lock);
    // Swapping takes the clip without copying it under the lock and leaves an empty buffer for the
    // next one.
    if (a->mp3_buffer) clip.swap(*a->mp3_buffer);
  }
  if (clip.empty()) {
    my_zlog_warn("libdatachannel: DataChannel MP3 EOF with empty buffer");
    return;
  }
  my_zlog_info("libdatachannel: DataChannel MP3 EOF, playback %u bytes",
               static_cast<unsigned>(clip.size()));
  queue_clip(a, std::move(clip));
}

void dc_play_queue_thread(RtcAudio* a) {
  pthread_setname_np(pthread_self(), "dc-play-q");
  bool holding = false;
  int idle = 0;
  for (;;) {
    // Three outcomes: outer empty means the wait timed out, inner empty is the stop marker,
    // otherwise there is a clip.
    std::optional<std::optional<PhoneAudioClip>> item;
    {
      std::unique_lock<std::mutex> lock(a->play_lock);
      a->play_cond.wait_for(lock, a->play_wait, [a] { return !a->play_queue.empty(); });
      if (!a->play_queue.empty()) {
        item = std::move(a->play_queue.front());
        a->play_queue.pop_front();
      }
    }
    if (!item) {
      // The speaker stays ours for a few idle waits: a burst of clips
      // plays back to back without another player in between.
      if (holding && ++idle >= kIdleWaitsBeforeRelease) {
        audio_sink_unlock_alsa();
        holding = false;
        idle = 0;
      }
    } else if (!*item) {
      break;
    } else if ((*item)->data.empty()) {
      idle = 0;
    } else {
      if (!holding) {
        // Comes before the lock, so whatever the sink is playing is interrupted before this thread
        // waits for the card.
        audio_sink_interrupt(a->sink);
        audio_sink_lock_alsa();
        holding = true;
      }
      play_clip(a, **item);
      idle = 0;
    }
    {
      std::lock_guard<std::mutex> guard(a->play_lock);
      // Looked at after every round, so clips queued ahead of the stop marker do not delay the end
      // of the run.
      if (a->play_stop) break;
    }
  }
  // Both ways out of the loop pass here, so the card is not left locked when the thread ends.
  if (holding) audio_sink_unlock_alsa();
}
