// Deployment of the sibling video program and the cloud's streaming mode.
#pragma once

#include <string>

// Board directory of the sibling video program.
inline constexpr const char* kVidoraDir = "/home/orangepi/vidora";

// The cloud's streaming mode ("web" until the deployment check sets it);
// exactly "go" selects the sibling program. Any thread.
std::string go_deploy_webrtc_mode();
