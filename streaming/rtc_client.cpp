// The peer session on GStreamer's webrtcbin: one pipeline per phone
// (access units -> RTP payloader -> webrtcbin), built from the phone's offer
// and torn down by the next one. The log texts are those the operators know.
#include "streaming/rtc_client.h"

#define GST_USE_UNSTABLE_API 1
#include <arpa/inet.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "runtime/video_link.h"
#include "streaming/audio_sink.h"
#include "streaming/bitrate_control.h"
#include "streaming/log_limits.h"
#include "streaming/mpp_h264_source.h"
#include "streaming/pacer.h"
#include "streaming/rate_control.h"
#include "streaming/receiver_report.h"
#include "streaming/rtc_audio.h"
#include "streaming/rtx_budget.h"
#include "streaming/sdp_offer.h"
#include "streaming/stage_stats.h"
#include "streaming/twcc_feedback.h"
#include "streaming/video_liveness.h"
#include "streaming/volume_control.h"
#include "streaming/ws_signaling.h"

namespace {

// RTCP payload-specific feedback (RFC 4585) and its two kinds used here.
constexpr guint kRtcpPsfb = 206;
constexpr guint kPsfbPli = 1;
constexpr guint kPsfbAfb = 15;

// One access unit between the pull and the send thread.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool is_key = false;
  std::int64_t pts_ns = -1;
  FrameStageTimes times;
};

// A phone that receives our video sends RTCP reports about once a second.
// Heard from within this long, its media path counts as open; longer silent,
// it is gone even though the connection still looks up (nothing here checks
// that the far end still answers).
constexpr std::int64_t kPhoneHeardWithinMs = 5000;

// Remote candidates kept for a session that is not (or no longer) the
// current one: a phone trickles a few dozen per session. Past this the
// oldest give way, since the newest belong to the offer most likely next.
constexpr std::size_t kPendingRemoteIceLimit = 64;
constexpr std::int64_t kOverflowLogPeriodUs = 5000000;

// A local candidate gathered before the answer went out; its message is
// made when it is sent, with the member id known then.
struct PendingLocalCandidate {
  std::string candidate;
  std::string mid;
  int mline_index = 0;
};

// Retransmissions of one peer: webrtcbin's streaming threads decide and
// count under `mu`.
struct RtxGuard {
  std::mutex mu;
  RtxBudget budget;
};

struct PendingRemoteIce {
  std::string candidate;
  std::optional<std::string> mid;
  std::optional<std::string> ufrag;
  std::optional<int> mline;
};

}  // namespace

struct RtcClient {
  WebrtcPushApp* app = nullptr;
  std::mutex state_lock;
  std::mutex track_lock;
  std::condition_variable state_cond;
  std::thread pull_thread;
  std::thread send_thread;
  // The hand-off between the pull and the send thread (frame_lock alone).
  std::mutex frame_lock;
  std::condition_variable frame_cond;
  std::deque<EncodedFrame> frame_queue;
  bool frame_queue_stop = false;
  std::atomic<unsigned> frames_dropped{0};
  MppH264Source* source = nullptr;
  VolumeControl* volume_control = nullptr;
  bool stop = false;
  bool video_open = false;
  bool idr_pending = true;
  bool first_frame_sent = false;
  bool answer_sent = false;
  std::int64_t last_keyframe_us = 0;
  std::int64_t idr_request_us = 0;
  std::int64_t last_stats_us = 0;
  BitrateState rate;
  RtpClock rtp;
  SentRateMeter sent_meter;
  // Which rules set the target for the current peer, and the adaptive
  // controller's state (rate.target_bps mirrors its target, so that pacing,
  // statistics and the data-channel text read one place).
  RateControllerKind controller = RateControllerKind::adaptive;
  AdaptiveRateState adaptive;
  SenderReportHistory sender_reports;
  VideoLevelState level;
  bool remb_seen = false;
  // Capture -> encoded -> paced -> sent, for the statistics line.
  std::shared_ptr<StageMeter> stages = std::make_shared<StageMeter>();
  // The current peer: its pipeline, webrtcbin and the video track (the
  // access-unit input, the payloader's output through the pacer).
  GstElement* pc = nullptr;
  GstElement* webrtc = nullptr;
  int video_track = -1;
  std::uint32_t video_ssrc = 0;
  int h264_pt = -1;
  int abs_send_time_id = 0;  // the phone's extension id, 0: none
  GObject* rtp_session = nullptr;
  GstWebRTCDataChannel* data_channel = nullptr;
  std::vector<GstWebRTCDataChannel*> closed_channels;  // released with the peer
  bool data_channel_open = false;
  // Under track_lock: what sending needs.
  GstElement* video_in = nullptr;
  int sending_track = -1;
  bool pts_valid = false;
  std::uint64_t pts_ticks = 0;  // 90 kHz ticks since the peer's first frame
  std::uint32_t pts_last_ts = 0;
  std::vector<GObject*> rtp_sessions;  // watched for the phone's RTCP
  // When the phone was last heard from (RTCP, or the connection coming up).
  std::atomic<std::int64_t> heard_ms{0};
  // Whether the phone still gets video, while a video track is open.
  VideoLiveness liveness;
  bool liveness_on = false;
  std::atomic<std::int64_t> video_packets_sent{0};  // into webrtcbin, for the run
  VideoVerdict verdict = VideoVerdict::live;
  // Transport-wide feedback: where it goes, and counts for the statistics.
  TwccFeedbackSink twcc_sink;
  std::uint64_t twcc_messages = 0, twcc_packets = 0, twcc_lost = 0;
  // What may be resent on the phone's NACKs, for the current peer.
  std::shared_ptr<RtxGuard> rtx = std::make_shared<RtxGuard>();
  // Set when the link is left to drain: the next packet out skips ahead.
  std::shared_ptr<std::atomic<bool>> seq_skip = std::make_shared<std::atomic<bool>>(false);
  std::string remote_ufrag;
  std::string video_mid;
  int mline_index = -1;
  std::vector<std::string> offer_mids;  // by m-line index
  // The answer of the current peer until it has been sent: an answer made
  // while no member id was known goes out when the phone repeats its offer.
  std::string answer_text;
  std::deque<PendingLocalCandidate> pending_local_candidates;
  std::deque<PendingRemoteIce> pending_remote_ice;
  LogThrottle pending_remote_ice_full{kOverflowLogPeriodUs};
  // Microphone uplink and phone clips; the speaker sink. Fixed for the run.
  RtcAudio* audio = nullptr;
  AudioSink* audio_sink = nullptr;
};

namespace {

// ---- stand-in for runner and signaling tests -----------------------------------------

std::mutex s_mu;
std::vector<RtcHandover> s_handovers;
std::optional<RtcStandInBehaviour> s_stand_in;

// Kept only while a stand-in answers: the real session would otherwise keep
// every offer and candidate of every phone for the life of the process.
void record(const char* call, std::string arg) {
  std::lock_guard<std::mutex> guard(s_mu);
  if (!s_stand_in) return;
  s_handovers.push_back({call, std::move(arg), clock_mono_ms()});
}

std::optional<RtcStandInBehaviour> stand_in() {
  std::lock_guard<std::mutex> guard(s_mu);
  return s_stand_in;
}

// The stand-in's peer: whether one exists.
std::atomic<bool> s_stand_in_peer{false};

// ---- helpers ----------------------------------------------------------------------------

std::string json_text(JsonObject* obj) {
  JsonNode* node = json_node_alloc();
  json_node_init_object(node, obj);
  gchar* text = json_to_string(node, FALSE);
  json_node_unref(node);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::uint32_t random_u32() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard<std::mutex> guard(mu);
  return static_cast<std::uint32_t>(rng());
}

// Waits for a webrtcbin promise; the reply structure (owned by the promise).
const GstStructure* await(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) return nullptr;
  return reply;
}

bool set_description(GstElement* webrtc, const char* signal, GstWebRTCSDPType type,
                     const std::string& sdp_text) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp) != GST_SDP_OK) {
    // The message is made before the text is parsed: it is ours to free.
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    return false;
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, signal, desc, promise);
  bool ok = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  const GstStructure* reply = ok ? gst_promise_get_reply(promise) : nullptr;
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    my_zlog_warn(
        "libdatachannel: %s: %s", signal,
        log_excerpt(error != nullptr && error->message != nullptr ? error->message : "?").c_str());
    g_clear_error(&error);
    ok = false;
  }
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  return ok;
}

// ---- ICE servers and local addresses --------------------------------------------------

// Every server of [streaming] ice_servers for a new peer. The media
// library's ICE agent asks one STUN server only: the first of the list is
// used and the others are logged once as unused. Every TURN server is
// added, each with the TURN credentials of the settings (unless its address
// carries its own). [streaming] ice_transport_policy "relay" keeps the peer
// to relayed candidates.
void apply_ice_servers(GstElement* webrtc) {
  const std::string list = settings_string("streaming", "ice_servers");
  const std::string user = settings_string("streaming", "turn_user");
  const std::string password = settings_string("streaming", "turn_password");
  static std::mutex unused_mu;
  static std::set<std::string> unused_logged;
  bool stun_set = false;
  int turn_added = 0;
  gchar** parts = g_strsplit(list.c_str(), ",", -1);
  for (gchar** p = parts; *p != nullptr; ++p) {
    const std::string url = g_strstrip(*p);
    if (url.starts_with("stun:")) {
      std::string host = url.substr(url.starts_with("stun://") ? 7 : 5);
      const std::string full = "stun://" + host;
      if (!stun_set) {
        g_object_set(webrtc, "stun-server", full.c_str(), nullptr);
        stun_set = true;
      } else {
        std::lock_guard<std::mutex> guard(unused_mu);
        if (unused_logged.insert(full).second) {
          my_zlog_info("libdatachannel: STUN server %s not used (one STUN server per peer)",
                       log_excerpt(full, kLogExcerptIdBytes).c_str());
        }
      }
    } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
      const bool tls = url.starts_with("turns:");
      std::string rest = url.substr(tls ? 6 : 5);
      if (rest.starts_with("//")) rest = rest.substr(2);
      const auto at = rest.find('@');
      const std::string where = at == std::string::npos ? rest : rest.substr(at + 1);
      std::string credentials;
      if (at != std::string::npos) {
        credentials = rest.substr(0, at);
      } else {
        gchar* u = g_uri_escape_string(user.c_str(), nullptr, FALSE);
        gchar* pw = g_uri_escape_string(password.c_str(), nullptr, FALSE);
        credentials = std::string(u) + ":" + pw;
        g_free(u);
        g_free(pw);
      }
      const std::string full =
          std::string(tls ? "turns://" : "turn://") + credentials + "@" + where;
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", full.c_str(), &ok);
      // The address only: the credentials are never logged.
      if (!ok) {
        my_zlog_warn("libdatachannel: TURN server not accepted: %s",
                     log_excerpt(where, kLogExcerptIdBytes).c_str());
      } else {
        ++turn_added;
      }
    }
  }
  g_strfreev(parts);
  const std::string policy = settings_string("streaming", "ice_transport_policy");
  if (policy == "relay") {
    gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");
    if (turn_added == 0) {
      my_zlog_warn("libdatachannel: ice_transport_policy=relay without a TURN server");
    }
  } else if (!policy.empty() && policy != "all") {
    my_zlog_warn("libdatachannel: unknown ice_transport_policy %s, all candidates used",
                 log_excerpt(policy, kLogExcerptIdBytes).c_str());
  }
}

