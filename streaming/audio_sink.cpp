#include "streaming/audio_sink.h"

#include <mutex>

#include "runtime/mylog.h"

struct AudioSink {
  int unused = 0;
};

namespace {
std::mutex s_instance_mutex;
AudioSink* s_instance = nullptr;
}  // namespace

AudioSink* audio_sink_start(const char* /*device*/, char** error) {
  if (error != nullptr) *error = nullptr;
  auto* sink = new AudioSink();
  {
    std::lock_guard<std::mutex> guard(s_instance_mutex);
    s_instance = sink;
  }
  my_zlog_info("audio_sink: started (RTP receive removed, ALSA lock only)");
  return sink;
}

void audio_sink_stop(AudioSink* sink) {
  if (sink == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(s_instance_mutex);
    if (s_instance == sink) s_instance = nullptr;
  }
  delete sink;
}

AudioSink* audio_sink_instance() {
  std::lock_guard<std::mutex> guard(s_instance_mutex);
  return s_instance;
}

void audio_sink_interrupt(AudioSink* /*sink*/) {}

void audio_sink_set_volume(AudioSink* /*sink*/, double /*volume*/) {}
