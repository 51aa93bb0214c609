// VPN control (message 2028): join the maintenance VPN with an auth key, or
// leave it.
#pragma once

struct cJSON;

// Body {"authkey": "stop" | key}. 0 success; -1 no body; -2 "authkey"
// missing or not text; -3 leaving failed; -4 installation failed; -5
// joining failed. The key is handed to the VPN client as one argument and
// never logged. Blocks the calling (MQTT network) thread until the tools end;
// calls are taken one at a time.
int tailscale_control(const cJSON* body);

// Registers message 2028. Start-up (wiring).
void maintenance_routes_register();
