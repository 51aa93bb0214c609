#include "phone/web_phone.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "phone/phone_core.h"
#include "platform/gobject_ptr.h"
#include "platform/json.h"
#include "platform/unique_fd.h"

namespace phone {

extern const char* const kWebPage;  // phone/web/index.html, built in

namespace {

// A file that grows (the GPIO trace, the serial frames), read from where the
// last read ended; starts over when it shrank (a new run in the same place).
class growing_file {
 public:
  explicit growing_file(std::string path) : path_(std::move(path)) {}
  // Whole new lines since the last call.
  std::vector<std::string> new_lines() {
    // A file that cannot be opened gives no lines and leaves the offset alone, so a file that
    // appears later is picked up by a later poll.
    std::vector<std::string> out;
    const unique_fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return out;
    struct stat st {};
    // With 500 bytes already read and a file of 120, reading starts again at 0. The splitter is
    // replaced too, so the start of the new run is not joined to an unfinished line of the old
    // one.
    if (::fstat(fd.get(), &st) == 0 && st.st_size < offset_) {
      offset_ = 0;
      splitter_ = line_splitter{};
      restarted_ = true;
    }
    std::string bytes;
    char buf[65536];
    if (::lseek(fd.get(), offset_, SEEK_SET) >= 0) {
      for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) {
        bytes.append(buf, static_cast<std::size_t>(n));
        // The offset counts every byte read, including those of a last line still being written,
        // so nothing is read twice.
        offset_ += n;
      }
    }
    return splitter_.feed(bytes);
  }
  // Reports a restart once and clears the flag. The flag is set inside new_lines, so ask after
  // that call.
  bool take_restart() { return std::exchange(restarted_, false); }

 private:
  std::string path_;
  off_t offset_ = 0;
  line_splitter splitter_;
  bool restarted_ = false;
};

struct web_state {
  web_config config;
  web_publish_fn publish;
  std::string token;
  std::string origin;
  g_object_ptr<SoupServer> server;
  g_main_loop_ptr loop;
  // Holds one reference per page, taken in on_page_connected and dropped in on_page_closed or at
  // shutdown.
  std::set<SoupWebsocketConnection*> pages;
  std::unique_ptr<growing_file> trace;
  std::unique_ptr<growing_file> serial;
  output_state outputs;
  // The outputs' current values, "kind pin" -> value, for pages that come
  // later.
  std::map<std::pair<std::string, int>, long long> values;
  // Kept so that a page that connects later can be told the broker's state at once.
  bool broker_up = false;
  // The signaling room: the vehicle's connections (newest last), the pages
  // that joined as its phone.
  g_object_ptr<SoupServer> room;
  // Holds one reference per connection. Signaling goes to the last one only; when that is removed,
  // the one before it becomes the target.
  std::vector<SoupWebsocketConnection*> vehicles;
  // Borrowed pointers to members of pages, without a reference of their own, so an entry must go
  // before the page's reference is dropped.
  std::set<SoupWebsocketConnection*> phones;
  int next_member_id = 1000;
};

// The running server, for the MQTT thread's deliveries.
std::mutex s_mutex;
web_state* s_state = nullptr;  // guarded by s_mutex; used on the main loop only

// A connection that is closing stays in pages until its closed signal arrives, and libsoup refuses
// to send on one that is not open, hence the state check.
void send_all(web_state& st, const std::string& text) {
  for (SoupWebsocketConnection* c : st.pages) {
    if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_send_text(c, text.c_str());
    }
  }
}

// mono_ns is the time of the trace line behind a live change, and 0 when a stored value is
// replayed to a new page.
std::string output_json(const std::string& kind, int pin, long long value, std::int64_t mono_ns) {
  cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "op", "out");
  cJSON_AddStringToObject(o.get(), "kind", kind.c_str());
  cJSON_AddNumberToObject(o.get(), "pin", pin);
  cJSON_AddNumberToObject(o.get(), "value", static_cast<double>(value));
  cJSON_AddNumberToObject(o.get(), "mono_ns", static_cast<double>(mono_ns));
  return json_print(o.get());
}

std::string broker_json(bool up) {
  return std::string(R"({"op":"broker","connected":)") + (up ? "true" : "false") + "}";
}

