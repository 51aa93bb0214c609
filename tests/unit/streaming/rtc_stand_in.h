// The peer session's stand-in for tests of the runner and the signaling
// client: it keeps what the client was handed and answers as chosen instead
// of building peers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the client was handed while a stand-in behaviour is set.
struct RtcHandover {
  std::string call;  // "start", "offer", "ice", "reset", "stop"
  std::string arg;   // the offer SDP, the candidate object as JSON, else ""
  std::int64_t mono_ms = 0;
};
std::vector<RtcHandover> rtc_client_handovers();
void rtc_client_handovers_clear();

struct RtcStandInBehaviour {
  int start_result = 0;     // what rtc_client_start answers
  int offer_result = 0;     // what rtc_client_handle_offer answers
  bool media_open = false;  // video flows whenever a peer exists
};
// None: the real peer session.
void rtc_client_stand_in_set(std::optional<RtcStandInBehaviour> behaviour);
