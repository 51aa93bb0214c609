// The browser's runtime packages and the native-push switch.
#pragma once

#include <string>

// Start-up row "runtime_deps": installs missing browser packages. Always 0
// (a failure only logs). Main thread.
int runtime_deps_ensure();

// The version of package `name` in the package database (under the path
// root): true and `version` set when its stanza names one.
bool dpkg_installed_version(const std::string& name, std::string& version);

// Installs the browser packages that are missing: 0, or -1 when one could not
// be installed (later ones are not tried).
int ensure_deb_list();

// The native-push switch ([streaming] native_push, read once). Any thread.
bool runtime_deps_use_webrtc_push();
// Turns native push off for the rest of the process's life. Any thread.
void runtime_deps_disable_webrtc_push();
