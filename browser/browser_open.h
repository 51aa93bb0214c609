// Stream-mode selection and the streaming browser on the board's display.
#pragma once

#include <cstddef>

// The stream worker thread: decides the streaming mode and, in browser
// mode, supervises the browser for the life of the process.
void* thread_open_browser(void* arg);

// 0 browser started and seen running; -1 otherwise.
int browser_launch_chromium(const char* url);

// True when a streaming browser process exists. Any thread.
bool is_browser_running();

// With no buffer (or size 0): 0 if a browser runs, -1 if not. Otherwise
// always 0: `out` holds the running browser's page address or is empty;
// `running` (optional) tells whether one runs. Any thread.
int browser_get_stream_url_info(char* out, std::size_t out_size, int* running);

// Kills the browser and opens `url` instead. 0 switched; -1 invalid address
// or launch failed. `opened` (optional) receives the address opened.
int browser_switch_stream_url(const char* url, char* opened, std::size_t opened_size);

// Set / clear the external-switch flag: automatic restarts stay away while
// it is set.
void browser_begin_external_switch();
void browser_end_external_switch();

// True when no switch is in progress and no retry delay is pending.
bool browser_auto_restart_allowed();

// Asks for a stream refresh; returns at once, the work runs on the refresh
// pool. Any thread.
void refresh_cam();

// Registers messages 2 (camera refresh, gated) and 2012 (refresh). Start-up.
void browser_routes_register();
