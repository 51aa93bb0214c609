// rcagent-phone: sends the phone app's command envelopes to a vehicle over
// MQTT, and shows what the vehicle does (its GPIO trace on the simulated
// board) and what it reports (heartbeats, replies).
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "phone/phone_core.h"
#include "phone/web_phone.h"
#include "platform/unique_fd.h"
#include "rcagent_version.h"

namespace {

using phone::options;

// Output from the main thread and from the MQTT thread, one line at a time.
std::mutex s_out_mutex;

// Local time of day with milliseconds: wall_ms = 5250 splits into 5 whole seconds and a rest of
// 250, which prints as ".250". localtime_r fills the caller's own tm, which matters because both
// the main thread and the MQTT thread get here through say_at().
std::string wall_time_text(long long wall_ms) {
  const std::time_t secs = static_cast<std::time_t>(wall_ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                wall_ms % 1000);
  return buf;
}

long long wall_now_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Nanoseconds on the clock the trace lines are stamped with, so subtracting a stamp gives the
// line's age. Setting the system time does not move this clock, unlike the one behind
// wall_now_ms().
long long mono_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Text and newline go out in one call under the lock, so lines from two threads cannot mix, and
// the flush shows each line at once even when stdout is a pipe. The MQTT callbacks call this while
// holding mqtt_link's mu_, so code under this lock must not take mu_, or the two threads could
// deadlock.
void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(s_out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void say_at(long long wall_ms, const std::string& text) {
  say(wall_time_text(wall_ms) + "  " + text);
}

// SIGINT and SIGTERM arrive on a file descriptor, so every wait below can
// end on them. Blocked before any thread starts, so the MQTT thread never
// takes them.
int signal_fd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Threads created later inherit this mask. A blocked signal stays pending instead of ending the
  // process, and that is what makes the descriptor readable.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// A period of 1500 ms becomes 1 s plus 500000000 ns. The first expiry comes one full period after
// the call, so callers that want to send at once do so themselves. A period of 0 would leave the
// timer disarmed, because timerfd takes a zero it_value as "off".
int periodic_timer(int period_ms) {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  itimerspec spec{};
  spec.it_interval.tv_sec = period_ms / 1000;
  spec.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
  spec.it_value = spec.it_interval;
  timerfd_settime(fd, 0, &spec, nullptr);
  return fd;
}

// Reads until nothing is left, so the next poll() does not report the same expiry again. The
// descriptor must be non-blocking, or the last read would hang here instead of failing.
void drain(int fd) {
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// ---------------------------------------------------------------------------
// The MQTT side: one client, connected before anything is sent.

class mqtt_link {
 public:
  using message_fn = std::function<void(const std::string& topic, const std::string& payload)>;
  // Told when the broker connection comes back or goes (MQTT thread).
  std::function<void(bool connected)> on_state;

  // Only prepares the client; connect() opens the connection. The `this` given to mosquitto_new
  // comes back as `p` in the callbacks, so the object must stay at one address, which is why
  // copying is deleted.
  mqtt_link(const options& o, std::vector<std::string> subscriptions, message_fn on_message)
      : subscriptions_(std::move(subscriptions)), on_message_(std::move(on_message)) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    // A constructor cannot return an error, so mosq_ stays null and connect() reports it.
    if (mosq_ == nullptr) return;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Commands are small and go out one by one: send each at once.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // After a lost connection the library waits 1 s before it tries again, and lengthens the wait
    // with each failure up to 5 s.
    mosquitto_reconnect_delay_set(mosq_, 1, 5, true);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_message_callback_set(mosq_, on_message_cb);
    // Without a user name no credentials are set, even if a password was given. An empty password
    // is passed as null, meaning none, rather than as a password of length zero.
    if (!o.user.empty()) {
      mosquitto_username_pw_set(mosq_, o.user.c_str(),
                                o.password.empty() ? nullptr : o.password.c_str());
    }
  }
  ~mqtt_link() {
    if (mosq_ == nullptr) return;
    // The disconnect has to come first: loop_stop without force joins the network thread, which
    // ends only once the client has been disconnected. After the join no callback can touch this
    // object, so the client can be destroyed.
    if (started_) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, false);
    }
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  mqtt_link(const mqtt_link&) = delete;
  mqtt_link& operator=(const mqtt_link&) = delete;

  // Connects and waits for the broker's answer (at most 10 s).
  bool connect(const options& o, std::string& error) {
    if (mosq_ == nullptr) {
      error = "cannot create an MQTT client";
      return false;
    }
    // The last argument is the keepalive in seconds. Success here means only that the connection
    // was opened; the broker's verdict arrives later in on_connect, on the network thread started
    // below.
    const int rc = mosquitto_connect(mosq_, o.host.c_str(), o.port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "cannot reach the broker " + o.host + ":" + std::to_string(o.port) + ": " +
              (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
      return false;
    }
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      error = "cannot start the MQTT network thread";
      return false;
    }
    // Set before the waits that can still fail, so that the destructor stops the thread on those
    // paths too.
    started_ = true;
    std::unique_lock<std::mutex> lock(mu_);
    // on_connect fills connack_ under mu_ and then notifies. The predicate also covers an answer
    // that came before this wait began.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return connack_.has_value(); })) {
      error = "the broker " + o.host + ":" + std::to_string(o.port) + " did not answer";
      return false;
    }
    if (*connack_ != 0) {
      error =
          "the broker refused the connection: " + std::string(mosquitto_reason_string(*connack_));
      return false;
    }
    return true;
  }

