/*
 * Estimates from RTCP feedback what a video link can carry, and turns the estimate into a target
 * bitrate, encoder steps, a pacing rate, frame dropping and a video level. The adaptive_on_*
 * handlers store reports, packet arrival times, REMBs and NACK losses in one AdaptiveRateState and
 * lower its target through cut_to; adaptive_tick raises it again in small steps. Every cut stamps
 * last_cut_us, which holds back the next increase and most further cuts. A drain started by a NACK
 * loss also stops increases and holds frames until its time is up. Nothing here locks or reads a
 * clock: callers pass the time in and must serialise calls on one state.
 */
#include "streaming/rate_control.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "runtime/text_format.h"

namespace {

unsigned kbps(std::uint64_t bps) {
  return static_cast<unsigned>(bps / 1000);
}

// Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Packets within this much send time form one group (a frame's burst).
constexpr std::int64_t kGroupSpanNs = 5'000'000;
// No slope is computed before this many groups are in the window.
constexpr std::size_t kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
// Limits how far the number of groups scales the slope: from 60 groups on the factor is 60 x 4 =
// 240, so a slope of 0.05 reads as 12.
constexpr unsigned kMaxDeltas = 60;
constexpr double kOverusingMs = 10.0;
constexpr double kThresholdUp = 0.0087;
constexpr double kThresholdDown = 0.039;
constexpr double kThresholdMaxOffset = 15.0;
constexpr double kThresholdMin = 6.0;
constexpr double kThresholdMax = 600.0;
// Over a shorter span a few packets would give a wild rate, so ArrivalRate::bps reports 0, meaning
// unknown.
constexpr std::int64_t kMinArrivalSpanNs = 200'000'000;
constexpr std::int64_t kRembLimitUs = 2'000'000;
constexpr std::size_t kSenderReportsKept = 16;

}  // namespace

// Empty text is a known way to ask for adaptive. Other unknown text also gives adaptive, but with
// *known false so that the caller can tell; known may be null.
RateControllerKind rate_controller_from_text(const std::string& text, bool* known) {
  if (known != nullptr) *known = text == "adaptive" || text == "classic" || text.empty();
  return text == "classic" ? RateControllerKind::classic : RateControllerKind::adaptive;
}

const char* rate_controller_name(RateControllerKind kind) {
  return kind == RateControllerKind::classic ? "classic" : "adaptive";
}

// ---- delay gradient ---------------------------------------------------------------------------

const char* delay_usage_name(DelayUsage u) {
  switch (u) {
    case DelayUsage::overusing: return "overusing";
    case DelayUsage::underusing: return "underusing";
    case DelayUsage::normal: break;
  }
  return "normal";
}

// Sorts packets into groups by send time and judges a group only when a later one begins. With
// sends at 0, 3, 5 and 6 ms the first three form a group, and the packet at 6 ms closes it and
// opens the next. The result is the latest verdict, which may be from an earlier call if no group
// was completed in this one.
DelayUsage DelayTrend::add(const std::vector<TwccPacketReport>& packets) {
  for (const auto& p : packets) {
    // A negative time marks a packet without a usable send or arrival time.
    if (p.recv_ns < 0 || p.send_ns < 0) continue;
    if (current_.first_send_ns < 0) {
      current_ = Group{p.send_ns, p.send_ns, p.recv_ns};
    } else if (p.send_ns < current_.first_send_ns) {
      continue;  // reordered behind its group: nothing to learn
    } else if (p.send_ns - current_.first_send_ns <= kGroupSpanNs) {
      current_.last_send_ns = std::max(current_.last_send_ns, p.send_ns);
      // Packets of a group may arrive out of order, so the latest arrival counts, not that of the
      // last one listed.
      current_.last_recv_ns = std::max(current_.last_recv_ns, p.recv_ns);
    } else {
      group_done(current_);
      current_ = Group{p.send_ns, p.send_ns, p.recv_ns};
    }
  }
  return usage_;
}

