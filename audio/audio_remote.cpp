// Remote audio playback: links from the phone (2001), stored driving prompts
// (2017), and the one player thread that plays them and the waiting text.
#include <cjson/cJSON.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_config.h"
#include "audio/audio_internal.h"
#include "audio/audioplay.h"
#include "audio/audiotts_play.h"
#include "audio/sound_card.h"
#include "identity/device_identity.h"
#include "platform/command_runner.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/message_routes.h"
#include "runtime/mylog.h"
#include "runtime/outbox.h"

namespace {

constexpr std::size_t kLinkMax = 511;
constexpr std::size_t kKeyMax = 255;
// The highest level message 2017 may ask for. audioplay.cpp downloads DrivingLevel1.mp3 to
// DrivingLevel30.mp3, so the two limits have to change together.
constexpr int kMaxLevel = 30;
// These values arrive in message 2001 and go back out in 3001. Only kStatusPlay makes the player
// act; any other number just sits in the slot.
constexpr int kStatusPlay = 0;
constexpr int kStatusPlayed = 1;
constexpr int kStatusFailed = 2;
constexpr int kStatusNoKey = 5;
constexpr int kStatusIdle = 7;

// The link request slot, the waiting prompt and the player's wake-up share
// one lock: the handlers write on MQTT threads, the player reads.
std::mutex s_slot_mutex;
std::condition_variable s_work_cv;
std::string s_urlbuf;
std::string s_keybuf;
int s_audio_status = kStatusIdle;
double s_audio_volume = 0.8;
unsigned long s_request_seq = 0;  // counts 2001 messages that set the status
// The waiting prompt and the waiting text sit behind their own mutexes, where the wait condition
// does not look, so this flag is how their arrival reaches the player.
bool s_work_signalled = false;

std::mutex s_local_play_mutex;
std::string s_local_filepath;
bool s_local_play_pending = false;

std::string cut(const char* text, std::size_t max) {
  std::string s = text;
  if (s.size() > max) s.resize(max);
  return s;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

void send_3001(const std::string& link, const std::string& key, int status, double volume) {
  cjson_ptr body(cJSON_CreateObject());
  if (!body) return;
  cJSON_AddStringToObject(body.get(), "type", "audio");
  cJSON_AddStringToObject(body.get(), "audioLink", link.c_str());
  cJSON_AddStringToObject(body.get(), "key", key.c_str());
  cJSON_AddNumberToObject(body.get(), "status", status);
  cJSON_AddNumberToObject(body.get(), "volume", volume);
  const std::string text = mqtt_envelope_print(std::move(body), 3001);
  if (!text.empty()) outbox_publish_to_all(mqtt_topic_pure_number(), text.c_str(), 0);
}

// A JSON number as a 32-bit integer, saturating (no undefined conversion for
// 1e308 and the like).
int number_to_int(double v) {
  // NaN has to go first, because it fails both range tests below and would reach the cast. In
  // range the fraction is dropped: 7.9 gives 7.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// A decimal text as the level: its leading number, saturating.
int text_to_int(const char* text) {
  errno = 0;
  // "12abc" gives 12 and "abc" gives 0, which the level check in audioplay_local_mqtt_receive then
  // refuses.
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Works in three steps: copies the request under the lock, plays it unlocked so that new messages
// can still be stored, then records and reports the result.
void play_link_request() {
  std::string link;
  std::string key;
  double volume = 0;
  unsigned long seq = 0;
  {
    std::lock_guard<std::mutex> lock(s_slot_mutex);
    if (s_audio_status != kStatusPlay) return;
    s_audio_volume = audio_detail::volume_clamp(s_audio_volume, 0.8);
    link = s_urlbuf;
    key = s_keybuf;
    volume = s_audio_volume;
    seq = s_request_seq;
  }
  bool ok = false;
  if (!link.empty()) {
    // Status 137 is 128 plus signal 9, a player ended by SIGKILL, and is logged as reaching the
    // time limit. An empty link is not played at all and counts as failed.
    const int status = sound_card_play_muting_browser(link, volume, true);
    if (status == 0) {
      ok = true;
    } else if (status == 128 + 9) {
      my_zlog_warn("网络播报超过 %d 秒，已强制停止并释放声卡: %s", kPlayLimitSeconds, link.c_str());
    }
  }
  if (!ok) {
    my_zlog_error("播放失败");
    my_zlog_warn("播放失败或中断: %s ", link.c_str());
  }
  const int result = ok ? kStatusPlayed : kStatusFailed;
  {
    // A request that came in while this one played keeps its own status.
    std::lock_guard<std::mutex> lock(s_slot_mutex);
    // If request 7 is playing when request 8 arrives, the numbers differ and the new status 0
    // survives for the next pass. If they match, writing 1 or 2 ends the request; leaving 0 would
    // replay it for ever.
    if (s_request_seq == seq) s_audio_status = result;
  }
  // Uses the copies taken at the start, so the reply names the link that was played even when the
  // slot has changed since.
  send_3001(link, key, result, volume);
}

void play_local_prompt() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(s_local_play_mutex);
    if (!s_local_play_pending) return;
    path = s_local_filepath;
    // Cleared before playing, so a prompt queued during playback sets it again and is picked up on
    // a later pass.
    s_local_play_pending = false;
  }
  my_zlog_info("播放本地音频: %s", path.c_str());
  const int status = audioplay_file_with_browser_preempt(path, 1.0);
  if (status != 0) my_zlog_warn("本地音频播放失败 exit=%d: %s", status, path.c_str());
}

void route_message_5(const cJSON*) {
  audio_wheat_init();
  audio_speaker_init();
}

void route_2001(const cJSON* body) {
  audioplay_mqtt_receive(body);
}
void route_2017(const cJSON* body) {
  audioplay_local_mqtt_receive(body);
}
void route_2027(const cJSON* body) {
  // The waiting text is spoken by the player: wake it.
  if (mqtt_audio_tts(body) == 0) audioplay_notify();
}

}  // namespace

void audioplay_notify() {
  {
    // The flag changes under the lock the player waits with; otherwise a wake-up could fall
    // between its check and its sleep and be lost. Callers must not hold s_slot_mutex, which is
    // not recursive.
    std::lock_guard<std::mutex> lock(s_slot_mutex);
    s_work_signalled = true;
  }
  s_work_cv.notify_one();
}

// Each field updates the slot by itself: a missing link, status or volume keeps its stored value,
// while a missing key is marked as status 5.
void audioplay_mqtt_receive(const cJSON* body) {
  if (body == nullptr) return;
  const cJSON* link = cJSON_GetObjectItemCaseSensitive(body, "audioLink");
  const cJSON* key = cJSON_GetObjectItemCaseSensitive(body, "key");
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(body, "status");
  const cJSON* volume = cJSON_GetObjectItemCaseSensitive(body, "volume");
  {
    std::lock_guard<std::mutex> lock(s_slot_mutex);
    // Only a message that sets the status is a new request: one that sets
    // nothing but the link, key or volume must not make the player take the
    // request it is playing for a new one and play it again.
    const bool has_key = cJSON_IsString(key) && key->valuestring != nullptr;
    // A missing key counts as well, since it writes kStatusNoKey below and the player must not
    // overwrite that with its result.
    if (!has_key || cJSON_IsNumber(status)) ++s_request_seq;
    if (cJSON_IsString(link) && link->valuestring != nullptr) {
      s_urlbuf = cut(link->valuestring, kLinkMax);
    } else {
      my_zlog_warn("错误：无法解析音频链接字段");
    }
    if (has_key) {
      s_keybuf = cut(key->valuestring, kKeyMax);
    } else {
      my_zlog_warn("错误：无法解析音频链接");
      s_audio_status = kStatusNoKey;
    }
    if (cJSON_IsNumber(status)) {
      // Comes after the key check, so a numeric status wins: a message with status 0 and no key
      // ends at 0, not 5.
      s_audio_status = number_to_int(status->valuedouble);
    } else {
      my_zlog_warn("错误：无法解析标志字段");
    }
    if (cJSON_IsNumber(volume)) {
      s_audio_volume = audio_detail::volume_clamp(volume->valuedouble, s_audio_volume);
    } else {
      my_zlog_warn("错误：无法解析声量字段");
    }
  }
  audioplay_notify();
}

void audioplay_local_mqtt_receive(const cJSON* body) {
  if (!cJSON_IsObject(body)) {
    my_zlog_warn("2017 body 无效");
    return;
  }
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(body, "status");
  if (!cJSON_IsString(status) || status->valuestring == nullptr) {
    my_zlog_warn("2017 缺少 status");
    return;
  }
  const cJSON* lang = cJSON_GetObjectItemCaseSensitive(body, "language");
  // A missing language becomes "default", which lets local_queue_play fall back to the Chinese
  // file.
  const std::string language =
      cJSON_IsString(lang) && lang->valuestring != nullptr ? lang->valuestring : "default";
  const std::string what = status->valuestring;
  if (what == "speed") {
    local_queue_play("Speedupforoneminute.mp3", language.c_str());
  } else if (what == "drivinglevel") {
    const cJSON* level = cJSON_GetObjectItemCaseSensitive(body, "level");
    int n = 0;
    if (cJSON_IsNumber(level)) {
      n = number_to_int(level->valuedouble);
    } else if (cJSON_IsString(level) && level->valuestring != nullptr) {
      n = text_to_int(level->valuestring);
    } else {
      my_zlog_warn("2017 drivinglevel 缺少 level");
      return;
    }
    if (n < 1 || n > kMaxLevel) {
      my_zlog_warn("2017 drivinglevel level 无效: %d (1-%d)", n, kMaxLevel);
      return;
    }
    local_queue_play(("DrivingLevel" + std::to_string(n) + ".mp3").c_str(), language.c_str());
  } else {
    my_zlog_warn("2017 未知 status: %s", what.c_str());
  }
}

void local_queue_play(const char* file, const char* language) {
  if (file == nullptr) return;
  const std::string requested = language != nullptr ? language : "";
  const std::string current = audio_get_language();
  std::string lang;
  bool fallback = false;
  // Only this branch allows the fallback. A prompt asked for in a named language, or in an unknown
  // one, is dropped with a warning when its own file is missing.
  if (requested.empty() || strcasecmp(requested.c_str(), "default") == 0) {
    lang = current;
    fallback = true;
  } else if (requested == "zh" || requested == "cn") {
    lang = "zh";
  } else if (requested == "EN" || requested == "en") {
    lang = "EN";
  } else {
    my_zlog_warn("2017 未知 language: %s，使用当前语言: %s", requested.c_str(), current.c_str());
    lang = current;
  }
  const std::string root = path_in_root(kAudioRoot);
  std::string path;
  // Chinese prompts lie directly in the root, the others in a folder per language: level 3 in "EN"
  // is EN/DrivingLevel3.mp3.
  if (lang == "zh") {
    path = root + "/" + file;
  } else {
    path = root + "/" + lang + "/" + file;
    if (!file_exists(path) && fallback) path = root + "/" + file;
  }
  // Checked before the slot is touched, so a missing file leaves an earlier waiting prompt in
  // place.
  if (!file_exists(path)) {
    my_zlog_warn("2017 本地音频不存在: %s", file);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s_local_play_mutex);
    s_local_filepath = path;
    s_local_play_pending = true;
  }
  my_zlog_info("2017 已排队本地音频: %s", path.c_str());
  audioplay_notify();
}

