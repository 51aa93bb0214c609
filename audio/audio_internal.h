// Pieces the audio modules share; not for other subsystems.
#pragma once

#include <string>

#include "platform/curl_handle.h"

namespace audio_detail {

// Volume factor kept within 0-2; a value that is no number at all (NaN)
// counts as `fallback`.
double volume_clamp(double v, double fallback);

// An easy handle set up for verified HTTPS only (against cloud.ca_file when
// set), with the given overall and connection limits. Null on failure.
curl_ptr https_handle(long timeout_ms, long connect_timeout_ms);

}  // namespace audio_detail
