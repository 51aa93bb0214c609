#include "streaming/receiver_report.h"

namespace {

constexpr std::uint8_t kRtcpSr = 200;
constexpr std::uint8_t kRtcpRr = 201;
constexpr std::size_t kBlockSize = 24;
constexpr std::size_t kSenderInfoSize = 20;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace

std::vector<ReceiverReport> rtcp_report_blocks(const std::uint8_t* data, std::size_t size) {
  std::vector<ReceiverReport> out;
  std::size_t at = 0;
  while (data != nullptr && at + 4 <= size) {
    const std::uint8_t* p = data + at;
    if ((p[0] >> 6) != 2) break;
    const std::size_t count = p[0] & 0x1f;
    const std::uint8_t type = p[1];
    const std::size_t length = (std::size_t{p[2]} << 8 | p[3]) * 4 + 4;
    if (at + length > size) break;
    if (type == kRtcpSr || type == kRtcpRr) {
      const std::size_t head = 8 + (type == kRtcpSr ? kSenderInfoSize : 0);
      if (length < head) break;
      const std::uint32_t reporter = be32(p + 4);
      for (std::size_t i = 0; i < count && head + (i + 1) * kBlockSize <= length; ++i) {
        const std::uint8_t* b = p + head + i * kBlockSize;
        ReceiverReport r;
        r.reporter_ssrc = reporter;
        r.source_ssrc = be32(b);
        r.fraction_lost = b[4];
        std::uint32_t lost = (std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7];
        if ((lost & 0x800000U) != 0) lost |= 0xff000000U;  // 24-bit two's complement
        r.cumulative_lost = static_cast<std::int32_t>(lost);
        r.extended_highest_seq = be32(b + 8);
        r.jitter = be32(b + 12);
        r.last_sr = be32(b + 16);
        r.delay_since_last_sr = be32(b + 20);
        out.push_back(r);
      }
    }
    at += length;
  }
  return out;
}

std::int64_t report_round_trip_us(const ReceiverReport& r, std::uint32_t now_ntp_middle) {
  if (r.last_sr == 0) return -1;
  const std::uint32_t rtt = now_ntp_middle - r.last_sr - r.delay_since_last_sr;
  if (rtt > 0x7fffffffU) return 0;  // clocks a little apart: as good as no delay
  return static_cast<std::int64_t>(rtt) * 1'000'000 / 65536;
}
