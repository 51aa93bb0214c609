// The native WebRTC push: its runner and the controls other subsystems use.
#pragma once

#include <optional>
#include <string>

struct WebrtcPushApp;

// The native-push switch: 1 when [streaming] native_push is set (read once)
// and no failure has turned it off for good. Any thread.
int webrtcpush_should_use_mpp();
// 1 while the push loop runs. Any thread.
int webrtcpush_is_running();
// Runs native push on the calling thread until its loop quits. 0 after a
// run that started and ended; -1 when the switch is off or start-up failed
// (the switch is then off for good).
int webrtcpush_run_blocking();
// Quits the loop if one runs. Any thread.
void webrtcpush_request_stop();
// Hard refresh: peer reset and signaling reconnect. Any thread.
void webrtcpush_request_refresh();
// Soft refresh: peer reset only, the signaling socket stays. Any thread.
void webrtcpush_request_soft_refresh();
// Something the push cannot go on with: logs the reason (when given), turns
// the switch off and ends the run. Any thread.
void webrtcpush_notify_fatal_failure(const char* reason);
// The phone reported a driver switch; the native path has nothing to do.
void webrtcpush_notify_driver_switch();
// The ALSA capture device to use ("hw:<card>,<device>"): the first capture
// device of the last USB card, else the first capture device listed;
// nullopt when there is none. Reads the rooted /proc/asound files.
std::optional<std::string> pick_alsa_capture_hw();
// The push context (the peer session sends through it). Valid while a run
// is in progress.
WebrtcPushApp* webrtcpush_app();