// Host candidates on every interface, loopback included: the ICE library
// leaves loopback out unless it is told each address itself.
void add_local_addresses(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp") != nullptr) {
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {0};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", text, &ok);
    }
    freeifaddrs(list);
  }
  gst_object_unref(ice);
}

// ---- callbacks (webrtcbin threads) ----------------------------------------------------

bool is_current(RtcClient* c, GstElement* webrtc) {
  return c->webrtc == webrtc && webrtc != nullptr;
}

// Tells vehicle control whether the phone still gets video; logs each
// change. With state_lock held.
void publish_liveness_locked(RtcClient* c, std::int64_t now_ms) {
  if (!c->liveness_on) return;
  const VideoLivenessResult r = video_liveness_judge(c->liveness, now_ms);
  const bool blind = r.verdict == VideoVerdict::blind;
  video_link_publish(blind ? video_link_state::blind : video_link_state::live, r.reason,
                     r.stale_ms);
  if (r.verdict == c->verdict) return;
  c->verdict = r.verdict;
  if (blind) {
    my_zlog_warn("libdatachannel: phone gets no video: %s (%lld ms without new video)", r.reason,
                 static_cast<long long>(r.stale_ms));
  } else {
    my_zlog_info("libdatachannel: phone gets video again");
  }
}

// Drops every encoded frame waiting for the send thread; how many.
unsigned drop_queued_frames(RtcClient* c) {
  std::lock_guard<std::mutex> guard(c->frame_lock);
  const auto n = static_cast<unsigned>(c->frame_queue.size());
  c->frames_dropped += n;
  c->frame_queue.clear();
  return n;
}

std::string candidate_message(const std::string& member, const PendingLocalCandidate& cand) {
  JsonObject* msg = json_object_new();
  json_object_set_string_member(msg, "memberId", member.c_str());
  JsonObject* obj = json_object_new();
  json_object_set_string_member(obj, "candidate", cand.candidate.c_str());
  json_object_set_int_member(obj, "sdpMLineIndex", cand.mline_index);
  json_object_set_string_member(obj, "sdpMid", cand.mid.c_str());
  json_object_set_object_member(msg, "candidate", obj);
  std::string text = json_text(msg);
  json_object_unref(msg);
  return text;
}

void on_ice_candidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  if (candidate == nullptr || candidate[0] == '\0') return;
  std::string mid;
  int index = 0;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (!is_current(c, webrtc)) return;
    mid = mline < c->offer_mids.size() ? c->offer_mids[mline] : "0";
    index = c->mline_index;
  }
  my_zlog_info("libdatachannel: local candidate mid=%s: %s", mid.c_str(), candidate);
  PendingLocalCandidate cand{candidate, mid, index};
  {
    // Until the answer is sent, kept with it (also while no member id is
    // known: the answer may still go out later).
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (!is_current(c, webrtc)) return;
    if (!c->answer_sent) {
      c->pending_local_candidates.push_back(std::move(cand));
      return;
    }
  }
  const auto member = app_state_member_id(c->app);
  if (!member) return;
  ws_send_text(c->app, candidate_message(*member, cand).c_str());
  ws_signaling_service_burst(1);
}

bool audio_open(RtcAudio* a) {
  if (a == nullptr) return false;
  std::lock_guard<std::mutex> guard(a->state_lock);
  return a->open;
}

// What is open once a peer's media closed.
void log_track_closed(RtcClient* c) {
  bool video = false;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    video = c->video_open;
  }
  my_zlog_warn("libdatachannel: track closed (video=%d audio=%d)", video ? 1 : 0,
               audio_open(c->audio) ? 1 : 0);
}

const char* state_name(int state) {
  static const char* names[] = {"new",          "connecting", "connected",
                                "disconnected", "failed",     "closed"};
  return state >= 0 && state <= 5 ? names[state] : "unknown";
}

// One end of the selected pair from the statistics: "udp 127.0.0.1:5000
// typ host" for the log, and "127.0.0.1:5000" for the socket.
struct PathEnd {
  std::string candidate = "?";
  std::string socket = "?";
};

PathEnd path_end(const GstStructure* stats, const gchar* id) {
  PathEnd end;
  GstStructure* cand = nullptr;
  if (id == nullptr || !gst_structure_get(stats, id, GST_TYPE_STRUCTURE, &cand, nullptr)) {
    return end;
  }
  const gchar* address = gst_structure_get_string(cand, "address");
  guint port = 0;
  gst_structure_get_uint(cand, "port", &port);
  const gchar* type = gst_structure_get_string(cand, "candidate-type");
  const gchar* proto = gst_structure_get_string(cand, "protocol");
  if (address != nullptr) {
    end.socket = std::string(address) + ":" + std::to_string(port);
    end.candidate = std::string(proto != nullptr ? proto : "?") + " " + end.socket + " typ " +
                    (type != nullptr ? type : "?");
  }
  gst_structure_free(cand);
  return end;
}

// The selected ICE pair, from the statistics the peer hands over once asked
// (on its own thread: a reply is never waited for there).
void on_path_stats(GstPromise* promise, gpointer) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    gst_promise_unref(promise);
    return;
  }
  const GstStructure* stats = gst_promise_get_reply(promise);
  std::optional<std::string> pair_id;
  for (int i = 0; stats != nullptr && i < gst_structure_n_fields(stats) && !pair_id; ++i) {
    const GValue* v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
    if (v == nullptr || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const gchar* id =
        gst_structure_get_string(gst_value_get_structure(v), "selected-candidate-pair-id");
    if (id != nullptr) pair_id = id;
  }
  GstStructure* pair = nullptr;
  if (!pair_id || !gst_structure_get(stats, pair_id->c_str(), GST_TYPE_STRUCTURE, &pair, nullptr)) {
    my_zlog_warn("libdatachannel: connected but selected ICE pair unavailable (%d)", -1);
    gst_promise_unref(promise);
    return;
  }
  const PathEnd local = path_end(stats, gst_structure_get_string(pair, "local-candidate-id"));
  const PathEnd remote = path_end(stats, gst_structure_get_string(pair, "remote-candidate-id"));
  gst_structure_free(pair);
  my_zlog_info("libdatachannel: ICE selected local=[%s] remote=[%s] socket=%s -> %s",
               local.candidate.c_str(), remote.candidate.c_str(), local.socket.c_str(),
               remote.socket.c_str());
  gst_promise_unref(promise);
}

void log_selected_ice_path(GstElement* webrtc) {
  GstPromise* promise = gst_promise_new_with_change_func(on_path_stats, nullptr, nullptr);
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  const int s = static_cast<int>(state);
  my_zlog_info("libdatachannel: peer state=%s", state_name(s));
  bool opened = false, closed = false;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (!is_current(c, webrtc)) return;
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !c->video_open) {
      // DTLS is up: the video track carries media from here.
      c->video_open = true;
      c->first_frame_sent = false;
      c->last_keyframe_us = 0;
      c->rtp.ts_base_valid = false;
      if (!c->idr_pending) {
        c->idr_pending = true;
        c->idr_request_us = clock_mono_ns() / 1000;
      }
      c->heard_ms = clock_mono_ms();
      video_liveness_start(c->liveness, clock_mono_ms());
      c->liveness_on = true;
      c->verdict = VideoVerdict::live;
      publish_liveness_locked(c, clock_mono_ms());
      opened = true;
    } else if (c->video_open && (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                                 state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)) {
      c->video_open = false;
      c->first_frame_sent = false;
      c->last_keyframe_us = 0;
      c->liveness_on = false;
      video_link_publish(video_link_state::none);
      closed = true;
    }
  }
  if (opened || closed) drop_queued_frames(c);
  if (opened) rtc_audio_track_open(c->audio);
  if (closed) rtc_audio_track_closed(c->audio);
  c->state_cond.notify_all();
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) log_selected_ice_path(webrtc);
  if (opened) my_zlog_info("libdatachannel: H264 track open, requesting IDR");
  if (closed) log_track_closed(c);
}

void on_channel_open(GstWebRTCDataChannel* channel, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  my_zlog_info("libdatachannel: DataChannel open label=%s",
               log_excerpt(label != nullptr ? label : "", kLogExcerptIdBytes).c_str());
  g_free(label);
  std::uint32_t target = 0;
  bool ours = false;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    ours = c->data_channel == channel;
    if (ours) c->data_channel_open = true;
    target = c->rate.target_bps;
  }
  if (!ours) return;
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", target / 1000000.0);
  g_signal_emit_by_name(channel, "send-string", text);
}

void on_channel_close(GstWebRTCDataChannel* channel, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (c->data_channel == channel) {
      // Nothing more goes out on it; it is released with the peer, since
      // it is still being emitted from here.
      c->data_channel = nullptr;
      c->data_channel_open = false;
      c->closed_channels.push_back(channel);
    }
  }
  my_zlog_info("libdatachannel: DataChannel closed");
}

void on_channel_error(GstWebRTCDataChannel*, GError* error, gpointer) {
  my_zlog_warn("libdatachannel: DataChannel error: %s",
               error != nullptr && error->message != nullptr ? error->message : "");
}

