// The adaptive video rate controller: every signal the phone sends back
// decides the target. Loss and round trip come from its receiver reports,
// queueing delay from transport-wide feedback (a trendline over the delay
// gradient), its bandwidth estimate (REMB) is a cap. Overuse cuts to 0.85 x
// what the phone really got, again every 200 ms or round trip while it lasts;
// increases are multiplicative far from the last point of congestion and
// additive near it, and never while loss or a growing delay say the link is
// full. Also here: the encoder and pacing rules that go with it, the
// whole-frame gate under a pacer backlog and the video level ladder of low
// links. Only arithmetic and decisions over a driven clock, as in
// bitrate_control.h; the peer session holds the locks, calls the encoder and
// the pacer and writes the log. Times are monotonic microseconds, rates bit/s.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "streaming/bitrate_control.h"
#include "streaming/receiver_report.h"
#include "streaming/twcc_feedback.h"

// Which rules set the target: `adaptive` (this file) or `classic` (the
// timed ramp and REMB steps of bitrate_control.h).
enum class RateControllerKind { adaptive, classic };
// The setting's value; anything unknown is adaptive (`known` false).
RateControllerKind rate_controller_from_text(const std::string& text, bool* known = nullptr);
const char* rate_controller_name(RateControllerKind kind);

// ---- constants ------------------------------------------------------------------------------

inline constexpr std::uint32_t kAdaptiveMinBps = 250'000;
inline constexpr std::uint32_t kAdaptiveMaxBps = kMaxBps;
// Loss (of 1): above this, down at once in proportion; below the other, an
// increase is allowed; in between the target holds.
inline constexpr double kLossHigh = 0.10;
inline constexpr double kLossLow = 0.02;
// On overuse: this share of what the phone got.
inline constexpr std::uint32_t kOveruseBackoffPercent = 85;
// Cuts while overuse lasts: at most one per max(this, round trip).
inline constexpr std::int64_t kCutGapUs = 200'000;
// A REMB at or below this share of what was sent says the link is the limit
// (an estimate that merely lags a quick increase stays above it: on
// congestion the phone reports 0.85 x what it receives).
inline constexpr std::uint32_t kRembCongestionPercent = 85;
// A REMB acts once it is this far under the target (a cap that would move
// the target by less is noise).
inline constexpr std::uint32_t kRembCapMarginPercent = 2;
// Multiplicative increase per second far from the last congestion point.
inline constexpr double kMultiplicativePerSecond = 0.15;
// Near it: about one packet per response time (round trip + 100 ms).
inline constexpr std::uint32_t kPacketBits = 1200 * 8;
inline constexpr std::int64_t kResponseExtraUs = 100'000;
inline constexpr std::uint32_t kMinAdditivePerSecondBps = 10'000;
// "Near": within this share of the last congestion point (either side).
inline constexpr std::uint32_t kNearPercent = 15;
// Increase steps are taken at most this often.
inline constexpr std::int64_t kIncreasePeriodUs = 250'000;
// An increase never takes the target above this many times what was sent
// (plus the margin): the encoder has to fill what is asked of it first.
inline constexpr std::uint32_t kSentHeadroomPercent = 150;
inline constexpr std::uint32_t kSentHeadroomBps = 200'000;
// Signals older than this no longer hold an increase back.
inline constexpr std::int64_t kLossStaleUs = 3'000'000;
inline constexpr std::int64_t kDelayStaleUs = 1'000'000;
inline constexpr std::int64_t kRttDefaultUs = 100'000;
// What the phone got: from transport-wide arrivals over this window.
inline constexpr std::int64_t kReceivedWindowUs = 500'000;
inline constexpr std::int64_t kReceivedStaleUs = 1'000'000;
inline constexpr std::int64_t kReportRateStaleUs = 3'000'000;
// RTP payload per packet (the payloader's MTU less RTP and FU-A headers) and
// the headers added again on the wire.
inline constexpr std::uint32_t kPayloadPerPacket = 1186;
inline constexpr std::uint32_t kHeaderPerPacket = 14;

// ---- delay gradient ---------------------------------------------------------------------------

