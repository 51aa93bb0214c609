// The audio of a push run beside the video: the microphone's Opus packets
// into the current phone's audio section (thread "rtc-opus-send"), and the
// MP3 clips the phone sends over its data channels, played one after
// another on the speaker (thread "dc-play-q") under the sound-card lock.
// One instance per run, owned by the peer session.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "streaming/log_limits.h"
#include "streaming/sdp_offer.h"

struct AudioSink;
struct AudioSource;
struct WebrtcPushApp;

// One Opus packet of the microphone and its capture time.
struct OpusPacket {
  std::vector<std::uint8_t> data;
  std::uint64_t pts_ns = 0;
};
// The next packet within `timeout_ms`; false when none came.
using OpusPull = std::function<bool(OpusPacket* packet, int timeout_ms)>;
// Sends `packet` on `track` with RTP timestamp `ts`; false when it did not go.
using OpusSend = std::function<bool(int track, std::uint32_t ts, const OpusPacket& packet)>;

// A complete MP3 clip from the phone, waiting for the speaker.
struct PhoneAudioClip {
  std::vector<std::uint8_t> data;
  std::uint32_t seq = 0;
};

// The largest MP3 clip taken from the phone.
inline constexpr std::size_t kPhoneClipLimit = 2097152;
// How many complete clips may wait behind the one playing (each up to 2 MiB
// and 20 s): a newer clip past that takes the place of the oldest waiting.
inline constexpr std::size_t kPhoneClipsWaiting = 4;

struct RtcAudio {
  // Fixed once started.
  AudioSource* source = nullptr;
  OpusPull pull;
  OpusSend send;  // the current track's input unless a test sets its own
  AudioSink* sink = nullptr;
  std::string speaker_device;
  std::chrono::milliseconds play_wait{300};

  // Track, timing and the clip being assembled.
  std::mutex state_lock;
  std::condition_variable state_cond;
  bool stop = false;
  int track = -1;
  int opus_pt = -1;
  bool open = false;
  bool has_source = false;
  std::uint32_t next_rtp_ts = 0;
  std::uint32_t base_rtp_ts = 0;
  std::uint64_t base_pts_ns = 0;
  std::uint64_t last_pts_ns = 0;
  bool ts_base_valid = false;
  std::optional<std::vector<std::uint8_t>> mp3_buffer;
  std::uint32_t mp3_seq = 0;
  std::thread thread;  // "rtc-opus-send"

  // Sending on the track: the RTP header fields of the current track.
  std::mutex track_lock;
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;

  // Playback. A queued nullopt is the stop marker.
  std::mutex play_lock;
  std::condition_variable play_cond;
  std::deque<std::optional<PhoneAudioClip>> play_queue;
  LogThrottle play_queue_full{5000000};
  bool play_started = false;
  bool play_stop = false;
  std::thread play_thread;  // "dc-play-q"
};

// The run's audio: the microphone when the app has one (its send thread
// started), the speaker device from the settings. Logs as the run's start
// does. Runner thread.
RtcAudio* rtc_audio_start(WebrtcPushApp* app);
// The same with a packet source of the caller's (null: no microphone).
RtcAudio* rtc_audio_create(OpusPull pull);
// The speaker sink phone clips interrupt before they play. Before any clip.
void rtc_audio_set_sink(RtcAudio* audio, AudioSink* sink);
// Joins both threads (promptly, also while they wait), frees what is left
// in the play queue, stops the microphone. Null is fine. Runner thread.
void rtc_audio_stop(RtcAudio* audio);

// The Opus track of a new peer: on the phone's audio m-line of `offer`,
// send-only with the phone's Opus payload type when a microphone exists,
// inactive otherwise; only when the offer has Opus audio. Call after the
// remote description is set, before the answer. Push main loop thread.
void rtc_audio_add_track(RtcAudio* audio, GstElement* pipeline, GstElement* webrtc,
                         const OfferInfo& offer);
// The peer's media path opened or closed. webrtcbin threads.
void rtc_audio_track_open(RtcAudio* audio);
void rtc_audio_track_closed(RtcAudio* audio);
// The peer is torn down: the track goes, the clip being assembled too.
void rtc_audio_peer_gone(RtcAudio* audio);
// Tests: a track with these fields, as a new peer would get it.
void rtc_audio_set_track(RtcAudio* audio, int track, int opus_pt, bool has_source,
                         std::uint32_t initial_ts);

// The Opus send loop. Thread "rtc-opus-send".
void audio_send_thread_main(RtcAudio* audio);
// A data-channel message of the peer (any channel); `size` < 0: a text
// message (null-terminated). webrtcbin threads.
void on_data_channel_message(int channel, const std::uint8_t* message, int size, RtcAudio* audio);
// Plays the queued clips. Thread "dc-play-q".
void dc_play_queue_thread(RtcAudio* audio);