// Compares a finished group with the one before. Groups sent 33 ms apart that arrive 40 ms apart
// add 7 ms of queueing delay to the running sum. The first group has nothing to compare with and
// only becomes the baseline.
void DelayTrend::group_done(const Group& g) {
  if (previous_.first_send_ns < 0) {
    previous_ = g;
    return;
  }
  const double send_delta_ms = static_cast<double>(g.last_send_ns - previous_.last_send_ns) / 1e6;
  const double arrival_delta_ms =
      static_cast<double>(g.last_recv_ns - previous_.last_recv_ns) / 1e6;
  previous_ = g;
  const std::int64_t arrival_ms = g.last_recv_ns / 1'000'000;
  if (first_arrival_ms_ < 0) first_arrival_ms_ = arrival_ms;
  // detect() uses at most kMaxDeltas of this count; the cap just keeps it from growing without
  // end.
  deltas_ = std::min(deltas_ + 1, 1000u);
  accumulated_ms_ += arrival_delta_ms - send_delta_ms;
  smoothed_ms_ = kSmoothing * smoothed_ms_ + (1 - kSmoothing) * accumulated_ms_;
  window_.emplace_back(static_cast<double>(arrival_ms - first_arrival_ms_), smoothed_ms_);
  if (window_.size() > kTrendWindow) window_.pop_front();
  // Until the window is full the previous slope is carried on, so detect() still runs for each
  // group.
  double trend = previous_trend_;
  if (window_.size() == kTrendWindow) {
    // Least-squares slope of smoothed delay over arrival time, in ms per ms: 0.01 means the delay
    // grows by 10 ms each second.
    double xm = 0, ym = 0;
    for (const auto& [x, y] : window_) xm += x, ym += y;
    xm /= static_cast<double>(window_.size());
    ym /= static_cast<double>(window_.size());
    double num = 0, den = 0;
    for (const auto& [x, y] : window_) {
      num += (x - xm) * (y - ym);
      den += (x - xm) * (x - xm);
    }
    // The divisor is zero when all groups of the window arrived in the same millisecond; the old
    // slope then stands.
    if (den > 0) trend = num / den;
  }
  detect(trend, send_delta_ms, arrival_ms);
}

// Overuse needs two groups in a row above the threshold, more than kOverusingMs of send time and a
// slope that is not falling. With groups 33 ms apart the first counts 16.5 ms and is not enough;
// the second makes 49.5 ms and can confirm it. Until it is confirmed usage_ keeps its last value,
// while the other two verdicts take effect at once.
void DelayTrend::detect(double trend, double send_delta_ms, std::int64_t arrival_ms) {
  const double modified = std::min(deltas_, kMaxDeltas) * trend * kTrendGain;
  modified_trend_ = modified;
  if (modified > threshold_) {
    // Negative means no overuse is being timed. The first group counts half, as the overuse began
    // somewhere within its interval.
    overusing_ms_ = overusing_ms_ < 0 ? send_delta_ms / 2 : overusing_ms_ + send_delta_ms;
    ++overuse_count_;
    if (overusing_ms_ > kOverusingMs && overuse_count_ > 1 && trend >= previous_trend_) {
      // Starts a new count, but usage_ stays overusing until a group falls back to the threshold
      // or under it.
      overusing_ms_ = 0;
      overuse_count_ = 0;
      usage_ = DelayUsage::overusing;
    }
  } else if (modified < -threshold_) {
    overusing_ms_ = -1;
    overuse_count_ = 0;
    usage_ = DelayUsage::underusing;
  } else {
    overusing_ms_ = -1;
    overuse_count_ = 0;
    usage_ = DelayUsage::normal;
  }
  // Must come after the comparison above, which needs the slope of the group before. The threshold
  // adapts last, so a group is judged by the threshold that stood before it.
  previous_trend_ = trend;
  adapt_threshold(modified, arrival_ms);
}

// Moves the threshold towards the size of the trend, faster down than up. With a threshold of 12
// and 10 ms passed, a trend of 10 lowers it to 12 - 0.039 x 2 x 10 = 11.22, and a trend of 20
// raises it to 12 + 0.0087 x 8 x 10 = 12.696.
void DelayTrend::adapt_threshold(double modified_trend, std::int64_t arrival_ms) {
  if (last_threshold_ms_ < 0) last_threshold_ms_ = arrival_ms;
  const double m = std::fabs(modified_trend);
  if (m > threshold_ + kThresholdMaxOffset) {
    // A spike (a key frame, a route change) does not move the threshold.
    last_threshold_ms_ = arrival_ms;
    return;
  }
  const double k = m < threshold_ ? kThresholdDown : kThresholdUp;
  // At most 100 ms count, so a long silence cannot move the threshold by its full length; a step
  // back in arrival time counts as zero below.
  const double dt =
      static_cast<double>(std::min<std::int64_t>(arrival_ms - last_threshold_ms_, 100));
  threshold_ = std::clamp(threshold_ + k * (m - threshold_) * std::max(dt, 0.0), kThresholdMin,
                          kThresholdMax);
  last_threshold_ms_ = arrival_ms;
}

void ArrivalRate::add(const std::vector<TwccPacketReport>& packets) {
  for (const auto& p : packets) {
    if (p.recv_ns < 0) continue;
    // Keeps arrivals_ in time order, which the window and bps() rely on; a late packet's bytes are
    // left out of the rate.
    if (!arrivals_.empty() && p.recv_ns < arrivals_.back().first) continue;
    arrivals_.emplace_back(p.recv_ns, p.size);
    bytes_ += p.size;
  }
  // bytes_ must stay the sum of the sizes in arrivals_, so each entry is subtracted before it is
  // popped. The newest entry is never removed.
  while (arrivals_.size() > 1 &&
         arrivals_.back().first - arrivals_.front().first > kReceivedWindowUs * 1000) {
    bytes_ -= arrivals_.front().second;
    arrivals_.pop_front();
  }
}

