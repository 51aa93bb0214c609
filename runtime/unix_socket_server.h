// The local command socket: local programs hand the agent one command
// envelope per connection, dispatched like a message from the broker.
#pragma once

// Board path of the socket.
inline constexpr const char* kIpcSocketPath = "/tmp/device_msg.sock";

// Starts the server on `path` (null: kIpcSocketPath under the path root; at
// most 107 characters are used). 0 running (or already running), -1 failed.
// Main thread (start-up row 13).
int ipc_start_unix_server(const char* path);

// Tests: stops the server's loop thread, closes the socket and removes its
// file.
void ipc_stop_unix_server();
