// The peer session's negotiation, on the push main loop and webrtcbin's
// signalling threads: the per-peer pipeline, the offer and the answer, ICE
// candidates both ways, the data channel, the connection state, teardown.
#include "streaming/rtc_session.h"

#include <arpa/inet.h>
#include <gst/sdp/sdp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "platform/clock.h"
#include "platform/gobject_ptr.h"
#include "platform/gst_ptr.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "runtime/text_format.h"
#include "runtime/video_link.h"
#include "streaming/json_glib_ptr.h"
#include "streaming/mpp_h264_source.h"
#include "streaming/rtc_audio.h"
#include "streaming/webrtc_ptr.h"
#include "streaming/ws_signaling.h"

namespace rtc {

// ---- helpers ----------------------------------------------------------------------------

std::string json_text(JsonObject* obj) {
  // The text is a separate allocation, so it outlives the node freed at the end of the inner
  // scope. The node holds its own reference to obj, so the caller keeps the one it had. FALSE asks
  // for compact output without line breaks.
  g_char_ptr text;
  {
    const json_node_ptr node(json_node_alloc());
    json_node_init_object(node.get(), obj);
    text.reset(json_to_string(node.get(), FALSE));
  }
  return text != nullptr ? text.get() : "";
}

// One generator serves all threads. Each draw changes its state, hence the lock; the static seed
// is taken once, at the first call. The full 32-bit range can come out, zero included.
std::uint32_t random_u32() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard<std::mutex> guard(mu);
  return static_cast<std::uint32_t>(rng());
}

// Waits for a webrtcbin promise; the reply structure (owned by the promise).
const GstStructure* await(GstPromise* promise) {
  // Blocks the calling thread, so it must not run on the thread that has to give the reply. Null
  // covers an interrupted or expired promise, a reply with an "error" field, and a reply without
  // any structure. The pointer is good only while the caller holds the promise.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) return nullptr;
  return reply;
}

// Applies a description through the webrtcbin action named by signal and waits for the outcome, so
// the caller may go on to the next negotiation step once this returns true. False means unparsable
// text, a promise that was not replied to, or a reply that carries an error.
bool set_description(GstElement* webrtc, const char* signal, GstWebRTCSDPType type,
                     const std::string& sdp_text) {
  // The message is made before the text is parsed: a failed parse leaves
  // it to us too.
  gst_sdp_message_ptr sdp;
  if (gst_sdp_message_new_from_text(sdp_text.c_str(), out_arg(sdp)) != GST_SDP_OK) return false;
  // The description takes over the parsed message, so the message pointer must let go of it here
  // or it would be freed twice.
  const gst_webrtc_description_ptr desc(gst_webrtc_session_description_new(type, sdp.release()));
  const gst_promise_ptr promise(gst_promise_new());
  g_signal_emit_by_name(webrtc, signal, desc.get(), promise.get());
  // A reply without a structure counts as success: these actions have nothing to return when they
  // work. Only an "error" field turns ok back to false.
  bool ok = gst_promise_wait(promise.get()) == GST_PROMISE_RESULT_REPLIED;
  const GstStructure* reply = ok ? gst_promise_get_reply(promise.get()) : nullptr;
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    // gst_structure_get hands out a copy of the boxed error, which is ours to free; the reply
    // itself stays with the promise.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    const g_error_ptr error(raw);
    my_zlog_warn(
        "libdatachannel: %s: %s", signal,
        log_excerpt(error != nullptr && error->message != nullptr ? error->message : "?").c_str());
    ok = false;
  }
  return ok;
}

