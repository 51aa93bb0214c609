/*
 * Turns receiver reports, elapsed time and pacer backlog into decisions about the video send rate.
 * A REMB sets the ceiling and may propose a lower target, while the ramp proposes a higher one as
 * long as the target is under that ceiling. Both only return their proposal; it takes effect when
 * the caller hands it to bitrate_apply, which also moves the encoder in bounded steps and derives
 * the pacing rate. Ramp and decrease share one timestamp, so each holds back the other. The
 * remaining functions decide on key-frame requests and backlog drops, stamp frames and format log
 * text.
 */
#include "streaming/bitrate_control.h"

#include <algorithm>

#include "runtime/text_format.h"

namespace {

std::uint32_t clamp_u32(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return static_cast<std::uint32_t>(std::clamp(v, lo, hi));
}

unsigned kbps(std::uint64_t bps) {
  return static_cast<unsigned>(bps / 1000);
}

}  // namespace

std::uint32_t bound_bps(std::uint64_t bps) {
  return clamp_u32(bps, kMinBps, kMaxBps);
}

std::uint32_t pacing_bps_for(std::uint32_t target_bps) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(target_bps) * kPacingPercent / 100);
}

std::uint32_t pacing_backlog_ms(std::uint64_t bytes, std::uint32_t target_bps) {
  // Bounding the target first keeps the divisor well above zero. Example: 10,000 bytes at a target
  // of 1,060,000 pace at 1,431,000 bit/s, and 80,000,000 / 1,431,000 rounds up to 56 ms.
  const std::uint64_t pacing = pacing_bps_for(bound_bps(target_bps));
  return static_cast<std::uint32_t>((bytes * 8000 + pacing - 1) / pacing);
}

void bitrate_reset(BitrateState& s, std::int64_t now_us) {
  s = BitrateState{};
  // Both clocks start now rather than at 0, so the first ramp step and the first encoder step wait
  // out their full gaps.
  s.last_rate_change_us = now_us;
  s.last_encoder_change_us = now_us;
}

// ---- setting the target -------------------------------------------------------------------

BitrateChange bitrate_apply(BitrateState& s, std::uint32_t bps, std::int64_t now_us,
                            bool congestion) {
  BitrateChange c;
  const std::uint32_t target = bound_bps(bps);
  c.old_target = s.target_bps;
  c.new_target = target;
  // Must be read before the target is overwritten below, since an unset encoder rate falls back to
  // the old target.
  std::uint32_t enc = s.encoder_bps != 0 ? s.encoder_bps : s.target_bps;
  c.old_encoder = c.new_encoder = enc;
  s.target_bps = target;
  if (enc == 0) {
    c.target_changed = true;
    c.pacing_bps = pacing_bps_for(target);
    return c;
  }
  const std::uint64_t diff = target > enc ? target - enc : enc - target;
  // From an encoder rate of 1,060,000 the target has to differ by at least 212,000 to move it. A
  // congestion decrease skips this threshold, but not the time gap below.
  const bool big_enough =
      diff * 100 >= static_cast<std::uint64_t>(enc) * kEncoderMinChangePercent ||
      (congestion && target < enc);
  if (big_enough && now_us - s.last_encoder_change_us > kEncoderStepGapUs) {
    s.last_encoder_change_us = now_us;
    // One call makes one step: from 1,060,000 towards 2,000,000 the encoder gets 1,325,000. The
    // target is already at its final value by then, so closing the rest of the gap takes further
    // calls.
    const std::uint64_t step =
        target > enc ? std::min<std::uint64_t>(
                           target, static_cast<std::uint64_t>(enc) * kEncoderUpPercent / 100)
                     : std::max<std::uint64_t>(
                           target, static_cast<std::uint64_t>(enc) * kEncoderDownPercent / 100);
    enc = bound_bps(step);
    s.encoder_bps = enc;
    c.encoder_step = true;
    c.new_encoder = enc;
  }
  // Compared after bounding, so asking again for a rate beyond the limits is no change. An encoder
  // step can still happen while this is false, when the encoder is catching up with an unchanged
  // target.
  c.target_changed = target != c.old_target;
  c.pacing_bps = pacing_bps_for(target);
  return c;
}

