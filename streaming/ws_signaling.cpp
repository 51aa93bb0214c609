#include "streaming/ws_signaling.h"

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/gobject_ptr.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "streaming/json_glib_ptr.h"
#include "streaming/log_limits.h"
#include "streaming/rtc_client.h"
#include "streaming/tls_session.h"

namespace {

constexpr guint kKeepAliveMs = 3000;
constexpr guint kReconnectMs = 2000;
constexpr guint kFlushIntervalMs = 15;
constexpr guint kOfferDebounceMs = 40;
constexpr guint kPeerLeaveGraceMs = 8000;
constexpr gushort kCloseNormal = 1000;
// A server that accepts and never completes the handshake would otherwise
// hold the connect for ever: past this the attempt counts as failed.
constexpr guint kHandshakeTimeoutMs = 5000;
// The largest frame taken from the server: far above any offer, and the
// connection is closed (then reconnected) past it.
constexpr guint64 kMaxFrameBytes = guint64{2} * 1024 * 1024;
// Deeper JSON than this is refused before parsing: the parser recurses
// once per level.
constexpr int kMaxJsonDepth = 64;
// How long stopping waits for the server to answer the close frame.
constexpr guint kCloseWaitMs = 1000;
constexpr const char* kKeepAliveText = R"({"type":"ping","message":"keeplive"})";

WebrtcPushApp* s_app = nullptr;

// The context and the send queue are reached from other threads.
std::mutex s_shared_mu;
// The handles below are never destroyed: the push thread may still be in
// them while the process exits.
g_main_context_ptr& s_main_ctx = *new g_main_context_ptr;
// True from start to stop. ws_send_text drops text outside that span, so nothing stale goes out on
// the next run's socket.
bool s_tx_open = false;
std::deque<std::string> s_tx_queue;
std::function<void(const std::string&)> s_sent_observer;

// Bumped by every start and stop: work handed to the loop by an earlier run
// finds another number and is dropped.
std::atomic<unsigned> s_run_generation{0};
// Starts at 1 because no run is under way. Start clears it, and stop sets it before tearing
// anything down, so that callbacks arriving meanwhile do nothing.
std::atomic<int> s_ws_exiting{1};

std::string s_ws_url;
std::string s_origin;
g_object_ptr<SoupSession>& s_session = *new g_object_ptr<SoupSession>;
g_object_ptr<SoupWebsocketConnection>& s_ws = *new g_object_ptr<SoupWebsocketConnection>;
// Whether s_ws is open, for callers on other threads.
std::atomic<bool> s_ws_open{false};

// The connect in flight: its number (a completion with another is stale),
// its cancellable and its time-out.
unsigned s_connect_attempt = 0;
g_object_ptr<GCancellable>& s_connect_cancel = *new g_object_ptr<GCancellable>;
guint s_connect_timeout_id = 0;

guint s_ping_id = 0;
guint s_reconnect_id = 0;
guint s_flush_id = 0;
guint s_debounce_offer_id = 0;
guint s_peer_leave_reset_id = 0;

std::optional<std::string> s_pending_offer_sdp;
std::optional<std::string> s_debounced_offer_sdp;
// Counts the offers taken in. A leave notes the count it saw, so its delayed reset can tell
// whether an offer has come since.
guint32 s_offer_generation = 0;
guint32 s_leave_generation = 0;

template <typename F>
GCallback as_callback(F f) {
  return reinterpret_cast<GCallback>(f);
}

// Zeroing the id keeps a source from being removed twice. One-shot callbacks zero their own id on
// entry for the same reason.
void remove_source(guint& id) {
  if (id != 0) {
    g_source_remove(id);
    id = 0;
  }
}

// ---- handing work to the loop -------------------------------------------

struct LoopTask {
  // The run that posted the task. The exiting flag alone would not do: the next start clears it
  // while an old task may still wait in the default context, which outlives the runs.
  unsigned generation;
  void (*fn)();
};

gboolean run_loop_task(gpointer data) {
  const auto* task = static_cast<LoopTask*>(data);
  if (task->generation == s_run_generation.load() && s_ws_exiting.load() == 0) task->fn();
  return G_SOURCE_REMOVE;
}

// The source's destroy notify: it frees the task whether it ran, was dropped or never got its
// turn.
void free_loop_task(gpointer data) {
  delete static_cast<LoopTask*>(data);
}

// Runs `fn` on the push loop: at once when the caller owns the context,
// else from an idle source there.
void run_on_loop(void (*fn)()) {
  g_main_context_ptr ctx;
  {
    std::lock_guard<std::mutex> guard(s_shared_mu);
    if (s_main_ctx != nullptr) ctx.reset(g_main_context_ref(s_main_ctx.get()));
  }
  if (ctx != nullptr && g_main_context_is_owner(ctx.get())) {
    ctx.reset();
    if (s_ws_exiting.load() == 0) fn();
    return;
  }
  const g_source_ptr src(g_idle_source_new());
  g_source_set_callback(src.get(), run_loop_task, new LoopTask{s_run_generation.load(), fn},
                        free_loop_task);
  g_source_attach(src.get(), ctx != nullptr ? ctx.get() : g_main_context_default());
}

// ---- sending --------------------------------------------------------------

bool socket_open() {
  return s_ws != nullptr &&
         soup_websocket_connection_get_state(s_ws.get()) == SOUP_WEBSOCKET_STATE_OPEN;
}

gboolean flush_tick(gpointer);

// At most one flush timer is pending, which s_flush_id shows. That id has no lock, so other
// threads must come through run_on_loop.
void schedule_flush() {
  if (s_flush_id == 0) s_flush_id = g_timeout_add(0, flush_tick, nullptr);
}

gboolean flush_tick(gpointer) {
  s_flush_id = 0;
  if (!socket_open()) return G_SOURCE_REMOVE;
  std::string text;
  bool more = false;
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> guard(s_shared_mu);
    if (s_tx_queue.empty()) return G_SOURCE_REMOVE;
    text = std::move(s_tx_queue.front());
    s_tx_queue.pop_front();
    more = !s_tx_queue.empty();
    observer = s_sent_observer;
  }
  soup_websocket_connection_send_text(s_ws.get(), text.c_str());
  if (observer) observer(text);
  if (more) s_flush_id = g_timeout_add(kFlushIntervalMs, flush_tick, nullptr);
  return G_SOURCE_REMOVE;
}

