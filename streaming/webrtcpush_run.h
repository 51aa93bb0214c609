// The native WebRTC push: its runner and the controls other subsystems use.
#pragma once

// Forwards the native-push switch (runtime_deps_use_webrtc_push). Any thread.
int webrtcpush_should_use_mpp();
// 1 while the push loop runs. Any thread.
int webrtcpush_is_running();
// Runs native push on the calling thread until its loop quits. 0 after a
// run that started and ended; -1 when the switch is off or start-up failed.
int webrtcpush_run_blocking();
// Quits the loop if one runs. Any thread.
void webrtcpush_request_stop();
// Hard refresh: peer reset and signaling reconnect. Any thread.
void webrtcpush_request_refresh();
// Soft refresh: peer reset only. Any thread.
void webrtcpush_request_soft_refresh();
