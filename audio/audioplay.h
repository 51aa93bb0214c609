// Prompt playback: the prompt language and its remembered file.
#pragma once

#include <string>

// Board paths of the prompt directory and the remembered language.
inline constexpr const char* kAudioRoot = "/home/orangepi/audio";
inline constexpr const char* kOfflineLangFile = "/home/orangepi/audio/offline_lang.txt";

// Sets the prompt language and remembers it: "zh" or "cn" (Chinese), "EN"
// or "en" (English), "ja", "ko", "es". Null or empty changes nothing; any
// other code is warned about and changes nothing. Any thread.
void audio_set_language(const char* code);

// The current prompt language code ("zh" until set). Any thread.
std::string audio_get_language();

// Writes the current language and a newline to the remembered-language
// file, creating the prompt directory when missing. Any thread.
void audio_save_offline_language();

// Plays prompt `name` ("connectionSuccessful.mp3", ...) in the current
// language with its fallbacks; returns when the player ends. Any thread.
void play_audio_file(const char* name);

// Loads the remembered prompt language. Start-up, before any prompt.
void audio_init_offline_language();

// Fetches every missing prompt of every language. Any thread.
void download_audio_files();

// The sound-card lock: one player on the card at a time, process-wide.
void audio_sink_lock_alsa();
void audio_sink_unlock_alsa();

// The audio player worker thread.
void* thread_play_mp3(void* arg);

// Registers messages 5, 2001, 2017 and 2027. Start-up.
void audio_routes_register();
