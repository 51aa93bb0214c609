// Transport-wide congestion feedback: for each video packet the phone
// reports on, when we sent it and when (or whether) it arrived. The peer
// session reads it from webrtcbin's send path; the rate controller and the
// check on whether the phone still gets video consume it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct TwccPacketReport {
  std::uint16_t seq = 0;      // transport-wide sequence number
  std::int64_t send_ns = -1;  // our send time, monotonic (-1: unknown)
  std::int64_t recv_ns = -1;  // the phone's arrival time on its own clock (-1: lost)
  std::uint32_t size = 0;     // bytes on the wire
};

// One feedback message's packets, oldest first. Called on a GStreamer thread.
using TwccFeedbackSink = std::function<void(const std::vector<TwccPacketReport>&)>;
