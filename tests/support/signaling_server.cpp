/*
 * Runs a TLS WebSocket server inside the test process, on a thread and GLib main context of its
 * own. Text arriving on /websocket is recorded and passed to the phones connected on /phone; phone
 * text goes the other way, to the newest /websocket connection. The connection lists belong to the
 * server thread, so methods that touch them go through run_on_server and wait for the result.
 * Recorded data sits behind a mutex instead, so tests can copy it out directly. The constructor
 * waits for the port, and the destructor stops the loop before joining the thread.
 */
#include "tests/support/signaling_server.h"

#include <libsoup/soup.h>
#include <pthread.h>

#include <algorithm>
#include <future>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/gobject_ptr.h"

namespace rctest {

// State shared by the libsoup callbacks and the public methods. The raw pointers in `open` and
// `phones` each own one reference, taken when the connection is accepted; whoever removes an entry
// must release it.
struct signaling_server::impl {
  g_main_context_ptr ctx;
  g_main_loop_ptr loop;
  g_object_ptr<SoupServer> server;
  std::string origin;
  // 0 until the first successful listen, then the port in use, which later listens ask for again.
  int port = 0;

  // Server thread only.
  std::vector<SoupWebsocketConnection*> open;
  // Runs parallel to `open`: both are pushed and erased together, so index i means the same
  // connection in each.
  std::vector<int> ids;  // the connection number of each open entry
  std::vector<SoupWebsocketConnection*> phones;
  int next_member_id = 1000;

  // Guards the fields below it, which server callbacks write and test threads read or set.
  mutable std::mutex mu;
  bool greeting = true;
  int accepted = 0;
  std::vector<ws_request> requests;
  std::vector<ws_frame> frames;
  std::vector<int> close_codes;
  std::vector<std::int64_t> connect_times;
  std::string phone_page;
  std::vector<ws_frame> phone_frames;
  int phones_accepted = 0;

  int number_of(SoupWebsocketConnection* conn) const {
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (open[i] == conn) return ids[i];
    }
    // Accepted connections are numbered from 1, so 0 can't be mistaken for one.
    return 0;
  }

  void forget(SoupWebsocketConnection* conn) {
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (open[i] == conn) {
        // Handlers were connected with this object as their data, so matching on it removes them
        // all. After this a late "closed" can't reach on_closed for a forgotten connection.
        g_signal_handlers_disconnect_matched(conn, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             this);
        // Adopts the reference taken in on_websocket and releases it on return, after both entries
        // are erased.
        const g_object_ptr<SoupWebsocketConnection> gone(conn);
        open.erase(open.begin() + static_cast<long>(i));
        ids.erase(ids.begin() + static_cast<long>(i));
        return;
      }
    }
  }

  bool do_listen() {
    g_error_ptr error;
    const auto options = static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS |
                                                              SOUP_SERVER_LISTEN_IPV4_ONLY);
    if (!soup_server_listen_local(server.get(), static_cast<guint>(port), options,
                                  out_arg(error))) {
      return false;
    }
    // Port 0 lets the system pick a free port. Storing the choice keeps the address stable: if 0
    // became 40123, a listen after refuse() asks for 40123.
    if (port == 0) {
      GSList* uris = soup_server_get_uris(server.get());
      if (uris != nullptr) port = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    return true;
  }
};

namespace {

using impl_t = signaling_server::impl;

void on_message(SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer data) {
  auto* self = static_cast<impl_t*>(data);
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  // Binary frames are neither recorded nor relayed.
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  {
    std::lock_guard<std::mutex> guard(self->mu);
    self->frames.push_back({clock_mono_ms(), self->number_of(conn), std::string(bytes, size)});
  }
  for (SoupWebsocketConnection* phone : self->phones) {
    // A phone stays in the list until its "closed" signal, so one that is already closing must be
    // skipped here.
    if (soup_websocket_connection_get_state(phone) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_send_message(phone, SOUP_WEBSOCKET_DATA_TEXT, message);
    }
  }
}

void on_phone_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto* self = static_cast<impl_t*>(data);
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  const std::string text(bytes, size);
  {
    std::lock_guard<std::mutex> guard(self->mu);
    self->phone_frames.push_back({clock_mono_ms(), 0, text});
  }
  // Reports are kept for the test but not relayed. The match is on exact text: {"type":"report"}
  // stops here, while a space after the colon would let the message through.
  if (text.find(R"("type":"report")") != std::string::npos || self->open.empty()) return;
  soup_websocket_connection_send_message(self->open.back(), SOUP_WEBSOCKET_DATA_TEXT, message);
}

