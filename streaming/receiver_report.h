// Report blocks of the phone's RTCP receiver and sender reports: what it
// says it received of our video (loss, the highest sequence number, jitter,
// the round-trip stamps). Pure parsing; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ReceiverReport {
  std::uint32_t reporter_ssrc = 0;  // who sent the report
  std::uint32_t source_ssrc = 0;    // whose packets it is about
  std::uint8_t fraction_lost = 0;   // of 256, since the previous report
  std::int32_t cumulative_lost = 0;
  std::uint32_t extended_highest_seq = 0;
  std::uint32_t jitter = 0;               // RTP clock units
  std::uint32_t last_sr = 0;              // middle 32 bits of our last SR's NTP time, 0: none
  std::uint32_t delay_since_last_sr = 0;  // 1/65536 s
};

// Every report block of a compound RTCP packet (SR and RR alike). A packet
// cut short or not RTCP yields the blocks read before the fault.
std::vector<ReceiverReport> rtcp_report_blocks(const std::uint8_t* data, std::size_t size);

// The round trip from a block that echoes one of our SRs, given the middle
// 32 bits of the NTP time now (same clock as the SR's); -1 when it echoes none.
std::int64_t report_round_trip_us(const ReceiverReport& r, std::uint32_t now_ntp_middle);