// Runs on a timer and once directly from web_phone_run. A pass sends one message for each changed
// output and for each serial line.
gboolean poll_files(gpointer data) {
  auto& st = *static_cast<web_state*>(data);
  if (st.trace) {
    const auto lines = st.trace->new_lines();
    // The lines just read belong to the new run, so the old output state has to be cleared, here
    // and on the pages, before they are applied.
    if (st.trace->take_restart()) {
      st.outputs = output_state{};
      st.values.clear();
      send_all(st, R"({"op":"outs_reset"})");
    }
    for (const std::string& text : lines) {
      const auto line = parse_trace_line(text);
      if (!line) continue;
      const auto change = st.outputs.apply(*line);
      if (!change) continue;
      // A later change of the same kind and pin overwrites the earlier one, so a new page gets the
      // latest value and not the history.
      st.values[{change->kind, change->pin}] = change->after;
      send_all(st, output_json(change->kind, change->pin, change->after, line->mono_ns));
    }
  }
  if (st.serial) {
    for (const std::string& text : st.serial->new_lines()) {
      // The part up to the first space is cut off and the rest sent as it is: "120 AT OK" becomes
      // "AT OK". Lines without a space are skipped.
      const auto space = text.find(' ');
      if (space == std::string::npos) continue;
      cjson_ptr o(cJSON_CreateObject());
      cJSON_AddStringToObject(o.get(), "op", "serial");
      cJSON_AddStringToObject(o.get(), "text", text.substr(space + 1).c_str());
      send_all(st, json_print(o.get()));
    }
  }
  return G_SOURCE_CONTINUE;
}

// Compares the token in the request's query with this run's token; a missing query or token fails.
// Both the page and its WebSocket go through here.
bool token_ok(web_state& st, SoupServerMessage* msg) {
  GUri* uri = soup_server_message_get_uri(msg);
  const char* query = uri != nullptr ? g_uri_get_query(uri) : nullptr;
  if (query == nullptr) return false;
  GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (params == nullptr) return false;
  const auto* given = static_cast<const char*>(g_hash_table_lookup(params, "token"));
  // given points into the table, so the comparison has to come before the unref.
  const bool ok = given != nullptr && st.token == given;
  g_hash_table_unref(params);
  return ok;
}

// Registered without a path, so it receives every request that no other handler takes; anything
// but "/" gets 404 before the token is looked at.
void serve_page(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto& st = *static_cast<web_state*>(data);
  if (std::strcmp(path, "/") != 0) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  if (!token_ok(st, msg)) {
    soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  // The page's address carries the token: no-store keeps the response out of caches, and
  // no-referrer keeps the address out of requests the page makes.
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  // Static memory means libsoup sends from kWebPage itself without a copy, so the text must stay
  // valid and unchanged.
  soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_STATIC, kWebPage,
                                   std::strlen(kWebPage));
}

// Text is dropped, not queued, when no vehicle is connected or the newest connection is not open.
void send_vehicle(web_state& st, const std::string& text) {
  if (st.vehicles.empty()) return;
  SoupWebsocketConnection* v = st.vehicles.back();
  if (soup_websocket_connection_get_state(v) == SOUP_WEBSOCKET_STATE_OPEN) {
    soup_websocket_connection_send_text(v, text.c_str());
  }
}

// {"op":"sig","message":{...}}: the page's signaling, for the vehicle.
bool page_signaling(web_state& st, SoupWebsocketConnection* page, const std::string& text) {
  cjson_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
  const cJSON* op = cJSON_GetObjectItemCaseSensitive(root.get(), "op");
  // Text that is not JSON leaves root null, which cJSON's lookups accept, so it ends here as "not
  // signaling" too.
  if (!cJSON_IsString(op) || std::strcmp(op->valuestring, "sig") != 0) return false;
  const cJSON* message = cJSON_GetObjectItemCaseSensitive(root.get(), "message");
  // Still returns true: the message was signaling, and on_page_message must not go on to treat it
  // as a command.
  if (!st.room || !cJSON_IsObject(message)) return true;
  // A page becomes a phone with its first signaling message; there is no separate join. Repeats
  // change nothing, as this is a set.
  st.phones.insert(page);
  send_vehicle(st, json_print(message));
  return true;
}

void on_page_message(SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer data) {
  auto& st = *static_cast<web_state*>(data);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  const std::string text(bytes, size);
  // Signaling is tried first; the rest must yield a command envelope, and text that gives an empty
  // one is dropped without an answer.
  if (page_signaling(st, conn, text)) return;
  const std::string envelope = web_command_envelope(text);
  if (envelope.empty()) return;
  st.publish(topic_app2dev(st.config.device), envelope);
}

