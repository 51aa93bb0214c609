// The phone-audio side of a push run's speaker: the sound-card lock shared
// with the agent's other players, plus a volume hook. It keeps no state.
#pragma once

#include <functional>

struct AudioSink;

// Creates the handle and remembers it as the process-wide sink. Never
// fails; the device is kept for the log only.
AudioSink* audio_sink_start(const char* device, char** error);
// Frees the handle (and forgets it as the process-wide sink). Null is fine.
void audio_sink_stop(AudioSink* sink);
// The process-wide sink, or null between runs.
AudioSink* audio_sink_instance();
// Called before phone audio takes the speaker. Does nothing.
void audio_sink_interrupt(AudioSink* sink);
// Hook for the drive volume: stores nothing and changes no output.
void audio_sink_set_volume(AudioSink* sink, double volume);
// Tests: observes every call of the volume hook, on the caller's thread
// (empty function: none).
void audio_sink_set_volume_observer(std::function<void(double)> observer);