void on_phone_closed(SoupWebsocketConnection* conn, gpointer data) {
  auto* self = static_cast<impl_t*>(data);
  auto at = std::find(self->phones.begin(), self->phones.end(), conn);
  // Only a phone still in the list is released, so its reference is dropped once.
  if (at == self->phones.end()) return;
  self->phones.erase(at);
  g_signal_handlers_disconnect_matched(conn, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, self);
  const g_object_ptr<SoupWebsocketConnection> gone(conn);
  // Tells the newest /websocket connection that the phone has gone, even if other phones remain.
  if (!self->open.empty()) {
    soup_websocket_connection_send_text(self->open.back(), R"({"type":"leave"})");
  }
}

void on_phone_websocket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn,
                        gpointer data) {
  auto* self = static_cast<impl_t*>(data);
  // libsoup lends the connection for the duration of the callback; this reference keeps it alive
  // until on_phone_closed or the shutdown code releases it.
  g_object_ref(conn);
  self->phones.push_back(conn);
  {
    std::lock_guard<std::mutex> guard(self->mu);
    ++self->phones_accepted;
  }
  // Raises libsoup's default limit of 128 KiB to 4 MiB; a larger message makes libsoup close the
  // connection.
  soup_websocket_connection_set_max_incoming_payload_size(conn, 4 * 1024 * 1024);
  g_signal_connect_data(conn, "message", reinterpret_cast<GCallback>(on_phone_message), self,
                        nullptr, static_cast<GConnectFlags>(0));
  g_signal_connect_data(conn, "closed", reinterpret_cast<GCallback>(on_phone_closed), self, nullptr,
                        static_cast<GConnectFlags>(0));
}

void on_phone_page(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* self = static_cast<impl_t*>(data);
  std::string page;
  {
    std::lock_guard<std::mutex> guard(self->mu);
    // Copied under the lock, so set_phone_page can replace the text while this response is being
    // built.
    page = self->phone_page;
  }
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, page.data(), page.size());
}

void on_closed(SoupWebsocketConnection* conn, gpointer data) {
  auto* self = static_cast<impl_t*>(data);
  {
    std::lock_guard<std::mutex> guard(self->mu);
    // Read before forget, which may release the last reference to the connection.
    self->close_codes.push_back(soup_websocket_connection_get_close_code(conn));
  }
  self->forget(conn);
}

void on_websocket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn,
                  gpointer data) {
  auto* self = static_cast<impl_t*>(data);
  g_object_ref(conn);
  bool greet = false;
  int number = 0;
  {
    std::lock_guard<std::mutex> guard(self->mu);
    number = ++self->accepted;
    self->connect_times.push_back(clock_mono_ms());
    // Sampled with the lock held and used after it is released, so no frame is sent under the
    // mutex.
    greet = self->greeting;
  }
  self->open.push_back(conn);
  self->ids.push_back(number);
  soup_websocket_connection_set_max_incoming_payload_size(conn, 4 * 1024 * 1024);
  g_signal_connect_data(conn, "message", reinterpret_cast<GCallback>(on_message), self, nullptr,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(conn, "closed", reinterpret_cast<GCallback>(on_closed), self, nullptr,
                        static_cast<GConnectFlags>(0));
  // The first greeted connection gets id 1000 and, if it is alone, num 1. A second one gets 1001,
  // with num 2 while the first is open or num 1 if it has closed. Ids advance only when a greeting
  // is sent.
  if (greet) {
    const std::string id =
        R"({"type":"id","message":)" + std::to_string(self->next_member_id++) + "}";
    const std::string num = R"({"type":"num","message":)" + std::to_string(self->open.size()) + "}";
    soup_websocket_connection_send_text(conn, id.c_str());
    soup_websocket_connection_send_text(conn, num.c_str());
  }
}

// Runs as an early handler, ahead of the WebSocket handler and its Origin check, so refused
// handshakes are recorded too. It sets no status, which lets the request carry on.
void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* self = static_cast<impl_t*>(data);
  GUri* uri = soup_server_message_get_uri(msg);
  const char* query = g_uri_get_query(uri);
  // g_strconcat stops at the first null argument, so a missing query is passed as empty strings.
  const g_char_ptr target(g_strconcat(g_uri_get_path(uri), query != nullptr ? "?" : "",
                                      query != nullptr ? query : "", nullptr));
  const char* origin =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
  std::lock_guard<std::mutex> guard(self->mu);
  self->requests.push_back(
      {target ? target.get() : "", origin != nullptr ? origin : "", clock_mono_ms()});
}

