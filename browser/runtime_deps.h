// The browser's runtime packages and the native-push switch.
#pragma once

// Start-up row "runtime_deps": installs missing browser packages. Always 0.
int runtime_deps_ensure();

// The native-push switch ([streaming] native_push, read once). Any thread.
bool runtime_deps_use_webrtc_push();
// Turns native push off for the rest of the process's life. Any thread.
void runtime_deps_disable_webrtc_push();
