// Text-to-speech: message 2027, the speech service and the waiting text.
#pragma once

#include <string>

struct cJSON;

// Board path of the text-to-speech file.
inline constexpr const char* kTtsSpeechFile = "/home/orangepi/car/master/audio.mp3";

// Message 2027: 0 accepted (reply 3020 sent; the text waits for the player,
// whom the caller wakes), 1 refused. MQTT/IPC threads.
int mqtt_audio_tts(const cJSON* body);

// Reply 3020 with `status`: 0 sent, 1 not. Any thread.
int mqtt_audio_tts_send(double status);

// Speaks the waiting text, if any (once, whatever the outcome). Player
// thread.
void video_tts_play();

// Asks the speech service for `text` and stores the MP3 in the speech file:
// 0 done, 1 failure. Player thread.
int audio_tts(const std::string& text);

// Reads the speech service's answer (the JSON text it sent) and stores the
// decoded speech: 0 stored, 1 refused. Player thread; the fuzz targets call
// it directly.
int audio_tts_answer_take(const std::string& answer);
