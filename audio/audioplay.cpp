#include "audio/audioplay.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/paths.h"
#include "runtime/mylog.h"

namespace {

std::mutex s_lang_mutex;
std::string s_current_lang = "zh";  // at most 7 characters

}  // namespace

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
    std::lock_guard<std::mutex> lock(s_lang_mutex);
    s_current_lang = chosen;
  }
  if (chosen == "zh") my_zlog_info("离线音频语言已切换为: 中文");
  audio_save_offline_language();
}
