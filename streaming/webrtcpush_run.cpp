// Placeholder bodies until the native push lands: the switch is off, so
// nothing here ever runs a push.
#include "streaming/webrtcpush_run.h"

#include "browser/runtime_deps.h"

int webrtcpush_should_use_mpp() {
  return runtime_deps_use_webrtc_push() ? 1 : 0;
}
int webrtcpush_is_running() {
  return 0;
}
int webrtcpush_run_blocking() {
  return -1;
}
void webrtcpush_request_stop() {}
void webrtcpush_request_refresh() {}
void webrtcpush_request_soft_refresh() {}