std::string bitrate_change_line(const BitrateChange& c) {
  if (c.encoder_step) {
    return text_format(
        "libdatachannel: bitrate control -> target=%u->%u kbps, MPP queued=%u->%u kbps pacing=%u "
        "kbps",
        kbps(c.old_target), kbps(c.new_target), kbps(c.old_encoder), kbps(c.new_encoder),
        kbps(c.pacing_bps));
  }
  return text_format(
      "libdatachannel: bitrate control -> target=%u->%u kbps, MPP hold=%u kbps pacing=%u kbps",
      kbps(c.old_target), kbps(c.new_target), kbps(c.new_encoder), kbps(c.pacing_bps));
}

// ---- ramp ---------------------------------------------------------------------------------

bool bitrate_ramp_due(BitrateState& s, std::int64_t now_us, RampStep* step) {
  // A REMB decrease sets the same time, so the target also rests for 1.2 s after going down.
  if (s.target_bps >= s.ceiling_bps || now_us - s.last_rate_change_us <= kRampPeriodUs) {
    return false;
  }
  s.last_rate_change_us = now_us;
  // At 1,060,000 the step is 127,200, giving 1,187,200. The limit on the next line stops it at the
  // ceiling; the check above guarantees that the subtraction does not wrap.
  std::uint32_t inc = clamp_u32(static_cast<std::uint64_t>(s.target_bps) * kRampPercent / 100,
                                kRampMinStepBps, kRampMaxStepBps);
  inc = std::min(inc, s.ceiling_bps - s.target_bps);
  step->old_target = s.target_bps;
  step->new_target = s.target_bps + inc;
  return true;
}

std::string ramp_line(const RampStep& step, std::uint32_t ceiling_bps) {
  return text_format("libdatachannel: bitrate ramp %u -> %u kbps (REMB ceiling %u kbps)",
                     kbps(step.old_target), kbps(step.new_target), kbps(ceiling_bps));
}

// ---- REMB ---------------------------------------------------------------------------------

