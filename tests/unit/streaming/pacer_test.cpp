// The pacer on its own: ticks come from a scheduler the test runs by hand
// while it moves the monotonic clock by each tick's delay.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <vector>

#include "streaming/pacer.h"
#include "tests/support/fake_clock.h"

namespace {

class Pacer : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc_pacing_scheduler_set([this](std::chrono::milliseconds delay, std::function<void()> task) {
      due_.push_back({delay, std::move(task)});
    });
  }
  void TearDown() override {
    rtc_pacing_scheduler_set(nullptr);
    for (int id : tracks_) rtcDeleteTrack(id);
  }

  // A track whose packets are recorded with the (driven) time they left.
  int track() {
    const int id = rtc_track_add([this](RtpPacket&& packet) {
      sent_ms_.push_back(static_cast<double>(clock_.ns() - start_ns_) / 1e6);
      sent_bytes_ += packet.size();
      std::uint16_t seq = 0;
      std::uint32_t ts = 0;
      bool marker = false;
      if (rtp_header_fields(packet, &seq, &ts, &marker)) sent_.push_back({seq, ts});
    });
    tracks_.push_back(id);
    return id;
  }

  static std::vector<RtpPacket> frame(int packets, std::size_t size = 1200) {
    return std::vector<RtpPacket>(static_cast<std::size_t>(packets), RtpPacket(size, 0x80));
  }

  // RTP packets of one frame: sequence numbers from `first_seq`, the marker
  // on the last.
  static std::vector<RtpPacket> rtp_frame(std::uint16_t first_seq, std::uint32_t ts, int packets,
                                          bool ends = true) {
    std::vector<RtpPacket> out;
    for (int i = 0; i < packets; ++i) {
      RtpPacket p(1200, 0);
      p[0] = 0x80;
      p[1] = (ends && i == packets - 1) ? 0xE0 : 0x60;
      const auto seq = static_cast<std::uint16_t>(first_seq + i);
      p[2] = static_cast<std::uint8_t>(seq >> 8), p[3] = static_cast<std::uint8_t>(seq);
      for (int b = 0; b < 4; ++b) p[4 + b] = static_cast<std::uint8_t>(ts >> (24 - 8 * b));
      out.push_back(std::move(p));
    }
    return out;
  }

  // Runs the scheduled ticks, each after its delay, until none is left.
  void run_ticks() {
    while (!due_.empty()) run_one_tick();
  }
  void run_one_tick() {
    auto next = std::move(due_.front());
    due_.pop_front();
    clock_.advance_ms(static_cast<double>(next.delay.count()));
    next.task();
  }

  struct Due {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };
  rctest::fake_clock clock_;
  std::int64_t start_ns_ = 0;
  std::deque<Due> due_;
  std::vector<int> tracks_;
  std::vector<double> sent_ms_;
  std::size_t sent_bytes_ = 0;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> sent_;  // sequence, timestamp
};

TEST_F(Pacer, TenPacketFrameLeavesFourAtOnceThenAboutOneEvery6_7Ms) {
  const int tr = track();
  ASSERT_EQ(rtcChainPacingHandler(tr, 1431000, 5), 0);
  ASSERT_EQ(rtc_track_send(tr, frame(10)), 0);
  EXPECT_TRUE(sent_ms_.empty()) << "nothing passes the pacer directly";
  unsigned packets = 0, bytes = 0;
  ASSERT_EQ(rtcGetPacingQueueStats(tr, &packets, &bytes), 0);
  EXPECT_EQ(packets, 10u);
  EXPECT_EQ(bytes, 12000u);
  // An idle pacer ticks at once; then one interval after each tick.
  EXPECT_EQ(due_.front().delay, std::chrono::milliseconds(0));
  start_ns_ = clock_.ns();
  run_ticks();
  // A full bucket of 25 ms (4,472 bytes) lets 4 packets go, the 4th into
  // debt; then the 178,875 bytes/s pay for one packet per 6.7 ms.
  EXPECT_EQ(sent_ms_, (std::vector<double>{0, 0, 0, 0, 5, 10, 20, 25, 30, 40}));
  EXPECT_NEAR((sent_ms_.back() - sent_ms_[3]) / 6, 6.7, 0.1);
  EXPECT_EQ(sent_bytes_, 12000u);
  ASSERT_EQ(rtcGetPacingQueueStats(tr, &packets, &bytes), 0);
  EXPECT_EQ(packets, 0u);
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(due_.empty()) << "an empty queue leaves no tick scheduled";
}

TEST_F(Pacer, BucketHoldsFiveIntervalsWhenThatIsMoreThan25Ms) {
  // 8,000,000 bit/s and a 10 ms interval: 50 ms = 50,000 bytes.
  const int tr = track();
  ASSERT_EQ(rtcChainPacingHandler(tr, 8000000, 10), 0);
  ASSERT_EQ(rtc_track_send(tr, frame(60, 1000)), 0);
  start_ns_ = clock_.ns();
  run_ticks();
  std::size_t first = 0;
  while (first < sent_ms_.size() && sent_ms_[first] == 0) ++first;
  EXPECT_EQ(first, 50u);
}

