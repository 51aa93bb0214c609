/*
 * Records the calls made to a replaced peer session and answers them as a test has chosen.
 * rtc_client_stand_in_set installs one process-wide object through rtc_client_substitute_set;
 * calls that reach it append a timestamped entry to a log that tests read back. An accepted offer
 * raises the peer flag, which is_active and media_open answer from until a reset, a stop or a new
 * behaviour lowers it. One mutex covers the log and the behaviour; the flag is atomic.
 */
#include "tests/unit/streaming/rtc_stand_in.h"

#include <json-glib/json-glib.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/gobject_ptr.h"
#include "streaming/rtc_client_substitute.h"
#include "streaming/rtc_session.h"

namespace {

using rtc::json_text;

class StandIn final : public RtcClientSubstitute {
 public:
  void set(std::optional<RtcStandInBehaviour> behaviour) {
    std::lock_guard<std::mutex> guard(mu_);
    behaviour_ = behaviour;
    // A new behaviour begins without a peer, but the log is kept until clear().
    peer_ = false;
  }
  std::vector<RtcHandover> handovers() {
    std::lock_guard<std::mutex> guard(mu_);
    return handovers_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mu_);
    handovers_.clear();
  }

  int start() override {
    record("start", "");
    return behaviour().start_result != 0 ? -1 : 0;
  }
  int handle_offer(const char* sdp) override {
    record("offer", sdp);
    // A refused offer is already in the log, and leaves the peer flag as it was.
    if (behaviour().offer_result != 0) return -1;
    peer_ = true;
    return 0;
  }
  void handle_remote_ice(JsonObject* candidate) override { record("ice", json_text(candidate)); }
  void reset() override {
    record("reset", "");
    peer_ = false;
  }
  int is_active() override { return peer_ ? 1 : 0; }
  int media_open() override { return peer_ && behaviour().media_open ? 1 : 0; }
  void stop() override {
    record("stop", "");
    peer_ = false;
  }

 private:
  // Kept only while a behaviour is set.
  void record(const char* call, std::string arg) {
    std::lock_guard<std::mutex> guard(mu_);
    if (!behaviour_) return;
    handovers_.push_back({call, std::move(arg), clock_mono_ms()});
  }
  // Takes mu_ itself, so it must not be called with the lock held. With no behaviour set, the
  // defaults answer: success and no media.
  RtcStandInBehaviour behaviour() {
    std::lock_guard<std::mutex> guard(mu_);
    return behaviour_.value_or(RtcStandInBehaviour{});
  }

  std::mutex mu_;
  std::vector<RtcHandover> handovers_;
  std::optional<RtcStandInBehaviour> behaviour_;
  std::atomic<bool> peer_{false};
};

StandIn& stand_in() {
  static StandIn* s = new StandIn();  // outlives every client of the process
  return *s;
}

}  // namespace

std::vector<RtcHandover> rtc_client_handovers() {
  return stand_in().handovers();
}

void rtc_client_handovers_clear() {
  stand_in().clear();
}

void rtc_client_stand_in_set(std::optional<RtcStandInBehaviour> behaviour) {
  // No call reaches the stand-in without a behaviour.
  if (!behaviour) rtc_client_substitute_set(nullptr);
  stand_in().set(behaviour);
  if (behaviour) rtc_client_substitute_set(&stand_in());
}
