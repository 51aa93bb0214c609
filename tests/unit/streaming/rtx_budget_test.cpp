// The retransmission budget's decisions over a driven clock.
#include "streaming/rtx_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::int64_t kMs = 1000;

struct rtx_case {
  const char* name;
  std::uint32_t target_bps;
  std::int64_t rtt_us;
  bool congested;
  // Packets 0..sent-1 of 1200 bytes, one every 2 ms from t = 0; a key frame
  // starts at `key_at` (-1: none after the first packet).
  int sent;
  int key_at;
  // The NACKs: packet and time.
  std::vector<std::pair<int, std::int64_t>> requests;
  std::vector<RtxVerdict> expected;
};

class RtxBudgetCases : public ::testing::TestWithParam<rtx_case> {};

TEST_P(RtxBudgetCases, Decides) {
  const rtx_case& k = GetParam();
  RtxBudget b;
  for (int i = 0; i < k.sent; ++i) {
    const bool key = i == 0 || i == k.key_at;
    const std::uint32_t ts = i < k.key_at || k.key_at < 0 ? 1000 : 5000;
    b.sent(static_cast<std::uint16_t>(60000 + i), 1200, ts, key, i * 2 * kMs);
  }
  const RtxLink link{k.target_bps, k.rtt_us, k.congested};
  std::vector<RtxVerdict> got;
  for (const auto& [packet, at] : k.requests) {
    got.push_back(b.request(static_cast<std::uint16_t>(60000 + packet), link, at));
  }
  ASSERT_EQ(got.size(), k.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], k.expected[i])
        << k.name << " request " << i << ": " << rtx_verdict_name(got[i]) << " instead of "
        << rtx_verdict_name(k.expected[i]);
  }
}

using V = RtxVerdict;
const rtx_case kCases[] = {
    // A lossy link that is not full: a loss one round trip old is resent.
    {"lossy link", 1'000'000, 50 * kMs, false, 50, -1, {{10, 80 * kMs}}, {V::send}},
    // Older than round trip (at least 300 ms) + frame + slack: not resent.
    {"too old on a short round trip",
     1'000'000,
     50 * kMs,
     false,
     50,
     -1,
     {{10, 20 * kMs + 380 * kMs}, {11, 22 * kMs + 400 * kMs}},
     {V::send, V::too_old}},
    {"too old on a long round trip",
     1'000'000,
     500 * kMs,
     false,
     50,
     -1,
     {{10, 20 * kMs + 580 * kMs}, {11, 22 * kMs + 600 * kMs}},
     {V::send, V::too_old}},
    // The same packet again within a round trip (at least 100 ms): once;
    // after it: again.
    {"repeated NACK",
     1'000'000,
     50 * kMs,
     false,
     50,
     -1,
     {{10, 60 * kMs}, {10, 150 * kMs}, {10, 161 * kMs}},
     {V::send, V::repeated, V::send}},
    // A key frame started after the lost packet: its frame is of no use.
    {"superseded by a key frame",
     1'000'000,
     50 * kMs,
     false,
     50,
     30,
     {{10, 70 * kMs}, {35, 90 * kMs}},
     {V::superseded, V::send}},
    // The controller sees the link full: 10 % of 1 Mbit/s, the burst at its
    // floor of 2,500 bytes: two packets, then a packet per 96 ms.
    {"congested",
     1'000'000,
     50 * kMs,
     true,
     50,
     -1,
     {{10, 60 * kMs}, {11, 60 * kMs}, {12, 60 * kMs}, {13, 130 * kMs}, {14, 160 * kMs}},
     {V::send, V::send, V::congested, V::congested, V::send}},
    // Never sent (or long overwritten): unknown.
    {"unknown", 1'000'000, 50 * kMs, false, 5, -1, {{40, 60 * kMs}}, {V::unknown}},
    // 25 % of 1 Mbit/s with a 100 ms burst: 3,125 bytes, two packets at
    // once; the third waits until the bucket holds 1,202 bytes again
    // (31.25 kB/s: 15.4 ms later).
    {"budget burst and refill",
     1'000'000,
     100 * kMs,
     false,
     50,
     -1,
     {{10, 60 * kMs}, {11, 60 * kMs}, {12, 60 * kMs}, {13, 70 * kMs}, {14, 100 * kMs}},
     {V::send, V::send, V::over_budget, V::over_budget, V::send}},
    // A NACK storm on a low target: the share holds whatever is asked.
    {"storm on a low target",
     250'000,
     100 * kMs,
     false,
     50,
     -1,
     {{10, 100 * kMs}, {11, 100 * kMs}, {12, 100 * kMs}, {13, 101 * kMs}},
     {V::send, V::send, V::over_budget, V::over_budget}},
};

