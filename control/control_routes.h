// Control's message routes.
#pragma once

// Registers 3 and 4 (drive and pin commands), 6 (steering), 7 (pan-tilt
// joystick), all through the verification gate, and 2025 and 2026
// (self-control programs). Start-up.
void control_routes_register();

// Registers control's reports with the heartbeat thread's telemetry (the
// turret angle of 202..204, the first request for the self-control
// programs) and that the robot dog (501) runs no heartbeat. Start-up.
void control_telemetry_register();
