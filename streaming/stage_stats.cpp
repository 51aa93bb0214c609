#include "streaming/stage_stats.h"

#include <algorithm>

#include "runtime/text_format.h"

namespace {

constexpr std::size_t kMaxPending = 64;
// A frame handed longer ago than this was thrown away on the way (the pacer
// never holds that much).
constexpr std::int64_t kMaxPendingAgeUs = 2'000'000;
// Markers in a row that match no handed frame before the offset is learnt again.
constexpr unsigned kMissesBeforeRelearn = 2;

}  // namespace

std::optional<std::string> encoder_perf_add(EncoderPerf& p, std::uint32_t jpeg_us,
                                            std::uint32_t nv12_us, std::uint32_t encode_us,
                                            std::uint32_t total_us) {
  p.jpeg_sum += jpeg_us;
  p.nv12_sum += nv12_us;
  p.encode_sum += encode_us;
  p.total_sum += total_us;
  p.jpeg_max = std::max(p.jpeg_max, jpeg_us);
  p.nv12_max = std::max(p.nv12_max, nv12_us);
  p.encode_max = std::max(p.encode_max, encode_us);
  p.total_max = std::max(p.total_max, total_us);
  if (++p.count < kEncoderPerfFrames) return std::nullopt;
  const auto avg = [&p](std::uint64_t sum) { return static_cast<unsigned>(sum / p.count / 1000); };
  const auto ms = [](std::uint32_t us) { return static_cast<unsigned>(us / 1000); };
  std::string line = text_format(
      "mpp_h264_source: perf avg/max jpeg_decode=%u/%u ms i420_nv12=%u/%u ms mpp_encode=%u/%u ms "
      "total=%u/%u ms",
      avg(p.jpeg_sum), ms(p.jpeg_max), avg(p.nv12_sum), ms(p.nv12_max), avg(p.encode_sum),
      ms(p.encode_max), avg(p.total_sum), ms(p.total_max));
  p = EncoderPerf{};
  return line;
}

std::optional<std::string> slow_decode_add(SlowDecodes& s, std::uint32_t us, std::int64_t now_us) {
  if (us <= kSlowDecodeUs) return std::nullopt;
  ++s.count;
  s.max_us = std::max(s.max_us, us);
  s.last_us = us;
  if (s.logged && now_us - s.log_us < kSlowDecodeLogGapUs) return std::nullopt;
  std::string line = text_format(
      "mpp_h264_source: JPEG decode slow count=%u last=%u us max=%u us (>15ms, rate-limited 5s)",
      s.count, s.last_us, s.max_us);
  s.logged = true;
  s.log_us = now_us;
  s.count = 0;
  s.max_us = 0;
  return line;
}

void StageMeter::Figure::add(std::int64_t us) {
  const std::uint64_t v = us > 0 ? static_cast<std::uint64_t>(us) : 0;
  sum += v;
  max = std::max(max, v);
}

void StageMeter::handed(std::uint32_t rtp_ts, const FrameStageTimes& t, std::int64_t paced_us) {
  std::lock_guard<std::mutex> guard(lock_);
  pending_.push_back(Pending{rtp_ts, t, paced_us});
  // Frames the pacer threw away never leave.
  while (pending_.size() > kMaxPending) pending_.pop_front();
}

void StageMeter::left(std::uint32_t packet_ts, bool marker, std::int64_t now_us) {
  if (!marker) return;
  std::lock_guard<std::mutex> guard(lock_);
  while (!pending_.empty() && now_us - pending_.front().paced_us > kMaxPendingAgeUs) {
    pending_.pop_front();
  }
  if (pending_.empty()) return;
  // Learnt from the frame handed last: a wrong guess (the pacer still held
  // older frames) points at frames not handed yet, misses and is learnt again,
  // while the right one keeps matching.
  if (!offset_) offset_ = packet_ts - pending_.back().ts;
  const std::uint32_t ts = packet_ts - *offset_;
  const auto it =
      std::find_if(pending_.begin(), pending_.end(), [ts](const Pending& p) { return p.ts == ts; });
  if (it == pending_.end()) {
    if (++misses_ >= kMissesBeforeRelearn) offset_.reset(), misses_ = 0;
    return;
  }
  misses_ = 0;
  const Pending p = *it;
  // Frames handed before this one and still waiting were dropped on the way.
  pending_.erase(pending_.begin(), it + 1);
  if (p.t.encoded_us > 0 && p.t.capture_us > 0) {
    encode_.add(p.t.encoded_us - p.t.capture_us);
    ++encode_frames_;
  }
  if (p.t.encoded_us > 0) queue_.add(p.paced_us - p.t.encoded_us);
  pace_.add(now_us - p.paced_us);
  total_.add(now_us - (p.t.capture_us > 0 ? p.t.capture_us : p.paced_us));
  ++frames_;
}

std::string StageMeter::take_suffix() {
  std::lock_guard<std::mutex> guard(lock_);
  if (frames_ == 0) return "";
  const auto fig = [](const Figure& f, std::uint32_t n) {
    const double avg = n > 0 ? static_cast<double>(f.sum) / n / 1000.0 : 0.0;
    return text_format("%.1f/%.1f", avg, static_cast<double>(f.max) / 1000.0);
  };
  std::string out =
      " stages avg/max capture->encoded=" + fig(encode_, encode_frames_) +
      " encoded->paced=" + fig(queue_, frames_) + " paced->sent=" + fig(pace_, frames_) +
      " capture->sent=" + fig(total_, frames_) + text_format(" ms frames=%u", frames_);
  encode_ = queue_ = pace_ = total_ = Figure{};
  frames_ = encode_frames_ = 0;
  return out;
}

void StageMeter::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  pending_.clear();
  offset_.reset();
  misses_ = 0;
}
