/*
 * Decides whether a NACKed video packet is sent again, from a ring of recently sent packets and a
 * token bucket counted in bytes. The parser at the end reads from raw RTP the fields that sent()
 * records. A packet has to pass through sent() before nacked() or request() can find it, and both
 * treat a sequence number that has left the ring as not known. nacked() only measures loss and
 * spends nothing, while request() spends tokens and marks the resend. The class takes no lock, so
 * calls from several threads need one around them.
 */
#include "streaming/rtx_budget.h"

#include <algorithm>

const char* rtx_verdict_name(RtxVerdict v) {
  switch (v) {
    case RtxVerdict::send: return "send";
    case RtxVerdict::unknown: return "unknown";
    case RtxVerdict::superseded: return "superseded";
    case RtxVerdict::too_old: return "old";
    case RtxVerdict::repeated: return "repeated";
    case RtxVerdict::congested: return "congested";
    case RtxVerdict::over_budget: return "budget";
  }
  return "?";
}

// A zero time means that the cut or measurement has not happened. Delay and loss count only while
// fresh, so an old bad reading cannot keep the link marked as full.
bool rtx_link_congested(const AdaptiveRateState& s, std::int64_t now_us) {
  if (adaptive_draining(s, now_us)) return true;
  if (s.last_cut_us != 0 && now_us - s.last_cut_us < kRtxCongestedHoldUs) return true;
  if (s.delay_us != 0 && now_us - s.delay_us <= kDelayStaleUs &&
      s.trend.usage() == DelayUsage::overusing) {
    return true;
  }
  return s.loss_us != 0 && now_us - s.loss_us <= kLossStaleUs && s.loss > kLossHigh;
}

void RtxBudget::sent(std::uint16_t seq, std::uint32_t bytes, std::uint32_t timestamp,
                     bool key_frame_start, std::int64_t now_us) {
  // A key frame may start in several packets (parameter sets, slices): one
  // generation per picture.
  if (key_frame_start && (!have_key_ || timestamp != key_timestamp_)) {
    // Packets recorded under the previous generation are refused as superseded from here on.
    ++generation_;
    have_key_ = true;
    key_timestamp_ = timestamp;
  }
  // 65536 is a multiple of the ring size, so slots stay in order across the sequence wrap: 65535
  // lands in slot 1023 and 0 in slot 0. A newer packet overwrites the one 1024 before it, hence
  // the seq comparison on lookups.
  Entry& e = history_[seq % kRtxHistory];
  e = Entry{true, seq, bytes, generation_, now_us, -1, false};
  have_sent_ = true;
  newest_seq_ = seq;
}

NackLoss RtxBudget::nacked(std::uint16_t seq, std::int64_t since_us, std::int64_t now_us) {
  NackLoss v;
  Entry& e = history_[seq % kRtxHistory];
  if (!e.valid || e.seq != seq || e.nacked) return v;
  e.nacked = true;
  v.age_us = now_us - e.sent_us;
  // The age is already filled in here, so a caller gets it even when the loss result is not valid.
  if (e.sent_us < since_us) return v;
  // Back to the oldest NACKed packet of the window.
  unsigned span_packets = 1;
  // Stops at the first gap, since loss over a broken run would be wrong. With 100 NACKed now and
  // 97 earlier, the span becomes 4 packets, 97 to 100.
  for (unsigned back = 1; back < kNackWindowPackets; ++back) {
    const auto s = static_cast<std::uint16_t>(seq - back);
    const Entry& p = history_[s % kRtxHistory];
    if (!p.valid || p.seq != s || p.sent_us < since_us || e.sent_us - p.sent_us > kNackWindowUs) {
      break;
    }
    if (p.nacked) span_packets = back + 1;
  }
  std::uint64_t bytes = 0, lost_bytes = 0;
  std::int64_t oldest_us = e.sent_us;
  for (unsigned back = 0; back < span_packets; ++back) {
    const Entry& p = history_[static_cast<std::uint16_t>(seq - back) % kRtxHistory];
    ++v.packets;
    bytes += p.bytes;
    if (p.nacked) {
      ++v.lost;
      lost_bytes += p.bytes;
    }
    oldest_us = p.sent_us;
  }
  // The signed 16-bit difference keeps the order across the wrap: newest 2 minus 65534 gives 4.
  for (auto s = static_cast<std::uint16_t>(seq + 1);
       have_sent_ && static_cast<std::int16_t>(newest_seq_ - s) >= 0; ++s) {
    const Entry& p = history_[s % kRtxHistory];
    if (!p.valid || p.seq != s) break;
    v.sent_after_bytes += p.bytes;
  }
  const std::int64_t span = e.sent_us - oldest_us;
  // The minimum span also keeps the division below from dividing by zero.
  if (v.packets < kNackMinPackets || span < kNackMinSpanUs || bytes == 0) return v;
  v.valid = true;
  v.loss = static_cast<double>(lost_bytes) / static_cast<double>(bytes);
  // For example, 30000 bytes over 100 ms are 2.4 Mbit/s; with 3000 of them lost, loss is 0.1 and
  // 2.16 Mbit/s got through.
  v.sent_bps = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      bytes * 8 * 1'000'000 / static_cast<std::uint64_t>(span), UINT32_MAX));
  v.delivered_bps = static_cast<std::uint32_t>(static_cast<double>(v.sent_bps) * (1.0 - v.loss));
  return v;
}

