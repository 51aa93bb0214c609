// The peer session's state, split by the threads that share it, and the
// steps its units (negotiation, send loop, RTCP feedback) call in each
// other. Inside streaming/ only; callers use rtc_client.h.
//
// Lock order: session.lock, then media.lock, then feedback.lock; frames.lock
// and sending.lock are never held together with another lock of the client.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API 1
#endif
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <json-glib/json-glib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gobject_ptr.h"
#include "platform/gst_ptr.h"
#include "streaming/app_state.h"
#include "streaming/bitrate_control.h"
#include "streaming/log_limits.h"
#include "streaming/pacer.h"
#include "streaming/rate_control.h"
#include "streaming/receiver_report.h"
#include "streaming/rtx_budget.h"
#include "streaming/sdp_offer.h"
#include "streaming/stage_stats.h"
#include "streaming/twcc_feedback.h"
#include "streaming/video_liveness.h"

struct MppH264Source;
struct VolumeControl;
struct RtcAudio;
struct AudioSink;

// Remote candidates kept for a session that is not (or no longer) the
// current one: a phone trickles a few dozen per session. Past this the
// oldest give way, since the newest belong to the offer most likely next.
constexpr std::size_t kPendingRemoteIceLimit = 64;
constexpr std::int64_t kOverflowLogPeriodUs = 5000000;

// A phone that receives our video sends RTCP reports about once a second.
// Heard from within this long, its media path counts as open; longer silent,
// it is gone even though the connection still looks up (nothing here checks
// that the far end still answers).
constexpr std::int64_t kPhoneHeardWithinMs = 5000;

// One access unit between the pull and the send thread.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool is_key = false;
  std::int64_t pts_ns = -1;
  FrameStageTimes times;
};

// A local candidate gathered before the answer went out; its message is
// made when it is sent, with the member id known then.
struct PendingLocalCandidate {
  std::string candidate;
  std::string mid;
  int mline_index = 0;
};

struct PendingRemoteIce {
  std::string candidate;
  std::optional<std::string> mid;
  std::optional<std::string> ufrag;
  std::optional<int> mline;
};

// Retransmissions of one peer: webrtcbin's streaming threads decide and
// count under `mu`.
struct RtxGuard {
  std::mutex mu;
  RtxBudget budget;
};

// The current peer and its offer/answer exchange. Written by the push main
// loop (offer, remote candidates, reset, stop); read by webrtcbin's threads
// (local candidates, connection state, data channel, RTCP). Under `lock`.
struct RtcSessionState {
  std::mutex lock;
  // The peer's pipeline and webrtcbin; the RTP session its feedback comes
  // through, and every RTP session watched for the phone's RTCP.
  gst_element_ptr pc;
  GstElement* webrtc = nullptr;  // inside pc
  g_object_ptr<GObject> rtp_session;
  std::vector<g_object_ptr<GObject>> rtp_sessions;
  int h264_pt = -1;
  int abs_send_time_id = 0;  // the phone's extension id, 0: none
  g_object_ptr<GstWebRTCDataChannel> data_channel;
  std::vector<g_object_ptr<GstWebRTCDataChannel>> closed_channels;  // released with the peer
  bool data_channel_open = false;
  std::string remote_ufrag;
  std::string video_mid;
  int mline_index = -1;
  std::vector<std::string> offer_mids;  // by m-line index
  // The answer of the current peer until it has been sent: an answer made
  // while no member id was known goes out when the phone repeats its offer.
  bool answer_sent = false;
  std::string answer_text;
  std::deque<PendingLocalCandidate> pending_local_candidates;
  std::deque<PendingRemoteIce> pending_remote_ice;
  LogThrottle pending_remote_ice_full{kOverflowLogPeriodUs};
};

