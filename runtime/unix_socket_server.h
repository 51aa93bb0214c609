// The local command socket: local programs hand the agent one command
// envelope per connection, dispatched like a message from the broker.
#pragma once

#include <cstdint>
#include <string>

// Board path of the socket.
inline constexpr const char* kIpcSocketPath = "/tmp/device_msg.sock";

// Starts the server on `path` (null: kIpcSocketPath under the path root; at
// most 107 characters are used). 0 running (or already running), -1 failed.
// Main thread (start-up row 13).
int ipc_start_unix_server(const char* path);

// What the server does with one connection's data: whether `data` is
// already one whole JSON object or array (the connection is then served
// without waiting for more), and the dispatch of a finished connection's
// data that waited `waited_ms` to be read. Server thread; the fuzz targets
// call them directly.
bool ipc_envelope_complete(const std::string& data);
void ipc_message_handle(const std::string& data, std::int64_t waited_ms);
