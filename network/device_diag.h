// Diagnostics and stream debug for the local configuration agent: the
// hardware self-check, browser refresh and reopen, the log transfer over
// TCP, and the stream-mode and page-address commands. Every handler runs on
// the agent thread and answers the sender with one datagram.
#pragma once

#include <netinet/in.h>

#include "platform/json.h"

// Board path of the log directory that "log_fetch" offers files from.
inline constexpr const char* kDiagLogDir = "/home/orangepi/car/master/log";

void device_diag_handle_check(const sockaddr_in& to);
// `operation`: "refresh" or "reopen".
void device_diag_handle_browser_ctrl(const sockaddr_in& to, const char* operation);
void device_diag_handle_log_fetch(const sockaddr_in& to, const cJSON* request);

void stream_debug_handle_mode_query(const sockaddr_in& to);
void stream_debug_handle_url_update(const sockaddr_in& to, const cJSON* request);
void stream_debug_handle_url_query(const sockaddr_in& to);
