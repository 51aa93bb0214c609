// Pieces the audio modules share; not for other subsystems.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace audio_detail {

// True when `tool` is an executable file in a PATH directory (what the shell
// probe "which tool" answers), without running a shell.
bool tool_available(const std::string& tool);

// Volume factor kept within 0-2; a value that is no number at all (NaN)
// counts as `fallback`.
double volume_clamp(double v, double fallback);

// An easy handle set up for verified HTTPS only (against cloud.ca_file when
// set), with the given overall and connection limits. Null on failure.
struct curl_deleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using curl_ptr = std::unique_ptr<CURL, curl_deleter>;
curl_ptr https_handle(long timeout_ms, long connect_timeout_ms);

}  // namespace audio_detail
