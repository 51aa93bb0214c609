// The phone's RTCP feedback, on the RTP session threads: receiver reports,
// REMB, PLI, NACK and transport-wide feedback, into the rate controller and
// the check whether the phone still gets video.
#include "streaming/rtc_session.h"

#include <algorithm>
#include <optional>

#include "platform/clock.h"
#include "platform/gobject_ptr.h"
#include "platform/gst_ptr.h"
#include "runtime/mylog.h"
#include "runtime/video_link.h"

namespace rtc {

namespace {
// RTCP payload-specific feedback (RFC 4585) and its two kinds used here.
constexpr guint kRtcpPsfb = 206;
constexpr guint kPsfbPli = 1;
constexpr guint kPsfbAfb = 15;

}  // namespace

void publish_liveness_locked(RtcClient* c, std::int64_t now_ms) {
  if (!c->feedback.liveness_on) return;
  const VideoLivenessResult r = video_liveness_judge(c->feedback.liveness, now_ms);
  const bool blind = r.verdict == VideoVerdict::blind;
  video_link_publish(blind ? video_link_state::blind : video_link_state::live, r.reason,
                     r.stale_ms);
  if (r.verdict == c->feedback.verdict) return;
  c->feedback.verdict = r.verdict;
  if (blind) {
    my_zlog_warn("libdatachannel: phone gets no video: %s (%lld ms without new video)", r.reason,
                 static_cast<long long>(r.stale_ms));
  } else {
    my_zlog_info("libdatachannel: phone gets video again");
  }
}

namespace {

// The report blocks about our video and transport-wide feedback, for the
// rate controller (below).
void on_phone_reports(RtcClient* c, const std::vector<ReceiverReport>& blocks);
void rate_on_twcc(RtcClient* c, const std::vector<TwccPacketReport>& packets);

// Any RTCP from the phone: it is still there; its report blocks about our
// video say whether new video reaches it. RTP session thread.
void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  const std::int64_t now = clock_mono_ms();
  c->feedback.heard_ms = now;
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  const auto blocks = rtcp_report_blocks(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  on_phone_reports(c, blocks);
  std::lock_guard<std::mutex> media_guard(c->media.lock);
  std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
  if (!c->feedback.liveness_on) return;
  for (const ReceiverReport& r : blocks) {
    if (r.source_ssrc != c->media.video_ssrc) continue;
    video_liveness_report(c->feedback.liveness, now, r.extended_highest_seq, r.cumulative_lost,
                          c->feedback.video_packets_sent.load());
  }
  publish_liveness_locked(c, now);
}

// The first message of a peer, to show what the phone measures: how far
// apart its packets left here and arrived there.
void log_first_twcc(const std::vector<TwccPacketReport>& p, std::size_t received) {
  std::int64_t sent_first = -1, sent_last = -1, recv_first = -1, recv_last = -1;
  for (const TwccPacketReport& r : p) {
    if (r.recv_ns < 0 || r.send_ns < 0) continue;
    if (sent_first < 0) {
      sent_first = r.send_ns;
      recv_first = r.recv_ns;
    }
    sent_last = r.send_ns;
    recv_last = r.recv_ns;
  }
  my_zlog_info(
      "libdatachannel: transport-wide feedback arrives (%zu packets, %zu received, sent over %lld "
      "us, arrived over %lld us)",
      p.size(), received, static_cast<long long>((sent_last - sent_first) / 1000),
      static_cast<long long>((recv_last - recv_first) / 1000));
}

// One transport-wide feedback message of the current peer: to the
// liveness check, the statistics and the sink. RTP session thread.
void on_twcc_feedback(RtcClient* c, GstElement* webrtc, const std::vector<TwccPacketReport>& p) {
  std::size_t received = 0;
  for (const TwccPacketReport& r : p) received += r.recv_ns >= 0 ? 1 : 0;
  TwccFeedbackSink sink;
  {
    std::lock_guard<std::mutex> session_guard(c->session.lock);
    std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
    if (!is_current(c, webrtc)) return;
    if (c->feedback.twcc_messages++ == 0) log_first_twcc(p, received);
    c->feedback.twcc_packets += p.size();
    c->feedback.twcc_lost += p.size() - received;
    if (c->feedback.liveness_on) {
      const std::int64_t now = clock_mono_ms();
      video_liveness_feedback(c->feedback.liveness, now, received, p.size() - received);
      publish_liveness_locked(c, now);
    }
    sink = c->feedback.twcc_sink;
  }
  if (sink) sink(p);
  rate_on_twcc(c, p);
}

// Our own RTCP as it leaves: the sender reports' times, for the round trip
// of the phone's reports that echo them.
gboolean on_sending_rtcp(GObject*, GstBuffer* buffer, gboolean, gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return FALSE;
  std::uint32_t ssrc = 0;
  {
    std::lock_guard<std::mutex> guard(c->media.lock);
    ssrc = c->media.video_ssrc;
  }
  std::uint32_t middle = 0;
  if (rtcp_sender_report_ntp(map.data, map.size, ssrc, &middle)) {
    const std::int64_t now = clock_mono_ns() / 1000;
    std::lock_guard<std::mutex> guard(c->feedback.lock);
    c->feedback.sender_reports.sent(middle, now);
  }
  gst_buffer_unmap(buffer, &map);
  return FALSE;
}

}  // namespace

// Watches the peer's RTP sessions (one under bundle) for the phone's RTCP.
void watch_phone_rtcp(RtcClient* c, GstElement* webrtc, std::size_t mlines) {
  const gst_element_ptr rtpbin(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
  std::vector<g_object_ptr<GObject>> sessions;
  bool adaptive = false;
  {
    std::lock_guard<std::mutex> guard(c->feedback.lock);
    adaptive = c->feedback.controller == RateControllerKind::adaptive;
  }
  for (guint id = 0; rtpbin != nullptr && id < mlines; ++id) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", id, &session);
    if (session == nullptr) continue;
    // A fresh round trip for the adaptive controller: sender reports often.
    if (adaptive) {
      g_object_set(session, "rtcp-min-interval",
                   static_cast<guint64>(kSenderReportIntervalUs) * 1000, nullptr);
    }
    g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), c);
    g_signal_connect(session, "on-sending-rtcp", G_CALLBACK(on_sending_rtcp), c);
    sessions.emplace_back(session);
  }
  // Unwatched, the open track alone says whether the phone is there.
  if (sessions.empty()) my_zlog_warn("libdatachannel: phone RTCP cannot be watched");
  std::lock_guard<std::mutex> guard(c->session.lock);
  for (g_object_ptr<GObject>& session : sessions) {
    c->session.rtp_sessions.push_back(std::move(session));
  }
}