TEST_F(Pacer, NewRateTakesEffectAtTheNextTick) {
  const int tr = track();
  ASSERT_EQ(rtcChainPacingHandler(tr, 1431000, 5), 0);
  ASSERT_EQ(rtc_track_send(tr, frame(10)), 0);
  start_ns_ = clock_.ns();
  ASSERT_EQ(rtcSetPacingBitrate(tr, 1920000), 0);  // 240,000 bytes/s: 6,000 in 25 ms
  run_ticks();
  ASSERT_EQ(sent_ms_.size(), 10u);
  EXPECT_EQ(sent_ms_[4], 0);
  EXPECT_GT(sent_ms_[5], 0);
}

// The benchmarks' comparison without pacing: the whole frame leaves at the
// first tick, and pacing resumes with the bucket as the rate allows.
TEST_F(Pacer, UnpacedLetsEachBatchLeaveWholeUntilPacingReturns) {
  struct restore {
    ~restore() { rtc_pacing_unpaced_set(false); }
  } paced_again;
  const int tr = track();
  ASSERT_EQ(rtcChainPacingHandler(tr, 1431000, 5), 0);
  rtc_pacing_unpaced_set(true);
  ASSERT_EQ(rtc_track_send(tr, frame(10)), 0);
  start_ns_ = clock_.ns();
  run_ticks();
  EXPECT_EQ(sent_ms_, std::vector<double>(10, 0.0));
  rtc_pacing_unpaced_set(false);
  clock_.advance_ms(100);
  ASSERT_EQ(rtc_track_send(tr, frame(10)), 0);
  start_ns_ = clock_.ns();
  run_ticks();
  ASSERT_EQ(sent_ms_.size(), 20u);
  EXPECT_EQ(std::vector<double>(sent_ms_.begin() + 10, sent_ms_.end()),
            (std::vector<double>{0, 0, 0, 0, 5, 10, 20, 25, 30, 40}));
}

TEST_F(Pacer, ClearReturnsTheQueueLengthAndEmptiesIt) {
  const int tr = track();
  ASSERT_EQ(rtcChainPacingHandler(tr, 1431000, 5), 0);
  int history_cleared = 0;
  ASSERT_EQ(rtc_track_set_history_clear(tr, [&] { ++history_cleared; }), 0);
  ASSERT_EQ(rtc_track_send(tr, frame(7)), 0);
  EXPECT_EQ(rtcClearPacingQueue(tr), 7);
  EXPECT_EQ(history_cleared, 1) << "dropped packets must not come back on a NACK";
  unsigned packets = 99, bytes = 99;
  ASSERT_EQ(rtcGetPacingQueueStats(tr, &packets, &bytes), 0);
  EXPECT_EQ(packets, 0u);
  EXPECT_EQ(bytes, 0u);
  run_ticks();
  EXPECT_TRUE(sent_ms_.empty());
  // Null outputs are allowed.
  EXPECT_EQ(rtcGetPacingQueueStats(tr, nullptr, nullptr), 0);
}

TEST_F(Pacer, ClearDropsWholeFramesAndLeavesNoGapInTheSequence) {
  using Sent = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
  const int tr = track();
  ASSERT_EQ(rtcChainPacingHandler(tr, 1431000, 5), 0);
  // Frame 100 (6 packets): the first tick lets 4 go. Frame 200 waits whole.
  ASSERT_EQ(rtc_track_send(tr, rtp_frame(65532, 100, 6)), 0);
  ASSERT_EQ(rtc_track_send(tr, rtp_frame(2, 200, 3)), 0);
  run_one_tick();
  ASSERT_EQ(sent_.size(), 4u);
  // Frame 300 arrives in two batches with the clear between them.
  ASSERT_EQ(rtc_track_send(tr, rtp_frame(5, 300, 2, false)), 0);
  EXPECT_EQ(rtcClearPacingQueue(tr), 5) << "frame 200 and the start of frame 300";
  unsigned packets = 0;
  ASSERT_EQ(rtcGetPacingQueueStats(tr, &packets, nullptr), 0);
  EXPECT_EQ(packets, 2u) << "the rest of frame 100 stays";
  ASSERT_EQ(rtc_track_send(tr, rtp_frame(7, 300, 2)), 0);
  ASSERT_EQ(rtc_track_send(tr, rtp_frame(9, 400, 2)), 0);
  run_ticks();
  EXPECT_EQ(sent_, (Sent{{65532, 100},
                         {65533, 100},
                         {65534, 100},
                         {65535, 100},
                         {0, 100},
                         {1, 100},
                         {2, 400},
                         {3, 400}}));
  // Nothing on the wire mid-frame: the whole queue goes, later frames follow on.
  ASSERT_EQ(rtc_track_send(tr, rtp_frame(11, 500, 3)), 0);
  EXPECT_EQ(rtcClearPacingQueue(tr), 3);
  ASSERT_EQ(rtc_track_send(tr, rtp_frame(14, 600, 1)), 0);
  run_ticks();
  EXPECT_EQ(sent_.back(), (std::pair<std::uint16_t, std::uint32_t>{4, 600}));
}

