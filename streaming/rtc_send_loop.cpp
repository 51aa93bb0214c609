// The send loop: encoded frames in (pull thread), the frame gate and the
// pacer, packets out into webrtcbin and the encoder's rate (send thread).
#include "streaming/rtc_session.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <pthread.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/gobject_ptr.h"
#include "platform/gst_ptr.h"
#include "runtime/mylog.h"
#include "runtime/video_link.h"
#include "streaming/mpp_h264_source.h"

namespace rtc {

unsigned drop_queued_frames(RtcClient* c) {
  std::lock_guard<std::mutex> guard(c->frames.lock);
  const auto n = static_cast<unsigned>(c->frames.queue.size());
  c->frames.dropped += n;
  c->frames.queue.clear();
  return n;
}

// ---- send path: pacer, bitrate, feedback ------------------------------------------------

std::int64_t now_us() {
  return clock_mono_ns() / 1000;
}

namespace {

// Waits on media.cond for at most `ms`; false once stop is set.
bool pause_unless_stopped(RtcClient* c, int ms) {
  std::unique_lock<std::mutex> lock(c->media.lock);
  return !c->media.cond.wait_for(lock, std::chrono::milliseconds(ms),
                                 [c] { return c->media.stop; });
}

}  // namespace

// Pacer backlog of `track` while it is the video track: 1, else 0.
int pacing_queue_snapshot(RtcClient* c, int track, std::uint32_t* packets, std::uint32_t* bytes,
                          std::uint32_t* backlog_ms) {
  std::uint32_t target = 0;
  bool adaptive = false;
  {
    std::lock_guard<std::mutex> guard(c->feedback.lock);
    target = c->feedback.rate.target_bps;
    adaptive = c->feedback.controller == RateControllerKind::adaptive;
  }
  unsigned n = 0, b = 0;
  {
    std::lock_guard<std::mutex> guard(c->sending.lock);
    if (track < 0 || c->sending.track != track || rtcGetPacingQueueStats(track, &n, &b) != 0) {
      return 0;
    }
  }
  *packets = n;
  *bytes = b;
  *backlog_ms = adaptive ? adaptive_backlog_ms(b, target) : pacing_backlog_ms(b, target);
  return 1;
}

// Clears the pacer of `track` while it is the video track; the packets
// dropped, or -1.
int clear_pacer(RtcClient* c, int track) {
  std::lock_guard<std::mutex> guard(c->sending.lock);
  if (track < 0 || c->sending.track != track) return -1;
  return rtcClearPacingQueue(track);
}

void apply_bitrate(RtcClient* c, int track, std::uint32_t bps, bool congestion) {
  BitrateChange change;
  bool current = false;
  {
    std::lock_guard<std::mutex> media_guard(c->media.lock);
    std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
    change = bitrate_apply(c->feedback.rate, bps, now_us(), congestion);
    current = track >= 0 && track == c->media.video_track;
  }
  if (change.target_changed && current) {
    std::lock_guard<std::mutex> guard(c->sending.lock);
    if (c->sending.track == track) rtcSetPacingBitrate(track, change.pacing_bps);
  }
  // The encoder gets every step it was given, also one that came without a
  // new target, or its rate and encoder_bps would part.
  if (change.encoder_step) mpp_h264_source_set_bitrate(c->source, change.new_encoder);
  if (change.target_changed) my_zlog_info("%s", bitrate_change_line(change).c_str());
}

// A decision of the adaptive controller: its target to the encoder (a
// decrease at the next frame) and the pacer, with the video level that
// belongs to it.
void apply_adaptive(RtcClient* c, int track, const RateDecision& d) {
  if (!d.changed) return;
  BitrateChange change;
  bool current = false;
  bool level_changed = false;
  VideoLevel level;
  std::uint32_t ceiling = 0;
  {
    std::lock_guard<std::mutex> media_guard(c->media.lock);
    std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
    if (c->feedback.controller != RateControllerKind::adaptive) return;
    const std::int64_t now = now_us();
    change = adaptive_apply(c->feedback.rate, c->feedback.adaptive.target_bps, now);
    current = track >= 0 && track == c->media.video_track;
    c->feedback.rate.probe_done = c->feedback.adaptive.congestion_seen;
    level_changed = video_level_follow(c->feedback.level, c->feedback.rate.target_bps, now);
    level = c->feedback.level.level;
    ceiling = c->feedback.rate.ceiling_bps;
  }
  if (change.target_changed && current) {
    std::lock_guard<std::mutex> guard(c->sending.lock);
    if (c->sending.track == track) rtcSetPacingBitrate(track, change.pacing_bps);
  }
  if (change.encoder_step) mpp_h264_source_set_bitrate(c->source, change.new_encoder);
  if (d.reason == RateReason::increase) {
    my_zlog_info("%s", ramp_line(RampStep{d.old_target, d.new_target}, ceiling).c_str());
  } else {
    my_zlog_info("%s", rate_decision_line(d).c_str());
  }
  if (change.target_changed) my_zlog_info("%s", bitrate_change_line(change).c_str());
  // A lower level: a smaller picture, and under 0.5 Mbit/s fewer frames
  // (the source applies it at a frame boundary, with a key frame).
  if (level_changed) {
    const bool full = level.scale_percent >= 100;
    mpp_h264_source_set_level(c->source,
                              full ? 0 : static_cast<int>(1280 * level.scale_percent / 100),
                              full ? 0 : static_cast<int>(720 * level.scale_percent / 100),
                              level.fps >= kVideoFps ? 0 : static_cast<int>(level.fps));
    my_zlog_info("libdatachannel: video level %u%% %u fps at %u kbps", level.scale_percent,
                 level.fps, change.new_target / 1000);
  }
}

namespace {

// The payloader's packets: into the track, which paces them.
GstFlowReturn on_rtp_sample(GstAppSink* sink, gpointer data) {
  const int track = *static_cast<int*>(data);
  const gst_sample_ptr sample(gst_app_sink_pull_sample(sink));
  if (sample == nullptr) return GST_FLOW_FLUSHING;
  std::vector<RtpPacket> packets;
  const auto add = [&packets](GstBuffer* buf) {
    GstMapInfo map;
    if (buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      packets.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buf, &map);
    }
  };
  if (GstBufferList* list = gst_sample_get_buffer_list(sample.get())) {
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) add(gst_buffer_list_get(list, i));
  } else {
    add(gst_sample_get_buffer(sample.get()));
  }
  rtc_track_send(track, std::move(packets));  // a track already gone drops them
  return GST_FLOW_OK;
}

}  // namespace