// A keep-alive only says the device is there: while the socket is down at
// most one waits (the newest, at the end of the queue), so an outage does
// not leave a pile of them to go out ahead of what comes after it.
gboolean keep_alive_tick(gpointer) {
  if (s_app == nullptr) return G_SOURCE_CONTINUE;
  {
    std::lock_guard<std::mutex> guard(s_shared_mu);
    if (!s_tx_open) return G_SOURCE_CONTINUE;
    std::erase(s_tx_queue, std::string(kKeepAliveText));
    s_tx_queue.emplace_back(kKeepAliveText);
  }
  schedule_flush();
  return G_SOURCE_CONTINUE;
}

// ---- offers -----------------------------------------------------------------

struct OfferTask {
  unsigned generation;
  std::string sdp;
};

// Without the generation check, an offer debounced in one run could build a peer in the next.
gboolean apply_offer_idle(gpointer data) {
  const auto* task = static_cast<OfferTask*>(data);
  if (task->generation != s_run_generation.load() || s_ws_exiting.load() != 0) {
    return G_SOURCE_REMOVE;
  }
  my_zlog_info("webrtcpush: applying phone offer (libdatachannel)");
  if (rtc_client_handle_offer(s_app, task->sdp.c_str()) != 0) {
    my_zlog_error("libdatachannel: failed to apply phone offer");
  }
  return G_SOURCE_REMOVE;
}

void free_offer_task(gpointer data) {
  delete static_cast<OfferTask*>(data);
}

// Passes on the last offer of a burst. The optional is reset after the move because a moved-from
// string would still count as a waiting offer.
gboolean debounce_offer_fire(gpointer) {
  s_debounce_offer_id = 0;
  if (!s_debounced_offer_sdp) return G_SOURCE_REMOVE;
  auto* task = new OfferTask{s_run_generation.load(), std::move(*s_debounced_offer_sdp)};
  s_debounced_offer_sdp.reset();
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, apply_offer_idle, task, free_offer_task);
  return G_SOURCE_REMOVE;
}