namespace {

// REMB for the adaptive controller: a cap at once when it says the link
// carries less than was sent.
void on_remb_adaptive(int track, std::uint32_t bps, RtcClient* c) {
  RateDecision d;
  bool first = false;
  std::uint32_t sent = 0;
  {
    std::lock_guard<std::mutex> media_guard(c->media.lock);
    std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
    if (track != c->media.video_track) return;
    const std::int64_t now = now_us();
    sent = c->feedback.sent_meter.bps(now);
    first = !c->feedback.remb_seen;
    c->feedback.remb_seen = true;
    c->feedback.rate.remb_raw_bps = bps;
    c->feedback.rate.remb_filtered_bps = bps;
    d = adaptive_on_remb(c->feedback.adaptive, bps, sent, now);
    c->feedback.rate.ceiling_bps = d.changed ? bps : kAdaptiveMaxBps;
  }
  if (first) my_zlog_info("libdatachannel: RTCP REMB first raw=%u kbps", bps / 1000);
  if (!d.changed) return;
  my_zlog_info("libdatachannel: RTCP REMB raw=%u kbps below sent=%u kbps: cap at once", bps / 1000,
               sent / 1000);
  apply_adaptive(c, track, d);
}

bool is_adaptive(RtcClient* c) {
  std::lock_guard<std::mutex> guard(c->feedback.lock);
  return c->feedback.controller == RateControllerKind::adaptive;
}

void on_remb(int track, std::uint32_t bps, RtcClient* c) {
  if (bps == 0) return;
  if (is_adaptive(c)) {
    on_remb_adaptive(track, bps, c);
    return;
  }
  RembSample in;
  in.bps = bps;
  in.snapshot_ok = pacing_queue_snapshot(c, track, &in.packets, &in.bytes, &in.backlog_ms) == 1;
  RembOutcome out;
  std::uint32_t target = 0;
  {
    std::lock_guard<std::mutex> media_guard(c->media.lock);
    std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
    if (track != c->media.video_track) return;
    const std::int64_t now = now_us();
    in.first_frame_sent = c->media.first_frame_sent;
    in.last_keyframe_us = c->media.last_keyframe_us;
    in.sent_bps = c->feedback.sent_meter.bps(now);
    out = bitrate_on_remb(c->feedback.rate, in, now);
    target = c->feedback.rate.target_bps;
  }
  if (out.probe_completed) my_zlog_info("%s", probe_line(target).c_str());
  if (out.log_sender_limited) my_zlog_info("%s", sender_limited_line(in, out).c_str());
  if (!out.decrease) return;
  apply_bitrate(c, track, out.new_target, !out.sender_limited);
  BitrateState after;
  {
    std::lock_guard<std::mutex> guard(c->feedback.lock);
    after = c->feedback.rate;
  }
  my_zlog_info("%s", remb_decrease_line(in, out, after).c_str());
}

// One decision of the adaptive controller about the current video track.
struct AdaptiveStep {
  int track = -1;
  RateDecision d;
};

// Runs `decide(now)` with media.lock and feedback.lock held while the
// adaptive controller sets the current video track's rate; nothing when it
// does not.
template <class Decide>
std::optional<AdaptiveStep> adaptive_step(RtcClient* c, Decide&& decide) {
  std::lock_guard<std::mutex> media_guard(c->media.lock);
  std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
  if (c->feedback.controller != RateControllerKind::adaptive || c->media.video_track < 0) {
    return std::nullopt;
  }
  return AdaptiveStep{c->media.video_track, decide(now_us())};
}

void on_phone_reports(RtcClient* c, const std::vector<ReceiverReport>& blocks) {
  if (blocks.empty()) return;
  const auto step = adaptive_step(c, [&](std::int64_t now) {
    RateDecision d;
    for (const ReceiverReport& r : blocks) {
      if (r.source_ssrc != c->media.video_ssrc) continue;
      const RateDecision one = adaptive_on_report(
          c->feedback.adaptive, r, c->feedback.sender_reports.round_trip_us(r, now), now);
      if (one.changed) d = one;
    }
    return d;
  });
  if (step) apply_adaptive(c, step->track, step->d);
}

void rate_on_twcc(RtcClient* c, const std::vector<TwccPacketReport>& packets) {
  if (packets.empty()) return;
  const auto step = adaptive_step(
      c, [&](std::int64_t now) { return adaptive_on_twcc(c->feedback.adaptive, packets, now); });
  if (step) apply_adaptive(c, step->track, step->d);
}

// What the phone's NACKs tell of the link: a cut, and where the link fell,
// the queue at its bottleneck left to drain (our pacer and the queued
// frame with it). RTP session thread.
void on_nack_loss(RtcClient* c, const NackLoss& loss) {
  const auto step = adaptive_step(c, [&](std::int64_t now) {
    return adaptive_on_nack_loss(c->feedback.adaptive, loss, c->feedback.sent_meter.bps(now), now);
  });
  if (!step) return;
  const int track = step->track;
  const RateDecision& d = step->d;
  if (d.drain_us > 0) {
    c->seq_skip->store(true);
    const int dropped = clear_pacer(c, track);
    const unsigned frames = drop_queued_frames(c);
    my_zlog_warn(
        "libdatachannel: link fell: NACKs for %u of %u packets, sent %u kbps, got through %u "
        "kbps; video held %lld ms for the queue to drain, dropped %d RTP/%u encoded",
        loss.lost, loss.packets, loss.sent_bps / 1000, loss.delivered_bps / 1000,
        static_cast<long long>(d.drain_us / 1000), std::max(dropped, 0), frames);
  }
  apply_adaptive(c, track, d);
}

}  // namespace