namespace {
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
  // Static, so a server is reported once per process and not again for each new peer.
  static std::mutex unused_mu;
  static std::set<std::string> unused_logged;
  bool stun_set = false;
  int turn_added = 0;
  // An empty setting splits into an empty list, so the loop does not run and the peer gets no
  // server. Entries with a prefix other than stun:, turn: or turns: are passed over.
  const g_strv_ptr parts(g_strsplit(list.c_str(), ",", -1));
  for (gchar** p = parts.get(); *p != nullptr; ++p) {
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
      // Cuts the scheme, then optional slashes, then splits at the first '@'. "turn:u:p@host:3478"
      // gives credentials "u:p" and where "host:3478"; "turns:host:5349" has no '@', so where is
      // the whole rest and the settings supply the credentials.
      std::string rest = url.substr(tls ? 6 : 5);
      if (rest.starts_with("//")) rest = rest.substr(2);
      const auto at = rest.find('@');
      const std::string where = at == std::string::npos ? rest : rest.substr(at + 1);
      std::string credentials;
      if (at != std::string::npos) {
        credentials = rest.substr(0, at);
      } else {
        // The settings hold plain text, but a ':' or '@' inside a name or password would shift the
        // split of the URL, so both are percent-encoded: "a@b" becomes "a%40b". Credentials
        // written in the address itself are taken as they stand and must already be encoded.
        const g_char_ptr u(g_uri_escape_string(user.c_str(), nullptr, FALSE));
        const g_char_ptr pw(g_uri_escape_string(password.c_str(), nullptr, FALSE));
        credentials = std::string(u.get()) + ":" + pw.get();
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
  // Read after the servers, since the warning needs turn_added. Empty and "all" leave webrtcbin's
  // default; an unknown word is logged and has the same effect.
  const std::string policy = settings_string("streaming", "ice_transport_policy");
  if (policy == "relay") {
    gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");
    // Relayed candidates come from TURN servers, so with this policy and none accepted the peer
    // has no candidate to offer. The peer is still built.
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
  GstWebRTCICE* raw = nullptr;
  // g_object_get returns a new reference to the agent, which the pointer below releases.
  g_object_get(webrtc, "ice-agent", &raw, nullptr);
  const gst_object_ptr<GstWebRTCICE> ice(raw);
  if (ice == nullptr) return;
  // Looked up first because setting a property the agent's class lacks makes GObject log a
  // warning. Where it exists, TCP candidates are switched off.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "ice-tcp") != nullptr) {
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // Interfaces without an address have a null ifa_addr. Only IPv4 addresses are handed to the
      // agent, and the cast to sockaddr_in below relies on this check.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {0};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice.get(), "add-local-ip-address", text, &ok);
    }
    freeifaddrs(list);
  }
}

// ---- callbacks (webrtcbin threads) ----------------------------------------------------

std::string candidate_message(const std::string& member, const PendingLocalCandidate& cand) {
  // Builds {"memberId": ..., "candidate": {"candidate": ..., "sdpMLineIndex": ..., "sdpMid":
  // ...}}. The outer "candidate" is an object, the inner one the candidate line. on_ice_candidate
  // and deliver_answer both use it, so early and late candidates look the same to the phone.
  const json_object_ptr msg(json_object_new());
  json_object_set_string_member(msg.get(), "memberId", member.c_str());
  JsonObject* obj = json_object_new();
  json_object_set_string_member(obj, "candidate", cand.candidate.c_str());
  json_object_set_int_member(obj, "sdpMLineIndex", cand.mline_index);
  json_object_set_string_member(obj, "sdpMid", cand.mid.c_str());
  json_object_set_object_member(msg.get(), "candidate", obj);  // takes obj
  return json_text(msg.get());
}

void on_ice_candidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  // webrtcbin can report the end of gathering as an empty candidate; that is not passed on.
  if (candidate == nullptr || candidate[0] == '\0') return;
  std::string mid;
  int index = 0;
  {
    std::lock_guard<std::mutex> guard(c->session.lock);
    // A signal of a peer that has been replaced may still arrive. It must not read the new peer's
    // mids or send its candidate under them.
    if (!is_current(c, webrtc)) return;
    // The mid comes from the offer by media line, with "0" when the line is beyond those known.
    // The index sent with it is the session's mline_index, not mline.
    mid = mline < c->session.offer_mids.size() ? c->session.offer_mids[mline] : "0";
    index = c->session.mline_index;
  }
  my_zlog_info("libdatachannel: local candidate mid=%s: %s", mid.c_str(), candidate);
  PendingLocalCandidate cand{candidate, mid, index};
  {
    // Until the answer is sent, kept with it (also while no member id is
    // known: the answer may still go out later).
    std::lock_guard<std::mutex> guard(c->session.lock);
    // The lock was free while logging, so the peer may have changed since the first check.
    if (!is_current(c, webrtc)) return;
    // Decided under the lock deliver_answer holds when it sets answer_sent and takes the queue. A
    // candidate therefore either is in the queue before it is taken or sees the flag and is sent
    // below; none falls between.
    if (!c->session.answer_sent) {
      c->session.pending_local_candidates.push_back(std::move(cand));
      return;
    }
  }
  const auto member = app_state_member_id(c->app);
  if (!member) return;
  ws_send_text(c->app, candidate_message(*member, cand).c_str());
  ws_signaling_service_burst(1);
}