RtxVerdict RtxBudget::request(std::uint16_t seq, const RtxLink& link, std::int64_t now_us) {
  // The bucket fills at the share of the target, up to its burst.
  const std::uint32_t share = link.congested ? kRtxCongestedSharePercent : kRtxSharePercent;
  // Bytes per second: a 3 Mbit/s target gives 93750 at 25 percent, so the bucket holds 9375 bytes.
  const double rate = static_cast<double>(link.target_bps) * share / 100.0 / 8.0;
  const double cap = std::max(rate * static_cast<double>(kRtxBurstUs) / 1e6,
                              static_cast<double>(kRtxMinBurstBytes));
  if (refill_us_ < 0) {
    tokens_ = cap;
  } else if (now_us > refill_us_) {
    tokens_ += rate * static_cast<double>(now_us - refill_us_) / 1e6;
  }
  tokens_ = std::min(tokens_, cap);
  refill_us_ = now_us;

  RtxVerdict v = RtxVerdict::send;
  Entry& e = history_[seq % kRtxHistory];
  const std::int64_t rtt = link.rtt_us > 0 ? link.rtt_us : kRttDefaultUs;
  // The slot may hold another packet here; the unknown check comes first, so a foreign size is
  // never charged.
  const double cost = static_cast<double>(e.bytes + kRtxOverheadBytes);
  if (!e.valid || e.seq != seq) {
    v = RtxVerdict::unknown;
  } else if (link.hold) {
    v = RtxVerdict::congested;
  } else if (e.generation != generation_) {
    v = RtxVerdict::superseded;
  } else if (now_us - e.sent_us >
             std::max(rtt, kRtxAgeRttFloorUs) + kRtxFrameIntervalUs + kRtxAgeSlackUs) {
    v = RtxVerdict::too_old;
  } else if (e.resent_us >= 0 && now_us - e.resent_us < std::max(rtt, kRtxRepeatRttFloorUs)) {
    v = RtxVerdict::repeated;
  } else if (tokens_ < cost) {
    v = link.congested ? RtxVerdict::congested : RtxVerdict::over_budget;
  }
  if (v != RtxVerdict::send) {
    // Indexed by the verdict's value, so a new verdict needs a larger array.
    ++refused_[static_cast<std::size_t>(v)];
    return v;
  }
  tokens_ -= cost;
  // Set only on a grant, so a refused request does not start the repeat wait.
  e.resent_us = now_us;
  ++granted_;
  granted_bytes_ += e.bytes + kRtxOverheadBytes;
  return v;
}

bool rtp_video_fields(const std::uint8_t* d, std::size_t size, RtpVideoFields* out) {
  constexpr std::size_t kFixed = 12;
  if (d == nullptr || size < kFixed || (d[0] >> 6) != 2) return false;
  std::size_t at = kFixed + std::size_t{4} * (d[0] & 0x0F);
  if ((d[0] & 0x10) != 0) {
    if (size < at + 4) return false;
    // The extension length counts 32-bit words after its own 4-byte header.
    at += 4 + 4 * ((std::size_t{d[at + 2]} << 8) | d[at + 3]);
  }
  std::size_t end = size;
  if ((d[0] & 0x20) != 0) {
    // The last byte of a padded packet gives the padding length, itself included.
    const std::size_t pad = d[size - 1];
    if (pad > end) return false;
    end -= pad;
  }
  if (at > end) return false;
  out->payload_type = d[1] & 0x7F;
  out->seq = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
  out->timestamp =
      (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
  out->ssrc = (std::uint32_t{d[8]} << 24) | (std::uint32_t{d[9]} << 16) |
              (std::uint32_t{d[10]} << 8) | d[11];
  out->key_frame_start = false;
  // A packet without payload still counts as RTP, just not as a key frame start.
  if (end - at < 1) return true;
  const std::uint8_t* p = d + at;
  const std::size_t n = end - at;
  const unsigned type = p[0] & 0x1F;
  auto key = [](unsigned t) { return t == 5 || t == 7; };
  if (type == 24) {  // STAP-A: the first aggregated unit
    // Byte 0 is the aggregate's header and bytes 1 and 2 the first unit's size, so its type is in
    // byte 3.
    out->key_frame_start = n >= 4 && key(p[3] & 0x1F);
  } else if (type == 28) {  // FU-A: its first fragment
    out->key_frame_start = n >= 2 && (p[1] & 0x80) != 0 && key(p[1] & 0x1F);
  } else {
    out->key_frame_start = key(type);
  }
  return true;
}