  // Sends with QoS 0 and without the retain flag, so the broker does not keep a command for a
  // vehicle that subscribes later. It needs a client that connect() has accepted, since mosq_ is
  // not checked here.
  bool publish(const std::string& topic, const std::string& payload) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      // With a message every 100 ms a dead link would flood the output, so a run of failures is
      // told once; the next success clears the flag and a later failure is told again.
      if (!publish_failed_) say("publish failed: " + std::string(mosquitto_strerror(rc)));
      publish_failed_ = true;
      return false;
    }
    publish_failed_ = false;
    // The network thread may already have counted this message in written_ before sent_ goes up
    // here. That is why flush() compares with >= and not with ==.
    std::lock_guard<std::mutex> lock(mu_);
    ++sent_;
    return true;
  }

  // Waits until every message published so far has left for the broker.
  bool flush(int timeout_ms) {
    // For QoS 0 the publish callback means the message was written to the network, not that the
    // vehicle got it. With nothing sent, 0 >= 0 holds and this returns at once; false means the
    // time ran out.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return written_ >= sent_; });
  }

 private:
  static mqtt_link& self(void* p) { return *static_cast<mqtt_link*>(p); }
  static void on_connect(mosquitto* m, void* p, int rc) {
    mqtt_link& l = self(p);
    if (rc == 0) {
      // Done on each successful connect, not once at the start: the client uses a clean session,
      // so the broker forgets the subscriptions when the connection goes.
      for (const auto& topic : l.subscriptions_) mosquitto_subscribe(m, nullptr, topic.c_str(), 0);
    }
    {
      std::lock_guard<std::mutex> lock(l.mu_);
      // The first answer is for connect(), which reports it itself; only later successes are
      // announced as a return.
      const bool first = !l.connack_.has_value();
      l.connack_ = rc;
      if (!first && rc == 0) say("connected to the broker again");
    }
    if (l.on_state) l.on_state(rc == 0);
    l.cv_.notify_all();
  }
  static void on_disconnect(mosquitto*, void* p, int rc) {
    mqtt_link& l = self(p);
    {
      std::lock_guard<std::mutex> lock(l.mu_);
      // rc is 0 when the destructor asked for the disconnect, which is no news. The connack_ test
      // keeps a connection the broker refused from being told as a lost one.
      if (rc != 0 && l.connack_ == 0) say("lost the broker; reconnecting");
    }
    if (rc != 0 && l.on_state) l.on_state(false);
  }
  static void on_publish(mosquitto*, void* p, int) {
    mqtt_link& l = self(p);
    {
      std::lock_guard<std::mutex> lock(l.mu_);
      ++l.written_;
    }
    l.cv_.notify_all();
  }
  static void on_message_cb(mosquitto*, void* p, const mosquitto_message* msg) {
    mqtt_link& l = self(p);
    if (msg == nullptr || msg->topic == nullptr || !l.on_message_) return;
    // The payload is bytes with a length and need not end in a zero, so it is copied by length.
    // The copy also matters because the library frees the message after the callback.
    const std::string payload = msg->payload != nullptr
                                    ? std::string(static_cast<const char*>(msg->payload),
                                                  static_cast<std::size_t>(msg->payloadlen))
                                    : std::string();
    l.on_message_(msg->topic, payload);
  }

  mosquitto* mosq_ = nullptr;
  bool started_ = false;
  bool publish_failed_ = false;
  std::vector<std::string> subscriptions_;
  message_fn on_message_;
  // Guards connack_, sent_ and written_, which the main thread and the network thread share; cv_
  // wakes the waits in connect() and flush().
  std::mutex mu_;
  std::condition_variable cv_;
  // Empty until the broker first answers, then the reason code of its latest answer, 0 for
  // accepted.
  std::optional<int> connack_;
  long long sent_ = 0;
  long long written_ = 0;
};

