// The sound card: the one lock every player on the card takes, and playing
// with the browser's sound pre-empted. The bottom of audio/: prompts, remote
// playback, speech and the phone's clips call it; it calls none of them.
#pragma once

#include <string>

// Every playback with the browser pre-empted is killed after this many
// seconds.
inline constexpr int kPlayLimitSeconds = 20;

// The sound-card lock: one player on the card at a time, process-wide.
void audio_sink_lock_alsa();
void audio_sink_unlock_alsa();

// Holds the sound-card lock for its lifetime.
class sound_card_hold {
 public:
  sound_card_hold() { audio_sink_lock_alsa(); }
  ~sound_card_hold() { audio_sink_unlock_alsa(); }
  sound_card_hold(const sound_card_hold&) = delete;
  sound_card_hold& operator=(const sound_card_hold&) = delete;
};

// Plays `source` (a local MP3 file, or a link when `is_link`) with the
// browser's sound pre-empted, at `volume` (kept within 0-2): the exit status
// of the player (0 played, 137 cut at the time limit, -1 no player could be
// started). Takes the sound-card lock. Any thread.
int sound_card_play_muting_browser(const std::string& source, double volume, bool is_link);

// A local MP3 file the same way, with a warning when the time limit cut it.
// Player thread.
int audioplay_file_with_browser_preempt(const std::string& path, double volume);
