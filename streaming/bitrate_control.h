// The video bitrate rules of the send path: the timed ramp up to the REMB
// ceiling, REMB decreases, bounded encoder steps, key-frame requests on PLI,
// the pacer backlog check, the RTP clock and the statistics line. Only
// arithmetic and decisions live here; the peer session holds the locks, calls
// the encoder and the pacer and writes the log. Times are monotonic
// microseconds, rates bit/s.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

// Frame clock.
inline constexpr std::uint32_t kVideoFps = 24;
inline constexpr std::uint32_t kRtpTicksPerFrame = 90000 / kVideoFps;  // 3750

// Bitrate bounds and start value (target, encoder and ceiling alike).
inline constexpr std::uint32_t kStartBps = 1'060'000;
inline constexpr std::uint32_t kMinBps = 800'000;
inline constexpr std::uint32_t kMaxBps = 3'000'000;
// Pacing rate = target x 135 %; from the measured send rate at most 4.2 Mbit/s.
inline constexpr std::uint32_t kPacingPercent = 135;
inline constexpr std::uint32_t kMaxMeasuredPacingBps = 4'200'000;
inline constexpr unsigned kPacingIntervalMs = 5;

// Threads.
inline constexpr std::uint32_t kFrameQueueCapacity = 1;
inline constexpr int kPullTimeoutMs = 141;
inline constexpr unsigned kPullTimeoutsBeforeRecover = 20;
inline constexpr std::int64_t kPullTimeoutWarnGapUs = 3'000'000;
inline constexpr int kSendWaitMs = 241;
inline constexpr unsigned kSendFailuresBeforeGiveUp = 30;

// Ramp.
inline constexpr std::int64_t kRampPeriodUs = 1'200'000;
inline constexpr std::uint32_t kRampPercent = 12;
inline constexpr std::uint32_t kRampMinStepBps = 70'000;
inline constexpr std::uint32_t kRampMaxStepBps = 250'000;

// REMB.
inline constexpr std::uint32_t kCeilingPercent = 80;
inline constexpr std::uint32_t kRembMarginBps = 100'000;
inline constexpr std::uint32_t kLowSamplesNormal = 8;
inline constexpr std::uint32_t kLowSamplesSevere = 2;
inline constexpr std::uint32_t kSeverePercent = 65;
inline constexpr std::int64_t kDecreaseHoldUs = 2'000'000;
inline constexpr std::uint32_t kDecreasePercent = 10;
inline constexpr std::uint32_t kDecreaseMinStepBps = 60'000;
inline constexpr std::uint32_t kDecreaseMaxStepBps = 120'000;
inline constexpr std::uint32_t kSenderLimitedFloorBps = 3'375'000;
inline constexpr std::uint32_t kSenderLimitedCeilingBps = 2'700'000;
inline constexpr std::uint32_t kSenderLimitedBacklogMs = 100;
// A REMB below this share of what was really sent reports congestion, not
// a sender with little to send.
inline constexpr std::uint32_t kSenderLimitedMinSentPercent = 90;
inline constexpr std::int64_t kSenderLimitedLogGapUs = 5'000'000;
// Once congestion brought the target down, a sender-limited REMB lifts the
// ceiling no higher than this share of the REMB that caused the decrease,
// for this long. Probing above a limited link then happens only once per hold
// instead of every few seconds.
inline constexpr std::uint32_t kCongestionCapPercent = 100;
inline constexpr std::int64_t kCongestionHoldUs = 30'000'000;
// A REMB this far above the cap ends the hold early: the receiver sees room.
inline constexpr std::uint32_t kCongestionReleasePercent = 150;
inline constexpr std::int64_t kRembIdrGraceUs = 1'000'000;
inline constexpr std::uint32_t kProbeTargetBps = 2'600'000;
inline constexpr std::int64_t kProbeDurationUs = 6'000'000;
// The window over which the sent rate is measured for the REMB rule.
inline constexpr std::int64_t kSentRateWindowUs = 1'000'000;

// Encoder steps: at least 20 % change, at most 25 % per second.
inline constexpr std::uint32_t kEncoderMinChangePercent = 20;
inline constexpr std::uint32_t kEncoderUpPercent = 125;
inline constexpr std::uint32_t kEncoderDownPercent = 75;
inline constexpr std::int64_t kEncoderStepGapUs = 1'000'000;

// Backlog.
inline constexpr std::int64_t kBacklogCheckPeriodUs = 100'000;
inline constexpr std::uint32_t kBacklogThresholdMs = 260;
inline constexpr std::int64_t kBacklogActionGapUs = 1'000'000;
inline constexpr std::int64_t kBacklogIdrGraceUs = 250'000;
inline constexpr std::int64_t kBacklogIdrQuietUs = 5'000'000;

// PLI and statistics.
inline constexpr std::int64_t kPliIdrGapUs = 2'000'000;
inline constexpr std::int64_t kStatsPeriodUs = 8'000'000;

std::uint32_t bound_bps(std::uint64_t bps);
// The pacing rate that belongs to a target.
std::uint32_t pacing_bps_for(std::uint32_t target_bps);
// How long the pacer needs for `bytes` at the target's pacing rate, rounded up.
std::uint32_t pacing_backlog_ms(std::uint64_t bytes, std::uint32_t target_bps);

struct BitrateState {
  std::uint32_t target_bps = kStartBps;
  std::uint32_t encoder_bps = kStartBps;
  std::uint32_t ceiling_bps = kStartBps;
  std::uint32_t remb_raw_bps = 0;
  std::uint32_t remb_filtered_bps = 0;
  std::uint32_t remb_low_samples = 0;
  bool probe_done = false;
  std::int64_t probe_start_us = 0;
  std::int64_t last_rate_change_us = 0;
  std::int64_t last_encoder_change_us = 0;
  std::int64_t last_sender_limited_log_us = 0;
  // The ceiling cap left by the last decrease on congestion (0: none).
  std::uint32_t congestion_cap_bps = 0;
  std::int64_t congestion_cap_until_us = 0;
};