RembOutcome bitrate_on_remb(BitrateState& s, const RembSample& in, std::int64_t now_us) {
  RembOutcome o;
  const std::uint32_t b = in.bps;
  s.remb_raw_bps = b;
  o.idr_grace = in.last_keyframe_us > 0 && now_us - in.last_keyframe_us < kRembIdrGraceUs;

  // True from a target of 2,600,000. The timer starts once and is not restarted if the target
  // drops in between; the probe ends on a REMB that arrives more than 6 s later with the target up
  // there again.
  if (!s.probe_done && s.target_bps + kRembMarginBps > kSenderLimitedCeilingBps - 1) {
    if (s.probe_start_us == 0) {
      s.probe_start_us = now_us;
    } else if (now_us - s.probe_start_us > kProbeDurationUs) {
      s.probe_done = true;
      o.probe_completed = true;
    }
  }

  // A sender with little to send makes the receiver report little: such a
  // REMB is replaced by the floor. It must still be close to what was really
  // sent; one far below that is congestion.
  std::uint32_t candidate = 0;
  // With 1,000,000 bit/s really sent, a REMB of 900,000 still passes as sender-limited, while
  // 890,000 counts as congestion. A recent key frame excuses a backlog above 100 ms.
  o.sender_limited = in.first_frame_sent && in.snapshot_ok && b < kSenderLimitedFloorBps &&
                     (o.idr_grace || in.backlog_ms <= kSenderLimitedBacklogMs) &&
                     static_cast<std::uint64_t>(b) * 100 >=
                         static_cast<std::uint64_t>(in.sent_bps) * kSenderLimitedMinSentPercent;
  // After a decrease on congestion the sender-limited ceiling stays near
  // what the link let through.
  std::uint32_t cap = kSenderLimitedCeilingBps;
  // With a cap of 1,000,000, a REMB above 1,500,000 lifts it before its time is up. An expired cap
  // stays stored but is ignored by the next check.
  if (static_cast<std::uint64_t>(b) * 100 >
      static_cast<std::uint64_t>(s.congestion_cap_bps) * kCongestionReleasePercent) {
    s.congestion_cap_bps = 0;
  }
  if (s.congestion_cap_bps != 0 && now_us < s.congestion_cap_until_us) {
    cap = std::min(cap, s.congestion_cap_bps);
  }
  if (o.sender_limited) {
    // 80 % of this floor is 2,700,000, exactly the sender-limited ceiling, so the filtered path
    // below arrives at the same value.
    o.used_bps = kSenderLimitedFloorBps;
    candidate = cap;
    o.congestion_capped = cap < kSenderLimitedCeilingBps;
    if (s.last_sender_limited_log_us == 0 ||
        now_us - s.last_sender_limited_log_us >= kSenderLimitedLogGapUs) {
      s.last_sender_limited_log_us = now_us;
      o.log_sender_limited = true;
    }
  } else {
    o.used_bps = b;
    candidate = bound_bps(static_cast<std::uint64_t>(b) * kCeilingPercent / 100);
  }
  const std::uint64_t sample = o.used_bps;

  std::uint64_t filtered = sample;
  // Falling samples weigh a third and rising ones a quarter, so the filter drops faster than it
  // recovers: 3,000,000 followed by 1,500,000 gives 2,500,000, the reverse 1,875,000. The first
  // sample is taken as it is.
  if (s.remb_filtered_bps != 0) {
    const std::uint64_t prev = s.remb_filtered_bps;
    filtered = prev > sample ? (2 * prev + sample) / 3 : (3 * prev + sample) / 4;
  }
  if (o.sender_limited) {
    filtered = std::max(filtered, sample);
    // Keep the filter where the held-down ceiling is, so that the next
    // congestion REMB acts from there.
    if (o.congestion_capped) {
      // The inverse of the ceiling percentage: a cap of 1,000,000 limits the filter to 1,250,000,
      // and 80 % of that is the cap again.
      filtered = std::min<std::uint64_t>(filtered,
                                         static_cast<std::uint64_t>(cap) * 100 / kCeilingPercent);
    }
  }

  std::uint32_t needed = kLowSamplesNormal;
  std::uint32_t ceiling = 0;
  // Severe means the candidate is under 65 % of the target, for example below 1,300,000 at a
  // target of 2,000,000. The filter is then bypassed and two low samples are enough instead of
  // eight.
  o.severe = static_cast<std::uint64_t>(kSeverePercent) * s.target_bps >
             static_cast<std::uint64_t>(100) * candidate;
  if (o.severe) {
    filtered = sample;
    ceiling = candidate;
    needed = kLowSamplesSevere;
  } else {
    ceiling = bound_bps(filtered * kCeilingPercent / 100);
  }
  s.ceiling_bps = ceiling;
  s.remb_filtered_bps = static_cast<std::uint32_t>(filtered);

  // A ceiling less than 100,000 under the target causes no decrease. The low-sample count survives
  // in this band and is cleared only once the ceiling reaches the target.
  if (static_cast<std::uint64_t>(ceiling) + kRembMarginBps > s.target_bps) {
    if (ceiling >= s.target_bps) s.remb_low_samples = 0;
    return o;
  }
  ++s.remb_low_samples;
  if (s.remb_low_samples < needed) return o;
  // The count is kept during the hold, so the first low REMB after it can trigger the decrease at
  // once.
  if (now_us - s.last_rate_change_us <= kDecreaseHoldUs) return o;
  o.samples = s.remb_low_samples;
  s.remb_low_samples = 0;
  s.last_rate_change_us = now_us;
  std::uint32_t step = clamp_u32(static_cast<std::uint64_t>(s.target_bps) * kDecreasePercent / 100,
                                 kDecreaseMinStepBps, kDecreaseMaxStepBps);
  // Does not go below the ceiling. The margin check above ensures that the ceiling is under the
  // target here, so the difference cannot wrap.
  step = std::min(step, s.target_bps - ceiling);
  o.decrease = true;
  o.new_target = s.target_bps - step;
  // The raw REMB, not the filtered one, becomes the cap for the next 30 s. Bounding keeps it from
  // being 0, which would mean no cap.
  if (!o.sender_limited) {
    s.congestion_cap_bps = bound_bps(static_cast<std::uint64_t>(b) * kCongestionCapPercent / 100);
    s.congestion_cap_until_us = now_us + kCongestionHoldUs;
  }
  return o;
}