// Whether video flows to the current peer, and where its frames stand. The
// pull and send threads wait on `cond` for it; the push main loop, the
// connection-state thread and the RTCP threads (PLI) change it. Under `lock`.
struct RtcMediaState {
  std::mutex lock;
  std::condition_variable cond;
  bool stop = false;
  bool video_open = false;
  int video_track = -1;
  std::uint32_t video_ssrc = 0;
  bool idr_pending = true;
  bool first_frame_sent = false;
  std::int64_t last_keyframe_us = 0;
  std::int64_t idr_request_us = 0;
  std::int64_t last_stats_us = 0;
  RtpClock rtp;
};

// The hand-off between the pull thread (producer) and the send thread
// (consumer); the PLI and backlog paths empty it. Under `lock`.
struct RtcFrameQueue {
  std::mutex lock;
  std::condition_variable cond;
  std::deque<EncodedFrame> queue;
  bool stop = false;
  std::atomic<unsigned> dropped{0};
};

// What sending into the current peer needs: the send thread pushes access
// units; the push main loop sets it up and tears it down; the RTCP threads
// clear and re-rate the pacer. Under `lock`.
struct RtcSendingState {
  std::mutex lock;
  GstElement* video_in = nullptr;
  int track = -1;
  bool pts_valid = false;
  std::uint64_t pts_ticks = 0;  // 90 kHz ticks since the peer's first frame
  std::uint32_t pts_last_ts = 0;
};

// The phone's feedback and what it decides: the rate controller, the video
// level, the liveness check, transport-wide feedback. The RTP session
// threads (reports, REMB, TWCC, NACK) and the send thread (ticks, sent
// bytes, statistics) share it; the push main loop resets it per peer, the
// connection-state thread starts and stops the liveness check, the data
// channel's open handler reads the target. Under `lock`; the atomics are
// read without it.
struct RtcFeedbackState {
  std::mutex lock;
  BitrateState rate;
  SentRateMeter sent_meter;
  // Which rules set the target for the current peer, and the adaptive
  // controller's state (rate.target_bps mirrors its target, so that pacing,
  // statistics and the data-channel text read one place).
  RateControllerKind controller = RateControllerKind::adaptive;
  AdaptiveRateState adaptive;
  SenderReportHistory sender_reports;
  VideoLevelState level;
  bool remb_seen = false;
  // Whether the phone still gets video, while a video track is open.
  VideoLiveness liveness;
  bool liveness_on = false;
  VideoVerdict verdict = VideoVerdict::live;
  // Transport-wide feedback: where it goes, and counts for the statistics.
  TwccFeedbackSink twcc_sink;
  std::uint64_t twcc_messages = 0, twcc_packets = 0, twcc_lost = 0;
  // What may be resent on the phone's NACKs, for the current peer.
  std::shared_ptr<RtxGuard> rtx = std::make_shared<RtxGuard>();
  // When the phone was last heard from (RTCP, or the connection coming up).
  std::atomic<std::int64_t> heard_ms{0};
  std::atomic<std::int64_t> video_packets_sent{0};  // into webrtcbin, for the run
};

struct RtcClient {
  WebrtcPushApp* app = nullptr;
  RtcSessionState session;
  RtcMediaState media;
  RtcFrameQueue frames;
  RtcSendingState sending;
  RtcFeedbackState feedback;
  // Capture -> encoded -> paced -> sent, for the statistics line.
  std::shared_ptr<StageMeter> stages = std::make_shared<StageMeter>();
  // Set when the link is left to drain: the next packet out skips ahead.
  std::shared_ptr<std::atomic<bool>> seq_skip = std::make_shared<std::atomic<bool>>(false);
  // Fixed for the run (set by rtc_client_start before the threads start).
  std::thread pull_thread;
  std::thread send_thread;
  MppH264Source* source = nullptr;
  VolumeControl* volume_control = nullptr;
  // Microphone uplink and phone clips; the speaker sink.
  RtcAudio* audio = nullptr;
  AudioSink* audio_sink = nullptr;
};

