// A WebSocket signaling server over TLS on loopback, playing the room the
// device joins: it assigns member ids, counts members, passes the phone's
// messages on, closes with chosen codes, drops connections, refuses them.
// It runs libsoup on a thread and main context of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace rctest {

struct ws_frame {
  std::int64_t mono_ms;
  int connection;  // 1 for the first connection, 2 for the second...
  std::string text;
};

struct ws_request {
  std::string target;  // path and query
  std::string origin;
  std::int64_t mono_ms;
};

class signaling_server {
 public:
  // Accepts WebSocket handshakes on /websocket whose Origin is `origin`.
  signaling_server(const test_ca& certs, std::string origin);
  ~signaling_server();
  signaling_server(const signaling_server&) = delete;
  signaling_server& operator=(const signaling_server&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // On every new connection: {"type":"id","message":<next id>} then
  // {"type":"num","message":<members>} (on by default).
  void set_greeting(bool on);
  // Stops listening (connections are refused) / listens again on the port.
  void refuse();
  void listen();
  // To the newest open connection.
  void send(const std::string& text);
  void send_all(const std::vector<std::string>& texts);  // back to back
  void send_binary(const std::string& bytes);
  // Close frame with `code` on the newest open connection.
  void close(int code);
  // The connections end without a close frame, as when the server dies.
  void drop_all();

  // The phone's side of the room: a page served at /phone.html (any GET of
  // it gets `html`) and WebSocket members on /phone. What a phone sends goes
  // to the newest device connection, except its {"type":"report",...}
  // messages, which are only kept; what the device sends goes to every
  // phone; a phone whose socket ends, however, is announced to the device
  // with {"type":"leave"}.
  void set_phone_page(const std::string& html);
  std::string phone_page_url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/phone.html";
  }
  std::vector<ws_frame> phone_frames() const;  // what phones sent
  int open_phones() const;

  int connections() const;  // WebSocket connections accepted so far
  int open_connections() const;
  std::vector<ws_request> requests() const;
  std::vector<ws_frame> frames() const;
  // Drops what was kept of the frames so far (long runs; no phone may be
  // relaying at the time).
  void forget_frames();
  // Close codes the device sent, per closed connection (0 = none).
  std::vector<int> close_codes() const;
  std::vector<std::int64_t> connect_times() const;

  struct impl;

 private:
  void run_on_server(std::function<void()> fn);
  std::unique_ptr<impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace rctest
