/*
 * Plays the stored voice prompts in the current language and downloads the ones that are missing.
 * play_audio_file looks for the file, runs ffplay or paplay on it and falls back to a system
 * sound, all under the sound-card lock. The language is one string behind its own mutex, loaded at
 * start-up by audio_init_offline_language and written back to disk on a change, so that it
 * survives a restart. The download side fills the same folder layout the player reads: Chinese in
 * the root, the others in a folder per code.
 */
#include "audio/audioplay.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "audio/audio_internal.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"

namespace {

std::mutex s_lang_mutex;
std::string s_current_lang = "zh";  // at most 7 characters

const char* const s_audio_files[] = {
    "noCameraDetected.mp3", "connectionFailed.mp3", "connectionSuccessful.mp3",
    "scanSuccessful.mp3",   "toScanQRCode.mp3",     "Speedupforoneminute.mp3",
};
// With the 6 names above this makes 36 files per language, or 180 for Chinese and the four foreign
// languages.
constexpr int kDrivingLevels = 30;
const char* const s_foreign_langs[] = {"EN", "ja", "ko", "es"};

// A prompt may not hold the card for ever when a player hangs.
constexpr int kPromptLimitMs = kPlayLimitSeconds * 1000;

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::string driving_level_file(int level) {
  return "DrivingLevel" + std::to_string(level) + ".mp3";
}

// The system sound that stands in for a prompt, by a keyword of its name.
const char* fallback_sound(const std::string& name) {
  // The tests run in order and are case-sensitive: "connectionFailed.mp3" gives dialog-error,
  // while a name with none of the keywords, such as "DrivingLevel3.mp3", gives dialog-information.
  if (name.find("noCamera") != std::string::npos) return "software-error";
  if (name.find("Failed") != std::string::npos) return "dialog-error";
  if (name.find("Success") != std::string::npos) return "service-login";
  if (name.find("toScan") != std::string::npos) return "dialog-question";
  return "dialog-information";
}

bool run_ok(const std::vector<std::string>& argv) {
  command_options opts;
  opts.capture = false;
  opts.timeout_ms = kPromptLimitMs;
  return command_run(argv, opts).status == 0;
}

void play_system_sound(const std::string& sound) {
  if (audio_detail::tool_available("paplay")) {
    if (run_ok({"paplay", path_in_root("/usr/share/sounds/ubuntu/stereo/" + sound + ".ogg")}))
      return;
    if (run_ok({"paplay", path_in_root("/usr/share/sounds/freedesktop/stereo/" + sound + ".oga")}))
      return;
  }
  if (audio_detail::tool_available("ffplay")) {
    if (run_ok({"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet",
                path_in_root("/usr/share/sounds/ubuntu/stereo/" + sound + ".ogg")}))
      return;
  }
  my_zlog_error("所有播放尝试均失败！");
}

// Ends in a slash, so callers append a file name or a language folder directly. An empty result
// means downloads are off.
std::string storage_base_url() {
  const std::string host = settings_string("audio", "storage_host");
  if (host.empty()) return {};
  return "https://" + host + "/car/audio/";
}

size_t write_to_file(char* data, size_t size, size_t n, void* user) {
  // libcurl expects the number of bytes taken; fwrite counts whole items, hence the product. A
  // smaller number than offered, as on a full disk, aborts the transfer.
  return std::fwrite(data, size, n, static_cast<FILE*>(user)) * size;
}

// Fetches `url` into directory `dir` under the name `file`. The bytes go to a
// side file first, so a broken transfer never leaves a prompt that looks
// complete and would never be fetched again.
bool fetch_to(const std::string& url, const std::string& dir, const std::string& file) {
  const std::string target = dir + "/" + file;
  const std::string part = target + ".part";
  auto h = audio_detail::https_handle(60000, 10000);
  if (!h) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(part.c_str(), "wbe"), std::fclose);
  if (!out) return false;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // Without this an HTTP error page, such as a 404, would be stored as the prompt.
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, out.get());
  const CURLcode rc = curl_easy_perform(h.get());
  // The result of fclose is lost in out.reset(), so buffered bytes are flushed and checked here
  // first.
  const bool written = std::fflush(out.get()) == 0 && std::ferror(out.get()) == 0;
  out.reset();
  std::error_code ec;
  if (rc != CURLE_OK || !written) {
    std::filesystem::remove(part, ec);
    return false;
  }
  // Both names are in one directory, so the rename puts the finished file in place as one step and
  // a player never opens a partial one.
  std::filesystem::rename(part, target, ec);
  return !ec;
}

