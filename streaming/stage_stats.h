// Where a video frame's time goes, stage by stage: the encoder's per-frame
// figures (JPEG decode, colour layout, encode, total; one log line per 120
// frames) and the send path's capture -> encoded -> paced -> sent, a suffix of
// its statistics line. Only arithmetic; the callers take the times.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

// ---- encoder --------------------------------------------------------------------------

inline constexpr std::uint32_t kEncoderPerfFrames = 120;

struct EncoderPerf {
  std::uint64_t jpeg_sum = 0, nv12_sum = 0, encode_sum = 0, total_sum = 0;
  std::uint32_t jpeg_max = 0, nv12_max = 0, encode_max = 0, total_max = 0;
  std::uint32_t count = 0;
};
// One output frame's figures (µs). After the 120th frame: the "perf avg/max"
// line (whole milliseconds), and the sums start over.
std::optional<std::string> encoder_perf_add(EncoderPerf& p, std::uint32_t jpeg_us,
                                            std::uint32_t nv12_us, std::uint32_t encode_us,
                                            std::uint32_t total_us);

// JPEG decodes slower than 15 ms: one warning at the first, then at most one
// per 5 s with the count and maximum since the line before.
inline constexpr std::uint32_t kSlowDecodeUs = 15000;
inline constexpr std::int64_t kSlowDecodeLogGapUs = 5'000'000;
struct SlowDecodes {
  std::uint32_t count = 0, max_us = 0, last_us = 0;
  std::int64_t log_us = 0;
  bool logged = false;
};
// One decode of `us`; the warning when one is due.
std::optional<std::string> slow_decode_add(SlowDecodes& s, std::uint32_t us, std::int64_t now_us);

// ---- send path ------------------------------------------------------------------------

// A frame's times on its way out (monotonic µs; 0: unknown).
struct FrameStageTimes {
  std::int64_t capture_us = 0;  // the camera took the picture
  std::int64_t encoded_us = 0;  // it left the encoder
};

// Frames handed to the payloader and pacer, matched with the moment their
// last packet left the pacer. The packets carry the payloader's RTP clock,
// which runs a fixed offset from the send path's: the offset is learnt from
// the frames that leave and learnt again when they stop matching (a new
// peer). Any thread.
class StageMeter {
 public:
  // The send thread, as it hands the frame to the payloader at paced_us
  // (before, so that its packets cannot leave first).
  void handed(std::uint32_t rtp_ts, const FrameStageTimes& t, std::int64_t paced_us);
  // The pacer, for every packet as it leaves.
  void left(std::uint32_t packet_ts, bool marker, std::int64_t now_us);
  // " stages avg/max capture->encoded=%.1f/%.1f encoded->paced=... paced->sent=...
  // capture->sent=... ms frames=%u" over the frames since the last call (then
  // starts over); empty when no frame left.
  std::string take_suffix();
  void clear();

 private:
  struct Pending {
    std::uint32_t ts;
    FrameStageTimes t;
    std::int64_t paced_us;
  };
  struct Figure {
    std::uint64_t sum = 0;
    std::uint64_t max = 0;
    void add(std::int64_t us);
  };
  std::mutex lock_;
  std::deque<Pending> pending_;
  std::optional<std::uint32_t> offset_;
  unsigned misses_ = 0;
  Figure encode_, queue_, pace_, total_;
  std::uint32_t frames_ = 0, encode_frames_ = 0;
};
