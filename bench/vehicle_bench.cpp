// Whole-process benchmarks of the control plane: the real rcagent on the
// simulated board, real mosquitto brokers on loopback, and this program as
// the phone. What the agent did is read from its GPIO trace, whose lines
// carry CLOCK_MONOTONIC nanoseconds, the same clock this program reads.
//
//   bench_vehicle latency    [--commands N] [--rate HZ] [--nodelay] [--dump FILE]
//   bench_vehicle stop       [--runs N] [--burners N] [--phone] [--dump FILE]
//   bench_vehicle idle       [--seconds N] [--warmup N]
//   bench_vehicle throughput [--seconds N] [--rate N] [--dump FILE]
//   bench_vehicle glass      [--seconds N] [--warmup N] [--camera PRESET] [--dump FILE]
//   bench_vehicle encoder    [--seconds N] [--warmup N] [--threads N] [--sliced true|false]
//
// With native push (glass, stop --phone, encoder) the agent streams its simulated
// camera to an aiortc phone through a TLS WebSocket signaling server on
// loopback, as in the integration tests.
//
// bench/README.md says what each one measures and keeps the last figures.
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/aiortc_phone.h"
#include "tests/support/browser_support.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/signaling_server.h"
#include "tests/support/test_support.h"

// POSIX leaves it to the program to declare this. bench_latency passes it on, so the floor process
// starts with the same environment.
extern char** environ;

namespace {

// These logins exist just for the brokers that vehicle starts. The agent's pair goes into its
// settings, and the client class logs in with the phone's pair.
const std::string kAgentUser = "rcagt";
const std::string kAgentPassword = "agent-pw";
const std::string kPhoneUser = "phone";
const std::string kPhonePassword = "phone-pw";

// ---------------------------------------------------------------------------
// Small helpers.

double ms(std::int64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

// Nearest-rank percentile of `v` (sorted here).
std::int64_t percentile(std::vector<std::int64_t> v, double p) {
  // The vector is taken by value, so sorting leaves the caller's order alone. bench_latency
  // depends on that, because its results are indexed by command. No samples give 0.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 10 values, p50 gives rank 5 and so index 4, and p99 gives ceil(9.9) = 10 and so index 9,
  // the largest. A rank of 0 is mapped to the first value.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

struct summary {
  std::int64_t p50, p99, max, min;
};
summary summarize(const std::vector<std::int64_t>& v) {
  // A row without samples is printed as zeros; max_element on an empty vector would have nothing
  // to point to.
  if (v.empty()) return {0, 0, 0, 0};
  return {percentile(v, 50), percentile(v, 99), *std::max_element(v.begin(), v.end()),
          *std::min_element(v.begin(), v.end())};
}

void print_row(const char* name, const std::vector<std::int64_t>& v) {
  const summary s = summarize(v);
  std::printf("  %-34s p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms   min %8.3f ms\n", name,
              ms(s.p50), ms(s.p99), ms(s.max), ms(s.min));
}

std::string load_average() {
  // The first three numbers are the averages over 1, 5 and 15 minutes.
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void print_machine(const char* when) {
  std::printf("machine %s: %u CPUs, load average %s\n", when, std::thread::hardware_concurrency(),
              load_average().c_str());
}

void sleep_until_ns(std::int64_t mono_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(mono_ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(mono_ns % 1000000000LL);
  // The deadline is absolute, so starting again after a signal does not lengthen the sleep, and a
  // time already past returns at once. clock_nanosleep returns the error code itself instead of
  // setting errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Drive commands as the phone sends them; "seq" rides along (the agent
// ignores fields it does not know) so a subscriber can tell them apart.
std::string drive_payload(int mode, int val, long long seq) {
  // For mode 1, value 60 and number 7 the body ends in "val":60},"pin_setctrl":{},"seq":7}}.
  // payload_seq searches for exactly this spelling of "seq", without blanks.
  return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":)" +
         std::to_string(mode) + R"(,"val":)" + std::to_string(val) +
         R"(},"pin_setctrl":{},"seq":)" + std::to_string(seq) + "}}";
}

long long payload_seq(const std::string& payload) {
  const auto at = payload.find("\"seq\":");
  // The 6 skips the characters of "seq": including its quotes and colon. -1 means the payload
  // carries no number, and the subscribers here ignore such a message.
  return at == std::string::npos ? -1 : std::atoll(payload.c_str() + at + 6);
}

// ---------------------------------------------------------------------------
// An MQTT client of this program (the phone, or the floor's subscriber).

class client {
 public:
  using message_fn = std::function<void(const mosquitto_message*)>;

  client(const rctest::mqtt_broker& broker, std::vector<std::string> topics = {},
         message_fn on_message = {})
      : client(broker.address(), broker.port(), std::move(topics), std::move(on_message)) {}
  client(const std::string& address, int port, std::vector<std::string> topics = {},
         message_fn on_message = {})
      : topics_(std::move(topics)), on_message_(std::move(on_message)) {
    mosquitto_lib_init();
    // Without an id the library makes one up, which needs a clean session. The last argument comes
    // back as `p` in the callbacks below; they are plain C functions and reach the object through
    // it.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // As rcagent-phone does: every command leaves at once.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_username_pw_set(mosq_, kPhoneUser.c_str(), kPhonePassword.c_str());
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* p, int rc) {
      auto* c = static_cast<client*>(p);
      if (rc == 0) {
        // Subscribing from the connect callback means a reconnect subscribes again, which a clean
        // session requires because the broker has forgotten the topics by then.
        for (const auto& t : c->topics_) mosquitto_subscribe(m, nullptr, t.c_str(), 0);
      }
      std::lock_guard<std::mutex> lock(c->mu_);
      c->connected_ = rc == 0;
      c->cv_.notify_all();
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* p, int, int, const int*) {
      auto* c = static_cast<client*>(p);
      std::lock_guard<std::mutex> lock(c->mu_);
      // One acknowledgement arrives per subscription, and the constructor waits until there are as
      // many as topics.
      ++c->acked_;
      c->cv_.notify_all();
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* p, int) {
      auto* c = static_cast<client*>(p);
      std::lock_guard<std::mutex> lock(c->mu_);
      // At QoS 0 this callback reports that the message was handed to the network, not that
      // somebody received it.
      ++c->written_;
      c->cv_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* p, const mosquitto_message* msg) {
      auto* c = static_cast<client*>(p);
      // Runs on the library's network thread and without mu_, so a handler must do its own locking
      // for anything it shares with other threads.
      if (c->on_message_) c->on_message_(msg);
    });
    if (mosquitto_connect(mosq_, address.c_str(), port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("cannot connect to the broker");
    }
    // The constructor returns only once the connection stands and the subscriptions are
    // acknowledged. A message published after that cannot slip past this client for want of a
    // subscription.
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return connected_ && acked_ >= static_cast<int>(topics_.size()); })) {
      throw std::runtime_error("the broker did not accept the client");
    }
  }
  ~client() {
    // The order matters: disconnecting lets the network thread's loop end, loop_stop joins that
    // thread, and after that no callback can touch the members while the handle is destroyed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool publish(const std::string& topic, const std::string& payload) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++sent_;
    }
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
  }
  int socket() const { return mosquitto_socket(mosq_); }
  // Waits until no more than `backlog` published messages are still queued
  // in the library.
  void wait_written(long long backlog) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sent_ - written_ <= backlog; });
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::vector<std::string> topics_;
  message_fn on_message_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  int acked_ = 0;
  long long sent_ = 0;
  long long written_ = 0;
};

// ---------------------------------------------------------------------------
// The GPIO trace, read as it grows; waits wake on inotify.

struct trace_entry {
  // The number at the start of the line: CLOCK_MONOTONIC nanoseconds, directly comparable with
  // clock_mono_ns() here.
  std::int64_t ns = 0;
  // The rest of the line after the first space, for example "pwmWrite 2 80".
  std::string text;
};

// Follows one growing file for one reading thread. read_new fetches complete lines, until queues
// them in pending_ and hands them out one at a time, and wait sleeps until the file changes. The
// benchmarks create it after the agent has started, since both the watch and the stream need an
// existing file.
class trace_tail {
 public:
  explicit trace_tail(std::string path) : path_(std::move(path)) {
    // Non-blocking, so that the loop in wait that empties the event queue ends when nothing is
    // left.
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(fd_, path_.c_str(), IN_MODIFY);
    in_.open(path_);
  }
  ~trace_tail() { ::close(fd_); }
  trace_tail(const trace_tail&) = delete;
  trace_tail& operator=(const trace_tail&) = delete;

