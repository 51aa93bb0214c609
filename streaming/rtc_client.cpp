// The peer session on GStreamer's webrtcbin: one pipeline per phone
// (access units -> RTP payloader -> webrtcbin), built from the phone's offer
// and torn down by the next one. The log texts are those the operators know.
// The negotiation (rtc_negotiation.cpp), the send loop (rtc_send_loop.cpp)
// and the RTCP feedback (rtc_feedback.cpp) each keep their own state
// (rtc_session.h).
#include "streaming/rtc_client.h"

#include <gst/app/gstappsink.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/gobject_ptr.h"
#include "platform/gst_ptr.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "streaming/audio_sink.h"
#include "streaming/mpp_h264_source.h"
#include "streaming/rtc_audio.h"
#include "streaming/rtc_client_substitute.h"
#include "streaming/rtc_session.h"
#include "streaming/volume_control.h"
#include "streaming/webrtc_ptr.h"

using rtc::add_remote;
using rtc::add_transport_cc;
using rtc::attach_channel;
using rtc::await;
using rtc::build_peer;
using rtc::connect_peer_signals;
using rtc::deliver_answer;
using rtc::destroy_peer;
using rtc::drop_queued_frames;
using rtc::log_offer_dump;
using rtc::mline_for;
using rtc::now_us;
using rtc::peer_rtp_session;
using rtc::PeerElements;
using rtc::pull_thread_main;
using rtc::random_u32;
using rtc::route_rtp_samples;
using rtc::rtp_sink_for;
using rtc::send_answer;
using rtc::send_path_tap_for;
using rtc::send_thread_main;
using rtc::set_description;
using rtc::watch_feedback_rtcp;
using rtc::watch_phone_rtcp;

namespace {

std::atomic<RtcClientSubstitute*> s_substitute{nullptr};

RtcClientSubstitute* substitute() {
  return s_substitute.load();
}

}  // namespace

int rtc_client_start(WebrtcPushApp* app) {
  if (app == nullptr) return -1;
  if (RtcClientSubstitute* s = substitute()) {
    if (s->start() != 0) return -1;
    app->client = new RtcClient();
    app->client->app = app;
    return 0;
  }
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const std::string device = app->video_device.empty() ? "auto" : app->video_device;
  std::string error;
  MppH264Source* source = mpp_h264_source_start(device.c_str(), &error);
  if (source == nullptr) {
    my_zlog_error("libdatachannel: live encoder start failed: %s",
                  error.empty() ? "unknown" : error.c_str());
    return -1;
  }
  auto* c = new RtcClient();
  c->app = app;
  c->source = source;
  app->client = c;
  bitrate_reset(c->feedback.rate, now_us());
  c->pull_thread = std::thread(pull_thread_main, c);
  c->send_thread = std::thread(send_thread_main, c);
  mpp_h264_source_set_bitrate(source, kStartBps);
  c->audio = rtc_audio_start(app);
  const std::string speaker = settings_string("audio", "device");
  c->audio_sink = audio_sink_start(speaker.c_str(), nullptr);
  my_zlog_info("libdatachannel: audio sink started device=%s", speaker.c_str());
  rtc_audio_set_sink(c->audio, c->audio_sink);
  c->volume_control = volume_control_start(app->dev.c_str(), c->audio_sink);
  my_zlog_info(
      "libdatachannel: MPP live source started device=%s mpp=%d fps=%d threads=pull+send queue=%u",
      device.c_str(), mpp_h264_source_is_mpp_encoder(source), kVideoFps, kFrameQueueCapacity);
  return 0;
}

