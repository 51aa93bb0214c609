// The local UDP configuration agent: the phone app on the same LAN finds the
// device, gives it WiFi credentials, manages saved networks and reaches the
// diagnostics, all with one JSON datagram per request and per reply.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include "platform/json.h"

// Opens the firewall port when ufw is active, binds the UDP port (setting
// network.udp_port) and starts the agent thread. 0 running (also when it
// already ran); -1 the port could not be bound or the thread not started.
// Start-up row "wifi_config_agent".
int wifi_config_agent_start();

// Closes and binds the agent's socket again. 0 / -1. Agent thread.
int wifi_config_agent_rebind_socket();

// Sends `reply` (printed unformatted) from the agent's current socket to
// `to`; dropped silently while there is no socket. Agent thread.
void wifi_config_agent_reply(const sockaddr_in& to, const cJSON* reply);

// Answers one request datagram from `from` (`len` bytes of `data`) as the
// agent thread does. Agent thread; the fuzz targets call it directly.
void wifi_config_agent_handle(const sockaddr_in& from, const char* data, std::size_t len);

// The display name of a device number ("挖掘机" followed by prefix, "-" and
// tail for a 0103 number; "香橙派" alone when the number cannot be split).
std::string generate_device_name(const std::string& number);
