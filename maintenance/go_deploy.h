// Deployment of the sibling video program and the cloud's streaming mode.
#pragma once

#include <string>

// Board directory of the sibling video program.
inline constexpr const char* kVidoraDir = "/home/orangepi/vidora";

// The cloud's streaming mode ("web" until the deployment check sets it);
// exactly "go" selects the sibling program. Any thread.
std::string go_deploy_webrtc_mode();

// Start-up row 12: fetches the configuration document, stores its streaming
// mode and, when that is "go", makes sure the sibling program and its proxy
// archive are present and match the published digests. 0 done (whatever
// happened to the files), -1 configuration not usable. Main thread.
int go_deploy_check_and_update();

// MD5 of the whole file as 32 lowercase hex digits in `out`. 0, or -1 when
// the file cannot be read. Any thread.
int calculate_file_hash(const std::string& path, std::string& out);

// GET `url` (HTTPS only, peer verified, redirects followed) straight into
// `path`, truncating it. The HTTP status is not examined. 0, or -1 with no
// file left at `path`. Any thread; blocks until the transfer ends or stalls.
int download_file(const std::string& url, const std::string& path);
