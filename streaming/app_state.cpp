/*
 * Resets the shared push context and passes the member id in and out by value, so no caller keeps
 * a reference into it.
 */
#include "streaming/app_state.h"

#include <utility>

void WebrtcPushApp::clear() {
  loop.reset();
  dev.clear();
  video_device.clear();
  audio_enabled = 0;
  alsa_device.reset();
  client = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  member_id.reset();
}

// The mutex is not recursive: a thread holding it must not call clear() or the member id functions
// below.
void app_state_lock(WebrtcPushApp* app) {
  if (app != nullptr) app->lock.lock();
}

void app_state_unlock(WebrtcPushApp* app) {
  if (app != nullptr) app->lock.unlock();
}

std::optional<std::string> app_state_member_id(WebrtcPushApp* app) {
  if (app == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> guard(app->lock);
  return app->member_id;
}

void app_state_set_member_id(WebrtcPushApp* app, std::optional<std::string> id) {
  if (app == nullptr) return;
  std::lock_guard<std::mutex> guard(app->lock);
  app->member_id = std::move(id);
}