// One function handed to the server thread, with the promise that wakes the waiting caller.
struct call {
  std::function<void()> fn;
  std::promise<void> done;
};

gboolean run_call(gpointer data) {
  auto* c = static_cast<call*>(data);
  c->fn();
  c->done.set_value();
  // Removes the source after one run; the destroy callback given in run_on_server then deletes the
  // call.
  return G_SOURCE_REMOVE;
}

}  // namespace

signaling_server::signaling_server(const test_ca& certs, std::string origin)
    : impl_(std::make_unique<impl>()) {
  impl_->origin = std::move(origin);
  std::promise<int> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &certs, &ready] {
    pthread_setname_np(pthread_self(), "test-signaling");
    impl_->ctx.reset(g_main_context_new());
    // Makes this context the thread's default, so the server's sockets attach to it and the
    // handlers run on this thread.
    g_main_context_push_thread_default(impl_->ctx.get());
    impl_->loop.reset(g_main_loop_new(impl_->ctx.get(), FALSE));
    g_error_ptr error;
    const g_object_ptr<GTlsCertificate> cert(g_tls_certificate_new_from_files(
        certs.server_cert.c_str(), certs.server_key.c_str(), out_arg(error)));
    if (!cert) {
      // Port 0 tells the constructor that startup failed; it then joins this thread and throws.
      ready.set_value(0);
      return;
    }
    impl_->server.reset(
        static_cast<SoupServer*>(soup_server_new("tls-certificate", cert.get(), nullptr)));
    // Registered on the same path as the WebSocket handler below, which accepts only the
    // configured origin. The phone path passes null and so accepts any.
    soup_server_add_early_handler(impl_->server.get(), "/websocket", on_request, impl_.get(),
                                  nullptr);
    soup_server_add_websocket_handler(impl_->server.get(), "/websocket", impl_->origin.c_str(),
                                      nullptr, on_websocket, impl_.get(), nullptr);
    soup_server_add_websocket_handler(impl_->server.get(), "/phone", nullptr, nullptr,
                                      on_phone_websocket, impl_.get(), nullptr);
    soup_server_add_handler(impl_->server.get(), "/phone.html", on_phone_page, impl_.get(),
                            nullptr);
    ready.set_value(impl_->do_listen() ? impl_->port : 0);
    g_main_loop_run(impl_->loop.get());
    while (!impl_->open.empty()) impl_->forget(impl_->open.front());
    // Signals are disconnected before each release, so on_phone_closed can't erase from the list
    // during this loop.
    for (SoupWebsocketConnection* phone : impl_->phones) {
      g_signal_handlers_disconnect_matched(phone, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           impl_.get());
      const g_object_ptr<SoupWebsocketConnection> gone(phone);
    }
    impl_->phones.clear();
    soup_server_disconnect(impl_->server.get());
    impl_->server.reset();
    impl_->loop.reset();
    // The default context must be popped by the thread that pushed it, so teardown happens here
    // and not in the destructor.
    g_main_context_pop_thread_default(impl_->ctx.get());
    impl_->ctx.reset();
  });
  // Blocks until the thread has finished with `certs`, which it uses by reference.
  port_ = started.get();
  if (port_ == 0) {
    thread_.join();
    throw std::runtime_error("signaling server did not start");
  }
}

signaling_server::~signaling_server() {
  // Quits from inside the loop: g_main_loop_run sets its running flag on entry, so a direct quit
  // that came earlier would be lost and the join would hang.
  run_on_server([this] { g_main_loop_quit(impl_->loop.get()); });
  thread_.join();
}

// Runs `fn` on the server thread and returns when it is done, which is why callers may capture
// locals by reference. Don't call it holding `mu`: the function or a handler ahead of it may need
// that lock, and neither side would move on.
void signaling_server::run_on_server(std::function<void()> fn) {
  auto* c = new call{std::move(fn), {}};
  // Taken before the hand-over, because the server thread may run and delete the call at once.
  auto done = c->done.get_future();
  g_main_context_invoke_full(impl_->ctx.get(), G_PRIORITY_DEFAULT, run_call, c,
                             [](gpointer d) { delete static_cast<call*>(d); });
  done.wait();
}