void route_rtp_samples(GstElement* rtp_out, int track) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_rtp_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(rtp_out), &callbacks, new int(track),
                             [](gpointer p) { delete static_cast<int*>(p); });
}

// Where paced packets go: webrtcbin's input, stamped with the send time.
// Packets thrown away by the pacer never reach the retransmission history
// inside webrtcbin, so a NACK cannot bring them back.
// Where the phone takes transport-wide feedback, each packet also carries
// its transport-wide sequence number, in the order the packets leave.
PacketSend rtp_sink_for(GstElement* rtp_in, int abs_send_time_id, int twcc_id,
                        std::atomic<std::int64_t>* sent, const std::shared_ptr<StageMeter>& stages,
                        std::shared_ptr<std::atomic<bool>> skip) {
  std::shared_ptr<GstElement> in = gst_object_share(rtp_in);
  auto twcc_seq = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto seqs = std::make_shared<SeqSkip>(SeqSkip{std::move(skip), {}});
  return [in, abs_send_time_id, twcc_id, twcc_seq, sent, stages, seqs](RtpPacket&& packet) {
    ++*sent;
    const std::int64_t now = now_us();
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    bool marker = false;
    if (rtp_header_fields(packet, &seq, &ts, &marker)) {
      stages->left(ts, marker, now);
      RtpVideoFields f;
      const bool key = rtp_video_fields(packet.data(), packet.size(), &f) && f.key_frame_start;
      rtp_set_sequence(packet, seqs->map(seq, key));
    }
    if (abs_send_time_id > 0) rtp_set_abs_send_time(packet, abs_send_time_id, now);
    if (twcc_id > 0) rtp_set_transport_seq(packet, twcc_id, twcc_seq->fetch_add(1));
    gst_app_src_push_buffer(GST_APP_SRC(in.get()),
                            gst_buffer_new_memdup(packet.data(), packet.size()));
  };
}