bool audio_open(RtcAudio* a) {
  // A null audio counts as closed, so callers need no check of their own.
  if (a == nullptr) return false;
  std::lock_guard<std::mutex> guard(a->state_lock);
  return a->open;
}

// What is open once a peer's media closed.
void log_track_closed(RtcClient* c) {
  // Reads both states afresh, so callers mark the media closed first. It takes media.lock and the
  // audio's state_lock, so it must be called with neither held: a std::mutex cannot be locked
  // twice by one thread.
  bool video = false;
  {
    std::lock_guard<std::mutex> guard(c->media.lock);
    video = c->media.video_open;
  }
  my_zlog_warn("libdatachannel: track closed (video=%d audio=%d)", video ? 1 : 0,
               audio_open(c->audio) ? 1 : 0);
}

const char* state_name(int state) {
  // The order is that of GstWebRTCPeerConnectionState, whose value is the index: 2 is "connected",
  // 4 is "failed". Other values give "unknown" and do not read past the table.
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

// The statistics are one structure whose fields are structures named by their id, so a candidate
// is found by using its id as a field name. A null or unknown id, or a candidate without an
// address, leaves both texts at "?".
PathEnd path_end(const GstStructure* stats, const gchar* id) {
  PathEnd end;
  GstStructure* raw = nullptr;
  if (id == nullptr || !gst_structure_get(stats, id, GST_TYPE_STRUCTURE, &raw, nullptr)) {
    return end;
  }
  // The nested structure was copied out by gst_structure_get, so it is freed here; the strings
  // read from it below are copied into end before that.
  const gst_structure_ptr cand(raw);
  const gchar* address = gst_structure_get_string(cand.get(), "address");
  guint port = 0;
  gst_structure_get_uint(cand.get(), "port", &port);
  const gchar* type = gst_structure_get_string(cand.get(), "candidate-type");
  const gchar* proto = gst_structure_get_string(cand.get(), "protocol");
  if (address != nullptr) {
    end.socket = std::string(address) + ":" + std::to_string(port);
    end.candidate = std::string(proto != nullptr ? proto : "?") + " " + end.socket + " typ " +
                    (type != nullptr ? type : "?");
  }
  return end;
}

// The selected ICE pair, from the statistics the peer hands over once asked
// (on its own thread: a reply is never waited for there).
void on_path_stats(GstPromise* promise, gpointer) {
  // Takes over the reference made in log_selected_ice_path, so the promise is released on each
  // return path. The wait below does not block, as this function runs once the promise has changed
  // state.
  const gst_promise_ptr owned(promise);
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
  const GstStructure* stats = gst_promise_get_reply(promise);
  std::optional<std::string> pair_id;
  // The id of the selected pair sits in one of the nested structures, whose name is not known
  // beforehand, so the fields are searched until one has it. Null stats skip the loop and leave
  // pair_id empty, which also keeps the lookup below from touching them.
  for (int i = 0; stats != nullptr && i < gst_structure_n_fields(stats) && !pair_id; ++i) {
    const GValue* v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
    if (v == nullptr || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const gchar* id =
        gst_structure_get_string(gst_value_get_structure(v), "selected-candidate-pair-id");
    if (id != nullptr) pair_id = id;
  }
  GstStructure* raw = nullptr;
  if (!pair_id || !gst_structure_get(stats, pair_id->c_str(), GST_TYPE_STRUCTURE, &raw, nullptr)) {
    my_zlog_warn("libdatachannel: connected but selected ICE pair unavailable (%d)", -1);
    return;
  }
  const gst_structure_ptr pair(raw);
  const PathEnd local = path_end(stats, gst_structure_get_string(pair.get(), "local-candidate-id"));
  const PathEnd remote =
      path_end(stats, gst_structure_get_string(pair.get(), "remote-candidate-id"));
  my_zlog_info("libdatachannel: ICE selected local=[%s] remote=[%s] socket=%s -> %s",
               local.candidate.c_str(), remote.candidate.c_str(), local.socket.c_str(),
               remote.socket.c_str());
}

void log_selected_ice_path(GstElement* webrtc) {
  // Runs on a webrtcbin thread, where waiting for the reply could block the thread that has to
  // produce it; hence the change function. The null pad asks for the statistics of the whole peer.
  GstPromise* promise = gst_promise_new_with_change_func(on_path_stats, nullptr, nullptr);
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  // The notification carries no value. This reads the state as it is now, which may already be
  // later than the one that caused the call.
  g_object_get(webrtc, "connection-state", &state, nullptr);
  const int s = static_cast<int>(state);
  my_zlog_info("libdatachannel: peer state=%s", state_name(s));
  bool opened = false, closed = false;
  {
    // The order session, media, feedback is the one destroy_peer uses. Other code that takes two
    // of these locks must keep to it, or two threads can each wait for the other.
    std::lock_guard<std::mutex> session_guard(c->session.lock);
    std::lock_guard<std::mutex> media_guard(c->media.lock);
    std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
    if (!is_current(c, webrtc)) return;
    // Only the first connect opens the media. "disconnected" matches neither branch, because ICE
    // may recover from it; a peer that goes from disconnected back to connected keeps its open
    // track and its liveness record.
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !c->media.video_open) {
      // DTLS is up: the video track carries media from here.
      c->media.video_open = true;
      c->media.first_frame_sent = false;
      c->media.last_keyframe_us = 0;
      c->media.rtp.ts_base_valid = false;
      // A key frame request that is already waiting keeps its time. destroy_peer leaves
      // idr_pending set, so a later peer usually finds one here. The time is in microseconds.
      if (!c->media.idr_pending) {
        c->media.idr_pending = true;
        c->media.idr_request_us = clock_mono_ns() / 1000;
      }
      c->feedback.heard_ms = clock_mono_ms();
      video_liveness_start(c->feedback.liveness, clock_mono_ms());
      // Must be set before publish_liveness_locked, which returns at once while it is off. Setting
      // the verdict to live beforehand keeps a new peer from being logged as one that gets video
      // again.
      c->feedback.liveness_on = true;
      c->feedback.verdict = VideoVerdict::live;
      publish_liveness_locked(c, clock_mono_ms());
      opened = true;
    } else if (c->media.video_open && (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                                       state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)) {
      // Reached only from an open track, so "failed" followed by "closed" is handled and logged
      // once.
      c->media.video_open = false;
      c->media.first_frame_sent = false;
      c->media.last_keyframe_us = 0;
      c->feedback.liveness_on = false;
      video_link_publish(video_link_state::none);
      closed = true;
    }
  }
  // From here the three guards are released. That is needed because log_track_closed takes
  // media.lock again. Frames queued before the change are dropped in both directions, so a newly
  // opened track does not begin with old video.
  if (opened || closed) drop_queued_frames(c);
  if (opened) rtc_audio_track_open(c->audio);
  if (closed) rtc_audio_track_closed(c->audio);
  c->media.cond.notify_all();
  // Also asked for when a peer comes back to connected, since ICE may have chosen another pair.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) log_selected_ice_path(webrtc);
  if (opened) my_zlog_info("libdatachannel: H264 track open, requesting IDR");
  if (closed) log_track_closed(c);
}

std::string channel_label(GstWebRTCDataChannel* channel) {
  gchar* raw = nullptr;
  // The label is a copy owned by us; a channel without one gives an empty text.
  g_object_get(channel, "label", &raw, nullptr);
  const g_char_ptr label(raw);
  return label != nullptr ? label.get() : "";
}

void on_channel_open(GstWebRTCDataChannel* channel, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  my_zlog_info("libdatachannel: DataChannel open label=%s",
               log_excerpt(channel_label(channel), kLogExcerptIdBytes).c_str());
  std::uint32_t target = 0;
  bool ours = false;
  {
    std::lock_guard<std::mutex> session_guard(c->session.lock);
    std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
    // Channels the phone opens get the same handlers, but only the session's own channel is marked
    // open and told the bitrate.
    ours = c->session.data_channel.get() == channel;
    if (ours) c->session.data_channel_open = true;
    target = c->feedback.rate.target_bps;
  }
  if (!ours) return;
  // The current target in Mbit/s with two decimals, so 2500000 bit/s goes out as "2.50". It is
  // sent after both locks are released, as the other channel handlers take session.lock
  // themselves.
  const std::string text = text_format("%.2f", target / 1000000.0);
  g_signal_emit_by_name(channel, "send-string", text.c_str());
}

void on_channel_close(GstWebRTCDataChannel* channel, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  {
    std::lock_guard<std::mutex> guard(c->session.lock);
    // Moving the channel out leaves data_channel null, so a repeated close no longer matches. The
    // close of any other channel is just logged.
    if (c->session.data_channel.get() == channel) {
      // Nothing more goes out on it; it is released with the peer, since
      // it is still being emitted from here.
      c->session.data_channel_open = false;
      c->session.closed_channels.push_back(std::move(c->session.data_channel));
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
  // Text is passed with -1 in place of a length, binary data with its real size; the receiver can
  // tell the two kinds apart by that.
  on_data_channel_message(-1, reinterpret_cast<const std::uint8_t*>(text), -1,
                          static_cast<RtcClient*>(data)->audio);
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const auto* message =
      static_cast<const std::uint8_t*>(bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
  // An empty GBytes may have a null data pointer. The message is still delivered, with size 0 and
  // a pointer that is not null.
  static const std::uint8_t kEmpty = 0;
  on_data_channel_message(-1, message != nullptr ? message : &kEmpty, static_cast<int>(size),
                          static_cast<RtcClient*>(data)->audio);
}

}  // namespace
void attach_channel(GstWebRTCDataChannel* channel, RtcClient* c) {
  // The handlers get c as a bare pointer without a reference, so c has to outlive their
  // connection. Teardown finds them again by that same pointer.
  g_signal_connect(channel, "on-open", G_CALLBACK(on_channel_open), c);
  g_signal_connect(channel, "on-close", G_CALLBACK(on_channel_close), c);
  g_signal_connect(channel, "on-error", G_CALLBACK(on_channel_error), c);
  g_signal_connect(channel, "on-message-string", G_CALLBACK(on_channel_message), c);
  g_signal_connect(channel, "on-message-data", G_CALLBACK(on_channel_data), c);
}

namespace {
void on_incoming_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  my_zlog_info("libdatachannel: incoming DataChannel label=%s",
               log_excerpt(channel_label(channel), kLogExcerptIdBytes).c_str());
  // The channel is not made the session's data_channel here, so on_channel_open sends no bitrate
  // on it, while its messages still go to the audio side.
  attach_channel(channel, static_cast<RtcClient*>(data));
}

}  // namespace

void connect_peer_signals(RtcClient* c, GstElement* webrtc) {
  // All three handlers carry c as their data, which lets destroy_peer remove them in one call.
  // They run on webrtcbin's threads and so check is_current under session.lock before they change
  // anything.
  g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), c);
  g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), c);
  g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(on_incoming_channel), c);
}

