// The adaptive rate controller, driven with chosen times: loss steps from
// receiver reports, queueing delay from transport-wide feedback, REMB caps,
// the increase far from and near the last congestion, the floors, the
// encoder and pacing rules, whole-frame drops and the video level ladder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "streaming/rate_control.h"

namespace {

constexpr std::int64_t kT0 = 1'000'000'000;  // µs; any non-zero start
constexpr std::int64_t kSec = 1'000'000;
constexpr std::int64_t kMs = 1'000;

// A state at `target` whose sent packets average 1,200 bytes on the wire.
AdaptiveRateState state_at(std::uint32_t target) {
  AdaptiveRateState s;
  adaptive_reset(s, kT0);
  s.target_bps = target;
  for (int i = 0; i < 10; ++i) adaptive_on_sent(s, kPayloadPerPacket);
  return s;
}

ReceiverReport report(std::uint32_t seq, std::int32_t lost, std::uint8_t fraction) {
  ReceiverReport r;
  r.extended_highest_seq = seq;
  r.cumulative_lost = lost;
  r.fraction_lost = fraction;
  return r;
}

TEST(RateControl, LossTable) {
  struct Case {
    const char* what;
    std::uint32_t target;
    bool earlier_report;        // a report a second before gives the received rate
    std::uint32_t got_packets;  // of 1,200 bytes, over that second
    std::uint32_t lost_packets;
    std::uint8_t fraction;  // of 256
    // expected
    std::uint32_t new_target;  // 0: unchanged
    bool increase_allowed;
  };
  const Case cases[] = {
      {"no loss: unchanged, increase allowed", 2'000'000, true, 200, 0, 0, 0, true},
      {"1.5 % lost: increase still allowed", 2'000'000, true, 200, 3, 4, 0, true},
      {"5 % lost: hold", 2'000'000, true, 200, 10, 13, 0, false},
      {"10 % lost: still a hold", 2'000'000, true, 200, 20, 25, 0, false},
      {"collapsed link: 0.85 x what got through (125 packets/s = 1.2 Mbit/s)", 2'500'000, true, 125,
       130, 131, 1'020'000, false},
      {"20 % lost, but the target is already under 0.85 x what got through: old news", 2'000'000,
       true, 250, 50, 51, 0, false},
      {"50 % lost, nothing known of what got through: x 0.75", 2'000'000, false, 0, 0, 128,
       1'500'000, false},
      {"never under the floor", 1'000'000, true, 10, 200, 230, kAdaptiveMinBps, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdaptiveRateState s = state_at(c.target);
    std::int64_t now = kT0 + kSec;
    if (c.earlier_report) {
      EXPECT_FALSE(adaptive_on_report(s, report(1000, 0, 0), -1, now).changed);
      now += kSec;
    }
    const RateDecision d =
        adaptive_on_report(s,
                           report(1000 + c.got_packets + c.lost_packets,
                                  static_cast<std::int32_t>(c.lost_packets), c.fraction),
                           -1, now);
    if (c.new_target == 0) {
      EXPECT_FALSE(d.changed);
      EXPECT_EQ(s.target_bps, c.target);
    } else {
      EXPECT_TRUE(d.changed);
      EXPECT_EQ(d.reason, RateReason::loss);
      EXPECT_NEAR(s.target_bps, c.new_target, 2000);
    }
    EXPECT_EQ(adaptive_increase_allowed(s, now + 300 * kMs), c.increase_allowed);
  }
}

// While the loss lasts, a cut comes again, at most once per 200 ms or round trip.
TEST(RateControl, CutsRepeatWhileOveruseLasts) {
  struct Case {
    const char* what;
    std::int64_t rtt_us;
    std::int64_t spacing_us;
    int cuts;  // of 4 lossy reports
  };
  const Case cases[] = {
      {"reports 250 ms apart, short round trip: every one cuts", 20 * kMs, 250 * kMs, 4},
      {"reports 100 ms apart: every other one", 20 * kMs, 100 * kMs, 2},
      {"a 600 ms round trip spaces the cuts", 600 * kMs, 250 * kMs, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdaptiveRateState s = state_at(3'000'000);
    std::int64_t now = kT0 + kSec;
    int cuts = 0;
    for (int i = 0; i < 4; ++i, now += c.spacing_us) {
      if (adaptive_on_report(s, report(0, 0, 64), c.rtt_us, now).changed) ++cuts;
    }
    EXPECT_EQ(cuts, c.cuts);
  }
}

// Feedback of one packet of 1,200 bytes every 10 ms, ten per message; the
// queue grows by `growth_us` per packet.
struct FeedbackLink {
  std::int64_t send_ns = 5'000'000'000;
  std::int64_t queue_ns = 200'000'000;  // a queue that can also drain
  std::uint16_t seq = 0;
  std::vector<TwccPacketReport> next(std::int64_t growth_us) {
    std::vector<TwccPacketReport> out;
    for (int i = 0; i < 10; ++i) {
      queue_ns = std::max<std::int64_t>(queue_ns + growth_us * 1000, 0);
      out.push_back({seq++, send_ns, send_ns + 40'000'000 + queue_ns, 1200});
      send_ns += 10'000'000;
    }
    return out;
  }
};

TEST(RateControl, DelayGrowthTable) {
  struct Case {
    const char* what;
    std::int64_t growth_us;  // per 10 ms
    DelayUsage usage;
    bool cut;
    std::uint32_t received;  // what the arrivals say, bit/s
  };
  const Case cases[] = {
      {"steady queue: normal, no cut", 0, DelayUsage::normal, false, 960'000},
      {"queue growing 1 ms per 10 ms: overuse, cut to 0.85 x arrivals", 1000, DelayUsage::overusing,
       true, 872'727},
      {"queue draining: underuse, no cut", -1000, DelayUsage::underusing, false, 1'066'666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdaptiveRateState s = state_at(2'000'000);
    FeedbackLink link;
    std::int64_t now = kT0;
    // A second of a steady queue first (the trend needs 20 groups), then the
    // case for a second.
    for (int i = 0; i < 10; ++i) {
      now += 100 * kMs;
      EXPECT_FALSE(adaptive_on_twcc(s, link.next(0), now).changed);
    }
    EXPECT_EQ(s.trend.usage(), DelayUsage::normal);
    bool cut = false;
    std::int64_t cut_after_us = -1;
    std::uint32_t received = 0;
    for (int i = 0; i < 10 && !cut; ++i) {
      now += 100 * kMs;
      const RateDecision d = adaptive_on_twcc(s, link.next(c.growth_us), now);
      received = adaptive_received_bps(s, now);
      if (d.changed) {
        cut = true;
        cut_after_us = (i + 1) * 100 * kMs;
        EXPECT_EQ(d.reason, RateReason::delay);
        EXPECT_NEAR(d.new_target, d.received_bps * 85 / 100, 1);
      }
    }
    EXPECT_EQ(cut, c.cut);
    if (cut) {
      EXPECT_LE(cut_after_us, 600 * kMs) << "before the queue is long";
    } else {
      EXPECT_EQ(s.trend.usage(), c.usage);
      EXPECT_FALSE(adaptive_increase_allowed(s, now) && c.usage != DelayUsage::normal);
    }
    if (cut) {
      // Early: the arrivals still hold some of the steady second.
      EXPECT_GE(received, c.received * 98 / 100);
      EXPECT_LT(received, 960'000u);
    } else {
      EXPECT_NEAR(received, c.received, c.received / 50);
    }
  }
}

TEST(RateControl, RembTable) {
  struct Case {
    const char* what;
    std::uint32_t target;
    std::uint32_t sent;
    std::uint32_t remb;
    std::uint32_t new_target;  // 0: unchanged
  };
  const Case cases[] = {
      {"well below what was sent: a cap at once", 2'500'000, 2'400'000, 1'200'000, 1'200'000},
      {"at 85 % of what was sent: a cap", 2'500'000, 2'000'000, 1'700'000, 1'700'000},
      {"at 90 % of what was sent: an estimate that lags, or a sender with little to send",
       2'500'000, 1'000'000, 900'000, 0},
      {"above the target: nothing to cap", 1'000'000, 1'000'000, 1'500'000, 0},
      {"within 2 % of the target: no cap", 1'000'000, 1'500'000, 985'000, 0},
      {"below the floor: the floor", 1'000'000, 1'000'000, 100'000, kAdaptiveMinBps},
      {"nothing sent yet: no cap", 1'060'000, 0, 300'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdaptiveRateState s = state_at(c.target);
    const RateDecision d = adaptive_on_remb(s, c.remb, c.sent, kT0 + kSec);
    EXPECT_EQ(d.changed, c.new_target != 0);
    EXPECT_EQ(s.target_bps, c.new_target != 0 ? c.new_target : c.target);
    if (d.changed) {
      EXPECT_EQ(d.reason, RateReason::remb);
    }
  }
  // After a cap the increase stays under the REMB while it says so.
  AdaptiveRateState s = state_at(2'500'000);
  adaptive_on_remb(s, 1'200'000, 2'400'000, kT0 + kSec);
  for (std::int64_t t = kT0 + kSec; t < kT0 + 3 * kSec; t += 100 * kMs) {
    adaptive_on_remb(s, 1'200'000, 1'500'000, t);
    adaptive_tick(s, 1'200'000, t);
  }
  EXPECT_EQ(s.target_bps, 1'200'000u);
}

// Far from any congestion the target grows by 15 % a second: from the start
// rate to the top within 10 s while the encoder fills it; near the last
// congestion it grows by about a packet per response time.
TEST(RateControl, IncreaseFarAndNear) {
  struct Case {
    const char* what;
    std::uint32_t start;
    std::uint32_t congestion;  // 0: none seen
    std::int64_t seconds;
    std::uint32_t at_least;
    std::uint32_t at_most;
  };
  const Case cases[] = {
      {"probe from the start rate reaches the top in 10 s", kStartBps, 0, 10, kAdaptiveMaxBps,
       kAdaptiveMaxBps},
      {"far under the last congestion: multiplicative", 500'000, 1'200'000, 2, 640'000, 700'000},
      {"near it: additive, about 50 kbit/s a second", 1'020'000, 1'200'000, 4, 1'150'000,
       1'260'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdaptiveRateState s = state_at(c.start);
    s.congestion_bps = c.congestion;
    adaptive_on_report(s, report(0, 0, 0), -1, kT0);  // the phone's first report
    for (std::int64_t t = kT0; t <= kT0 + c.seconds * kSec; t += 40 * kMs) {
      adaptive_tick(s, s.target_bps, t);  // the encoder fills the target
    }
    EXPECT_GE(s.target_bps, c.at_least);
    EXPECT_LE(s.target_bps, c.at_most);
  }
}

TEST(RateControl, NoIncreaseWhileTheLinkIsFull) {
  struct Case {
    const char* what;
    std::uint8_t fraction;
    std::int64_t report_age_us;
    std::int64_t growth_us;
    bool grows;
  };
  const Case cases[] = {
      {"clean link grows", 0, 0, 0, true},
      {"nothing heard from the phone yet", 0, -1, 0, false},
      {"3 % loss holds", 8, 0, 0, false},
      {"loss reported 4 s ago no longer holds", 8, 4 * kSec, 0, true},
      {"growing delay holds", 0, 0, 2000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdaptiveRateState s = state_at(1'000'000);
    const std::int64_t start = kT0 + 10 * kSec;
    if (c.report_age_us >= 0) {
      adaptive_on_report(s, report(100, 0, c.fraction), -1, start - c.report_age_us);
      FeedbackLink link;
      std::int64_t now = start - 2 * kSec;
      for (int i = 0; i < 20; ++i) {
        now += 100 * kMs;
        adaptive_on_twcc(s, link.next(i < 10 ? 0 : c.growth_us), now);
      }
    }
    s.last_cut_us = 0;  // the cut the growing delay made is not the point here
    s.target_bps = 1'000'000;
    s.last_increase_us = start - kSec;
    adaptive_tick(s, 1'000'000, start);
    EXPECT_EQ(s.target_bps > 1'000'000, c.grows);
  }
}

// A collapsed link: the target is under it at the first lossy report and
// settles at 85-105 % of it. The phone reports every 500 ms on what was
// sent the interval before (its queue delays the news), so lossy reports
// keep coming after the first cut.
TEST(RateControl, CollapsedLinkSettlesUnderIt) {
  AdaptiveRateState s = state_at(2'500'000);
  const double link = 1'200'000;
  std::uint32_t seq = 0;
  std::int32_t lost = 0;
  std::int64_t now = kT0;
  adaptive_on_report(s, report(seq, lost, 0), 50 * kMs, now);
  double sending = 0, reported_next = 0;  // packets of the current and the previous interval
  std::uint32_t under_after_ms = 0;
  double lowest = 1e12;
  double sum = 0;
  int samples = 0;
  for (int ms = 40; ms <= 40'000; ms += 40) {
    now += 40 * kMs;
    adaptive_tick(s, s.target_bps, now);
    sending += s.target_bps * 0.04 / 9600;
    if (ms % 520 == 0) {
      const double sent = reported_next;
      reported_next = sending;
      sending = 0;
      if (sent == 0) {
        adaptive_on_report(s, report(seq, lost, 0), 50 * kMs, now);  // nothing sent before
      } else {
        const double got = std::min(sent, link * 0.52 / 9600);
        seq += static_cast<std::uint32_t>(sent);
        lost += static_cast<std::int32_t>(sent - got);
        const auto fraction = static_cast<std::uint8_t>(256 * (sent - got) / sent);
        adaptive_on_report(s, report(seq, lost, fraction), 50 * kMs, now);
      }
    }
    if (under_after_ms == 0 && s.target_bps < link) under_after_ms = static_cast<std::uint32_t>(ms);
    if (under_after_ms != 0) lowest = std::min(lowest, static_cast<double>(s.target_bps));
    if (ms >= 10'000) sum += s.target_bps, ++samples;
  }
  EXPECT_LE(under_after_ms, 1100u);
  // Lossy reports one after another do not take it under 0.85 x the link.
  EXPECT_GE(lowest, 0.85 * link * 0.97);
  const double mean = sum / samples;
  EXPECT_GE(mean, 0.85 * link);
  // Loss between 2 and 10 % only holds the target (random loss looks the
  // same): with receiver reports alone it may sit a little above the link;
  // the phone's REMB or the delay trend brings it under where it has them.
  EXPECT_LE(mean, 1.1 * link);
}

TEST(RateControl, EncoderAndPacing) {
  BitrateState s;
  bitrate_reset(s, kT0);
  s.target_bps = s.encoder_bps = 2'000'000;
  // A decrease reaches the encoder at once, also twice within a second.
  BitrateChange c = adaptive_apply(s, 1'500'000, kT0 + 100 * kMs);
  EXPECT_TRUE(c.encoder_step);
  EXPECT_EQ(c.new_encoder, 1'500'000u);
  c = adaptive_apply(s, 1'400'000, kT0 + 200 * kMs);
  EXPECT_TRUE(c.encoder_step);
  EXPECT_EQ(c.new_encoder, 1'400'000u);
  EXPECT_EQ(c.pacing_bps, 1'890'000u);
  // Increases keep the 20 % and +25 % a second steps.
  c = adaptive_apply(s, 1'600'000, kT0 + 2 * kSec);
  EXPECT_FALSE(c.encoder_step) << "under 20 %";
  c = adaptive_apply(s, 3'000'000, kT0 + 2 * kSec);
  EXPECT_TRUE(c.encoder_step);
  EXPECT_EQ(c.new_encoder, 1'750'000u);
  c = adaptive_apply(s, 3'000'000, kT0 + 2500 * kMs);
  EXPECT_FALSE(c.encoder_step) << "not again within a second";
  // The floors.
  c = adaptive_apply(s, 100'000, kT0 + 3 * kSec);
  EXPECT_EQ(c.new_target, kAdaptiveMinBps);
  EXPECT_EQ(c.new_encoder, kAdaptiveMinBps);
  EXPECT_EQ(adaptive_apply(s, 5'000'000, kT0 + 4 * kSec).new_target, kAdaptiveMaxBps);

  struct Pacing {
    std::uint32_t target, actual_kbps, pacing;
  };
  for (const Pacing& p : {Pacing{1'000'000, 150, 1'350'000}, Pacing{1'000'000, 2000, 2'700'000},
                          Pacing{3'000'000, 4000, 4'200'000}, Pacing{250'000, 0, 337'500}}) {
    EXPECT_EQ(adaptive_pacing_bps(p.target, p.actual_kbps), p.pacing) << p.target;
  }
  // 60,750 bytes at 250 kbit/s: 1.44 s in the pacer, not 360 ms.
  EXPECT_EQ(adaptive_backlog_ms(60'750, 250'000), 1440u);
}

TEST(RateControl, FrameGateTable) {
  struct Step {
    bool is_key;
    std::uint32_t backlog_ms;
    GateAction action;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"short backlog: every frame goes",
       {{false, 50, GateAction::send}, {false, 200, GateAction::send}}},
      {"a long backlog drops whole frames until the next key frame",
       {{false, 250, GateAction::drop},
        {false, 20, GateAction::drop},
        {true, 20, GateAction::send},
        {false, 20, GateAction::send}}},
      {"a key frame is never dropped", {{true, 900, GateAction::send}}},
      {"frames behind a key frame may wait longer until the backlog came down once",
       {{true, 0, GateAction::send},
        {false, 400, GateAction::send},
        {false, 590, GateAction::send},
        {false, 70, GateAction::send},
        {false, 250, GateAction::drop}}},
      {"but not without end", {{true, 0, GateAction::send}, {false, 700, GateAction::drop}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameGate g;
    int i = 0;
    for (const Step& st : c.steps) {
      EXPECT_EQ(frame_gate_decide(g, st.is_key, st.backlog_ms), st.action) << i++;
      if (st.is_key) frame_gate_key_sent(g);
    }
  }
  // While it drops, an IDR at most once a second.
  FrameGate g;
  frame_gate_decide(g, false, 900);
  EXPECT_TRUE(frame_gate_wants_idr(g, false, 0, kT0));
  EXPECT_FALSE(frame_gate_wants_idr(g, true, kT0, kT0 + 100 * kMs)) << "one pending";
  EXPECT_FALSE(frame_gate_wants_idr(g, false, kT0, kT0 + 500 * kMs));
  EXPECT_TRUE(frame_gate_wants_idr(g, false, kT0, kT0 + kSec));
  frame_gate_decide(g, true, 0);
  EXPECT_FALSE(frame_gate_wants_idr(g, false, kT0, kT0 + 3 * kSec)) << "not dropping any more";
}

// A PLI every 50 ms while the gate drops frames for 10 s: the key frames
// asked for stay bounded (PLI at most one per 2 s, the gate one per second,
// both sharing the time of the last request; each request is pending until
// its key frame comes 100 ms later).
TEST(RateControl, PliStormWhileDroppingGivesBoundedKeyFrames) {
  FrameGate g;
  frame_gate_decide(g, false, 900);
  bool pending = false;
  std::int64_t requested = 0, key_due = 0;
  int requests = 0;
  for (std::int64_t t = kT0; t < kT0 + 10 * kSec; t += 50 * kMs) {
    if (pending && t >= key_due) {
      pending = false;
      frame_gate_decide(g, true, 0);     // the key frame goes out
      frame_gate_decide(g, false, 900);  // and the backlog drops the next again
    }
    const bool pli = pli_wants_idr(pending, requested, t);
    const bool gate = frame_gate_wants_idr(g, pending, requested, t);
    if (pli || gate) {
      pending = true;
      requested = t;
      key_due = t + 100 * kMs;
      ++requests;
    }
  }
  EXPECT_LE(requests, 10);
  EXPECT_GE(requests, 5);
}

NackLoss nack_loss(double loss, std::uint32_t sent_bps, unsigned lost, std::uint64_t after) {
  NackLoss v;
  v.valid = true;
  v.packets = 40;
  v.lost = lost;
  v.loss = loss;
  v.sent_bps = sent_bps;
  v.delivered_bps = static_cast<std::uint32_t>(sent_bps * (1.0 - loss));
  v.sent_after_bytes = after;
  return v;
}

// What the NACKs say: a cut to 0.85 x what got through, and where that is
// under 60 % of what was sent over the last second, the link is left to
// drain for what we put in its queue after the NACKed packet (less its
// share lost) at the rate that gets through.
TEST(RateControl, FallTable) {
  struct Case {
    const char* what;
    std::uint32_t target;
    NackLoss loss;
    bool draining;                 // a drain is under way
    std::uint32_t new_target;      // 0: unchanged
    std::int64_t drain_ms;         // 0: none
    std::uint32_t second_bps = 0;  // sent over the last second (0: as in the window)
  };
  const Case cases[] = {
      // 2.4 Mbit/s sent, 0.6 got through; 90 kB sent after the NACKed
      // packet, a quarter of it queued: 300 ms at 0.6 Mbit/s.
      {"2.4 into 0.6", 3'000'000, nack_loss(0.75, 2'400'000, 30, 90'000), false, 510'000, 300},
      {"the queue estimate is bounded", 3'000'000, nack_loss(0.75, 2'400'000, 30, 900'000), false,
       510'000, 600},
      {"and so is a tiny one", 3'000'000, nack_loss(0.75, 2'400'000, 30, 1'000), false, 510'000,
       50},
      // 30 % lost of 1.2 Mbit/s: 840 kbit/s got through, a cut, no drain.
      {"a lossy link", 1'200'000, nack_loss(0.3, 1'200'000, 12, 30'000), false, 714'000, 0},
      {"a lossy link under the target already", 600'000, nack_loss(0.3, 1'200'000, 12, 30'000),
       false, 0, 0},
      {"too few lost", 3'000'000, nack_loss(0.75, 2'400'000, kFallMinLost - 1, 90'000), false, 0,
       0},
      // A probe above a 2.5 Mbit/s link: the pacer's bursts of 4 Mbit/s
      // lose 37.5 % there, but what got through is most of the 3 Mbit/s
      // sent over the second: a cut, no drain.
      {"a probe above the link", 3'000'000, nack_loss(0.375, 4'000'000, 15, 60'000), false,
       2'125'000, 0, 3'000'000},
      {"under a quarter lost", 3'000'000, nack_loss(0.2, 2'400'000, 9, 90'000), false, 0, 0},
      {"while the link drains", 3'000'000, nack_loss(0.75, 2'400'000, 30, 90'000), true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdaptiveRateState s = state_at(c.target);
    const std::int64_t now = kT0 + 10 * kSec;
    if (c.draining) s.drain_until_us = now + 100 * kMs;
    const RateDecision d =
        adaptive_on_nack_loss(s, c.loss, c.second_bps != 0 ? c.second_bps : c.loss.sent_bps, now);
    EXPECT_EQ(s.target_bps, c.new_target != 0 ? c.new_target : c.target);
    EXPECT_EQ(d.drain_us, c.drain_ms * kMs);
    EXPECT_EQ(adaptive_draining(s, now), c.draining || c.drain_ms > 0);
    if (c.drain_ms > 0) {
      EXPECT_EQ(d.reason, RateReason::nack);
    }
  }
}

// After the cut: nothing goes out until the queue has drained, one key
// frame asked for 150 ms before the end and let through from then on (and
// the frames after it, which need it to decode), no
// key frame on the phone's PLIs meanwhile nor while that one can still
// arrive, no increase, and no second cut from receiver reports that count
// the losses before the drain nor from REMB that counts the pause.
TEST(RateControl, DrainThenOneKeyFrame) {
  AdaptiveRateState s = state_at(3'000'000);
  const std::int64_t fall = kT0 + 10 * kSec;
  const RateDecision d =
      adaptive_on_nack_loss(s, nack_loss(0.75, 2'400'000, 30, 90'000), 2'400'000, fall);
  ASSERT_EQ(d.drain_us, 300 * kMs);
  EXPECT_EQ(adaptive_nack_since_us(s), fall + 300 * kMs);
  int asked = 0;
  std::int64_t asked_at = 0, key_sent = 0;
  const std::int64_t frame = kSec / 24;
  for (std::int64_t t = fall; t < fall + 600 * kMs; t += frame) {
    // The encoder's key frame comes a frame after it was asked for.
    const bool is_key = asked == 1 && key_sent == 0 && t >= asked_at + frame;
    const bool after_key = key_sent != 0;
    const DrainFrame f = adaptive_drain_frame(s, is_key, t);
    if (f.ask_idr) {
      ++asked;
      asked_at = t;
      EXPECT_GE(t, fall + 150 * kMs);
    }
    EXPECT_EQ(f.hold, t < fall + 300 * kMs && !after_key && !(is_key && t >= fall + 150 * kMs))
        << t - fall;
    EXPECT_FALSE(adaptive_tick(s, 2'400'000, t).changed) << "no increase while draining";
    if (t < fall + 300 * kMs) {
      EXPECT_FALSE(adaptive_key_frame_wanted(s, t));
    }
    if (is_key) {
      key_sent = t;
      adaptive_on_key_sent(s, 16'000, t);  // 251 ms at 510 kbit/s
    }
  }
  EXPECT_EQ(asked, 1);
  ASSERT_NE(key_sent, 0);
  EXPECT_LT(key_sent, fall + 300 * kMs) << "the key frame leaves as the drain ends";
  EXPECT_FALSE(adaptive_key_frame_wanted(s, key_sent + 400 * kMs)) << "it can still arrive";
  EXPECT_TRUE(adaptive_key_frame_wanted(s, key_sent + 460 * kMs));
  // A receiver report a second after the fall with 70 % lost: no cut.
  const RateDecision r = adaptive_on_report(s, report(5000, 3000, 180), -1, fall + kSec);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(s.target_bps, 510'000u);
  // The phone's estimate has seen the pause: a tenth of the link 2 s later
  // is not taken; once it has come up to the target it counts again.
  EXPECT_FALSE(adaptive_on_remb(s, 68'000, 500'000, fall + 2 * kSec).changed);
  EXPECT_EQ(s.target_bps, 510'000u);
  EXPECT_FALSE(adaptive_on_remb(s, 560'000, 500'000, fall + 4 * kSec).changed);
  EXPECT_TRUE(adaptive_on_remb(s, 300'000, 500'000, fall + 5 * kSec).changed);
  EXPECT_EQ(s.target_bps, 300'000u);
}

// After a drain the numbers jump 128 past the last one sent (across the
// wrap as well) at the first packet of the next key frame, then follow the
// payloader's one by one. The rest of a frame that left before it keeps
// its numbers.
TEST(RateControl, SequenceNumbersSkipAheadAfterADrain) {
  SeqSkip seqs{std::make_shared<std::atomic<bool>>(false), {}};
  struct Step {
    std::uint16_t in;
    bool skip;  // set before this packet
    bool key;   // the first packet of a key frame
    std::uint16_t out;
  };
  const Step steps[] = {
      {65530, false, false, 65530}, {65531, false, true, 65531}, {65532, true, true, 123},
      {65533, false, true, 124},    {0, false, false, 127},      {1, true, false, 128},
      {2, false, false, 129},       {4, false, true, 257},       {5, false, true, 258},
  };
  for (const auto& st : steps) {
    if (st.skip) seqs.skip->store(true);
    EXPECT_EQ(seqs.map(st.in, st.key), st.out) << st.in;
  }
  EXPECT_FALSE(seqs.skip->load()) << "one jump per drain";
}

// A backlog says more is made than gets out: down to 0.85 x what the phone
// got, when that is known and under the target.
TEST(RateControl, BacklogCut) {
  struct Case {
    const char* what;
    std::uint32_t target;
    std::uint32_t got_packets;  // over a second of reports; 0: no reports
    std::uint32_t new_target;   // 0: unchanged
  };
  const Case cases[] = {
      {"phone gets 307 kbit/s of 1.3 Mbit/s", 1'305'000, 32, 261'120},
      {"nothing known of what the phone gets", 1'305'000, 0, 0},
      {"the phone gets the target: a key frame's backlog", 1'000'000, 110, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdaptiveRateState s = state_at(c.target);
    if (c.got_packets > 0) {
      adaptive_on_report(s, report(1000, 0, 0), -1, kT0 + kSec);
      adaptive_on_report(s, report(1000 + c.got_packets, 0, 0), -1, kT0 + 2 * kSec);
    }
    const RateDecision d = adaptive_on_backlog(s, kT0 + 2 * kSec);
    EXPECT_EQ(d.changed, c.new_target != 0);
    EXPECT_EQ(s.target_bps, c.new_target != 0 ? c.new_target : c.target);
  }
}

TEST(RateControl, VideoLevelLadder) {
  struct Case {
    std::uint32_t target;
    VideoLevel level;
  };
  const Case cases[] = {
      {3'000'000, {100, 24}}, {900'000, {100, 24}}, {899'999, {75, 24}}, {500'000, {75, 24}},
      {499'999, {50, 20}},    {350'000, {50, 20}},  {349'999, {50, 15}}, {250'000, {50, 15}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video_level_for(c.target), c.level) << c.target;
    EXPECT_GE(video_level_for(c.target).fps, c.target >= 500'000 ? 24u : 15u);
  }
  // Down at once; up one level, once 20 % above its threshold for 3 s.
  VideoLevelState s;
  EXPECT_TRUE(video_level_follow(s, 300'000, kT0));
  EXPECT_EQ(s.level, (VideoLevel{50, 15}));
  EXPECT_FALSE(video_level_follow(s, 400'000, kT0 + kSec)) << "350k x 1.2 not reached";
  EXPECT_FALSE(video_level_follow(s, 1'500'000, kT0 + 2 * kSec));
  EXPECT_FALSE(video_level_follow(s, 1'500'000, kT0 + 4 * kSec));
  EXPECT_TRUE(video_level_follow(s, 1'500'000, kT0 + 5 * kSec));
  EXPECT_EQ(s.level, (VideoLevel{50, 20}));
  EXPECT_TRUE(video_level_follow(s, 200'000, kT0 + 6 * kSec));
  EXPECT_EQ(s.level, (VideoLevel{50, 15}));
}

TEST(RateControl, RoundTripFromOurSenderReports) {
  // SR of ssrc 0x11223344, NTP 0x0000abcd.1234ffff -> middle 0xabcd1234.
  const std::uint8_t sr[] = {0x80, 200,  0, 6, 0x11, 0x22, 0x33, 0x44, 0, 0, 0xab, 0xcd, 0x12, 0x34,
                             0xff, 0xff, 0, 0, 0,    1,    0,    0,    0, 2, 0,    0,    0,    3};
  std::uint32_t middle = 0;
  ASSERT_TRUE(rtcp_sender_report_ntp(sr, sizeof sr, 0x11223344, &middle));
  EXPECT_EQ(middle, 0xabcd1234u);
  EXPECT_FALSE(rtcp_sender_report_ntp(sr, sizeof sr, 0x99, &middle));
  EXPECT_FALSE(rtcp_sender_report_ntp(sr, sizeof sr - 4, 0x11223344, &middle));
  SenderReportHistory h;
  h.sent(0xabcd1234u, kT0);
  ReceiverReport r;
  r.last_sr = 0xabcd1234u;
  r.delay_since_last_sr = 65536 / 4;  // the phone held it 250 ms
  EXPECT_EQ(h.round_trip_us(r, kT0 + 300 * kMs), 50 * kMs);
  r.last_sr = 0x1;
  EXPECT_EQ(h.round_trip_us(r, kT0 + 300 * kMs), -1);
  // The phone has seen no SR since that one, 2.5 s ago: its echo tells of
  // the link back then, not of the queue built since.
  r.last_sr = 0xabcd1234u;
  r.delay_since_last_sr = 65536 * 5 / 2;
  EXPECT_EQ(h.round_trip_us(r, kT0 + 2500 * kMs + 40 * kMs), -1);
}

TEST(RateControl, SettingValues) {
  bool known = false;
  EXPECT_EQ(rate_controller_from_text("classic", &known), RateControllerKind::classic);
  EXPECT_TRUE(known);
  EXPECT_EQ(rate_controller_from_text("adaptive", &known), RateControllerKind::adaptive);
  EXPECT_TRUE(known);
  EXPECT_EQ(rate_controller_from_text("fast", &known), RateControllerKind::adaptive);
  EXPECT_FALSE(known);
}

}  // namespace
