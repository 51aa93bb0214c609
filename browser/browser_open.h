// The streaming browser on the board's display (the stream-mode supervisor
// above chooses between it, the sibling program and the native push).
#pragma once

#include <cstddef>
#include <string>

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

// Asks for a reload of the browser's page; returns at once, the work runs
// on the refresh pool. Dropped silently within the refresh cooldown. Any
// thread.
void browser_refresh_page();

// The refresh cooldown every stream refresh shares (20 s from the last
// refresh handed on): true when a refresh may start now, the cooldown then
// runs and `previous` (optional) receives what to give back; false while it
// runs. Any thread.
bool browser_refresh_cooldown_take(long long* previous);
// Gives back the cooldown of a refresh that was not handed on. Any thread.
void browser_refresh_cooldown_give_back(long long previous);
// The cooldown's length in seconds.
int browser_refresh_cooldown_s();

// The page address prefix automatic launches use (the cloud's address until
// a switch replaces it). Any thread.
std::string browser_video_url();
