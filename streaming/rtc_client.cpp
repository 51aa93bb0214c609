// The peer session on GStreamer's webrtcbin: one pipeline per phone
// (access units -> RTP payloader -> webrtcbin), built from the phone's offer
// and torn down by the next one. The log texts are those the operators know.
#include "streaming/rtc_client.h"

#define GST_USE_UNSTABLE_API 1
#include <arpa/inet.h>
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
#include <thread>

#include "platform/clock.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "streaming/mpp_h264_source.h"
#include "streaming/ws_signaling.h"

namespace {

constexpr std::uint32_t kStartBps = 1060000;
// A phone that receives our video sends RTCP reports about once a second.
// Heard from within this long, its media path counts as open; longer silent,
// it is gone even though the connection still looks up (nothing here checks
// that the far end still answers).
constexpr std::int64_t kPhoneHeardWithinMs = 5000;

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
  MppH264Source* source = nullptr;
  bool stop = false;
  bool video_open = false;
  bool idr_pending = true;
  bool answer_sent = false;
  std::uint32_t target_bps = kStartBps;
  unsigned frames_dropped = 0;
  // The current peer: its pipeline, webrtcbin and the access-unit input.
  GstElement* pc = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* video_in = nullptr;
  GstWebRTCDataChannel* data_channel = nullptr;
  std::vector<GstWebRTCDataChannel*> closed_channels;  // released with the peer
  std::vector<GObject*> rtp_sessions;                  // watched for the phone's RTCP
  // When the phone was last heard from (RTCP, or the connection coming up).
  std::atomic<std::int64_t> heard_ms{0};
  std::string remote_ufrag;
  std::string video_mid;
  int mline_index = -1;
  std::vector<std::string> offer_mids;  // by m-line index
  std::deque<std::string> pending_local_candidates;
  std::deque<PendingRemoteIce> pending_remote_ice;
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

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

std::string rstrip(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.pop_back();
  return s;
}

bool iequals(const char* a, const char* b) {
  return g_ascii_strcasecmp(a, b) == 0;
}

struct OfferInfo {
  int video_mline = -1;
  bool has_audio = false;
  std::string ufrag;
  std::optional<std::string> video_mid;
  std::optional<std::string> audio_mid;
  int h264_pt = -1;
  int opus_pt = -1;
  std::vector<std::string> mids;  // by m-line index ("" until a mid is seen)
};

OfferInfo parse_offer(const std::string& sdp) {
  OfferInfo info;
  int mline = -1;
  enum { other, video, audio } section = other;
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    const std::size_t nl = sdp.find('\n', pos);
    const std::string line =
        rstrip(sdp.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? sdp.size() + 1 : nl + 1;
    if (starts_with(line, "m=")) {
      ++mline;
      info.mids.emplace_back();
      section = other;
      if (starts_with(line, "m=video ")) {
        section = video;
        info.video_mline = mline;
      } else if (starts_with(line, "m=audio ")) {
        section = audio;
        info.has_audio = true;
      }
      continue;
    }
    if (starts_with(line, "a=ice-ufrag:") && info.ufrag.empty()) {
      info.ufrag = line.substr(12);
    }
    if (starts_with(line, "a=mid:") && mline >= 0) {
      info.mids[static_cast<std::size_t>(mline)] = line.substr(6);
      if (section == video) info.video_mid = line.substr(6);
      if (section == audio) info.audio_mid = line.substr(6);
    }
    if (starts_with(line, "a=rtpmap:")) {
      int pt = -1;
      char name[32] = {0};
      if (section == video && info.h264_pt < 0 &&
          std::sscanf(line.c_str(), "a=rtpmap:%d %31[^/]/90000", &pt, name) == 2 &&
          iequals(name, "H264")) {
        info.h264_pt = pt;
      }
      if (section == audio && info.opus_pt < 0 &&
          std::sscanf(line.c_str(), "a=rtpmap:%d %31[^/]/48000", &pt, name) == 2 &&
          iequals(name, "opus")) {
        info.opus_pt = pt;
      }
    }
  }
  if (!info.video_mid && info.video_mline >= 0) info.video_mid = std::to_string(info.video_mline);
  if (info.has_audio && !info.audio_mid) info.audio_mid = std::to_string(info.video_mline + 1);
  for (std::size_t i = 0; i < info.mids.size(); ++i) {
    if (info.mids[i].empty()) info.mids[i] = std::to_string(i);
  }
  return info;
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
  if (gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp) != GST_SDP_OK) return false;
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, signal, desc, promise);
  bool ok = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  const GstStructure* reply = ok ? gst_promise_get_reply(promise) : nullptr;
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    my_zlog_warn("libdatachannel: %s: %s", signal, error != nullptr ? error->message : "?");
    g_clear_error(&error);
    ok = false;
  }
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  return ok;
}

