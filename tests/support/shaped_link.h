// A limited link between the device and a phone, for tests of the send
// path: the phone in a network namespace of the test's own.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "tests/support/aiortc_phone.h"

namespace rctest {

// A network namespace of the test's own for the phone, joined to this one
// by a veth pair whose device-side end lets `rate` through (tbf): a link
// with a queue and a bandwidth limit.
class shaped_link {
 public:
  explicit shaped_link(const std::string& rate) {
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
         "latency", "400ms"},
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
                        "32kbit", "latency", "400ms"},
                       {.timeout_ms = 10000})
               .status == 0;
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  phone_link phone() const { return {netns_, phone_addr_, device_addr_}; }

 private:
  std::string netns_, dev_, device_addr_, phone_addr_, why_;
  bool ok_ = false;
};

}  // namespace rctest