int rtc_client_handle_offer(WebrtcPushApp* app, const char* sdp) {
  if (app == nullptr || app->client == nullptr || sdp == nullptr) return -1;
  if (RtcClientSubstitute* s = substitute()) return s->handle_offer(sdp);
  RtcClient* c = app->client;
  const OfferInfo offer = parse_offer(sdp);
  if (offer.h264_pt < 0 || !offer.video_mid || offer.ufrag.empty()) {
    log_offer_dump(sdp);
    return -1;
  }
  bool repeat = false, unanswered = false;
  {
    std::lock_guard<std::mutex> guard(c->session.lock);
    repeat = c->session.pc != nullptr && c->session.remote_ufrag == offer.ufrag;
    unanswered = repeat && !c->session.answer_sent && !c->session.answer_text.empty();
  }
  if (repeat) {
    // The running session: the peer stays. Its answer may not have gone
    // out (no member id then): the phone asking again gets it now.
    if (unanswered) {
      my_zlog_info("libdatachannel: repeated offer, sending the answer not sent before");
      deliver_answer(c);
    }
    return 0;
  }
  destroy_peer(c);

  bool known = false;
  const std::string controller_text = settings_string("streaming", "rate_controller");
  const RateControllerKind controller = rate_controller_from_text(controller_text, &known);
  if (!known) {
    my_zlog_warn("libdatachannel: unknown rate_controller '%s', using adaptive",
                 controller_text.c_str());
  }
  my_zlog_info("libdatachannel: rate controller %s", rate_controller_name(controller));

  std::uint32_t ssrc = random_u32();
  if (ssrc == 0) ssrc = 1;
  PeerElements e;
  if (!build_peer(offer, ssrc, &e)) {
    my_zlog_error("libdatachannel: failed to create H264 track/handlers");
    return -1;
  }
  GstElement* pc = e.pc.get();  // kept by c->session.pc below
  GstElement* webrtc = e.webrtc;
  GstElement* in = e.in;
  // The video track: the payloader's packets through the pacer into webrtcbin.
  const int track =
      rtc_track_add(rtp_sink_for(e.rtp_in, offer.abs_send_time_id, offer.twcc_id,
                                 &c->feedback.video_packets_sent, c->stages, c->seq_skip));
  if (rtcChainPacingHandler(track, pacing_bps_for(kStartBps), kPacingIntervalMs) != 0) {
    rtcDeleteTrack(track);
    e.pc.reset();
    my_zlog_error("libdatachannel: failed to create H264 track/handlers");
    return -1;
  }
  route_rtp_samples(e.rtp_out, track);
  {
    std::lock_guard<std::mutex> guard(c->sending.lock);
    c->sending.track = track;
    c->sending.pts_valid = false;
  }
  connect_peer_signals(c, webrtc);
  auto rtx = std::make_shared<RtxGuard>();
  send_path_tap_attach(webrtc,
                       send_path_tap_for(c, webrtc, rtx, ssrc, offer.h264_pt, offer.twcc_id > 0));
  {
    std::lock_guard<std::mutex> session_guard(c->session.lock);
    std::lock_guard<std::mutex> media_guard(c->media.lock);
    std::lock_guard<std::mutex> feedback_guard(c->feedback.lock);
    c->session.pc = std::move(e.pc);
    c->session.webrtc = webrtc;
    c->session.mline_index = offer.video_mline;
    c->session.video_mid = *offer.video_mid;
    c->session.remote_ufrag = offer.ufrag;
    c->session.offer_mids = offer.mids;
    c->media.video_track = track;
    c->media.video_ssrc = ssrc;
    c->session.h264_pt = offer.h264_pt;
    c->session.abs_send_time_id = offer.abs_send_time_id;
    c->feedback.rtx = rtx;
    const std::int64_t now = now_us();
    bitrate_reset(c->feedback.rate, now);
    c->feedback.controller = controller;
    adaptive_reset(c->feedback.adaptive, now);
    if (controller == RateControllerKind::adaptive) c->feedback.rate.ceiling_bps = kAdaptiveMaxBps;
    c->feedback.sender_reports = SenderReportHistory{};
    c->feedback.level = VideoLevelState{};
    c->feedback.remb_seen = false;
    c->feedback.sent_meter.clear();
    c->media.idr_pending = true;
    c->media.idr_request_us = now;
    c->media.rtp.ts_base_valid = false;
    c->media.rtp.next_rtp_ts = random_u32();
  }
  gst_element_set_state(pc, GST_STATE_PLAYING);
  mpp_h264_source_set_bitrate(c->source, kStartBps);
  mpp_h264_source_set_level(c->source, 0, 0, 0);
  my_zlog_info("libdatachannel: applying offer mid=%s pt=%d ufrag=%s",
               log_excerpt(*offer.video_mid, kLogExcerptIdBytes).c_str(), offer.h264_pt,
               log_excerpt(offer.ufrag, kLogExcerptIdBytes).c_str());
  auto fail_remote = [&] {
    my_zlog_error("libdatachannel: rtcSetRemoteDescription failed");
    destroy_peer(c);
    return -1;
  };
  if (!set_description(webrtc, "set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER,
                       unify_bundle_credentials(sdp))) {
    return fail_remote();
  }
  // The video track: the payloader into the phone's video m-line, send-only
  // with H.264 at the phone's payload type.
  const std::string pad_name = "sink_" + std::to_string(offer.video_mline);
  const gst_pad_ptr sink(gst_element_request_pad_simple(webrtc, pad_name.c_str()));
  const gst_pad_ptr paced(gst_element_get_static_pad(e.rtp_in, "src"));
  const bool linked = sink != nullptr && gst_pad_link(paced.get(), sink.get()) == GST_PAD_LINK_OK;
  GArray* raw_transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &raw_transceivers);
  const g_array_ptr transceivers(raw_transceivers);
  for (guint i = 0; transceivers != nullptr && i < transceivers->len; ++i) {
    auto* t = g_array_index(transceivers.get(), GstWebRTCRTPTransceiver*, i);
    guint mline = 0;
    g_object_get(t, "mlineindex", &mline, nullptr);
    if (static_cast<int>(mline) == offer.video_mline) {
      const gst_caps_ptr prefs(gst_caps_new_simple(
          "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
          "H264", "payload", G_TYPE_INT, offer.h264_pt, "clock-rate", G_TYPE_INT, 90000,
          "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f",
          "level-asymmetry-allowed", G_TYPE_STRING, "1", "ssrc", G_TYPE_UINT, ssrc, nullptr));
      add_transport_cc(prefs.get(), offer.twcc_id);
      g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                   "codec-preferences", prefs.get(), nullptr);
    } else {
      // Nothing is received here; the audio track below may still send.
      g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
    }
  }
  if (!linked) {
    destroy_peer(c);
    my_zlog_error("libdatachannel: failed to create H264 track/handlers");
    return -1;
  }
  rtc_audio_add_track(c->audio, pc, webrtc, offer);
  gst_element_set_state(pc, GST_STATE_PLAYING);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc, "create-data-channel", "myDataChannel", nullptr, &channel);
  if (channel == nullptr) {
    my_zlog_warn("libdatachannel: failed to create DataChannel");
  } else {
    attach_channel(channel, c);
    std::lock_guard<std::mutex> guard(c->session.lock);
    c->session.data_channel.reset(channel);
    my_zlog_info("libdatachannel: DataChannel created label=myDataChannel");
  }
  gst_webrtc_description_ptr answer;
  {
    const gst_promise_ptr promise(gst_promise_new());
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise.get());
    GstWebRTCSessionDescription* raw = nullptr;
    if (const GstStructure* reply = await(promise.get())) {
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    }
    answer.reset(raw);
  }
  if (answer == nullptr) return fail_remote();
  {
    const gst_promise_ptr local(gst_promise_new());
    g_signal_emit_by_name(webrtc, "set-local-description", answer.get(), local.get());
    gst_promise_wait(local.get());
  }
  // REMB and PLI come as RTCP feedback through the peer's RTP session.
  if (g_object_ptr<GObject> session = peer_rtp_session(webrtc, offer.video_mline)) {
    watch_feedback_rtcp(c, std::move(session));
  } else {
    my_zlog_warn("libdatachannel: no RTP session for REMB/PLI feedback");
  }
  const g_char_ptr text(gst_sdp_message_as_text(answer->sdp));
  answer.reset();
  watch_phone_rtcp(c, webrtc, offer.mids.size());
  {
    std::lock_guard<std::mutex> guard(c->sending.lock);
    c->sending.video_in = in;
  }
  send_answer(c, text != nullptr ? text.get() : "");

  // Candidates that came before this offer: ours, or a stale session's.
  std::deque<PendingRemoteIce> queued;
  {
    std::lock_guard<std::mutex> guard(c->session.lock);
    queued.swap(c->session.pending_remote_ice);
  }
  for (const auto& ice : queued) {
    std::string current;
    {
      std::lock_guard<std::mutex> guard(c->session.lock);
      current = c->session.remote_ufrag;
    }
    if (ice.ufrag && !current.empty() && *ice.ufrag != current) {
      my_zlog_info("libdatachannel: discard stale remote ICE candidate ufrag=%s current=%s",
                   log_excerpt(*ice.ufrag, kLogExcerptIdBytes).c_str(),
                   log_excerpt(current, kLogExcerptIdBytes).c_str());
      continue;
    }
    add_remote(webrtc, mline_for(c, ice), ice.candidate);
  }
  return 0;
}

