/*
 * Turns a text from message 2027 into speech and plays it. On the message thread, mqtt_audio_tts
 * checks the body, sends reply 3020 and stores the text in a single slot behind s_tts_mutex. The
 * player thread then calls video_tts_play, which copies the slot, has audio_tts post the text to
 * the speech service, and plays the file that audio_tts_answer_take decoded from the JSON answer.
 * The network call and the playback run without the lock, so a sequence number tells whether the
 * slot was replaced in between. No text is played unless its own speech file was written.
 */
#include "audio/audiotts_play.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <glib.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "audio/audio_internal.h"
#include "audio/sound_card.h"
#include "identity/device_identity.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "runtime/outbox.h"

namespace {

// Counted in bytes of UTF-8: 255 is room for 85 Chinese characters of three bytes each.
constexpr std::size_t kTextMax = 255;
// A speech answer is a few hundred kilobytes; far more is not a speech answer.
constexpr std::size_t kResponseMax = std::size_t{32} * 1024 * 1024;

// The waiting text, shared between the MQTT threads and the player.
std::mutex s_tts_mutex;
std::string s_text;
// True from the moment a text is stored until it has been attempted, so it stays set while the
// speech plays.
bool s_audio_tts_index = false;
double s_volume = 1.0;
unsigned long s_tts_seq = 0;

struct response_buffer {
  std::string data;
};

// At most kTextMax bytes, never ending inside a UTF-8 character.
std::string cut_text(const char* text) {
  std::string s = text;
  if (s.size() <= kTextMax) return s;
  // s[n] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), the cut would
  // split a character, so n moves back to its lead byte. With 254 ASCII bytes before a three-byte
  // character, n goes from 255 to 254 and the whole character is left out.
  std::size_t n = kTextMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::string random_uid() {
  static std::mutex m;
  static std::mt19937_64 gen(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      std::random_device{}());
  std::lock_guard<std::mutex> lock(m);
  std::uniform_int_distribution<int> digit(0, 9);
  std::string uid;
  for (int i = 0; i < 10; ++i) uid += static_cast<char>('0' + digit(gen));
  return uid;
}

std::string random_reqid() {
  uuid_t id;
  uuid_generate_random(id);
  // The text form has 36 characters and a closing zero; without its 4 hyphens, 32 hex digits
  // remain.
  char text[37];
  uuid_unparse_lower(id, text);
  std::string hex;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '-') hex += *p;
  }
  return hex;
}

// The request body, keys in the service's order.
std::string tts_body(const std::string& text) {
  cjson_ptr root(cJSON_CreateObject());
  if (!root) {
    my_zlog_error("Create JSON root failed");
    return {};
  }
  cJSON* app = cJSON_AddObjectToObject(root.get(), "app");
  cJSON* user = cJSON_AddObjectToObject(root.get(), "user");
  cJSON* audio = cJSON_AddObjectToObject(root.get(), "audio");
  cJSON* request = cJSON_AddObjectToObject(root.get(), "request");
  if (app == nullptr || user == nullptr || audio == nullptr || request == nullptr) {
    my_zlog_error("Create JSON root failed");
    return {};
  }
  cJSON_AddStringToObject(app, "appid", settings_string("audio", "tts_appid").c_str());
  cJSON_AddStringToObject(app, "token", settings_string("audio", "tts_token").c_str());
  cJSON_AddStringToObject(app, "cluster", "volcano_tts");
  cJSON_AddStringToObject(user, "uid", random_uid().c_str());
  cJSON_AddStringToObject(audio, "voice_type", "zh_female_linjianvhai_moon_bigtts");
  cJSON_AddStringToObject(audio, "encoding", "mp3");
  cJSON_AddNumberToObject(audio, "speed_ratio", 1.0);
  cJSON_AddNumberToObject(audio, "rate", 16000);
  cJSON_AddNumberToObject(audio, "loudness_ratio", 1.0);
  cJSON_AddBoolToObject(audio, "enable_emotion", true);
  cJSON_AddStringToObject(audio, "emotion", "gentle");
  cJSON_AddNumberToObject(audio, "emotion_scale", 4.0);
  cJSON_AddStringToObject(request, "reqid", random_reqid().c_str());
  cJSON_AddStringToObject(request, "text", text.c_str());
  cJSON_AddStringToObject(request, "operation", "query");
  cJSON_AddStringToObject(request, "extra_param", "{\"disable_markdown_filter\":true}");
  std::string out = json_print(root.get());
  if (out.empty()) my_zlog_error("Generate JSON payload failed");
  return out;
}

