// The per-stage latency figures from driven times: the encoder's line every
// 120 frames and the send path's capture -> encoded -> paced -> sent.
#include "streaming/stage_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(StageStats, EncoderLineEvery120FramesWithAveragesAndMaxima) {
  EncoderPerf p;
  // 119 frames: jpeg 4 ms, nv12 1 ms, encode 3 ms, total 9 ms; one slow frame.
  for (int i = 0; i < 119; ++i) {
    EXPECT_FALSE(encoder_perf_add(p, 4000, 1000, 3000, 9000)) << i;
  }
  const auto line = encoder_perf_add(p, 16000, 2500, 15000, 40000);
  ASSERT_TRUE(line);
  // Averages: (119 x 4000 + 16000) / 120 = 4100 us -> 4 ms; encode 3100 -> 3;
  // total (119 x 9000 + 40000) / 120 = 9258 -> 9; nv12 1012 -> 1.
  EXPECT_EQ(*line,
            "mpp_h264_source: perf avg/max jpeg_decode=4/16 ms i420_nv12=1/2 ms mpp_encode=3/15 "
            "ms total=9/40 ms");
  // The sums start over.
  EXPECT_EQ(p.count, 0u);
  for (int i = 0; i < 119; ++i) EXPECT_FALSE(encoder_perf_add(p, 1000, 0, 1000, 2000));
  EXPECT_EQ(*encoder_perf_add(p, 1000, 0, 1000, 2000),
            "mpp_h264_source: perf avg/max jpeg_decode=1/1 ms i420_nv12=0/0 ms mpp_encode=1/1 ms "
            "total=2/2 ms");
}

// Frames handed at the send path's RTP clock, leaving on the payloader's
// (a fixed offset away); one frame the pacer threw away; a new peer with
// another offset.
TEST(StageStats, SendPathStagesMatchFramesByTheirLastPacket) {
  StageMeter m;
  EXPECT_EQ(m.take_suffix(), "");
  const std::uint32_t offset = 0x9000'0000u;
  // Frame k: captured at 100k ms, encoded 5 ms later (6 for k = 1), handed
  // 1 ms after that, last packet out 10 ms after being handed (30 for k = 2).
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::int64_t cap = 100'000 * k + 1'000'000;
    const std::uint32_t ts = 1000 + 3750 * k;
    m.handed(ts, FrameStageTimes{cap, cap + (k == 1 ? 6000 : 5000)}, cap + (k == 1 ? 7000 : 6000));
    if (k == 3) continue;  // thrown away by the pacer: never leaves
    const std::int64_t out = cap + (k == 1 ? 7000 : 6000) + (k == 2 ? 30000 : 10000);
    m.left(ts + offset, false, out - 2000);  // not the frame's last packet
    m.left(ts + offset, true, out);
  }
  // Three frames: encode 5/6/5, queue 1, pacer 10/10/30, total 16/17/36.
  EXPECT_EQ(m.take_suffix(),
            " stages avg/max capture->encoded=5.3/6.0 encoded->paced=1.0/1.0 "
            "paced->sent=16.7/30.0 capture->sent=23.0/36.0 ms frames=3");
  EXPECT_EQ(m.take_suffix(), "");

  // A new peer: the payloader's clock starts elsewhere; after a few
  // unmatched markers the offset is learnt again.
  const std::uint32_t other = 0x1234u;
  std::int64_t t = 5'000'000;
  int matched_from = -1;
  for (std::uint32_t k = 0; k < 8; ++k, t += 41'667) {
    const std::uint32_t ts = 900'000 + 3750 * k;
    m.handed(ts, FrameStageTimes{t, t + 4000}, t + 5000);
    m.left(ts + other, true, t + 8000);
    const bool matched = !m.take_suffix().empty();
    if (matched_from < 0 && matched) matched_from = static_cast<int>(k);
    // Once learnt, every frame matches.
    if (matched_from >= 0) {
      EXPECT_TRUE(matched) << k;
    }
  }
  EXPECT_GE(matched_from, 0);
  EXPECT_LE(matched_from, 4);
  const std::int64_t u = t;
  m.handed(1, FrameStageTimes{u, u + 4000}, u + 5000);
  m.left(1 + other, true, u + 8000);
  EXPECT_EQ(m.take_suffix(),
            " stages avg/max capture->encoded=4.0/4.0 encoded->paced=1.0/1.0 "
            "paced->sent=3.0/3.0 capture->sent=8.0/8.0 ms frames=1");
}

// A frame without a capture time (a source that gave none) counts from the
// moment it was handed over, and leaves the encode figure alone.
TEST(StageStats, FrameWithoutCaptureTime) {
  StageMeter m;
  m.handed(7, FrameStageTimes{0, 1000}, 3000);
  m.left(7, true, 5000);
  EXPECT_EQ(m.take_suffix(),
            " stages avg/max capture->encoded=0.0/0.0 encoded->paced=2.0/2.0 "
            "paced->sent=2.0/2.0 capture->sent=2.0/2.0 ms frames=1");
}

}  // namespace

namespace {

// Slow JPEG decodes: a warning at the first, then one per 5 s at most, each
// counting the slow decodes since the one before, however many came.
TEST(StageStats, SlowDecodeWarningAtTheFirstThenOncePerFiveSeconds) {
  SlowDecodes s;
  std::vector<std::pair<std::int64_t, std::string>> lines;
  // A slow decode (16 ms, every tenth 30 ms) every 100 ms for 12 s, fast ones between.
  for (std::int64_t t = 1'000'000; t < 13'000'000; t += 50'000) {
    const bool slow = (t / 50'000) % 2 == 0;
    const std::uint32_t us = !slow ? 9000 : (t / 100'000) % 10 == 0 ? 30000 : 16000;
    if (const auto line = slow_decode_add(s, us, t)) lines.emplace_back(t, *line);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, 1'000'000);
  EXPECT_EQ(lines[0].second,
            "mpp_h264_source: JPEG decode slow count=1 last=30000 us max=30000 us (>15ms, "
            "rate-limited 5s)");
  // 5 s later: the 50 slow decodes since, the slowest 30 ms.
  EXPECT_EQ(lines[1].first, 6'000'000);
  EXPECT_EQ(lines[1].second,
            "mpp_h264_source: JPEG decode slow count=50 last=30000 us max=30000 us (>15ms, "
            "rate-limited 5s)");
  EXPECT_EQ(lines[2].first, 11'000'000);
  // 15 ms exactly is not slow.
  SlowDecodes edge;
  EXPECT_FALSE(slow_decode_add(edge, 15000, 1));
  EXPECT_TRUE(slow_decode_add(edge, 15001, 2));
}

}  // namespace
