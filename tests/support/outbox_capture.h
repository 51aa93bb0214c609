// Captures what the agent publishes through the outbox, without a broker.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/outbox.h"

namespace rctest {

struct published {
  std::string topic;
  std::string payload;
  int qos = 0;
};

// Installs a capturing publisher for its lifetime and puts the earlier one
// back afterwards. Each publish counts as taken by `clients` clients.
class outbox_capture {
 public:
  explicit outbox_capture(int clients = 1)
      : previous_(outbox_install([this, clients](const char* t, const char* p, int q) {
          std::lock_guard<std::mutex> lock(mutex_);
          messages_.push_back({t, p, q});
          return clients;
        })) {}
  ~outbox_capture() { outbox_install(std::move(previous_)); }
  outbox_capture(const outbox_capture&) = delete;
  outbox_capture& operator=(const outbox_capture&) = delete;

  std::vector<published> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The payloads published on `topic`.
  std::vector<std::string> on(const std::string& topic) const {
    std::vector<std::string> out;
    for (const published& m : messages()) {
      if (m.topic == topic) out.push_back(m.payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<published> messages_;
  outbox_publisher previous_;
};

}  // namespace rctest