  // Everything written since the last call.
  std::vector<trace_entry> read_new() {
    std::vector<trace_entry> out;
    // Reaching the end of the file last time left the stream in a failed state. Without clearing
    // it, lines added since would never be read.
    in_.clear();
    std::string line;
    while (std::getline(in_, line)) {
      if (in_.eof()) {
        // An unfinished line: read it again next time.
        partial_ += line;
        break;
      }
      // The stream has already moved past an unfinished piece, so the piece is kept in partial_
      // and put in front of what follows. If "123 pwmWr" was read last time and "ite 2 80" now,
      // the result is "123 pwmWrite 2 80".
      line = partial_ + line;
      partial_.clear();
      const auto space = line.find(' ');
      // A line without a space has no text after its time and is left out.
      if (space == std::string::npos) continue;
      out.push_back({std::atoll(line.c_str()), line.substr(space + 1)});
    }
    return out;
  }
  // Skips what is there now.
  void skip() {
    // A line that is only half written at this moment stays in partial_ and comes back whole from
    // a later read.
    pending_.clear();
    read_new();
  }
  // Waits for the file to grow (at most `timeout_ms`).
  void wait(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) > 0) {
      char buf[4096];
      // The events carry nothing of interest, but they must be taken out, or the next poll would
      // return at once without new data.
      while (::read(fd_, buf, sizeof buf) > 0) {
      }
    }
  }
  // Reads until `pred` accepts an entry; that entry, or nullopt after
  // `timeout_ms`. Entries before it are handed to `seen` if given.
  std::optional<trace_entry> until(const std::function<bool(const trace_entry&)>& pred,
                                   int timeout_ms,
                                   const std::function<void(const trace_entry&)>& seen = {}) {
    const std::int64_t deadline = clock_mono_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    for (;;) {
      // Entries up to and including the match are used up; later ones stay queued. The next call
      // therefore continues right behind the previous match, which lets callers step through the
      // trace command by command.
      while (!pending_.empty()) {
        trace_entry e = std::move(pending_.front());
        pending_.pop_front();
        if (pred(e)) return e;
        if (seen) seen(e);
      }
      auto fresh = read_new();
      if (!fresh.empty()) {
        pending_.assign(std::make_move_iterator(fresh.begin()),
                        std::make_move_iterator(fresh.end()));
        continue;
      }
      // The deadline is looked at only when nothing is left to examine, so lines already in the
      // file are still searched after the time has run out.
      const std::int64_t left = deadline - clock_mono_ns();
      if (left <= 0) return std::nullopt;
      // The added 1 rounds up: with 0.4 ms left the wait is 1 ms instead of 0, which would spin.
      // The limit of 100 ms makes the file be read again even if no event arrives.
      wait(static_cast<int>(std::min<std::int64_t>(left / 1000000 + 1, 100)));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::ifstream in_;
  std::string partial_;
  // Lines read but not yet looked at by until. skip empties it along with the file.
  std::deque<trace_entry> pending_;
};

// ---------------------------------------------------------------------------
// The vehicle: brokers, the agent's environment and the agent.

using settings_groups = std::map<std::string, std::map<std::string, std::string>>;

// Sets up a complete test vehicle. The constructor starts the brokers and writes the settings,
// start launches the agent and returns when it is ready for commands, and the accessors give the
// benchmarks the topic, trace, log and process id.
class vehicle {
 public:
  // `extra` settings go on top of the broker login; with `extra_ca` the
  // agent trusts that CA beside the configuration service's.
  vehicle(const std::string& device, int brokers, const std::string& broker_config = "",
          settings_groups extra = {}, const std::string& extra_ca = "") {
    const int port = rctest::free_tcp_port();
    std::vector<std::string> hosts;
    for (int i = 0; i < brokers; ++i) {
      const std::string address = "127.0.0." + std::to_string(i + 1);
      brokers_.push_back(std::make_unique<rctest::mqtt_broker>(
          rctest::mqtt_users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}}, address,
          port, broker_config));
      hosts.push_back(address);
    }
    env_ = std::make_unique<rctest::agent_env>(device);
    env_->set_config(hosts, "https://127.0.0.1/viewer?dev=");
    // Written after the caller's groups were taken over, so port and login win over entries of the
    // same name in `extra`.
    extra["mqtt"]["port"] = std::to_string(port);
    extra["mqtt"]["username"] = kAgentUser;
    extra["mqtt"]["password"] = kAgentPassword;
    if (!extra_ca.empty()) {
      // ca_file names a single file, so both certificates are joined into one bundle.
      const std::string bundle = env_->root / "/trusted.pem";
      rctest::write_file(bundle, rctest::read_file(env_->ca.ca_file).value_or("") +
                                     rctest::read_file(extra_ca).value_or(""));
      extra["cloud"]["ca_file"] = bundle;
    }
    env_->write_settings(extra);
    device_ = device;
  }

  ~vehicle() {
    // The agent has to go first: it supervises the browser, and could otherwise still be at work
    // on it while its processes are being killed.
    agent_.reset();
    if (!browser_profile_.empty()) rctest::kill_profile_processes(browser_profile_);
  }
  vehicle(const vehicle&) = delete;
  vehicle& operator=(const vehicle&) = delete;

  // Starts the agent and waits until every broker has its client. With
  // `browser_up`, the agent's browser is a stand-in that stays up (one
  // sleeping process with a browser's command line), so the agent
  // supervises a running browser as it does on the board.
  void start(bool browser_up = false) {
    if (browser_up) {
      browser_profile_ = env_->root / "/browser-profile";
      agent_ = std::make_unique<rctest::agent_process>(
          env_->settings,
          rctest::browser_env(env_->tools, rctest::browser_kind::fake, browser_profile_));
    } else {
      agent_ = std::make_unique<rctest::agent_process>(env_->settings, env_->env());
    }
    // With two brokers the awaited text contains "2/2", so a partly connected agent does not
    // satisfy it.
    const std::string all = "MQTT 连接状态: " + std::to_string(brokers_.size()) + "/" +
                            std::to_string(brokers_.size()) + " 活跃";
    if (!env_->wait_log(all, 60000)) throw std::runtime_error("the agent did not connect");
    // Each client subscribes right after its connection is accepted.
    for (std::size_t i = 0; i < brokers_.size(); ++i) {
      // The status line above does not end the wait. One connection message per broker must also
      // be in the log, counted by searching onwards from the previous hit.
      if (!rctest::wait_until(
              [&] {
                const std::string text = env_->log_text();
                std::size_t n = 0;
                for (auto at = text.find("MQTT已连接"); at != std::string::npos;
                     at = text.find("MQTT已连接", at + 1)) {
                  ++n;
                }
                return n >= brokers_.size();
              },
              30000)) {
        throw std::runtime_error("the agent's clients did not all connect");
      }
    }
    // The subscription follows the logged connection and is not awaited separately. A QoS 0
    // command published before it would simply be lost, so it gets half a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  rctest::mqtt_broker& broker(std::size_t i) { return *brokers_[i]; }
  std::string topic() const { return "app2dev/" + device_; }
  const std::string& trace_file() const { return env_->trace; }
  pid_t pid() const { return agent_->pid(); }
  std::string log_text() const { return env_->log_text(); }
  bool wait_log(const std::string& text, int timeout_ms) const {
    return env_->wait_log(text, timeout_ms);
  }

 private:
  std::vector<std::unique_ptr<rctest::mqtt_broker>> brokers_;
  std::unique_ptr<rctest::agent_env> env_;
  std::unique_ptr<rctest::agent_process> agent_;
  std::string device_;
  std::string browser_profile_;
};

// Keeps `n` threads spinning, so the agent shares the machine with them.
class burners {
 public:
  explicit burners(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        // volatile forces the arithmetic to be carried out. The stop flag is read once per 100000
        // steps, so the thread spends its time computing.
        volatile unsigned long x = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 100000; ++k) x = x * 2862933555777941757UL + 3037000493UL;
        }
      });
    }
  }
  ~burners() {
    // The threads use stop_, so they must be joined before the members go away.
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  burners(const burners&) = delete;
  burners& operator=(const burners&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Threads of this program at the safety stop's real-time priority, one
// pinned to each processor, that wake every 10 ms and note how late they
// woke: what the machine itself (other processes, the hypervisor) does to a
// thread that must be on time, processor by processor.
class timing_probe {
 public:
  timing_probe() {
    // hardware_concurrency may return 0 when the number is unknown; one probe then still runs.
    const unsigned cpus = std::max(1U, std::thread::hardware_concurrency());
    // Sized before the first thread starts. The threads keep references into this vector, which
    // resizing later would invalidate.
    samples_.resize(cpus);
    for (unsigned cpu = 0; cpu < cpus; ++cpu) {
      // Room for 200000 wake-ups at 10 ms each, about 2000 s. Later samples are dropped rather
      // than stored, so a probe never allocates memory while it is measuring.
      samples_[cpu].reserve(200000);
      threads_.emplace_back([this, cpu] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        sched_param param{};
        param.sched_priority = 10;
        // Real-time priority needs a privilege. Without it the probe goes on at normal priority,
        // and bench_stop labels the row accordingly.
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) realtime_ = false;
        auto& out = samples_[cpu];
        std::int64_t next = clock_mono_ns();
        while (!stop_.load(std::memory_order_relaxed)) {
          // Advanced from the planned time, not from the actual one, so lateness does not shift
          // the schedule. If the wake-up due at 10 ms comes at 35 ms, it is 25 ms late; those due
          // at 20 and 30 ms follow at once, 15 and 5 ms late, and the one due at 40 ms is on time
          // again.
          next += 10000000;
          sleep_until_ns(next);
          const std::int64_t now = clock_mono_ns();
          if (out.size() < out.capacity()) out.push_back({now, now - next});
        }
      });
    }
  }
  ~timing_probe() { finish(); }
  timing_probe(const timing_probe&) = delete;
  timing_probe& operator=(const timing_probe&) = delete;

  // Ends the probe; the samples can be read afterwards.
  void finish() {
    stop_ = true;
    for (auto& t : threads_) {
      // The joinable check lets the destructor call this again after bench_stop already has.
      if (t.joinable()) t.join();
    }
  }
  bool realtime() const { return realtime_; }
  // Reads the samples without a lock, as worst_between does, so finish must have been called
  // first.
  std::vector<std::int64_t> lateness() const {
    std::vector<std::int64_t> out;
    for (const auto& cpu : samples_) {
      for (const auto& s : cpu) out.push_back(s.late);
    }
    return out;
  }
  // The worst lateness of a wake-up due between `from` and `to`, per
  // processor.
  std::string worst_between(std::int64_t from, std::int64_t to) const {
    std::string out;
    for (std::size_t cpu = 0; cpu < samples_.size(); ++cpu) {
      std::int64_t worst = 0;
      for (const auto& s : samples_[cpu]) {
        // at - late is the time the wake-up was due. Selecting by due time also includes a wake-up
        // that was due in the window but came after its end.
        if (s.at - s.late >= from && s.at - s.late <= to) worst = std::max(worst, s.late);
      }
      char buf[64];
      std::snprintf(buf, sizeof buf, "%scpu%zu %.3f ms", out.empty() ? "" : ", ", cpu, ms(worst));
      out += buf;
    }
    return out;
  }

 private:
  struct sample {
    std::int64_t at;
    std::int64_t late;
  };
  std::atomic<bool> stop_{false};
  // Atomic because several probe threads may clear it.
  std::atomic<bool> realtime_{true};
  std::vector<std::vector<sample>> samples_;
  std::vector<std::thread> threads_;
};

