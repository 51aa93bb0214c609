// Stream-mode selection and the streaming browser on the board's display.
#pragma once

#include <cstddef>
#include <string>

// The stream worker thread: decides the streaming mode once and, in browser
// mode, supervises the browser for the life of the process. Returns (null)
// only for a model without video and in sibling-program mode.
void* thread_open_browser(void* arg);

// True when the cloud's streaming mode selects the sibling video program:
// exactly "go", and the program is installed. Any thread.
bool browser_sibling_mode_selected(const std::string& webrtc_mode);

// Sibling-program mode: ends a running sibling program (its first process)
// and starts it again as the browser user; nothing is started when the old
// one cannot be ended. Stream thread.
void browser_start_sibling_program();

// Browser supervision: never returns. Stream thread.
void run_chromium_cam_loop();

// One automatic launch on the current page address: 0 browser started; -1
// launch failed or a switch is in progress. Stream thread only (it owns the
// launch counters).
int opencamsh();

// Starts the browser on `url` and waits until it is seen running: 0 started;
// -1 otherwise (empty address, the start command failed, or no browser
// within 25 checks). Takes the browser-operations lock for the launch, so it
// never overlaps an automatic launch or a switch. Any thread.
int browser_launch_chromium(const char* url);

// True when a streaming browser process exists. Any thread.
bool is_browser_running();

// With no buffer (or size 0): 0 if a browser runs, -1 if not. Otherwise
// always 0: `out` holds the running browser's page address or is empty;
// `running` (optional) tells whether one runs. Any thread.
int browser_get_stream_url_info(char* out, std::size_t out_size, int* running);

// Kills the browser and opens `url` instead (with the device number appended
// when `url` ends in "="). 0 switched; -1 invalid address or launch failed.
// `opened` (optional) receives the address opened. Blocks for seconds: not
// for the MQTT threads.
int browser_switch_stream_url(const char* url, char* opened, std::size_t opened_size);

// The same kill and relaunch on `url` (the page open now), leaving the page
// address prefix of later automatic launches as it is. 0 / -1 as above.
int browser_reopen_stream_url(const char* url, char* opened, std::size_t opened_size);

// Set / clear the external-switch flag: automatic restarts stay away while
// it is set.
void browser_begin_external_switch();
void browser_end_external_switch();

// True when no switch is in progress and no retry delay is pending.
bool browser_auto_restart_allowed();

// Asks for a stream refresh; returns at once, the work runs on the refresh
// pool. Any thread.
void refresh_cam();

// The page address prefix automatic launches use (the cloud's address until
// a switch replaces it). Any thread.
std::string browser_video_url();

// Registers messages 2 (camera refresh, gated) and 2012 (refresh). Start-up.
void browser_routes_register();