void signaling_server::set_greeting(bool on) {
  std::lock_guard<std::mutex> guard(impl_->mu);
  // Read when a connection is accepted, so those already open are unaffected.
  impl_->greeting = on;
}

void signaling_server::refuse() {
  // Closes the listening sockets only; entries in `open` and `phones` stay, so a test can block
  // reconnects without dropping anyone.
  run_on_server([this] { soup_server_disconnect(impl_->server.get()); });
}

void signaling_server::listen() {
  run_on_server([this] { impl_->do_listen(); });
}

void signaling_server::send(const std::string& text) {
  send_all({text});
}

void signaling_server::send_all(const std::vector<std::string>& texts) {
  // All texts go out in one call on the server thread, in order, with no handler running between
  // them. With no connection open they are discarded.
  run_on_server([this, &texts] {
    if (impl_->open.empty()) return;
    for (const auto& t : texts) {
      // Frames with a NUL inside go out as they are.
      const g_bytes_ptr bytes(g_bytes_new(t.data(), t.size()));
      soup_websocket_connection_send_message(impl_->open.back(), SOUP_WEBSOCKET_DATA_TEXT,
                                             bytes.get());
    }
  });
}

void signaling_server::send_binary(const std::string& bytes) {
  run_on_server([this, &bytes] {
    if (!impl_->open.empty()) {
      soup_websocket_connection_send_binary(impl_->open.back(), bytes.data(), bytes.size());
    }
  });
}

void signaling_server::close(int code) {
  run_on_server([this, code] {
    if (!impl_->open.empty()) {
      // Starts the closing handshake; the entry stays in `open` until on_closed records the code
      // and forgets it.
      soup_websocket_connection_close(impl_->open.back(), static_cast<gushort>(code), nullptr);
    }
  });
}

void signaling_server::drop_all() {
  run_on_server([this] {
    while (!impl_->open.empty()) {
      SoupWebsocketConnection* conn = impl_->open.front();
      // Closes the stream underneath, so the peer sees the connection end without a close frame.
      g_io_stream_close(soup_websocket_connection_get_io_stream(conn), nullptr, nullptr);
      {
        std::lock_guard<std::mutex> guard(impl_->mu);
        // -1 marks a drop made here, since forget disconnects on_closed before it could record a
        // code. forget also removes the front entry, which ends the loop.
        impl_->close_codes.push_back(-1);
      }
      impl_->forget(conn);
    }
  });
}

void signaling_server::set_phone_page(const std::string& html) {
  std::lock_guard<std::mutex> guard(impl_->mu);
  impl_->phone_page = html;
}

std::vector<ws_frame> signaling_server::phone_frames() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->phone_frames;
}

int signaling_server::open_phones() const {
  int n = 0;
  // `phones` has no lock, so even a size is read on the server thread. The cast is needed because
  // run_on_server is not const.
  const_cast<signaling_server*>(this)->run_on_server(
      [this, &n] { n = static_cast<int>(impl_->phones.size()); });
  return n;
}

int signaling_server::connections() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  // Counts every connection ever accepted and doesn't fall when one closes, unlike
  // open_connections.
  return impl_->accepted;
}

int signaling_server::open_connections() const {
  int n = 0;
  const_cast<signaling_server*>(this)->run_on_server(
      [this, &n] { n = static_cast<int>(impl_->open.size()); });
  return n;
}

std::vector<ws_request> signaling_server::requests() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->requests;
}

std::vector<ws_frame> signaling_server::frames() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->frames;
}

void signaling_server::forget_frames() {
  std::lock_guard<std::mutex> guard(impl_->mu);
  impl_->frames.clear();
  // clear() alone keeps the capacity; this asks for the memory back too. Requests, close codes and
  // connect times are kept.
  impl_->frames.shrink_to_fit();
  impl_->phone_frames.clear();
  impl_->phone_frames.shrink_to_fit();
}

std::vector<int> signaling_server::close_codes() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->close_codes;
}

std::vector<std::int64_t> signaling_server::connect_times() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->connect_times;
}

}  // namespace rctest
