// The signaling client: one WebSocket (TLS) to the signaling server, in the
// room of the device number, carrying the phone's offers and candidates in
// and the device's answer and candidates out. Runs on the push main loop
// (GLib's default main context).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "streaming/app_state.h"

// Starts the keep-alive and connects. 0 ok, -1 when it cannot start (no
// signaling host). Runner thread, before the loop runs.
int ws_signaling_start(WebrtcPushApp* app);
// Closes the socket (1000), removes every timer, drops what is queued.
// Runner thread, after the loop returned.
void ws_signaling_stop(WebrtcPushApp* app);
// Queues one text message and schedules a send. Any thread.
void ws_send_text(WebrtcPushApp* app, const char* text);
// Schedules a send without queueing anything. Any thread.
void ws_signaling_service_burst(int unused);
// 1 when the socket exists and is open (and the client is not stopping).
int ws_signaling_ready();
// Hard refresh (peer reset and reconnect) and soft refresh (peer reset
// only), carried out on the push main loop. Any thread.
void ws_signaling_request_refresh(WebrtcPushApp* app);
void ws_signaling_request_soft_refresh(WebrtcPushApp* app);

// Reads one text frame as if `app`'s socket had delivered it, with no socket
// and no run started (the fuzz targets): work it hands to the loop runs on
// the default main context. ws_signaling_stop forgets what it left. Push
// main loop thread.
void ws_signaling_take_frame(WebrtcPushApp* app, const char* data, std::size_t size);

// Observes every text frame as it is handed to the socket (tests measure
// the send pacing with it). Empty function: none.
void ws_signaling_set_sent_observer(std::function<void(const std::string&)> observer);
