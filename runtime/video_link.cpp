#include "runtime/video_link.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex s_mu;
video_link_status s_status;  // guarded by s_mu
std::atomic<bool> s_crawl{false};

}  // namespace

void video_link_publish(video_link_state state, const std::string& reason, std::int64_t stale_ms) {
  std::lock_guard<std::mutex> guard(s_mu);
  s_status.state = state;
  s_status.reason = state == video_link_state::blind ? reason : "";
  s_status.stale_ms = stale_ms;
}

video_link_status video_link_read() {
  std::lock_guard<std::mutex> guard(s_mu);
  return s_status;
}

void video_link_crawl_set(bool on) {
  s_crawl = on;
}

bool video_link_crawl() {
  return s_crawl.load();
}

const char* video_link_state_name(video_link_state state) {
  switch (state) {
    case video_link_state::none: return "none";
    case video_link_state::live: return "live";
    case video_link_state::blind: return "blind";
  }
  return "?";
}
