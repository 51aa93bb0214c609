// The drive volume poller: during a push run it asks the drive-status
// service every 3 s which speaker volume the phone user chose for this
// vehicle and hands every change to the audio sink's volume hook. One thread
// of its own ("volume-control").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

struct AudioSink;
struct VolumeControl;

// Polls between two requests: this many steps of kVolumeStep, stop checked
// before each.
inline constexpr int kVolumePollIntervalS = 3;
inline constexpr int kVolumeWaitSteps = 30;
inline constexpr std::chrono::milliseconds kVolumeStep{100};
// Smaller differences from the last volume are not passed on.
inline constexpr double kVolumeChangeMin = 0.001;
// The volume the hook is given at start, before the service has answered.
inline constexpr double kVolumeInitial = 0.5;
// Time-out of the service's connection and of its answer.
inline constexpr unsigned kVolumeHttpTimeoutS = 5;

// Sets the sink's volume to kVolumeInitial and starts polling
// "https://" + [streaming] api_host + "/api/drive/use/status/" + vehicle id.
// Null when the vehicle id is missing or empty or the sink is missing ("invalid
// args"), when no API host is set, or when the CA file is unusable. Any
// thread; the sink must outlive the poller.
VolumeControl* volume_control_start(const char* vehicle_id, AudioSink* sink);
// Stops the thread (a request in flight is cancelled) and frees the poller.
// Null is fine. Any thread but the poller's.
void volume_control_stop(VolumeControl* vc);

// What one answer body of the drive-status service says.
struct VolumeAnswer {
  enum class Kind {
    volume,                 // `volume` holds it (0 or more)
    empty_body,             // nothing at all
    outer_parse_failed,     // the body is not JSON
    business_parse_failed,  // the businessJson text is not JSON
    not_found,              // no businessJson string, or no usable "volume" in it
  };
  Kind kind = Kind::not_found;
  double volume = 0;
  // For the parse failures: where parsing stopped.
  std::string parse_error;
};

// Reads an answer body: the businessJson string at the top level, in "data",
// "data"."data", "data"."result" or "result" (the first present wins), parsed
// as JSON, its numeric "volume". Pure; any thread.
VolumeAnswer volume_answer_read(std::string_view body);

// Tests: the length of one wait step for pollers started from now on
// (zero: back to kVolumeStep).
void volume_control_set_step_for_tests(std::chrono::milliseconds step);
