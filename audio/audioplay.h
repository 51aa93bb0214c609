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