void on_channel_message(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  if (text == nullptr) return;
  my_zlog_info("libdatachannel: DataChannel message bytes=%zu", std::strlen(text));
  on_data_channel_message(-1, reinterpret_cast<const std::uint8_t*>(text), -1,
                          static_cast<RtcClient*>(data)->audio);
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const auto* message =
      static_cast<const std::uint8_t*>(bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
  static const std::uint8_t kEmpty = 0;
  on_data_channel_message(-1, message != nullptr ? message : &kEmpty, static_cast<int>(size),
                          static_cast<RtcClient*>(data)->audio);
}

void attach_channel(GstWebRTCDataChannel* channel, RtcClient* c) {
  g_signal_connect(channel, "on-open", G_CALLBACK(on_channel_open), c);
  g_signal_connect(channel, "on-close", G_CALLBACK(on_channel_close), c);
  g_signal_connect(channel, "on-error", G_CALLBACK(on_channel_error), c);
  g_signal_connect(channel, "on-message-string", G_CALLBACK(on_channel_message), c);
  g_signal_connect(channel, "on-message-data", G_CALLBACK(on_channel_data), c);
}

void on_incoming_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  my_zlog_info("libdatachannel: incoming DataChannel label=%s",
               log_excerpt(label != nullptr ? label : "", kLogExcerptIdBytes).c_str());
  g_free(label);
  attach_channel(channel, static_cast<RtcClient*>(data));
}

// The report blocks about our video and transport-wide feedback, for the
// rate controller (below).
void on_phone_reports(RtcClient* c, const std::vector<ReceiverReport>& blocks);
void rate_on_twcc(RtcClient* c, const std::vector<TwccPacketReport>& packets);

// Any RTCP from the phone: it is still there; its report blocks about our
// video say whether new video reaches it. RTP session thread.
void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  const std::int64_t now = clock_mono_ms();
  c->heard_ms = now;
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  const auto blocks = rtcp_report_blocks(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  on_phone_reports(c, blocks);
  std::lock_guard<std::mutex> guard(c->state_lock);
  if (!c->liveness_on) return;
  for (const ReceiverReport& r : blocks) {
    if (r.source_ssrc != c->video_ssrc) continue;
    video_liveness_report(c->liveness, now, r.extended_highest_seq, r.cumulative_lost,
                          c->video_packets_sent.load());
  }
  publish_liveness_locked(c, now);
}

// The first message of a peer, to show what the phone measures: how far
// apart its packets left here and arrived there.
void log_first_twcc(const std::vector<TwccPacketReport>& p, std::size_t received) {
  std::int64_t sent_first = -1, sent_last = -1, recv_first = -1, recv_last = -1;
  for (const TwccPacketReport& r : p) {
    if (r.recv_ns < 0 || r.send_ns < 0) continue;
    if (sent_first < 0) {
      sent_first = r.send_ns;
      recv_first = r.recv_ns;
    }
    sent_last = r.send_ns;
    recv_last = r.recv_ns;
  }
  my_zlog_info(
      "libdatachannel: transport-wide feedback arrives (%zu packets, %zu received, sent over %lld "
      "us, arrived over %lld us)",
      p.size(), received, static_cast<long long>((sent_last - sent_first) / 1000),
      static_cast<long long>((recv_last - recv_first) / 1000));
}

// One transport-wide feedback message of the current peer: to the
// liveness check, the statistics and the sink. RTP session thread.
void on_twcc_feedback(RtcClient* c, GstElement* webrtc, const std::vector<TwccPacketReport>& p) {
  std::size_t received = 0;
  for (const TwccPacketReport& r : p) received += r.recv_ns >= 0 ? 1 : 0;
  TwccFeedbackSink sink;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (!is_current(c, webrtc)) return;
    if (c->twcc_messages++ == 0) log_first_twcc(p, received);
    c->twcc_packets += p.size();
    c->twcc_lost += p.size() - received;
    if (c->liveness_on) {
      const std::int64_t now = clock_mono_ms();
      video_liveness_feedback(c->liveness, now, received, p.size() - received);
      publish_liveness_locked(c, now);
    }
    sink = c->twcc_sink;
  }
  if (sink) sink(p);
  rate_on_twcc(c, p);
}

// Our own RTCP as it leaves: the sender reports' times, for the round trip
// of the phone's reports that echo them.
gboolean on_sending_rtcp(GObject*, GstBuffer* buffer, gboolean, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return FALSE;
  std::uint32_t ssrc = 0;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    ssrc = c->video_ssrc;
  }
  std::uint32_t middle = 0;
  if (rtcp_sender_report_ntp(map.data, map.size, ssrc, &middle)) {
    const std::int64_t now = clock_mono_ns() / 1000;
    std::lock_guard<std::mutex> guard(c->state_lock);
    c->sender_reports.sent(middle, now);
  }
  gst_buffer_unmap(buffer, &map);
  return FALSE;
}

// Watches the peer's RTP sessions (one under bundle) for the phone's RTCP.
void watch_phone_rtcp(RtcClient* c, GstElement* webrtc, std::size_t mlines) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  std::vector<GObject*> sessions;
  bool adaptive = false;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    adaptive = c->controller == RateControllerKind::adaptive;
  }
  for (guint id = 0; rtpbin != nullptr && id < mlines; ++id) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
    if (session == nullptr) continue;
    // A fresh round trip for the adaptive controller: sender reports often.
    if (adaptive) {
      g_object_set(session, "rtcp-min-interval",
                   static_cast<guint64>(kSenderReportIntervalUs) * 1000, nullptr);
    }
    g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), c);
    g_signal_connect(session, "on-sending-rtcp", G_CALLBACK(on_sending_rtcp), c);
    sessions.push_back(session);
  }
  if (rtpbin != nullptr) gst_object_unref(rtpbin);
  // Unwatched, the open track alone says whether the phone is there.
  if (sessions.empty()) my_zlog_warn("libdatachannel: phone RTCP cannot be watched");
  std::lock_guard<std::mutex> guard(c->state_lock);
  c->rtp_sessions.insert(c->rtp_sessions.end(), sessions.begin(), sessions.end());
}

// ---- teardown ---------------------------------------------------------------------------

void destroy_peer(RtcClient* c) {
  GstElement* pc = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::vector<GstWebRTCDataChannel*> closed_channels;
  GObject* session = nullptr;
  std::vector<GObject*> rtp_sessions;
  bool media_was_open = false;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    media_was_open = c->video_open;
    pc = c->pc;
    webrtc = c->webrtc;
    channel = c->data_channel;
    session = c->rtp_session;
    c->pc = c->webrtc = nullptr;
    c->data_channel = nullptr;
    closed_channels.swap(c->closed_channels);
    c->data_channel_open = false;
    c->rtp_session = nullptr;
    c->video_track = -1;
    rtp_sessions.swap(c->rtp_sessions);
    c->video_open = false;
    c->first_frame_sent = false;
    c->last_keyframe_us = 0;
    c->liveness_on = false;
    video_link_publish(video_link_state::none);
    c->twcc_messages = c->twcc_packets = c->twcc_lost = 0;
    c->idr_pending = true;
    c->answer_sent = false;
    c->answer_text.clear();
    c->rtp.ts_base_valid = false;
    c->pending_local_candidates.clear();
    c->remote_ufrag.clear();
    c->video_mid.clear();
    c->offer_mids.clear();
  }
  drop_queued_frames(c);
  c->state_cond.notify_all();
  {
    // From here nothing is sent into the peer. The pipeline is stopped
    // without track_lock: stopping waits for its streaming threads, and the
    // one that delivers RTCP feedback may be waiting for track_lock.
    std::lock_guard<std::mutex> guard(c->track_lock);
    if (c->sending_track >= 0) rtcDeleteTrack(c->sending_track);
    c->sending_track = -1;
    c->video_in = nullptr;
  }
  rtc_audio_peer_gone(c->audio);
  // The media of this peer ends here; its state handler is about to go.
  if (media_was_open) log_track_closed(c);
  if (session != nullptr) {
    g_signal_handlers_disconnect_by_data(session, c);
    g_object_unref(session);
  }
  if (webrtc != nullptr) g_signal_handlers_disconnect_by_data(webrtc, c);
  for (GObject* watched : rtp_sessions) {
    g_signal_handlers_disconnect_by_data(watched, c);
    g_object_unref(watched);
  }
  if (channel != nullptr) {
    g_signal_handlers_disconnect_by_data(channel, c);
    g_signal_emit_by_name(channel, "close");
    g_object_unref(channel);
  }
  for (GstWebRTCDataChannel* closed : closed_channels) {
    g_signal_handlers_disconnect_by_data(closed, c);
    g_object_unref(closed);
  }
  if (pc != nullptr) {
    gst_element_set_state(pc, GST_STATE_NULL);
    gst_object_unref(pc);
  }
}

// ---- send path: pacer, bitrate, feedback ------------------------------------------------

std::int64_t now_us() {
  return clock_mono_ns() / 1000;
}

// Waits on state_cond for at most `ms`; false once stop is set.
bool pause_unless_stopped(RtcClient* c, int ms) {
  std::unique_lock<std::mutex> lock(c->state_lock);
  return !c->state_cond.wait_for(lock, std::chrono::milliseconds(ms), [c] { return c->stop; });
}

// Pacer backlog of `track` while it is the video track: 1, else 0.
int pacing_queue_snapshot(RtcClient* c, int track, std::uint32_t* packets, std::uint32_t* bytes,
                          std::uint32_t* backlog_ms) {
  std::uint32_t target = 0;
  bool adaptive = false;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    target = c->rate.target_bps;
    adaptive = c->controller == RateControllerKind::adaptive;
  }
  unsigned n = 0, b = 0;
  {
    std::lock_guard<std::mutex> guard(c->track_lock);
    if (track < 0 || c->sending_track != track || rtcGetPacingQueueStats(track, &n, &b) != 0) {
      return 0;
    }
  }
  *packets = n;
  *bytes = b;
  *backlog_ms = adaptive ? adaptive_backlog_ms(b, target) : pacing_backlog_ms(b, target);
  return 1;
}

// Clears the pacer of `track` while it is the video track; the packets
// dropped, or -1.
int clear_pacer(RtcClient* c, int track) {
  std::lock_guard<std::mutex> guard(c->track_lock);
  if (track < 0 || c->sending_track != track) return -1;
  return rtcClearPacingQueue(track);
}

void apply_bitrate(RtcClient* c, int track, std::uint32_t bps, bool congestion = false) {
  BitrateChange change;
  bool current = false;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    change = bitrate_apply(c->rate, bps, now_us(), congestion);
    current = track >= 0 && track == c->video_track;
  }
  if (change.target_changed && current) {
    std::lock_guard<std::mutex> guard(c->track_lock);
    if (c->sending_track == track) rtcSetPacingBitrate(track, change.pacing_bps);
  }
  // The encoder gets every step it was given, also one that came without a
  // new target, or its rate and encoder_bps would part.
  if (change.encoder_step) mpp_h264_source_set_bitrate(c->source, change.new_encoder);
  if (change.target_changed) my_zlog_info("%s", bitrate_change_line(change).c_str());
}