std::map<std::string, std::string> parse_flags(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  // Starts at 2 because argv[1] names the benchmark.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument " + a);
    a = a.substr(2);
    // The next argument is taken as the value unless it starts with "--". So "--nodelay --rate
    // 100" gives nodelay = "1" and rate = "100".
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      flags[a] = argv[++i];
    } else {
      flags[a] = "1";
    }
  }
  return flags;
}

long flag(const std::map<std::string, std::string>& flags, const std::string& name, long def) {
  const auto it = flags.find(name);
  // A value that is not a number makes stol throw; main reports that and exits with 1.
  return it == flags.end() ? def : std::stol(it->second);
}

// ---------------------------------------------------------------------------
// Command to output, with the bare broker round trip beside it.

const std::string kFloorEndTopic = "bench/floor-end";

// The floor as a process of its own, in the agent's situation: a subscriber
// woken by the broker. It notes when each command arrives and writes
// "seq ns" lines to `out` when told to end.
int floor_subscriber(const std::string& address, int port, const std::string& topic,
                     const std::string& out, long commands, bool quickack) {
  std::vector<std::int64_t> at(static_cast<std::size_t>(commands), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool end = false;
  std::atomic<int> fd{-1};
  client sub(address, port, {topic, kFloorEndTopic}, [&](const mosquitto_message* msg) {
    const std::int64_t now = clock_mono_ns();
    // As the agent does: acknowledged at once, so that a broker with
    // Nagle's algorithm on sends the next message without waiting.
    if (const int s = fd.load(); quickack && s >= 0) {
      const int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    if (kFloorEndTopic == msg->topic) {
      std::lock_guard<std::mutex> lock(mu);
      end = true;
      cv.notify_all();
      return;
    }
    const long long seq = payload_seq(std::string(static_cast<const char*>(msg->payload),
                                                  static_cast<std::size_t>(msg->payloadlen)));
    if (seq >= 0 && seq < commands) at[static_cast<std::size_t>(seq)] = now;
  });
  fd = sub.socket();
  rctest::write_file(out + ".ready", "");
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return end; });
  std::ofstream file(out);
  for (long i = 0; i < commands; ++i) file << i << ' ' << at[static_cast<std::size_t>(i)] << '\n';
  return 0;
}