// ---- the two video threads ----------------------------------------------------------------

void pull_thread_main(RtcClient* c) {
  pthread_setname_np(pthread_self(), "rtc-h264-pull");
  unsigned streak = 0;
  std::int64_t last_warn_us = 0;
  for (;;) {
    bool idr = false;
    {
      // No phone watching: the encoder's output is simply not collected.
      std::unique_lock<std::mutex> lock(c->media.lock);
      c->media.cond.wait(lock, [c] {
        return c->media.stop || (c->media.video_open && c->media.video_track >= 0);
      });
      if (c->media.stop) return;
      idr = c->media.idr_pending;
    }
    if (idr) mpp_h264_source_request_keyframe(c->source);
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int is_key = 0;
    std::int64_t pts = -1;
    if (mpp_h264_source_pull(c->source, 0, &data, &size, &is_key, &pts, kPullTimeoutMs) <= 0) {
      ++streak;
      const std::int64_t now = now_us();
      if (streak == 1 || now - last_warn_us >= kPullTimeoutWarnGapUs ||
          streak % kPullTimeoutsBeforeRecover == 0) {
        last_warn_us = now;
        my_zlog_warn("libdatachannel: live H264 frame pull timeout (streak=%u)", streak);
      }
      int pause_ms = 5;
      if (streak >= kPullTimeoutsBeforeRecover) {
        if (mpp_h264_source_recover(c->source) != 0) streak = 0;
        pause_ms = 200;
      }
      if (!pause_unless_stopped(c, pause_ms)) return;
      continue;
    }
    streak = 0;
    const std::int64_t now = now_us();
    if (is_key != 0) {
      std::lock_guard<std::mutex> guard(c->media.lock);
      if (c->media.idr_pending) {
        c->media.idr_pending = false;
        c->media.last_keyframe_us = now;
      }
    }
    EncodedFrame frame{std::vector<std::uint8_t>(data, data + size), is_key != 0, pts, {}};
    mpp_h264_source_frame_times(c->source, &frame.times);
    unsigned dropped = 0;
    bool overflow = false;
    {
      std::lock_guard<std::mutex> guard(c->frames.lock);
      if (c->frames.stop) continue;
      if (c->frames.queue.size() >= kFrameQueueCapacity) {
        dropped = static_cast<unsigned>(c->frames.queue.size());
        c->frames.dropped += dropped;
        c->frames.queue.clear();
      }
      if (dropped > 0 && !frame.is_key) {
        // The sender never gets a P-frame whose predecessor was dropped.
        ++dropped;
        ++c->frames.dropped;
        overflow = true;
      } else {
        c->frames.queue.push_back(std::move(frame));
      }
    }
    c->frames.cond.notify_one();
    if (overflow) {
      {
        std::lock_guard<std::mutex> guard(c->media.lock);
        c->media.idr_pending = true;
        c->media.rtp.ts_base_valid = false;
        c->media.idr_request_us = now;
      }
      my_zlog_warn(
          "libdatachannel: encoded-frame queue overflow; dropped=%u frame(s), request clean IDR",
          dropped);
    }
  }
}

