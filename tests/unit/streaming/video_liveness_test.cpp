// Whether the phone still gets video: scripted reports and feedback on a
// clock of the test's own, with the verdict asked at chosen times.
#include "streaming/video_liveness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Plays scripted timelines against the video liveness judge and checks its verdict at chosen
// milliseconds. Small builder functions make the steps, a table groups them into named scenarios,
// and one loop feeds each step to the judge or asks it for a verdict. Steps of a scenario share
// one state and run in list order, so a verdict rests on the reports and feedback listed before
// it, whatever their times.
enum class ev { report, feedback, expect_live, expect_blind };

struct step {
  ev kind;
  std::int64_t t;
  std::int64_t a = 0;            // report: extended highest sequence; feedback: received
  std::int64_t b = 0;            // report: cumulative lost; feedback: lost
  const char* reason = nullptr;  // expect_blind: the reason
  std::int64_t sent = -1;        // report: packets we had sent by then
};

// Leaves sent at -1, so the judge gets no count of sent packets. Both seq and lost are running
// totals here.
step rr(std::int64_t t, std::int64_t seq, std::int64_t lost = 0) {
  return {ev::report, t, seq, lost};
}
// A report with the count of packets we had sent by then.
step rrs(std::int64_t t, std::int64_t seq, std::int64_t sent) {
  return {ev::report, t, seq, 0, nullptr, sent};
}
// Unlike a report's totals, these counts cover one feedback window, so they start afresh in each
// call.
step fb(std::int64_t t, std::int64_t received, std::int64_t lost = 0) {
  return {ev::feedback, t, received, lost};
}
step live(std::int64_t t) {
  return {ev::expect_live, t};
}
step blind(std::int64_t t, const char* reason) {
  return {ev::expect_blind, t, 0, 0, reason};
}

// Compared as text with the judge's reason, so a change of wording there must be made here too.
constexpr const char* kRr = "receiver reports show no new video";
constexpr const char* kFb = "transport-wide feedback shows no new video";
constexpr const char* kSilent = "the phone stopped reporting";

struct scenario {
  const char* name;
  std::vector<step> steps;
};

// Once a report shows no progress, blind comes 1 s after the last new video; plain silence takes
// 2.5 s from the last report. With 30 new numbers and 29 new losses, one packet arrived, which is
// not progress. In the cut-link case, 50 of the 100 packets sent between 1000 and 2000 ms arrived,
// so the last video is put halfway, at 1500: live at 2499, blind at 2600.
const std::vector<scenario> kScenarios = {
    {"reports 0.5 to 1.5 s apart on a 30 packet/s stream stay live",
     {rr(0, 1000), live(400), rr(700, 1021), live(1900), rr(2100, 1063), rr(2600, 1078), live(3900),
      rr(4000, 1120), live(4900)}},
    {"no new packets: blind 1 s after the last report that showed some, not before",
     {rr(0, 1000), rr(1000, 1030), rr(1600, 1030), live(1600), live(1999), blind(2000, kRr),
      blind(3000, kRr)}},
    {"a late first standstill report still counts from the last progress",
     {rr(0, 1000), rr(1000, 1030), rr(2400, 1030), blind(2400, kRr)}},
    {"a packet now and then, the rest lost, is no video",
     {rr(0, 1000), rr(1000, 1030), rr(2000, 1060, 29), blind(2000, kRr), rr(3000, 1090, 58),
      blind(3000, kRr)}},
    {"the picture moving again lifts at the first report that shows it",
     {rr(0, 1000), rr(1000, 1030), rr(2000, 1030), blind(2000, kRr), rr(2800, 1050), live(2800)}},
    {"before the phone reports at all, never blind", {live(0), live(1000), live(10000)}},
    {"only the first report, then silence: blind once the reports have stopped",
     {rr(0, 1000), live(2000), live(2499), blind(2500, kSilent)}},
    {"a phone that starts counting again is a base, not a standstill",
     {rr(0, 5000), rr(1000, 5030), rr(1800, 100), live(2900), rr(3000, 130), live(3000)}},
    {"a link cut between two reports: the last new video is put where the phone's share ends",
     {rrs(0, 1000, 1000), rrs(1000, 1100, 1100), rrs(2000, 1150, 1200), rrs(2600, 1150, 1260),
      live(2499), blind(2600, kRr)}},
    {"what was sent and all arrived puts it at the report",
     {rrs(0, 1000, 1000), rrs(1000, 1100, 1100), rrs(1500, 1100, 1150), live(1999),
      blind(2000, kRr)}},
    {"the first report is the phone's first sign of video: a second is counted from it",
     {rr(1500, 20355), rr(2400, 20360), live(2400), live(2499), blind(2500, kRr)}},
    {"feedback every 100 ms stays live; losses alone make blind 1 s after the last window of video",
     {fb(0, 3), fb(100, 3), fb(200, 4), fb(300, 3), live(300), fb(400, 0, 4), fb(500, 0, 4),
      fb(600, 1, 3), fb(1300, 0, 5), live(1599), blind(1600, kFb), fb(1700, 1), blind(1700, kFb),
      fb(1800, 4), live(1800)}},
    {"feedback and reports together: the quicker one decides",
     {rr(0, 1000), fb(50, 5), fb(150, 5), rr(900, 1030), fb(1000, 0, 5), live(1899),
      blind(1900, kFb), fb(2100, 6), live(2100)}},
};

TEST(VideoLiveness, ScriptedTimelines) {
  for (const scenario& s : kScenarios) {
    // A fresh state for each scenario, with its clock starting at 0, keeps one script from
    // affecting the next.
    VideoLiveness v;
    video_liveness_start(v, 0);
    for (const step& st : s.steps) {
      const std::string at = std::string(s.name) + " at " + std::to_string(st.t) + " ms";
      switch (st.kind) {
        case ev::report:
          // The step holds 64-bit fields for both kinds of event; the casts narrow them to the
          // widths a report uses, with the loss total signed.
          video_liveness_report(v, st.t, static_cast<std::uint32_t>(st.a),
                                static_cast<std::int32_t>(st.b), st.sent);
          break;
        case ev::feedback:
          video_liveness_feedback(v, st.t, static_cast<std::size_t>(st.a),
                                  static_cast<std::size_t>(st.b));
          break;
        case ev::expect_live:
          EXPECT_EQ(video_liveness_judge(v, st.t).verdict, VideoVerdict::live) << at;
          break;
        case ev::expect_blind: {
          // Asked once and kept, so that verdict, reason and age all come from the same answer.
          const VideoLivenessResult r = video_liveness_judge(v, st.t);
          EXPECT_EQ(r.verdict, VideoVerdict::blind) << at;
          EXPECT_STREQ(r.reason, st.reason) << at;
          // A lower bound, since the age may be well past the limit, as when a late report or long
          // silence brings the verdict.
          EXPECT_GE(r.stale_ms, kVideoBlindAfterMs) << at;
          break;
        }
      }
    }
  }
}

}  // namespace