enum class DelayUsage { normal, overusing, underusing };
const char* delay_usage_name(DelayUsage u);

// Queueing delay from transport-wide feedback: packets sent within 5 ms form
// a group; the change of (arrival - send) spacing between groups is summed,
// smoothed and fitted with a line over the last 20 groups. A slope that
// stays above an adaptive threshold is overuse (the queue grows), one below
// its negative is underuse (the queue drains).
class DelayTrend {
 public:
  // One feedback message's packets, oldest first (lost ones are skipped).
  DelayUsage add(const std::vector<TwccPacketReport>& packets);
  DelayUsage usage() const { return usage_; }
  double modified_trend() const { return modified_trend_; }
  double threshold() const { return threshold_; }

 private:
  struct Group {
    std::int64_t first_send_ns = -1;
    std::int64_t last_send_ns = -1;
    std::int64_t last_recv_ns = -1;
  };
  void group_done(const Group& g);
  void detect(double trend, double send_delta_ms, std::int64_t arrival_ms);
  void adapt_threshold(double modified_trend, std::int64_t arrival_ms);

  Group current_;
  Group previous_;
  double accumulated_ms_ = 0;
  double smoothed_ms_ = 0;
  std::int64_t first_arrival_ms_ = -1;
  std::deque<std::pair<double, double>> window_;  // (arrival ms, smoothed delay ms)
  unsigned deltas_ = 0;
  double modified_trend_ = 0;
  double previous_trend_ = 0;
  double threshold_ = 12.5;
  std::int64_t last_threshold_ms_ = -1;
  double overusing_ms_ = -1;
  unsigned overuse_count_ = 0;
  DelayUsage usage_ = DelayUsage::normal;
};

// What the phone got of transport-wide feedback's packets over the last
// kReceivedWindowUs of its arrival clock; 0 when not measurable.
class ArrivalRate {
 public:
  void add(const std::vector<TwccPacketReport>& packets);
  std::uint32_t bps() const;
  void clear() { arrivals_.clear(), bytes_ = 0; }

 private:
  std::deque<std::pair<std::int64_t, std::uint32_t>> arrivals_;  // (recv ns, bytes)
  std::uint64_t bytes_ = 0;
};

// Our sender reports, for the round trip of receiver reports that echo them
// (the phone's clock is not ours: LSR only names which SR it saw). The RTP
// session sends them 2.5-7.5 s apart by default, and the phone echoes the
// last one it saw in every report until the next: the round trip read from
// an old echo is that of a link seconds ago (near 0 while a queue has
// built since). So the session sends them at most about kSenderReportIntervalUs
// apart, and an echo of one older than kRttEchoMaxAgeUs gives no round trip.
inline constexpr std::int64_t kSenderReportIntervalUs = 500'000;
inline constexpr std::int64_t kRttEchoMaxAgeUs = 2'000'000;
class SenderReportHistory {
 public:
  void sent(std::uint32_t ntp_middle, std::int64_t now_us);
  // -1 when the report echoes no SR we remember, or one too old.
  std::int64_t round_trip_us(const ReceiverReport& r, std::int64_t now_us) const;

 private:
  std::deque<std::pair<std::uint32_t, std::int64_t>> sent_;
};
// The NTP middle 32 bits of the sender report of `ssrc` in a compound RTCP
// packet; false when there is none.
bool rtcp_sender_report_ntp(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc,
                            std::uint32_t* ntp_middle);

// ---- the controller -------------------------------------------------------------------------

enum class RateReason { none, loss, delay, remb, backlog, increase, nack };
const char* rate_reason_name(RateReason r);

