// The push context shared by the runner, the signaling client and the peer
// session: one instance for the whole process, refilled for every run.
#pragma once

#include <glib.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/gobject_ptr.h"

struct RtcClient;

struct WebrtcPushApp {
  // The push main loop (default main context); null when not running.
  g_main_loop_ptr loop;
  // The device number: the signaling room and the volume poller's vehicle.
  std::string dev;
  // What the signaling server announced last; none until the first "id"
  // and after every socket close. Read and written only under `lock`: the
  // peer session reads it from its own threads.
  std::optional<std::string> member_id;
  // Camera device for the camera source ("auto": chosen by the source).
  std::string video_device;
  // 1 when a capture device was found and the microphone uplink runs.
  unsigned audio_enabled = 0;
  // The ALSA capture device, "plughw:<card>,<device>" form.
  std::optional<std::string> alsa_device;
  // The peer-session client; set by rtc_client_start, cleared by rtc_client_stop.
  RtcClient* client = nullptr;
  std::mutex lock;

  // Back to the zeroed state (the lock stays usable). Releases the loop.
  void clear();
};

// Take and release the context's lock. Any thread.
void app_state_lock(WebrtcPushApp* app);
void app_state_unlock(WebrtcPushApp* app);

// A copy of the member id, taken under the lock. Any thread.
std::optional<std::string> app_state_member_id(WebrtcPushApp* app);
// Replaces the member id under the lock. Push main loop thread.
void app_state_set_member_id(WebrtcPushApp* app, std::optional<std::string> id);