// ---------------------------------------------------------------------------
// The GPIO trace, followed as it grows.

class trace_follower {
 public:
  // `text`: each line is "<monotonic_ns> <text>", shown as it is (the
  // serial controller's decoded frames); otherwise GPIO trace lines.
  trace_follower(std::string path, bool all_lines, bool text = false)
      : path_(std::move(path)), all_(all_lines), text_(text) {}

  // Watches the trace's directory (the file may not exist yet). -1 when the
  // directory cannot be watched.
  int open_watch(std::string& error) {
    // The slash stays in the directory part: "/tmp/trace" gives "/tmp/", and "/trace" gives "/"
    // rather than an empty string. A path without a slash is watched in the current directory.
    const auto slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    inotify_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (inotify_.get() < 0 ||
        inotify_add_watch(inotify_.get(), dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
      error = "cannot watch " + dir + ": " + std::strerror(errno);
      return -1;
    }
    return inotify_.get();
  }

  // Reads what is there now, quietly, and reports the outputs it leaves.
  void start() {
    // Quiet, but the old lines still go through state_, so later changes show their true previous
    // value. Called after open_watch(), so a write between the two raises an event and is not
    // missed.
    read_new(false);
    if (text_) {
      say("serial frames from " + path_);
    } else if (!exists_) {
      say("waiting for the GPIO trace " + path_ +
          " (the agent writes it from its first GPIO call)");
    } else {
      say("outputs now: " + state_.summary());
    }
  }

  // The watch fd is readable: print what changed.
  void on_event() {
    // The events say only that something in the directory changed, perhaps another file. Their
    // content is dropped and read_new() finds out from the file itself; if nothing was added, it
    // prints nothing.
    drain_events();
    read_new(true);
  }

 private:
  void drain_events() {
    alignas(inotify_event) char buf[4096];
    while (::read(inotify_.get(), buf, sizeof buf) > 0) {
    }
  }

  void read_new(bool print) {
    // Opened by path each time, so a file that was replaced is picked up. If it is missing, the
    // state stays as it was until the next event.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    unique_fd owner(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (!exists_) {
      exists_ = true;
      if (print) say("the GPIO trace appeared: " + path_);
    }
    // A file shorter than what was already read must have been rewritten: with offset_ at 500 and
    // a size of 40, reading restarts at 0. The outputs and the half line kept in splitter_ belong
    // to the old run, so they go too.
    if (st.st_size < offset_) {
      // A new run in the same place: start over.
      offset_ = 0;
      state_ = phone::output_state{};
      splitter_ = phone::line_splitter{};
      if (print) say("the GPIO trace started over");
    }
    if (::lseek(fd, offset_, SEEK_SET) < 0) return;
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      bytes.append(buf, static_cast<std::size_t>(n));
      // Counts the bytes of an unfinished last line as well. Their text waits in splitter_, so
      // they are not read again.
      offset_ += n;
    }
    // Both clocks are read once, side by side, so the lines of this batch are dated against the
    // same pair.
    const long long wall = wall_now_ms();
    const long long mono = mono_now_ns();
    for (const std::string& text : splitter_.feed(bytes)) {
      if (text_) {
        const auto space = text.find(' ');
        // Without a space substr() takes the whole line; the check below then skips it, as it does
        // a line whose stamp is not a number.
        const auto ns = phone::parse_int(text.substr(0, space));
        if (!print || !ns || space == std::string::npos) continue;
        say_at(wall - (mono - *ns) / 1000000, text.substr(space + 1));
        continue;
      }
      const auto line = phone::parse_trace_line(text);
      if (!line) continue;
      // Must run before the print check, since the quiet first read exists to fill state_.
      const auto change = state_.apply(*line);
      if (!print) continue;
      // The line's age is taken off the present time: a stamp 250000000 ns behind mono gives a
      // time 250 ms before wall. So a line shows when the call happened, not when it was read.
      const long long at = wall - (mono - line->mono_ns) / 1000000;
      if (all_) {
        say_at(at, text.substr(text.find(' ') + 1));
      } else if (change) {
        say_at(at, phone::describe(*change));
      }
    }
  }

  std::string path_;
  std::string name_;
  bool all_;
  bool text_;
  unique_fd inotify_;
  bool exists_ = false;
  off_t offset_ = 0;
  phone::line_splitter splitter_;
  phone::output_state state_;
};

