// A peer session in place of webrtcbin's, for tests of the runner and the
// signaling client: while one is set, the entry points of rtc_client.h hand
// their calls to it instead of building peers (no camera, no media library).
// The client itself (app->client) is still made and ended as usual.
#pragma once

#include <json-glib/json-glib.h>

class RtcClientSubstitute {
 public:
  virtual ~RtcClientSubstitute() = default;
  // 0: the client is made, else rtc_client_start fails.
  virtual int start() = 0;
  // What rtc_client_handle_offer answers.
  virtual int handle_offer(const char* sdp) = 0;
  virtual void handle_remote_ice(JsonObject* candidate) = 0;
  virtual void reset() = 0;
  virtual int is_active() = 0;
  virtual int media_open() = 0;
  virtual void stop() = 0;
};

// None (nullptr): the real peer session. The substitute must outlive every
// call that may still reach it. Any thread.
void rtc_client_substitute_set(RtcClientSubstitute* substitute);