std::string probe_line(std::uint32_t target_bps) {
  return text_format(
      "libdatachannel: initial bandwidth probe complete at %u kbps; steady sender-limited REMB "
      "guard enabled",
      kbps(target_bps));
}

std::string sender_limited_line(const RembSample& in, const RembOutcome& o) {
  return text_format(
      "libdatachannel: RTCP REMB sender-limited raw=%u kbps, use=%u kbps (pacing=%u pkt/%u "
      "bytes/%ums idr_grace=%d)",
      kbps(in.bps), kbps(o.used_bps), in.packets, in.bytes, in.backlog_ms, o.idr_grace ? 1 : 0);
}

std::string remb_decrease_line(const RembSample& in, const RembOutcome& o, const BitrateState& s) {
  const char* suffix = o.sender_limited ? " sane-floor" : "";
  if (o.severe) {
    return text_format(
        "libdatachannel: RTCP REMB raw=%u%s filtered=%u kbps, encoder=%u kbps ceiling=%u kbps, "
        "severe smoothed",
        kbps(in.bps), suffix, kbps(s.remb_filtered_bps), kbps(s.target_bps), kbps(s.ceiling_bps));
  }
  return text_format(
      "libdatachannel: RTCP REMB raw=%u%s filtered=%u kbps, encoder=%u kbps ceiling=%u kbps after "
      "%u samples",
      kbps(in.bps), suffix, kbps(s.remb_filtered_bps), kbps(s.target_bps), kbps(s.ceiling_bps),
      o.samples);
}

void SentRateMeter::expire(std::int64_t now_us) {
  // Relies on samples being added in time order. Each removal also leaves the byte total, which
  // thus stays the sum of the queued samples.
  while (!samples_.empty() && now_us - samples_.front().first >= kSentRateWindowUs) {
    bytes_ -= samples_.front().second;
    samples_.pop_front();
  }
}

void SentRateMeter::add(std::int64_t now_us, std::uint64_t bytes) {
  expire(now_us);
  samples_.emplace_back(now_us, bytes);
  bytes_ += bytes;
}

std::uint32_t SentRateMeter::bps(std::int64_t now_us) {
  expire(now_us);
  // Divides by the whole window even if sending began just now, so the rate reads low during the
  // first second. 125,000 bytes in the window give 1,000,000 bit/s.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bytes_ * 8 * 1'000'000 / kSentRateWindowUs, UINT32_MAX));
}

// ---- key frames and backlog -------------------------------------------------------------

bool pli_wants_idr(bool idr_pending, std::int64_t idr_request_us, std::int64_t now_us) {
  // A request time of 0 means none was made yet, so the first PLI passes without waiting.
  return !idr_pending && (idr_request_us == 0 || now_us - idr_request_us > kPliIdrGapUs);
}

BacklogAction backlog_decide(const BacklogView& v, std::int64_t now_us) {
  if (!v.snapshot_ok || v.backlog_ms <= kBacklogThresholdMs || !v.first_frame_sent ||
      (v.last_action_us != 0 && now_us - v.last_action_us <= kBacklogActionGapUs)) {
    return BacklogAction::none;
  }
  // A key frame is large and fills the pacer by itself, so a backlog within 250 ms of one is
  // tolerated.
  if (v.last_keyframe_us != 0 && now_us - v.last_keyframe_us < kBacklogIdrGraceUs) {
    return BacklogAction::idr_grace;
  }
  return BacklogAction::drop;
}

bool backlog_requests_idr(int dropped_packets, bool idr_was_pending, std::int64_t last_keyframe_us,
                          std::int64_t idr_request_us, std::int64_t now_us) {
  // Without a drop nothing is missing, and a pending IDR already repairs the picture. Otherwise a
  // key frame or request in the last 5 s suppresses a new one.
  if (dropped_packets <= 0 || idr_was_pending) return false;
  const auto recent = [now_us](std::int64_t t) {
    return t != 0 && now_us - t < kBacklogIdrQuietUs;
  };
  return !recent(last_keyframe_us) && !recent(idr_request_us);
}