// Rate over the window, 0 while unknown. Five packets of 1200 bytes, 100 ms apart, span 400 ms;
// without the first they hold 4800 bytes, which gives 96,000 bps.
std::uint32_t ArrivalRate::bps() const {
  if (arrivals_.size() < 2) return 0;
  const std::int64_t span = arrivals_.back().first - arrivals_.front().first;
  if (span < kMinArrivalSpanNs) return 0;
  // The first packet's bytes arrived before the span began.
  const std::uint64_t bytes = bytes_ - arrivals_.front().second;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      bytes * 8 * 1'000'000'000 / static_cast<std::uint64_t>(span), UINT32_MAX));
}

void SenderReportHistory::sent(std::uint32_t ntp_middle, std::int64_t now_us) {
  sent_.emplace_back(ntp_middle, now_us);
  if (sent_.size() > kSenderReportsKept) sent_.pop_front();
}

// Round trip from the receiver's echo of a sender report, less the time the receiver held it; -1
// when unknown. The hold time counts in 1/65536 s: for a report sent at 1,000,000 us, echoed at
// 1,550,000 us with a delay of 32768 (500,000 us), the result is 50,000 us.
std::int64_t SenderReportHistory::round_trip_us(const ReceiverReport& r,
                                                std::int64_t now_us) const {
  // Zero is what a receiver sends before it has had any sender report.
  if (r.last_sr == 0) return -1;
  for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
    if (it->first != r.last_sr) continue;
    if (now_us - it->second > kRttEchoMaxAgeUs) return -1;
    const std::int64_t held = static_cast<std::int64_t>(r.delay_since_last_sr) * 1'000'000 / 65536;
    // Rounding and clock differences can make the hold time exceed the elapsed time; the result
    // must not be negative, as that means unknown.
    return std::max<std::int64_t>(now_us - it->second - held, 0);
  }
  return -1;
}

// Walks a compound RTCP packet for the sender report of ssrc and takes the middle 32 bits of its
// NTP time, the form in which a receiver echoes it. On false *ntp_middle is untouched.
bool rtcp_sender_report_ntp(const std::uint8_t* data, std::size_t size, std::uint32_t ssrc,
                            std::uint32_t* ntp_middle) {
  std::size_t at = 0;
  while (data != nullptr && at + 4 <= size) {
    const std::uint8_t* p = data + at;
    if ((p[0] >> 6) != 2) return false;
    // The length field counts 32-bit words less one: 6 means 28 bytes, the shortest sender report.
    // The result is at least 4, so the loop always moves on.
    const std::size_t length = (std::size_t{p[2]} << 8 | p[3]) * 4 + 4;
    if (at + length > size) return false;
    if (p[1] == 200 && length >= 28 && be32(p + 4) == ssrc) {
      const std::uint32_t secs = be32(p + 8);
      const std::uint32_t frac = be32(p + 12);
      *ntp_middle = (secs << 16) | (frac >> 16);
      return true;
    }
    at += length;
  }
  return false;
}

// ---- the controller -------------------------------------------------------------------------

const char* rate_reason_name(RateReason r) {
  switch (r) {
    case RateReason::loss: return "loss";
    case RateReason::delay: return "delay";
    case RateReason::remb: return "remb";
    case RateReason::backlog: return "backlog";
    case RateReason::increase: return "increase";
    case RateReason::nack: return "nack";
    case RateReason::none: break;
  }
  return "none";
}

// Takes 64 bits so that callers can pass products that would not fit in 32.
std::uint32_t adaptive_bound_bps(std::uint64_t bps) {
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(bps, kAdaptiveMinBps, kAdaptiveMaxBps));
}

// The increase clock starts at now, so the first step up waits a full period.
void adaptive_reset(AdaptiveRateState& s, std::int64_t now_us) {
  s = AdaptiveRateState{};
  s.last_increase_us = now_us;
}

// A negative rtt_us means that no round trip has been measured yet.
std::int64_t adaptive_rtt_us(const AdaptiveRateState& s) {
  return s.rtt_us >= 0 ? s.rtt_us : kRttDefaultUs;
}