// ---- teardown ---------------------------------------------------------------------------

void destroy_peer(RtcClient* c) {
  // Teardown goes in phases: take everything out of the session under the locks, stop sending,
  // disconnect the handlers, close the channel, stop the pipeline. The owning pointers are moved
  // into locals so that the releases happen with no lock held. Without a peer the locals are null
  // and those steps are skipped, so a repeated call does no harm.
  gst_element_ptr pc;
  GstElement* webrtc = nullptr;
  g_object_ptr<GstWebRTCDataChannel> channel;
  std::vector<g_object_ptr<GstWebRTCDataChannel>> closed_channels;
  g_object_ptr<GObject> session;
  std::vector<g_object_ptr<GObject>> rtp_sessions;
  bool media_was_open = false;
  {
    // The whole state is reset in one hold of the three locks, so a callback that takes them sees
    // either the old peer or none, not a mixture.
    std::lock_guard<std::mutex> session_guard(c->session.lock);
    std::lock_guard<std::mutex> media_guard(c->media.lock);
    std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
    // Read before it is cleared below: it decides whether the closing of the track is logged.
    media_was_open = c->media.video_open;
    pc = std::move(c->session.pc);
    // A borrowed pointer: the pipeline in pc owns the element, so it stays usable until pc is
    // reset at the end.
    webrtc = c->session.webrtc;
    channel = std::move(c->session.data_channel);
    session = std::move(c->session.rtp_session);
    c->session.webrtc = nullptr;
    closed_channels.swap(c->session.closed_channels);
    c->session.data_channel_open = false;
    c->media.video_track = -1;
    rtp_sessions.swap(c->session.rtp_sessions);
    c->media.video_open = false;
    c->media.first_frame_sent = false;
    c->media.last_keyframe_us = 0;
    c->feedback.liveness_on = false;
    video_link_publish(video_link_state::none);
    // Zeroed so that the next peer's first feedback message is logged by log_first_twcc again.
    c->feedback.twcc_messages = c->feedback.twcc_packets = c->feedback.twcc_lost = 0;
    // The next peer cannot decode anything before a key frame, so the request is left standing for
    // it.
    c->media.idr_pending = true;
    c->session.answer_sent = false;
    // An answer still waiting for a member id belongs to this peer; cleared, deliver_answer cannot
    // send it for the next one.
    c->session.answer_text.clear();
    c->media.rtp.ts_base_valid = false;
    c->session.pending_local_candidates.clear();
    c->session.remote_ufrag.clear();
    c->session.video_mid.clear();
    c->session.offer_mids.clear();
  }
  drop_queued_frames(c);
  c->media.cond.notify_all();
  {
    // From here nothing is sent into the peer. The pipeline is stopped
    // without sending.lock: stopping waits for its streaming threads, and the
    // one that delivers RTCP feedback may be waiting for it.
    std::lock_guard<std::mutex> guard(c->sending.lock);
    if (c->sending.track >= 0) rtcDeleteTrack(c->sending.track);
    // -1 marks that no track exists, so it is deleted once. video_in is a borrowed pointer into
    // the pipeline and is cleared under sending.lock, before the element goes away.
    c->sending.track = -1;
    c->sending.video_in = nullptr;
  }
  rtc_audio_peer_gone(c->audio);
  // The media of this peer ends here; its state handler is about to go.
  if (media_was_open) log_track_closed(c);
  if (session != nullptr) {
    // Handlers go before the pipeline stops, so its shutdown does not report into c. Disconnecting
    // does not wait for a handler already running; the is_current checks in the signal handlers
    // catch those.
    g_signal_handlers_disconnect_by_data(session.get(), c);
    session.reset();
  }
  if (webrtc != nullptr) g_signal_handlers_disconnect_by_data(webrtc, c);
  for (g_object_ptr<GObject>& watched : rtp_sessions) {
    g_signal_handlers_disconnect_by_data(watched.get(), c);
    watched.reset();
  }
  if (channel != nullptr) {
    // Disconnected before "close" is emitted, otherwise on_channel_close would run for it.
    g_signal_handlers_disconnect_by_data(channel.get(), c);
    g_signal_emit_by_name(channel.get(), "close");
    channel.reset();
  }
  // These closed by themselves earlier, so they get no "close", only the release that
  // on_channel_close put off.
  for (g_object_ptr<GstWebRTCDataChannel>& closed : closed_channels) {
    g_signal_handlers_disconnect_by_data(closed.get(), c);
    closed.reset();
  }
  if (pc != nullptr) {
    // GStreamer requires an element to be in the NULL state before its last reference goes. The
    // change waits for the streaming threads, so no lock may be held here.
    gst_element_set_state(pc.get(), GST_STATE_NULL);
    pc.reset();
  }
}