// What webrtcbin's send path does for this peer: the transport-wide
// feedback (when negotiated), each video packet into the retransmission
// history, and each NACKed packet past the budget. Streaming threads.
SendPathTap send_path_tap_for(RtcClient* c, GstElement* webrtc,
                              const std::shared_ptr<RtxGuard>& rtx, std::uint32_t ssrc, int pt,
                              bool feedback) {
  SendPathTap tap;
  if (feedback) {
    tap.feedback = [c, webrtc](const std::vector<TwccPacketReport>& p) {
      on_twcc_feedback(c, webrtc, p);
    };
  }
  tap.packet = [rtx, ssrc, pt](const std::uint8_t* data, std::size_t size) {
    RtpVideoFields f;
    if (!rtp_video_fields(data, size, &f) || f.ssrc != ssrc || f.payload_type != pt) return;
    std::lock_guard<std::mutex> guard(rtx->mu);
    rtx->budget.sent(f.seq, static_cast<std::uint32_t>(size), f.timestamp, f.key_frame_start,
                     now_us());
  };
  tap.retransmit = [c, rtx, ssrc](std::uint32_t media_ssrc, std::uint16_t seq) {
    if (media_ssrc != ssrc) return true;
    const std::int64_t now = now_us();
    RtxLink link;
    bool adaptive = false;
    std::int64_t since = 0;
    {
      std::lock_guard<std::mutex> guard(c->feedback.lock);
      link.target_bps = c->feedback.rate.target_bps;
      link.rtt_us = adaptive_rtt_us(c->feedback.adaptive);
      adaptive = c->feedback.controller == RateControllerKind::adaptive;
      link.congested = adaptive && rtx_link_congested(c->feedback.adaptive, now);
      link.hold = adaptive && adaptive_draining(c->feedback.adaptive, now);
      since = adaptive_nack_since_us(c->feedback.adaptive);
    }
    NackLoss loss;
    RtxVerdict verdict = RtxVerdict::send;
    {
      std::lock_guard<std::mutex> guard(rtx->mu);
      loss = rtx->budget.nacked(seq, since, now);
      verdict = rtx->budget.request(seq, link, now);
    }
    if (adaptive && loss.valid) on_nack_loss(c, loss);
    return verdict == RtxVerdict::send;
  };
  return tap;
}

