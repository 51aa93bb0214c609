// What the device needs from a phone's SDP offer, and the one rewrite it
// applies before handing the offer to the WebRTC stack. Pure text work: the
// offer is outside input and every line of it may be malformed.
#pragma once

#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kAbsSendTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

struct OfferInfo {
  int video_mline = -1;
  int audio_mline = -1;  // the first audio m-line
  bool has_audio = false;
  std::string ufrag;
  std::optional<std::string> video_mid;
  std::optional<std::string> audio_mid;
  int h264_pt = -1;
  int opus_pt = -1;
  int abs_send_time_id = 0;
  int twcc_id = 0;  // the transport-wide sequence number extension of the video section
  std::vector<std::string> mids;  // by m-line index ("" until a mid is seen)
};

// The video and audio m-lines, their mids and payload types, the first
// ICE user fragment and the abs-send-time and transport-wide sequence
// number extension ids of the video section.
OfferInfo parse_offer(const std::string& sdp);

// Some phones (aiortc) give every bundled m-line ICE credentials of its own,
// though only the first transport is used once the answer bundles: the
// media library refuses such an offer, so the first credentials go to all.
std::string unify_bundle_credentials(const std::string& sdp);
