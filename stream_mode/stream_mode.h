// The streaming mode: which of the sibling video program, the native push
// and the browser carries the camera, and where a stream refresh goes. It
// sits above browser/ and streaming/, which know nothing of each other.
#pragma once

#include <string>

// Start-up row "runtime_deps": announces the mode the native-push switch
// selects, then checks the browser's packages. Always 0. Main thread.
int stream_mode_runtime_deps();

// The stream worker thread: decides the streaming mode once (the sibling
// program when the cloud asks for it and it is installed, else the native
// push while its switch is on, else the browser) and supervises it for the
// life of the process. Returns (null) only for a model without video and in
// sibling-program mode.
void* thread_open_browser(void* arg);

// True when the cloud's streaming mode selects the sibling video program:
// exactly "go", and the program is installed. Any thread.
bool stream_mode_sibling_selected(const std::string& webrtc_mode);

// Sibling-program mode: ends a running sibling program (its first process)
// and starts it again as the browser user; nothing is started when the old
// one cannot be ended. Stream thread.
void stream_mode_start_sibling_program();

// Asks for a stream refresh: a soft reset of a running native push, or a
// reload of the browser's page. One per refresh cooldown; returns at once.
// Any thread.
void refresh_cam();

// Registers messages 2 (camera refresh, gated) and 2012 (refresh). Start-up.
void stream_mode_routes_register();
