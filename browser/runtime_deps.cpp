#include "browser/runtime_deps.h"

#include <atomic>

#include "platform/settings.h"

namespace {
std::atomic<bool> s_webrtc_push_disabled{false};
}  // namespace

int runtime_deps_ensure() {
  return 0;
}
bool runtime_deps_use_webrtc_push() {
  static const bool configured = settings_bool("streaming", "native_push");
  return configured && !s_webrtc_push_disabled;
}
void runtime_deps_disable_webrtc_push() {
  s_webrtc_push_disabled = true;
}
