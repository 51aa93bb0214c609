// The vehicle's microphone as Opus: 48 kHz mono, 64 kbit/s constant
// bitrate with in-band FEC, one 20 ms packet at a time. One consumer pulls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct AudioSource;

// device: an ALSA capture device ("plughw:1,0"), or "test" for a 440 Hz
// sine. Null with *error set on failure. Any thread.
AudioSource* audio_source_start(const char* device, std::string* error);
// Waits up to `timeout_ms` for the next packet: 1 with *data (valid until
// the next pull or stop), *size and its capture time in ns, else 0.
// The consumer's thread.
int audio_source_pull(AudioSource* src, const std::uint8_t** data, std::size_t* size,
                      std::uint64_t* pts_ns, int timeout_ms);
// Stops the pipeline and frees the source. Null is fine.
void audio_source_stop(AudioSource* src);