void on_page_closed(SoupWebsocketConnection* conn, gpointer data) {
  auto& st = *static_cast<web_state*>(data);
  // A phone that leaves the room is announced to the vehicle.
  if (st.phones.erase(conn) > 0) send_vehicle(st, R"({"type":"leave"})");
  // Comes after the erase from phones, because the unref may free the connection. The erase result
  // ties the unref to the one reference taken on connecting.
  if (st.pages.erase(conn) > 0) g_object_unref(conn);
}

// ---- The signaling room, the vehicle's side.

void on_vehicle_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto& st = *static_cast<web_state*>(data);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  cjson_ptr parsed(cJSON_ParseWithLength(bytes, size));
  if (!cJSON_IsObject(parsed.get())) return;
  cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "op", "sig");
  // release() hands the parsed object to o, which then frees it; keeping it in parsed as well
  // would free it twice.
  cJSON_AddItemToObject(o.get(), "message", parsed.release());
  const std::string text = json_print(o.get());
  for (SoupWebsocketConnection* p : st.phones) {
    if (soup_websocket_connection_get_state(p) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_send_text(p, text.c_str());
    }
  }
}

// Undoes on_vehicle_connected: handlers, list entry, reference, with the unref last as it may free
// the connection. An unknown connection is ignored, so a second call does no harm.
void forget_vehicle(web_state& st, SoupWebsocketConnection* conn) {
  const auto at = std::find(st.vehicles.begin(), st.vehicles.end(), conn);
  if (at == st.vehicles.end()) return;
  g_signal_handlers_disconnect_by_data(conn, &st);
  st.vehicles.erase(at);
  g_object_unref(conn);
}

void on_vehicle_closed(SoupWebsocketConnection* conn, gpointer data) {
  auto& st = *static_cast<web_state*>(data);
  forget_vehicle(st, conn);
  send_all(st, R"({"op":"camera","vehicle":false})");
}

void on_vehicle_connected(SoupServer*, SoupServerMessage* msg, const char*,
                          SoupWebsocketConnection* conn, gpointer data) {
  auto& st = *static_cast<web_state*>(data);
  // Only this vehicle's number joins this room.
  GUri* uri = soup_server_message_get_uri(msg);
  const char* query = uri != nullptr ? g_uri_get_query(uri) : nullptr;
  GHashTable* params =
      query != nullptr ? g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr) : nullptr;
  const auto* dev =
      params != nullptr ? static_cast<const char*>(g_hash_table_lookup(params, "dev")) : nullptr;
  // Worked out before the table is released, since dev points into it. A missing dev parameter
  // counts as a mismatch.
  const bool ours = dev != nullptr && st.config.device == dev;
  if (params != nullptr) g_hash_table_unref(params);
  if (!ours) {
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "dev");
    return;
  }
  // libsoup drops its own reference after this handler, so without this one the connection would
  // not outlive the call.
  g_object_ref(conn);
  st.vehicles.push_back(conn);
  // Allows messages of up to 4194304 bytes (4 MiB) from the vehicle.
  soup_websocket_connection_set_max_incoming_payload_size(conn, 4 * 1024 * 1024);
  g_signal_connect(conn, "message", G_CALLBACK(on_vehicle_message), &st);
  g_signal_connect(conn, "closed", G_CALLBACK(on_vehicle_closed), &st);
  // The first vehicle gets id 1000, the next 1001; ids are not reused during a run.
  const std::string id = R"({"type":"id","message":)" + std::to_string(st.next_member_id++) + "}";
  // The count includes this vehicle, which is already in the list: 1 when it is alone, 3 with two
  // phones in the room.
  const std::string num =
      R"({"type":"num","message":)" + std::to_string(st.vehicles.size() + st.phones.size()) + "}";
  soup_websocket_connection_send_text(conn, id.c_str());
  soup_websocket_connection_send_text(conn, num.c_str());
  send_all(st, R"({"op":"camera","vehicle":true})");
}