// "retransmissions ..." of the statistics: what was resent and what not, why.
std::string rtx_stats_line(RtxGuard& g) {
  std::lock_guard<std::mutex> guard(g.mu);
  const RtxBudget& b = g.budget;
  std::string line = "libdatachannel: retransmissions sent=" + std::to_string(b.granted()) + " (" +
                     std::to_string(b.granted_bytes() / 1000) + " kB) refused";
  for (RtxVerdict v : {RtxVerdict::congested, RtxVerdict::over_budget, RtxVerdict::too_old,
                       RtxVerdict::superseded, RtxVerdict::repeated, RtxVerdict::unknown}) {
    line += std::string(" ") + rtx_verdict_name(v) + "=" + std::to_string(b.refused(v));
  }
  return line;
}

namespace {

void on_pli(int track, RtcClient* c) {
  {
    std::lock_guard<std::mutex> guard(c->media.lock);
    std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
    const std::int64_t now = now_us();
    if (track != c->media.video_track ||
        !pli_wants_idr(c->media.idr_pending, c->media.idr_request_us, now) ||
        (c->feedback.controller == RateControllerKind::adaptive &&
         !adaptive_key_frame_wanted(c->feedback.adaptive, now))) {
      return;
    }
    c->media.idr_pending = true;
    c->media.idr_request_us = now;
    c->media.rtp.ts_base_valid = false;
  }
  const int dropped = clear_pacer(c, track);
  const unsigned frames = drop_queued_frames(c);
  my_zlog_info("libdatachannel: RTCP PLI -> MPP IDR; dropped %d RTP packet(s), %u encoded frame(s)",
               std::max(dropped, 0), frames);
}

// RTCP feedback of the peer's RTP session (its receiving thread).
void on_feedback_rtcp(GObject*, guint type, guint fbtype, guint, guint media_ssrc, GstBuffer* fci,
                      gpointer data) {
  auto* c = static_cast<RtcClient*>(data);
  if (type != kRtcpPsfb) return;
  int track = -1;
  std::uint32_t ssrc = 0;
  {
    std::lock_guard<std::mutex> guard(c->media.lock);
    track = c->media.video_track;
    ssrc = c->media.video_ssrc;
  }
  if (track < 0) return;
  if (fbtype == kPsfbPli) {
    if (media_ssrc == ssrc) on_pli(track, c);
    return;
  }
  if (fbtype != kPsfbAfb || fci == nullptr) return;
  GstMapInfo map;
  if (!gst_buffer_map(fci, &map, GST_MAP_READ)) return;
  std::uint32_t bps = 0;
  bool ours = remb_bitrate_from_fci(map.data, map.size, &bps);
  if (ours && map.size >= 8) {
    // The SSRCs the estimate is for: ours must be among them, if any are named.
    const std::size_t count = map.data[4];
    bool listed = count == 0;
    for (std::size_t i = 0; i < count && 8 + 4 * i + 4 <= map.size; ++i) {
      const std::uint8_t* p = map.data + 8 + 4 * i;
      const std::uint32_t s = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                              (std::uint32_t{p[2]} << 8) | p[3];
      if (s == ssrc) listed = true;
    }
    ours = listed;
  }
  gst_buffer_unmap(fci, &map);
  if (ours) on_remb(track, bps, c);
}

}  // namespace

void watch_feedback_rtcp(RtcClient* c, g_object_ptr<GObject> session) {
  g_signal_connect(session.get(), "on-feedback-rtcp", G_CALLBACK(on_feedback_rtcp), c);
  std::lock_guard<std::mutex> guard(c->session.lock);
  c->session.rtp_session = std::move(session);
}

}  // namespace rtc