namespace {

// Headers included. Before anything was sent a full packet is assumed, which also avoids a
// division by zero.
std::uint64_t mean_packet_bytes(const AdaptiveRateState& s) {
  return s.sent_packets > 0 ? s.sent_bytes / s.sent_packets : kPayloadPerPacket + kHeaderPerPacket;
}

// The gap is at least one round trip, so that feedback on the last cut can arrive before the next
// one is decided.
bool cut_allowed(const AdaptiveRateState& s, std::int64_t now_us) {
  return s.last_cut_us == 0 || now_us - s.last_cut_us >= std::max(kCutGapUs, adaptive_rtt_us(s));
}

// Down to `bps` (never up), remembering where the link was full.
RateDecision cut_to(AdaptiveRateState& s, std::uint64_t bps, RateReason reason,
                    std::uint32_t received, std::uint32_t congestion_bps, std::int64_t now_us) {
  RateDecision d;
  d.old_target = s.target_bps;
  d.received_bps = received;
  d.reason = reason;
  // The bound is applied before the minimum, so a target already under the lower bound is not
  // raised here.
  const std::uint32_t target = std::min(adaptive_bound_bps(bps), s.target_bps);
  // Stamped even if the target does not move, so such a cut still delays the next increase.
  s.last_cut_us = now_us;
  s.congestion_bps = congestion_bps;
  s.congestion_seen = true;
  d.new_target = target;
  d.changed = target != s.target_bps;
  s.target_bps = target;
  return d;
}

// Overuse: 0.85 x what the phone got (or x the target when that is unknown).
RateDecision overuse_cut(AdaptiveRateState& s, RateReason reason, std::uint64_t other_limit,
                         std::int64_t now_us) {
  const std::uint32_t received = adaptive_received_bps(s, now_us);
  const std::uint64_t base = received > 0 ? received : s.target_bps;
  const std::uint64_t backoff = base * kOveruseBackoffPercent / 100;
  return cut_to(s, std::min(backoff, other_limit), reason, received,
                received > 0 ? received : s.target_bps, now_us);
}

}  // namespace

// Takes the most direct measurement that is still fresh: packet arrival times, then the rate
// between receiver reports, then the last REMB whatever its age. 0 means nothing is known.
std::uint32_t adaptive_received_bps(const AdaptiveRateState& s, std::int64_t now_us) {
  if (s.twcc_rate_bps > 0 && s.delay_us != 0 && now_us - s.delay_us <= kReceivedStaleUs) {
    return s.twcc_rate_bps;
  }
  if (s.report_rate_bps > 0 && now_us - s.report_rate_us <= kReportRateStaleUs) {
    return s.report_rate_bps;
  }
  return s.remb_bps;
}

void adaptive_on_sent(AdaptiveRateState& s, std::uint64_t frame_bytes) {
  // Rounded up: a frame one byte over a full payload counts as two packets and two headers. An
  // empty frame counts as one.
  const std::uint64_t packets =
      std::max<std::uint64_t>(1, (frame_bytes + kPayloadPerPacket - 1) / kPayloadPerPacket);
  s.sent_packets += packets;
  s.sent_bytes += frame_bytes + packets * kHeaderPerPacket;
  // Keep the mean recent: halve both once they grow large.
  if (s.sent_packets > 100'000) s.sent_packets /= 2, s.sent_bytes /= 2;
}

// Measures what got through between two reports, then cuts if the loss is high. If the highest
// sequence advances by 100 and the lost count by 5 within one second, 95 packets at a mean of 1000
// bytes give 760,000 bps.
RateDecision adaptive_on_report(AdaptiveRateState& s, const ReceiverReport& r, std::int64_t rtt_us,
                                std::int64_t now_us) {
  if (rtt_us >= 0) s.rtt_us = rtt_us;
  s.loss = r.fraction_lost / 256.0;
  s.loss_us = now_us;
  // Unsigned subtraction read as signed survives the wrap of the sequence number; a report older
  // than the last one gives a negative advance.
  const auto advance = static_cast<std::int32_t>(r.extended_highest_seq - s.report_seq);
  if (s.have_report && advance > 0 && now_us > s.report_us) {
    // The cumulative count can go down, since duplicates count as received; a drop is taken as no
    // loss.
    const std::int64_t lost =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(r.cumulative_lost) - s.report_lost);
    const std::int64_t got = std::max<std::int64_t>(0, advance - lost);
    s.report_rate_bps = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(got) * mean_packet_bytes(s) * 8 *
                                    1'000'000 / static_cast<std::uint64_t>(now_us - s.report_us),
                                UINT32_MAX));
    s.report_rate_us = now_us;
  }
  // An outdated report must not become the baseline, or the next interval would be measured from
  // the wrong point.
  if (!s.have_report || advance >= 0) {
    s.have_report = true;
    s.report_seq = r.extended_highest_seq;
    s.report_lost = r.cumulative_lost;
    s.report_us = now_us;
  }
  // The figures above are stored even when no cut follows, because adaptive_tick and the other
  // cuts read them.
  if (s.loss <= kLossHigh || !cut_allowed(s, now_us)) return RateDecision{};
  // A report this soon after the link was left to drain counts the losses
  // before it: the NACKs have already been acted on.
  if (s.drain_from_us != 0 && now_us - s.drain_from_us < kReportAfterDrainUs) {
    return RateDecision{};
  }
  // To 0.85 x what got through. A target already under that needs no cut:
  // such a report tells of a queue filled before the last cut. Where
  // nothing is known of what got through, down in proportion to the loss.
  const std::uint32_t received = adaptive_received_bps(s, now_us);
  if (received > 0) {
    const std::uint64_t backoff = std::uint64_t{received} * kOveruseBackoffPercent / 100;
    if (backoff >= s.target_bps) return RateDecision{};
    return cut_to(s, backoff, RateReason::loss, received, received, now_us);
  }
  // At a loss of 0.2, a target of 1,000,000 becomes 900,000.
  const auto lossy = static_cast<std::uint64_t>(s.target_bps * (1.0 - 0.5 * s.loss));
  return cut_to(s, lossy, RateReason::loss, received, s.target_bps, now_us);
}