// A decision of the adaptive controller: its target to the encoder (a
// decrease at the next frame) and the pacer, with the video level that
// belongs to it.
void apply_adaptive(RtcClient* c, int track, const RateDecision& d) {
  if (!d.changed) return;
  BitrateChange change;
  bool current = false;
  bool level_changed = false;
  VideoLevel level;
  std::uint32_t ceiling = 0;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (c->controller != RateControllerKind::adaptive) return;
    const std::int64_t now = now_us();
    change = adaptive_apply(c->rate, c->adaptive.target_bps, now);
    current = track >= 0 && track == c->video_track;
    c->rate.probe_done = c->adaptive.congestion_seen;
    level_changed = video_level_follow(c->level, c->rate.target_bps, now);
    level = c->level.level;
    ceiling = c->rate.ceiling_bps;
  }
  if (change.target_changed && current) {
    std::lock_guard<std::mutex> guard(c->track_lock);
    if (c->sending_track == track) rtcSetPacingBitrate(track, change.pacing_bps);
  }
  if (change.encoder_step) mpp_h264_source_set_bitrate(c->source, change.new_encoder);
  if (d.reason == RateReason::increase) {
    my_zlog_info("%s", ramp_line(RampStep{d.old_target, d.new_target}, ceiling).c_str());
  } else {
    my_zlog_info("%s", rate_decision_line(d).c_str());
  }
  if (change.target_changed) my_zlog_info("%s", bitrate_change_line(change).c_str());
  // A lower level: a smaller picture, and under 0.5 Mbit/s fewer frames
  // (the source applies it at a frame boundary, with a key frame).
  if (level_changed) {
    const bool full = level.scale_percent >= 100;
    mpp_h264_source_set_level(c->source,
                              full ? 0 : static_cast<int>(1280 * level.scale_percent / 100),
                              full ? 0 : static_cast<int>(720 * level.scale_percent / 100),
                              level.fps >= kVideoFps ? 0 : static_cast<int>(level.fps));
    my_zlog_info("libdatachannel: video level %u%% %u fps at %u kbps", level.scale_percent,
                 level.fps, change.new_target / 1000);
  }
}

// REMB for the adaptive controller: a cap at once when it says the link
// carries less than was sent.
void on_remb_adaptive(int track, std::uint32_t bps, RtcClient* c) {
  RateDecision d;
  bool first = false;
  std::uint32_t sent = 0;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (track != c->video_track) return;
    const std::int64_t now = now_us();
    sent = c->sent_meter.bps(now);
    first = !c->remb_seen;
    c->remb_seen = true;
    c->rate.remb_raw_bps = bps;
    c->rate.remb_filtered_bps = bps;
    d = adaptive_on_remb(c->adaptive, bps, sent, now);
    c->rate.ceiling_bps = d.changed ? bps : kAdaptiveMaxBps;
  }
  if (first) my_zlog_info("libdatachannel: RTCP REMB first raw=%u kbps", bps / 1000);
  if (!d.changed) return;
  my_zlog_info("libdatachannel: RTCP REMB raw=%u kbps below sent=%u kbps: cap at once", bps / 1000,
               sent / 1000);
  apply_adaptive(c, track, d);
}

bool is_adaptive(RtcClient* c) {
  std::lock_guard<std::mutex> guard(c->state_lock);
  return c->controller == RateControllerKind::adaptive;
}

void on_remb(int track, std::uint32_t bps, RtcClient* c) {
  if (bps == 0) return;
  if (is_adaptive(c)) {
    on_remb_adaptive(track, bps, c);
    return;
  }
  RembSample in;
  in.bps = bps;
  in.snapshot_ok = pacing_queue_snapshot(c, track, &in.packets, &in.bytes, &in.backlog_ms) == 1;
  RembOutcome out;
  std::uint32_t target = 0;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (track != c->video_track) return;
    const std::int64_t now = now_us();
    in.first_frame_sent = c->first_frame_sent;
    in.last_keyframe_us = c->last_keyframe_us;
    in.sent_bps = c->sent_meter.bps(now);
    out = bitrate_on_remb(c->rate, in, now);
    target = c->rate.target_bps;
  }
  if (out.probe_completed) my_zlog_info("%s", probe_line(target).c_str());
  if (out.log_sender_limited) my_zlog_info("%s", sender_limited_line(in, out).c_str());
  if (!out.decrease) return;
  apply_bitrate(c, track, out.new_target, !out.sender_limited);
  BitrateState after;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    after = c->rate;
  }
  my_zlog_info("%s", remb_decrease_line(in, out, after).c_str());
}

void on_phone_reports(RtcClient* c, const std::vector<ReceiverReport>& blocks) {
  if (blocks.empty()) return;
  int track = -1;
  RateDecision d;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (c->controller != RateControllerKind::adaptive || c->video_track < 0) return;
    track = c->video_track;
    const std::int64_t now = now_us();
    for (const ReceiverReport& r : blocks) {
      if (r.source_ssrc != c->video_ssrc) continue;
      const RateDecision one =
          adaptive_on_report(c->adaptive, r, c->sender_reports.round_trip_us(r, now), now);
      if (one.changed) d = one;
    }
  }
  apply_adaptive(c, track, d);
}

void rate_on_twcc(RtcClient* c, const std::vector<TwccPacketReport>& packets) {
  if (packets.empty()) return;
  int track = -1;
  RateDecision d;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (c->controller != RateControllerKind::adaptive || c->video_track < 0) return;
    track = c->video_track;
    d = adaptive_on_twcc(c->adaptive, packets, now_us());
  }
  apply_adaptive(c, track, d);
}

// What the phone's NACKs tell of the link: a cut, and where the link fell,
// the queue at its bottleneck left to drain (our pacer and the queued
// frame with it). RTP session thread.
void on_nack_loss(RtcClient* c, const NackLoss& loss) {
  int track = -1;
  RateDecision d;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (c->controller != RateControllerKind::adaptive || c->video_track < 0) return;
    track = c->video_track;
    const std::int64_t now = now_us();
    d = adaptive_on_nack_loss(c->adaptive, loss, c->sent_meter.bps(now), now);
  }
  if (d.drain_us > 0) {
    c->seq_skip->store(true);
    const int dropped = clear_pacer(c, track);
    const unsigned frames = drop_queued_frames(c);
    my_zlog_warn(
        "libdatachannel: link fell: NACKs for %u of %u packets, sent %u kbps, got through %u "
        "kbps; video held %lld ms for the queue to drain, dropped %d RTP/%u encoded",
        loss.lost, loss.packets, loss.sent_bps / 1000, loss.delivered_bps / 1000,
        static_cast<long long>(d.drain_us / 1000), std::max(dropped, 0), frames);
  }
  apply_adaptive(c, track, d);
}

// What webrtcbin's send path does for this peer: the transport-wide
// feedback (when negotiated), each video packet into the retransmission
// history, and each NACKed packet past the budget. Streaming threads.
SendPathTap send_path_tap_for(RtcClient* c, GstElement* webrtc, std::shared_ptr<RtxGuard> rtx,
                              std::uint32_t ssrc, int pt, bool feedback) {
  SendPathTap tap;
  if (feedback) {
    tap.feedback = [c, webrtc](const std::vector<TwccPacketReport>& p) {
      on_twcc_feedback(c, webrtc, p);
    };
  }
  tap.packet = [rtx, ssrc, pt](const std::uint8_t* data, std::size_t size) {
    RtpVideoFields f;
    if (!rtp_video_fields(data, size, &f) || f.ssrc != ssrc || f.payload_type != pt) return;
    std::lock_guard<std::mutex> guard(rtx->mu);
    rtx->budget.sent(f.seq, static_cast<std::uint32_t>(size), f.timestamp, f.key_frame_start,
                     now_us());
  };
  tap.retransmit = [c, rtx, ssrc](std::uint32_t media_ssrc, std::uint16_t seq) {
    if (media_ssrc != ssrc) return true;
    const std::int64_t now = now_us();
    RtxLink link;
    bool adaptive = false;
    std::int64_t since = 0;
    {
      std::lock_guard<std::mutex> guard(c->state_lock);
      link.target_bps = c->rate.target_bps;
      link.rtt_us = adaptive_rtt_us(c->adaptive);
      adaptive = c->controller == RateControllerKind::adaptive;
      link.congested = adaptive && rtx_link_congested(c->adaptive, now);
      link.hold = adaptive && adaptive_draining(c->adaptive, now);
      since = adaptive_nack_since_us(c->adaptive);
    }
    NackLoss loss;
    RtxVerdict verdict = RtxVerdict::send;
    {
      std::lock_guard<std::mutex> guard(rtx->mu);
      loss = rtx->budget.nacked(seq, since, now);
      verdict = rtx->budget.request(seq, link, now);
    }
    if (adaptive && loss.valid) on_nack_loss(c, loss);
    return verdict == RtxVerdict::send;
  };
  return tap;
}

// "retransmissions ..." of the statistics: what was resent and what not, why.
std::string rtx_stats_line(RtxGuard& g) {
  std::lock_guard<std::mutex> guard(g.mu);
  const RtxBudget& b = g.budget;
  std::string line = "libdatachannel: retransmissions sent=" + std::to_string(b.granted()) + " (" +
                     std::to_string(b.granted_bytes() / 1000) + " kB) refused";
  for (RtxVerdict v : {RtxVerdict::congested, RtxVerdict::over_budget, RtxVerdict::too_old,
                       RtxVerdict::superseded, RtxVerdict::repeated, RtxVerdict::unknown}) {
    line += std::string(" ") + rtx_verdict_name(v) + "=" + std::to_string(b.refused(v));
  }
  return line;
}

void on_pli(int track, RtcClient* c) {
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    const std::int64_t now = now_us();
    if (track != c->video_track || !pli_wants_idr(c->idr_pending, c->idr_request_us, now) ||
        (c->controller == RateControllerKind::adaptive &&
         !adaptive_key_frame_wanted(c->adaptive, now))) {
      return;
    }
    c->idr_pending = true;
    c->idr_request_us = now;
    c->rtp.ts_base_valid = false;
  }
  const int dropped = clear_pacer(c, track);
  const unsigned frames = drop_queued_frames(c);
  my_zlog_info("libdatachannel: RTCP PLI -> MPP IDR; dropped %d RTP packet(s), %u encoded frame(s)",
               std::max(dropped, 0), frames);
}