// Starts the TLS server for the vehicle's side. On false st.room is empty, and web_phone_run gives
// up with 1.
bool open_room(web_state& st) {
  g_error_ptr error;
  const g_object_ptr<GTlsCertificate> cert(g_tls_certificate_new_from_files(
      st.config.tls_cert.c_str(), st.config.tls_key.c_str(), out_arg(error)));
  if (!cert) {
    std::fprintf(stderr, "rcagent-phone: signaling certificate: %s\n",
                 error ? error->message : "?");
    return false;
  }
  st.room.reset(static_cast<SoupServer*>(
      soup_server_new("tls-certificate", cert.get(), "server-header", "rcagent-phone", nullptr)));
  // libsoup turns down a WebSocket handshake whose Origin header differs from signaling_origin.
  soup_server_add_websocket_handler(st.room.get(), "/websocket", st.config.signaling_origin.c_str(),
                                    nullptr, on_vehicle_connected, &st, nullptr);
  const auto options =
      static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS | SOUP_SERVER_LISTEN_IPV4_ONLY);
  if (!soup_server_listen_local(st.room.get(), static_cast<guint>(st.config.signaling_port),
                                options, out_arg(error))) {
    std::fprintf(stderr, "rcagent-phone: cannot listen on 127.0.0.1:%d: %s\n",
                 st.config.signaling_port, error ? error->message : "?");
    st.room.reset();
    return false;
  }
  return true;
}

// Sends a new page the state it missed, in order: hello, broker state, vehicle presence if there
// is a room, then the stored outputs.
void on_page_connected(SoupServer*, SoupServerMessage* msg, const char*,
                       SoupWebsocketConnection* conn, gpointer data) {
  auto& st = *static_cast<web_state*>(data);
  if (!token_ok(st, msg)) {
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "token");
    return;
  }
  g_object_ref(conn);
  st.pages.insert(conn);
  g_signal_connect(conn, "message", G_CALLBACK(on_page_message), &st);
  g_signal_connect(conn, "closed", G_CALLBACK(on_page_closed), &st);
  cjson_ptr hello(cJSON_CreateObject());
  cJSON_AddStringToObject(hello.get(), "op", "hello");
  cJSON_AddStringToObject(hello.get(), "device", st.config.device.c_str());
  // Takes the four characters after the first two: "AB1234XY" gives "1234". An id under six
  // characters gives an empty model.
  cJSON_AddStringToObject(
      hello.get(), "model",
      st.config.device.size() >= 6 ? st.config.device.substr(2, 4).c_str() : "");
  soup_websocket_connection_send_text(conn, json_print(hello.get()).c_str());
  soup_websocket_connection_send_text(conn, broker_json(st.broker_up).c_str());
  if (st.room) {
    soup_websocket_connection_send_text(conn, st.vehicles.empty()
                                                  ? R"({"op":"camera","vehicle":false})"
                                                  : R"({"op":"camera","vehicle":true})");
  }
  for (const auto& [key, value] : st.values) {
    soup_websocket_connection_send_text(conn, output_json(key.first, key.second, value, 0).c_str());
  }
}

// Turns 16 bytes into 32 lowercase hex digits, so the token needs no escaping in the page's
// address.
std::string random_token() {
  unsigned char raw[16] = {};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) std::memset(raw, 0, 16);
    ::close(fd);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High half first: 0xA7 gives 'a' (10), then '7'.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Ends the loop as soon as signal_fd is readable and removes its own source; the descriptor itself
// is not read.
gboolean on_signal(gint, GIOCondition, gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

// Runs `fn` on the main loop of the running server (dropped when none runs).
void on_main_loop(std::function<void(web_state&)> fn) {
  // The job lives on the heap because it may run after the caller has returned; the callback takes
  // it over and frees it, even when no server runs.
  auto* job = new std::function<void(web_state&)>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::function<void(web_state&)>> f(
            static_cast<std::function<void(web_state&)>*>(p));
        web_state* st = nullptr;
        {
          // The lock covers only the copy of the pointer, so a job does not hold s_mutex while it
          // sends.
          std::lock_guard<std::mutex> lock(s_mutex);
          st = s_state;
        }
        if (st != nullptr) (*f)(*st);
        return G_SOURCE_REMOVE;
      },
      job, nullptr);
}

}  // namespace

void web_phone_deliver(const std::string& topic, const std::string& payload) {
  // Captures copies of both strings, since the job can outlive the caller's references.
  on_main_loop([topic, payload](web_state& st) {
    cjson_ptr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "op", "mqtt");
    cJSON_AddStringToObject(o.get(), "topic", topic.c_str());
    cJSON_AddStringToObject(o.get(), "payload", payload.c_str());
    send_all(st, json_print(o.get()));
  });
}

