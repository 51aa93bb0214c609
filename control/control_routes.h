// Control's message routes.
#pragma once

// Registers 3 and 4 (drive and pin commands), 6 (steering), 7 (pan-tilt
// joystick), all through the verification gate, and 2025 and 2026
// (self-control programs). Start-up.
void control_routes_register();