// Each offer replaces the one waiting and restarts the 40 ms: with offers at 0 and 30 ms, only the
// second is applied, at about 70 ms. An offer also calls off a pending peer-leave reset, since it
// shows that the phone is back.
void schedule_offer(std::string sdp) {
  ++s_offer_generation;
  if (s_peer_leave_reset_id != 0) {
    remove_source(s_peer_leave_reset_id);
    my_zlog_info("webrtcpush: new offer cancels pending stale peer-leave reset");
  }
  if (!app_state_member_id(s_app)) {
    // Only the latest offer is held. on_id_message sends it through here again, and losing the
    // socket discards it.
    s_pending_offer_sdp = std::move(sdp);
    my_zlog_info("webrtcpush: phone offer held (awaiting memberId)");
    return;
  }
  my_zlog_info("webrtcpush: phone offer received (%zu bytes), debouncing", sdp.size());
  s_debounced_offer_sdp = std::move(sdp);
  remove_source(s_debounce_offer_id);
  s_debounce_offer_id = g_timeout_add(kOfferDebounceMs, debounce_offer_fire, nullptr);
}

// ---- peer leave ---------------------------------------------------------------

gboolean peer_leave_reset_fire(gpointer) {
  s_peer_leave_reset_id = 0;
  // schedule_offer already removes this timer, so the comparison is a second guard: a leave noted
  // at count 3 does nothing once the count is 4.
  if (s_leave_generation != s_offer_generation) {
    my_zlog_info("webrtcpush: stale peer-leave reset ignored (new offer generation)");
    return G_SOURCE_REMOVE;
  }
  // Flowing video outweighs the leave message, so the peer is kept.
  if (rtc_client_media_open(s_app) != 0) {
    my_zlog_info("webrtcpush: stale peer-leave reset ignored (new media already open)");
  } else if (rtc_client_is_active(s_app) != 0) {
    my_zlog_info("webrtcpush: peer leave confirmed, release inactive libdatachannel peer");
    rtc_client_reset(s_app);
  }
  return G_SOURCE_REMOVE;
}

// The peer is not reset at once, because a phone changing networks may leave and return with a new
// offer. It has 8 s to do so, and a further leave starts the 8 s again. Without a peer there is
// nothing to reset.
void on_peer_leave() {
  if (rtc_client_is_active(s_app) == 0) return;
  remove_source(s_peer_leave_reset_id);
  s_leave_generation = s_offer_generation;
  s_peer_leave_reset_id = g_timeout_add(kPeerLeaveGraceMs, peer_leave_reset_fire, nullptr);
  my_zlog_info("webrtcpush: peer left, defer reset %ums for network/device switch",
               kPeerLeaveGraceMs);
}

// ---- remote candidates ------------------------------------------------------------

struct IceTask {
  unsigned generation;
  json_object_ptr candidate;
};

gboolean remote_ice_idle(gpointer data) {
  const auto* task = static_cast<IceTask*>(data);
  if (task->generation == s_run_generation.load() && s_ws_exiting.load() == 0) {
    rtc_client_handle_remote_ice(s_app, task->candidate.get());
  }
  return G_SOURCE_REMOVE;
}

void free_ice_task(gpointer data) {
  delete static_cast<IceTask*>(data);
}

void hand_over_candidate(json_object_ptr candidate) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, remote_ice_idle,
                  new IceTask{s_run_generation.load(), std::move(candidate)}, free_ice_task);
}

// ---- reading messages ----------------------------------------------------------

JsonNode* member_value(JsonObject* obj, const char* name, GType type) {
  JsonNode* node = json_object_get_member(obj, name);
  if (node == nullptr || json_node_get_node_type(node) != JSON_NODE_VALUE) return nullptr;
  // The type must match exactly. json-glib stores whole numbers as G_TYPE_INT64, so member_int
  // finds nothing in "2" (a string) or 2.5.
  return json_node_get_value_type(node) == type ? node : nullptr;
}

std::optional<std::string> member_string(JsonObject* obj, const char* name) {
  JsonNode* node = member_value(obj, name, G_TYPE_STRING);
  if (node == nullptr) return std::nullopt;
  const char* text = json_node_get_string(node);
  return std::string(text != nullptr ? text : "");
}

std::optional<gint64> member_int(JsonObject* obj, const char* name) {
  JsonNode* node = member_value(obj, name, G_TYPE_INT64);
  if (node == nullptr) return std::nullopt;
  return json_node_get_int(node);
}

JsonObject* member_object(JsonObject* obj, const char* name) {
  JsonNode* node = json_object_get_member(obj, name);
  if (node == nullptr || json_node_get_node_type(node) != JSON_NODE_OBJECT) return nullptr;
  return json_node_get_object(node);
}

