// A real mosquitto broker for tests, and a small MQTT client to talk to it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

struct mosquitto;
struct mosquitto_message;

namespace rctest {

// User name -> password.
using mqtt_users = std::map<std::string, std::string>;

// A mosquitto broker on a free loopback port, with a password file (so a
// wrong login is a real CONNACK refusal), its configuration, password file
// and log in a temporary directory. Started by the constructor, stopped by
// the destructor.
class mqtt_broker {
 public:
  // `users`: user name -> password. Anonymous logins are refused. Listens on
  // `address` (any 127.x.y.z works on Linux, so several brokers can share one
  // port) and `port` (0: a free one). `extra_config`: further lines of the
  // broker's configuration file.
  explicit mqtt_broker(std::map<std::string, std::string> users,
                       const std::string& address = "127.0.0.1", int port = 0,
                       const std::string& extra_config = "");
  ~mqtt_broker();
  mqtt_broker(const mqtt_broker&) = delete;
  mqtt_broker& operator=(const mqtt_broker&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  bool running() const { return pid_ > 0; }

  // Starts the broker on the same port; waits until it accepts connections.
  void start();
  // Stops it (SIGTERM) and waits for the process to end.
  void stop();
  // Kills it (SIGKILL): connections drop without any goodbye.
  void kill_now();
  void restart() {
    stop();
    start();
  }
  // Rewrites the password file and makes the running broker reload it.
  void set_users(std::map<std::string, std::string> users);

  // What the broker logged so far.
  std::string log_text() const;

 private:
  void write_password_file();
  temp_root dir_;
  std::map<std::string, std::string> users_;
  std::string address_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One received message.
struct mqtt_message {
  std::string topic;
  std::string payload;
};

// A test-side MQTT client (MQTT 5) with its own network thread. Subscribes to
// `topics` on every connect and keeps every message it receives.
class mqtt_test_client {
 public:
  mqtt_test_client(const mqtt_broker& broker, const std::string& user, const std::string& password,
                   std::vector<std::string> topics = {});
  ~mqtt_test_client();
  mqtt_test_client(const mqtt_test_client&) = delete;
  mqtt_test_client& operator=(const mqtt_test_client&) = delete;

  // Waits until connected and every subscription is acknowledged.
  bool wait_ready(int timeout_ms = 10000);
  // Publishes with QoS 0; true when the library took it.
  bool publish(const std::string& topic, const std::string& payload);

  std::vector<mqtt_message> messages() const;
  // Messages on `topic` so far.
  std::vector<mqtt_message> messages_on(const std::string& topic) const;
  // Waits until `pred` holds for the messages received so far.
  bool wait_for(const std::function<bool(const std::vector<mqtt_message>&)>& pred,
                int timeout_ms = 10000) const;
  void clear();

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void on_message(mosquitto*, void* self, const mosquitto_message* msg);

  mosquitto* mosq_ = nullptr;
  std::vector<std::string> topics_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool connected_ = false;
  int acked_ = 0;
  std::vector<mqtt_message> messages_;
};

}  // namespace rctest