bool make_dir(const std::string& dir) {
  if (path_make_dirs(dir) != 0) {
    my_zlog_warn("创建音频目录失败: %s", dir.c_str());
    return false;
  }
  return true;
}

}  // namespace

namespace audio_detail {

bool tool_available(const std::string& tool) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || tool.empty() || tool.find('/') != std::string::npos) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory, as in a shell.
    const std::string candidate =
        (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / tool;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

double volume_clamp(double v, double fallback) {
  // A NaN is replaced by the fallback, which then passes the same limits: (NaN, 0.8) gives 0.8,
  // (NaN, 5) gives 2.0, and two NaNs give 1.0.
  if (std::isnan(v)) v = fallback;
  if (std::isnan(v)) return 1.0;
  if (v < 0.0) return 0.0;
  if (v > 2.0) return 2.0;
  return v;
}

curl_ptr https_handle(long timeout_ms, long connect_timeout_ms) {
  curl_ptr h(curl_easy_init());
  if (!h) return h;
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; VERIFYPEER alone checks only the
  // chain.
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  const std::string ca = settings_string("cloud", "ca_file");
  if (!ca.empty()) curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca.c_str());
  return h;
}

}  // namespace audio_detail

std::string audio_get_language() {
  std::lock_guard<std::mutex> lock(s_lang_mutex);
  return s_current_lang;
}

void audio_save_offline_language() {
  const std::string root = path_in_root(kAudioRoot);
  if (path_make_dirs(root) != 0) my_zlog_warn("创建音频目录失败: %s", root.c_str());
  const std::string file = path_in_root(kOfflineLangFile);
  const std::string lang = audio_get_language();
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "we"), std::fclose);
  if (!f) {
    my_zlog_warn("保存离线语言配置失败: %s", file.c_str());
    return;
  }
  std::fprintf(f.get(), "%s\n", lang.c_str());
}

// Codes are stored under one spelling, "cn" as "zh" and "en" as "EN", since the foreign codes
// double as folder names.
void audio_set_language(const char* code) {
  if (code == nullptr || *code == '\0') return;
  std::string chosen;
  if (std::strcmp(code, "zh") == 0 || std::strcmp(code, "cn") == 0) {
    chosen = "zh";
  } else if (std::strcmp(code, "EN") == 0 || std::strcmp(code, "en") == 0) {
    chosen = "EN";
  } else if (std::strcmp(code, "ja") == 0 || std::strcmp(code, "ko") == 0 ||
             std::strcmp(code, "es") == 0) {
    chosen = code;
  } else {
    my_zlog_warn("未知语言代码: %s，保持当前语言: %s", code, audio_get_language().c_str());
    return;
  }
  {
    // The lock ends with this block: audio_save_offline_language reads the language through the
    // same mutex and would deadlock.
    std::lock_guard<std::mutex> lock(s_lang_mutex);
    s_current_lang = chosen;
  }
  if (chosen == "zh") my_zlog_info("离线音频语言已切换为: 中文");
  audio_save_offline_language();
}