// ---- ICE servers and local addresses --------------------------------------------------

void apply_ice_servers(GstElement* webrtc) {
  const std::string list = settings_string("streaming", "ice_servers");
  const std::string user = settings_string("streaming", "turn_user");
  const std::string password = settings_string("streaming", "turn_password");
  bool stun_set = false;
  gchar** parts = g_strsplit(list.c_str(), ",", -1);
  for (gchar** p = parts; *p != nullptr; ++p) {
    const std::string url = g_strstrip(*p);
    if (starts_with(url, "stun:") && !stun_set) {
      const std::string host = url.substr(starts_with(url, "stun://") ? 7 : 5);
      g_object_set(webrtc, "stun-server", ("stun://" + host).c_str(), nullptr);
      stun_set = true;
    } else if (starts_with(url, "turn:") || starts_with(url, "turns:")) {
      const bool tls = starts_with(url, "turns:");
      std::string rest = url.substr(tls ? 6 : 5);
      if (starts_with(rest, "//")) rest = rest.substr(2);
      gchar* u = g_uri_escape_string(user.c_str(), nullptr, FALSE);
      gchar* pw = g_uri_escape_string(password.c_str(), nullptr, FALSE);
      const std::string full =
          std::string(tls ? "turns://" : "turn://") + u + ":" + pw + "@" + rest;
      g_free(u);
      g_free(pw);
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", full.c_str(), &ok);
      if (!ok) my_zlog_warn("libdatachannel: TURN server not accepted: %s", rest.c_str());
    }
  }
  g_strfreev(parts);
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

void send_candidate_message(RtcClient* c, const std::string& text) {
  ws_send_text(c->app, text.c_str());
  ws_signaling_service_burst(1);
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
  const auto member = app_state_member_id(c->app);
  if (!member) return;
  JsonObject* msg = json_object_new();
  json_object_set_string_member(msg, "memberId", member->c_str());
  JsonObject* cand = json_object_new();
  json_object_set_string_member(cand, "candidate", candidate);
  json_object_set_int_member(cand, "sdpMLineIndex", index);
  json_object_set_string_member(cand, "sdpMid", mid.c_str());
  json_object_set_object_member(msg, "candidate", cand);
  const std::string text = json_text(msg);
  json_object_unref(msg);
  bool now = false;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (!is_current(c, webrtc)) return;
    now = c->answer_sent;
    if (!now) c->pending_local_candidates.push_back(text);
  }
  if (now) send_candidate_message(c, text);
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
      c->idr_pending = true;
      c->heard_ms = clock_mono_ms();
      opened = true;
    } else if (c->video_open && (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                                 state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)) {
      c->video_open = false;
      closed = true;
    }
  }
  c->state_cond.notify_all();
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) log_selected_ice_path(webrtc);
  if (opened) my_zlog_info("libdatachannel: H264 track open, requesting IDR");
  if (closed) my_zlog_warn("libdatachannel: track closed (video=%d audio=%d)", 1, 0);
}

void on_channel_open(GstWebRTCDataChannel* channel, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  my_zlog_info("libdatachannel: DataChannel open label=%s", label != nullptr ? label : "");
  g_free(label);
  std::uint32_t target = 0;
  bool ours = false;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    ours = c->data_channel == channel;
    target = c->target_bps;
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
      c->closed_channels.push_back(channel);
    }
  }
  my_zlog_info("libdatachannel: DataChannel closed");
}

void on_channel_error(GstWebRTCDataChannel*, GError* error, gpointer) {
  my_zlog_warn("libdatachannel: DataChannel error: %s",
               error != nullptr && error->message != nullptr ? error->message : "");
}

void on_channel_message(GstWebRTCDataChannel*, gchar* text, gpointer) {
  if (text != nullptr)
    my_zlog_info("libdatachannel: DataChannel message bytes=%zu", std::strlen(text));
}

void attach_channel(GstWebRTCDataChannel* channel, RtcClient* c) {
  g_signal_connect(channel, "on-open", G_CALLBACK(on_channel_open), c);
  g_signal_connect(channel, "on-close", G_CALLBACK(on_channel_close), c);
  g_signal_connect(channel, "on-error", G_CALLBACK(on_channel_error), c);
  g_signal_connect(channel, "on-message-string", G_CALLBACK(on_channel_message), c);
}