size_t http_write_callback(char* data, size_t size, size_t n, void* user) {
  auto* buf = static_cast<response_buffer*>(user);
  const std::size_t bytes = size * n;
  if (buf->data.size() + bytes > kResponseMax) {
    my_zlog_error("Realloc response buffer failed");
    return 0;  // aborts the transfer
  }
  buf->data.append(data, bytes);
  return bytes;
}

struct slist_deleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Writes the decoded speech; the file never stays half written. False when
// it could not be written (nothing is then played: an old speech file would
// say something else).
bool save_audio_file(const guchar* bytes, std::size_t len) {
  const std::string path = path_in_root(kTtsSpeechFile);
  path_make_dirs(std::filesystem::path(path).parent_path().string());
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr) {
    my_zlog_error("Open file %s failed: %s\n", path.c_str(), std::strerror(errno));
    my_zlog_error("save_audio_file fail");
    return false;
  }
  std::size_t written = std::fwrite(bytes, 1, len, f);
  // Buffered bytes may reach the disk only at fclose; if that fails, a full count is set to 0 so
  // that the check below treats the file as incomplete.
  if (std::fclose(f) != 0 && written == len) written = 0;
  if (written != len) {
    my_zlog_error("Write file %s incomplete: %zu/%zu bytes", path.c_str(), written, len);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    my_zlog_error("save_audio_file fail");
    return false;
  }
  return true;
}

}  // namespace

int mqtt_audio_tts_send(double status) {
  cjson_ptr body(cJSON_CreateObject());
  if (!body) return 1;
  cJSON_AddStringToObject(body.get(), "type", "tts_audio");
  cJSON_AddNumberToObject(body.get(), "status", status);
  const std::string text = mqtt_envelope_print(std::move(body), 3020);
  if (text.empty()) return 1;
  return outbox_publish_to_all(mqtt_topic_pure_number(), text.c_str(), 0) > 0 ? 0 : 1;
}

// Returns 0 only when the slot was written. The spoken text comes in the field named "date", and a
// body that fails a check leaves the slot untouched.
int mqtt_audio_tts(const cJSON* body) {
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(body, "type");
  if (!cJSON_IsString(type) || type->valuestring == nullptr ||
      std::strcmp(type->valuestring, "tts_audio") != 0) {
    my_zlog_error("type is tts_audio error");
    return 1;
  }
  const cJSON* date = cJSON_GetObjectItemCaseSensitive(body, "date");
  if (!cJSON_IsString(date) || date->valuestring == nullptr) return 1;
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(body, "status");
  const cJSON* volume = cJSON_GetObjectItemCaseSensitive(body, "volume");
  if (!cJSON_IsNumber(status) || !cJSON_IsNumber(volume)) return 1;
  const std::string text = cut_text(date->valuestring);
  // The reply goes out before the text is stored. If it cannot be sent, the new text is dropped,
  // and so is any text still waiting.
  if (mqtt_audio_tts_send(status->valuedouble) != 0) {
    {
      std::lock_guard<std::mutex> lock(s_tts_mutex);
      s_audio_tts_index = false;
    }
    my_zlog_error("statis error");
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(s_tts_mutex);
    s_text = text;
    // A status of 0 stores the text but marks nothing as waiting, which cancels a text not yet
    // started; one already being spoken plays on.
    s_audio_tts_index = status->valuedouble != 0;
    s_volume = volume->valuedouble;
    ++s_tts_seq;
  }
  return 0;
}