void on_id_message(JsonObject* msg) {
  JsonNode* node = json_object_get_member(msg, "message");
  if (node != nullptr && json_node_get_node_type(node) == JSON_NODE_VALUE) {
    if (json_node_get_value_type(node) == G_TYPE_INT64) {
      app_state_set_member_id(s_app, std::to_string(json_node_get_int(node)));
    } else if (json_node_get_value_type(node) == G_TYPE_STRING) {
      const char* text = json_node_get_string(node);
      app_state_set_member_id(s_app, std::string(text != nullptr ? text : ""));
    }
  }
  const auto id = app_state_member_id(s_app);
  my_zlog_info("webrtcpush: signaling memberId=%s",
               id ? log_excerpt(*id, kLogExcerptIdBytes).c_str() : "?");
  if (s_pending_offer_sdp) {
    std::string held = std::move(*s_pending_offer_sdp);
    s_pending_offer_sdp.reset();
    schedule_offer(std::move(held));
  }
}

// A count of 1 or less is taken to mean that no phone is there yet, and only adds the page address
// to the log. A count that is not a whole number is ignored.
void on_num_message(JsonObject* msg) {
  const auto peers = member_int(msg, "message");
  if (!peers) return;
  my_zlog_info("webrtcpush: signaling num peers=%lli", static_cast<long long>(*peers));
  if (*peers <= 1) {
    my_zlog_info("webrtcpush: waiting for phone https://%s/client.html?dev=%s",
                 settings_string("streaming", "web_client_host").c_str(),
                 s_app != nullptr ? s_app->dev.c_str() : "");
  }
}

// A message without a known type: an offer inside "description", or a
// remote candidate (an object, or a line with its index and mid beside it).
void on_untyped_message(JsonObject* msg) {
  if (JsonObject* desc = member_object(msg, "description")) {
    if (member_string(desc, "type") == std::optional<std::string>("offer")) {
      if (auto sdp = member_string(desc, "sdp")) schedule_offer(std::move(*sdp));
      return;
    }
  }
  JsonNode* node = json_object_get_member(msg, "candidate");
  if (node == nullptr) return;
  if (json_node_get_node_type(node) == JSON_NODE_OBJECT) {
    hand_over_candidate(json_object_ptr(json_object_ref(json_node_get_object(node))));
    return;
  }
  const auto line = member_string(msg, "candidate");
  if (!line) return;
  json_object_ptr built(json_object_new());
  json_object_set_string_member(built.get(), "candidate", line->c_str());
  if (const auto index = member_int(msg, "sdpMLineIndex")) {
    json_object_set_int_member(built.get(), "sdpMLineIndex", *index);
  }
  if (const auto mid = member_string(msg, "sdpMid")) {
    json_object_set_string_member(built.get(), "sdpMid", mid->c_str());
  }
  if (const auto ufrag = member_string(msg, "usernameFragment")) {
    json_object_set_string_member(built.get(), "usernameFragment", ufrag->c_str());
  }
  hand_over_candidate(std::move(built));
}

// Nesting depth of the JSON text (brackets outside strings).
bool nesting_within(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // {"a":[1]} reaches depth 2, while brackets inside a string count for nothing. The escape flag
  // keeps \" from ending the string too early. With a limit of 64, the 65th open bracket fails.
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // Never drops below 0: otherwise stray closing brackets at the front would make room for
      // deeper nesting later.
      --depth;
    }
  }
  return true;
}

void handle_text(const std::string& text) {
  if (!nesting_within(text, kMaxJsonDepth)) {
    my_zlog_warn("JSON parse error: %s\n", "nesting too deep");
    return;
  }
  const g_object_ptr<JsonParser> parser(json_parser_new());
  g_error_ptr error;
  if (!json_parser_load_from_data(parser.get(), text.data(), static_cast<gssize>(text.size()),
                                  out_arg(error))) {
    my_zlog_warn(
        "JSON parse error: %s\n",
        log_excerpt(error != nullptr && error->message != nullptr ? error->message : "?").c_str());
    return;
  }
  JsonNode* root = json_parser_get_root(parser.get());
  if (root != nullptr && json_node_get_node_type(root) == JSON_NODE_OBJECT) {
    JsonObject* msg = json_node_get_object(root);
    const auto type = member_string(msg, "type").value_or("");
    if (type == "id") {
      on_id_message(msg);
    } else if (type == "num") {
      on_num_message(msg);
    } else if (type == "offer") {
      if (auto sdp = member_string(msg, "sdp")) schedule_offer(std::move(*sdp));
    } else if (type == "answer" || type == "pong") {
      // The device never offers; pongs only prove the socket lives.
    } else if (type == "leave") {
      on_peer_leave();
    } else {
      on_untyped_message(msg);
    }
  }
}