// ---- RTP clock ------------------------------------------------------------------------------

std::uint32_t rtp_clock_stamp(RtpClock& c, std::int64_t pts_ns) {
  // The expected next timestamp is used and the anchor stays as it is, so a later frame with a
  // known time still counts from it.
  if (pts_ns < 0) return c.next_rtp_ts;
  std::uint32_t ts = 0;
  if (c.ts_base_valid && pts_ns >= c.last_pts_ns) {
    // Measuring from the anchor keeps rounding errors from adding up. Seconds and remainder are
    // scaled separately because nanoseconds times 90000 would overflow 64 bits after about 28
    // hours. Example: 41,666,667 ns give 3750 ticks. The 32-bit sum may wrap, as RTP timestamps
    // do.
    const std::int64_t d = pts_ns - c.base_pts_ns;
    const std::int64_t secs = d / 1'000'000'000;
    const std::int64_t rest = d % 1'000'000'000;
    ts = c.base_rtp_ts + static_cast<std::uint32_t>(secs * 90000) +
         static_cast<std::uint32_t>(rest * 90000 / 1'000'000'000);
  } else {
    // No anchor yet, or the capture clock went backwards: continue from the
    // last sent frame.
    c.base_rtp_ts = c.next_rtp_ts;
    c.base_pts_ns = pts_ns;
    c.ts_base_valid = true;
    ts = c.next_rtp_ts;
  }
  c.last_pts_ns = pts_ns;
  return ts;
}

// ---- statistics -----------------------------------------------------------------------------

std::uint32_t stats_actual_kbps(const SendStats& st) {
  if (st.elapsed_us <= 0) return 0;
  // Bytes times 8000 over microseconds is kbit/s: 1,060,000 bytes in 8 s give 1060.
  return static_cast<std::uint32_t>(st.bytes * 8000 / static_cast<std::uint64_t>(st.elapsed_us));
}

std::uint32_t stats_fps_tenths(const SendStats& st) {
  if (st.elapsed_us <= 0) return 0;
  // Tenths keep one decimal without floating point: 192 frames in 8 s give 240, printed as 24.0.
  return static_cast<std::uint32_t>(st.frames * 10'000'000 /
                                    static_cast<std::uint64_t>(st.elapsed_us));
}

std::string stats_line(const BitrateState& s, const SendStats& st, std::uint32_t packets,
                       std::uint32_t bytes, std::uint32_t backlog_ms,
                       std::uint32_t frames_dropped) {
  const std::uint32_t fps = stats_fps_tenths(st);
  return text_format(
      "libdatachannel: stats encoder=%u actual_h264=%u kbps sent_fps=%u.%u raw_remb=%u "
      "filtered_remb=%u ceiling=%u kbps pacing=%u pkt/%u bytes/%ums queue_dropped=%u probe=%s",
      kbps(s.target_bps), stats_actual_kbps(st), fps / 10, fps % 10, kbps(s.remb_raw_bps),
      kbps(s.remb_filtered_bps), kbps(s.ceiling_bps), packets, bytes, backlog_ms, frames_dropped,
      s.probe_done ? "done" : "active");
}

std::string rate_text(std::uint32_t actual_kbps, std::uint32_t target_bps) {
  // A measured rate of 0 means there is nothing to show yet, so the target stands in: 1,060,000
  // becomes "1.06".
  if (actual_kbps > 0) return text_format("%.2f", actual_kbps / 1000.0);
  return text_format("%.2f", target_bps / 1'000'000.0);
}

std::uint32_t pacing_bps_from_actual(std::uint32_t actual_kbps) {
  // 2000 kbit/s give 2,700,000 bit/s; from 3112 kbit/s on, the upper limit applies.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(actual_kbps) * 1000 * kPacingPercent / 100,
                              kMaxMeasuredPacingBps));
}
