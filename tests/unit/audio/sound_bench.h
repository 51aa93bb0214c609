// A sound bench for the audio tests: the real players (gst-launch-1.0,
// ffmpeg, ffplay) behind thin wrappers that note their arguments and when
// they start and end; ALSA's null device, or "paced", a device built on null
// that consumes sound in real time (a reader at native rate behind ALSA's file
// plugin), so playback takes as long as the clip; stand-ins for the sound
// server's tools (pactl, paplay); MP3 clips made with ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/outbox_capture.h"
#include "tests/support/test_support.h"

namespace rctest {

// An MP3 tone of `seconds`, made once per test program.
std::string mp3_clip(int seconds);

// One run of a player as its wrapper saw it.
struct player_run {
  std::string tool;
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;  // 0: killed before it could note its end
};

class sound_bench : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The stand-in and wrapper calls, one line each: "tool 'arg' ...".
  std::vector<std::string> calls() const { return tools.calls(); }
  std::vector<std::string> calls_of(const std::string& tool) const;
  // The argv of each call of `tool`, split back into its arguments.
  std::vector<std::vector<std::string>> argv_of(const std::string& tool) const;
  std::vector<player_run> player_runs() const;
  std::string log_text() const;
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }
  std::size_t count_logged(const std::string& text) const;
  // Sets the ALSA device the players write to ("null" or "paced").
  void use_device(const std::string& device);
  // Writes a prompt file (a real MP3) under the audio root.
  std::string put_prompt(const std::string& relative, int seconds = 1);

  temp_root root;
  standins tools{root};
  outbox_capture out;

 private:
  std::unique_ptr<scoped_env> env_;
  std::string times_;
};

}  // namespace rctest
