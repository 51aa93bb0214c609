#include "audio/sound_card.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_internal.h"
#include "platform/command_runner.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "runtime/text_format.h"

namespace {

// The sound card: one player at a time, process-wide.
std::mutex s_alsa_device_lock;

std::string volume_text(double v) {
  return text_format("volume=%.3f", v);
}

// The player exited, or could not be started at all (also when `timeout`
// found no such player).
bool started(int status) {
  return status != -1 && status != 126 && status != 127;
}

// Plays `source` (a local MP3 file, or a link) with the browser's sound
// pre-empted: PulseAudio's default sink is suspended so the card is free and
// the player writes straight to it; without the suspend it plays through
// PulseAudio. Every argument travels on its own, so a link or a path is never
// read by a shell or taken for an option.
}  // namespace

int sound_card_play_muting_browser(const std::string& source, double volume, bool is_link) {
  const double vol = audio_detail::volume_clamp(volume, 1.0);
  const std::string limit = std::to_string(kPlayLimitSeconds) + "s";
  const std::string device = settings_string("audio", "device");
  command_options quiet;
  quiet.capture = false;
  command_options player = quiet;
  // Belt and braces beside `timeout`: the card is never held for ever.
  player.timeout_ms = (kPlayLimitSeconds + 10) * 1000;

  audio_sink_lock_alsa();
  const int suspend = command_run({"pactl", "suspend-sink", "@DEFAULT_SINK@", "1"}, quiet).status;
  int status = -1;
  bool ran = false;
  if (suspend == 0) {
    std::vector<std::string> argv;
    if (is_link) {
      argv = {"timeout",        "-s",        "KILL",    limit, "ffmpeg", "-nostdin",
              "-hide_banner",   "-loglevel", "warning", "-i",  source,   "-af",
              volume_text(vol), "-f",        "alsa",    device};
    } else {
      argv = {"timeout",
              "-s",
              "KILL",
              limit,
              "gst-launch-1.0",
              "-q",
              "filesrc",
              "location=" + source,
              "!",
              "mpegaudioparse",
              "!",
              "mpg123audiodec",
              "!",
              "audioconvert",
              "!",
              "volume",
              volume_text(vol),
              "!",
              "audioresample",
              "!",
              "audio/x-raw,channels=2",
              "!",
              "alsasink",
              "device=" + device,
              "sync=true"};
    }
    status = command_run(argv, player).status;
    ran = started(status);
  }
  if (!ran) {
    my_zlog_warn("%s浏览器音频输出失败 exit=%d", "暂停", suspend);
    status = command_run({"timeout", "-s", "KILL", limit, "ffplay", "-nodisp", "-autoexit",
                          "-loglevel", "warning", "-af", volume_text(vol), "--", source},
                         player)
                 .status;
    if (!started(status)) status = -1;
  }
  if (suspend == 0) {
    const int resume = command_run({"pactl", "suspend-sink", "@DEFAULT_SINK@", "0"}, quiet).status;
    if (resume != 0) my_zlog_warn("%s浏览器音频输出失败 exit=%d", "恢复", resume);
  }
  audio_sink_unlock_alsa();
  return status;
}

namespace audio_detail {

double volume_clamp(double v, double fallback) {
  if (std::isnan(v)) v = fallback;
  if (std::isnan(v)) return 1.0;
  if (v < 0.0) return 0.0;
  if (v > 2.0) return 2.0;
  return v;
}

}  // namespace audio_detail

void audio_sink_lock_alsa() {
  s_alsa_device_lock.lock();
}

void audio_sink_unlock_alsa() {
  s_alsa_device_lock.unlock();
}

int audioplay_file_with_browser_preempt(const std::string& path, double volume) {
  const int status = sound_card_play_muting_browser(path, volume, false);
  if (status == 128 + 9) {
    my_zlog_warn("播报超过 %d 秒，已强制停止并释放声卡: %s", kPlayLimitSeconds, path.c_str());
  }
  return status;
}