// Starts floor_subscriber() as a process of its own on `v`'s first broker,
// writing to `floor_file`, and waits until it listens.
pid_t start_floor_subscriber(vehicle& v, const std::string& floor_file, long commands,
                             bool quickack = false) {
  std::vector<std::string> floor_args = {"/proc/self/exe",
                                         "floor-subscriber",
                                         v.broker(0).address(),
                                         std::to_string(v.broker(0).port()),
                                         v.topic(),
                                         floor_file,
                                         std::to_string(commands),
                                         quickack ? "quickack" : "plain"};
  std::vector<char*> floor_argv;
  for (auto& a : floor_args) floor_argv.push_back(a.data());
  floor_argv.push_back(nullptr);
  pid_t floor_pid = -1;
  if (posix_spawn(&floor_pid, floor_argv[0], nullptr, nullptr, floor_argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start the floor subscriber");
  }
  if (!rctest::wait_until([&] { return rctest::file_exists(floor_file + ".ready"); }, 20000)) {
    throw std::runtime_error("the floor subscriber did not come up");
  }
  return floor_pid;
}

int bench_latency(const std::map<std::string, std::string>& flags) {
  const long commands = flag(flags, "commands", 10000);
  const long rate = flag(flags, "rate", 50);
  const bool nodelay = flags.count("nodelay") != 0;
  std::printf("== command to output: %ld drive commands at %ld Hz, tank 0202, broker %s\n",
              commands, rate, nodelay ? "with set_tcp_nodelay true" : "as configured by default");
  print_machine("before");
  vehicle v("RC020200000001", 1, nodelay ? "set_tcp_nodelay true\n" : "");
  v.start();

  // The floor: a subscriber of the same topic on the same broker, in this
  // process, timestamping each command as its network thread receives it.
  std::vector<std::int64_t> floor_at(static_cast<std::size_t>(commands), 0);
  client floor(v.broker(0), {v.topic()}, [&](const mosquitto_message* msg) {
    const std::int64_t now = clock_mono_ns();
    const long long seq = payload_seq(std::string(static_cast<const char*>(msg->payload),
                                                  static_cast<std::size_t>(msg->payloadlen)));
    if (seq >= 0 && seq < commands) floor_at[static_cast<std::size_t>(seq)] = now;
  });
  // And as a process of its own.
  const std::string floor_file = v.trace_file() + ".floor";
  const pid_t floor_pid = start_floor_subscriber(v, floor_file, commands);
  client phone(v.broker(0));
  trace_tail trace(v.trace_file());
  trace.skip();

  // Forward 60 and forward 80 by turns: the tank writes pin 21 (75) and then
  // pin 2 (80 or 82) for each.
  std::vector<std::int64_t> sent_at(static_cast<std::size_t>(commands), 0);
  const std::int64_t period = 1000000000LL / rate;
  const std::int64_t start = clock_mono_ns() + 100000000LL;
  for (long i = 0; i < commands; ++i) {
    sleep_until_ns(start + i * period);
    const std::string payload = drive_payload(1, i % 2 == 0 ? 60 : 80, i);
    sent_at[static_cast<std::size_t>(i)] = clock_mono_ns();
    phone.publish(v.topic(), payload);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  phone.publish(kFloorEndTopic, "end");
  int ws = 0;
  ::waitpid(floor_pid, &ws, 0);
  std::vector<std::int64_t> floor_proc_at(static_cast<std::size_t>(commands), 0);
  {
    std::ifstream in(floor_file);
    long long seq = 0;
    long long ns = 0;
    while (in >> seq >> ns) {
      if (seq >= 0 && seq < commands) floor_proc_at[static_cast<std::size_t>(seq)] = ns;
    }
  }

  std::vector<std::int64_t> agent_first, agent_last, floor_rt, added;
  std::vector<std::int64_t> floor_proc_rt, added_proc;
  long matched = 0;
  long missing_floor = 0;
  for (long i = 0; i < commands; ++i) {
    const std::string want = i % 2 == 0 ? "pwmWrite 2 80" : "pwmWrite 2 82";
    std::int64_t first_ns = 0;
    const auto last = trace.until([&](const trace_entry& e) { return e.text == want; }, 2000,
                                  [&](const trace_entry& e) {
                                    if (e.text == "pwmWrite 21 75") first_ns = e.ns;
                                  });
    if (!last) {
      std::printf("command %ld: no output line (%s)\n", i, want.c_str());
      return 1;
    }
    ++matched;
    const std::int64_t t0 = sent_at[static_cast<std::size_t>(i)];
    agent_last.push_back(last->ns - t0);
    if (first_ns != 0) agent_first.push_back(first_ns - t0);
    const std::int64_t f = floor_at[static_cast<std::size_t>(i)];
    if (f == 0) {
      ++missing_floor;
      continue;
    }
    floor_rt.push_back(f - t0);
    added.push_back((last->ns - t0) - (f - t0));
    if (const std::int64_t fp = floor_proc_at[static_cast<std::size_t>(i)]; fp != 0) {
      floor_proc_rt.push_back(fp - t0);
      added_proc.push_back(last->ns - fp);
    }
  }
  if (const auto it = flags.find("dump"); it != flags.end()) {
    // One line per command, nanoseconds after its publish: floor thread,
    // agent, floor process (-1: never arrived).
    std::ofstream dump(it->second);
    for (long i = 0; i < commands; ++i) {
      const auto k = static_cast<std::size_t>(i);
      dump << i << ' ' << (floor_at[k] != 0 ? floor_at[k] - sent_at[k] : -1) << ' ' << agent_last[k]
           << ' ' << (floor_proc_at[k] != 0 ? floor_proc_at[k] - sent_at[k] : -1) << '\n';
    }
  }
  std::printf("commands sent %ld, output lines matched %ld, floor messages %ld\n", commands,
              matched, commands - missing_floor);
  print_row("floor: subscriber thread here", floor_rt);
  print_row("floor: subscriber process", floor_proc_rt);
  print_row("publish -> first output line", agent_first);
  print_row("publish -> last output line", agent_last);
  print_row("agent minus floor thread, per cmd", added);
  print_row("agent minus floor process, per cmd", added_proc);
  // The slowest commands, with the floor of the same command beside them:
  // a slow floor means the machine (or the broker) was slow for everyone.
  {
    std::vector<long> order(static_cast<std::size_t>(commands));
    for (long i = 0; i < commands; ++i) order[static_cast<std::size_t>(i)] = i;
    std::partial_sort(order.begin(), order.begin() + std::min<long>(8, commands), order.end(),
                      [&](long x, long y) {
                        return agent_last[static_cast<std::size_t>(x)] >
                               agent_last[static_cast<std::size_t>(y)];
                      });
    std::printf("  slowest commands (index: agent / floor thread / floor process):");
    for (long k = 0; k < std::min<long>(8, commands); ++k) {
      const auto i = static_cast<std::size_t>(order[static_cast<std::size_t>(k)]);
      const std::int64_t f = floor_at[i] != 0 ? floor_at[i] - sent_at[i] : -1;
      const std::int64_t fp = floor_proc_at[i] != 0 ? floor_proc_at[i] - sent_at[i] : -1;
      std::printf(" %ld: %.2f/%.2f/%.2f", order[static_cast<std::size_t>(k)], ms(agent_last[i]),
                  ms(f), ms(fp));
    }
    std::printf(" ms\n");
  }
  const summary a = summarize(agent_last);
  const summary f = summarize(floor_rt);
  const summary fp = summarize(floor_proc_rt);
  std::printf(
      "  agent adds at p99: %.3f ms over the thread floor, %.3f ms over the process floor "
      "(goal < 0.2 ms); max %.3f ms (goal < 5 ms)\n",
      ms(a.p99 - f.p99), ms(a.p99 - fp.p99), ms(a.max));
  print_machine("after");
  return 0;
}

// ---------------------------------------------------------------------------
// CPU and memory of a process, from /proc.

struct proc_sample {
  // In clock ticks, sysconf(_SC_CLK_TCK) of them to a second, and added up since the process
  // started. Callers subtract two samples.
  long long ticks = 0;  // utime + stime
  long rss_kb = 0;
  // The highest resident set since the process started, whereas rss_kb is the value at this
  // moment.
  long hwm_kb = 0;
};

proc_sample sample(pid_t pid) {
  proc_sample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain blanks or a bracket, so fields
  // are counted from behind the last one. The 2 skips the bracket and the blank after it.
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // Fields from the state on: utime and stime are the 12th and 13th.
  if (fields.size() > 12) s.ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:    1234 kB": atol passes over the blanks and stops before the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::atol(line.c_str() + 6);
  }
  return s;
}

// CPU ticks per thread name.
std::map<std::string, long long> thread_ticks(pid_t pid) {
  std::map<std::string, long long> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    // A thread can end between being listed and being read. Its text is then empty and it is left
    // out.
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    std::string field;
    while (rest >> field) fields.push_back(field);
    // Added rather than assigned, so threads that share a name, such as the workers of a pool,
    // appear as one figure.
    if (fields.size() > 12) out[name] += std::stoll(fields[11]) + std::stoll(fields[12]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Native push: the signaling room on loopback and a phone in it.

const std::string kWebHost = "phone.test";

// A TLS WebSocket signaling server on loopback with a CA of its own, and the
// settings that point the agent's native push at it.
class push_room {
 public:
  // To be merged into the agent's settings before it starts, together with ca_file(), so that the
  // agent accepts this server's certificate.
  settings_groups settings(const std::string& camera) const {
    return {{"streaming",
             {{"native_push", "true"},
              {"signaling_host", server_.host()},
              {"web_client_host", kWebHost},
              {"sim_camera", camera}}}};
  }
  const std::string& ca_file() const { return ca_.ca_file; }

  // Once the agent waits in the room: an aiortc phone offers and decodes
  // its first picture. Throws when it does not come to that.
  rctest::aiortc_phone& join(const vehicle& v, std::vector<std::string> phone_args = {}) {
    // The order matters: the agent must be connected and report that it is waiting before the
    // phone is created and makes its offer.
    if (!rctest::wait_until([&] { return server_.connections() >= 1; }, 60000) ||
        !v.wait_log("webrtcpush: waiting for phone", 30000)) {
      throw std::runtime_error("the agent did not join the signaling room");
    }
    phone_ = std::make_unique<rctest::aiortc_phone>(server_, std::move(phone_args));
    if (phone_->send_offer(30000) < 0) throw std::runtime_error("the phone made no offer");
    // An offer alone does not prove a working stream, so join insists on one decoded picture
    // before any measuring begins.
    if (!phone_->wait_event("frame", 1, 30000)) {
      throw std::runtime_error("the phone decoded no picture within 30 s of its offer");
    }
    return *phone_;
  }

 private:
  // The order of these members matters: the CA is written below root_ and the server takes its
  // certificate from ca_. On destruction the phone goes first, while its server is still there.
  rctest::temp_root root_;
  rctest::test_ca ca_{root_.path() + "/ca"};
  rctest::signaling_server server_{ca_, "https://" + kWebHost};
  std::unique_ptr<rctest::aiortc_phone> phone_;
};

// The agent's log lines that contain `what`.
std::vector<std::string> log_lines(const vehicle& v, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(v.log_text());
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos) out.push_back(line);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The safety stop: last command to park values.

int bench_stop(const std::map<std::string, std::string>& flags) {
  const long runs = flag(flags, "runs", 1000);
  const int burn = static_cast<int>(flag(flags, "burners", 1));
  const bool watching = flags.count("phone") != 0;
  std::printf("== safety stop: %ld runs, tank 0202, %d spinning thread(s) beside the agent%s\n",
              runs, burn,
              watching ? ", native push streaming 720p24 to an aiortc phone all along" : "");
  print_machine("before");
  std::unique_ptr<push_room> room;
  if (watching) room = std::make_unique<push_room>();
  vehicle v("RC020200000001", 1, "", room ? room->settings("nv12_720p24") : settings_groups{},
            room ? room->ca_file() : "");
  v.start();
  rctest::aiortc_phone* watcher = room ? &room->join(v) : nullptr;
  const int frames_before = watcher != nullptr ? watcher->frames() : 0;
  const std::int64_t runs_start = clock_mono_ns();
  const proc_sample cpu_before = sample(v.pid());
  client phone(v.broker(0));
  trace_tail trace(v.trace_file());
  trace.skip();
  burners load(burn);
  timing_probe probe;

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_ms(0, 100);
  std::vector<std::int64_t> from_output, from_publish, to_output;
  struct run_times {
    long run;
    std::int64_t publish, command, park_first, park;
  };
  std::vector<run_times> odd_runs;  // outside 400..510 ms from output or publish
  long outside = 0;
  long outside_publish = 0;
  // The safety stop counts from the moment the agent takes the command in,
  // which lies between its publish and its output: a park under 400 ms
  // after the publish or over 510 ms after the output is the agent's for
  // certain; one outside only from the output line may be a command whose
  // own handling was slow after the count had restarted.
  long agents = 0;
  const auto inside = [](std::int64_t d) { return d >= 400000000LL && d <= 510000000LL; };
  for (long r = 0; r < runs; ++r) {
    const std::int64_t t0 = clock_mono_ns();
    phone.publish(v.topic(), drive_payload(1, 60, r));
    const auto cmd =
        trace.until([](const trace_entry& e) { return e.text == "pwmWrite 2 80"; }, 5000);
    if (!cmd) {
      std::printf("run %ld: the command had no output\n", r);
      return 1;
    }
    // The park writes pin 21 first, then pin 2: a late first line is a late
    // tick, a gap between the two is the trace write.
    std::int64_t park_first = 0;
    const auto park =
        trace.until([](const trace_entry& e) { return e.text == "pwmWrite 2 75"; }, 5000,
                    [&](const trace_entry& e) {
                      if (e.text == "pwmWrite 21 75") park_first = e.ns;
                    });
    if (!park) {
      std::printf("run %ld: no park within 5 s\n", r);
      return 1;
    }
    const std::int64_t d = park->ns - cmd->ns;
    from_output.push_back(d);
    from_publish.push_back(park->ns - t0);
    to_output.push_back(cmd->ns - t0);
    outside += inside(d) ? 0 : 1;
    outside_publish += inside(park->ns - t0) ? 0 : 1;
    agents += park->ns - t0 < 400000000LL || d > 510000000LL ? 1 : 0;
    if (!inside(d) || !inside(park->ns - t0)) {
      odd_runs.push_back({r, t0, cmd->ns, park_first, park->ns});
    }
    if ((r + 1) % 100 == 0) {
      std::printf("  %ld runs, so far max %.3f ms", r + 1,
                  ms(*std::max_element(from_output.begin(), from_output.end())));
      if (watcher != nullptr) std::printf("; the phone decoded %d pictures", watcher->frames());
      std::printf("\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    trace.skip();
  }
  probe.finish();
  const double run_s = static_cast<double>(clock_mono_ns() - runs_start) / 1e9;
  const proc_sample cpu_after = sample(v.pid());
  bool stream_kept = true;
  if (watcher != nullptr) {
    // Still streaming at the end: a picture within the next 5 s.
    const int n = watcher->frames();
    stream_kept = watcher->wait_event("frame", n + 1, 5000);
    const int decoded = watcher->frames() - frames_before;
    std::printf(
        "  the phone decoded %d pictures during the %.1f s of runs (%.1f a second)%s; push "
        "failures logged: %zu\n",
        decoded, run_s, decoded / run_s, stream_kept ? "" : ", and none at the end",
        log_lines(v, "webrtcpush failed").size());
  }
  std::printf("  agent CPU during the runs: %.1f %% of one core\n",
              100.0 * static_cast<double>(cpu_after.ticks - cpu_before.ticks) /
                  static_cast<double>(sysconf(_SC_CLK_TCK)) / run_s);
  print_row("command output -> park", from_output);
  print_row("publish -> park", from_publish);
  print_row("publish -> command output", to_output);
  if (const auto it = flags.find("dump"); it != flags.end()) {
    // One line per run, nanoseconds: command output -> park, publish -> park.
    std::ofstream dump(it->second);
    for (std::size_t i = 0; i < from_output.size(); ++i) {
      dump << from_output[i] << ' ' << from_publish[i] << '\n';
    }
  }
  std::printf("  runs outside 400..510 ms: %ld of %ld (from publish: %ld)\n", outside, runs,
              outside_publish);
  std::printf(
      "  runs the agent parked outside 400..510 ms for certain (under 400 ms after the publish "
      "or over 510 ms after the output): %ld of %ld\n",
      agents, runs);
  print_row(probe.realtime() ? "real-time probes: wake lateness" : "probes (normal): wake lateness",
            probe.lateness());
  for (const auto& r : odd_runs) {
    std::printf(
        "    run %ld at %.0f s: output -> park %.3f ms (first park line at %.3f ms), publish -> "
        "output %.3f ms, publish -> park %.3f ms; the probes were late by up to %s meanwhile\n",
        r.run, static_cast<double>(r.publish - runs_start) / 1e9, ms(r.park - r.command),
        ms(r.park_first - r.command), ms(r.command - r.publish), ms(r.park - r.publish),
        probe.worst_between(r.publish, r.park).c_str());
  }
  print_machine("after");
  return outside == 0 && stream_kept ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Idle cost.

// Where the resident set comes from: the agent's own memory (anonymous) and
// the pages of the files it maps, which this process shares with every other
// user of the same libraries; PSS charges each shared page to its users in
// proportion. The largest file mappings are listed by name.
void print_memory_breakdown(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  std::string line;
  std::string anon, file;
  while (std::getline(status, line)) {
    // Returns the text from `at` on without leading blanks and with its unit, such as "1234 kB".
    // The 8 used below is the length of both labels.
    const auto value = [&](std::size_t at) {
      const auto first = line.find_first_not_of(" \t", at);
      return first == std::string::npos ? std::string() : line.substr(first);
    };
    if (line.rfind("RssAnon:", 0) == 0) anon = value(8);
    if (line.rfind("RssFile:", 0) == 0) file = value(8);
  }
  std::ifstream rollup(base + "/smaps_rollup");
  long pss = 0, pss_anon = 0, shared_clean = 0, private_dirty = 0;
  while (std::getline(rollup, line)) {
    // The colon is part of the comparison, so "Pss:" does not also catch "Pss_Anon:".
    if (line.rfind("Pss:", 0) == 0) pss = std::atol(line.c_str() + 4);
    if (line.rfind("Pss_Anon:", 0) == 0) pss_anon = std::atol(line.c_str() + 9);
    if (line.rfind("Shared_Clean:", 0) == 0) shared_clean = std::atol(line.c_str() + 13);
    if (line.rfind("Private_Dirty:", 0) == 0) private_dirty = std::atol(line.c_str() + 14);
  }
  std::printf(
      "  RSS by kind: anonymous %s, file-backed %s; PSS %ld kB (anonymous %ld kB); shared clean "
      "%ld kB, private dirty %ld kB\n",
      anon.c_str(), file.c_str(), pss, pss_anon, shared_clean, private_dirty);
  std::ifstream smaps(base + "/smaps");
  std::map<std::string, long> by_file;
  std::string name;
  while (std::getline(smaps, line)) {
    // Recognises the first line of a mapping, like "7f00-7f10 r-xp 00000000 08:01 123
    // /usr/lib/x.so". A figure line such as "AnonHugePages: 0 kB" also starts with a hex digit,
    // but it has no dash and its colon comes before the first blank.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
      const auto slash = line.find('/');
      // Mappings without a path, such as the heap, get an empty name, and their Rss lines are
      // skipped until the next mapping begins.
      name = slash == std::string::npos ? std::string() : line.substr(slash);
    } else if (line.rfind("Rss:", 0) == 0 && !name.empty()) {
      // A library is usually mapped in several parts, so their sizes are added under its path.
      by_file[name] += std::atol(line.c_str() + 4);
    }
  }
  std::vector<std::pair<long, std::string>> largest;
  // Size comes first in the pair so that sorting goes by size; the reversed iterators put the
  // largest in front.
  for (const auto& [f, kb] : by_file) largest.emplace_back(kb, f);
  std::sort(largest.rbegin(), largest.rend());
  std::printf("  largest file mappings (RSS):");
  for (std::size_t i = 0; i < largest.size() && i < 8; ++i) {
    const auto slash = largest[i].second.rfind('/');
    std::printf(" %s=%ld kB", largest[i].second.substr(slash + 1).c_str(), largest[i].first);
  }
  std::printf("\n");
}

int bench_idle(const std::map<std::string, std::string>& flags) {
  const long seconds = flag(flags, "seconds", 60);
  // A run before the window in which a phone drives now and then: 2 s of
  // commands at 20 Hz every 30 s.
  const long warmup = flag(flags, "warmup", 0);
  std::printf(
      "== idle cost: %ld s, tank 0202, every thread running, no commands; before it a %ld s "
      "run with a phone driving 2 s in every 30 s\n",
      seconds, warmup);
  print_machine("before");
  vehicle v("RC020200000001", 1);
  v.start(true);
  // Let the start-up's one-off work (the verification query's three
  // attempts, the first heartbeats, the browser's start ten seconds after
  // the threads) pass.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  // A missing browser is reported but does not end the run; the figures that follow then describe
  // an agent without one.
  if (!rctest::wait_until(
          [&] { return v.log_text().find("browser_launch_chromium: ") != std::string::npos; },
          30000)) {
    std::printf("  the browser was not started\n");
  }
  // One refresh, so that its pool exists (and then idles) in the window.
  {
    client phone(v.broker(0));
    phone.publish(v.topic(), R"({"head":{"message_type":2012},"body":{}})");
    // In this set-up the refresh is expected to end with FAIL, and that log line shows that it has
    // run. After 10 s the benchmark goes on in any case.
    rctest::wait_until(
        [&] { return v.log_text().find("refresh_cam outcome=FAIL") != std::string::npos; }, 10000);
  }
  if (warmup > 0) {
    const proc_sample w = sample(v.pid());
    std::printf("  before the warm-up run: RSS %ld kB\n", w.rss_kb);
    client phone(v.broker(0));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(warmup);
    long long seq = 0;
    while (std::chrono::steady_clock::now() < end) {
      // 40 commands 50 ms apart make 2 s of driving, and the pause of 28 s completes the 30 s
      // cycle.
      for (int i = 0; i < 40; ++i) {
        phone.publish(v.topic(), drive_payload(1 + i % 2, 60, seq++));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // The pause is cut off at the end of the warm-up, while a burst that has begun is always
      // finished.
      const auto pause = std::min(end, std::chrono::steady_clock::now() + std::chrono::seconds(28));
      std::this_thread::sleep_until(pause);
    }
    std::printf("  warm-up run: %lld drive commands\n", seq);
  }
  // Keeps the after-effects of the last commands out of the window.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long hz = sysconf(_SC_CLK_TCK);
  const proc_sample a = sample(v.pid());
  std::printf("  window start: RSS %ld kB\n", a.rss_kb);
  const auto threads_a = thread_ticks(v.pid());
  long max_rss = a.rss_kb;
  for (long s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Sampled once a second, so a shorter peak can be missed; VmHWM, printed beside it, catches
    // such a peak but covers the whole run since the start.
    max_rss = std::max(max_rss, sample(v.pid()).rss_kb);
  }
  const proc_sample b = sample(v.pid());
  const auto threads_b = thread_ticks(v.pid());
  // For example, 9 ticks of 1/100 s in a 60 s window are 0.09 s of CPU time, or 0.15 %.
  const double cpu =
      100.0 * static_cast<double>(b.ticks - a.ticks) / static_cast<double>(hz) / seconds;
  std::printf("  CPU %.3f %% of one core (%lld ticks of 1/%ld s in %ld s; goal < 0.25 %%)\n", cpu,
              b.ticks - a.ticks, hz, seconds);
  std::printf(
      "  RSS now %ld kB, highest sampled in the window %ld kB, peak since start (VmHWM) "
      "%ld kB (goal < 15 MB = 15360 kB)\n",
      b.rss_kb, max_rss, b.hwm_kb);
  print_memory_breakdown(v.pid());
  std::printf("  CPU ticks per thread in the window:");
  long long stream_ticks = 0;
  for (const auto& [name, t] : threads_b) {
    const auto it = threads_a.find(name);
    // A thread name that was absent at the start of the window counts from 0.
    const long long d = t - (it == threads_a.end() ? 0 : it->second);
    std::printf(" %s=%lld", name.c_str(), d);
    if (name == "open_browser" || name == "refresh_cam") stream_ticks += d;
  }
  std::printf("\n");
  // The audio player thread waits for work; idle it should cost nothing.
  const auto player_b = threads_b.find("play_mp3");
  // If no thread has this name, the line is left out instead of reporting a false zero.
  if (player_b != threads_b.end()) {
    const auto player_a = threads_a.find("play_mp3");
    const long long t = player_b->second - (player_a == threads_a.end() ? 0 : player_a->second);
    std::printf("  audio player thread: %lld ticks = %.3f %% of one core (goal <= 0.2 %%)\n", t,
                100.0 * static_cast<double>(t) / static_cast<double>(hz) / seconds);
  }
  // The note at the end marks the case where the total covers only the stream thread because no
  // refresh pool was there.
  std::printf(
      "  stream thread (open_browser, supervising a running browser) and refresh pool "
      "(refresh_cam): %.3f %% of one core (%lld ticks; goal <= 0.5 %%)%s\n",
      100.0 * static_cast<double>(stream_ticks) / static_cast<double>(hz) / seconds, stream_ticks,
      threads_b.count("refresh_cam") != 0 ? "" : " [no refresh pool found]");
  print_machine("after");
  return 0;
}

// ---------------------------------------------------------------------------
// What one command costs: CPU time per drive command of the agent beside a
// bare libmosquitto subscriber process of the same topic on the same broker
// (the floor), at 10, 50 and 200 commands a second. CPU time is the sum of
// every thread's run time (/proc/PID/task/*/schedstat, in nanoseconds); the
// time each spends without commands (measured first, per second) is taken
// off.

std::int64_t run_ns(pid_t pid) {
  std::int64_t total = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Run time per thread name (threads of one name summed).
std::map<std::string, std::int64_t> thread_run_ns(pid_t pid) {
  std::map<std::string, std::int64_t> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream in(e.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) out[name] += ns;
  }
  return out;
}

int bench_cost(const std::map<std::string, std::string>& flags) {
  const long seconds = flag(flags, "seconds", 20);
  std::printf(
      "== command cost: drive commands at 10, 50 and 200 Hz for %ld s each, tank 0202 on the "
      "simulated board (GPIO trace on), verification off; beside it a bare libmosquitto "
      "subscriber process (goal: the agent at most 2 x the subscriber)\n",
      seconds);
  print_machine("before");
  vehicle v("RC020200000001", 1);
  // A browser that stays up, as on the board (the stand-in that ends at once
  // would be started again and again, and that cost is not a command's).
  v.start(true);
  // Start-up's one-off work (sound set-up, the verification query, the
  // first heartbeats, the stream thread's start) passes first.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const long max_commands = 200 * seconds + 10;
  const std::string floor_file = v.trace_file() + ".floor";
  const pid_t floor_pid = start_floor_subscriber(v, floor_file, max_commands);
  // And one that acknowledges every message at once, as the agent has to.
  const pid_t ack_pid = start_floor_subscriber(v, floor_file + ".ack", max_commands, true);
  client phone(v.broker(0));

  std::printf("  %6s %10s %14s %14s %8s %18s %18s %8s\n", "Hz", "commands", "agent us/cmd",
              "floor us/cmd", "ratio", "agent idle us/s", "quick-ack us/cmd", "ratio");
  long long seq = 0;
  bool met = true;
  for (const long hz : {10L, 50L, 200L}) {
    // Without commands first, as long as the run with them: what the agent
    // spends anyway (heartbeats, its loops) is taken off.
    const std::int64_t qa = run_ns(v.pid()), qf = run_ns(floor_pid), qk = run_ns(ack_pid),
                       q0 = clock_mono_ns();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double quiet_s = static_cast<double>(clock_mono_ns() - q0) / 1e9;
    const double agent_idle = static_cast<double>(run_ns(v.pid()) - qa) / quiet_s;
    const double floor_idle = static_cast<double>(run_ns(floor_pid) - qf) / quiet_s;
    const double ack_idle = static_cast<double>(run_ns(ack_pid) - qk) / quiet_s;

    const long commands = hz * seconds;
    const std::int64_t period = 1000000000LL / hz;
    const auto threads_a = thread_run_ns(v.pid());
    const std::int64_t a = run_ns(v.pid()), f = run_ns(floor_pid), k = run_ns(ack_pid),
                       start = clock_mono_ns();
    for (long i = 0; i < commands; ++i) {
      sleep_until_ns(start + i * period);
      phone.publish(v.topic(), drive_payload(1 + static_cast<int>(seq % 2), 60, seq));
      ++seq;
    }
    // The last commands are handled before the window closes.
    sleep_until_ns(start + commands * period + 200000000LL);
    const double window_s = static_cast<double>(clock_mono_ns() - start) / 1e9;
    const double agent =
        (static_cast<double>(run_ns(v.pid()) - a) - agent_idle * window_s) / commands / 1e3;
    const double floor =
        (static_cast<double>(run_ns(floor_pid) - f) - floor_idle * window_s) / commands / 1e3;
    const double ack =
        (static_cast<double>(run_ns(ack_pid) - k) - ack_idle * window_s) / commands / 1e3;
    const double ratio = floor > 0 ? agent / floor : 0;
    met = met && ratio <= 2.0;
    std::printf("  %6ld %10ld %14.1f %14.1f %7.2fx %18.1f %18.1f %7.2fx\n", hz, commands, agent,
                floor, ratio, agent_idle / 1e3, ack, ack > 0 ? agent / ack : 0);
    // Where the agent's time went in this window, per thread (us per command,
    // idle time not taken off).
    std::printf("         threads:");
    for (const auto& [name, ns] : thread_run_ns(v.pid())) {
      const auto it = threads_a.find(name);
      const double us =
          static_cast<double>(ns - (it == threads_a.end() ? 0 : it->second)) / commands / 1e3;
      if (us >= 0.5) std::printf(" %s=%.1f", name.c_str(), us);
    }
    std::printf("\n");
  }
  std::printf("  goal (agent <= 2 x subscriber at every rate): %s\n", met ? "met" : "NOT met");
  phone.publish(kFloorEndTopic, "end");
  int ws = 0;
  ::waitpid(floor_pid, &ws, 0);
  ::waitpid(ack_pid, &ws, 0);
  print_machine("after");
  return 0;
}

// Dispatch throughput from two brokers at once.

// One thread's scheduler figures (/proc/PID/task/TID/schedstat): time run,
// time spent waiting for a processor, times it was put on one.
struct thread_sched {
  std::int64_t run_ns = 0, wait_ns = 0, slices = 0;
};
std::optional<thread_sched> thread_sched_of(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream in(e.path() / "schedstat");
    thread_sched t;
    if (in >> t.run_ns >> t.wait_ns >> t.slices) return t;
  }
  return std::nullopt;
}

int bench_throughput(const std::map<std::string, std::string>& flags) {
  const long seconds = flag(flags, "seconds", 10);
  // Per publisher, so that the brokers pass on everything and the agent
  // keeps up: a flood both can carry (the agent's own limit is far above).
  const long rate = flag(flags, "rate", 2000);
  std::printf(
      "== dispatch throughput: two brokers, each with a publisher sending %ld drive commands a "
      "second, for %ld s, tank 0204\n",
      rate, seconds);
  print_machine("before");
  vehicle v("RC020400000001", 2);
  v.start();
  trace_tail trace(v.trace_file());
  trace.skip();

  std::atomic<bool> stop{false};
  std::atomic<long long> sent{0};
  std::atomic<long long> refused{0};  // publish calls the library turned down
  std::vector<std::thread> publishers;
  std::vector<std::unique_ptr<client>> phones;
  for (std::size_t b = 0; b < 2; ++b) phones.push_back(std::make_unique<client>(v.broker(b)));
  const auto watchdog_before = thread_sched_of(v.pid(), "exit_time");
  const std::int64_t t_start = clock_mono_ns();
  const std::int64_t period = 1000000000LL / std::max(1L, rate);
  for (std::size_t b = 0; b < 2; ++b) {
    publishers.emplace_back([&, b] {
      long long seq = 0;
      // The two publishers half a period apart.
      const std::int64_t first = t_start + static_cast<std::int64_t>(b) * period / 2;
      while (!stop.load()) {
        sleep_until_ns(first + seq * period);
        if (phones[b]->publish(v.topic(), drive_payload(1, 60, seq++))) {
          sent.fetch_add(1);
        } else {
          refused.fetch_add(1);
        }
        if (seq % 64 == 0) phones[b]->wait_written(256);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : publishers) t.join();
  const std::int64_t t_stop = clock_mono_ns();
  const auto watchdog_after = thread_sched_of(v.pid(), "exit_time");

  // Everything the agent wrote until the park that follows the flood.
  long long drives = 0;
  std::int64_t first = 0, last = 0, longest_pause = 0;
  std::vector<std::int64_t> ticks;
  long parks_during = 0;
  const auto park = trace.until(
      [&](const trace_entry& e) {
        // The park after the flood: pin 2 back to 75 after the last command.
        return e.text == "pwmWrite 2 75" && e.ns > t_stop;
      },
      10000,
      [&](const trace_entry& e) {
        if (e.text == "pwmWrite 2 80") {
          ++drives;
          if (first == 0) first = e.ns;
          longest_pause = std::max(longest_pause, e.ns - (last == 0 ? e.ns : last));
          last = e.ns;
        } else if (e.text == "digitalWrite 6 1") {
          ticks.push_back(e.ns);
        } else if (e.text == "pwmWrite 2 75") {
          ++parks_during;
        }
      });
  // The ticks fall on whole multiples of 100 ms from the watchdog's start:
  // the spacing of the lines, and how late each came against the most
  // punctual one, are the watchdog's timing.
  std::vector<std::int64_t> tick_gaps, tick_offsets, tick_late;
  std::vector<std::int64_t> in_flood;
  for (const std::int64_t t : ticks) {
    if (t > first && t <= last) in_flood.push_back(t);
  }
  const std::size_t ticks_in_flood = in_flood.size();
  long silent_ticks = 0;
  for (std::size_t i = 1; i < in_flood.size(); ++i) {
    const std::int64_t gap = in_flood[i] - in_flood[i - 1];
    const std::int64_t whole = std::max<std::int64_t>(1, (gap + 50000000) / 100000000);
    tick_gaps.push_back(gap);
    tick_offsets.push_back(std::llabs(gap - whole * 100000000));
    silent_ticks += whole - 1;
  }
  if (!in_flood.empty()) {
    std::vector<std::int64_t> phase;  // against the first, within -50..50 ms
    for (const std::int64_t t : in_flood) {
      std::int64_t d = (t - in_flood.front()) % 100000000;
      if (d >= 50000000) d -= 100000000;
      phase.push_back(d);
    }
    const std::int64_t earliest = *std::min_element(phase.begin(), phase.end());
    for (const std::int64_t d : phase) tick_late.push_back(d - earliest);
  }
  const double span_s = static_cast<double>(last - first) / 1e9;
  const double flood_s = static_cast<double>(t_stop - t_start) / 1e9;
  std::printf(
      "  sent %lld messages in %.2f s (%.0f a second); %lld reached the outputs (%.1f %%)\n",
      sent.load(), flood_s, static_cast<double>(sent.load()) / flood_s, drives,
      100.0 * static_cast<double>(drives) / static_cast<double>(sent.load()));
  std::printf("  publish calls the client library refused: %lld\n", refused.load());
  std::printf("  through device_message_receive: %.0f messages/s\n",
              static_cast<double>(drives) / span_s);
  // A tick writes pin 6 only when it is applied before the next message
  // resets the silence count; a message that comes between the tick and
  // the watchdog's wake-up makes the tick part of the silence it ends, and
  // the tick leaves no line. The watchdog's own thread still wakes for it.
  const long expected_ticks = static_cast<long>(span_s * 10.0);
  std::printf("  ticks seen in the trace: %zu of about %ld during the flood\n", ticks_in_flood,
              expected_ticks);
  print_row("pin-6 ticks: interval", tick_gaps);
  print_row("pin-6 ticks: off n x 100 ms by", tick_offsets);
  print_row("pin-6 ticks: later than the earliest", tick_late);
  std::printf("  ticks that left no line: %ld; longest pause in dispatch: %.3f ms\n", silent_ticks,
              ms(longest_pause));
  if (watchdog_before && watchdog_after) {
    const double wakes = static_cast<double>(watchdog_after->slices - watchdog_before->slices);
    std::printf(
        "  safety stop thread (exit_time) during the flood: %.0f wake-ups (%.1f a second), "
        "waiting for a processor %.1f us and running %.1f us per wake-up on average\n",
        wakes, wakes / flood_s,
        wakes > 0
            ? static_cast<double>(watchdog_after->wait_ns - watchdog_before->wait_ns) / wakes / 1e3
            : 0.0,
        wakes > 0
            ? static_cast<double>(watchdog_after->run_ns - watchdog_before->run_ns) / wakes / 1e3
            : 0.0);
  }
  if (const auto it = flags.find("dump"); it != flags.end()) {
    // Every pin-6 tick: monotonic ns and the gap to the one before.
    std::ofstream dump(it->second);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      dump << ticks[i] << ' ' << (i == 0 ? 0 : ticks[i] - ticks[i - 1]) << '\n';
    }
  }
  std::printf("  agent RSS after the flood: %ld kB\n", sample(v.pid()).rss_kb);
  std::printf("  parks during the flood: %ld (expected 0)\n", parks_during);
  if (park) {
    std::printf("  park after the last command: %.3f ms (goal 400..510 ms)\n", ms(park->ns - last));
  } else {
    std::printf("  no park within 10 s after the flood\n");
  }
  print_machine("after");
  return park && parks_during == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Glass to glass: capture to decoded picture at the phone.

// A row of figures in microseconds, shown in milliseconds (nearest-rank
// percentiles).
void print_glass_row(const char* name, const std::vector<std::int64_t>& us) {
  // The input is in microseconds, unlike print_row, which takes nanoseconds. Empty input prints
  // zeros with a count of 0.
  const double k = 1000.0;
  std::printf(
      "  %-30s count %zu   p50 %7.1f ms   p95 %7.1f ms   p99 %7.1f ms   max %7.1f ms   min "
      "%7.1f ms\n",
      name, us.size(), static_cast<double>(percentile(us, 50)) / k,
      static_cast<double>(percentile(us, 95)) / k, static_cast<double>(percentile(us, 99)) / k,
      us.empty() ? 0.0 : static_cast<double>(*std::max_element(us.begin(), us.end())) / k,
      us.empty() ? 0.0 : static_cast<double>(*std::min_element(us.begin(), us.end())) / k);
}

int bench_glass(const std::map<std::string, std::string>& flags) {
  const long seconds = flag(flags, "seconds", 60);
  const long warmup = flag(flags, "warmup", 10);
  const std::string camera =
      flags.count("camera") != 0 ? flags.at("camera") : std::string("nv12_720p24");
  std::printf(
      "== glass to glass: simulated camera %s -> native push -> aiortc phone on loopback, tank "
      "0202; %ld s warm-up, %ld s measured\n",
      camera.c_str(), warmup, seconds);
  print_machine("before");
  push_room room;
  vehicle v("RC020200000001", 1, "", room.settings(camera), room.ca_file());
  v.start();
  rctest::aiortc_phone& phone = room.join(v, {"--stamps"});
  for (const char* what : {"mpp_h264_source: x264enc", "mpp_h264_source: mpph264enc",
                           "mpp_h264_source: /dev/video0", "mpp_h264_source: 720p"}) {
    for (const auto& line : log_lines(v, what)) std::printf("  agent: %s\n", line.c_str());
  }
  std::this_thread::sleep_for(std::chrono::seconds(warmup));

  const long hz = sysconf(_SC_CLK_TCK);
  const std::size_t first = phone.glass_us().size();
  const int unreadable_before = phone.unreadable_stamps();
  const int repeated_before = phone.repeated_stamps();
  const int frames_before = phone.frames();
  const proc_sample agent_a = sample(v.pid());
  const proc_sample phone_a = sample(phone.pid());
  const auto threads_a = thread_ticks(v.pid());
  const std::int64_t t_a = clock_mono_ns();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::int64_t t_b = clock_mono_ns();
  const proc_sample agent_b = sample(v.pid());
  const proc_sample phone_b = sample(phone.pid());
  const auto threads_b = thread_ticks(v.pid());
  const auto all = phone.glass_us();
  const std::vector<std::int64_t> window(all.begin() + static_cast<std::ptrdiff_t>(first),
                                         all.end());
  const int frames = phone.frames() - frames_before;
  const int unreadable = phone.unreadable_stamps() - unreadable_before;
  const int repeated = phone.repeated_stamps() - repeated_before;
  const double span = static_cast<double>(t_b - t_a) / 1e9;

  std::printf(
      "  the phone decoded %d pictures in %.1f s (%.1f a second); stamps unreadable: %d; "
      "pictures showing the stamp of the one before (not counted again): %d\n",
      frames, span, frames / span, unreadable, repeated);
  print_glass_row("capture -> decoded at phone", window);
  // What of it is the phone's own: aiortc gives a picture to its decoder
  // only when the next picture's first packet arrives.
  std::vector<std::int64_t> hold, less_hold;
  const auto decoded = phone.decoded();
  for (std::size_t i = static_cast<std::size_t>(frames_before); i < decoded.size(); ++i) {
    if (decoded[i].hold_us < 0) continue;
    hold.push_back(decoded[i].hold_us);
    if (decoded[i].glass_us >= 0) less_hold.push_back(decoded[i].glass_us - decoded[i].hold_us);
  }
  print_glass_row("the phone's own hold", hold);
  print_glass_row("capture -> decoded less the hold", less_hold);
  const double p50 = static_cast<double>(percentile(window, 50)) / 1000.0;
  const double p95 = static_cast<double>(percentile(window, 95)) / 1000.0;
  std::printf("  goal p50 < 100 ms: %s; goal p95 < 150 ms: %s\n",
              !window.empty() && p50 < 100.0 ? "met" : "NOT met",
              !window.empty() && p95 < 150.0 ? "met" : "NOT met");
  const auto cpu = [&](const proc_sample& a, const proc_sample& b) {
    return 100.0 * static_cast<double>(b.ticks - a.ticks) / static_cast<double>(hz) / span;
  };
  std::printf("  agent CPU while streaming: %.1f %% of one core (RSS %ld kB)\n",
              cpu(agent_a, agent_b), agent_b.rss_kb);
  std::printf("  agent threads (ticks of 1/%ld s):", hz);
  std::vector<std::pair<long long, std::string>> busiest;
  for (const auto& [name, t] : threads_b) {
    const auto it = threads_a.find(name);
    busiest.emplace_back(t - (it == threads_a.end() ? 0 : it->second), name);
  }
  std::sort(busiest.rbegin(), busiest.rend());
  for (std::size_t i = 0; i < busiest.size() && i < 8; ++i) {
    std::printf(" %s=%lld", busiest[i].second.c_str(), busiest[i].first);
  }
  std::printf("\n");
  std::printf("  phone (aiortc, decoding in Python) CPU: %.1f %% of one core\n",
              cpu(phone_a, phone_b));
  if (const auto it = flags.find("dump"); it != flags.end()) {
    std::ofstream dump(it->second);
    for (const auto us : window) dump << us << '\n';
  }
  print_machine("after");
  return window.empty() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The encoder's cost: the agent streaming to a phone beside bare gst-launch-1.0
// pipelines doing the same capture, encode and payloading, in one window.

// A bare pipeline: the simulated camera's pattern, size and rate, the
// agent's x264 settings and payloader, into a fakesink.
pid_t spawn_bare_pipeline(unsigned kbps, const std::string& threads, bool sliced) {
  std::vector<std::string> args = {"gst-launch-1.0",
                                   "-q",
                                   "videotestsrc",
                                   "is-live=true",
                                   "pattern=smpte",
                                   "horizontal-speed=6",
                                   "!",
                                   "video/x-raw,format=NV12,width=1280,height=720,framerate=24/1",
                                   "!",
                                   "videorate",
                                   "max-rate=24",
                                   "drop-only=true",
                                   "!",
                                   "queue",
                                   "max-size-buffers=1",
                                   "max-size-bytes=0",
                                   "leaky=downstream",
                                   "!",
                                   "x264enc",
                                   "tune=zerolatency",
                                   "speed-preset=ultrafast",
                                   "bitrate=" + std::to_string(kbps),
                                   "key-int-max=72",
                                   "byte-stream=true",
                                   "vbv-buf-capacity=250"};
  // Empty: x264's own choice of threads.
  if (!threads.empty()) {
    args.push_back("threads=" + threads);
    args.push_back(std::string("sliced-threads=") + (sliced ? "true" : "false"));
  }
  for (const char* a :
       {"!", "video/x-h264,profile=constrained-baseline", "!", "h264parse", "config-interval=-1",
        "!", "video/x-h264,stream-format=byte-stream,alignment=au", "!", "rtph264pay",
        "config-interval=-1", "aggregate-mode=zero-latency", "mtu=1200", "!", "fakesink",
        "sync=false"}) {
    args.emplace_back(a);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "gst-launch-1.0", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start gst-launch-1.0");
  }
  return pid;
}

int bench_encoder(const std::map<std::string, std::string>& flags) {
  const long seconds = flag(flags, "seconds", 60);
  const long warmup = flag(flags, "warmup", 15);
  const std::string camera = "nv12_720p24";
  const std::string threads = flags.count("threads") != 0 ? flags.at("threads") : "0";
  const std::string sliced = flags.count("sliced") != 0 ? flags.at("sliced") : "true";
  std::printf(
      "== encoder cost: the agent streaming %s (x264) to an aiortc phone beside bare "
      "gst-launch-1.0 pipelines doing the same capture, encode and payloading; %ld s warm-up, "
      "%ld s measured in one window; agent encoder_threads=%s encoder_sliced_threads=%s\n",
      camera.c_str(), warmup, seconds, threads.c_str(), sliced.c_str());
  print_machine("before");
  push_room room;
  auto settings = room.settings(camera);
  settings["streaming"]["encoder_threads"] = threads;
  settings["streaming"]["encoder_sliced_threads"] = sliced;
  vehicle v("RC020200000001", 1, "", settings, room.ca_file());
  v.start();
  rctest::aiortc_phone& phone = room.join(v);
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  // The bare pipelines encode at the rate the agent's encoder reached.
  unsigned kbps = 1060;
  for (const auto& line : log_lines(v, "bitrate applied at frame boundary ")) {
    kbps = static_cast<unsigned>(
        std::atoi(line.c_str() + line.find("boundary ") + std::strlen("boundary ")));
  }
  unsigned agent_threads = 0;
  bool agent_sliced = false;
  for (const auto& line : log_lines(v, "mpp_h264_source: x264enc threads=")) {
    std::printf("  agent: %s\n", line.c_str());
    agent_threads = static_cast<unsigned>(std::atoi(line.c_str() + line.find("threads=") + 8));
    agent_sliced = line.find("sliced=1") != std::string::npos;
  }
  struct bare {
    const char* name;
    pid_t pid;
  };
  std::vector<bare> bares = {
      {"bare pipeline, x264 threads as the agent's",
       spawn_bare_pipeline(kbps, std::to_string(agent_threads), agent_sliced)},
      {"bare pipeline, x264 left to itself", spawn_bare_pipeline(kbps, "", false)},
  };
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long hz = sysconf(_SC_CLK_TCK);
  const int frames_before = phone.frames();
  const proc_sample agent_a = sample(v.pid());
  const auto threads_a = thread_ticks(v.pid());
  std::vector<proc_sample> bare_a;
  for (const auto& b : bares) bare_a.push_back(sample(b.pid));
  const std::int64_t t_a = clock_mono_ns();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::int64_t t_b = clock_mono_ns();
  const proc_sample agent_b = sample(v.pid());
  std::vector<proc_sample> bare_b;
  for (const auto& b : bares) bare_b.push_back(sample(b.pid));
  const auto threads_b = thread_ticks(v.pid());
  const int frames = phone.frames() - frames_before;
  for (const auto& b : bares) {
    ::kill(b.pid, SIGINT);
    int status = 0;
    ::waitpid(b.pid, &status, 0);
  }
  const double span = static_cast<double>(t_b - t_a) / 1e9;
  const auto cpu = [&](const proc_sample& a, const proc_sample& b) {
    return 100.0 * static_cast<double>(b.ticks - a.ticks) / static_cast<double>(hz) / span;
  };
  std::printf("  window %.1f s at %u kbit/s; the phone decoded %d pictures (%.1f a second)\n", span,
              kbps, frames, frames / span);
  const double agent_cpu = cpu(agent_a, agent_b);
  std::printf("  %-48s CPU %5.1f %% of one core   RSS %6ld kB   threads %zu\n",
              "agent (whole process)", agent_cpu, agent_b.rss_kb, threads_b.size());
  for (std::size_t i = 0; i < bares.size(); ++i) {
    const double c = cpu(bare_a[i], bare_b[i]);
    std::printf("  %-48s CPU %5.1f %% of one core   RSS %6ld kB   agent / bare = %.2f%s\n",
                bares[i].name, c, bare_b[i].rss_kb, c > 0 ? agent_cpu / c : 0.0,
                i == 0 ? (c > 0 && agent_cpu <= 1.05 * c ? " (goal <= 1.05: met)"
                                                         : " (goal <= 1.05: NOT met)")
                       : "");
  }
  // Where the encoder's time goes: the last statistics line's stages.
  const auto stats = log_lines(v, "libdatachannel: stats ");
  if (!stats.empty()) {
    const auto at = stats.back().find(" stages ");
    if (at != std::string::npos) std::printf("  agent:%s\n", stats.back().substr(at).c_str());
  }
  std::printf("  agent threads in the window (ticks of 1/%ld s):", hz);
  std::vector<std::pair<long long, std::string>> busiest;
  for (const auto& [name, t] : threads_b) {
    const auto it = threads_a.find(name);
    busiest.emplace_back(t - (it == threads_a.end() ? 0 : it->second), name);
  }
  std::sort(busiest.rbegin(), busiest.rend());
  for (std::size_t i = 0; i < busiest.size() && i < 12; ++i) {
    std::printf(" %s=%lld", busiest[i].second.c_str(), busiest[i].first);
  }
  std::printf("\n");
  print_machine("after");
  return frames > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: bench_vehicle latency|stop|idle|throughput|glass|cost|encoder [--flag value ...]\n"
        "  latency    [--commands 10000] [--rate 50] [--nodelay] [--dump FILE]\n"
        "  stop       [--runs 1000] [--burners 1] [--phone] [--dump FILE]\n"
        "  idle       [--seconds 60] [--warmup 0]\n"
        "  throughput [--seconds 10] [--rate 2000 per publisher] [--dump FILE]\n"
        "  cost       [--seconds 20]\n"
        "  glass      [--seconds 60] [--warmup 10] [--camera nv12_720p24] [--dump FILE]\n"
        "  encoder    [--seconds 60] [--warmup 15] [--threads 0] [--sliced true]\n");
    return 2;
  }
  // The agent runs as its service unit starts it (packaging/rcagent.service).
  ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 1);
  try {
    const std::string what = argv[1];
    if (what == "floor-subscriber") {
      return argc == 8 ? floor_subscriber(argv[2], std::atoi(argv[3]), argv[4], argv[5],
                                          std::atol(argv[6]), std::string(argv[7]) == "quickack")
                       : 2;
    }
    const auto flags = parse_flags(argc, argv);
    if (what == "latency") return bench_latency(flags);
    if (what == "stop") return bench_stop(flags);
    if (what == "idle") return bench_idle(flags);
    if (what == "throughput") return bench_throughput(flags);
    if (what == "cost") return bench_cost(flags);
    if (what == "glass") return bench_glass(flags);
    if (what == "encoder") return bench_encoder(flags);
    std::fprintf(stderr, "unknown benchmark %s\n", what.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_vehicle: %s\n", e.what());
    return 1;
  }
}
