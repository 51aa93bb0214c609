// rcagent-phone web: the phone app as a page in a browser, served on
// loopback. The page reaches the vehicle through this process: a WebSocket
// carries its commands to MQTT (Debian's broker has no WebSocket listener),
// and the vehicle's reports and its GPIO trace back to the page.
#pragma once

#include <functional>
#include <string>

namespace phone {

struct web_config {
  std::string device;
  int port = 0;        // 0: a free port
  std::string trace;   // the simulated board's GPIO trace ("" for none)
  std::string serial;  // the simulated serial controller's decoded frames
  // The signaling room of the native push, served over TLS on
  // 127.0.0.1:signaling_port (0: none): the vehicle joins it on
  // /websocket?dev=<number> with the Origin `signaling_origin`, the page is
  // the phone in it.
  int signaling_port = 0;
  std::string tls_cert;  // PEM files of the room's certificate and key
  std::string tls_key;
  std::string signaling_origin;
};

// Publishes one command; false when the MQTT client refused it.
using web_publish_fn = std::function<bool(const std::string& topic, const std::string& payload)>;

// Hands a message the vehicle reported to the pages. Any thread.
void web_phone_deliver(const std::string& topic, const std::string& payload);
// The broker connection came or went. Any thread.
void web_phone_broker_state(bool connected);

// Serves the page until SIGINT/SIGTERM arrives on `signal_fd`. Prints one
// line "web phone: <url>" once it listens. 0 after a signal, 1 when the
// server cannot listen.
int web_phone_run(const web_config& config, const web_publish_fn& publish, int signal_fd);

}  // namespace phone
