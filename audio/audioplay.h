// Prompt playback: the prompt language and its remembered file.
#pragma once

#include <string>

struct cJSON;

// Board paths of the prompt directory and the remembered language.
inline constexpr const char* kAudioRoot = "/home/orangepi/audio";
inline constexpr const char* kOfflineLangFile = "/home/orangepi/audio/offline_lang.txt";

// Sets the prompt language and remembers it: "zh" or "cn" (Chinese), "EN"
// or "en" (English), "ja", "ko", "es". Null or empty changes nothing; any
// other code is warned about and changes nothing. Any thread.
void audio_set_language(const char* code);

// Sets the prompt language from the cloud's region code ("CN"/"ZH", "EN",
// any case; empty: Chinese; anything else: warning and Chinese). Any
// thread.
void apply_region_language_code(const char* code);

// The current prompt language code ("zh" until set). Any thread.
std::string audio_get_language();

// Writes the current language and a newline to the remembered-language
// file, creating the prompt directory when missing. Any thread.
void audio_save_offline_language();

// Plays prompt `name` ("connectionSuccessful.mp3", ...) in the current
// language with its fallbacks; returns when the player ends. Holds the
// sound-card lock while it plays, so it never plays over an announcement.
// Any thread.
void play_audio_file(const char* name);

// Plays one prompt file (ffplay, then paplay): 1 played, 0 not. The caller
// holds the sound-card lock (audio/sound_card.h). Any thread.
int try_play_filepath(const std::string& path);

// Fetches foreign prompt `file` of language `code` when it is missing.
// Any thread.
void download_lang_audio(const char* code, const char* file);

// Loads the remembered prompt language. Start-up, before any prompt.
void audio_init_offline_language();

// Fetches every missing prompt of every language. Any thread.
void download_audio_files();

// The audio player worker thread.
void* thread_play_mp3(void* arg);

// Registers messages 5, 2001, 2017 and 2027. Start-up.
void audio_routes_register();

// Message 2001: a link to play. MQTT/IPC threads.
void audioplay_mqtt_receive(const cJSON* body);

// Message 2017: a stored driving prompt. MQTT/IPC threads.
void audioplay_local_mqtt_receive(const cJSON* body);

// Resolves prompt `file` in `language` ("default": the current language with
// the Chinese fallback) and makes it the one waiting prompt. Any thread.
void local_queue_play(const char* file, const char* language);

// The player loop: waits for work and runs passes for ever. Player thread.
void audioplay_cycle();

// One pass of the player loop: the link request, the waiting prompt, the
// waiting text, each if there is one. Player thread (tests: any one thread).
void audioplay_pass();

// Sends reply 3001 with the link request's values. Any thread.
void audioplay_send_mqtt();

// Wakes the player loop: new work has been stored. Any thread.
void audioplay_notify();