TEST_F(Pacer, ErrorReturns) {
  const int plain = track();
  const int paced = track();
  ASSERT_EQ(rtcChainPacingHandler(paced, 1431000, 5), 0);
  unsigned packets = 0;
  const struct {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"chain at bitrate 0", [&] { return rtcChainPacingHandler(plain, 0, 5); }},
      {"chain at interval 0", [&] { return rtcChainPacingHandler(plain, 1431000, 0); }},
      {"chain on an unknown track", [&] { return rtcChainPacingHandler(9999, 1431000, 5); }},
      {"rate 0", [&] { return rtcSetPacingBitrate(paced, 0); }},
      {"rate without handler", [&] { return rtcSetPacingBitrate(plain, 1000000); }},
      {"stats without handler", [&] { return rtcGetPacingQueueStats(plain, &packets, nullptr); }},
      {"clear without handler", [&] { return rtcClearPacingQueue(plain); }},
      {"send on an unknown track", [&] { return rtc_track_send(9999, frame(1)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), -1) << c.what;
  // The refused rate left the old one: 4 packets on the first tick.
  ASSERT_EQ(rtc_track_send(paced, frame(10)), 0);
  start_ns_ = clock_.ns();
  run_ticks();
  ASSERT_EQ(sent_ms_.size(), 10u);
  EXPECT_EQ(sent_ms_[3], 0);
  EXPECT_GT(sent_ms_[4], 0);
}

TEST_F(Pacer, DeletedTrackHasNoPacer) {
  const int tr = rtc_track_add([](RtpPacket&&) {});
  ASSERT_EQ(rtcChainPacingHandler(tr, 1431000, 5), 0);
  ASSERT_EQ(rtcDeleteTrack(tr), 0);
  EXPECT_EQ(rtcSetPacingBitrate(tr, 1000000), -1);
  EXPECT_EQ(rtcGetPacingQueueStats(tr, nullptr, nullptr), -1);
  EXPECT_EQ(rtcClearPacingQueue(tr), -1);
}

TEST_F(Pacer, WithoutHandlerPacketsPassAtOnce) {
  const int tr = track();
  ASSERT_EQ(rtc_track_send(tr, frame(3)), 0);
  EXPECT_EQ(sent_ms_.size(), 3u);
  EXPECT_TRUE(due_.empty());
}

TEST_F(Pacer, TickAfterTheHandlerIsGoneDoesNothing) {
  const int tr = track();
  ASSERT_EQ(rtcChainPacingHandler(tr, 1431000, 5), 0);
  ASSERT_EQ(rtc_track_send(tr, frame(3)), 0);
  ASSERT_EQ(rtcDeleteTrack(tr), 0);
  run_ticks();
  EXPECT_TRUE(sent_ms_.empty());
}

}  // namespace

namespace {

TEST(RtpDetails, AbsSendTimeGoesIntoTheHeader) {
  // V=2, no CSRC, no extension; 2 payload bytes.
  RtpPacket p = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0xBB};
  ASSERT_TRUE(rtp_set_abs_send_time(p, 3, 1'500'000));  // 1.5 s = 0x060000
  const RtpPacket want = {0x90, 0x60, 0,    1, 0, 0,    0,    2,    0,    0,    0,
                          3,    0xBE, 0xDE, 0, 1, 0x32, 0x06, 0x00, 0x00, 0xAA, 0xBB};
  EXPECT_EQ(p, want);
  // One extension per packet; bad ids and short packets stay as they are.
  EXPECT_FALSE(rtp_set_abs_send_time(p, 3, 0));
  RtpPacket short_one(8, 0x80);
  EXPECT_FALSE(rtp_set_abs_send_time(short_one, 3, 0));
  RtpPacket q = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  EXPECT_FALSE(rtp_set_abs_send_time(q, 15, 0));
  // The 24-bit clock wraps every 64 s.
  RtpPacket r = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  ASSERT_TRUE(rtp_set_abs_send_time(r, 1, 65'000'000));  // 65 s: 1 s after the wrap
  EXPECT_EQ(r[17], 0x04);
}

TEST(RtpDetails, RembBitrate) {
  const struct {
    std::vector<std::uint8_t> fci;
    bool ok;
    std::uint32_t bps;
  } cases[] = {
      // 1 SSRC, exp 3, mantissa 125,000: 1,000,000 bit/s
      {{'R', 'E', 'M', 'B', 1, (3 << 2) | 0x01, 0xE8, 0x48, 0, 0, 0, 1}, true, 1'000'000},
      {{'R', 'E', 'M', 'B', 1, 0, 0, 0}, true, 0},
      {{'R', 'E', 'M', 'B', 1, 0xFF, 0xFF, 0xFF}, true, UINT32_MAX},
      {{'R', 'E', 'M', 'X', 1, 0, 0, 1}, false, 0},
      {{'R', 'E', 'M', 'B', 1, 0}, false, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t bps = 0;
    EXPECT_EQ(remb_bitrate_from_fci(c.fci.data(), c.fci.size(), &bps), c.ok);
    EXPECT_EQ(bps, c.bps);
  }
}

}  // namespace
