// The bitrate rules of the send path, driven with chosen times: REMB
// decreases and the sender-limited floor, the ramp, bounded encoder steps,
// PLI and backlog decisions, the RTP clock and the statistics texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "streaming/bitrate_control.h"

namespace {

// Zero stands for "has not happened" in several time fields, so a real time must differ from it.
constexpr std::int64_t kT0 = 1'000'000'000;  // µs; any non-zero start
constexpr std::int64_t kSec = 1'000'000;

// A REMB of `bps` after the first frame went out, the pacer's figures read,
// with `backlog_ms` queued.
RembSample remb_after_first_frame(std::uint32_t bps, std::uint32_t backlog_ms) {
  RembSample in;
  in.bps = bps;
  in.first_frame_sent = true;
  in.snapshot_ok = true;
  in.backlog_ms = backlog_ms;
  return in;
}

// Feeds identical samples to a fresh state until the first decrease. The ceiling is 80 % of the
// filtered REMB but at least 800,000: a REMB of 700,000 gives 560,000, hence 800,000. A
// sender-limited REMB has its filtered value lifted to 3,375,000, which makes the ceiling
// 2,700,000. A decrease takes 10 %, at most 120,000: 1,060,000 falls to 954,000, but 2,000,000 to
// 1,880,000.
TEST(BitrateControl, RembTable) {
  struct Case {
    const char* what;
    std::uint32_t target;
    std::uint32_t remb;
    std::uint32_t backlog_ms;
    std::uint32_t sent_bps;
    std::int64_t keyframe_ago_us;  // 0: none sent
    bool first_frame_sent;
    std::int64_t first_after_change_us;  // first sample, after the last rate change
    std::int64_t spacing_us;
    int samples;
    // expected
    bool sender_limited;
    std::uint32_t ceiling;
    int decrease_at;  // 1-based sample, 0: none
    std::uint32_t new_target;
  };
  // The two hold rows turn on timing. Samples start 0.5 s after the change: eight at 100 ms end at
  // 1.2 s, inside the 2 s hold. At 200 ms the eighth comes at 1.9 s and is still held, while the
  // ninth at 2.1 s passes. Low samples seen during the hold count, so no new run of eight is
  // needed.
  const Case cases[] = {
      {"sender-limited: low REMB, empty pacer, matching what was sent", 1'060'000, 1'000'000, 50,
       1'000'000, 0, true, 3 * kSec, 100'000, 10, true, 2'700'000, 0, 0},
      {"sender-limited within a second of a key frame despite a backlog", 1'060'000, 1'000'000, 400,
       1'000'000, 500'000, true, 3 * kSec, 100'000, 10, true, 2'700'000, 0, 0},
      {"congestion: REMB well below what was really sent", 1'060'000, 700'000, 50, 1'000'000, 0,
       true, 3 * kSec, 100'000, 8, false, 800'000, 8, 954'000},
      {"REMB at 90 % of what was sent is still sender-limited", 1'060'000, 900'000, 50, 1'000'000,
       0, true, 3 * kSec, 100'000, 10, true, 2'700'000, 0, 0},
      {"no floor before the first frame", 1'060'000, 1'000'000, 50, 0, 0, false, 3 * kSec, 100'000,
       10, false, 800'000, 8, 954'000},
      {"no floor at or above 3,375,000", 3'000'000, 3'375'000, 50, 0, 0, true, 3 * kSec, 100'000,
       10, false, 2'700'000, 8, 2'880'000},
      {"8 samples below target: -10 %", 1'060'000, 500'000, 400, 0, 0, true, 3 * kSec, 100'000, 8,
       false, 800'000, 8, 954'000},
      {"7 samples are not enough", 1'060'000, 500'000, 400, 0, 0, true, 3 * kSec, 100'000, 7, false,
       800'000, 0, 0},
      {"severe drop: 2 samples, step at most 120,000", 2'000'000, 300'000, 400, 0, 0, true,
       3 * kSec, 100'000, 2, false, 800'000, 2, 1'880'000},
      {"2 s hold after the last change", 1'060'000, 500'000, 400, 0, 0, true, 500'000, 100'000, 8,
       false, 800'000, 0, 0},
      {"hold over, the next low sample decreases", 1'060'000, 500'000, 400, 0, 0, true, 500'000,
       200'000, 9, false, 800'000, 9, 954'000},
      {"within the margin nothing changes", 850'000, 500'000, 400, 0, 0, true, 3 * kSec, 100'000,
       20, false, 800'000, 0, 0},
      {"decrease stops at the ceiling", 900'000, 500'000, 400, 0, 0, true, 3 * kSec, 100'000, 8,
       false, 800'000, 8, 810'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BitrateState s;
    bitrate_reset(s, kT0);
    // Written directly, which leaves the time of the last change at kT0, the reset;
    // first_after_change_us counts from there.
    s.target_bps = c.target;
    int decreased_at = 0;
    std::uint32_t new_target = 0;
    RembOutcome last;
    // Ends at the first decrease: the new target is not applied here, so further samples would be
    // judged against the old one.
    for (int i = 1; i <= c.samples && decreased_at == 0; ++i) {
      const std::int64_t now = kT0 + c.first_after_change_us + (i - 1) * c.spacing_us;
      RembSample in;
      in.bps = c.remb;
      in.first_frame_sent = c.first_frame_sent;
      in.snapshot_ok = true;
      in.backlog_ms = c.backlog_ms;
      in.sent_bps = c.sent_bps;
      // 0 must stay 0, meaning no key frame; a plain subtraction would turn it into one sent just
      // now.
      in.last_keyframe_us = c.keyframe_ago_us != 0 ? now - c.keyframe_ago_us : 0;
      last = bitrate_on_remb(s, in, now);
      EXPECT_EQ(last.sender_limited, c.sender_limited) << "sample " << i;
      EXPECT_EQ(s.remb_raw_bps, c.remb);
      if (last.decrease) {
        decreased_at = i;
        new_target = last.new_target;
      }
    }
    EXPECT_EQ(s.ceiling_bps, c.ceiling);
    EXPECT_EQ(decreased_at, c.decrease_at);
    EXPECT_EQ(new_target, c.new_target);
    if (c.sender_limited) {
      EXPECT_EQ(s.remb_filtered_bps, kSenderLimitedFloorBps);
    }
  }
}

// A decrease for congestion keeps its REMB as a cap on the sender-limited ceiling for
// kCongestionHoldUs. In the first row 1,050,000 is 87.5 % of the 1,200,000 sent, too little to
// pass as sender-limited, so the eighth sample lowers the target to 1,080,000. Later matching
// REMBs would give a ceiling of 2,700,000, but it stays at 1,050,000. The cap ends with the hold,
// or with a REMB above 1.5 times the cap, here 1,575,000.
TEST(BitrateControl, CongestionHoldsTheSenderLimitedCeilingDown) {
  // Phase 1: congestion REMBs (far below what was sent) every 100 ms; phase 2:
  // sender-limited REMBs (matching what is sent) from a chosen time on.
  struct Case {
    const char* what;
    std::uint32_t target;
    std::uint32_t congestion_remb;
    int congestion_samples;
    std::uint32_t sent;                    // while congested
    std::int64_t sender_limited_after_us;  // after the decrease (or the last sample)
    std::uint32_t sender_limited_remb;     // 0: what is sent
    // expected
    bool decreased;
    std::uint32_t ceiling;
    bool capped;
  };
  const Case cases[] = {
      {"after a decrease the ceiling stays at the congestion REMB", 1'200'000, 1'050'000, 8,
       1'200'000, 5 * kSec, 0, true, 1'050'000, true},
      {"after a severe decrease too", 1'500'000, 900'000, 2, 1'500'000, 5 * kSec, 1'100'000, true,
       900'000, true},
      {"still held just before the hold ends", 1'200'000, 1'050'000, 8, 1'200'000,
       kCongestionHoldUs - 1, 0, true, 1'050'000, true},
      {"after the hold the sender-limited ceiling is back", 1'200'000, 1'050'000, 8, 1'200'000,
       kCongestionHoldUs, 0, true, kSenderLimitedCeilingBps, false},
      {"a REMB up to 150 % of the cap keeps the hold", 1'200'000, 1'050'000, 8, 1'200'000, 5 * kSec,
       1'575'000, true, 1'050'000, true},
      {"a REMB above 150 % of the cap ends it", 1'200'000, 1'050'000, 8, 1'200'000, 5 * kSec,
       1'576'000, true, kSenderLimitedCeilingBps, false},
      {"low REMBs that never brought the target down leave no cap", 1'200'000, 1'050'000, 7,
       1'200'000, 5 * kSec, 0, false, kSenderLimitedCeilingBps, false},
      {"a cap above the sender-limited ceiling changes nothing", 3'000'000, 2'900'000, 8, 3'500'000,
       5 * kSec, 0, true, kSenderLimitedCeilingBps, false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BitrateState s;
    bitrate_reset(s, kT0);
    s.target_bps = c.target;
    RembSample in;
    in.first_frame_sent = true;
    in.snapshot_ok = true;
    in.backlog_ms = 50;
    in.sent_bps = c.sent;
    in.bps = c.congestion_remb;
    std::int64_t now = kT0 + 3 * kSec;
    bool decreased = false;
    std::int64_t from = now;
    for (int i = 0; i < c.congestion_samples && !decreased; ++i, now += 100'000) {
      const RembOutcome o = bitrate_on_remb(s, in, now);
      EXPECT_FALSE(o.sender_limited);
      // Remembers the time of the last sample, since the loop has moved now on by 100 ms when it
      // ends. The hold runs from the decrease, so the two rows at its boundary depend on this.
      from = now;
      if (o.decrease) {
        decreased = true;
        // The second phase can take s.target_bps as its REMB, so the decrease has to be applied
        // first.
        bitrate_apply(s, o.new_target, now);
      }
    }
    EXPECT_EQ(decreased, c.decreased);
    now = from + c.sender_limited_after_us;
    in.bps = c.sender_limited_remb != 0 ? c.sender_limited_remb : s.target_bps;
    in.sent_bps = in.bps;
    const RembOutcome o = bitrate_on_remb(s, in, now);
    EXPECT_TRUE(o.sender_limited);
    EXPECT_EQ(o.congestion_capped, c.capped);
    EXPECT_EQ(s.ceiling_bps, c.ceiling);
    // Sender-limited samples keep it there; a ramp stops at it.
    if (c.capped && c.sender_limited_after_us + 100'000 < kCongestionHoldUs) {
      // Checked where this second sample still lies inside the hold; for the row at
      // kCongestionHoldUs - 1 it would fall outside.
      bitrate_on_remb(s, in, now + 100'000);
      EXPECT_EQ(s.ceiling_bps, c.ceiling);
    }
  }
}

TEST(BitrateControl, CongestionAfterAHeldCeilingActsFromThere) {
  // Sent 1.2 Mbit/s over a link that lets ~1.1 through: the first decrease
  // leaves a cap; the filter then starts from it, so renewed congestion
  // lowers the target again after the usual samples, not after the filter
  // worked its way down from the sender-limited floor.
  BitrateState s;
  bitrate_reset(s, kT0);
  s.target_bps = 1'200'000;
  RembSample in;
  in.first_frame_sent = true;
  in.snapshot_ok = true;
  in.backlog_ms = 50;
  in.sent_bps = 1'200'000;
  in.bps = 1'000'000;
  std::int64_t now = kT0 + 3 * kSec;
  int decreases = 0;
  for (int i = 0; i < 8; ++i, now += 100'000) {
    const RembOutcome o = bitrate_on_remb(s, in, now);
    // On the eighth sample, 3.7 s after the reset, the target falls from 1,200,000 to 1,080,000
    // and the REMB of 1,000,000 becomes the cap.
    if (o.decrease) ++decreases, bitrate_apply(s, o.new_target, now);
  }
  ASSERT_EQ(decreases, 1);
  // Sender-limited for a while: the ceiling is the cap, 1.0 Mbit/s.
  in.sent_bps = in.bps = s.target_bps;
  for (int i = 0; i < 20; ++i, now += 100'000) bitrate_on_remb(s, in, now);
  EXPECT_EQ(s.ceiling_bps, 1'000'000u);
  // The cap divided by 0.8, so the filter agrees with the held ceiling instead of staying at the
  // 3,375,000 floor.
  EXPECT_EQ(s.remb_filtered_bps, 1'250'000u);
  // Congestion again, 2 s after the decrease: the next decrease is at most
  // 8 samples away plus the time it takes the filter to move from 1.25 Mbit/s.
  s.target_bps = 1'100'000;
  in.sent_bps = 1'100'000;
  in.bps = 800'000;
  int samples = 0;
  for (; samples < 20; ++samples, now += 100'000) {
    const RembOutcome o = bitrate_on_remb(s, in, now);
    if (o.decrease) break;
  }
  // samples is the number of samples before the one that decreased, so 11 means the twelfth.
  EXPECT_LT(samples, 12);
}

TEST(BitrateControl, RembFilterSmoothsDownFasterThanUp) {
  BitrateState s;
  bitrate_reset(s, kT0);
  s.target_bps = 2'500'000;  // no sample below is severe
  RembSample in;
  in.bps = 3'000'000;
  // The first sample after a reset is taken whole; smoothing starts with the second.
  bitrate_on_remb(s, in, kT0 + kSec);
  EXPECT_EQ(s.remb_filtered_bps, 3'000'000u);
  in.bps = 2'400'000;
  bitrate_on_remb(s, in, kT0 + 2 * kSec);
  EXPECT_EQ(s.remb_filtered_bps, 2'800'000u);  // (2 x 3.0 + 2.4) / 3
  in.bps = 3'200'000;
  bitrate_on_remb(s, in, kT0 + 3 * kSec);
  EXPECT_EQ(s.remb_filtered_bps, 2'900'000u);  // (3 x 2.8 + 3.2) / 4
  EXPECT_EQ(s.ceiling_bps, 2'320'000u);
}

TEST(BitrateControl, SenderLimitedLineAtMostEveryFiveSeconds) {
  BitrateState s;
  bitrate_reset(s, kT0);
  RembSample in = remb_after_first_frame(1'000'000, 10);
  std::vector<bool> logged;
  // A gap of exactly 5 s logs again: 6 follows 1 and 11 follows 6, while 2 and 7 come 1 s after a
  // logged line.
  for (std::int64_t at : {1, 2, 6, 7, 11}) {
    logged.push_back(bitrate_on_remb(s, in, kT0 + at * kSec).log_sender_limited);
  }
  EXPECT_EQ(logged, (std::vector<bool>{true, false, true, false, true}));
}

TEST(BitrateControl, ProbeCompletesAfterSixSecondsNearTheTop) {
  BitrateState s;
  bitrate_reset(s, kT0);
  RembSample in;
  in.bps = 3'000'000;
  s.target_bps = 2'500'000;
  // A target of 2,500,000 is too low to start the probe clock; 2,600,000 starts it at 2 s.
  EXPECT_FALSE(bitrate_on_remb(s, in, kT0 + kSec).probe_completed);
  EXPECT_EQ(s.probe_start_us, 0);
  s.target_bps = 2'600'000;
  EXPECT_FALSE(bitrate_on_remb(s, in, kT0 + 2 * kSec).probe_completed);
  // Exactly 6 s is not enough, one microsecond more is. Completion is reported once, so the call
  // at 20 s is false again.
  EXPECT_FALSE(bitrate_on_remb(s, in, kT0 + 8 * kSec).probe_completed);
  EXPECT_TRUE(bitrate_on_remb(s, in, kT0 + 8 * kSec + 1).probe_completed);
  EXPECT_TRUE(s.probe_done);
  EXPECT_FALSE(bitrate_on_remb(s, in, kT0 + 20 * kSec).probe_completed);
}

TEST(BitrateControl, RampClimbsInTimedStepsToTheCeiling) {
  BitrateState s;
  bitrate_reset(s, kT0);
  RampStep step;
  // The ceiling starts at the target: nothing to climb to.
  EXPECT_FALSE(bitrate_ramp_due(s, kT0 + 10 * kSec, &step));
  s.ceiling_bps = 3'000'000;
  std::int64_t now = kT0 + 10 * kSec;
  EXPECT_FALSE(bitrate_ramp_due(s, kT0 + 1'200'000, &step));
  std::vector<std::uint32_t> targets;
  while (bitrate_ramp_due(s, now, &step)) {
    // The first two steps are 12 % of the current target: 1,060,000 + 127,200 = 1,187,200. The
    // last one may be smaller than the minimum, since it stops at the ceiling.
    const std::uint32_t inc = step.new_target - step.old_target;
    EXPECT_GE(inc, step.new_target == 3'000'000 ? 1u : kRampMinStepBps);
    EXPECT_LE(inc, kRampMaxStepBps);
    bitrate_apply(s, step.new_target, now);
    targets.push_back(s.target_bps);
    EXPECT_FALSE(bitrate_ramp_due(s, now + 1'200'000, &step)) << "not again within 1.2 s";
    now += 1'200'001;
  }
  ASSERT_GE(targets.size(), 3u);
  EXPECT_EQ(targets[0], 1'187'200u);
  EXPECT_EQ(targets[1], 1'329'664u);  // +142,464
  EXPECT_EQ(targets.back(), 3'000'000u);
  EXPECT_EQ(ramp_line({1'060'000, 1'187'200}, 3'000'000),
            "libdatachannel: bitrate ramp 1060 -> 1187 kbps (REMB ceiling 3000 kbps)");
}

TEST(BitrateControl, SenderLimitedRembLetsTheTargetRampTo2_7M) {
  BitrateState s;
  bitrate_reset(s, kT0);
  RembSample in = remb_after_first_frame(1'000'000, 50);
  in.sent_bps = 1'060'000;
  // 1,000,000 is 94 % of the 1,060,000 sent, so one sample lifts the filter to the floor and the
  // ceiling to 80 % of 3,375,000.
  bitrate_on_remb(s, in, kT0 + kSec);
  EXPECT_EQ(s.ceiling_bps, 2'700'000u);
  RampStep step;
  std::int64_t now = kT0 + 3 * kSec;
  while (bitrate_ramp_due(s, now, &step)) {
    bitrate_apply(s, step.new_target, now);
    now += 1'300'000;
  }
  EXPECT_EQ(s.target_bps, 2'700'000u);
}

TEST(BitrateControl, EncoderStepsAtMost25PercentPerSecondAndNoneUnder20) {
  struct Step {
    std::int64_t at_us;
    std::uint32_t bps;
    bool target_changed;
    bool encoder_step;
    std::uint32_t encoder;
    std::uint32_t pacing;
  };
  // The rows run in order on one state. The target moves at once, within 800,000 to 3,000,000, and
  // pacing is 1.35 times it. The encoder ignores differences under 20 %, waits 1 s between steps
  // and moves by at most 25 %. The second row can step at the same moment as the first because the
  // first left the encoder alone. In the sixth, 1,656,250 x 0.75 = 1,242,187.5 is cut to
  // 1,242,187.
  const Step steps[] = {
      {2 * kSec, 1'187'200, true, false, 1'060'000, 1'602'720},            // 12 %: encoder holds
      {2 * kSec, 2'000'000, true, true, 1'325'000, 2'700'000},             // +25 %
      {2 * kSec + 900'000, 2'100'000, true, false, 1'325'000, 2'835'000},  // within 1 s
      {3 * kSec + 100'000, 2'100'000, false, true, 1'656'250, 2'835'000},  // same target
      {5 * kSec, 1'900'000, true, false, 1'656'250, 2'565'000},            // 14.7 %: encoder holds
      {6 * kSec, 900'000, true, true, 1'242'187, 1'215'000},               // -25 %
      {8 * kSec, 500'000, true, true, 931'640, 1'080'000},       // target bounded to 800,000
      {10 * kSec, 4'000'000, true, true, 1'164'550, 4'050'000},  // bounded to 3,000,000
  };
  BitrateState s;
  bitrate_reset(s, kT0);
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at_us);
    const BitrateChange c = bitrate_apply(s, st.bps, kT0 + st.at_us);
    EXPECT_EQ(c.target_changed, st.target_changed);
    EXPECT_EQ(c.encoder_step, st.encoder_step);
    EXPECT_EQ(s.encoder_bps, st.encoder);
    EXPECT_EQ(c.pacing_bps, st.pacing);
  }
  EXPECT_EQ(s.target_bps, 3'000'000u);
}

TEST(BitrateControl, OnCongestionTheEncoderFollowsSmallDecreases) {
  struct Case {
    const char* what;
    std::uint32_t target;
    bool congestion;
    std::int64_t after_last_step_us;
    bool encoder_step;
    std::uint32_t encoder;
  };
  const Case cases[] = {
      {"congestion: -8.8 % reaches the encoder", 1'209'000, true, 2 * kSec, true, 1'209'000},
      {"without congestion it holds", 1'209'000, false, 2 * kSec, false, 1'325'000},
      {"congestion still waits a second after the last step", 1'209'000, true, 900'000, false,
       1'325'000},
      {"congestion never makes a small increase", 1'400'000, true, 2 * kSec, false, 1'325'000},
      {"at most -25 % a step", 900'000, true, 2 * kSec, true, 993'750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BitrateState s;
    bitrate_reset(s, kT0);
    // Both start equal, and the reset at kT0 counts as the last encoder step. 1,209,000 is 8.8 %
    // lower, under the usual 20 %, which congestion waives for decreases. The one second wait and
    // the 25 % limit remain: 900,000 gives 1,325,000 x 0.75 = 993,750.
    s.target_bps = s.encoder_bps = 1'325'000;
    const BitrateChange ch = bitrate_apply(s, c.target, kT0 + c.after_last_step_us, c.congestion);
    EXPECT_EQ(ch.encoder_step, c.encoder_step);
    EXPECT_EQ(s.encoder_bps, c.encoder);
    EXPECT_EQ(s.target_bps, c.target);
  }
}

TEST(BitrateControl, ChangeLines) {
  BitrateState s;
  bitrate_reset(s, kT0);
  // A 12 % change leaves the encoder alone, so the line says hold; the next one moves it and says
  // queued. Rates are cut to whole kbps: 1,602,720 prints as 1602.
  EXPECT_EQ(bitrate_change_line(bitrate_apply(s, 1'187'200, kT0 + 2 * kSec)),
            "libdatachannel: bitrate control -> target=1060->1187 kbps, MPP hold=1060 kbps "
            "pacing=1602 kbps");
  EXPECT_EQ(bitrate_change_line(bitrate_apply(s, 2'000'000, kT0 + 2 * kSec)),
            "libdatachannel: bitrate control -> target=1187->2000 kbps, MPP queued=1060->1325 "
            "kbps pacing=2700 kbps");
}

TEST(BitrateControl, PliAsksForAnIdrAtMostEveryTwoSeconds) {
  const struct {
    bool pending;
    std::int64_t requested_ago_us;  // 0: never
    bool wants;
  } cases[] = {
      {false, 0, true},         {false, 1 * kSec, false}, {false, 2 * kSec, false},
      {false, 2'500'000, true}, {true, 0, false},         {true, 10 * kSec, false},
  };
  for (const auto& c : cases) {
    const std::int64_t now = kT0 + 100 * kSec;
    // Passing 0 keeps the meaning "never requested". A pending IDR blocks the request even after
    // 10 s, and exactly 2 s is still too soon.
    EXPECT_EQ(pli_wants_idr(c.pending, c.requested_ago_us != 0 ? now - c.requested_ago_us : 0, now),
              c.wants)
        << c.pending << " " << c.requested_ago_us;
  }
}

TEST(BitrateControl, BacklogDecisions) {
  const std::int64_t now = kT0 + 100 * kSec;
  // A drop needs more than 260 ms queued, a valid snapshot, something already sent and more than 1
  // s since the last action. A key frame 100 ms ago turns the drop into a grace period; at 250 ms
  // it no longer does.
  const struct {
    const char* what;
    BacklogView v;
    BacklogAction action;
  } cases[] = {
      {"300 ms backlog", {true, 300, true, now - 10 * kSec, 0}, BacklogAction::drop},
      {"key frame 100 ms ago", {true, 300, true, now - 100'000, 0}, BacklogAction::idr_grace},
      {"key frame 250 ms ago", {true, 300, true, now - 250'000, 0}, BacklogAction::drop},
      {"260 ms is not over", {true, 260, true, 0, 0}, BacklogAction::none},
      {"snapshot failed", {false, 900, true, 0, 0}, BacklogAction::none},
      {"nothing sent yet", {true, 900, false, 0, 0}, BacklogAction::none},
      {"last action 1 s ago", {true, 900, true, 0, now - kSec}, BacklogAction::none},
      {"last action 1.1 s ago", {true, 900, true, 0, now - 1'100'000}, BacklogAction::drop},
  };
  for (const auto& c : cases) EXPECT_EQ(backlog_decide(c.v, now), c.action) << c.what;
  // After the drop: a new IDR only for dropped packets, none pending and
  // neither a key frame nor a request in the last 5 s.
  EXPECT_TRUE(backlog_requests_idr(5, false, now - 6 * kSec, now - 6 * kSec, now));
  // A time of 0 means it never happened and does not block.
  EXPECT_TRUE(backlog_requests_idr(5, false, 0, 0, now));
  EXPECT_FALSE(backlog_requests_idr(0, false, 0, 0, now));
  EXPECT_FALSE(backlog_requests_idr(-1, false, 0, 0, now));
  EXPECT_FALSE(backlog_requests_idr(5, true, 0, 0, now));
  EXPECT_FALSE(backlog_requests_idr(5, false, now - 4 * kSec, 0, now));
  EXPECT_FALSE(backlog_requests_idr(5, false, 0, now - 4 * kSec, now));
}

TEST(BitrateControl, BacklogIsTheTimeToDrainAtThePacingRate) {
  EXPECT_EQ(pacing_backlog_ms(0, 1'060'000), 0u);
  // Rounded up: 96,000 / 1,431,000 is 67.1 ms. The divisor is the pacing rate, 1.35 times the
  // target.
  EXPECT_EQ(pacing_backlog_ms(12'000, 1'060'000), 68u);  // 96,000 bits at 1,431,000
  EXPECT_EQ(pacing_backlog_ms(12'000, 100), 89u);        // target bounded to 800,000
  EXPECT_EQ(pacing_backlog_ms(101'250, 3'000'000), 200u);
}

TEST(BitrateControl, RtpClockFollowsCaptureTimeAndRestartsWhenItGoesBack) {
  RtpClock c;
  c.next_rtp_ts = 1000;
  EXPECT_EQ(rtp_clock_stamp(c, 5'000'000'000), 1000u);  // anchors
  rtp_clock_sent(c, 1000);
  // 41,666,666 ns at 90 kHz is just under 3750 ticks, cut to 3749. Stamps are computed from the
  // anchor, not added up, so the loss does not grow: 2.5 s after the anchor gives exactly 225,000.
  EXPECT_EQ(rtp_clock_stamp(c, 5'041'666'666), 1000u + 3749u);
  rtp_clock_sent(c, 4749);
  EXPECT_EQ(rtp_clock_stamp(c, 7'500'000'000), 1000u + 225'000u);  // 2.5 s later
  rtp_clock_sent(c, 226'000);
  // Captured before the previous frame: the clock continues from it + 3750.
  EXPECT_EQ(rtp_clock_stamp(c, 7'000'000'000), 229'750u);
  // The jump back makes this frame the new anchor. 3750 ticks is one frame at 24 per second.
  EXPECT_EQ(c.base_pts_ns, 7'000'000'000);
  // No capture time.
  rtp_clock_sent(c, 229'750);
  EXPECT_EQ(rtp_clock_stamp(c, -1), 233'500u);
  // The 32-bit clock wraps.
  RtpClock w;
  w.next_rtp_ts = 0xFFFFFF00u;
  rtp_clock_stamp(w, 1'000'000'000);
  // Unsigned addition wraps the expected value the same way, to 89,744.
  EXPECT_EQ(rtp_clock_stamp(w, 2'000'000'000), 0xFFFFFF00u + 90000u);
}

TEST(BitrateControl, StatisticsLineAndRateText) {
  BitrateState s;
  bitrate_reset(s, kT0);
  s.remb_raw_bps = 1'500'000;
  s.remb_filtered_bps = 1'400'000;
  s.ceiling_bps = 1'120'000;
  // 192 frames and 1,000,000 bytes in 8 s: 24.0 frames per second and 1000 kbps.
  const SendStats st{192, 1'000'000, 8 * kSec};
  EXPECT_EQ(stats_actual_kbps(st), 1000u);
  EXPECT_EQ(stats_line(s, st, 3, 3600, 21, 7),
            "libdatachannel: stats encoder=1060 actual_h264=1000 kbps sent_fps=24.0 raw_remb=1500 "
            "filtered_remb=1400 ceiling=1120 kbps pacing=3 pkt/3600 bytes/21ms queue_dropped=7 "
            "probe=active");
  const struct {
    std::uint32_t actual_kbps;
    std::uint32_t target;
    const char* text;
  } texts[] = {{1000, 1'060'000, "1.00"}, {0, 1'060'000, "1.06"}, {2346, 800'000, "2.35"}};
  // An actual rate of 0 falls back to the target, so 1,060,000 shows as 1.06.
  for (const auto& t : texts) EXPECT_EQ(rate_text(t.actual_kbps, t.target), t.text);
  EXPECT_EQ(pacing_bps_from_actual(1000), 1'350'000u);
  // 4000 kbps x 1.35 would be 5,400,000; the result is limited to 4,200,000.
  EXPECT_EQ(pacing_bps_from_actual(4000), 4'200'000u);
}

TEST(BitrateControl, SentRateOverTheLastSecond) {
  SentRateMeter m;
  EXPECT_EQ(m.bps(kT0), 0u);
  for (int i = 0; i < 24; ++i) m.add(kT0 + i * 41'666, 5000);
  EXPECT_EQ(m.bps(kT0 + 999'000), 960'000u);
  // Frame 12, counting from 0, was sent at 499,992 µs, just outside the window, so frames 13 to 23
  // count: 11 x 40,000 bits.
  EXPECT_EQ(m.bps(kT0 + 1'500'000), 440'000u);  // the 11 frames after 0.5 s
  EXPECT_EQ(m.bps(kT0 + 3 * kSec), 0u);
}

}  // namespace
