// A fleet on one broker: up to 200 real agents (tanks 0203 on the simulated
// board, each in its own root, no browser), one loopback mosquitto, and this
// program as the fleet's monitor (every heartbeat) and as one vehicle's
// phone. It measures one vehicle's command latency while the whole fleet
// sends heartbeats, then restarts the broker and measures how the fleet
// comes back: connections per second at the broker (from its log), the
// time until every vehicle is connected again, and the heartbeats lost.
//
//   bench_fleet [--agents 200] [--down 5] [--commands 200] [--out DIR]
//
// DIR gets fleet-connections.csv and, drawn by python3-matplotlib,
// fleet-connections.png.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/command_runner.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* kAgentUser = "rcagt";
constexpr const char* kAgentPassword = "agent-pw";
constexpr const char* kPhoneUser = "phone";
constexpr const char* kPhonePassword = "phone-pw";
constexpr double kHeartbeatS = 3.0;

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t0, steady::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

std::string number_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "RC0203%08d", i + 1);
  return buf;
}

// Every heartbeat of the fleet, with the time it arrived; also the phone of
// one vehicle. Dials again every second when the broker goes away.
class monitor {
 public:
  explicit monitor(const rctest::mqtt_broker& broker) {
    mosquitto_lib_init();
    m_ = mosquitto_new("fleet-monitor", true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_username_pw_set(m_, kPhoneUser, kPhonePassword);
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "dev2app/#", 0);
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<monitor*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      static_cast<monitor*>(self)->take(msg);
    });
    if (mosquitto_connect(m_, broker.address().c_str(), broker.port(), 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("the monitor could not connect");
    }
  }
  ~monitor() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  monitor(const monitor&) = delete;
  monitor& operator=(const monitor&) = delete;

  bool wait_subscribed() {
    return rctest::wait_until([&] { return subscribed_.load(); }, 10000);
  }
  bool publish(const std::string& topic, const std::string& payload) {
    return mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
  }
  // Heartbeat arrival times per device.
  std::map<std::string, std::vector<steady::time_point>> beats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return beats_;
  }
  // Devices with a heartbeat after `t`.
  std::size_t beating_after(steady::time_point t) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (const auto& [dev, times] : beats_) n += !times.empty() && times.back() > t;
    return n;
  }

 private:
  void take(const mosquitto_message* msg) {
    const std::string topic = msg->topic;
    const std::string payload(static_cast<const char*>(msg->payload),
                              static_cast<std::size_t>(msg->payloadlen));
    if (payload.find(R"("message_type":1})") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mu_);
    beats_[topic.substr(topic.find('/') + 1)].push_back(steady::now());
  }

  mosquitto* m_ = nullptr;
  std::atomic<bool> subscribed_{false};
  mutable std::mutex mu_;
  std::map<std::string, std::vector<steady::time_point>> beats_;
};

// New lines of a growing file.
class tail {
 public:
  explicit tail(std::string path) : path_(std::move(path)) {}
  std::vector<std::string> lines() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    std::vector<std::string> out;
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      out.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return out;
  }

 private:
  std::string path_;
  std::size_t offset_ = 0;
  std::string partial_;
};

std::map<std::string, std::string> parse_flags(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) == 0) flags[k.substr(2)] = argv[i + 1];
  }
  return flags;
}

int flag_int(const std::map<std::string, std::string>& f, const char* name, int def) {
  const auto it = f.find(name);
  return it == f.end() ? def : std::atoi(it->second.c_str());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * v.size()));
  return v[i];
}

