/*
 * Prepares PulseAudio for one USB sound card in two separate steps: one appends a mapping and
 * profile block to the profile-set file, the other loads a sink and a source module through pactl.
 * Both modules go through ensure_module, which reads the server's module list first and loads only
 * when no line matches. No state is kept between calls: the file's content and the module list
 * decide what is still to be done, so repeated calls skip finished work.
 */
#include "audio/audio_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"

namespace {

constexpr const char* kCardDevice = "hw:2,0";
constexpr const char* kSinkModule = "module-alsa-sink";
constexpr const char* kSourceModule = "module-alsa-source";
constexpr std::size_t kOutputMax = 511;

// "%f" is the profile-set syntax for the card number, written as it stands.
constexpr const char* kMapping =
    "# 为 Yundea 1076 USB 二合一设备添加配置\n"
    "[Mapping yundea-input]\n"
    "device-strings = hw:%f,0\n"
    "direction = input\n"
    "priority = 100\n"
    "channel-map = mono\n"
    "\n"
    "[Mapping yundea-output]\n"
    "device-strings = hw:%f,0\n"
    "direction = output\n"
    "priority = 100\n"
    "channel-map = left,right\n"
    "\n"
    "[Profile yundea-duplex]\n"
    "input-mappings = yundea-input\n"
    "output-mappings = yundea-output\n"
    "priority = 200\n";

// Keeps a wait within 0 to 600000 ms (ten minutes), so the cast to int cannot overflow: -5 gives 0
// and 900000 gives 600000.
int wait_setting(const char* key) {
  const long long ms = settings_int("audio", key);
  return ms > 0 ? static_cast<int>(std::min<long long>(ms, 600000)) : 0;
}

// Registers `module` unless it is loaded already.
int ensure_module(const char* module, const char* label) {
  if (pulse_module_exists(module)) {
    my_zlog_info("%s 已注册，跳过 (%s device=%s)", label, module, kCardDevice);
    return 0;
  }
  return pulse_load_alsa_module(module, label);
}

}  // namespace

int audio_config_init() {
  delay_ms(wait_setting("settle_ms"));
  const std::string path = path_in_root(kProfileSetFile);
  std::string content;
  {
    // The inner scope closes the reader before the same file is opened for appending.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "无法打开配置文件进行读取: %s\n", std::strerror(errno));
      return 1;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) my_zlog_warn("Error: Failed to read audio data");
    content = all.str();
  }
  // kMapping is also the marker and must match byte for byte. After an edit to it the new text is
  // appended and the older block stays in the file.
  if (content.find(kMapping) != std::string::npos) return 0;
  my_zlog_info("未找到指定配置，正在追加到文件末尾...");
  FILE* f = std::fopen(path.c_str(), "ae");
  if (f == nullptr) {
    my_zlog_error("无法打开配置文件进行写入");
    return 1;
  }
  // The leading newline starts the block on its own line even when the file does not end with one.
  const bool written = std::fputs("\n", f) >= 0 && std::fputs(kMapping, f) >= 0;
  // Buffered bytes may fail only when fclose flushes them, so its result counts too. It stands
  // first in the condition so that the file is closed even after a failed write.
  if (std::fclose(f) != 0 || !written) {
    my_zlog_error("无法打开配置文件进行写入");
    return 1;
  }
  my_zlog_info("配置已成功追加。");
  return 0;
}

// Both texts must stand on the same line, so the card's source module does not answer for its
// sink. A listing that cannot run counts as not loaded, and ensure_module then tries to load.
bool pulse_module_exists(const char* module) {
  if (module == nullptr) return false;
  command_options opts;
  opts.timeout_ms = 10000;
  // A fixed command line: the sound server's errors stay out of the listing.
  const command_result r = command_run_shell("pactl list modules short 2>/dev/null", opts);
  if (r.status == -1) return false;
  const std::string device = std::string("device=") + kCardDevice;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(module) != std::string::npos && line.find(device) != std::string::npos)
      return true;
  }
  return false;
}

int pulse_load_alsa_module(const char* module, const char* label) {
  command_options opts;
  opts.timeout_ms = 10000;
  const command_result r =
      command_run({"pactl", "load-module", module, std::string("device=") + kCardDevice}, opts);
  if (r.status == -1) {
    my_zlog_warn("%s 注册失败: 无法执行 pactl (%s)", label, std::strerror(errno));
    return -1;
  }
  std::string output;
  std::istringstream lines(r.output);
  std::string line;
  // Folds the output into one log line: "a", an empty line and "b" become "a; b".
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!output.empty()) output += "; ";
    output += line;
  }
  if (output.size() > kOutputMax) output.resize(kOutputMax);
  const bool has_output = !output.empty();
  if (r.status == 0) {
    my_zlog_info("%s 注册成功 (%s device=%s)%s%s", label, module, kCardDevice,
                 has_output ? ", pactl: " : "", output.c_str());
    return 0;
  }
  // A non-zero exit still counts as success when the module is there. The second listing runs only
  // if none of the three texts matched.
  if (output.find("already loaded") != std::string::npos ||
      output.find("Already loaded") != std::string::npos ||
      output.find("Module exists") != std::string::npos || pulse_module_exists(module)) {
    my_zlog_info("%s 已注册，跳过 (%s device=%s)%s%s", label, module, kCardDevice,
                 has_output ? ": " : "", output.c_str());
    return 0;
  }
  const int code = r.status >= 128 || r.timed_out ? -1 : r.status;
  my_zlog_warn("%s 注册失败 (%s device=%s): exit=%d%s%s", label, module, kCardDevice, code,
               has_output ? ", pactl: " : ", pactl 无输出", output.c_str());
  return -1;
}

int audio_wheat_init() {
  return ensure_module(kSinkModule, "喇叭");
}

int audio_speaker_init() {
  return ensure_module(kSourceModule, "麦");
}

int audio_init() {
  delay_ms(wait_setting("module_wait_ms"));
  // The result is ignored, so a failed speaker does not keep the microphone from being registered.
  audio_wheat_init();
  delay_ms(wait_setting("module_wait_ms"));
  audio_speaker_init();
  return 0;
}