void audio_init_offline_language() {
  // Stays Chinese when the file is missing, empty or holds an unknown code; the file itself is not
  // rewritten.
  std::string chosen = "zh";
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path_in_root(kOfflineLangFile).c_str(), "re"),
                                          std::fclose);
  if (f) {
    char line[16] = {};
    if (std::fgets(line, sizeof line, f.get()) != nullptr) {
      // Turns "EN\n" or "EN\r\n" into "EN"; with the line ending left on, no code would match.
      line[std::strcspn(line, "\r\n")] = '\0';
      const std::string code = line;
      if (code == "zh" || code == "cn") {
        chosen = "zh";
      } else if (code == "EN" || code == "en") {
        chosen = "EN";
      } else if (code == "ja" || code == "ko" || code == "es") {
        chosen = code;
      } else {
        my_zlog_warn("离线语言配置无效: %s，回退中文", code.c_str());
      }
    }
  }
  std::lock_guard<std::mutex> lock(s_lang_mutex);
  s_current_lang = chosen;
}

int try_play_filepath(const std::string& path) {
  if (audio_detail::tool_available("ffplay") &&
      run_ok({"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", path})) {
    return 1;
  }
  if (audio_detail::tool_available("paplay") && run_ok({"paplay", path})) return 1;
  my_zlog_warn("音频播放失败: %s", path.c_str());
  return 0;
}

void play_audio_file(const char* name) {
  if (name == nullptr || *name == '\0') return;
  const std::string file = name;
  const std::string root = path_in_root(kAudioRoot);
  const std::string lang = audio_get_language();
  // Held through every attempt, the system sound included. A new return between here and the
  // unlock would leave the card locked for all later prompts.
  audio_sink_lock_alsa();
  bool played = false;
  if (lang == "zh") {
    const std::string path = root + "/" + file;
    played = file_exists(path) && try_play_filepath(path) == 1;
    if (!played) my_zlog_warn("中文音频不存在: %s，准备播放系统回退音。", path.c_str());
  } else {
    // The prompt in the current language comes first, then the Chinese one; a file that exists but
    // fails to play also moves on to the next.
    for (const std::string& path : {root + "/" + lang + "/" + file, root + "/" + file}) {
      if (file_exists(path) && try_play_filepath(path) == 1) {
        played = true;
        break;
      }
    }
    if (!played) {
      my_zlog_warn("音频文件不存在 (%s 及中文回退路径)，准备播放系统回退音。", lang.c_str());
    }
  }
  if (!played) play_system_sound(fallback_sound(file));
  audio_sink_unlock_alsa();
}

void download_lang_audio(const char* code, const char* file) {
  if (code == nullptr || file == nullptr) return;
  const std::string base = storage_base_url();
  if (base.empty()) return;
  const std::string dir = path_in_root(kAudioRoot) + "/" + code;
  if (!make_dir(dir)) return;
  // A file with the final name counts as complete, which holds because fetch_to renames only after
  // a full transfer.
  if (file_exists(dir + "/" + file)) return;
  fetch_to(base + code + "/" + file, dir, file);
}

void download_audio_files() {
  const std::string base = storage_base_url();
  if (base.empty()) {
    my_zlog_warn("audio.storage_host 未设置，不下载提示音");
    return;
  }
  const std::string root = path_in_root(kAudioRoot);
  make_dir(root);
  for (const char* file : s_audio_files) {
    if (file_exists(root + "/" + file)) continue;
    const std::string url = base + file;
    if (!fetch_to(url, root, file)) my_zlog_warn("下载失败 [zh]: %s", url.c_str());
  }
  for (int level = 1; level <= kDrivingLevels; ++level) {
    const std::string file = driving_level_file(level);
    if (!file_exists(root + "/" + file)) fetch_to(base + file, root, file);
  }
  for (const char* code : s_foreign_langs) {
    for (const char* file : s_audio_files) download_lang_audio(code, file);
    for (int level = 1; level <= kDrivingLevels; ++level) {
      download_lang_audio(code, driving_level_file(level).c_str());
    }
  }
}