// A new run or offer: everything back to the start rate.
void bitrate_reset(BitrateState& s, std::int64_t now_us);

// ---- setting the target -------------------------------------------------------------------

struct BitrateChange {
  std::uint32_t old_target = 0;
  std::uint32_t new_target = 0;
  bool target_changed = false;  // false: neither pacing nor log
  bool encoder_step = false;
  std::uint32_t old_encoder = 0;
  std::uint32_t new_encoder = 0;  // the encoder's rate after the call
  std::uint32_t pacing_bps = 0;
};
// `congestion`: the receiver reported less getting through than was sent.
// The encoder then follows a lower target without waiting for the minimum
// change: an encoder above the link fills the link's queue until it drops.
BitrateChange bitrate_apply(BitrateState& s, std::uint32_t bps, std::int64_t now_us,
                            bool congestion = false);
// "bitrate control -> ..." for a change with target_changed.
std::string bitrate_change_line(const BitrateChange& c);

// ---- ramp ---------------------------------------------------------------------------------

struct RampStep {
  std::uint32_t old_target = 0;
  std::uint32_t new_target = 0;
};
// The next step towards the ceiling when one is due (and marks the time); the
// caller applies new_target.
bool bitrate_ramp_due(BitrateState& s, std::int64_t now_us, RampStep* step);
std::string ramp_line(const RampStep& step, std::uint32_t ceiling_bps);

// ---- REMB ---------------------------------------------------------------------------------

struct RembSample {
  std::uint32_t bps = 0;
  bool first_frame_sent = false;
  bool snapshot_ok = false;
  std::uint32_t packets = 0, bytes = 0, backlog_ms = 0;
  std::int64_t last_keyframe_us = 0;
  std::uint32_t sent_bps = 0;  // what was really sent lately
};

struct RembOutcome {
  bool probe_completed = false;
  bool idr_grace = false;
  bool sender_limited = false;
  bool congestion_capped = false;  // the sender-limited ceiling was held down
  bool log_sender_limited = false;
  std::uint32_t used_bps = 0;
  bool severe = false;
  std::uint32_t samples = 0;  // the low samples that led to the decrease
  bool decrease = false;
  std::uint32_t new_target = 0;
};
RembOutcome bitrate_on_remb(BitrateState& s, const RembSample& in, std::int64_t now_us);
// The lines that belong to an outcome, in this order; the decrease line
// with the state after the new target was applied.
std::string probe_line(std::uint32_t target_bps);
std::string sender_limited_line(const RembSample& in, const RembOutcome& o);
std::string remb_decrease_line(const RembSample& in, const RembOutcome& o, const BitrateState& s);

// What was sent over the last kSentRateWindowUs.
class SentRateMeter {
 public:
  void add(std::int64_t now_us, std::uint64_t bytes);
  std::uint32_t bps(std::int64_t now_us);
  void clear() { samples_.clear(), bytes_ = 0; }

 private:
  void expire(std::int64_t now_us);
  std::deque<std::pair<std::int64_t, std::uint64_t>> samples_;
  std::uint64_t bytes_ = 0;
};

// ---- key frames and backlog -------------------------------------------------------------

// Whether a PLI asks the encoder for a new IDR.
bool pli_wants_idr(bool idr_pending, std::int64_t idr_request_us, std::int64_t now_us);

enum class BacklogAction { none, idr_grace, drop };
struct BacklogView {
  bool snapshot_ok = false;
  std::uint32_t backlog_ms = 0;
  bool first_frame_sent = false;
  std::int64_t last_keyframe_us = 0;
  std::int64_t last_action_us = 0;
};
BacklogAction backlog_decide(const BacklogView& v, std::int64_t now_us);
// After a drop: whether a new IDR is asked for.
bool backlog_requests_idr(int dropped_packets, bool idr_was_pending, std::int64_t last_keyframe_us,
                          std::int64_t idr_request_us, std::int64_t now_us);

// ---- RTP clock ------------------------------------------------------------------------------

struct RtpClock {
  std::uint32_t next_rtp_ts = 0;
  std::uint32_t base_rtp_ts = 0;
  std::int64_t base_pts_ns = 0;
  std::int64_t last_pts_ns = 0;
  bool ts_base_valid = false;
};
// The timestamp of a frame captured at pts_ns (-1: unknown).
std::uint32_t rtp_clock_stamp(RtpClock& c, std::int64_t pts_ns);
// After the frame went out.
inline void rtp_clock_sent(RtpClock& c, std::uint32_t ts) {
  c.next_rtp_ts = ts + kRtpTicksPerFrame;
}

// ---- statistics -----------------------------------------------------------------------------

struct SendStats {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::int64_t elapsed_us = 0;
};
// kbit/s; 0 when nothing can be measured.
std::uint32_t stats_actual_kbps(const SendStats& st);
std::uint32_t stats_fps_tenths(const SendStats& st);
std::string stats_line(const BitrateState& s, const SendStats& st, std::uint32_t packets,
                       std::uint32_t bytes, std::uint32_t backlog_ms, std::uint32_t frames_dropped);
// The rate the phone is shown on the data channel, in Mbit/s.
std::string rate_text(std::uint32_t actual_kbps, std::uint32_t target_bps);
// The pacing rate taken from a measured send rate.
std::uint32_t pacing_bps_from_actual(std::uint32_t actual_kbps);
