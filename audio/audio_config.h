// The sound device: PulseAudio's profile set and the card's sink and source
// modules.
#pragma once

// Board path of PulseAudio's ALSA profile-set file.
inline constexpr const char* kProfileSetFile =
    "/usr/share/pulseaudio/alsa-mixer/profile-sets/default.conf";

// Start-up row: teaches the profile set about the card once. 0, or 1 when
// the file cannot be read or written. Main thread.
int audio_config_init();

// Start-up row: registers the speaker, then the microphone. Always 0.
int audio_init();

// Registers the speaker (sink module) when it is not there: 0 / -1.
int audio_wheat_init();
// Registers the microphone (source module) when it is not there: 0 / -1.
int audio_speaker_init();

// True when a loaded module line names `module` and the card's device.
bool pulse_module_exists(const char* module);

// Loads `module` for the card: 0 registered or already there, -1 failed.
int pulse_load_alsa_module(const char* module, const char* label);
