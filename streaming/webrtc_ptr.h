// Owning handles for the WebRTC and SDP values of the media library: a
// session description and an SDP message free themselves with their scope.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API 1
#endif
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>

struct gst_webrtc_session_description_deleter {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
struct gst_sdp_message_deleter {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};

using gst_webrtc_description_ptr =
    std::unique_ptr<GstWebRTCSessionDescription, gst_webrtc_session_description_deleter>;
using gst_sdp_message_ptr = std::unique_ptr<GstSDPMessage, gst_sdp_message_deleter>;
