// Retransmissions on a phone's NACK leave after the pacer (the RTP session's
// retransmitter), so they count against a budget of their own here: a share
// of the target, with a small burst. A packet is resent only while it can
// still help: not older than a round trip and a frame interval (with a little
// slack), not of a frame that a later key frame has superseded, not again
// within a round trip; and while the controller sees the link full, only
// within a smaller share (resending what a full queue dropped fills it
// again, but a frame that lost a packet or two is still worth mending:
// without it the phone waits for a key frame). Pure decisions
// over a driven clock; the peer session feeds it from webrtcbin's send path.
// Times are monotonic microseconds, rates bit/s.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "streaming/rate_control.h"

// The share of the target retransmissions may take, and while the link is
// full.
inline constexpr std::uint32_t kRtxSharePercent = 25;
inline constexpr std::uint32_t kRtxCongestedSharePercent = 10;
// Burst: this long at the retransmission rate, at least the bytes below.
inline constexpr std::int64_t kRtxBurstUs = 100'000;
inline constexpr std::uint32_t kRtxMinBurstBytes = 2 * 1250;
// A packet is resent while younger than the round trip + a frame + this.
// The round trip counts as at least the first floor there: the phone's
// reports lag a queue that has just filled (they said a few ms while a
// 300 ms queue was full), and a NACK of a packet lost at the tail of such
// a queue comes that late; and at least the second floor between two
// resends of one packet.
inline constexpr std::int64_t kRtxFrameIntervalUs = 1'000'000 / 24;
inline constexpr std::int64_t kRtxAgeSlackUs = 50'000;
inline constexpr std::int64_t kRtxAgeRttFloorUs = 300'000;
inline constexpr std::int64_t kRtxRepeatRttFloorUs = 100'000;
// After a cut of the target, the link counts as full this long.
inline constexpr std::int64_t kRtxCongestedHoldUs = 1'000'000;
// Sent packets remembered (a power of two): about 2 s at 3 Mbit/s.
inline constexpr std::size_t kRtxHistory = 1024;
// An RTX packet carries the original sequence number in front of the payload.
inline constexpr std::uint32_t kRtxOverheadBytes = 2;

enum class RtxVerdict { send, unknown, superseded, too_old, repeated, congested, over_budget };
const char* rtx_verdict_name(RtxVerdict v);

// What the link looks like to the controller when a request comes.
struct RtxLink {
  std::uint32_t target_bps = 0;
  std::int64_t rtt_us = kRttDefaultUs;
  bool congested = false;
  bool hold = false;  // the link is left to drain: nothing is resent
};

// Whether the adaptive controller sees the link full now: a cut within
// kRtxCongestedHoldUs, a growing delay, or loss above its high mark.
bool rtx_link_congested(const AdaptiveRateState& s, std::int64_t now_us);

// The NACKed packets tell how much of what was sent got through: a NACK of
// packet s means the phone got a later one, so every packet up to s is
// either NACKed by now or arrived. The window: the packets up to s sent
// within kNackWindowUs before it, from the oldest NACKed among them on (where
// losses began), at least kNackMinPackets over kNackMinSpanUs (more than a
// frame: the pacer sends each frame faster than the average). Over it: the
// share lost, what was sent and what got through; and what was sent after s
// (still in the bottleneck's queue or lost there).
inline constexpr unsigned kNackWindowPackets = 256;
inline constexpr std::int64_t kNackWindowUs = 250'000;
inline constexpr unsigned kNackMinPackets = 12;
inline constexpr std::int64_t kNackMinSpanUs = 60'000;

class RtxBudget {
 public:
  // A video packet as it leaves (`key_frame_start`: the first packet of a
  // key frame, `timestamp` its RTP timestamp).
  void sent(std::uint16_t seq, std::uint32_t bytes, std::uint32_t timestamp, bool key_frame_start,
            std::int64_t now_us);
  // A NACKed packet: whether to resend it; a granted one is paid for.
  RtxVerdict request(std::uint16_t seq, const RtxLink& link, std::int64_t now_us);

  // Every NACKed packet (before `request`): on its first NACK, the loss
  // over the packets up to it sent at or after `since_us`; else not valid.
  NackLoss nacked(std::uint16_t seq, std::int64_t since_us, std::int64_t now_us);

  std::uint64_t granted() const { return granted_; }
  std::uint64_t granted_bytes() const { return granted_bytes_; }
  std::uint64_t refused(RtxVerdict v) const { return refused_[static_cast<std::size_t>(v)]; }

 private:
  struct Entry {
    bool valid = false;
    std::uint16_t seq = 0;
    std::uint32_t bytes = 0;
    std::uint32_t generation = 0;  // key frames before it
    std::int64_t sent_us = 0;
    std::int64_t resent_us = -1;
    bool nacked = false;
  };
  std::array<Entry, kRtxHistory> history_{};
  std::uint32_t generation_ = 0;
  bool have_key_ = false;
  bool have_sent_ = false;
  std::uint16_t newest_seq_ = 0;
  std::uint32_t key_timestamp_ = 0;
  double tokens_ = 0;
  std::int64_t refill_us_ = -1;
  std::uint64_t granted_ = 0;
  std::uint64_t granted_bytes_ = 0;
  std::array<std::uint64_t, 7> refused_{};
};

// RTP fields of a video packet the budget reads: false when it is no RTP.
struct RtpVideoFields {
  std::uint8_t payload_type = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  bool key_frame_start = false;  // H.264: an IDR or SPS begins in it
};
bool rtp_video_fields(const std::uint8_t* data, std::size_t size, RtpVideoFields* out);
