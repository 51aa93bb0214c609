#include "streaming/receiver_report.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

void block(std::vector<std::uint8_t>& v, std::uint32_t ssrc, std::uint8_t fraction,
           std::uint32_t lost24, std::uint32_t seq, std::uint32_t lsr, std::uint32_t dlsr) {
  put32(v, ssrc);
  v.push_back(fraction);
  v.push_back(static_cast<std::uint8_t>(lost24 >> 16));
  v.push_back(static_cast<std::uint8_t>(lost24 >> 8));
  v.push_back(static_cast<std::uint8_t>(lost24));
  put32(v, seq);
  put32(v, 77);  // jitter
  put32(v, lsr);
  put32(v, dlsr);
}

}  // namespace

TEST(ReceiverReport, BlocksOfSrAndRrInACompoundPacketAreRead) {
  std::vector<std::uint8_t> p;
  // SR with one block, then RR with two, then an SDES that carries none.
  p.insert(p.end(), {0x81, 200, 0, 12});
  put32(p, 0x1111);
  for (int i = 0; i < 5; ++i) put32(p, 0);
  block(p, 0xabc, 64, 0x000010, 70000, 0x12345678, 0x10000);
  p.insert(p.end(), {0x82, 201, 0, 13});
  put32(p, 0x2222);
  block(p, 0xabc, 0, 0xfffffe, 70010, 0, 0);  // cumulative lost -2 (duplicates)
  block(p, 0xdef, 255, 0x7fffff, 5, 0, 0);
  p.insert(p.end(), {0x81, 202, 0, 1});
  put32(p, 0x2222);

  const auto r = rtcp_report_blocks(p.data(), p.size());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].reporter_ssrc, 0x1111u);
  EXPECT_EQ(r[0].source_ssrc, 0xabcu);
  EXPECT_EQ(r[0].fraction_lost, 64);
  EXPECT_EQ(r[0].cumulative_lost, 16);
  EXPECT_EQ(r[0].extended_highest_seq, 70000u);
  EXPECT_EQ(r[0].jitter, 77u);
  EXPECT_EQ(r[1].reporter_ssrc, 0x2222u);
  EXPECT_EQ(r[1].cumulative_lost, -2);
  EXPECT_EQ(r[1].extended_highest_seq, 70010u);
  EXPECT_EQ(r[2].source_ssrc, 0xdefu);
  EXPECT_EQ(r[2].cumulative_lost, 0x7fffff);
}

TEST(ReceiverReport, ShortOrForeignDataYieldsOnlyWholeBlocks) {
  std::vector<std::uint8_t> p;
  p.insert(p.end(), {0x81, 201, 0, 7});
  put32(p, 1);
  block(p, 2, 10, 0, 3, 0, 0);
  // Every cut of the packet: no block read past the end, the whole one at the end.
  for (std::size_t n = 0; n <= p.size(); ++n) {
    EXPECT_EQ(rtcp_report_blocks(p.data(), n).size(), n == p.size() ? 1u : 0u) << n;
  }
  // A count larger than the length gives what the length holds.
  p[0] = 0x85;
  EXPECT_EQ(rtcp_report_blocks(p.data(), p.size()).size(), 1u);
  // Not version 2.
  p[0] = 0x41;
  EXPECT_TRUE(rtcp_report_blocks(p.data(), p.size()).empty());
  EXPECT_TRUE(rtcp_report_blocks(nullptr, 10).empty());
}

TEST(ReceiverReport, RoundTripFromTheEchoedSenderReport) {
  ReceiverReport r;
  EXPECT_EQ(report_round_trip_us(r, 1000), -1);             // echoes no SR
  r.last_sr = 0x00010000;                                   // 1 s
  r.delay_since_last_sr = 0x00008000;                       // held 0.5 s by the phone
  EXPECT_EQ(report_round_trip_us(r, 0x0001c000), 250'000);  // now 1.75 s
  EXPECT_EQ(report_round_trip_us(r, 0x00017000), 0);        // clocks apart: not negative
}
