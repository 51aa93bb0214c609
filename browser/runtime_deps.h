// The browser's runtime packages.
#pragma once

#include <string>

// Installs missing browser packages and checks for the browser binary.
// Always 0 (a failure only logs). Main thread (start-up row "runtime_deps",
// after the stream mode is announced).
int runtime_deps_ensure();

// The version of package `name` in the package database (under the path
// root): true and `version` set when its stanza names one.
bool dpkg_installed_version(const std::string& name, std::string& version);

// Installs the browser packages that are missing: 0, or -1 when one could not
// be installed (later ones are not tried).
int ensure_deb_list();