void on_incoming_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  my_zlog_info("libdatachannel: incoming DataChannel label=%s", label != nullptr ? label : "");
  g_free(label);
  attach_channel(channel, static_cast<RtcClient*>(data));
}

// Any RTCP from the phone: it is still there. RTP session thread.
void on_receiving_rtcp(GObject*, GstBuffer*, gpointer data) {
  static_cast<RtcClient*>(data)->heard_ms = clock_mono_ms();
}

// Watches the peer's RTP sessions (one under bundle) for the phone's RTCP.
void watch_phone_rtcp(RtcClient* c, GstElement* webrtc, std::size_t mlines) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  std::vector<GObject*> sessions;
  for (guint id = 0; rtpbin != nullptr && id < mlines; ++id) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
    if (session == nullptr) continue;
    g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), c);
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
  std::vector<GObject*> rtp_sessions;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    pc = c->pc;
    webrtc = c->webrtc;
    channel = c->data_channel;
    c->pc = c->webrtc = nullptr;
    c->data_channel = nullptr;
    closed_channels.swap(c->closed_channels);
    rtp_sessions.swap(c->rtp_sessions);
    c->video_open = false;
    c->idr_pending = true;
    c->answer_sent = false;
    c->pending_local_candidates.clear();
    c->remote_ufrag.clear();
    c->video_mid.clear();
    c->offer_mids.clear();
  }
  c->state_cond.notify_all();
  std::lock_guard<std::mutex> guard(c->track_lock);
  if (webrtc != nullptr) g_signal_handlers_disconnect_by_data(webrtc, c);
  for (GObject* session : rtp_sessions) {
    g_signal_handlers_disconnect_by_data(session, c);
    g_object_unref(session);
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
  c->video_in = nullptr;
}

// ---- the minimal media path: access units to the open video track ---------------------

void pull_loop(RtcClient* c) {
  pthread_setname_np(pthread_self(), "rtc-h264-pull");
  int timeouts = 0;
  for (;;) {
    bool want_idr = false;
    {
      std::unique_lock<std::mutex> lock(c->state_lock);
      c->state_cond.wait(lock, [c] { return c->stop || c->video_open; });
      if (c->stop) return;
      want_idr = c->idr_pending;
      c->idr_pending = false;
    }
    if (want_idr) mpp_h264_source_request_keyframe(c->source);
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int is_key = 0;
    std::int64_t pts = 0;
    if (mpp_h264_source_pull(c->source, 0, &data, &size, &is_key, &pts, 200) != 1) {
      if (++timeouts >= 20) {
        timeouts = 0;
        mpp_h264_source_recover(c->source);
      }
      continue;
    }
    timeouts = 0;
    std::lock_guard<std::mutex> guard(c->track_lock);
    if (c->video_in == nullptr) continue;
    GstBuffer* buf = gst_buffer_new_memdup(data, size);
    if (is_key == 0) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(GST_APP_SRC(c->video_in), buf);
  }
}

// ---- answer -----------------------------------------------------------------------------

void send_answer(RtcClient* c, std::string sdp) {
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
  my_zlog_info("libdatachannel: SDP answer:\n%s", sdp.c_str());
  const auto member = app_state_member_id(c->app);
  if (!member) {
    my_zlog_error("libdatachannel: cannot send answer without memberId");
    return;
  }
  JsonObject* msg = json_object_new();
  json_object_set_string_member(msg, "memberId", member->c_str());
  JsonObject* desc = json_object_new();
  json_object_set_string_member(desc, "type", "answer");
  json_object_set_string_member(desc, "sdp", sdp.c_str());
  json_object_set_object_member(msg, "description", desc);
  ws_send_text(c->app, json_text(msg).c_str());
  json_object_unref(msg);
  std::deque<std::string> queued;
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    c->answer_sent = true;
    queued.swap(c->pending_local_candidates);
  }
  for (const auto& text : queued) ws_send_text(c->app, text.c_str());
  ws_signaling_service_burst(1);
  my_zlog_info("libdatachannel: SDP answer sent");
}

// Candidate line as webrtcbin takes it (no "a=" prefix).
std::string bare_candidate(const std::string& line) {
  return starts_with(line, "a=") ? line.substr(2) : line;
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

// Some phones (aiortc) give every bundled m-line ICE credentials of its own,
// though only the first transport is used once the answer bundles: the
// media library refuses such an offer, so the first credentials go to all.
std::string unify_bundle_credentials(const std::string& sdp) {
  if (sdp.find("a=group:BUNDLE") == std::string::npos) return sdp;
  std::string ufrag, pwd, out;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t nl = sdp.find('\n', pos);
    nl = nl == std::string::npos ? sdp.size() : nl + 1;
    std::string line = sdp.substr(pos, nl - pos);
    pos = nl;
    const std::string bare = rstrip(line);
    const std::string ending = line.substr(bare.size());
    if (starts_with(bare, "a=ice-ufrag:")) {
      if (ufrag.empty()) ufrag = bare;
      line = ufrag + ending;
    } else if (starts_with(bare, "a=ice-pwd:")) {
      if (pwd.empty()) pwd = bare;
      line = pwd + ending;
    }
    out += line;
  }
  return out;
}