// ---------------------------------------------------------------------------
// Commands.

bool read_password(options& o, std::string& error) {
  // The file wins over --password, and the environment is asked only when neither option was
  // given. An empty file is an error, but an empty first line counts as an empty password.
  if (!o.password_file.empty()) {
    std::ifstream in(o.password_file);
    if (!in || !std::getline(in, o.password)) {
      error = "cannot read the password from " + o.password_file;
      return false;
    }
    // getline() removes only the "\n", so a file with Windows line ends would leave a "\r" in the
    // password.
    if (!o.password.empty() && o.password.back() == '\r') o.password.pop_back();
  } else if (o.password.empty()) {
    if (const char* env = std::getenv("RCAGENT_PHONE_PASSWORD")) o.password = env;
  }
  return true;
}

// Whether the vehicle is heard: its first heartbeat, or the end of the
// wait for it (kHeartbeatWaitMs after connecting), whichever comes first.
class heartbeat_watch {
 public:
  // Must run before overdue() or wait(): the default deadline_ lies at the clock's epoch and would
  // count as already past.
  void start() {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(phone::kHeartbeatWaitMs);
  }
  void heard() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      heard_ = true;
    }
    cv_.notify_all();
  }
  // Waits until a heartbeat came or the wait is over; true when one came.
  bool wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns at once if a heartbeat has been heard, even when the deadline is long past, since
    // the predicate is tested first.
    return cv_.wait_until(lock, deadline_, [&] { return heard_; });
  }
  bool overdue() {
    std::lock_guard<std::mutex> lock(mu_);
    return !heard_ && std::chrono::steady_clock::now() >= deadline_;
  }
  // True the first time only: the silence is told once.
  bool first_telling() {
    std::lock_guard<std::mutex> lock(mu_);
    // The first call sets told_ and yields true; later ones stop at !told_ and yield false.
    return !told_ && (told_ = true);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool heard_ = false;
  bool told_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

void say_not_heard(const options& o, heartbeat_watch& beats) {
  if (!beats.first_telling()) return;
  say("rcagent-phone: no heartbeat from " + o.device + " within " +
      std::to_string(phone::kHeartbeatWaitMs / 1000) +
      " s: is the vehicle running, and is its device number right?");
}

// Sends `payload` every period until Ctrl-C or the count is reached.
int run_repeat(mqtt_link& link, const options& o, int sig, const std::string& payload,
               heartbeat_watch* beats) {
  const std::string topic = phone::topic_app2dev(o.device);
  if (o.once) {
    link.publish(topic, payload);
    say("sent " + payload + " to " + topic);
    return link.flush(5000) ? 0 : 1;
  }
  say("sending " + payload + " to " + topic + " every " + std::to_string(o.period_ms) + " ms" +
      (o.count > 0 ? ", " + std::to_string(o.count) + " times" : "; Ctrl-C stops"));
  const unique_fd timer(periodic_timer(o.period_ms));
  long long sent = 0;
  link.publish(topic, payload);
  ++sent;
  // One message has gone out already, so a count of 3 at 100 ms sends at about 0, 100 and 200 ms
  // and then ends without another wait.
  while (o.count == 0 || sent < o.count) {
    // Rebuilt on each pass, so revents are 0 if poll() is interrupted and the tests below do
    // nothing.
    pollfd fds[2] = {{sig, POLLIN, 0}, {timer.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      // If several periods passed while the process was held up, they are drained together and
      // give one message, not a burst.
      drain(timer.get());
      link.publish(topic, payload);
      ++sent;
      // Said once while sending goes on; the status at the end tells too.
      if (beats != nullptr && beats->overdue()) say_not_heard(o, *beats);
    }
  }
  link.flush(5000);
  say("stopped after " + std::to_string(sent) +
      " messages; the vehicle parks by itself within half a second");
  return 0;
}

int run_watch(const options& o, int sig) {
  std::optional<trace_follower> trace;
  int watch_fd = -1;
  if (!o.trace.empty()) {
    trace.emplace(o.trace, o.all_lines);
    std::string error;
    watch_fd = trace->open_watch(error);
    if (watch_fd < 0) {
      say(error);
      return 1;
    }
    trace->start();
  } else {
    say("no --trace FILE: showing only what the vehicle reports");
  }
  std::optional<trace_follower> serial;
  int serial_fd = -1;
  if (!o.serial.empty()) {
    serial.emplace(o.serial, false, true);
    std::string error;
    serial_fd = serial->open_watch(error);
    if (serial_fd < 0) {
      say(error);
      return 1;
    }
    serial->start();
  }
  say("watching " + o.device + " on " + o.host + ":" + std::to_string(o.port) + "; Ctrl-C ends");
  for (;;) {
    // poll() skips entries with a negative descriptor, so a follower that was not asked for takes
    // part as -1.
    pollfd fds[3] = {{sig, POLLIN, 0}, {watch_fd, POLLIN, 0}, {serial_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return 1;
    if ((fds[0].revents & POLLIN) != 0) return 0;
    if (watch_fd >= 0 && (fds[1].revents & POLLIN) != 0) trace->on_event();
    if (serial_fd >= 0 && (fds[2].revents & POLLIN) != 0) serial->on_event();
  }
}

// The terminal without line editing or echo, restored on every way out.
class raw_terminal {
 public:
  raw_terminal() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    // ICANON off delivers keys without Enter, and ECHO off keeps them off the screen. ISIG is left
    // alone, so Ctrl-C still raises SIGINT and reaches the signal descriptor.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // A read returns as soon as one byte is there, with no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ok_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~raw_terminal() {
    // Only if the switch worked; otherwise saved_ may hold nothing worth restoring.
    if (ok_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  raw_terminal(const raw_terminal&) = delete;
  raw_terminal& operator=(const raw_terminal&) = delete;
  bool ok() const { return ok_; }

 private:
  termios saved_{};
  bool ok_ = false;
};

int run_keys(mqtt_link& link, const options& o, int sig) {
  if (::isatty(STDIN_FILENO) == 0) {
    say("keys needs a terminal on standard input");
    return 2;
  }
  const raw_terminal term;
  if (!term.ok()) {
    say("cannot switch the terminal to key-by-key input");
    return 1;
  }
  const unique_fd timer(periodic_timer(o.period_ms));
  std::optional<trace_follower> trace;
  int watch_fd = -1;
  if (!o.trace.empty()) {
    trace.emplace(o.trace, false);
    std::string error;
    watch_fd = trace->open_watch(error);
    if (watch_fd < 0) {
      say(error);
      return 1;
    }
    trace->start();
  }
  const std::string topic = phone::topic_app2dev(o.device);
  say("driving " + o.device +
      ": arrows or w a s d steer, space centres, + and - set the speed, "
      "q quits");
  phone::drive_pad pad;
  phone::key_decoder decoder;
  long long sent = 0;
  // Sends what the pad has due now, from the timer and straight after a key. One tick can hold
  // several commands, since drive and turn are separate axes, and `sent` counts those that
  // publish() accepted.
  auto send_tick = [&] {
    for (const auto& c : pad.tick()) {
      if (link.publish(topic, phone::drive_envelope(3, o.turn_type, c.mode, c.val))) ++sent;
    }
  };
  say("stick: " + pad.describe());
  bool quit = false;
  while (!quit) {
    pollfd fds[4] = {{STDIN_FILENO, POLLIN, 0},
                     {sig, POLLIN, 0},
                     {timer.get(), POLLIN, 0},
                     {watch_fd, POLLIN, 0}};
    if (::poll(fds, watch_fd >= 0 ? 4 : 3, -1) < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) break;
    // A hang-up is let through to the read, which then returns 0 or an error and ends the loop;
    // polling on would report it again without pause.
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[64];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      for (const phone::key k : decoder.feed(std::string(buf, static_cast<std::size_t>(n)))) {
        if (k == phone::key::quit) {
          quit = true;
          break;
        }
        if (pad.press(k)) {
          say("stick: " + pad.describe());
          send_tick();  // at once, not at the next tick
        }
      }
    }
    if ((fds[2].revents & POLLIN) != 0) {
      drain(timer.get());
      // The timer may have fired in the same pass as "q"; nothing more is sent after quitting.
      if (!quit) send_tick();
    }
    if (watch_fd >= 0 && (fds[3].revents & POLLIN) != 0) trace->on_event();
  }
  link.flush(2000);
  say("stopped sending after " + std::to_string(sent) +
      " messages; the vehicle parks by itself within half a second");
  if (trace) {
    // Show the park.
    const long long until = mono_now_ns() + 1000000000LL;
    for (long long now; (now = mono_now_ns()) < until;) {
      pollfd fd{watch_fd, POLLIN, 0};
      // Dividing rounds down, so with 400000 ns left the timeout would be 0 and the loop would
      // spin; adding 1 makes it 1 ms.
      if (::poll(&fd, 1, static_cast<int>((until - now) / 1000000) + 1) > 0) trace->on_event();
    }
  }
  return 0;
}

int run(options& o) {
  std::string error;
  if (!read_password(o, error)) {
    say("rcagent-phone: " + error);
    return 2;
  }
  const bool sends = o.command != "watch" && o.command != "keys" && o.command != "web";
  std::optional<std::string> payload;
  if (sends) {
    // Built before any connection, so wrong arguments end with status 2 without reaching the
    // broker. Failures after this point give 1.
    payload = phone::command_envelope(o, error);
    if (!payload) {
      say("rcagent-phone: " + error);
      return 2;
    }
  }
  std::vector<std::string> subscriptions;
  mqtt_link::message_fn on_message;
  // Declared before `link` and so destroyed after it: the message callback holds a reference to
  // this and runs on the network thread until the link is gone.
  heartbeat_watch beats;
  const bool checks_heartbeat = o.command == "drive" || o.command == "steer" || o.command == "pin";
  if (o.command == "watch") {
    subscriptions = phone::report_topics(o.device);
    on_message = [](const std::string& topic, const std::string& text) {
      say_at(wall_now_ms(), phone::describe_report(topic, text));
    };
  } else if (o.command == "web") {
    subscriptions = phone::report_topics(o.device);
    on_message = [](const std::string& topic, const std::string& text) {
      phone::web_phone_deliver(topic, text);
    };
  } else if (checks_heartbeat) {
    subscriptions = phone::heartbeat_topics(o.device);
    on_message = [&beats, device = o.device](const std::string& topic, const std::string& text) {
      if (phone::is_heartbeat(device, topic, text)) beats.heard();
    };
  }
  // Signals are blocked before the MQTT thread exists, so it never takes one.
  const unique_fd sig(signal_fd());
  mqtt_link link(o, subscriptions, on_message);
  // Has to be set before connect(), because the network thread started there reads on_state
  // without a lock.
  if (o.command == "web") link.on_state = phone::web_phone_broker_state;
  beats.start();
  if (!link.connect(o, error)) {
    say("rcagent-phone: " + error);
    return 1;
  }
  if (o.command == "watch") return run_watch(o, sig.get());
  if (o.command == "keys") return run_keys(link, o, sig.get());
  if (o.command == "web") {
    const phone::web_config config{o.device,         o.listen_port, o.trace,   o.serial,
                                   o.signaling_port, o.tls_cert,    o.tls_key, o.signaling_origin};
    return phone::web_phone_run(
        config,
        [&link](const std::string& topic, const std::string& envelope) {
          return link.publish(topic, envelope);
        },
        sig.get());
  }
  int status = 0;
  if (o.command == "drive" || o.command == "steer") {
    status = run_repeat(link, o, sig.get(), *payload, &beats);
  } else {
    const std::string topic = phone::topic_app2dev(o.device);
    link.publish(topic, *payload);
    if (!link.flush(5000)) {
      say("rcagent-phone: the message did not leave within 5 s");
      return 1;
    }
    say("sent " + *payload + " to " + topic);
  }
  // Sent; but did anyone hear it?
  if (checks_heartbeat && status == 0 && !beats.wait()) {
    say_not_heard(o, beats);
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  auto o = phone::parse_options(args, error);
  if (!o) {
    std::fprintf(stderr, "rcagent-phone: %s\n(rcagent-phone --help tells more)\n", error.c_str());
    return 2;
  }
  // Help and version are answered here, before run() reads a password or opens a connection.
  if (o->command == "help") {
    std::fputs(phone::kUsage, stdout);
    return 0;
  }
  if (o->command == "version") {
    std::printf("rcagent-phone %s\n", RCAGENT_VERSION);
    return 0;
  }
  return run(*o);
}
