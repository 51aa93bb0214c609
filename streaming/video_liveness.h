// Whether the phone still receives our video, judged from what it reports:
// the receiver reports' packet counts (extended highest sequence number less
// the cumulative loss) and the transport-wide feedback's received packets.
// Pure decisions over time: every call is given the time (monotonic ms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

// The phone has had no new video for this long: it is blind.
inline constexpr std::int64_t kVideoBlindAfterMs = 1000;
// A phone that reported and then went quiet this long counts as blind too
// (its reports, not only our video, are lost).
inline constexpr std::int64_t kVideoSilentAfterMs = 2500;
// Fewer packets a second than this reaching the phone carry no moving
// picture (the lowest video rate still sends far more): a link that lets a
// packet through now and then is as good as cut.
inline constexpr std::int64_t kVideoMinPacketsPerSecond = 6;
// Transport-wide feedback is judged over this window: a message that
// reports packets received, with enough received in the window, is progress.
inline constexpr std::int64_t kVideoFeedbackWindowMs = 500;

enum class VideoVerdict { live, blind };

struct VideoLivenessResult {
  VideoVerdict verdict = VideoVerdict::live;
  const char* reason = "";    // why blind (a fixed text)
  std::int64_t stale_ms = 0;  // since the phone last showed new video
};

struct VideoLiveness {
  std::int64_t last_progress_ms = 0;  // the phone last showed new video (or the start)
  std::int64_t last_report_ms = -1;   // any report or feedback, -1: none yet
  // The reason of a report after last_progress_ms that showed none; null: none.
  const char* stalled_by = nullptr;
  bool rr_base = false;
  std::int64_t rr_received = 0;  // extended highest sequence less cumulative loss
  std::uint32_t rr_ext_seq = 0;
  std::int64_t rr_ms = 0;
  std::int64_t rr_sent = -1;                                  // sent_total at the previous report
  std::deque<std::pair<std::int64_t, std::size_t>> feedback;  // (ms, received) in the window
};

// A new video track: nothing known yet, never blind before the phone reports.
void video_liveness_start(VideoLiveness& v, std::int64_t now_ms);
// One report block about our video; `sent_total`: video packets we have sent
// so far (-1: not known). Where the phone got only part of what was sent
// since its previous report, its last new video is put that far into the
// interval rather than at its end (a link cut between two reports).
void video_liveness_report(VideoLiveness& v, std::int64_t now_ms, std::uint32_t ext_highest_seq,
                           std::int32_t cumulative_lost, std::int64_t sent_total = -1);
// One transport-wide feedback message: how many of its packets arrived and
// how many it reports lost.
void video_liveness_feedback(VideoLiveness& v, std::int64_t now_ms, std::size_t received,
                             std::size_t lost);
VideoLivenessResult video_liveness_judge(const VideoLiveness& v, std::int64_t now_ms);