namespace {

// The access unit into the track: 1 sent, 0 failed.
bool send_frame(RtcClient* c, int track, const EncodedFrame& frame, std::uint32_t ts) {
  std::lock_guard<std::mutex> guard(c->sending.lock);
  if (c->sending.video_in == nullptr || c->sending.track != track) return false;
  // The payloader takes the RTP clock from the buffer time: the send path's
  // clock, counted in 90 kHz ticks since the peer's first frame.
  if (!c->sending.pts_valid) {
    c->sending.pts_valid = true;
    c->sending.pts_ticks = 0;
  } else {
    c->sending.pts_ticks += static_cast<std::uint32_t>(ts - c->sending.pts_last_ts);
  }
  c->sending.pts_last_ts = ts;
  GstBuffer* buf = gst_buffer_new_memdup(frame.data.data(), frame.data.size());
  GST_BUFFER_PTS(buf) = (c->sending.pts_ticks * GST_SECOND + 89999) / 90000;
  GST_BUFFER_DTS(buf) = GST_BUFFER_PTS(buf);
  if (!frame.is_key) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  return gst_app_src_push_buffer(GST_APP_SRC(c->sending.video_in), buf) == GST_FLOW_OK;
}

}  // namespace

void send_thread_main(RtcClient* c) {
  pthread_setname_np(pthread_self(), "rtc-h264-send");
  std::uint64_t frames = 0, bytes = 0;
  std::int64_t stats_from_us = now_us();
  unsigned failures = 0;
  std::int64_t last_check_us = 0, last_action_us = 0;
  // Whole frames held back under a pacer backlog (adaptive controller).
  FrameGate gate;
  int gate_track = -1;
  for (;;) {
    int track = -1;
    bool adaptive = false;
    {
      std::unique_lock<std::mutex> lock(c->media.lock);
      c->media.cond.wait(lock, [c] {
        return c->media.stop || (c->media.video_open && c->media.video_track >= 0);
      });
      if (c->media.stop) return;
      track = c->media.video_track;
      std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
      adaptive = c->feedback.controller == RateControllerKind::adaptive;
      // Between the phone's reports, time alone can make it blind.
      publish_liveness_locked(c, clock_mono_ms());
    }
    if (track != gate_track) {
      gate = FrameGate{};
      gate_track = track;
    }
    std::int64_t now = now_us();

    if (adaptive) {
      RateDecision d;
      {
        std::lock_guard<std::mutex> guard(c->feedback.lock);
        d = adaptive_tick(c->feedback.adaptive, c->feedback.sent_meter.bps(now), now);
      }
      apply_adaptive(c, track, d);
    } else {
      RampStep step;
      bool ramp = false;
      std::uint32_t ceiling = 0;
      {
        std::lock_guard<std::mutex> guard(c->feedback.lock);
        ramp = bitrate_ramp_due(c->feedback.rate, now, &step);
        ceiling = c->feedback.rate.ceiling_bps;
      }
      if (ramp) {
        apply_bitrate(c, track, step.new_target);
        my_zlog_info("%s", ramp_line(step, ceiling).c_str());
      }
    }

    // The adaptive controller holds whole frames back instead (below).
    if (!adaptive && now - last_check_us >= kBacklogCheckPeriodUs) {
      last_check_us = now;
      std::uint32_t packets = 0, queued = 0;
      BacklogView view;
      view.snapshot_ok = pacing_queue_snapshot(c, track, &packets, &queued, &view.backlog_ms) == 1;
      view.last_action_us = last_action_us;
      {
        std::lock_guard<std::mutex> guard(c->media.lock);
        view.first_frame_sent = c->media.first_frame_sent;
        view.last_keyframe_us = c->media.last_keyframe_us;
      }
      const BacklogAction action = backlog_decide(view, now);
      if (action == BacklogAction::idr_grace) {
        my_zlog_warn(
            "libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; IDR grace, hold "
            "queue/bitrate",
            packets, queued, view.backlog_ms);
        continue;
      }
      if (action == BacklogAction::drop) {
        bool was_pending = false;
        {
          std::lock_guard<std::mutex> guard(c->media.lock);
          c->media.rtp.ts_base_valid = false;
          was_pending = c->media.idr_pending;
        }
        const int dropped = clear_pacer(c, track);
        const unsigned encoded = drop_queued_frames(c);
        bool request = false;
        {
          std::lock_guard<std::mutex> guard(c->media.lock);
          request = backlog_requests_idr(dropped, was_pending, c->media.last_keyframe_us,
                                         c->media.idr_request_us, now);
          if (request && !c->media.idr_pending) {
            c->media.idr_pending = true;
            c->media.idr_request_us = now;
          }
        }
        if (request) {
          my_zlog_warn(
              "libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; dropped=%d RTP/%u "
              "encoded and request IDR",
              packets, queued, view.backlog_ms, std::max(dropped, 0), encoded);
        } else {
          my_zlog_warn(
              "libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; dropped=%d RTP/%u "
              "encoded without IDR (recent/pending/no-drop)",
              packets, queued, view.backlog_ms, std::max(dropped, 0), encoded);
        }
        last_action_us = now;
      }
    }

    bool stats_due = false;
    {
      std::lock_guard<std::mutex> guard(c->media.lock);
      if (c->media.last_stats_us == 0 || now - c->media.last_stats_us >= kStatsPeriodUs) {
        c->media.last_stats_us = now;
        stats_due = true;
      }
    }
    if (stats_due) {
      std::uint32_t packets = 0, queued = 0, backlog = 0;
      pacing_queue_snapshot(c, track, &packets, &queued, &backlog);
      const SendStats st{frames, bytes, now - stats_from_us};
      const std::uint32_t actual = stats_actual_kbps(st);
      BitrateState rate;
      std::string controller_line;
      g_object_ptr<GstWebRTCDataChannel> channel;
      std::string twcc;
      std::shared_ptr<RtxGuard> rtx;
      {
        std::lock_guard<std::mutex> session_guard(c->session.lock);
        std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
        rate = c->feedback.rate;
        rtx = c->feedback.rtx;
        if (adaptive) controller_line = adaptive_stats_line(c->feedback.adaptive, now);
        if (c->feedback.twcc_messages > 0) {
          twcc = " twcc=" + std::to_string(c->feedback.twcc_packets) + "pkt/" +
                 std::to_string(c->feedback.twcc_lost) + "lost";
        }
        if (c->session.data_channel != nullptr && c->session.data_channel_open) {
          channel = g_object_share(c->session.data_channel.get());
        }
      }
      const video_link_status link = video_link_read();
      my_zlog_info("%s%s%s video=%s crawl=%s",
                   stats_line(rate, st, packets, queued, backlog, c->frames.dropped.load()).c_str(),
                   c->stages->take_suffix().c_str(), twcc.c_str(),
                   video_link_state_name(link.state), video_link_crawl() ? "on" : "off");
      if (adaptive) my_zlog_info("%s", controller_line.c_str());
      my_zlog_info("%s", rtx_stats_line(*rtx).c_str());
      if (channel != nullptr) {
        g_signal_emit_by_name(channel.get(), "send-string",
                              rate_text(actual, rate.target_bps).c_str());
        channel.reset();
      }
      if (adaptive) {
        // Never under the target's pacing rate: a low measured rate would
        // make the backlog look short.
        std::lock_guard<std::mutex> guard(c->sending.lock);
        if (c->sending.track == track) {
          rtcSetPacingBitrate(track, adaptive_pacing_bps(rate.target_bps, actual));
        }
      } else if (actual > 0) {
        std::lock_guard<std::mutex> guard(c->sending.lock);
        if (c->sending.track == track) rtcSetPacingBitrate(track, pacing_bps_from_actual(actual));
      }
      frames = bytes = 0;
      stats_from_us = now;
    }

    EncodedFrame frame;
    {
      std::unique_lock<std::mutex> lock(c->frames.lock);
      c->frames.cond.wait_for(lock, std::chrono::milliseconds(kSendWaitMs),
                              [c] { return c->frames.stop || !c->frames.queue.empty(); });
      if (c->frames.queue.empty()) {
        if (c->frames.stop) return;
        continue;
      }
      frame = std::move(c->frames.queue.front());
      c->frames.queue.pop_front();
    }

    if (adaptive) {
      // While the link drains nothing goes out; then one key frame.
      DrainFrame drain;
      {
        const std::int64_t at = now_us();
        std::lock_guard<std::mutex> media_guard(c->media.lock);
        std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
        drain = adaptive_drain_frame(c->feedback.adaptive, frame.is_key, at);
        if (drain.ask_idr) {
          c->media.idr_pending = true;
          c->media.idr_request_us = at;
        }
      }
      if (drain.hold) {
        frame_gate_hold(gate);
        ++c->frames.dropped;
        continue;
      }
      // Under a backlog a frame is dropped whole before it is packetised,
      // and the P-frames after it wait for a key frame.
      std::uint32_t packets = 0, queued = 0, backlog = 0;
      pacing_queue_snapshot(c, track, &packets, &queued, &backlog);
      if (frame_gate_decide(gate, frame.is_key, backlog) == GateAction::drop) {
        ++c->frames.dropped;
        bool request = false;
        RateDecision d;
        {
          std::lock_guard<std::mutex> media_guard(c->media.lock);
          std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
          request = frame_gate_wants_idr(gate, c->media.idr_pending, c->media.idr_request_us, now);
          if (request) {
            c->media.idr_pending = true;
            c->media.idr_request_us = now;
          }
          if (gate.dropped == 1) d = adaptive_on_backlog(c->feedback.adaptive, now);
        }
        apply_adaptive(c, track, d);
        if (gate.dropped == 1 || request) {
          my_zlog_warn(
              "libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; dropped=%u whole "
              "encoded frame(s) before packetising%s",
              packets, queued, backlog, gate.dropped, request ? " and request IDR" : "");
        }
        continue;
      }
    }

    std::uint32_t ts = 0;
    {
      std::lock_guard<std::mutex> guard(c->media.lock);
      ts = rtp_clock_stamp(c->media.rtp, frame.pts_ns);
    }
    c->stages->handed(ts, frame.times, now_us());
    if (send_frame(c, track, frame, ts)) {
      now = now_us();
      bool first = false;
      {
        std::lock_guard<std::mutex> media_guard(c->media.lock);
        std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
        if (!c->media.first_frame_sent) c->media.first_frame_sent = first = true;
        rtp_clock_sent(c->media.rtp, ts);
        if (frame.is_key) {
          c->media.idr_pending = false;
          c->media.last_keyframe_us = now;
        }
        c->feedback.sent_meter.add(now, frame.data.size());
        if (adaptive) {
          adaptive_on_sent(c->feedback.adaptive, frame.data.size());
          if (frame.is_key) {
            frame_gate_key_sent(gate);
            adaptive_on_key_sent(c->feedback.adaptive, frame.data.size(), now);
          }
        }
      }
      if (first) {
        my_zlog_info("libdatachannel: first frame sent (%zu bytes), pacing flush armed",
                     frame.data.size());
      }
      ++frames;
      bytes += frame.data.size();
      failures = 0;
      continue;
    }
    ++failures;
    my_zlog_warn("libdatachannel: rtcSendMessage failed (%u)", failures);
    if (failures >= kSendFailuresBeforeGiveUp) {
      my_zlog_error("libdatachannel: send failed %u times, waiting for track reopen", failures);
      failures = 0;
      {
        std::lock_guard<std::mutex> guard(c->media.lock);
        c->media.first_frame_sent = false;
        c->media.video_open = false;
        c->media.idr_pending = true;
      }
      c->media.cond.notify_all();
      continue;
    }
    if (!pause_unless_stopped(c, failures < 10 ? static_cast<int>(failures) * 20 : 200)) return;
  }
}

}  // namespace rtc