namespace {
// ---- answer -----------------------------------------------------------------------------

// The answer as the media library writes it offers no bandwidth feedback:
// the phone sends REMB only when the answer names goog-remb and the video
// carries abs-send-time (with the phone's extension id).
std::string add_bandwidth_feedback(std::string sdp, int pt, int abs_send_time_id) {
  // Works on the first video section, which ends at the next "\nm=" or at the end of the text.
  // Without such a section, or with a payload type below 0, the answer is returned unchanged.
  const auto section = sdp.find("m=video ");
  if (section == std::string::npos || pt < 0) return sdp;
  auto end = sdp.find("\nm=", section);
  if (end == std::string::npos) end = sdp.size();
  // The trailing space makes the match exact: payload type 10 would otherwise also match
  // "a=rtpmap:102". A match beyond end belongs to another media section and is not used.
  const std::string rtpmap = "a=rtpmap:" + std::to_string(pt) + " ";
  const auto at = sdp.find(rtpmap, section);
  if (at == std::string::npos || at > end) return sdp;
  const auto eol = sdp.find('\n', at);
  const std::size_t insert_at = eol == std::string::npos ? sdp.size() : eol + 1;
  const std::string body = sdp.substr(section, end - section);
  std::string lines;
  // Lines the section already has are not added twice. With payload type 102 and extension id 3
  // the insertion after the rtpmap line is "a=rtcp-fb:102 goog-remb" and "a=extmap:3" with the
  // URI; an id of 0 means no extension line.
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
}  // namespace
void deliver_answer(RtcClient* c) {
  const auto member = app_state_member_id(c->app);
  if (!member) {
    my_zlog_error("libdatachannel: cannot send answer without memberId");
    return;
  }
  std::string sdp;
  {
    std::lock_guard<std::mutex> guard(c->session.lock);
    // Empty text means there is no answer to send yet, or that it has gone already. The text is
    // copied and left in place until it has been handed to the signaling.
    if (c->session.answer_sent || c->session.answer_text.empty()) return;
    sdp = c->session.answer_text;
  }
  {
    const json_object_ptr msg(json_object_new());
    json_object_set_string_member(msg.get(), "memberId", member->c_str());
    JsonObject* desc = json_object_new();
    json_object_set_string_member(desc, "type", "answer");
    json_object_set_string_member(desc, "sdp", sdp.c_str());
    json_object_set_object_member(msg.get(), "description", desc);  // takes desc
    ws_send_text(c->app, json_text(msg.get()).c_str());
  }
  std::deque<PendingLocalCandidate> queued;
  {
    std::lock_guard<std::mutex> guard(c->session.lock);
    // Set only after the answer was sent: until then on_ice_candidate keeps queueing, so the phone
    // gets the answer ahead of the candidates. Flag and queue change in the same hold of the lock,
    // so no candidate is left behind.
    c->session.answer_sent = true;
    c->session.answer_text.clear();
    queued.swap(c->session.pending_local_candidates);
  }
  for (const auto& cand : queued) ws_send_text(c->app, candidate_message(*member, cand).c_str());
  ws_signaling_service_burst(1);
  my_zlog_info("libdatachannel: SDP answer sent");
}

// Patches the answer step by step (bandwidth feedback, parameter sets, stream semantics), stores
// it, then tries to deliver it. Each patch first checks whether its text is already there, so an
// answer that has it is left as it is.
void send_answer(RtcClient* c, std::string sdp) {
  int pt = -1, ext = 0;
  {
    std::lock_guard<std::mutex> guard(c->session.lock);
    pt = c->session.h264_pt;
    ext = c->session.abs_send_time_id;
  }
  sdp = add_bandwidth_feedback(std::move(sdp), pt, ext);
  // With the parameter sets in the answer the phone has them before the first packet. They are
  // appended to the first exact "profile-level-id=42e01f"; with another profile text the answer
  // goes out without them and a warning is logged.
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
    // A session-level attribute has to stand before the first media section, so it goes in right
    // before the first "m=".
    const auto m = sdp.find("m=");
    if (m != std::string::npos) {
      sdp.insert(m, "a=msid-semantic: WMS car-stream\r\n");
      my_zlog_info("libdatachannel: SDP answer patched with msid-semantic");
    }
  }
  my_zlog_info("libdatachannel: SDP answer:\n%s", log_excerpt(sdp).c_str());
  {
    std::lock_guard<std::mutex> guard(c->session.lock);
    // Stored before delivery, so that an answer without a member id waits here for a later
    // deliver_answer.
    c->session.answer_text = std::move(sdp);
  }
  deliver_answer(c);
}

