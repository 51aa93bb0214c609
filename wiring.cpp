// Every message the agent routes, by subsystem. The dispatcher knows no
// subsystem: each registers its own types here.
#include "wiring.h"

#include "audio/audioplay.h"
#include "control/control_routes.h"
#include "identity/device_identity.h"
#include "maintenance/tailscale_deploy.h"
#include "messaging/mqtt_infor_handle.h"
#include "messaging/mqtt_init.h"
#include "network/device_wifi_manager.h"
#include "stream_mode/stream_mode.h"

void rcagent_routes_register() {
  // Replies and telemetry leave through the broker clients.
  mqtt_outbox_install();

  // 2006 verification answer, 2011 reboot, 2016 verification reset;
  // 2013 (verification switch) is taken before the table.
  messaging_routes_register();
  // 2002 rename.
  identity_routes_register();
  // 3 drive, 4 pin, 6 steering, 7 joystick (gated); 2025, 2026 self-control.
  control_routes_register();
  // The turret angle and the self-control request of the heartbeat thread.
  control_telemetry_register();
  // 2 camera refresh (gated), 2012 refresh.
  stream_mode_routes_register();
  // 5, 2001, 2017, 2027 sound.
  audio_routes_register();
  // 2028 VPN join / leave.
  maintenance_routes_register();
  // 2003 scan, 2007 saved list, 2008 save, 2009 delete.
  network_routes_register();
}