void rtc_client_handle_remote_ice(WebrtcPushApp* app, JsonObject* candidate) {
  if (app == nullptr || app->client == nullptr || candidate == nullptr) return;
  if (RtcClientSubstitute* s = substitute()) {
    s->handle_remote_ice(candidate);
    return;
  }
  RtcClient* c = app->client;
  auto member_string = [candidate](const char* name) -> std::optional<std::string> {
    JsonNode* n = json_object_get_member(candidate, name);
    if (n == nullptr || !JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_STRING) {
      return std::nullopt;
    }
    return std::string(json_node_get_string(n));
  };
  PendingRemoteIce ice;
  const auto line = member_string("candidate");
  if (!line || line->empty()) return;
  ice.candidate = *line;
  ice.mid = member_string("sdpMid");
  if (JsonNode* n = json_object_get_member(candidate, "sdpMLineIndex");
      n != nullptr && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_INT64) {
    ice.mline = static_cast<int>(json_node_get_int(n));
  }
  if (json_object_has_member(candidate, "usernameFragment")) {
    ice.ufrag = member_string("usernameFragment");
  } else if (json_object_has_member(candidate, "ufrag")) {
    ice.ufrag = member_string("ufrag");
  }
  if (!ice.ufrag) {
    const auto at = line->find(" ufrag ");
    if (at != std::string::npos) {
      const std::string rest = line->substr(at + 7);
      ice.ufrag = rest.substr(0, rest.find(' '));
    }
  }
  gst_element_ptr webrtc;
  int mline = 0;
  {
    std::lock_guard<std::mutex> guard(c->session.lock);
    if (c->session.webrtc != nullptr &&
        (c->session.remote_ufrag.empty() || !ice.ufrag || *ice.ufrag == c->session.remote_ufrag)) {
      webrtc = gst_object_share(c->session.webrtc);
      mline = mline_for(c, ice);
    } else {
      my_zlog_info("libdatachannel: queued remote ICE candidate for ufrag=%s",
                   ice.ufrag ? log_excerpt(*ice.ufrag, kLogExcerptIdBytes).c_str() : "?");
      if (c->session.pending_remote_ice.size() >= kPendingRemoteIceLimit) {
        c->session.pending_remote_ice.pop_front();
        if (c->session.pending_remote_ice_full.note(clock_mono_ns() / 1000)) {
          my_zlog_warn(
              "libdatachannel: remote ICE candidate queue full (%zu), oldest dropped (%u since "
              "the last warning)",
              kPendingRemoteIceLimit, c->session.pending_remote_ice_full.count());
        }
      }
      c->session.pending_remote_ice.push_back(std::move(ice));
      return;
    }
  }
  add_remote(webrtc.get(), mline, ice.candidate);
}