// Candidate line as webrtcbin takes it (no "a=" prefix).
namespace {
std::string bare_candidate(const std::string& line) {
  // "a=candidate:1 ..." becomes "candidate:1 ..."; a line without the prefix is returned as it is.
  return line.starts_with("a=") ? line.substr(2) : line;
}

}  // namespace
int mline_for(RtcClient* c, const PendingRemoteIce& ice) {
  // The mid wins over the index: with offer_mids {"audio", "video"}, mid "video" gives 1 even if
  // the index says 0. An unknown mid falls back to the index, and a missing index to 0. It takes
  // no lock, while offer_mids is otherwise used under session.lock.
  if (ice.mid) {
    for (std::size_t i = 0; i < c->session.offer_mids.size(); ++i) {
      if (c->session.offer_mids[i] == *ice.mid) return static_cast<int>(i);
    }
  }
  return ice.mline.value_or(0);
}

void add_remote(GstElement* webrtc, int mline, const std::string& candidate) {
  // The signal takes an unsigned index, so mline must not be negative.
  g_signal_emit_by_name(webrtc, "add-ice-candidate", static_cast<guint>(mline),
                        bare_candidate(candidate).c_str());
}

void log_offer_dump(const char* sdp) {
  my_zlog_error("libdatachannel: phone offer has no usable H264 video");
  my_zlog_error("libdatachannel: SDP dump BEGIN:\n%s", log_excerpt(sdp).c_str());
}