// RTCP feedback of the peer's RTP session (its receiving thread).
void on_feedback_rtcp(GObject*, guint type, guint fbtype, guint, guint media_ssrc, GstBuffer* fci,
                      gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  if (type != kRtcpPsfb) return;
  int track = -1;
  std::uint32_t ssrc = 0;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    track = c->video_track;
    ssrc = c->video_ssrc;
  }
  if (track < 0) return;
  if (fbtype == kPsfbPli) {
    if (media_ssrc == ssrc) on_pli(track, c);
    return;
  }
  if (fbtype != kPsfbAfb || fci == nullptr) return;
  GstMapInfo map;
  if (!gst_buffer_map(fci, &map, GST_MAP_READ)) return;
  std::uint32_t bps = 0;
  bool ours = remb_bitrate_from_fci(map.data, map.size, &bps);
  if (ours && map.size >= 8) {
    // The SSRCs the estimate is for: ours must be among them, if any are named.
    const std::size_t count = map.data[4];
    bool listed = count == 0;
    for (std::size_t i = 0; i < count && 8 + 4 * i + 4 <= map.size; ++i) {
      const std::uint8_t* p = map.data + 8 + 4 * i;
      const std::uint32_t s = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                              (std::uint32_t{p[2]} << 8) | p[3];
      if (s == ssrc) listed = true;
    }
    ours = listed;
  }
  gst_buffer_unmap(fci, &map);
  if (ours) on_remb(track, bps, c);
}

// The payloader's packets: into the track, which paces them.
GstFlowReturn on_rtp_sample(GstAppSink* sink, gpointer data) {
  const int track = *static_cast<int*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_FLUSHING;
  std::vector<RtpPacket> packets;
  const auto add = [&packets](GstBuffer* buf) {
    GstMapInfo map;
    if (buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      packets.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buf, &map);
    }
  };
  if (GstBufferList* list = gst_sample_get_buffer_list(sample)) {
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) add(gst_buffer_list_get(list, i));
  } else {
    add(gst_sample_get_buffer(sample));
  }
  gst_sample_unref(sample);
  rtc_track_send(track, std::move(packets));  // a track already gone drops them
  return GST_FLOW_OK;
}

// Where paced packets go: webrtcbin's input, stamped with the send time.
// Packets thrown away by the pacer never reach the retransmission history
// inside webrtcbin, so a NACK cannot bring them back.
// Where the phone takes transport-wide feedback, each packet also carries
// its transport-wide sequence number, in the order the packets leave.
PacketSend rtp_sink_for(GstElement* rtp_in, int abs_send_time_id, int twcc_id,
                        std::atomic<std::int64_t>* sent, std::shared_ptr<StageMeter> stages,
                        std::shared_ptr<std::atomic<bool>> skip) {
  std::shared_ptr<GstElement> in(GST_ELEMENT(gst_object_ref(rtp_in)),
                                 [](GstElement* e) { gst_object_unref(e); });
  auto twcc_seq = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto seqs = std::make_shared<SeqSkip>(SeqSkip{std::move(skip), {}});
  return [in, abs_send_time_id, twcc_id, twcc_seq, sent, stages, seqs](RtpPacket&& packet) {
    ++*sent;
    const std::int64_t now = now_us();
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    bool marker = false;
    if (rtp_header_fields(packet, &seq, &ts, &marker)) {
      stages->left(ts, marker, now);
      rtp_set_sequence(packet, seqs->map(seq));
    }
    if (abs_send_time_id > 0) rtp_set_abs_send_time(packet, abs_send_time_id, now);
    if (twcc_id > 0) rtp_set_transport_seq(packet, twcc_id, twcc_seq->fetch_add(1));
    gst_app_src_push_buffer(GST_APP_SRC(in.get()),
                            gst_buffer_new_memdup(packet.data(), packet.size()));
  };
}

// ---- the two video threads ----------------------------------------------------------------

void pull_thread_main(RtcClient* c) {
  pthread_setname_np(pthread_self(), "rtc-h264-pull");
  unsigned streak = 0;
  std::int64_t last_warn_us = 0;
  for (;;) {
    bool idr = false;
    {
      // No phone watching: the encoder's output is simply not collected.
      std::unique_lock<std::mutex> lock(c->state_lock);
      c->state_cond.wait(lock, [c] { return c->stop || (c->video_open && c->video_track >= 0); });
      if (c->stop) return;
      idr = c->idr_pending;
    }
    if (idr) mpp_h264_source_request_keyframe(c->source);
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int is_key = 0;
    std::int64_t pts = -1;
    if (mpp_h264_source_pull(c->source, 0, &data, &size, &is_key, &pts, kPullTimeoutMs) <= 0) {
      ++streak;
      const std::int64_t now = now_us();
      if (streak == 1 || now - last_warn_us >= kPullTimeoutWarnGapUs ||
          streak % kPullTimeoutsBeforeRecover == 0) {
        last_warn_us = now;
        my_zlog_warn("libdatachannel: live H264 frame pull timeout (streak=%u)", streak);
      }
      int pause_ms = 5;
      if (streak >= kPullTimeoutsBeforeRecover) {
        if (mpp_h264_source_recover(c->source) != 0) streak = 0;
        pause_ms = 200;
      }
      if (!pause_unless_stopped(c, pause_ms)) return;
      continue;
    }
    streak = 0;
    const std::int64_t now = now_us();
    if (is_key != 0) {
      std::lock_guard<std::mutex> guard(c->state_lock);
      if (c->idr_pending) {
        c->idr_pending = false;
        c->last_keyframe_us = now;
      }
    }
    EncodedFrame frame{std::vector<std::uint8_t>(data, data + size), is_key != 0, pts, {}};
    mpp_h264_source_frame_times(c->source, &frame.times);
    unsigned dropped = 0;
    bool overflow = false;
    {
      std::lock_guard<std::mutex> guard(c->frame_lock);
      if (c->frame_queue_stop) continue;
      if (c->frame_queue.size() >= kFrameQueueCapacity) {
        dropped = static_cast<unsigned>(c->frame_queue.size());
        c->frames_dropped += dropped;
        c->frame_queue.clear();
      }
      if (dropped > 0 && !frame.is_key) {
        // The sender never gets a P-frame whose predecessor was dropped.
        ++dropped;
        ++c->frames_dropped;
        overflow = true;
      } else {
        c->frame_queue.push_back(std::move(frame));
      }
    }
    c->frame_cond.notify_one();
    if (overflow) {
      {
        std::lock_guard<std::mutex> guard(c->state_lock);
        c->idr_pending = true;
        c->rtp.ts_base_valid = false;
        c->idr_request_us = now;
      }
      my_zlog_warn(
          "libdatachannel: encoded-frame queue overflow; dropped=%u frame(s), request clean IDR",
          dropped);
    }
  }
}

// The access unit into the track: 1 sent, 0 failed.
bool send_frame(RtcClient* c, int track, const EncodedFrame& frame, std::uint32_t ts) {
  std::lock_guard<std::mutex> guard(c->track_lock);
  if (c->video_in == nullptr || c->sending_track != track) return false;
  // The payloader takes the RTP clock from the buffer time: the send path's
  // clock, counted in 90 kHz ticks since the peer's first frame.
  if (!c->pts_valid) {
    c->pts_valid = true;
    c->pts_ticks = 0;
  } else {
    c->pts_ticks += static_cast<std::uint32_t>(ts - c->pts_last_ts);
  }
  c->pts_last_ts = ts;
  GstBuffer* buf = gst_buffer_new_memdup(frame.data.data(), frame.data.size());
  GST_BUFFER_PTS(buf) = (c->pts_ticks * GST_SECOND + 89999) / 90000;
  GST_BUFFER_DTS(buf) = GST_BUFFER_PTS(buf);
  if (!frame.is_key) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  return gst_app_src_push_buffer(GST_APP_SRC(c->video_in), buf) == GST_FLOW_OK;
}

