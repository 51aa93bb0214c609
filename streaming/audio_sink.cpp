/*
 * Hands out a placeholder sink handle, remembers the latest one for the process, and forwards
 * volume calls to an optional observer. Separate mutexes guard the handle and the observer.
 */
#include "streaming/audio_sink.h"

#include <mutex>
#include <utility>

#include "runtime/mylog.h"

struct AudioSink {
  int unused = 0;
};

namespace {
std::mutex s_instance_mutex;
AudioSink* s_instance = nullptr;
std::mutex s_observer_mutex;
std::function<void(double)> s_volume_observer;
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
    // A handle that a later start has replaced must not clear the newer one.
    if (s_instance == sink) s_instance = nullptr;
  }
  delete sink;
}

AudioSink* audio_sink_instance() {
  std::lock_guard<std::mutex> guard(s_instance_mutex);
  return s_instance;
}

void audio_sink_interrupt(AudioSink* /*sink*/) {}

void audio_sink_set_volume(AudioSink* /*sink*/, double volume) {
  std::lock_guard<std::mutex> guard(s_observer_mutex);
  // The observer runs with s_observer_mutex held, so it must not set the volume or replace the
  // observer itself, which would deadlock.
  if (s_volume_observer) s_volume_observer(volume);
}

void audio_sink_set_volume_observer(std::function<void(double)> observer) {
  std::lock_guard<std::mutex> guard(s_observer_mutex);
  s_volume_observer = std::move(observer);
}