RateDecision adaptive_on_twcc(AdaptiveRateState& s, const std::vector<TwccPacketReport>& packets,
                              std::int64_t now_us) {
  const DelayUsage usage = s.trend.add(packets);
  s.arrivals.add(packets);
  // The rate and delay_us must be set before overuse_cut, which reads both through
  // adaptive_received_bps.
  s.twcc_rate_bps = s.arrivals.bps();
  s.delay_us = now_us;
  if (usage != DelayUsage::overusing || !cut_allowed(s, now_us)) return RateDecision{};
  return overuse_cut(s, RateReason::delay, UINT64_MAX, now_us);
}

// Every REMB is stored, but it cuts only when it is clearly below both the rate sent and the
// target. It does not wait for the gap between cuts that loss, delay and backlog observe.
RateDecision adaptive_on_remb(AdaptiveRateState& s, std::uint32_t bps, std::uint32_t sent_bps,
                              std::int64_t now_us) {
  s.remb_bps = bps;
  s.remb_us = now_us;
  if (s.drain_from_us != 0 && now_us < s.drain_until_us + kRembAfterDrainUs) return RateDecision{};
  // After a drain the phone's estimate has seen our pause: under what the
  // NACKs measured it says nothing until it has come up to that once.
  if (s.remb_floor_bps != 0) {
    // The floor is lifted for good once a REMB reaches it or its time runs out; this same REMB is
    // then judged as usual.
    if (bps >= s.remb_floor_bps || now_us >= s.remb_floor_until_us) {
      s.remb_floor_bps = 0;
    } else {
      return RateDecision{};
    }
  }
  // A REMB close to what was sent only echoes a sender with little to send.
  const bool limits =
      sent_bps > 0 && static_cast<std::uint64_t>(bps) * 100 <=
                          static_cast<std::uint64_t>(sent_bps) * kRembCongestionPercent;
  if (limits) s.remb_limit_us = now_us;
  if (!limits ||
      std::uint64_t{bps} * 100 > std::uint64_t{s.target_bps} * (100 - kRembCapMarginPercent)) {
    return RateDecision{};
  }
  return cut_to(s, bps, RateReason::remb, bps, bps, now_us);
}

// A backlog alone is no reason to cut: the measured rate must be known and below the target.
RateDecision adaptive_on_backlog(AdaptiveRateState& s, std::int64_t now_us) {
  const std::uint32_t received = adaptive_received_bps(s, now_us);
  if (received == 0 || received >= s.target_bps || !cut_allowed(s, now_us)) return RateDecision{};
  return overuse_cut(s, RateReason::backlog, UINT64_MAX, now_us);
}

// Acts in two strengths. When much less was delivered than sent, it cuts regardless of the gap and
// opens a drain; otherwise it is an ordinary cut. A drain that is still running is neither
// extended nor restarted.
RateDecision adaptive_on_nack_loss(AdaptiveRateState& s, const NackLoss& loss,
                                   std::uint32_t sent_bps, std::int64_t now_us) {
  if (!loss.valid || loss.lost < kFallMinLost || loss.loss < kFallLoss || loss.delivered_bps == 0 ||
      adaptive_draining(s, now_us)) {
    return RateDecision{};
  }
  // Against what went out over the last second: within the window the
  // pacer's bursts run above the average.
  const bool fall =
      std::uint64_t{loss.delivered_bps} * 100 < std::uint64_t{sent_bps} * kFallDrainPercent;
  const std::uint64_t backoff = std::uint64_t{loss.delivered_bps} * kOveruseBackoffPercent / 100;
  if (!fall && (!cut_allowed(s, now_us) || backoff >= s.target_bps)) return RateDecision{};
  RateDecision d =
      cut_to(s, backoff, RateReason::nack, loss.delivered_bps, loss.delivered_bps, now_us);
  if (!fall) return d;
  // What went in after the NACKed packet and was not lost there waits in
  // the queue; it leaves at the rate that gets through.
  const auto queued = static_cast<double>(loss.sent_after_bytes) * (1.0 - loss.loss);
  // With 125,000 bytes sent after the NACKed packet and a loss of 0.2, 100,000 bytes are taken as
  // queued; at 1,000,000 bps they need 800,000 us, before the clamp.
  const auto drain = static_cast<std::int64_t>(queued * 8e6 / loss.delivered_bps);
  d.drain_us = std::clamp(drain, kDrainMinUs, kDrainMaxUs);
  // Set even if the target stayed the same, since the decision now carries a drain the caller has
  // to see.
  d.changed = true;
  s.drain_from_us = now_us;
  s.drain_until_us = now_us + d.drain_us;
  // Cleared for each drain, so that each can ask for its own key frame.
  s.drain_idr_asked = false;
  s.drain_key_sent = false;
  s.remb_floor_bps = d.new_target;
  s.remb_floor_until_us = s.drain_until_us + kRembFloorUs;
  return d;
}