INSTANTIATE_TEST_SUITE_P(Table, RtxBudgetCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<rtx_case>& p) {
                           std::string n = p.param.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// What the NACKs tell of the link: packets of 1,200 bytes every 4 ms
// (2.4 Mbit/s) from 0 to `sent`-1; from `lost_from` on, the first `lost` of
// every `every` packets are lost and NACKed in order (-1: only `ask`); the
// view of the NACK of `ask`.
struct nack_case {
  const char* name;
  int sent;
  int lost_from;
  int every, lost;
  int ask;
  std::int64_t since_us;
  bool valid;
  unsigned packets, lost_packets;
  std::uint32_t delivered_kbps_min, delivered_kbps_max;
  std::uint64_t sent_after_bytes;
};

class NackLossCases : public ::testing::TestWithParam<nack_case> {};

TEST_P(NackLossCases, Sees) {
  const nack_case& k = GetParam();
  RtxBudget b;
  for (int i = 0; i < k.sent; ++i) {
    b.sent(static_cast<std::uint16_t>(65500 + i), 1200, 1000, i == 0, i * 4 * kMs);
  }
  const std::int64_t now = k.sent * 4 * kMs + 300 * kMs;
  NackLoss v;
  for (int i = k.lost_from < 0 ? k.ask : k.lost_from; i <= k.ask; ++i) {
    if (k.lost_from >= 0 && (i - k.lost_from) % k.every >= k.lost) continue;
    v = b.nacked(static_cast<std::uint16_t>(65500 + i), k.since_us, now);
  }
  EXPECT_EQ(v.age_us, now - k.ask * 4 * kMs);
  EXPECT_EQ(v.valid, k.valid);
  if (!k.valid) return;
  EXPECT_EQ(v.packets, k.packets);
  EXPECT_EQ(v.lost, k.lost_packets);
  EXPECT_NEAR(v.sent_bps, 2'400'000, 80'000);
  EXPECT_GE(v.delivered_bps, k.delivered_kbps_min * 1000);
  EXPECT_LE(v.delivered_bps, k.delivered_kbps_max * 1000);
  EXPECT_EQ(v.sent_after_bytes, k.sent_after_bytes);
}

const nack_case kNackCases[] = {
    // 2.4 Mbit/s into a link that passes one packet in four: the window is
    // the 250 ms before packet 138 (76..138), 48 of its 63 packets lost; 61
    // packets sent after it.
    {"the link fell to a quarter", 200, 40, 4, 3, 138, 0, true, 63, 48, 550, 650, 61 * 1200},
    // Losses began at packet 120: the window starts there, so what got
    // through is not taken from the time before.
    {"from where the losses began", 200, 120, 4, 3, 158, 0, true, 39, 30, 550, 650, 41 * 1200},
    // A lossy link: one packet in ten lost (70..130, 7 of 61).
    {"one in ten lost", 200, 40, 10, 1, 130, 0, true, 61, 7, 2'050, 2'250, 69 * 1200},
    // A lone loss tells nothing of a rate.
    {"a lone loss", 200, -1, 1, 1, 139, 0, false, 0, 0, 0, 0, 0},
    // Not enough packets since the last drain ended.
    {"packets before the drain do not count", 200, 40, 4, 3, 138, 520 * kMs, false, 0, 0, 0, 0, 0},
    {"too few packets sent yet", 10, 0, 1, 1, 5, 0, false, 0, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, NackLossCases, ::testing::ValuesIn(kNackCases),
                         [](const ::testing::TestParamInfo<nack_case>& p) {
                           std::string n = p.param.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(NackLoss, OnlyTheFirstNackOfAPacketCounts) {
  RtxBudget b;
  for (int i = 0; i < 50; ++i) {
    b.sent(static_cast<std::uint16_t>(i), 1200, 1000, i == 0, i * 8 * kMs);
  }
  NackLoss v;
  for (int i = 20; i <= 40; ++i) v = b.nacked(static_cast<std::uint16_t>(i), 0, 500 * kMs);
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(v.lost, 21u);
  EXPECT_FALSE(b.nacked(40, 0, 520 * kMs).valid) << "the phone repeats what it still misses";
  EXPECT_FALSE(b.nacked(70, 0, 520 * kMs).valid) << "never sent";
}

TEST(RtxBudget, NothingIsResentWhileTheLinkDrains) {
  RtxBudget b;
  for (int i = 0; i < 50; ++i) b.sent(static_cast<std::uint16_t>(i), 1200, 1000, i == 0, i * kMs);
  RtxLink link{1'000'000, 50 * kMs, true, true};
  EXPECT_EQ(b.request(40, link, 60 * kMs), RtxVerdict::congested);
  link.hold = false;
  EXPECT_EQ(b.request(40, link, 61 * kMs), RtxVerdict::send);
}

TEST(RtxLinkCongested, FromTheControllersSignals) {
  AdaptiveRateState s;
  adaptive_reset(s, 0);
  const std::int64_t now = 10'000 * kMs;
  EXPECT_FALSE(rtx_link_congested(s, now));
  s.last_cut_us = now - 500 * kMs;
  EXPECT_TRUE(rtx_link_congested(s, now)) << "a cut half a second ago";
  s.last_cut_us = now - 1500 * kMs;
  EXPECT_FALSE(rtx_link_congested(s, now));
  s.drain_until_us = now + 100 * kMs;
  EXPECT_TRUE(rtx_link_congested(s, now)) << "the link is left to drain";
  s.drain_until_us = 0;
  s.loss = 0.2;
  s.loss_us = now - 500 * kMs;
  EXPECT_TRUE(rtx_link_congested(s, now)) << "20 % lost";
  s.loss = 0.05;
  EXPECT_FALSE(rtx_link_congested(s, now)) << "5 % lost: a lossy link, not a full one";
}

TEST(RtpVideoFields, FindsKeyFrameStarts) {
  // RTP header with a one-word one-byte extension, then the payload.
  auto packet = [](std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> p = {0x90, 0x66, 0x12, 0x34, 0,    0,    0x10, 0,    0xAA, 0xBB,
                                   0xCC, 0xDD, 0xBE, 0xDE, 0x00, 0x01, 0x31, 0x00, 0x01, 0x00};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  const struct {
    std::vector<std::uint8_t> payload;
    bool key;
  } cases[] = {
      {{0x78, 0x00, 0x10, 0x67, 0x42}, true},  // STAP-A with an SPS first
      {{0x7C, 0x85, 0x88}, true},              // FU-A start of an IDR
      {{0x7C, 0x05, 0x88}, false},             // FU-A middle of an IDR
      {{0x7C, 0x81, 0x9A}, false},             // FU-A start of a P slice
      {{0x65, 0x88}, true},                    // single IDR
      {{0x41, 0x9A}, false},                   // single P slice
  };
  for (const auto& k : cases) {
    RtpVideoFields f;
    const auto p = packet(k.payload);
    ASSERT_TRUE(rtp_video_fields(p.data(), p.size(), &f));
    EXPECT_EQ(f.payload_type, 0x66);
    EXPECT_EQ(f.seq, 0x1234);
    EXPECT_EQ(f.timestamp, 0x1000u);
    EXPECT_EQ(f.ssrc, 0xAABBCCDDu);
    EXPECT_EQ(f.key_frame_start, k.key) << int(k.payload[0]) << " " << int(k.payload[1]);
  }
  const std::uint8_t short_packet[4] = {0x80, 0x66, 0, 1};
  RtpVideoFields f;
  EXPECT_FALSE(rtp_video_fields(short_packet, sizeof short_packet, &f));
}

}  // namespace
