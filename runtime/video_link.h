// Whether the phone watching the native push still gets video. The peer
// session tells; vehicle control reads it, to cap driving while the driver
// sees nothing, and tells back whether it caps (for the statistics). Any
// thread.
#pragma once

#include <cstdint>
#include <string>

enum class video_link_state : std::uint8_t {
  none,   // no phone is being streamed to
  live,   // the phone gets video
  blind,  // the phone has had no new video for a while
};

struct video_link_status {
  video_link_state state = video_link_state::none;
  std::string reason;         // why blind ("" otherwise)
  std::int64_t stale_ms = 0;  // since the phone last showed new video
};

void video_link_publish(video_link_state state, const std::string& reason = "",
                        std::int64_t stale_ms = 0);
video_link_status video_link_read();

// Control caps the drive commands now (true) or not.
void video_link_crawl_set(bool on);
bool video_link_crawl();

const char* video_link_state_name(video_link_state state);
