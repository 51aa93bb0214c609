/*
 * Runs a real mosquitto as a child process and talks to it with libmosquitto clients that record
 * what they receive. The broker writes its password file and configuration to a temporary
 * directory, then starts and waits until its port accepts, so a client can be created right after
 * it. After stop() or kill_now(), start() brings it back with the same files and port. A client
 * connects in the background: callbacks on the library's thread change its state under one mutex
 * and wake the waiting calls. Tests call wait_ready() before publishing what the client should
 * receive, or the message may come before its subscription.
 */
#include "tests/support/mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/command_runner.h"
#include "platform/unique_fd.h"

namespace rctest {

namespace {

bool port_accepts(const std::string& address, int port) {
  const unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Connecting is the whole test: the socket closes on return and no MQTT is spoken, so no user is
  // needed.
  const bool ok = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  return ok;
}

std::string current_user() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

}  // namespace

// Port 0 picks a free port, which is then kept for restarts. The files must exist before start(),
// as mosquitto reads both when it comes up. `extra_config` goes last, as whole configuration
// lines.
mqtt_broker::mqtt_broker(std::map<std::string, std::string> users, const std::string& address,
                         int port, const std::string& extra_config)
    : users_(std::move(users)), address_(address), port_(port != 0 ? port : free_tcp_port()) {
  write_password_file();
  // Run as the current user: mosquitto started as root otherwise drops to the
  // "mosquitto" account, which cannot read the temporary directory.
  write_file(dir_.path() + "/mosquitto.conf",
             "listener " + std::to_string(port_) + " " + address_ + "\n" + "user " +
                 current_user() + "\n" + "allow_anonymous false\n" + "password_file " +
                 dir_.path() + "/passwd\n" + "persistence false\n" + "log_dest file " +
                 dir_.path() + "/mosquitto.log\n" +
                 "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                 "log_type subscribe\nlog_timestamp true\n" +
                 extra_config);
  start();
}

mqtt_broker::~mqtt_broker() {
  stop();
}

void mqtt_broker::write_password_file() {
  const std::string file = dir_.path() + "/passwd";
  // Starts from an empty file, so users missing from users_ lose their access; mosquitto_passwd -b
  // then adds one user per call, storing a hash.
  write_file(file, "");
  ::chmod(file.c_str(), 0600);
  for (const auto& [user, password] : users_) {
    const command_result r = command_run({"mosquitto_passwd", "-b", file, user, password});
    if (r.status != 0) throw std::runtime_error("mosquitto_passwd failed: " + r.output);
  }
}

void mqtt_broker::start() {
  if (pid_ > 0) return;
  const std::string out = dir_.path() + "/mosquitto.stderr";
  // Output is appended, so what an earlier run wrote is still there after a restart.
  pid_ = spawn_child({.argv = {"mosquitto", "-c", dir_.path() + "/mosquitto.conf"},
                      .stdout_file = out,
                      .stderr_file = out,
                      .append = true});
  const bool up = wait_until(
      [&] {
        int ws = 0;
        // A broker that exits early, for instance on a bad configuration line, is reaped here and
        // ends the wait at once instead of after 15 s. pid_ at -1 then tells this case from a port
        // that accepts.
        if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        return port_accepts(address_, port_);
      },
      15000);
  if (!up || pid_ < 0) {
    pid_ = -1;
    throw std::runtime_error("mosquitto did not come up: " + read_file(out).value_or(""));
  }
}

// Does nothing when the broker is not running, so the destructor may follow an explicit stop().
// The child is reaped on both paths, and start() relies on pid_ being -1 afterwards.
void mqtt_broker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int ws = 0;
  if (!wait_until([&] { return ::waitpid(pid_, &ws, WNOHANG) == pid_; }, 10000)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &ws, 0);
  }
  pid_ = -1;
}

// SIGKILL cannot be caught, so the broker gets no chance to close its connections in order:
// clients meet a crash rather than a shutdown.
void mqtt_broker::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int ws = 0;
  ::waitpid(pid_, &ws, 0);
  pid_ = -1;
}

void mqtt_broker::set_users(std::map<std::string, std::string> users) {
  users_ = std::move(users);
  write_password_file();
  // SIGHUP makes mosquitto read its password file again without a restart. A stopped broker reads
  // it at the next start().
  if (pid_ > 0) ::kill(pid_, SIGHUP);
}

std::string mqtt_broker::log_text() const {
  return read_file(dir_.path() + "/mosquitto.log").value_or("");
}

mqtt_test_client::mqtt_test_client(const mqtt_broker& broker, const std::string& user,
                                   const std::string& password, std::vector<std::string> topics)
    : topics_(std::move(topics)) {
  mosquitto_lib_init();
  // A null id needs the clean session flag: the library makes up an id, so several clients can be
  // connected at once without pushing each other out.
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_subscribe_callback_set(mosq_, on_subscribe);
  mosquitto_message_callback_set(mosq_, on_message);
  mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  // The callbacks and the login are set before the loop thread starts. Success here means the
  // attempt has begun; a refused login shows up as wait_ready() returning false.
  if (mosquitto_connect_async(mosq_, broker.address().c_str(), broker.port(), 60) !=
          MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw std::runtime_error("test client cannot connect");
  }
}

mqtt_test_client::~mqtt_test_client() {
  mosquitto_disconnect(mosq_);
  // Without force, loop_stop waits for the thread to end, which it does because of the disconnect
  // before it. After that no callback can use this object.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void mqtt_test_client::on_connect(mosquitto* m, void* self, int rc) {
  auto* c = static_cast<mqtt_test_client*>(self);
  if (rc != 0) return;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    c->connected_ = true;
    // Runs again after a reconnect, where the clean session has dropped the subscriptions: they
    // are made anew, and the count restarts so that old acknowledgements are not taken for new
    // ones.
    c->acked_ = 0;
  }
  for (const auto& t : c->topics_) mosquitto_subscribe(m, nullptr, t.c_str(), 0);
  c->cv_.notify_all();
}

void mqtt_test_client::on_subscribe(mosquitto*, void* self, int, int, const int*) {
  auto* c = static_cast<mqtt_test_client*>(self);
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    ++c->acked_;
  }
  c->cv_.notify_all();
}

void mqtt_test_client::on_message(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* c = static_cast<mqtt_test_client*>(self);
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    // Copied by length, as the library frees the message after the callback and a payload may
    // contain zero bytes.
    c->messages_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                    static_cast<size_t>(msg->payloadlen))});
  }
  c->cv_.notify_all();
}

bool mqtt_test_client::wait_ready(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return connected_ && acked_ >= static_cast<int>(topics_.size()); });
}

// QoS 0: true means the library took the message, not that anyone received it.
bool mqtt_test_client::publish(const std::string& topic, const std::string& payload) {
  return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
}

std::vector<mqtt_message> mqtt_test_client::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

std::vector<mqtt_message> mqtt_test_client::messages_on(const std::string& topic) const {
  std::vector<mqtt_message> out;
  for (auto& m : messages()) {
    if (m.topic == topic) out.push_back(m);
  }
  return out;
}

// `pred` runs with mu_ held, so it must use the list it is given; calling messages() on this
// client from it would deadlock.
bool mqtt_test_client::wait_for(const std::function<bool(const std::vector<mqtt_message>&)>& pred,
                                int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(messages_); });
}

void mqtt_test_client::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.clear();
}

}  // namespace rctest