struct AdaptiveRateState {
  std::uint32_t target_bps = kStartBps;
  std::uint32_t remb_bps = 0;  // last REMB (0: none yet)
  std::int64_t remb_us = 0;
  std::int64_t remb_limit_us = 0;  // last REMB that said the link is the limit
  // Loss and round trip from the last receiver report of our video.
  double loss = 0;
  std::int64_t loss_us = 0;
  std::int64_t rtt_us = -1;
  // The previous report of our video, for the rate it implies.
  bool have_report = false;
  std::uint32_t report_seq = 0;
  std::int32_t report_lost = 0;
  std::int64_t report_us = 0;
  std::uint32_t report_rate_bps = 0;
  std::int64_t report_rate_us = 0;
  // Transport-wide feedback.
  DelayTrend trend;
  ArrivalRate arrivals;
  std::int64_t delay_us = 0;  // last feedback
  std::uint32_t twcc_rate_bps = 0;
  // What we sent (payload and an estimate of packets), for the mean packet.
  std::uint64_t sent_bytes = 0;
  std::uint64_t sent_packets = 0;
  // Decisions.
  std::int64_t last_cut_us = 0;
  std::int64_t last_increase_us = 0;
  std::uint32_t congestion_bps = 0;  // the rate the link carried at the last congestion, 0: none
  bool congestion_seen = false;
  // The link fell: nothing is fed to it from drain_from_us until
  // drain_until_us, while the queue built up at its bottleneck drains; then
  // one key frame, asked for shortly before the end (drain_idr_asked).
  std::int64_t drain_from_us = 0;
  std::int64_t drain_until_us = 0;
  bool drain_idr_asked = false;
  bool drain_key_sent = false;       // it left: the frames after it go out as well
  std::uint32_t remb_floor_bps = 0;  // REMB under this is not taken (0: none)
  std::int64_t remb_floor_until_us = 0;
  // A key frame went out that can still arrive until then.
  std::int64_t key_arrives_by_us = 0;
};

void adaptive_reset(AdaptiveRateState& s, std::int64_t now_us);

struct RateDecision {
  bool changed = false;
  std::uint32_t old_target = 0;
  std::uint32_t new_target = 0;
  RateReason reason = RateReason::none;
  std::uint32_t received_bps = 0;  // what the cut was taken from (0: none)
  std::int64_t drain_us = 0;       // the link is left to drain this long (0: not)
};

// What the phone really got, best source first: transport-wide arrivals,
// receiver-report sequence advance x mean packet, REMB; 0 when unknown.
std::uint32_t adaptive_received_bps(const AdaptiveRateState& s, std::int64_t now_us);
// The round trip to use (the default before the first measurement).
std::int64_t adaptive_rtt_us(const AdaptiveRateState& s);

// Each frame that went out (its access-unit bytes).
void adaptive_on_sent(AdaptiveRateState& s, std::uint64_t frame_bytes);
// A receiver-report block about our video.
RateDecision adaptive_on_report(AdaptiveRateState& s, const ReceiverReport& r, std::int64_t rtt_us,
                                std::int64_t now_us);
// One transport-wide feedback message.
RateDecision adaptive_on_twcc(AdaptiveRateState& s, const std::vector<TwccPacketReport>& packets,
                              std::int64_t now_us);
// A REMB; `sent_bps` is what went out over the last second.
RateDecision adaptive_on_remb(AdaptiveRateState& s, std::uint32_t bps, std::uint32_t sent_bps,
                              std::int64_t now_us);
// Frames began to be dropped under a pacer backlog: more is made than gets
// out. Cuts to 0.85 x what the phone got when that is under the target.
RateDecision adaptive_on_backlog(AdaptiveRateState& s, std::int64_t now_us);
// ---- a falling link ---------------------------------------------------------------------------

// What the NACKs tell of the recent packets (RtxBudget::nacked).
struct NackLoss {
  bool valid = false;  // enough packets in the window
  unsigned packets = 0;
  unsigned lost = 0;
  double loss = 0;  // of the bytes
  std::uint32_t sent_bps = 0;
  std::uint32_t delivered_bps = 0;
  std::int64_t age_us = 0;             // how long ago the NACKed packet was sent
  std::uint64_t sent_after_bytes = 0;  // sent after it
};