void log_offer_dump(const char* sdp) {
  my_zlog_error("libdatachannel: phone offer has no usable H264 video");
  my_zlog_error("libdatachannel: SDP dump BEGIN:\n%s", sdp);
}

// Builds the per-peer pipeline; false when an element is missing.
bool build_peer(const OfferInfo& offer, GstElement** pc_out, GstElement** webrtc_out,
                GstElement** in_out, GstElement** pay_out) {
  GstElement* pc = gst_pipeline_new("rtc-peer");
  GstElement* in = gst_element_factory_make("appsrc", "h264_in");
  GstElement* pay = gst_element_factory_make("rtph264pay", "pay");
  GstElement* webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (in == nullptr || pay == nullptr || webrtc == nullptr) {
    for (GstElement* e : {in, pay, webrtc}) {
      if (e != nullptr) gst_object_unref(e);
    }
    gst_object_unref(pc);
    return false;
  }
  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(in, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", caps,
               "max-buffers", static_cast<guint64>(2), nullptr);
  gst_caps_unref(caps);
  std::uint32_t ssrc = random_u32();
  if (ssrc == 0) ssrc = 1;
  g_object_set(pay, "pt", static_cast<guint>(offer.h264_pt), "ssrc", ssrc, "config-interval", -1,
               "mtu", 1200u, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  apply_ice_servers(webrtc);
  add_local_addresses(webrtc);
  gst_bin_add_many(GST_BIN(pc), in, pay, webrtc, nullptr);
  gst_element_link(in, pay);
  *pc_out = pc;
  *webrtc_out = webrtc;
  *in_out = in;
  *pay_out = pay;
  return true;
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
  c->pull_thread = std::thread(pull_loop, c);
  mpp_h264_source_set_bitrate(source, kStartBps);
  my_zlog_info(
      "libdatachannel: MPP live source started device=%s mpp=%d fps=%d threads=pull+send queue=%u",
      device.c_str(), mpp_h264_source_is_mpp_encoder(source), 24, 1u);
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
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    if (c->pc != nullptr && c->remote_ufrag == offer.ufrag) return 0;
  }
  destroy_peer(c);

  GstElement *pc = nullptr, *webrtc = nullptr, *in = nullptr, *pay = nullptr;
  if (!build_peer(offer, &pc, &webrtc, &in, &pay)) {
    my_zlog_error("libdatachannel: failed to create H264 track/handlers");
    return -1;
  }
  g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), c);
  g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), c);
  g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(on_incoming_channel), c);
  {
    std::lock_guard<std::mutex> guard(c->state_lock);
    c->pc = pc;
    c->webrtc = webrtc;
    c->mline_index = offer.video_mline;
    c->video_mid = *offer.video_mid;
    c->remote_ufrag = offer.ufrag;
    c->offer_mids = offer.mids;
    c->target_bps = kStartBps;
    c->idr_pending = true;
  }
  gst_element_set_state(pc, GST_STATE_PLAYING);
  mpp_h264_source_set_bitrate(c->source, kStartBps);
  my_zlog_info("libdatachannel: applying offer mid=%s pt=%d ufrag=%s", offer.video_mid->c_str(),
               offer.h264_pt, offer.ufrag.c_str());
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
  GstPad* pay_src = gst_element_get_static_pad(pay, "src");
  guint ssrc = 0;
  g_object_get(pay, "ssrc", &ssrc, nullptr);
  const bool linked = sink != nullptr && gst_pad_link(pay_src, sink) == GST_PAD_LINK_OK;
  gst_object_unref(pay_src);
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
      g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                   "codec-preferences", prefs, nullptr);
      gst_caps_unref(prefs);
    } else {
      // No microphone or speaker here: nothing is received or sent there.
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
                   ice.ufrag->c_str(), current.c_str());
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
                   ice.ufrag ? ice.ufrag->c_str() : "?");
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
  c->state_cond.notify_all();
  if (c->pull_thread.joinable()) c->pull_thread.join();
  mpp_h264_source_stop(c->source);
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