void rtc_client_reset(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return;
  if (RtcClientSubstitute* s = substitute()) {
    s->reset();
    return;
  }
  destroy_peer(app->client);
  std::lock_guard<std::mutex> guard(app->client->session.lock);
  app->client->session.pending_remote_ice.clear();
}

int rtc_client_is_active(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return 0;
  if (RtcClientSubstitute* s = substitute()) return s->is_active();
  std::lock_guard<std::mutex> guard(app->client->session.lock);
  return app->client->session.pc != nullptr ? 1 : 0;
}

int rtc_client_media_open(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return 0;
  if (RtcClientSubstitute* s = substitute()) return s->media_open();
  RtcClient* c = app->client;
  std::lock_guard<std::mutex> session_guard(c->session.lock);
  std::lock_guard<std::mutex> media_guard(c->media.lock);
  const bool heard = c->session.rtp_sessions.empty() ||
                     clock_mono_ms() - c->feedback.heard_ms <= kPhoneHeardWithinMs;
  return c->media.video_open && heard ? 1 : 0;
}

void rtc_client_set_twcc_sink(WebrtcPushApp* app, TwccFeedbackSink sink) {
  if (app == nullptr || app->client == nullptr) return;
  std::lock_guard<std::mutex> guard(app->client->feedback.lock);
  app->client->feedback.twcc_sink = std::move(sink);
}

void rtc_client_stop(WebrtcPushApp* app) {
  if (app == nullptr || app->client == nullptr) return;
  RtcClient* c = app->client;
  if (RtcClientSubstitute* s = substitute()) {
    s->stop();
  } else {
    destroy_peer(c);
  }
  {
    std::lock_guard<std::mutex> guard(c->media.lock);
    c->media.stop = true;
  }
  {
    std::lock_guard<std::mutex> guard(c->frames.lock);
    c->frames.stop = true;
  }
  c->media.cond.notify_all();
  c->frames.cond.notify_all();
  if (c->pull_thread.joinable()) c->pull_thread.join();
  if (c->send_thread.joinable()) c->send_thread.join();
  rtc_audio_stop(c->audio);
  volume_control_stop(c->volume_control);
  audio_sink_stop(c->audio_sink);
  mpp_h264_source_stop(c->source);
  drop_queued_frames(c);
  app->client = nullptr;
  delete c;
}

void rtc_client_substitute_set(RtcClientSubstitute* substitute) {
  s_substitute = substitute;
}