// The phone's NACKs say a quarter or more of the recent packets (at least
// kFallMinLost of them) were lost: down to 0.85 x what got through. When
// that is under kFallDrainPercent of what was sent over the last second,
// the link fell: the queue we built at its bottleneck holds what was sent
// after the NACKed packet less its share lost, and nothing more is fed to
// the link until it has drained at the rate that gets through (at most
// kDrainMaxUs).
inline constexpr double kFallLoss = 0.25;
inline constexpr unsigned kFallMinLost = 8;
inline constexpr std::uint32_t kFallDrainPercent = 60;
inline constexpr std::int64_t kDrainMinUs = 50'000;
inline constexpr std::int64_t kDrainMaxUs = 600'000;
// The key frame after a drain is asked for this long before its end (the
// encoder's own delay), and may leave from then on.
inline constexpr std::int64_t kDrainKeyLeadUs = 150'000;
// Receiver reports this soon after a drain began describe the link before
// it (and the sequence numbers skipped after it): their loss no longer
// cuts. REMB until a second after the drain (what was sent is measured over
// a second) compares with what was sent before it: no cut either.
inline constexpr std::int64_t kReportAfterDrainUs = 2'500'000;
inline constexpr std::int64_t kRembAfterDrainUs = 1'000'000;
// The phone's own estimate has seen the pause as well (an estimate of a
// tenth of the link has come 2 s after a drain, and it climbs back a few
// per cent a second): a REMB under the target the drain set is not taken
// until one has come up to it, for at most this long after the drain.
inline constexpr std::int64_t kRembFloorUs = 15'000'000;
// After a drain the sequence numbers go on this far past the last packet
// sent: what the full queue and our pacer dropped is gone for good, and a
// receiver whose jitter buffer waits for missing packets by sequence number
// (within a window of 128) gives them up at once instead of holding the
// key frame behind them.
inline constexpr std::uint16_t kDrainSeqSkip = 128;
class SeqRenumber {
 public:
  // The number packet `seq` leaves with; `skip`: first jump as above.
  std::uint16_t map(std::uint16_t seq, bool skip);

 private:
  bool have_ = false;
  std::uint16_t offset_ = 0;
  std::uint16_t last_ = 0;
};
// One track's packets as they leave (on the sending thread): after `skip`
// is set (from any thread) the first packet of the next key frame jumps
// ahead. What leaves before it (the rest of a frame that was being
// packetised as the drain began, fed into the full queue) keeps its
// numbers: one of its packets lost there would otherwise open a gap after
// the jump, and the key frame would wait behind it for 128 packets.
struct SeqSkip {
  std::shared_ptr<std::atomic<bool>> skip;
  SeqRenumber renumber;
  std::uint16_t map(std::uint16_t seq, bool key_frame_start) {
    return renumber.map(seq, key_frame_start && skip->exchange(false));
  }
};
// A key frame can still arrive until its bytes have left at the target, a
// round trip (at least the first) and this slack have passed.
inline constexpr std::int64_t kKeyArrivalRttFloorUs = 100'000;
inline constexpr std::int64_t kKeyArrivalSlackUs = 100'000;

// `sent_bps`: what went out over the last second.
RateDecision adaptive_on_nack_loss(AdaptiveRateState& s, const NackLoss& loss,
                                   std::uint32_t sent_bps, std::int64_t now_us);
// Whether the link is being left to drain now.
bool adaptive_draining(const AdaptiveRateState& s, std::int64_t now_us);
// NACKs count only for packets sent from here on (the end of the last drain).
inline std::int64_t adaptive_nack_since_us(const AdaptiveRateState& s) {
  return s.drain_until_us;
}
// A frame to send while or after the link drains: `hold` drops it (a key
// frame may leave from kDrainKeyLeadUs before the end, and the frames after
// it with it: held, they would leave the phone a picture that no longer
// decodes until the next key frame), `ask_idr` asks the encoder for the one
// key frame (once per drain).
struct DrainFrame {
  bool hold = false;
  bool ask_idr = false;
};
DrainFrame adaptive_drain_frame(AdaptiveRateState& s, bool is_key, std::int64_t now_us);
// A key frame of `bytes` went out.
void adaptive_on_key_sent(AdaptiveRateState& s, std::uint64_t bytes, std::int64_t now_us);
// Whether a key frame asked for now (on the phone's PLI) would help: not
// while the link drains (one follows) nor while the last one can still
// arrive.
bool adaptive_key_frame_wanted(const AdaptiveRateState& s, std::int64_t now_us);

