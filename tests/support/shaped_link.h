// A limited link between the device and a phone, for tests of the send
// path: the phone in a network namespace of the test's own.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "tests/support/aiortc_phone.h"

namespace rctest {

// A network namespace of the test's own for the phone, joined to this one
// by a veth pair whose device-side end lets `rate` through (tbf): a link
// with a queue and a bandwidth limit. `queue` is how long the drop-tail
// queue may hold packets at the rate ("400ms").
class shaped_link {
 public:
  explicit shaped_link(const std::string& rate, const std::string& queue = "400ms")
      : queue_(queue) {
    const int pid = static_cast<int>(getpid());
    const std::string id = std::to_string(pid);
    netns_ = "rcagent-" + id;
    dev_ = "rcv" + id + "d";
    const std::string peer = "rcv" + id + "p";
    const std::string net =
        "10." + std::to_string(40 + pid % 200) + "." + std::to_string(pid / 200 % 250) + ".";
    device_addr_ = net + "1";
    phone_addr_ = net + "2";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", netns_},
        {"ip", "link", "add", dev_, "type", "veth", "peer", "name", peer, "netns", netns_},
        {"ip", "addr", "add", device_addr_ + "/30", "dev", dev_},
        {"ip", "link", "set", dev_, "up"},
        {"ip", "-n", netns_, "addr", "add", phone_addr_ + "/30", "dev", peer},
        {"ip", "-n", netns_, "link", "set", peer, "up"},
        {"ip", "-n", netns_, "link", "set", "lo", "up"},
        {"tc", "qdisc", "add", "dev", dev_, "root", "tbf", "rate", rate, "burst", "32kbit",
         "latency", queue_},
    };
    ok_ = true;
    for (const auto& argv : steps) {
      const command_result r = command_run(argv, {.timeout_ms = 10000});
      if (r.status != 0) {
        why_ = argv[0] + " " + argv[1] + " " + argv[2] + ": " + r.output;
        ok_ = false;
        break;
      }
    }
  }
  ~shaped_link() {
    command_run({"ip", "link", "del", dev_}, {.timeout_ms = 10000});
    command_run({"ip", "netns", "del", netns_}, {.timeout_ms = 10000});
  }
  shaped_link(const shaped_link&) = delete;
  shaped_link& operator=(const shaped_link&) = delete;

  // A new rate for the device's side ("": unlimited, no shaping at all).
  bool set_rate(const std::string& rate) {
    command_run({"tc", "qdisc", "del", "dev", dev_, "root"}, {.timeout_ms = 10000});
    if (rate.empty()) return true;
    return command_run({"tc", "qdisc", "add", "dev", dev_, "root", "tbf", "rate", rate, "burst",
                        "32kbit", "latency", queue_},
                       {.timeout_ms = 10000})
               .status == 0;
  }
  // A new rate for the shaping in place: what is queued stays queued and
  // the counters run on (a capacity step, not a new link).
  bool change_rate(const std::string& rate) {
    return command_run({"tc", "qdisc", "change", "dev", dev_, "root", "tbf", "rate", rate, "burst",
                        "32kbit", "latency", queue_},
                       {.timeout_ms = 10000})
               .status == 0;
  }

  // What the device's end of the link has passed on to the phone (bytes,
  // since the link was made): the phone receives all of it.
  std::uint64_t delivered_bytes() const {
    const auto text = read_small("/sys/class/net/" + dev_ + "/statistics/tx_bytes");
    return std::strtoull(text.c_str(), nullptr, 10);
  }
  // The shaping queue's counters: bytes and packets it let through, packets
  // it dropped, bytes waiting. `ok` false when they could not be read.
  struct queue_counters {
    bool ok = false;
    std::uint64_t sent_bytes = 0, sent_packets = 0, dropped_packets = 0, backlog_bytes = 0;
  };
  queue_counters counters() const {
    queue_counters c;
    const command_result r =
        command_run({"tc", "-s", "qdisc", "show", "dev", dev_}, {.timeout_ms = 10000});
    const char* text = r.output.c_str();
    const char* sent = std::strstr(text, "Sent ");
    const char* dropped = std::strstr(text, "(dropped ");
    const char* backlog = std::strstr(text, "backlog ");
    if (r.status != 0 || sent == nullptr || dropped == nullptr || backlog == nullptr) return c;
    char* end = nullptr;
    c.sent_bytes = std::strtoull(sent + 5, &end, 10);
    c.sent_packets = std::strtoull(std::strstr(end, "bytes ") + 6, nullptr, 10);
    c.dropped_packets = std::strtoull(dropped + 9, nullptr, 10);
    // "backlog 0b 0p", or with larger values "backlog 12345b 9p" / "1200Kb"
    double b = std::strtod(backlog + 8, &end);
    if (*end == 'K') b *= 1024;
    if (*end == 'M') b *= 1024 * 1024;
    c.backlog_bytes = static_cast<std::uint64_t>(b);
    c.ok = true;
    return c;
  }
  const std::string& netns() const { return netns_; }
  const std::string& device_dev() const { return dev_; }
  const std::string& device_addr() const { return device_addr_; }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  phone_link phone() const { return {netns_, phone_addr_, device_addr_}; }

 private:
  static std::string read_small(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "re")) {
      char buf[64];
      const std::size_t n = std::fread(buf, 1, sizeof buf, f);
      out.assign(buf, n);
      std::fclose(f);
    }
    return out;
  }

  std::string queue_;
  std::string netns_, dev_, device_addr_, phone_addr_, why_;
  bool ok_ = false;
};

}  // namespace rctest
