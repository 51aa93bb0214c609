// The aiortc phone (aiortc_phone.py) as a child process, joined to the
// loopback signaling server: its offer goes to the device through the
// server, the device's answer and candidates come back from the server's
// frames, and its events (decoded frames, data-channel texts) are kept.
// `args` go to the script (a frame limit, --stamps).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json-glib/json-glib.h>

#include "platform/clock.h"
#include "platform/gobject_ptr.h"
#include "platform/unique_fd.h"
#include "tests/support/signaling_server.h"

namespace rctest {

// Where the phone sits: loopback, or a network namespace of the test's own
// with the phone's address there and the device's address it reaches.
struct phone_link {
  std::string netns;
  std::string own_addr = "127.0.0.1";
  std::string peer_addr = "127.0.0.1";
};

// One decoded picture as the phone saw it. Times are CLOCK_MONOTONIC µs;
// -1 where not known (glass: without --stamps, or the stamp did not read
// back or repeated the one before).
struct decoded_frame {
  std::int64_t decoded_us = -1;
  std::int64_t glass_us = -1;  // capture -> decoded
  std::int64_t hold_us = -1;   // the phone's own hold before decoding
  bool key = false;
};

class aiortc_phone {
 public:
  // `args` go to the phone script (e.g. "--stamps"). With `closes_channel`,
  // the phone closes the device's data channel once it has read the first
  // message on it. `link` says where the phone sits. `extra_env` adds to the
  // phone's environment (e.g. its TURN server: PHONE_TURN_URL,
  // PHONE_TURN_USER, PHONE_TURN_PASSWORD).
  explicit aiortc_phone(signaling_server& server, std::vector<std::string> args = {},
                        bool closes_channel = false, const phone_link& link = {},
                        const std::vector<std::string>& extra_env = {})
      : server_(server) {
    // Everything the child needs is made before the fork: it only execs.
    args.insert(args.begin(),
                {"python3", std::string(RCAGENT_SOURCE_DIR) + "/tests/support/aiortc_phone.py"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string ns_path = link.netns.empty() ? "" : "/run/netns/" + link.netns;
    std::vector<std::string> env_text = {"PHONE_ADDR=" + link.own_addr,
                                         "PHONE_PEER_ADDR=" + link.peer_addr};
    if (closes_channel) env_text.push_back("PHONE_CLOSE_DC=1");
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (!ns_path.empty()) {
        const int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
      }
      dup2(in[0], 0);
      dup2(out[1], 1);
      execve("/usr/bin/python3", argv.data(), env.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_phone_.reset(in[1]);
    from_phone_.reset(out[0]);
    reader_ = std::thread([this] { read_events(); });
    relay_ = std::thread([this] { relay_device_frames(); });
  }
  ~aiortc_phone() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    to_phone_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    from_phone_.reset();
  }
  aiortc_phone(const aiortc_phone&) = delete;
  aiortc_phone& operator=(const aiortc_phone&) = delete;

  // The phone process dies at once (SIGKILL): it says goodbye to nobody.
  void vanish() {
    if (pid_ <= 0) return;
    // The relay may still write to the dead process's pipe.
    ::signal(SIGPIPE, SIG_IGN);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Waits for the phone's offer and hands it to the device through the
  // server; the time it was sent (monotonic ms), or -1.
  std::int64_t send_offer(int timeout_ms) {
    if (!wait_event("offer", 1, timeout_ms)) return -1;
    std::string sdp;
    {
      std::lock_guard<std::mutex> guard(mu_);
      for (const auto& e : events_) {
        if (e.first == "offer") sdp = e.second;
      }
    }
    const g_object_ptr<JsonBuilder> builder(json_builder_new());
    JsonBuilder* b = builder.get();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "type");
    json_builder_add_string_value(b, "offer");
    json_builder_set_member_name(b, "sdp");
    json_builder_add_string_value(b, sdp.c_str());
    json_builder_end_object(b);
    JsonNode* root = json_builder_get_root(b);
    const g_char_ptr text(json_to_string(root, FALSE));
    json_node_unref(root);
    offer_sdp_ = sdp;
    // Only what the device sends from here on can be for this phone.
    relay_from_ = server_.frames().size();
    const std::int64_t at = clock_mono_ms();
    server_.send(text.get());
    return at;
  }
  const std::string& offer_sdp() const { return offer_sdp_; }
  pid_t pid() const { return pid_; }

  // Sends the file at `path` as binary messages of 16 KiB on the phone's own
  // data channel, then `eofs` binary "EOF" markers; the phone reports a
  // "sent" event when all of it is handed to its channel.
  void send_clip(const std::string& path, int eofs) {
    const g_object_ptr<JsonBuilder> builder(json_builder_new());
    JsonBuilder* b = builder.get();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "cmd");
    json_builder_add_string_value(b, "clip");
    json_builder_set_member_name(b, "path");
    json_builder_add_string_value(b, path.c_str());
    json_builder_set_member_name(b, "eofs");
    json_builder_add_int_value(b, eofs);
    json_builder_end_object(b);
    JsonNode* root = json_builder_get_root(b);
    const g_char_ptr text(json_to_string(root, FALSE));
    json_node_unref(root);
    write_line(std::string(text.get()) + "\n");
  }

  // The largest sample magnitude of each decoded audio frame (with --audio).
  std::vector<int> audio_peaks() {
    std::vector<int> out;
    for (const auto& e : events("audio")) out.push_back(std::stoi(e));
    return out;
  }

  // Waits until `n` events of `kind` ("frame", "dc", "state", "offer",
  // "audio", "sent") came.
  bool wait_event(const std::string& kind, int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return count_locked(kind) >= n; });
  }
  // The texts of the events of `kind` (for "dc": the label, a tab, the text).
  std::vector<std::string> events(const std::string& kind) {
    std::lock_guard<std::mutex> guard(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.first == kind) out.push_back(e.second);
    }
    return out;
  }
  // With --stamps: the age of each decoded picture (capture to decoded, µs)
  // whose stamp read back, in order; how many did not read back, and how
  // many showed the stamp of the picture before.
  std::vector<std::int64_t> glass_us() {
    std::lock_guard<std::mutex> guard(mu_);
    return glass_us_;
  }
  // With --stamps: the age of every decoded picture, in order, -1 where
  // none was read (as times("frame")).
  std::vector<std::int64_t> frame_ages_us() {
    std::lock_guard<std::mutex> guard(mu_);
    return frame_ages_us_;
  }
  int unreadable_stamps() {
    std::lock_guard<std::mutex> guard(mu_);
    return unreadable_stamps_;
  }
  int repeated_stamps() {
    std::lock_guard<std::mutex> guard(mu_);
    return repeated_stamps_;
  }
  int frames() {
    std::lock_guard<std::mutex> guard(mu_);
    return count_locked("frame");
  }
  // Every decoded picture so far, in order.
  std::vector<decoded_frame> decoded() {
    std::lock_guard<std::mutex> guard(mu_);
    return decoded_;
  }
  // When the phone asked for a key frame (CLOCK_MONOTONIC µs), in order.
  std::vector<std::int64_t> key_frame_requests() {
    std::lock_guard<std::mutex> guard(mu_);
    return plis_;
  }
  // Monotonic ms at which each event of `kind` came.
  std::vector<std::int64_t> times(const std::string& kind) {
    std::lock_guard<std::mutex> guard(mu_);
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].first == kind) out.push_back(times_[i]);
    }
    return out;
  }
  // Monotonic ms of the first event of `kind`, or -1.
  std::int64_t first_time(const std::string& kind) {
    std::lock_guard<std::mutex> guard(mu_);
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].first == kind) return times_[i];
    }
    return -1;
  }

 private:
  int count_locked(const std::string& kind) const {
    int n = 0;
    for (const auto& e : events_) n += e.first == kind ? 1 : 0;
    return n;
  }

  void read_events() {
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t got = read(from_phone_.get(), buf, sizeof buf);
      if (got <= 0) break;
      pending.append(buf, static_cast<std::size_t>(got));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        add_event(line);
      }
    }
  }

  void add_event(const std::string& line) {
    const g_object_ptr<JsonParser> parser(json_parser_new());
    if (json_parser_load_from_data(parser.get(), line.c_str(), -1, nullptr)) {
      JsonObject* o = json_node_get_object(json_parser_get_root(parser.get()));
      const std::string kind = json_object_get_string_member_with_default(o, "event", "");
      std::string text;
      std::optional<std::int64_t> glass;
      bool unreadable = false;
      bool repeated = false;
      if (kind == "frame" && json_object_has_member(o, "glass_us")) {
        if (json_object_get_boolean_member_with_default(o, "stamp_repeated", FALSE)) {
          repeated = true;
        } else if (json_object_get_null_member(o, "glass_us")) {
          unreadable = true;
        } else {
          glass = json_object_get_int_member(o, "glass_us");
        }
      }
      if (kind == "offer") text = json_object_get_string_member_with_default(o, "sdp", "");
      if (kind == "dc") {
        text = std::string(json_object_get_string_member_with_default(o, "label", "")) + "\t" +
               json_object_get_string_member_with_default(o, "text", "");
      }
      if (kind == "audio") {
        text = std::to_string(json_object_get_int_member_with_default(o, "peak", 0));
      }
      if (kind == "state") text = json_object_get_string_member_with_default(o, "state", "");
      std::optional<decoded_frame> seen;
      if (kind == "frame") {
        decoded_frame d;
        d.decoded_us = json_object_get_int_member_with_default(o, "decoded_us", -1);
        d.hold_us = json_object_get_int_member_with_default(o, "hold_us", -1);
        d.glass_us = glass.value_or(-1);
        d.key = json_object_get_boolean_member_with_default(o, "key", FALSE) != FALSE;
        seen = d;
      }
      std::optional<std::int64_t> pli;
      if (kind == "pli") pli = json_object_get_int_member_with_default(o, "at_us", -1);
      if (kind == "frame") {
        text = std::to_string(json_object_get_int_member_with_default(o, "width", 0)) + "x" +
               std::to_string(json_object_get_int_member_with_default(o, "height", 0));
      }
      std::lock_guard<std::mutex> guard(mu_);
      if (glass) glass_us_.push_back(*glass);
      if (seen) decoded_.push_back(*seen);
      if (pli) plis_.push_back(*pli);
      if (kind == "frame") frame_ages_us_.push_back(glass ? *glass : -1);
      unreadable_stamps_ += unreadable ? 1 : 0;
      repeated_stamps_ += repeated ? 1 : 0;
      events_.emplace_back(kind, text);
      times_.push_back(clock_mono_ms());
    }
    cv_.notify_all();
  }

  // The device's answer and candidates, as the server received them.
  void relay_device_frames() {
    std::size_t seen = 0;
    while (!stop_) {
      const std::size_t from = relay_from_.load();
      const auto frames = from != SIZE_MAX ? server_.frames() : std::vector<ws_frame>{};
      if (from != SIZE_MAX) seen = std::max(seen, from);
      for (; seen < frames.size(); ++seen) {
        const std::string& t = frames[seen].text;
        if (t.find("\"description\"") == std::string::npos &&
            t.find("\"candidate\"") == std::string::npos)
          continue;
        if (!write_line(t + "\n")) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // One line to the phone's stdin; false when the phone is gone.
  bool write_line(const std::string& line) {
    std::lock_guard<std::mutex> guard(write_mu_);
    return write(to_phone_.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  signaling_server& server_;
  std::mutex write_mu_;
  pid_t pid_ = -1;
  unique_fd to_phone_;
  unique_fd from_phone_;
  std::thread reader_;
  std::thread relay_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::int64_t> times_;
  std::vector<std::int64_t> glass_us_;
  std::vector<decoded_frame> decoded_;
  std::vector<std::int64_t> plis_;
  std::vector<std::int64_t> frame_ages_us_;
  int unreadable_stamps_ = 0;
  int repeated_stamps_ = 0;
  std::string offer_sdp_;
  // Frames of the server before this index are not relayed (none before the
  // first offer).
  std::atomic<std::size_t> relay_from_{SIZE_MAX};
};

}  // namespace rctest