// Trims blanks at both ends, then ignores empty text and a bare null, so neither is logged as a
// parse error. In " {} " first is 1 and the last kept index is 2, which gives a length of 2.
void take_text(const char* data, std::size_t size) {
  std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  if (text == "null") return;
  handle_text(text);
}

void on_ws_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer) {
  if (type != SOUP_WEBSOCKET_DATA_TEXT || message == nullptr) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  take_text(data, size);
}

// ---- connection -------------------------------------------------------------------

void ws_connect();

gboolean reconnect_fire(gpointer) {
  s_reconnect_id = 0;
  if (s_ws_exiting.load() == 0) ws_connect();
  return G_SOURCE_REMOVE;
}

// Restarts a timer that is already pending, so the 2 s count from this close.
void schedule_reconnect() {
  remove_source(s_reconnect_id);
  s_reconnect_id = g_timeout_add(kReconnectMs, reconnect_fire, nullptr);
}

// The member id is tied to the socket that delivered it. After a reconnect, offers are held until
// the server sends an id again.
void forget_member_and_held_offer() {
  app_state_set_member_id(s_app, std::nullopt);
  s_pending_offer_sdp.reset();
}

void release_socket() {
  s_ws_open = false;
  if (s_ws == nullptr) return;
  g_signal_handlers_disconnect_matched(s_ws.get(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                       &s_ws);
  s_ws.reset();
}

void on_ws_closed(SoupWebsocketConnection* conn, gpointer) {
  if (conn != s_ws.get()) return;
  const unsigned code = soup_websocket_connection_get_close_code(conn);
  const bool media = rtc_client_media_open(s_app) != 0;
  release_socket();
  if (s_ws_exiting.load() != 0) return;
  if (media) {
    my_zlog_warn("webrtcpush: WebSocket closed code=%u, reconnect (keep media)", code);
    forget_member_and_held_offer();
  } else {
    if (rtc_client_is_active(s_app) != 0) {
      my_zlog_warn("webrtcpush: WebSocket closed code=%u, reconnect (reset peer)", code);
    } else {
      my_zlog_warn("webrtcpush: WebSocket closed code=%u, reconnect", code);
    }
    forget_member_and_held_offer();
    const g_source_ptr src(g_idle_source_new());
    g_source_set_callback(src.get(), run_loop_task,
                          new LoopTask{s_run_generation.load(), [] { rtc_client_reset(s_app); }},
                          free_loop_task);
    g_source_attach(src.get(), g_main_context_default());
  }
  schedule_reconnect();
}

g_object_ptr<SoupSession> make_session() {
  // Certificate errors are fatal: nothing accepts a certificate the
  // database does not vouch for (the system's unless a CA file is set).
  g_object_ptr<SoupSession> session(soup_session_new());
  if (!tls_session_trust_ca_file(session.get(), "webrtcpush", "?")) return nullptr;
  return session;
}

void end_connect_attempt() {
  remove_source(s_connect_timeout_id);
  s_connect_cancel.reset();
}

// The handshake ran out of time: the attempt is abandoned here (a late
// completion is ignored) and its session dropped, which closes whatever
// connection it held.
gboolean connect_timeout_fire(gpointer) {
  s_connect_timeout_id = 0;
  ++s_connect_attempt;
  if (s_connect_cancel != nullptr) g_cancellable_cancel(s_connect_cancel.get());
  end_connect_attempt();
  if (s_session != nullptr) {
    soup_session_abort(s_session.get());
    s_session.reset();
  }
  my_zlog_error("webrtcpush: WebSocket connect failed: %s", "handshake timed out");
  if (s_ws_exiting.load() == 0 && s_reconnect_id == 0) {
    s_reconnect_id = g_timeout_add(kReconnectMs, reconnect_fire, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
  const auto attempt = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(data));
  g_error_ptr error;
  g_object_ptr<SoupWebsocketConnection> conn(soup_session_websocket_connect_finish(
      reinterpret_cast<SoupSession*>(source), result, out_arg(error)));
  // A connect that was replaced, or one of a run that has ended.
  if (attempt != s_connect_attempt || s_ws_exiting.load() != 0) return;
  end_connect_attempt();
  if (conn == nullptr) {
    my_zlog_error("webrtcpush: WebSocket connect failed: %s",
                  error != nullptr && error->message != nullptr ? error->message : "?");
    if (s_reconnect_id == 0) s_reconnect_id = g_timeout_add(kReconnectMs, reconnect_fire, nullptr);
    return;
  }
  s_ws = std::move(conn);
  s_ws_open = true;
  soup_websocket_connection_set_max_incoming_payload_size(s_ws.get(), kMaxFrameBytes);
  g_signal_connect_data(s_ws.get(), "message", as_callback(on_ws_message), &s_ws, nullptr,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(s_ws.get(), "closed", as_callback(on_ws_closed), &s_ws, nullptr,
                        static_cast<GConnectFlags>(0));
  my_zlog_info("webrtcpush: WebSocket connected dev=%s",
               s_app != nullptr ? s_app->dev.c_str() : "?");
  schedule_flush();
}

void ws_connect() {
  if (s_ws_exiting.load() != 0) return;
  if (s_session == nullptr) {
    s_session = make_session();
    if (s_session == nullptr) {
      if (s_reconnect_id == 0)
        s_reconnect_id = g_timeout_add(kReconnectMs, reconnect_fire, nullptr);
      return;
    }
  }
  const g_object_ptr<SoupMessage> msg(soup_message_new("GET", s_ws_url.c_str()));
  if (msg == nullptr) {
    my_zlog_warn("soup_message_new failed\n");
    return;
  }
  if (!s_origin.empty()) {
    soup_message_headers_replace(soup_message_get_request_headers(msg.get()), "Origin",
                                 s_origin.c_str());
  }
  // Only one connect at a time: an earlier one still running is abandoned.
  if (s_connect_cancel != nullptr) g_cancellable_cancel(s_connect_cancel.get());
  end_connect_attempt();
  ++s_connect_attempt;
  s_connect_cancel.reset(g_cancellable_new());
  s_connect_timeout_id = g_timeout_add(kHandshakeTimeoutMs, connect_timeout_fire, nullptr);
  soup_session_websocket_connect_async(
      s_session.get(), msg.get(), nullptr, nullptr, G_PRIORITY_DEFAULT, s_connect_cancel.get(),
      on_connected, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(s_connect_attempt)));
}

// ---- refresh ---------------------------------------------------------------------

void idle_signaling_refresh() {
  rtc_client_reset(s_app);
  if (socket_open()) {
    s_ws_open = false;
    soup_websocket_connection_close(s_ws.get(), kCloseNormal, nullptr);
    return;
  }
  // A socket that is closing reconnects from its close handler.
  if (s_ws != nullptr || s_ws_exiting.load() != 0) return;
  forget_member_and_held_offer();
  remove_source(s_reconnect_id);
  ws_connect();
}

void idle_signaling_soft_refresh() {
  rtc_client_reset(s_app);
  my_zlog_info("webrtcpush soft refresh: libdatachannel peer reset, WS kept");
}

void on_closing_wait_done(SoupWebsocketConnection*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

gboolean closing_wait_timeout(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Closes with 1000 and gives the server a moment to answer, so it sees a
// clean close rather than a dropped connection.
void close_socket_cleanly() {
  s_ws_open = false;
  if (s_ws == nullptr) return;
  const g_object_ptr<SoupWebsocketConnection> owned(s_ws.release());
  SoupWebsocketConnection* ws = owned.get();
  g_signal_handlers_disconnect_matched(ws, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &s_ws);
  if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN) {
    const g_main_loop_ptr wait(g_main_loop_new(g_main_context_default(), FALSE));
    const gulong handler =
        g_signal_connect_data(ws, "closed", as_callback(on_closing_wait_done), wait.get(), nullptr,
                              static_cast<GConnectFlags>(0));
    const guint timer = g_timeout_add(kCloseWaitMs, closing_wait_timeout, wait.get());
    soup_websocket_connection_close(ws, kCloseNormal, nullptr);
    if (soup_websocket_connection_get_state(ws) != SOUP_WEBSOCKET_STATE_CLOSED) {
      g_main_loop_run(wait.get());
    }
    g_source_remove(timer);
    g_signal_handler_disconnect(ws, handler);
  }
}

}  // namespace

int ws_signaling_start(WebrtcPushApp* app) {
  if (app == nullptr) return -1;
  const std::string host = settings_string("streaming", "signaling_host");
  if (host.empty()) {
    my_zlog_warn("webrtcpush: [streaming] signaling_host is empty, signaling not contacted");
    return -1;
  }
  s_app = app;
  ++s_run_generation;
  s_ws_exiting = 0;
  {
    std::lock_guard<std::mutex> guard(s_shared_mu);
    if (s_main_ctx == nullptr) s_main_ctx.reset(g_main_context_ref(g_main_context_default()));
    s_tx_open = true;
  }
  // The device number travels as a query value: escaped, so no character of
  // it can change the address.
  const g_char_ptr dev(g_uri_escape_string(app->dev.c_str(), nullptr, FALSE));
  s_ws_url = "wss://" + host + "/websocket?dev=" + dev.get();
  const std::string web_client = settings_string("streaming", "web_client_host");
  s_origin = web_client.empty() ? std::string() : "https://" + web_client;
  if (web_client.empty()) {
    my_zlog_warn("webrtcpush: [streaming] web_client_host is empty, no Origin sent");
  }
  if (s_ping_id == 0) s_ping_id = g_timeout_add(kKeepAliveMs, keep_alive_tick, nullptr);
  ws_connect();
  return 0;
}

void ws_signaling_stop(WebrtcPushApp*) {
  s_ws_exiting = 1;
  ++s_run_generation;
  remove_source(s_flush_id);
  remove_source(s_reconnect_id);
  remove_source(s_peer_leave_reset_id);
  remove_source(s_ping_id);
  remove_source(s_debounce_offer_id);
  if (s_connect_cancel != nullptr) g_cancellable_cancel(s_connect_cancel.get());
  end_connect_attempt();
  ++s_connect_attempt;
  close_socket_cleanly();
  if (s_session != nullptr) {
    soup_session_abort(s_session.get());
    s_session.reset();
  }
  s_ws_url.clear();
  s_origin.clear();
  s_pending_offer_sdp.reset();
  s_debounced_offer_sdp.reset();
  {
    std::lock_guard<std::mutex> guard(s_shared_mu);
    s_tx_queue.clear();
    s_tx_open = false;
    s_main_ctx.reset();
  }
  s_app = nullptr;
}

// Callable from any thread. The text is copied into the queue, so the caller keeps its buffer, and
// a socket that is down only delays sending. The lock is released before run_on_loop, which takes
// it again.
void ws_send_text(WebrtcPushApp* app, const char* text) {
  if (app == nullptr || text == nullptr || text[0] == '\0') return;
  {
    std::lock_guard<std::mutex> guard(s_shared_mu);
    if (!s_tx_open) return;
    s_tx_queue.emplace_back(text);
  }
  run_on_loop(schedule_flush);
}

// The argument is ignored: the call only makes sure a flush is scheduled, and the queue then
// drains at its usual pace.
void ws_signaling_service_burst(int) {
  run_on_loop(schedule_flush);
}

int ws_signaling_ready() {
  return s_ws_exiting.load() == 0 && s_ws_open.load() ? 1 : 0;
}

void ws_signaling_request_refresh(WebrtcPushApp* app) {
  if (app == nullptr || s_ws_exiting.load() != 0) return;
  run_on_loop(idle_signaling_refresh);
}

void ws_signaling_request_soft_refresh(WebrtcPushApp* app) {
  if (app == nullptr || s_ws_exiting.load() != 0) return;
  run_on_loop(idle_signaling_soft_refresh);
}

// Puts one frame through the same reading as on_ws_message, with no socket needed. It sets the app
// and clears the exiting flag itself, because the offer and candidate tasks would be dropped
// otherwise.
void ws_signaling_take_frame(WebrtcPushApp* app, const char* data, std::size_t size) {
  s_app = app;
  s_ws_exiting = 0;
  take_text(data, size);
}

void ws_signaling_set_sent_observer(std::function<void(const std::string&)> observer) {
  // flush_tick copies the observer under this lock, so a send already under way may still call the
  // previous one after this returns.
  std::lock_guard<std::mutex> guard(s_shared_mu);
  s_sent_observer = std::move(observer);
}