namespace rtc {

std::int64_t now_us();

// Whether `webrtc` is the current peer's. With session.lock held.
inline bool is_current(RtcClient* c, GstElement* webrtc) {
  return c->session.webrtc == webrtc && webrtc != nullptr;
}

// ---- negotiation (rtc_negotiation.cpp) -------------------------------------

std::string json_text(JsonObject* obj);
std::uint32_t random_u32();
// The answer of the current peer to the phone, unless it went out already.
void deliver_answer(RtcClient* c);
void send_answer(RtcClient* c, std::string sdp);
int mline_for(RtcClient* c, const PendingRemoteIce& ice);
void add_remote(GstElement* webrtc, int mline, const std::string& candidate);
void log_offer_dump(const char* sdp);
// Tears the current peer down; the client stays.
void destroy_peer(RtcClient* c);
void connect_peer_signals(RtcClient* c, GstElement* webrtc);
void attach_channel(GstWebRTCDataChannel* channel, RtcClient* c);
bool set_description(GstElement* webrtc, const char* signal, GstWebRTCSDPType type,
                     const std::string& sdp_text);
const GstStructure* await(GstPromise* promise);

// The per-peer pipeline: access units -> payloader -> (appsink, pacer,
// appsrc) -> webrtcbin.
struct PeerElements {
  gst_element_ptr pc;  // the others are inside it
  GstElement* webrtc = nullptr;
  GstElement* in = nullptr;  // access units
  GstElement* pay = nullptr;
  GstElement* rtp_out = nullptr;  // the payloader's packets, to the pacer
  GstElement* rtp_in = nullptr;   // paced packets, to webrtcbin
};
// False when an element is missing.
bool build_peer(const OfferInfo& offer, std::uint32_t ssrc, PeerElements* e);
void add_transport_cc(GstCaps* caps, int twcc_id);
// The bundled RTP session of the peer (a reference), for its RTCP feedback.
g_object_ptr<GObject> peer_rtp_session(GstElement* webrtc, int video_mline);

// ---- send loop (rtc_send_loop.cpp) -----------------------------------------

void pull_thread_main(RtcClient* c);
void send_thread_main(RtcClient* c);
// Drops every encoded frame waiting for the send thread; how many.
unsigned drop_queued_frames(RtcClient* c);
// Pacer backlog of `track` while it is the video track: 1, else 0.
int pacing_queue_snapshot(RtcClient* c, int track, std::uint32_t* packets, std::uint32_t* bytes,
                          std::uint32_t* backlog_ms);
// Clears the pacer of `track` while it is the video track; the packets
// dropped, or -1.
int clear_pacer(RtcClient* c, int track);
void apply_bitrate(RtcClient* c, int track, std::uint32_t bps, bool congestion = false);
void apply_adaptive(RtcClient* c, int track, const RateDecision& d);
// The payloader's packets into the video track, and the track's paced
// packets into webrtcbin.
void route_rtp_samples(GstElement* rtp_out, int track);
PacketSend rtp_sink_for(GstElement* rtp_in, int abs_send_time_id, int twcc_id,
                        std::atomic<std::int64_t>* sent, const std::shared_ptr<StageMeter>& stages,
                        std::shared_ptr<std::atomic<bool>> skip);

// ---- RTCP feedback (rtc_feedback.cpp) --------------------------------------

// Tells vehicle control whether the phone still gets video; logs each
// change. With feedback.lock held.
void publish_liveness_locked(RtcClient* c, std::int64_t now_ms);
// Watches the peer's RTP sessions (one under bundle) for the phone's RTCP.
void watch_phone_rtcp(RtcClient* c, GstElement* webrtc, std::size_t mlines);
// REMB and PLI of the peer's RTP session.
void watch_feedback_rtcp(RtcClient* c, g_object_ptr<GObject> session);
SendPathTap send_path_tap_for(RtcClient* c, GstElement* webrtc,
                              const std::shared_ptr<RtxGuard>& rtx, std::uint32_t ssrc, int pt,
                              bool feedback);
std::string rtx_stats_line(RtxGuard& g);

}  // namespace rtc