// Shifts sequence numbers so that with skip the packet follows the last one sent by kDrainSeqSkip,
// whatever its own number. The offset stays for later packets, which continue without a further
// jump. The casts keep the arithmetic modulo 65536; skip has no effect on the very first packet.
std::uint16_t SeqRenumber::map(std::uint16_t seq, bool skip) {
  if (skip && have_) offset_ = static_cast<std::uint16_t>(last_ + kDrainSeqSkip - seq);
  last_ = static_cast<std::uint16_t>(seq + offset_);
  have_ = true;
  return last_;
}

bool adaptive_draining(const AdaptiveRateState& s, std::int64_t now_us) {
  return s.drain_until_us != 0 && now_us < s.drain_until_us;
}

// Holds frames during a drain and asks once for an IDR shortly before its end. A key frame may
// leave from kDrainKeyLeadUs before the end, other frames only at the end.
DrainFrame adaptive_drain_frame(AdaptiveRateState& s, bool is_key, std::int64_t now_us) {
  DrainFrame f;
  // If no frame came in the lead time, the IDR has not been asked for yet; the first call after
  // the drain then still asks, without holding its frame.
  if (s.drain_until_us == 0 || s.drain_key_sent ||
      (s.drain_idr_asked && !adaptive_draining(s, now_us))) {
    return f;
  }
  const std::int64_t key_from = s.drain_until_us - kDrainKeyLeadUs;
  if (now_us >= key_from && !s.drain_idr_asked) {
    s.drain_idr_asked = true;
    f.ask_idr = true;
  }
  f.hold = now_us < (is_key ? key_from : s.drain_until_us);
  return f;
}

// Estimates when the key frame will have arrived: 50,000 bytes at 2,000,000 bps take 200,000 us,
// to which a round trip and some slack are added. Until then adaptive_key_frame_wanted refuses
// another one.
void adaptive_on_key_sent(AdaptiveRateState& s, std::uint64_t bytes, std::int64_t now_us) {
  // Ends the holding of frames at once; adaptive_draining stays true until its time is up, so
  // increases still wait.
  if (adaptive_draining(s, now_us)) s.drain_key_sent = true;
  const std::uint64_t rate = adaptive_bound_bps(s.target_bps);
  s.key_arrives_by_us = now_us + static_cast<std::int64_t>(bytes * 8 * 1'000'000 / rate) +
                        std::max(adaptive_rtt_us(s), kKeyArrivalRttFloorUs) + kKeyArrivalSlackUs;
}

bool adaptive_key_frame_wanted(const AdaptiveRateState& s, std::int64_t now_us) {
  return !adaptive_draining(s, now_us) && now_us >= s.key_arrives_by_us;
}

bool adaptive_increase_allowed(const AdaptiveRateState& s, std::int64_t now_us) {
  // Nothing heard from the phone yet: nothing says the link has room.
  if (s.loss_us == 0 && s.remb_us == 0 && s.delay_us == 0) return false;
  if (adaptive_draining(s, now_us)) return false;
  if (s.loss_us != 0 && now_us - s.loss_us <= kLossStaleUs && s.loss >= kLossLow) return false;
  // Underusing blocks as well: a queue is then emptying, and more traffic would fill it again.
  if (s.delay_us != 0 && now_us - s.delay_us <= kDelayStaleUs &&
      s.trend.usage() != DelayUsage::normal) {
    return false;
  }
  return s.last_cut_us == 0 || now_us - s.last_cut_us >= std::max(kCutGapUs, adaptive_rtt_us(s));
}

