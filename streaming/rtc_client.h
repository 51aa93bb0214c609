// The peer session: the device's side of the WebRTC connection to the phone.
// Every entry point accepts a null app, or an app without a client, and then
// does nothing (returning -1 or 0).
#pragma once

#include <json-glib/json-glib.h>

#include "streaming/app_state.h"
#include "streaming/twcc_feedback.h"

// Creates the client of this run (app->client). 0 ok, -1 failed. Runner thread.
int rtc_client_start(WebrtcPushApp* app);
// Builds a peer for the phone's offer. 0 applied or ignored, -1 failed.
// Push main loop thread.
int rtc_client_handle_offer(WebrtcPushApp* app, const char* sdp);
// A remote ICE candidate (an object with "candidate", "sdpMLineIndex",
// "sdpMid", "usernameFragment"). Push main loop thread.
void rtc_client_handle_remote_ice(WebrtcPushApp* app, JsonObject* candidate);
// Tears the current peer down; the client stays. Push main loop thread.
void rtc_client_reset(WebrtcPushApp* app);
// 1 when a peer connection exists. Any thread.
int rtc_client_is_active(WebrtcPushApp* app);
// 1 while the video track is open (media flows). Any thread.
int rtc_client_media_open(WebrtcPushApp* app);
// Where the phone's transport-wide feedback goes (each message's packets, on
// an RTP session thread; none: nowhere). Phones that do not offer it send
// none. Any thread.
void rtc_client_set_twcc_sink(WebrtcPushApp* app, TwccFeedbackSink sink);
// Ends the client and clears app->client. Runner thread.
void rtc_client_stop(WebrtcPushApp* app);
