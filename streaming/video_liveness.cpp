#include "streaming/video_liveness.h"

namespace {

constexpr const char* kReportsStalled = "receiver reports show no new video";
constexpr const char* kFeedbackStalled = "transport-wide feedback shows no new video";
constexpr const char* kPhoneSilent = "the phone stopped reporting";

void progress(VideoLiveness& v, std::int64_t now_ms) {
  v.last_progress_ms = now_ms;
  v.stalled_by = nullptr;
}

bool enough(std::int64_t packets, std::int64_t span_ms) {
  return packets >= 2 && packets * 1000 >= kVideoMinPacketsPerSecond * span_ms;
}

}  // namespace

void video_liveness_start(VideoLiveness& v, std::int64_t now_ms) {
  v = VideoLiveness{};
  v.last_progress_ms = now_ms;
}

void video_liveness_report(VideoLiveness& v, std::int64_t now_ms, std::uint32_t ext_highest_seq,
                           std::int32_t cumulative_lost, std::int64_t sent_total) {
  const std::int64_t received = static_cast<std::int64_t>(ext_highest_seq) - cumulative_lost;
  v.last_report_ms = now_ms;
  if (!v.rr_base || ext_highest_seq < v.rr_ext_seq) {
    // The first report, or a phone that started counting again: the phone
    // has had video by now; what follows is measured from here.
    v.rr_base = true;
    progress(v, now_ms);
  } else {
    const std::int64_t span = now_ms - v.rr_ms;
    const std::int64_t got = received - v.rr_received;
    if (enough(got, span > 0 ? span : 1)) {
      std::int64_t at = now_ms;
      const std::int64_t sent = sent_total >= 0 && v.rr_sent >= 0 ? sent_total - v.rr_sent : 0;
      if (sent > got && span > 0) at = v.rr_ms + span * got / sent;
      progress(v, at);
    } else if (v.stalled_by == nullptr) {
      v.stalled_by = kReportsStalled;
    }
  }
  v.rr_received = received;
  v.rr_ext_seq = ext_highest_seq;
  v.rr_ms = now_ms;
  v.rr_sent = sent_total;
}

void video_liveness_feedback(VideoLiveness& v, std::int64_t now_ms, std::size_t received,
                             std::size_t lost) {
  if (received == 0 && lost == 0) return;
  v.last_report_ms = now_ms;
  v.feedback.emplace_back(now_ms, received);
  while (!v.feedback.empty() && v.feedback.front().first <= now_ms - kVideoFeedbackWindowMs) {
    v.feedback.pop_front();
  }
  std::int64_t in_window = 0;
  for (const auto& [ms, n] : v.feedback) in_window += static_cast<std::int64_t>(n);
  if (received > 0 && enough(in_window, kVideoFeedbackWindowMs)) {
    progress(v, now_ms);
  } else if (v.stalled_by == nullptr) {
    v.stalled_by = kFeedbackStalled;
  }
}

VideoLivenessResult video_liveness_judge(const VideoLiveness& v, std::int64_t now_ms) {
  VideoLivenessResult r;
  r.stale_ms = now_ms - v.last_progress_ms;
  if (v.last_report_ms < 0) return r;  // the phone has not reported yet
  if (now_ms - v.last_report_ms >= kVideoSilentAfterMs && r.stale_ms >= kVideoBlindAfterMs) {
    r.verdict = VideoVerdict::blind;
    r.reason = kPhoneSilent;
  } else if (v.stalled_by != nullptr && r.stale_ms >= kVideoBlindAfterMs) {
    r.verdict = VideoVerdict::blind;
    r.reason = v.stalled_by;
  }
  return r;
}