// Raises the target, by a small fixed amount near the rate where the link was last full and in
// proportion to the target elsewhere. The limits that follow can shrink the step to nothing but
// never lower the target.
RateDecision adaptive_tick(AdaptiveRateState& s, std::uint32_t sent_bps, std::int64_t now_us) {
  RateDecision d;
  if (now_us - s.last_increase_us < kIncreasePeriodUs) return d;
  // At most one second counts, so a late tick cannot make one big jump.
  const double dt =
      static_cast<double>(std::min<std::int64_t>(now_us - s.last_increase_us, 1'000'000)) / 1e6;
  // Moved on even when no increase is allowed, so that blocked time is not made up for later.
  s.last_increase_us = now_us;
  if (!adaptive_increase_allowed(s, now_us) || s.target_bps >= kAdaptiveMaxBps) return d;
  const std::uint64_t target = s.target_bps;
  // The link got better than where it last was full: that point no longer
  // holds the increase back.
  if (s.congestion_bps > 0 &&
      target * 100 > std::uint64_t{s.congestion_bps} * (100 + kNearPercent)) {
    s.congestion_bps = 0;
  }
  const bool near = s.congestion_bps > 0 &&
                    target * 100 >= std::uint64_t{s.congestion_bps} * (100 - kNearPercent);
  double inc = 0;
  if (near) {
    // About one packet per response time.
    const double bits_per_frame = static_cast<double>(target) / kVideoFps;
    const double packets_per_frame = std::ceil(bits_per_frame / kPacketBits);
    const double packet_bits = bits_per_frame / std::max(packets_per_frame, 1.0);
    const double response_s = static_cast<double>(adaptive_rtt_us(s) + kResponseExtraUs) / 1e6;
    inc = std::max(packet_bits / response_s, double{kMinAdditivePerSecondBps}) * dt;
  } else {
    inc = static_cast<double>(target) * kMultiplicativePerSecond * dt;
  }
  std::uint64_t next = target + static_cast<std::uint64_t>(inc);
  if (sent_bps > 0) {
    // A sender that sends little proves nothing about the link, so the target may exceed the sent
    // rate only by the headroom. The inner maximum keeps this cap from acting as a cut.
    next = std::min(
        next, std::max<std::uint64_t>(
                  target, std::uint64_t{sent_bps} * kSentHeadroomPercent / 100 + kSentHeadroomBps));
  }
  // A REMB that said the link is the limit caps the increase for a while.
  if (s.remb_limit_us != 0 && now_us - s.remb_limit_us <= kRembLimitUs) {
    next = std::min<std::uint64_t>(next, std::max<std::uint64_t>(target, s.remb_bps));
  }
  next = std::min<std::uint64_t>(next, kAdaptiveMaxBps);
  if (next <= target) return d;
  d.changed = true;
  d.old_target = s.target_bps;
  d.new_target = static_cast<std::uint32_t>(next);
  d.reason = RateReason::increase;
  s.target_bps = d.new_target;
  return d;
}

std::string rate_decision_line(const RateDecision& d) {
  return text_format("libdatachannel: rate control %s %u -> %u kbps (received %u kbps)",
                     rate_reason_name(d.reason), kbps(d.old_target), kbps(d.new_target),
                     kbps(d.received_bps));
}

std::string adaptive_stats_line(const AdaptiveRateState& s, std::int64_t now_us) {
  return text_format(
      "libdatachannel: rate control stats target=%u kbps loss=%.1f%% rtt=%lldms received=%u "
      "kbps delay=%s trend=%.1f/%.1f congestion=%u kbps",
      kbps(s.target_bps), s.loss * 100, static_cast<long long>(s.rtt_us / 1000),
      kbps(adaptive_received_bps(s, now_us)), delay_usage_name(s.trend.usage()),
      s.trend.modified_trend(), s.trend.threshold(), kbps(s.congestion_bps));
}

// ---- the encoder and the pacer --------------------------------------------------------------

BitrateChange adaptive_apply(BitrateState& s, std::uint32_t bps, std::int64_t now_us) {
  // The target and the pacing rate change at once; the encoder follows down at once but up only in
  // limited steps with a gap between them. The caller must therefore keep calling with an
  // unchanged target for the encoder to reach it.
  BitrateChange c;
  const std::uint32_t target = adaptive_bound_bps(bps);
  c.old_target = s.target_bps;
  c.new_target = target;
  // Zero means that the encoder was never stepped, so it is taken to run at the previous target.
  std::uint32_t enc = s.encoder_bps != 0 ? s.encoder_bps : s.target_bps;
  c.old_encoder = c.new_encoder = enc;
  s.target_bps = target;
  c.target_changed = target != c.old_target;
  c.pacing_bps = pacing_bps_for(target);
  // With no earlier target there is nothing to step from; the next call starts from the target
  // stored here.
  if (enc == 0) return c;
  if (target < enc) {
    // Down at the next frame: an encoder above the link fills its queue.
    s.last_encoder_change_us = now_us;
    s.encoder_bps = target;
    c.encoder_step = true;
    c.new_encoder = target;
    return c;
  }
  const std::uint64_t diff = target - enc;
  if (diff * 100 >= static_cast<std::uint64_t>(enc) * kEncoderMinChangePercent &&
      now_us - s.last_encoder_change_us > kEncoderStepGapUs) {
    s.last_encoder_change_us = now_us;
    enc = adaptive_bound_bps(
        std::min<std::uint64_t>(target, static_cast<std::uint64_t>(enc) * kEncoderUpPercent / 100));
    s.encoder_bps = enc;
    c.encoder_step = true;
    c.new_encoder = enc;
  }
  return c;
}