void send_thread_main(RtcClient* c) {
  pthread_setname_np(pthread_self(), "rtc-h264-send");
  std::uint64_t frames = 0, bytes = 0;
  std::int64_t stats_from_us = now_us();
  unsigned failures = 0;
  std::int64_t last_check_us = 0, last_action_us = 0;
  // Whole frames held back under a pacer backlog (adaptive controller).
  FrameGate gate;
  int gate_track = -1;
  for (;;) {
    int track = -1;
    bool adaptive = false;
    {
      std::unique_lock<std::mutex> lock(c->state_lock);
      c->state_cond.wait(lock, [c] { return c->stop || (c->video_open && c->video_track >= 0); });
      if (c->stop) return;
      track = c->video_track;
      adaptive = c->controller == RateControllerKind::adaptive;
      // Between the phone's reports, time alone can make it blind.
      publish_liveness_locked(c, clock_mono_ms());
    }
    if (track != gate_track) {
      gate = FrameGate{};
      gate_track = track;
    }
    std::int64_t now = now_us();

    if (adaptive) {
      RateDecision d;
      {
        std::lock_guard<std::mutex> guard(c->state_lock);
        d = adaptive_tick(c->adaptive, c->sent_meter.bps(now), now);
      }
      apply_adaptive(c, track, d);
    } else {
      RampStep step;
      bool ramp = false;
      std::uint32_t ceiling = 0;
      {
        std::lock_guard<std::mutex> guard(c->state_lock);
        ramp = bitrate_ramp_due(c->rate, now, &step);
        ceiling = c->rate.ceiling_bps;
      }
      if (ramp) {
        apply_bitrate(c, track, step.new_target);
        my_zlog_info("%s", ramp_line(step, ceiling).c_str());
      }
    }

    // The adaptive controller holds whole frames back instead (below).
    if (!adaptive && now - last_check_us >= kBacklogCheckPeriodUs) {
      last_check_us = now;
      std::uint32_t packets = 0, queued = 0;
      BacklogView view;
      view.snapshot_ok = pacing_queue_snapshot(c, track, &packets, &queued, &view.backlog_ms) == 1;
      view.last_action_us = last_action_us;
      {
        std::lock_guard<std::mutex> guard(c->state_lock);
        view.first_frame_sent = c->first_frame_sent;
        view.last_keyframe_us = c->last_keyframe_us;
      }
      const BacklogAction action = backlog_decide(view, now);
      if (action == BacklogAction::idr_grace) {
        my_zlog_warn(
            "libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; IDR grace, hold "
            "queue/bitrate",
            packets, queued, view.backlog_ms);
        continue;
      }
      if (action == BacklogAction::drop) {
        bool was_pending = false;
        {
          std::lock_guard<std::mutex> guard(c->state_lock);
          c->rtp.ts_base_valid = false;
          was_pending = c->idr_pending;
        }
        const int dropped = clear_pacer(c, track);
        const unsigned encoded = drop_queued_frames(c);
        bool request = false;
        {
          std::lock_guard<std::mutex> guard(c->state_lock);
          request = backlog_requests_idr(dropped, was_pending, c->last_keyframe_us,
                                         c->idr_request_us, now);
          if (request && !c->idr_pending) {
            c->idr_pending = true;
            c->idr_request_us = now;
          }
        }
        if (request) {
          my_zlog_warn(
              "libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; dropped=%d RTP/%u "
              "encoded and request IDR",
              packets, queued, view.backlog_ms, std::max(dropped, 0), encoded);
        } else {
          my_zlog_warn(
              "libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; dropped=%d RTP/%u "
              "encoded without IDR (recent/pending/no-drop)",
              packets, queued, view.backlog_ms, std::max(dropped, 0), encoded);
        }
        last_action_us = now;
      }
    }

    bool stats_due = false;
    {
      std::lock_guard<std::mutex> guard(c->state_lock);
      if (c->last_stats_us == 0 || now - c->last_stats_us >= kStatsPeriodUs) {
        c->last_stats_us = now;
        stats_due = true;
      }
    }
    if (stats_due) {
      std::uint32_t packets = 0, queued = 0, backlog = 0;
      pacing_queue_snapshot(c, track, &packets, &queued, &backlog);
      const SendStats st{frames, bytes, now - stats_from_us};
      const std::uint32_t actual = stats_actual_kbps(st);
      BitrateState rate;
      std::string controller_line;
      GstWebRTCDataChannel* channel = nullptr;
      std::string twcc;
      std::shared_ptr<RtxGuard> rtx;
      {
        std::lock_guard<std::mutex> guard(c->state_lock);
        rate = c->rate;
        rtx = c->rtx;
        if (adaptive) controller_line = adaptive_stats_line(c->adaptive, now);
        if (c->twcc_messages > 0) {
          twcc = " twcc=" + std::to_string(c->twcc_packets) + "pkt/" +
                 std::to_string(c->twcc_lost) + "lost";
        }
        if (c->data_channel != nullptr && c->data_channel_open) {
          channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(c->data_channel));
        }
      }
      const video_link_status link = video_link_read();
      my_zlog_info("%s%s%s video=%s crawl=%s",
                   stats_line(rate, st, packets, queued, backlog, c->frames_dropped.load()).c_str(),
                   c->stages->take_suffix().c_str(), twcc.c_str(),
                   video_link_state_name(link.state), video_link_crawl() ? "on" : "off");
      if (adaptive) my_zlog_info("%s", controller_line.c_str());
      my_zlog_info("%s", rtx_stats_line(*rtx).c_str());
      if (channel != nullptr) {
        g_signal_emit_by_name(channel, "send-string", rate_text(actual, rate.target_bps).c_str());
        g_object_unref(channel);
      }
      if (adaptive) {
        // Never under the target's pacing rate: a low measured rate would
        // make the backlog look short.
        std::lock_guard<std::mutex> guard(c->track_lock);
        if (c->sending_track == track) {
          rtcSetPacingBitrate(track, adaptive_pacing_bps(rate.target_bps, actual));
        }
      } else if (actual > 0) {
        std::lock_guard<std::mutex> guard(c->track_lock);
        if (c->sending_track == track) rtcSetPacingBitrate(track, pacing_bps_from_actual(actual));
      }
      frames = bytes = 0;
      stats_from_us = now;
    }

    EncodedFrame frame;
    {
      std::unique_lock<std::mutex> lock(c->frame_lock);
      c->frame_cond.wait_for(lock, std::chrono::milliseconds(kSendWaitMs),
                             [c] { return c->frame_queue_stop || !c->frame_queue.empty(); });
      if (c->frame_queue.empty()) {
        if (c->frame_queue_stop) return;
        continue;
      }
      frame = std::move(c->frame_queue.front());
      c->frame_queue.pop_front();
    }

    if (adaptive) {
      // While the link drains nothing goes out; then one key frame.
      DrainFrame drain;
      {
        const std::int64_t at = now_us();
        std::lock_guard<std::mutex> guard(c->state_lock);
        drain = adaptive_drain_frame(c->adaptive, frame.is_key, at);
        if (drain.ask_idr) {
          c->idr_pending = true;
          c->idr_request_us = at;
        }
      }
      if (drain.hold) {
        frame_gate_hold(gate);
        ++c->frames_dropped;
        continue;
      }
      // Under a backlog a frame is dropped whole before it is packetised,
      // and the P-frames after it wait for a key frame.
      std::uint32_t packets = 0, queued = 0, backlog = 0;
      pacing_queue_snapshot(c, track, &packets, &queued, &backlog);
      if (frame_gate_decide(gate, frame.is_key, backlog) == GateAction::drop) {
        ++c->frames_dropped;
        bool request = false;
        RateDecision d;
        {
          std::lock_guard<std::mutex> guard(c->state_lock);
          request = frame_gate_wants_idr(gate, c->idr_pending, c->idr_request_us, now);
          if (request) {
            c->idr_pending = true;
            c->idr_request_us = now;
          }
          if (gate.dropped == 1) d = adaptive_on_backlog(c->adaptive, now);
        }
        apply_adaptive(c, track, d);
        if (gate.dropped == 1 || request) {
          my_zlog_warn(
              "libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; dropped=%u whole "
              "encoded frame(s) before packetising%s",
              packets, queued, backlog, gate.dropped, request ? " and request IDR" : "");
        }
        continue;
      }
    }

    std::uint32_t ts = 0;
    {
      std::lock_guard<std::mutex> guard(c->state_lock);
      ts = rtp_clock_stamp(c->rtp, frame.pts_ns);
    }
    c->stages->handed(ts, frame.times, now_us());
    if (send_frame(c, track, frame, ts)) {
      now = now_us();
      bool first = false;
      {
        std::lock_guard<std::mutex> guard(c->state_lock);
        if (!c->first_frame_sent) c->first_frame_sent = first = true;
        rtp_clock_sent(c->rtp, ts);
        if (frame.is_key) {
          c->idr_pending = false;
          c->last_keyframe_us = now;
        }
        c->sent_meter.add(now, frame.data.size());
        if (adaptive) {
          adaptive_on_sent(c->adaptive, frame.data.size());
          if (frame.is_key) {
            frame_gate_key_sent(gate);
            adaptive_on_key_sent(c->adaptive, frame.data.size(), now);
          }
        }
      }
      if (first) {
        my_zlog_info("libdatachannel: first frame sent (%zu bytes), pacing flush armed",
                     frame.data.size());
      }
      ++frames;
      bytes += frame.data.size();
      failures = 0;
      continue;
    }
    ++failures;
    my_zlog_warn("libdatachannel: rtcSendMessage failed (%u)", failures);
    if (failures >= kSendFailuresBeforeGiveUp) {
      my_zlog_error("libdatachannel: send failed %u times, waiting for track reopen", failures);
      failures = 0;
      {
        std::lock_guard<std::mutex> guard(c->state_lock);
        c->first_frame_sent = false;
        c->video_open = false;
        c->idr_pending = true;
      }
      c->state_cond.notify_all();
      continue;
    }
    if (!pause_unless_stopped(c, failures < 10 ? static_cast<int>(failures) * 20 : 200)) return;
  }
}

// ---- answer -----------------------------------------------------------------------------

// The answer as the media library writes it offers no bandwidth feedback:
// the phone sends REMB only when the answer names goog-remb and the video
// carries abs-send-time (with the phone's extension id).
std::string add_bandwidth_feedback(std::string sdp, int pt, int abs_send_time_id) {
  const auto section = sdp.find("m=video ");
  if (section == std::string::npos || pt < 0) return sdp;
  auto end = sdp.find("\nm=", section);
  if (end == std::string::npos) end = sdp.size();
  const std::string rtpmap = "a=rtpmap:" + std::to_string(pt) + " ";
  const auto at = sdp.find(rtpmap, section);
  if (at == std::string::npos || at > end) return sdp;
  const auto eol = sdp.find('\n', at);
  const std::size_t insert_at = eol == std::string::npos ? sdp.size() : eol + 1;
  const std::string body = sdp.substr(section, end - section);
  std::string lines;
  if (body.find(" goog-remb") == std::string::npos) {
    lines += "a=rtcp-fb:" + std::to_string(pt) + " goog-remb\r\n";
  }
  if (abs_send_time_id > 0 && body.find(kAbsSendTimeUri) == std::string::npos) {
    lines += "a=extmap:" + std::to_string(abs_send_time_id) + " " + kAbsSendTimeUri + "\r\n";
  }
  sdp.insert(insert_at, lines);
  return sdp;
}

// Sends the current peer's answer, then the candidates gathered so far,
// unless it went out already. Kept for later when no member id is known.
void deliver_answer(RtcClient* c) {
  const auto member = app_state_member_id(c->app);
  if (!member) {
    my_zlog_error("libdatachannel: cannot send answer without memberId");
    return;
  }
  std::string sdp;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (c->answer_sent || c->answer_text.empty()) return;
    sdp = c->answer_text;
  }
  JsonObject* msg = json_object_new();
  json_object_set_string_member(msg, "memberId", member->c_str());
  JsonObject* desc = json_object_new();
  json_object_set_string_member(desc, "type", "answer");
  json_object_set_string_member(desc, "sdp", sdp.c_str());
  json_object_set_object_member(msg, "description", desc);
  ws_send_text(c->app, json_text(msg).c_str());
  json_object_unref(msg);
  std::deque<PendingLocalCandidate> queued;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    c->answer_sent = true;
    c->answer_text.clear();
    queued.swap(c->pending_local_candidates);
  }
  for (const auto& cand : queued) ws_send_text(c->app, candidate_message(*member, cand).c_str());
  ws_signaling_service_burst(1);
  my_zlog_info("libdatachannel: SDP answer sent");
}

