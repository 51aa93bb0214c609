/*
 * Defines the process-wide streaming flag, which starts at 0.
 */
#include "runtime/stream_enable.h"

std::atomic<int> s_webrtc_index{0};