void video_tts_play() {
  std::string text;
  double volume = 1.0;
  unsigned long seq = 0;
  {
    std::lock_guard<std::mutex> lock(s_tts_mutex);
    if (!s_audio_tts_index) return;
    text = s_text;
    volume = audio_detail::volume_clamp(s_volume, 1.0);
    seq = s_tts_seq;
  }
  if (audio_tts(text) != 0) {
    my_zlog_error("audio_tts fail");
  } else {
    const int rc = audioplay_file_with_browser_preempt(path_in_root(kTtsSpeechFile), volume);
    if (rc != 0) {
      my_zlog_warn("TTS 播报失败或超时 exit=%d, volume: %.1f", rc, volume);
    } else {
      my_zlog_info("TTS 播报完成, volume: %.1f", volume);
    }
  }
  // Attempted once; a text that arrived meanwhile is the next one.
  std::lock_guard<std::mutex> lock(s_tts_mutex);
  // If text 4 was playing and text 5 has arrived, the numbers differ and the mark stays for the
  // next pass. If they match, it is cleared even after a failure, so a text that cannot be spoken
  // is not retried for ever.
  if (s_tts_seq == seq) s_audio_tts_index = false;
}

int audio_tts(const std::string& text) {
  const std::string host = settings_string("audio", "tts_host");
  if (host.empty()) {
    my_zlog_warn("audio.tts_host 未设置，不请求语音服务");
    return 1;
  }
  const std::string payload = tts_body(text);
  if (payload.empty()) return 1;
  curl_ptr h = audio_detail::https_handle(15000, 10000);
  if (!h) {
    my_zlog_error("Initialize curl failed");
    return 1;
  }
  const std::string auth = "Authorization: Bearer;" + settings_string("audio", "tts_token");
  // libcurl reads this list during the transfer and does not copy it, so it has to live until
  // curl_easy_perform returns.
  std::unique_ptr<curl_slist, slist_deleter> headers;
  for (const std::string& line : {auth, std::string("Content-Type: application/json"),
                                  std::string("Accept: application/json")}) {
    // On failure null comes back and the old list stays with headers, which frees it on return.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) {
      my_zlog_error("Initialize curl failed");
      return 1;
    }
    // The list's head, the one already held when there was one.
    static_cast<void>(headers.release());
    // After the first line, next is the same head that headers already holds. Without the release,
    // reset would free the list it is about to keep.
    headers.reset(next);
  }
  response_buffer response;
  const std::string url = "https://" + host + "/api/v1/tts";
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  // POSTFIELDS keeps only the pointer, so payload must stay alive and unchanged through the
  // transfer. The size is given so that libcurl need not look for the end.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, http_write_callback);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &response);
  // No HTTP status is treated as an error here, so an error answer with a JSON body still reaches
  // audio_tts_answer_take, which logs the service's message.
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    my_zlog_error("curl_easy_perform failed: %s", curl_easy_strerror(rc));
    return 1;
  }
  if (response.data.empty()) {
    my_zlog_error("Empty response from server");
    return 1;
  }
  return audio_tts_answer_take(response.data);
}

// Every early return leaves the speech file alone; only the last step writes it.
int audio_tts_answer_take(const std::string& answer) {
  cjson_ptr root = json_parse(answer);
  if (!root) {
    const char* where = cJSON_GetErrorPtr();
    my_zlog_error("Parse response JSON failed: %s", where != nullptr ? where : "");
    return 1;
  }
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(root.get(), "code");
  const cJSON* message = cJSON_GetObjectItemCaseSensitive(root.get(), "message");
  const bool success = cJSON_IsNumber(code) && code->valuedouble == 3000 &&
                       cJSON_IsString(message) && message->valuestring != nullptr &&
                       std::strcmp(message->valuestring, "Success") == 0;
  if (!success) {
    my_zlog_error("Request failed! Code: %d, Message: %s",
                  cJSON_IsNumber(code) ? code->valueint : -1,
                  cJSON_IsString(message) && message->valuestring != nullptr ? message->valuestring
                                                                             : "No message");
    return 1;
  }
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
  if (!cJSON_IsString(data) || data->valuestring == nullptr || *data->valuestring == '\0') {
    my_zlog_error("Response missing audio data (data field is empty)");
    return 1;
  }
  gsize len = 0;
  // GLib allocates the bytes, so g_free has to release them, also on the early return.
  std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(data->valuestring, &len),
                                                   g_free);
  if (!bytes || len == 0) {
    my_zlog_error("Base64 decode audio failed");
    return 1;
  }
  return save_audio_file(bytes.get(), len) ? 0 : 1;
}
