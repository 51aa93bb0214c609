// VPN control (message 2028): join the maintenance VPN with an auth key, or
// leave it.
#pragma once

struct cJSON;

// Body {"authkey": "stop" | key}. 0 success; -1 no body; -2 "authkey"
// missing or not text; -3 leaving failed; -4 installation failed; -5
// joining failed. The key never reaches a log. Each tool call is ended at its
// time limit (maintenance.vpn_command_timeout_s, vpn_install_timeout_s for
// the installation), which fails the step it belongs to. Blocks the calling
// thread until the tools end; calls are taken one at a time. Message 2028
// runs it on the VPN worker, never on the thread that received the message.
int tailscale_control(const cJSON* body);

// Registers message 2028. Start-up (wiring).
void maintenance_routes_register();