// Where the phone offers transport-wide congestion feedback: the caps name
// the extension with the phone's id, so the answer keeps it and its
// feedback, and the RTP session records each packet we stamp by it.
void add_transport_cc(GstCaps* caps, int twcc_id) {
  // An id of 0 or less means the phone did not offer it, and the caps stay as they are. Id 5 gives
  // the field "extmap-5". The caps must have a single owner here, since shared caps may not be
  // changed.
  if (twcc_id <= 0) return;
  const std::string field = "extmap-" + std::to_string(twcc_id);
  gst_caps_set_simple(caps, field.c_str(), G_TYPE_STRING, kTransportWideCcUri,
                      "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
}

// Makes two separate chains in one pipeline: h264_in to pay to rtp_out turns access units into RTP
// packets, and rtp_in takes packets back in for webrtcbin. The packets are paced between the two.
// If an element cannot be made, the smart pointers free the others and *e is untouched.
bool build_peer(const OfferInfo& offer, std::uint32_t ssrc, PeerElements* e) {
  gst_element_ptr pc(gst_pipeline_new("rtc-peer"));
  gst_element_ptr in(gst_element_factory_make("appsrc", "h264_in"));
  gst_element_ptr pay(gst_element_factory_make("rtph264pay", "pay"));
  gst_element_ptr rtp_out(gst_element_factory_make("appsink", "rtp_out"));
  gst_element_ptr rtp_in(gst_element_factory_make("appsrc", "rtp_in"));
  gst_element_ptr webrtc(gst_element_factory_make("webrtcbin", "webrtc"));
  if (in == nullptr || pay == nullptr || rtp_out == nullptr || rtp_in == nullptr ||
      webrtc == nullptr) {
    return false;
  }
  // The send thread stamps each access unit with its RTP clock.
  const gst_caps_ptr caps(
      gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  // g_object_set is variadic, so the 64-bit property needs the cast: a plain int would be read
  // with the wrong size.
  g_object_set(in.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps",
               caps.get(), "max-buffers", static_cast<guint64>(2), nullptr);
  // Payload type and SSRC must equal those in rtp_caps below, and the send path filters its
  // packets by the same two. A config-interval of -1 repeats the parameter sets with each key
  // frame. The mtu of 1200 leaves room for the headers and SRTP on a usual 1500-byte path.
  g_object_set(pay.get(), "pt", static_cast<guint>(offer.h264_pt), "ssrc", ssrc, "config-interval",
               -1, "mtu", 1200u, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay.get()), "aggregate-mode", "zero-latency");
  // Without sync, packets can be taken as soon as they are made and not at their timestamps.
  // Without async, the pipeline's start does not wait for a first packet at this sink.
  g_object_set(rtp_out.get(), "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
  const gst_caps_ptr rtp_caps(
      gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                          G_TYPE_STRING, "H264", "payload", G_TYPE_INT, offer.h264_pt, "clock-rate",
                          G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT, ssrc, nullptr));
  add_transport_cc(rtp_caps.get(), offer.twcc_id);
  // Paced packets carry the time they leave the pacer.
  g_object_set(rtp_in.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
               "caps", rtp_caps.get(), nullptr);
  // All media share one transport, which is why peer_rtp_session can look for a single session.
  gst_util_set_object_arg(G_OBJECT(webrtc.get()), "bundle-policy", "max-bundle");
  apply_ice_servers(webrtc.get());
  add_local_addresses(webrtc.get());
  // The pipeline owns the elements from here.
  e->in = in.release();
  e->pay = pay.release();
  e->rtp_out = rtp_out.release();
  e->rtp_in = rtp_in.release();
  e->webrtc = webrtc.release();
  gst_bin_add_many(GST_BIN(pc.get()), e->in, e->pay, e->rtp_out, e->rtp_in, e->webrtc, nullptr);
  // Only the packetizing chain is linked here; rtp_in and webrtc are in the bin but not yet
  // connected to each other.
  gst_element_link_many(e->in, e->pay, e->rtp_out, nullptr);
  e->pc = std::move(pc);
  return true;
}

// The bundled RTP session of the peer (a reference), for its RTCP feedback.
g_object_ptr<GObject> peer_rtp_session(GstElement* webrtc, int video_mline) {
  const gst_element_ptr rtpbin(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
  if (rtpbin == nullptr) return nullptr;
  GObject* session = nullptr;
  // With bundling the media share the first session, so id 0 is tried first and the video's own
  // media line second. A video_mline of 1 tries 0, then 1; a negative one is raised to 0, so it
  // only repeats the first attempt.
  for (guint id : {0u, static_cast<guint>(std::max(video_mline, 0))}) {
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", id, &session);
    if (session != nullptr) break;
  }
  // The signal returned a reference, which passes to the caller. It is null when neither id has a
  // session.
  return g_object_ptr<GObject>(session);
}

}  // namespace rtc