// Publish of a drive command for vehicle 0 to its pin-21 line in the GPIO
// trace, `n` commands at 10 a second (alternating speeds, so every command
// writes).
std::vector<double> command_latency(monitor& phone, const std::string& number,
                                    const std::string& trace_file, int n) {
  tail trace(trace_file);
  trace.lines();
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const int val = i % 2 == 0 ? 60 : 80;
    const std::string cmd =
        R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":)" +
        std::to_string(val) + R"(},"pin_setctrl":{}}})";
    const std::int64_t sent = clock_mono_ns();
    phone.publish("app2dev/" + number, cmd);
    std::int64_t seen = -1;
    const auto deadline = steady::now() + std::chrono::seconds(2);
    while (seen < 0 && steady::now() < deadline) {
      for (const std::string& line : trace.lines()) {
        std::istringstream in(line);
        std::int64_t ns = 0;
        std::string call;
        int pin = 0;
        if (in >> ns >> call >> pin && ns >= sent && call == "pwmWrite" && pin == 21 && seen < 0) {
          seen = ns;
        }
      }
      if (seen < 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (seen >= 0) ms.push_back(static_cast<double>(seen - sent) / 1e6);
    std::this_thread::sleep_until(steady::now() + std::chrono::milliseconds(100));
  }
  return ms;
}

void print_latency(const char* when, const std::vector<double>& ms, int sent) {
  std::printf(
      "%s: %zu of %d commands reached the outputs; p50 %.2f ms, p95 %.2f ms, p99 %.2f ms, "
      "max %.2f ms\n",
      when, ms.size(), sent, percentile(ms, 50), percentile(ms, 95), percentile(ms, 99),
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

int run(const std::map<std::string, std::string>& flags) {
  const int agents = std::max(1, flag_int(flags, "agents", 200));
  const int down_s = std::max(0, flag_int(flags, "down", 5));
  const int commands = std::max(1, flag_int(flags, "commands", 200));
  const std::string out_dir =
      flags.count("out") != 0 ? flags.at("out") : std::string("build/bench-results");
  std::printf("fleet: %d agents, broker down %d s\n", agents, down_s);

  rctest::mqtt_broker broker(
      rctest::mqtt_users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}});
  // Each agent's root, configuration service and settings (a CA each: made
  // by several threads at once).
  // The monitor first: the library waits on its socket with select(), which
  // cannot take a descriptor above 1023, and the roots below open many.
  monitor phone(broker);
  const auto made0 = steady::now();
  std::vector<std::unique_ptr<rctest::agent_env>> envs(static_cast<std::size_t>(agents));
  {
    std::atomic<int> next{0};
    std::vector<std::thread> makers;
    for (int t = 0; t < 8; ++t) {
      makers.emplace_back([&] {
        for (int i = next++; i < agents; i = next++) {
          auto env = std::make_unique<rctest::agent_env>(number_of(i));
          env->set_config({broker.address()}, "https://127.0.0.1/viewer?dev=");
          env->write_settings({{"mqtt",
                                {{"port", std::to_string(broker.port())},
                                 {"username", kAgentUser},
                                 {"password", kAgentPassword}}}});
          envs[static_cast<std::size_t>(i)] = std::move(env);
        }
      });
    }
    for (auto& t : makers) t.join();
  }
  std::printf("%d roots ready %.1f s after the start\n", agents,
              seconds_since(made0, steady::now()));
  if (!phone.wait_subscribed()) {
    const std::string log = broker.log_text();
    throw std::runtime_error("the monitor did not subscribe: " +
                             log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
  }

  // The agents, a few at a time (each start-up costs a burst of work).
  const auto start0 = steady::now();
  std::vector<std::unique_ptr<rctest::agent_process>> procs;
  for (int i = 0; i < agents; ++i) {
    procs.push_back(std::make_unique<rctest::agent_process>(
        envs[static_cast<std::size_t>(i)]->settings, envs[static_cast<std::size_t>(i)]->env()));
    if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!rctest::wait_until(
          [&] { return phone.beating_after(start0) >= static_cast<std::size_t>(agents); },
          600000)) {
    std::printf("only %zu of %d agents sent heartbeats\n", phone.beating_after(start0), agents);
    return 1;
  }
  std::printf("all %d agents beating %.1f s after the first start\n", agents,
              seconds_since(start0, steady::now()));
  // Two full heartbeat periods of the whole fleet before anything is measured.
  std::this_thread::sleep_for(std::chrono::seconds(7));

  print_latency("one vehicle's command latency while the fleet beats",
                command_latency(phone, number_of(0), envs[0]->trace, commands), commands);

  // The broker restart.
  const std::size_t log_before = broker.log_text().size();
  const auto stopped = steady::now();
  const std::time_t stopped_wall = std::time(nullptr);
  broker.stop();
  std::this_thread::sleep_for(std::chrono::seconds(down_s));
  broker.start();
  const auto up = steady::now();
  const std::time_t up_wall = std::time(nullptr);
  std::printf("broker down %.1f s\n", seconds_since(stopped, up));
  const bool all_back = rctest::wait_until(
      [&] { return phone.beating_after(up) >= static_cast<std::size_t>(agents); }, 300000);
  const auto back = steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(4));

  // Connections per second at the broker, from its log ("<epoch>: New client
  // connected from ... (..., u'rcagt')").
  std::map<long, int> per_second;
  std::set<std::string> agent_clients;
  long last_connect = up_wall;
  const std::string text = broker.log_text().substr(log_before);
  for (const std::string& line : rctest::split_lines(text)) {
    if (line.find("New client connected") == std::string::npos ||
        line.find(std::string("u'") + kAgentUser + "'") == std::string::npos) {
      continue;
    }
    const long t = std::atol(line.c_str());
    ++per_second[t];
    last_connect = std::max(last_connect, t);
    const auto as = line.find(" as ");
    if (as != std::string::npos) agent_clients.insert(line.substr(as + 4, 8));
  }
  int peak = 0;
  for (const auto& [t, n] : per_second) peak = std::max(peak, n);
  std::printf("agent connections after the restart: %zu (of %d agents), peak %d per second\n",
              agent_clients.size(), agents, peak);
  std::printf("every agent connected again %ld s after the broker came up (log seconds)\n",
              last_connect - static_cast<long>(up_wall));
  std::printf("every agent beating again %.1f s after the broker came up%s\n",
              seconds_since(up, back), all_back ? "" : " (not all came back)");

  // Heartbeats lost: per vehicle, the periods between its last heartbeat
  // before the stop and its first after the broker came up, less the one
  // that closes the gap.
  int lost = 0;
  std::vector<double> gaps;
  for (const auto& [dev, times] : phone.beats()) {
    steady::time_point before{};
    steady::time_point after{};
    for (const auto& t : times) {
      if (t <= stopped) before = t;
      if (t > up && after == steady::time_point{}) after = t;
    }
    if (before == steady::time_point{} || after == steady::time_point{}) continue;
    const double gap = seconds_since(before, after);
    gaps.push_back(gap);
    lost += std::max(0, static_cast<int>(gap / kHeartbeatS + 0.5) - 1);
  }
  std::printf(
      "heartbeats lost: %d in all, %.1f per vehicle; heartbeat gap p50 %.1f s, max %.1f s\n", lost,
      gaps.empty() ? 0.0 : static_cast<double>(lost) / gaps.size(), percentile(gaps, 50),
      gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()));

  print_latency("one vehicle's command latency after the restart",
                command_latency(phone, number_of(0), envs[0]->trace, commands / 2), commands / 2);

  // The connections per second, as a table and a picture.
  std::filesystem::create_directories(out_dir);
  const std::string csv = out_dir + "/fleet-connections.csv";
  {
    std::ofstream f(csv);
    f << "seconds_after_broker_up,connections\n";
    for (long t = static_cast<long>(stopped_wall); t <= last_connect + 2; ++t) {
      const auto it = per_second.find(t);
      f << (t - static_cast<long>(up_wall)) << ',' << (it == per_second.end() ? 0 : it->second)
        << '\n';
    }
  }
  const std::string png = out_dir + "/fleet-connections.png";
  // Debian's interpreter, which has python3-matplotlib.
  const command_result plot =
      command_run({"/usr/bin/python3", std::string(RCAGENT_SOURCE_DIR) + "/bench/plot_fleet.py",
                   csv, png, std::to_string(agents), std::to_string(down_s)});
  std::printf(
      "connections per second: %s%s\n", csv.c_str(),
      plot.status == 0 ? (", " + png).c_str() : (" (no picture: " + plot.output + ")").c_str());
  procs.clear();
  return all_back ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_flags(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fleet: %s\n", e.what());
    return 1;
  }
}