void audioplay_send_mqtt() {
  std::string link;
  std::string key;
  int status = 0;
  double volume = 0;
  {
    std::lock_guard<std::mutex> lock(s_slot_mutex);
    link = s_urlbuf;
    key = s_keybuf;
    status = s_audio_status;
    volume = s_audio_volume;
  }
  send_3001(link, key, status, volume);
}

// Runs the three kinds of work one after another on the same thread, so they do not talk over each
// other; each returns at once when it has nothing waiting.
void audioplay_pass() {
  play_link_request();
  play_local_prompt();
  video_tts_play();
}

void audioplay_cycle() {
  for (;;) {
    {
      // Idle costs nothing: the handlers wake the loop when they store work.
      std::unique_lock<std::mutex> lock(s_slot_mutex);
      s_work_cv.wait(lock, [] { return s_work_signalled || s_audio_status == kStatusPlay; });
      // Cleared before the pass, not after: work stored while the pass runs sets it again and
      // brings another pass.
      s_work_signalled = false;
    }
    audioplay_pass();
  }
}

void* thread_play_mp3(void*) {
  audioplay_cycle();
  return nullptr;
}

void audio_routes_register() {
  message_route_register({5, false, route_message_5, nullptr, nullptr});
  message_route_register({2001, false, route_2001, nullptr, nullptr});
  message_route_register({2017, false, route_2017, nullptr, nullptr});
  message_route_register({2027, false, route_2027, nullptr, nullptr});
}