void send_answer(RtcClient* c, std::string sdp) {
  int pt = -1, ext = 0;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    pt = c->h264_pt;
    ext = c->abs_send_time_id;
  }
  sdp = add_bandwidth_feedback(std::move(sdp), pt, ext);
  const char* sprop = mpp_h264_source_get_sprop(c->source);
  if (sprop != nullptr && sdp.find("sprop-parameter-sets") == std::string::npos) {
    const std::string key = "profile-level-id=42e01f";
    const auto at = sdp.find(key);
    if (at != std::string::npos) {
      sdp.replace(at, key.size(),
                  "profile-level-id=42e01f;sprop-parameter-sets=" + std::string(sprop));
      my_zlog_info("libdatachannel: SDP answer patched with sprop-parameter-sets");
    } else {
      my_zlog_warn("libdatachannel: SDP answer missing profile-level-id, sprop not patched");
    }
  }
  if (sdp.find("a=msid-semantic:") == std::string::npos) {
    const auto m = sdp.find("m=");
    if (m != std::string::npos) {
      sdp.insert(m, "a=msid-semantic: WMS car-stream\r\n");
      my_zlog_info("libdatachannel: SDP answer patched with msid-semantic");
    }
  }
  my_zlog_info("libdatachannel: SDP answer:\n%s", log_excerpt(sdp).c_str());
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    c->answer_text = std::move(sdp);
  }
  deliver_answer(c);
}

// Candidate line as webrtcbin takes it (no "a=" prefix).
std::string bare_candidate(const std::string& line) {
  return line.starts_with("a=") ? line.substr(2) : line;
}

int mline_for(RtcClient* c, const PendingRemoteIce& ice) {
  if (ice.mid) {
    for (std::size_t i = 0; i < c->offer_mids.size(); ++i) {
      if (c->offer_mids[i] == *ice.mid) return static_cast<int>(i);
    }
  }
  return ice.mline.value_or(0);
}

void add_remote(GstElement* webrtc, int mline, const std::string& candidate) {
  g_signal_emit_by_name(webrtc, "add-ice-candidate", static_cast<guint>(mline),
                        bare_candidate(candidate).c_str());
}

void log_offer_dump(const char* sdp) {
  my_zlog_error("libdatachannel: phone offer has no usable H264 video");
  my_zlog_error("libdatachannel: SDP dump BEGIN:\n%s", log_excerpt(sdp).c_str());
}

// The per-peer pipeline: access units -> payloader -> (appsink, pacer,
// appsrc) -> webrtcbin. False when an element is missing.
struct PeerElements {
  GstElement* pc = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* in = nullptr;  // access units
  GstElement* pay = nullptr;
  GstElement* rtp_out = nullptr;  // the payloader's packets, to the pacer
  GstElement* rtp_in = nullptr;   // paced packets, to webrtcbin
};

// Where the phone offers transport-wide congestion feedback: the caps name
// the extension with the phone's id, so the answer keeps it and its
// feedback, and the RTP session records each packet we stamp by it.
void add_transport_cc(GstCaps* caps, int twcc_id) {
  if (twcc_id <= 0) return;
  const std::string field = "extmap-" + std::to_string(twcc_id);
  gst_caps_set_simple(caps, field.c_str(), G_TYPE_STRING, kTransportWideCcUri,
                      "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
}

bool build_peer(const OfferInfo& offer, std::uint32_t ssrc, PeerElements* e) {
  GstElement* pc = gst_pipeline_new("rtc-peer");
  GstElement* in = gst_element_factory_make("appsrc", "h264_in");
  GstElement* pay = gst_element_factory_make("rtph264pay", "pay");
  GstElement* rtp_out = gst_element_factory_make("appsink", "rtp_out");
  GstElement* rtp_in = gst_element_factory_make("appsrc", "rtp_in");
  GstElement* webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (in == nullptr || pay == nullptr || rtp_out == nullptr || rtp_in == nullptr ||
      webrtc == nullptr) {
    for (GstElement* x : {in, pay, rtp_out, rtp_in, webrtc}) {
      if (x != nullptr) gst_object_unref(x);
    }
    gst_object_unref(pc);
    return false;
  }
  // The send thread stamps each access unit with its RTP clock.
  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(in, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", caps,
               "max-buffers", static_cast<guint64>(2), nullptr);
  gst_caps_unref(caps);
  g_object_set(pay, "pt", static_cast<guint>(offer.h264_pt), "ssrc", ssrc, "config-interval", -1,
               "mtu", 1200u, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  g_object_set(rtp_out, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
  GstCaps* rtp_caps =
      gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                          G_TYPE_STRING, "H264", "payload", G_TYPE_INT, offer.h264_pt, "clock-rate",
                          G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  add_transport_cc(rtp_caps, offer.twcc_id);
  // Paced packets carry the time they leave the pacer.
  g_object_set(rtp_in, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps",
               rtp_caps, nullptr);
  gst_caps_unref(rtp_caps);
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  apply_ice_servers(webrtc);
  add_local_addresses(webrtc);
  gst_bin_add_many(GST_BIN(pc), in, pay, rtp_out, rtp_in, webrtc, nullptr);
  gst_element_link_many(in, pay, rtp_out, nullptr);
  *e = PeerElements{pc, webrtc, in, pay, rtp_out, rtp_in};
  return true;
}

// The bundled RTP session of the peer (a reference), for its RTCP feedback.
GObject* peer_rtp_session(GstElement* webrtc, int video_mline) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (rtpbin == nullptr) return nullptr;
  GObject* session = nullptr;
  for (guint id : {0u, static_cast<guint>(std::max(video_mline, 0))}) {
    g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
    if (session != nullptr) break;
  }
  gst_object_unref(rtpbin);
  return session;
}

}  // namespace

// ---- interface ---------------------------------------------------------------------------

int rtc_client_start(WebrtcPushApp* app) {
  if (app == nullptr) return -1;
  record("start", "");
  if (const auto s = stand_in()) {
    if (s->start_result != 0) return -1;
    app->client = new RtcClient();
    app->client->app = app;
    return 0;
  }
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const std::string device = app->video_device.empty() ? "auto" : app->video_device;
  std::string error;
  MppH264Source* source = mpp_h264_source_start(device.c_str(), &error);
  if (source == nullptr) {
    my_zlog_error("libdatachannel: live encoder start failed: %s",
                  error.empty() ? "unknown" : error.c_str());
    return -1;
  }
  auto* c = new RtcClient();
  c->app = app;
  c->source = source;
  app->client = c;
  bitrate_reset(c->rate, now_us());
  c->pull_thread = std::thread(pull_thread_main, c);
  c->send_thread = std::thread(send_thread_main, c);
  mpp_h264_source_set_bitrate(source, kStartBps);
  c->audio = rtc_audio_start(app);
  const std::string speaker = settings_string("audio", "device");
  c->audio_sink = audio_sink_start(speaker.c_str(), nullptr);
  my_zlog_info("libdatachannel: audio sink started device=%s", speaker.c_str());
  rtc_audio_set_sink(c->audio, c->audio_sink);
  c->volume_control = volume_control_start(app->dev.c_str(), c->audio_sink);
  my_zlog_info(
      "libdatachannel: MPP live source started device=%s mpp=%d fps=%d threads=pull+send queue=%u",
      device.c_str(), mpp_h264_source_is_mpp_encoder(source), kVideoFps, kFrameQueueCapacity);
  return 0;
}

int rtc_client_handle_offer(WebrtcPushApp* app, const char* sdp) {
  if (app == nullptr || app->client == nullptr || sdp == nullptr) return -1;
  record("offer", sdp);
  if (const auto s = stand_in()) {
    if (s->offer_result != 0) return -1;
    s_stand_in_peer = true;
    return 0;
  }
  RtcClient* c = app->client;
  const OfferInfo offer = parse_offer(sdp);
  if (offer.h264_pt < 0 || !offer.video_mid || offer.ufrag.empty()) {
    log_offer_dump(sdp);
    return -1;
  }
  bool repeat = false, unanswered = false;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    repeat = c->pc != nullptr && c->remote_ufrag == offer.ufrag;
    unanswered = repeat && !c->answer_sent && !c->answer_text.empty();
  }
  if (repeat) {
    // The running session: the peer stays. Its answer may not have gone
    // out (no member id then): the phone asking again gets it now.
    if (unanswered) {
      my_zlog_info("libdatachannel: repeated offer, sending the answer not sent before");
      deliver_answer(c);
    }
    return 0;
  }
  destroy_peer(c);

  bool known = false;
  const std::string controller_text = settings_string("streaming", "rate_controller");
  const RateControllerKind controller = rate_controller_from_text(controller_text, &known);
  if (!known) {
    my_zlog_warn("libdatachannel: unknown rate_controller '%s', using adaptive",
                 controller_text.c_str());
  }
  my_zlog_info("libdatachannel: rate controller %s", rate_controller_name(controller));

  std::uint32_t ssrc = random_u32();
  if (ssrc == 0) ssrc = 1;
  PeerElements e;
  if (!build_peer(offer, ssrc, &e)) {
    my_zlog_error("libdatachannel: failed to create H264 track/handlers");
    return -1;
  }
  GstElement* pc = e.pc;
  GstElement* webrtc = e.webrtc;
  GstElement* in = e.in;
  // The video track: the payloader's packets through the pacer into webrtcbin.
  const int track = rtc_track_add(rtp_sink_for(e.rtp_in, offer.abs_send_time_id, offer.twcc_id,
                                               &c->video_packets_sent, c->stages, c->seq_skip));
  if (rtcChainPacingHandler(track, pacing_bps_for(kStartBps), kPacingIntervalMs) != 0) {
    rtcDeleteTrack(track);
    gst_object_unref(pc);
    my_zlog_error("libdatachannel: failed to create H264 track/handlers");
    return -1;
  }
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_rtp_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(e.rtp_out), &callbacks, new int(track),
                             [](gpointer p) { delete static_cast<int*>(p); });
  {
    std::lock_guard<std::mutex> guard(c->track_lock);
    c->sending_track = track;
    c->pts_valid = false;
  }
  g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), c);
  g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), c);
  g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(on_incoming_channel), c);
  auto rtx = std::make_shared<RtxGuard>();
  send_path_tap_attach(webrtc,
                       send_path_tap_for(c, webrtc, rtx, ssrc, offer.h264_pt, offer.twcc_id > 0));
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    c->pc = pc;
    c->webrtc = webrtc;
    c->mline_index = offer.video_mline;
    c->video_mid = *offer.video_mid;
    c->remote_ufrag = offer.ufrag;
    c->offer_mids = offer.mids;
    c->video_track = track;
    c->video_ssrc = ssrc;
    c->h264_pt = offer.h264_pt;
    c->abs_send_time_id = offer.abs_send_time_id;
    c->rtx = rtx;
    const std::int64_t now = now_us();
    bitrate_reset(c->rate, now);
    c->controller = controller;
    adaptive_reset(c->adaptive, now);
    if (controller == RateControllerKind::adaptive) c->rate.ceiling_bps = kAdaptiveMaxBps;
    c->sender_reports = SenderReportHistory{};
    c->level = VideoLevelState{};
    c->remb_seen = false;
    c->sent_meter.clear();
    c->idr_pending = true;
    c->idr_request_us = now;
    c->rtp.ts_base_valid = false;
    c->rtp.next_rtp_ts = random_u32();
  }
  gst_element_set_state(pc, GST_STATE_PLAYING);
  mpp_h264_source_set_bitrate(c->source, kStartBps);
  mpp_h264_source_set_level(c->source, 0, 0, 0);
  my_zlog_info("libdatachannel: applying offer mid=%s pt=%d ufrag=%s",
               log_excerpt(*offer.video_mid, kLogExcerptIdBytes).c_str(), offer.h264_pt,
               log_excerpt(offer.ufrag, kLogExcerptIdBytes).c_str());
  auto fail_remote = [&] {
    my_zlog_error("libdatachannel: rtcSetRemoteDescription failed");
    destroy_peer(c);
    return -1;
  };
  if (!set_description(webrtc, "set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER,
                       unify_bundle_credentials(sdp))) {
    return fail_remote();
  }
  // The video track: the payloader into the phone's video m-line, send-only
  // with H.264 at the phone's payload type.
  const std::string pad_name = "sink_" + std::to_string(offer.video_mline);
  GstPad* sink = gst_element_request_pad_simple(webrtc, pad_name.c_str());
  GstPad* paced = gst_element_get_static_pad(e.rtp_in, "src");
  const bool linked = sink != nullptr && gst_pad_link(paced, sink) == GST_PAD_LINK_OK;
  gst_object_unref(paced);
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  for (guint i = 0; transceivers != nullptr && i < transceivers->len; ++i) {
    auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
    guint mline = 0;
    g_object_get(t, "mlineindex", &mline, nullptr);
    if (static_cast<int>(mline) == offer.video_mline) {
      GstCaps* prefs = gst_caps_new_simple(
          "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
          "H264", "payload", G_TYPE_INT, offer.h264_pt, "clock-rate", G_TYPE_INT, 90000,
          "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f",
          "level-asymmetry-allowed", G_TYPE_STRING, "1", "ssrc", G_TYPE_UINT, ssrc, nullptr);
      add_transport_cc(prefs, offer.twcc_id);
      g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                   "codec-preferences", prefs, nullptr);
      gst_caps_unref(prefs);
    } else {
      // Nothing is received here; the audio track below may still send.
      g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
    }
  }
  if (transceivers != nullptr) g_array_unref(transceivers);
  if (sink != nullptr) gst_object_unref(sink);
  if (!linked) {
    destroy_peer(c);
    my_zlog_error("libdatachannel: failed to create H264 track/handlers");
    return -1;
  }
  rtc_audio_add_track(c->audio, pc, webrtc, offer);
  gst_element_set_state(pc, GST_STATE_PLAYING);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc, "create-data-channel", "myDataChannel", nullptr, &channel);
  if (channel == nullptr) {
    my_zlog_warn("libdatachannel: failed to create DataChannel");
  } else {
    attach_channel(channel, c);
    std::lock_guard<std::mutex> guard(c->state_lock);
    c->data_channel = channel;
    my_zlog_info("libdatachannel: DataChannel created label=myDataChannel");
  }
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
  const GstStructure* reply = await(promise);
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply != nullptr)
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(promise);
  if (answer == nullptr) return fail_remote();
  GstPromise* local = gst_promise_new();
  g_signal_emit_by_name(webrtc, "set-local-description", answer, local);
  gst_promise_wait(local);
  gst_promise_unref(local);
  // REMB and PLI come as RTCP feedback through the peer's RTP session.
  if (GObject* session = peer_rtp_session(webrtc, offer.video_mline)) {
    g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(on_feedback_rtcp), c);
    std::lock_guard<std::mutex> guard(c->state_lock);
    c->rtp_session = session;
  } else {
    my_zlog_warn("libdatachannel: no RTP session for REMB/PLI feedback");
  }
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  gst_webrtc_session_description_free(answer);
  watch_phone_rtcp(c, webrtc, offer.mids.size());
  {
    std::lock_guard<std::mutex> guard(c->track_lock);
    c->video_in = in;
  }
  send_answer(c, text != nullptr ? text : "");
  g_free(text);

  // Candidates that came before this offer: ours, or a stale session's.
  std::deque<PendingRemoteIce> queued;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    queued.swap(c->pending_remote_ice);
  }
  for (const auto& ice : queued) {
    std::string current;
    {
      std::lock_guard<std::mutex> guard(c->state_lock);
      current = c->remote_ufrag;
    }
    if (ice.ufrag && !current.empty() && *ice.ufrag != current) {
      my_zlog_info("libdatachannel: discard stale remote ICE candidate ufrag=%s current=%s",
                   log_excerpt(*ice.ufrag, kLogExcerptIdBytes).c_str(),
                   log_excerpt(current, kLogExcerptIdBytes).c_str());
      continue;
    }
    add_remote(webrtc, mline_for(c, ice), ice.candidate);
  }
  return 0;
}

