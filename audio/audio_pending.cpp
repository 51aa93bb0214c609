// Placeholder bodies until prompt playback lands: callers can already use
// the interface, and the log says which prompt would have played.
#include <mutex>

#include "audio/audioplay.h"
#include "platform/clock.h"
#include "runtime/mylog.h"

namespace {
std::mutex s_alsa_mutex;
}  // namespace

void play_audio_file(const char* name) {
  my_zlog_info("prompt: %s", name != nullptr ? name : "");
}
void audio_init_offline_language() {}
void download_audio_files() {}
void audio_sink_lock_alsa() {
  s_alsa_mutex.lock();
}
void audio_sink_unlock_alsa() {
  s_alsa_mutex.unlock();
}
void* thread_play_mp3(void*) {
  for (;;) delay_s(3600);
  return nullptr;
}
void audio_routes_register() {}