// The send thread's tick: the increase when one is due and allowed.
RateDecision adaptive_tick(AdaptiveRateState& s, std::uint32_t sent_bps, std::int64_t now_us);
// Whether the signals allow an increase now (never before the phone's
// first feedback).
bool adaptive_increase_allowed(const AdaptiveRateState& s, std::int64_t now_us);

// "rate control ..." for a decision that changed the target.
std::string rate_decision_line(const RateDecision& d);
// The controller's own statistics, beside the send path's line.
std::string adaptive_stats_line(const AdaptiveRateState& s, std::int64_t now_us);

// ---- the encoder and the pacer --------------------------------------------------------------

// Like bitrate_apply, within the adaptive bounds, but the encoder follows a
// decrease at once (at its next frame); increases keep the 20 % / +25 % per
// second steps.
BitrateChange adaptive_apply(BitrateState& s, std::uint32_t bps, std::int64_t now_us);
std::uint32_t adaptive_bound_bps(std::uint64_t bps);
// The backlog in ms at the pacing rate of a target within the adaptive bounds.
std::uint32_t adaptive_backlog_ms(std::uint64_t bytes, std::uint32_t target_bps);
// The pacing rate from the statistics: never under target x 1.35, the
// measured part capped as before.
std::uint32_t adaptive_pacing_bps(std::uint32_t target_bps, std::uint32_t actual_kbps);

// ---- whole frames under a backlog -------------------------------------------------------------

// Frames wait for the pacer at most this long: later ones are dropped whole
// before they are packetised. After a key frame the longer limit holds until
// the backlog has once come down to the low mark: the frames behind a key
// frame queue for a while even on a link that carries the target.
inline constexpr std::uint32_t kFrameGateBacklogMs = 200;
inline constexpr std::uint32_t kFrameGateKeyBacklogMs = 600;
inline constexpr std::uint32_t kFrameGateLowMs = 80;
// IDRs asked for by the gate: at most one per this.
inline constexpr std::int64_t kFrameGateIdrGapUs = 1'000'000;

struct FrameGate {
  bool dropping = false;      // a frame was dropped: P-frames wait for a key frame
  bool key_draining = false;  // a key frame went out and the backlog has not come down yet
  std::uint32_t dropped = 0;  // frames dropped since the last key frame
};
enum class GateAction { send, drop };
GateAction frame_gate_decide(FrameGate& g, bool is_key, std::uint32_t backlog_ms);
// After a key frame was handed to the pacer.
inline void frame_gate_key_sent(FrameGate& g) {
  g.key_draining = true;
}
// A frame held back while the link drains: the P-frames after it wait for
// a key frame.
inline void frame_gate_hold(FrameGate& g) {
  g.dropping = true;
  ++g.dropped;
}
// While the gate drops: whether to ask the encoder for an IDR now.
bool frame_gate_wants_idr(const FrameGate& g, bool idr_pending, std::int64_t idr_request_us,
                          std::int64_t now_us);

// ---- video level of low links -----------------------------------------------------------------

// The picture the encoder makes at a target: its width and height as a
// share of the camera's (percent) and its frame rate.
struct VideoLevel {
  unsigned scale_percent = 100;
  unsigned fps = kVideoFps;
  bool operator==(const VideoLevel&) const = default;
};
// Full 1280x720 at 24 fps from 900 kbit/s; 960x540 from 500 kbit/s; under
// that 640x360, at 20 fps from 350 kbit/s and 15 fps below.
VideoLevel video_level_for(std::uint32_t target_bps);
// A level change with hysteresis: down at once, up only once the target has
// stayed 20 % above the next level's threshold for kLevelUpHoldUs.
inline constexpr std::uint32_t kLevelUpMarginPercent = 120;
inline constexpr std::int64_t kLevelUpHoldUs = 3'000'000;
struct VideoLevelState {
  VideoLevel level;
  std::int64_t up_since_us = 0;
};
// True when the level changed (s.level is the new one).
bool video_level_follow(VideoLevelState& s, std::uint32_t target_bps, std::int64_t now_us);