void web_phone_broker_state(bool connected) {
  on_main_loop([connected](web_state& st) {
    st.broker_up = connected;
    send_all(st, broker_json(connected));
  });
}

// Blocks until signal_fd becomes readable, then returns 0; returns 1 if either server cannot
// start.
int web_phone_run(const web_config& config, const web_publish_fn& publish, int signal_fd) {
  web_state st;
  st.config = config;
  st.publish = publish;
  st.token = random_token();
  st.broker_up = true;  // connected before the server starts
  // An empty path leaves the pointer null, and poll_files then skips that source.
  if (!config.trace.empty()) st.trace = std::make_unique<growing_file>(config.trace);
  if (!config.serial.empty()) st.serial = std::make_unique<growing_file>(config.serial);

  st.server.reset(
      static_cast<SoupServer*>(soup_server_new("server-header", "rcagent-phone", nullptr)));
  soup_server_add_handler(st.server.get(), nullptr, serve_page, &st, nullptr);
  g_error_ptr error;
  if (!soup_server_listen_local(st.server.get(), static_cast<guint>(config.port),
                                SOUP_SERVER_LISTEN_IPV4_ONLY, out_arg(error))) {
    std::fprintf(stderr, "rcagent-phone: cannot listen on 127.0.0.1:%d: %s\n", config.port,
                 error ? error->message : "?");
    st.server.reset();
    return 1;
  }
  // With port 0 the system picks a free one, so the real port is read back from the server; the
  // origin and the printed address depend on it.
  int port = config.port;
  GSList* uris = soup_server_get_uris(st.server.get());
  if (uris != nullptr) port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  // Only the page this server handed out may open the WebSocket.
  st.origin = "http://127.0.0.1:" + std::to_string(port);
  soup_server_add_websocket_handler(st.server.get(), "/ws", st.origin.c_str(), nullptr,
                                    on_page_connected, &st, nullptr);

  // A signaling port of 0 or less means no room: pages then get no camera state on connecting, and
  // their signaling is dropped.
  if (config.signaling_port > 0 && !open_room(st)) {
    st.server.reset();
    return 1;
  }
  st.loop.reset(g_main_loop_new(nullptr, FALSE));
  {
    // Set only once the servers and the loop exist, so no delivery meets a half-built state.
    std::lock_guard<std::mutex> lock(s_mutex);
    s_state = &st;
  }
  // Every 20 ms, so a new log line reaches the pages with little delay.
  const guint poll_id = g_timeout_add(20, poll_files, &st);
  const guint sig_id = g_unix_fd_add(signal_fd, G_IO_IN, on_signal, st.loop.get());
  poll_files(&st);  // what the trace holds already, before any page asks
  std::printf("web phone: %s/?token=%s\n", st.origin.c_str(), st.token.c_str());
  // Stdout is buffered when it is a pipe, and the loop below blocks, so a reader would otherwise
  // wait for the address.
  std::fflush(stdout);
  g_main_loop_run(st.loop.get());

  {
    // Cleared before the teardown, so deliveries that arrive from now on find no server and are
    // dropped.
    std::lock_guard<std::mutex> lock(s_mutex);
    s_state = nullptr;
  }
  g_source_remove(poll_id);
  // on_signal has normally removed this source already, and GLib complains about removing an id
  // that no longer exists.
  if (g_main_context_find_source_by_id(nullptr, sig_id) != nullptr) g_source_remove(sig_id);
  for (SoupWebsocketConnection* c : st.pages) {
    // Handlers go first, so that a close cannot call on_page_closed, which would erase from pages
    // while this loop walks it.
    g_signal_handlers_disconnect_by_data(c, &st);
    soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    g_object_unref(c);
  }
  st.pages.clear();
  // These pointers lost their backing reference in the loop above.
  st.phones.clear();
  while (!st.vehicles.empty()) forget_vehicle(st, st.vehicles.front());
  if (st.room) {
    soup_server_disconnect(st.room.get());
    st.room.reset();
  }
  // Stops listening and drops the remaining clients while st, which the handlers point to, still
  // exists.
  soup_server_disconnect(st.server.get());
  st.server.reset();
  st.loop.reset();
  return 0;
}

}  // namespace phone
