// The streaming enable flag: the heartbeat thread sets it as it starts; the
// stream supervision acts only while it is 1.
#pragma once

#include <atomic>

extern std::atomic<int> s_webrtc_index;