// Time the queue needs at the pacing rate, rounded up: 25,000 bytes at 2,000,000 bps are 100 ms,
// and a single byte is 1 ms rather than 0.
std::uint32_t adaptive_backlog_ms(std::uint64_t bytes, std::uint32_t target_bps) {
  const std::uint64_t pacing = pacing_bps_for(adaptive_bound_bps(target_bps));
  return static_cast<std::uint32_t>((bytes * 8000 + pacing - 1) / pacing);
}

// The faster of the two rates, so that an encoder running above its target does not pile up a
// queue in the pacer.
std::uint32_t adaptive_pacing_bps(std::uint32_t target_bps, std::uint32_t actual_kbps) {
  return std::max(pacing_bps_for(adaptive_bound_bps(target_bps)),
                  pacing_bps_from_actual(actual_kbps));
}

// ---- whole frames under a backlog -------------------------------------------------------------

GateAction frame_gate_decide(FrameGate& g, bool is_key, std::uint32_t backlog_ms) {
  // A key frame decodes on its own, so it passes whatever the backlog and ends the dropping.
  if (is_key) {
    g.dropping = false;
    g.dropped = 0;
    return GateAction::send;
  }
  // The backlog is no longer looked at here: even an empty queue does not end the dropping, only a
  // key frame does.
  if (g.dropping) {
    ++g.dropped;
    return GateAction::drop;
  }
  // Done before the limit is chosen, so that the frame that finds the queue low is already judged
  // by the normal limit.
  if (g.key_draining && backlog_ms <= kFrameGateLowMs) g.key_draining = false;
  if (backlog_ms <= (g.key_draining ? kFrameGateKeyBacklogMs : kFrameGateBacklogMs)) {
    return GateAction::send;
  }
  // A P-frame after a dropped one would not decode: drop until a key frame.
  g.dropping = true;
  g.dropped = 1;
  return GateAction::drop;
}

// Asks only while frames are being dropped and repeats the request after kFrameGateIdrGapUs; a
// request time of 0 means none was made.
bool frame_gate_wants_idr(const FrameGate& g, bool idr_pending, std::int64_t idr_request_us,
                          std::int64_t now_us) {
  return g.dropping && !idr_pending &&
         (idr_request_us == 0 || now_us - idr_request_us >= kFrameGateIdrGapUs);
}

// ---- video level of low links -----------------------------------------------------------------

namespace {

// The table of these must be sorted by falling from_bps and end at 0: level_index takes the first
// entry that fits, so 600,000 bps gives the second.
struct LevelStep {
  std::uint32_t from_bps;
  VideoLevel level;
};
// Best first.
constexpr LevelStep kLevels[] = {
    {900'000, {100, 24}},
    {500'000, {75, 24}},
    {350'000, {50, 20}},
    {0, {50, 15}},
};
constexpr std::size_t kLevelCount = sizeof kLevels / sizeof kLevels[0];

std::size_t level_index(std::uint32_t target_bps) {
  for (std::size_t i = 0; i < kLevelCount; ++i) {
    if (target_bps >= kLevels[i].from_bps) return i;
  }
  return kLevelCount - 1;
}

// A level that is not in the table counts as the best one, so video_level_follow can still move
// down from it.
std::size_t index_of(const VideoLevel& l) {
  for (std::size_t i = 0; i < kLevelCount; ++i) {
    if (kLevels[i].level == l) return i;
  }
  return 0;
}

}  // namespace

VideoLevel video_level_for(std::uint32_t target_bps) {
  return kLevels[level_index(target_bps)].level;
}

// Goes down at once, over several levels if needed, but up one level at a time, after the target
// has stayed above the next level's rate plus a margin for kLevelUpHoldUs. This keeps the level
// from flapping around a limit. True when the level changed.
bool video_level_follow(VideoLevelState& s, std::uint32_t target_bps, std::int64_t now_us) {
  const std::size_t cur = index_of(s.level);
  const std::size_t want = level_index(target_bps);
  if (want > cur) {
    s.level = kLevels[want].level;
    s.up_since_us = 0;
    return true;
  }
  // The order matters: past the first test want is below cur, so cur is at least 1 and cur - 1 is
  // a valid index.
  if (want == cur || std::uint64_t{target_bps} * 100 <
                         std::uint64_t{kLevels[cur - 1].from_bps} * kLevelUpMarginPercent) {
    s.up_since_us = 0;
    return false;
  }
  if (s.up_since_us == 0) {
    s.up_since_us = now_us;
    return false;
  }
  if (now_us - s.up_since_us < kLevelUpHoldUs) return false;
  s.level = kLevels[cur - 1].level;
  // The next level up has to serve its own full waiting time.
  s.up_since_us = 0;
  return true;
}