void rtc_client_handle_remote_ice(WebrtcPushApp* app, JsonObject* candidate) {
  if (app == nullptr || app->client == nullptr || candidate == nullptr) return;
  record("ice", json_text(candidate));
  if (stand_in()) return;
  RtcClient* c = app->client;
  auto member_string = [candidate](const char* name) -> std::optional<std::string> {
    JsonNode* n = json_object_get_member(candidate, name);
    if (n == nullptr || !JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_STRING) {
      return std::nullopt;
    }
    return std::string(json_node_get_string(n));
  };
  PendingRemoteIce ice;
  const auto line = member_string("candidate");
  if (!line || line->empty()) return;
  ice.candidate = *line;
  ice.mid = member_string("sdpMid");
  if (JsonNode* n = json_object_get_member(candidate, "sdpMLineIndex");
      n != nullptr && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_INT64) {
    ice.mline = static_cast<int>(json_node_get_int(n));
  }
  if (json_object_has_member(candidate, "usernameFragment")) {
    ice.ufrag = member_string("usernameFragment");
  } else if (json_object_has_member(candidate, "ufrag")) {
    ice.ufrag = member_string("ufrag");
  }
  if (!ice.ufrag) {
    const auto at = line->find(" ufrag ");
    if (at != std::string::npos) {
      const std::string rest = line->substr(at + 7);
      ice.ufrag = rest.substr(0, rest.find(' '));
    }
  }
  GstElement* webrtc = nullptr;
  int mline = 0;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (c->webrtc != nullptr &&
        (c->remote_ufrag.empty() || !ice.ufrag || *ice.ufrag == c->remote_ufrag)) {
      webrtc = GST_ELEMENT(gst_object_ref(c->webrtc));
      mline = mline_for(c, ice);
    } else {
      my_zlog_info("libdatachannel: queued remote ICE candidate for ufrag=%s",
                   ice.ufrag ? log_excerpt(*ice.ufrag, kLogExcerptIdBytes).c_str() : "?");
      if (c->pending_remote_ice.size() >= kPendingRemoteIceLimit) {
        c->pending_remote_ice.pop_front();
        if (c->pending_remote_ice_full.note(clock_mono_ns() / 1000)) {
          my_zlog_warn(
              "libdatachannel: remote ICE candidate queue full (%zu), oldest dropped (%u since "
              "the last warning)",
              kPendingRemoteIceLimit, c->pending_remote_ice_full.count());
        }
      }
      c->pending_remote_ice.push_back(std::move(ice));
      return;
    }
  }
  add_remote(webrtc, mline, ice.candidate);
  gst_object_unref(webrtc);
}

void rtc_client_reset(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return;
  record("reset", "");
  if (stand_in()) {
    s_stand_in_peer = false;
    return;
  }
  destroy_peer(app->client);
  std::lock_guard<std::mutex> guard(app->client->state_lock);
  app->client->pending_remote_ice.clear();
}

int rtc_client_is_active(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return 0;
  if (stand_in()) return s_stand_in_peer ? 1 : 0;
  std::lock_guard<std::mutex> guard(app->client->state_lock);
  return app->client->pc != nullptr ? 1 : 0;
}

int rtc_client_media_open(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return 0;
  if (const auto s = stand_in()) return s_stand_in_peer && s->media_open ? 1 : 0;
  RtcClient* c = app->client;
  std::lock_guard<std::mutex> guard(c->state_lock);
  const bool heard =
      c->rtp_sessions.empty() || clock_mono_ms() - c->heard_ms <= kPhoneHeardWithinMs;
  return c->video_open && heard ? 1 : 0;
}

void rtc_client_set_twcc_sink(WebrtcPushApp* app, TwccFeedbackSink sink) {
  if (app == nullptr || app->client == nullptr) return;
  std::lock_guard<std::mutex> guard(app->client->state_lock);
  app->client->twcc_sink = std::move(sink);
}

void rtc_client_stop(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return;
  record("stop", "");
  RtcClient* c = app->client;
  if (!stand_in()) destroy_peer(c);
  s_stand_in_peer = false;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    c->stop = true;
  }
  {
    std::lock_guard<std::mutex> guard(c->frame_lock);
    c->frame_queue_stop = true;
  }
  c->state_cond.notify_all();
  c->frame_cond.notify_all();
  if (c->pull_thread.joinable()) c->pull_thread.join();
  if (c->send_thread.joinable()) c->send_thread.join();
  rtc_audio_stop(c->audio);
  volume_control_stop(c->volume_control);
  audio_sink_stop(c->audio_sink);
  mpp_h264_source_stop(c->source);
  drop_queued_frames(c);
  app->client = nullptr;
  delete c;
}

std::vector<RtcHandover> rtc_client_handovers() {
  std::lock_guard<std::mutex> guard(s_mu);
  return s_handovers;
}

void rtc_client_handovers_clear() {
  std::lock_guard<std::mutex> guard(s_mu);
  s_handovers.clear();
}

void rtc_client_stand_in_set(std::optional<RtcStandInBehaviour> behaviour) {
  std::lock_guard<std::mutex> guard(s_mu);
  s_stand_in = behaviour;
  s_stand_in_peer = false;
}
