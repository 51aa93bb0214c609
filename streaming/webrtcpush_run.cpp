#include "streaming/webrtcpush_run.h"

#include <glib.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>

#include "identity/device_identity.h"
#include "platform/gobject_ptr.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "streaming/app_state.h"
#include "streaming/rtc_client.h"
#include "streaming/ws_signaling.h"

namespace {

constexpr int kPushFps = 24;
constexpr unsigned kStartBitrate = 1060000;
constexpr unsigned kMaxBitrate = 3000000;

std::atomic<int> s_running{0};
// Never destroyed: its loop may still run while the process exits.
WebrtcPushApp& s_app = *new WebrtcPushApp;

// Set by a failure the push cannot go on with: the switch stays off for the
// rest of the process's life.
std::atomic<bool> s_push_disabled{false};

// The native-push switch: the setting (read once) until a fatal failure.
bool push_switch_on() {
  static const bool configured = settings_bool("streaming", "native_push");
  return configured && !s_push_disabled;
}

// The loop as other threads see it: they quit it from their own threads
// while the runner creates and releases it.
std::mutex s_loop_mu;
GMainLoop* s_loop = nullptr;

g_main_loop_ptr loop_ref() {
  std::lock_guard<std::mutex> guard(s_loop_mu);
  return g_main_loop_ptr(s_loop != nullptr ? g_main_loop_ref(s_loop) : nullptr);
}

void publish_loop(GMainLoop* loop) {
  std::lock_guard<std::mutex> guard(s_loop_mu);
  s_loop = loop;
}

gboolean quit_loop_idle(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void unref_loop(gpointer loop) {
  g_main_loop_unref(static_cast<GMainLoop*>(loop));
}

// Quits the loop, also when it has been created but not yet entered (a
// plain quit then would be forgotten by the run that follows).
void quit_loop() {
  g_main_loop_ptr loop = loop_ref();
  if (loop == nullptr) return;
  g_main_loop_quit(loop.get());
  const g_source_ptr src(g_idle_source_new());
  g_source_set_priority(src.get(), G_PRIORITY_HIGH);
  GMainContext* const ctx = g_main_loop_get_context(loop.get());
  // The source holds the reference until it is destroyed.
  g_source_set_callback(src.get(), quit_loop_idle, loop.release(), unref_loop);
  g_source_attach(src.get(), ctx);
}

void release_loop_and_clear() {
  // Unpublished before the app is cleared, so no other thread can pick up a loop that is going
  // away.
  publish_loop(nullptr);
  s_app.clear();
}

int fatal_at_start(const char* reason) {
  my_zlog_error("webrtcpush fatal: %s", reason);
  s_push_disabled = true;
  return -1;
}

// "<digits>" after optional blanks, then `next`; the number in `out`.
bool parse_number_then(const std::string& line, std::size_t& pos, int& out) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  const std::size_t start = pos;
  long value = 0;
  while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])) != 0) {
    value = value * 10 + (line[pos] - '0');
    // Checked at each digit, so value stays far below overflow however many digits the line holds.
    if (value > 1000000) return false;
    ++pos;
  }
  if (pos == start) return false;
  out = static_cast<int>(value);
  return true;
}

// " <card> [" : a card's first line in /proc/asound/cards.
bool parse_card_line(const std::string& line, int& card) {
  std::size_t pos = 0;
  if (!parse_number_then(line, pos, card)) return false;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  // " 1 [Device" gives card 1. The indented description line below it fails, as it has no number
  // followed by a bracket.
  return pos < line.size() && line[pos] == '[';
}

// "<card>-<device>:" : a line of /proc/asound/pcm.
bool parse_pcm_line(const std::string& line, int& card, int& device) {
  std::size_t pos = 0;
  if (!parse_number_then(line, pos, card)) return false;
  if (pos >= line.size() || line[pos] != '-') return false;
  ++pos;
  if (!parse_number_then(line, pos, device)) return false;
  // "01-00: USB Audio" gives card 1 and device 0, hence "hw:1,0": the leading zeros are lost in
  // the number.
  return pos < line.size() && line[pos] == ':';
}

std::string hw_name(int card, int device) {
  return "hw:" + std::to_string(card) + "," + std::to_string(device);
}

}  // namespace

int webrtcpush_should_use_mpp() {
  return push_switch_on() ? 1 : 0;
}

int webrtcpush_is_running() {
  return s_running.load();
}

std::optional<std::string> pick_alsa_capture_hw() {
  std::optional<int> usb_card;
  {
    std::ifstream cards(path_in_root("/proc/asound/cards"));
    std::string line;
    while (std::getline(cards, line)) {
      int card = 0;
      if (parse_card_line(line, card) &&
          (line.find("USB") != std::string::npos || line.find("usb") != std::string::npos)) {
        // A later USB card overwrites an earlier one.
        usb_card = card;
      }
    }
  }
  std::ifstream pcm(path_in_root("/proc/asound/pcm"));
  if (!pcm) return std::nullopt;
  std::optional<std::string> fallback;
  std::string line;
  while (std::getline(pcm, line)) {
    int card = 0;
    int device = 0;
    if (!parse_pcm_line(line, card, device) || line.find("capture") == std::string::npos) {
      continue;
    }
    // Kept for when no USB card was found, or when the chosen one has no capture line. A missing
    // cards file ends here too, since it only leaves usb_card unset.
    if (!fallback) fallback = hw_name(card, device);
    if (usb_card && *usb_card == card) return hw_name(card, device);
  }
  return fallback;
}

int webrtcpush_run_blocking() {
  if (!push_switch_on()) return -1;

  s_app.clear();
  const char* dev = device_id_function();
  s_app.dev = dev != nullptr ? dev : "";
  s_app.video_device = "auto";
  s_app.audio_enabled = 0;
  s_app.alsa_device.reset();

  const std::string chosen_mic = settings_string("streaming", "microphone");
  if (!chosen_mic.empty()) {
    my_zlog_info("webrtcpush: mic %s (setting)", chosen_mic.c_str());
    s_app.alsa_device = chosen_mic;
    s_app.audio_enabled = 1;
  } else if (const auto mic = pick_alsa_capture_hw()) {
    my_zlog_info("webrtcpush: auto mic %s", mic->c_str());
    if (mic->rfind("hw:", 0) == 0) {
      s_app.alsa_device = "plughw:" + mic->substr(3);
      my_zlog_info("webrtcpush ALSA: %s -> %s", mic->c_str(), s_app.alsa_device->c_str());
    } else {
      s_app.alsa_device = *mic;
    }
    s_app.audio_enabled = 1;
  } else {
    my_zlog_warn("webrtcpush: no ALSA capture in /proc/asound/pcm, audio off");
  }

  s_app.loop.reset(g_main_loop_new(g_main_context_default(), FALSE));
  publish_loop(s_app.loop.get());

  if (rtc_client_start(&s_app) != 0) {
    my_zlog_error("webrtcpush: libdatachannel sender start failed");
    release_loop_and_clear();
    return fatal_at_start("libdatachannel sender start failed");
  }
  if (ws_signaling_start(&s_app) != 0) {
    my_zlog_error("webrtcpush: signaling start failed");
    rtc_client_stop(&s_app);
    release_loop_and_clear();
    return fatal_at_start("signaling start failed");
  }

  s_running = 1;
  my_zlog_info("webrtcpush libdatachannel started dev=%s device=%s fps=%d bitrate=%u..%u",
               s_app.dev.empty() ? "?" : s_app.dev.c_str(),
               s_app.video_device.empty() ? "auto" : s_app.video_device.c_str(), kPushFps,
               kStartBitrate, kMaxBitrate);
  g_main_loop_run(s_app.loop.get());

  s_running = 0;
  ws_signaling_stop(&s_app);
  rtc_client_stop(&s_app);
  release_loop_and_clear();
  my_zlog_info("webrtcpush exited");
  return 0;
}

void webrtcpush_request_stop() {
  quit_loop();
}

void webrtcpush_request_refresh() {
  if (s_running.load() == 0 || loop_ref() == nullptr) {
    my_zlog_warn("webrtcpush refresh skipped: push loop not running");
    return;
  }
  my_zlog_info("webrtcpush refresh: reset pipeline + signaling (hard)");
  ws_signaling_request_refresh(&s_app);
}

void webrtcpush_request_soft_refresh() {
  if (s_running.load() == 0 || loop_ref() == nullptr) {
    my_zlog_warn("webrtcpush soft refresh skipped: push loop not running");
    return;
  }
  my_zlog_info("webrtcpush soft refresh: reset pipeline only, keep WS");
  ws_signaling_request_soft_refresh(&s_app);
}

void webrtcpush_notify_fatal_failure(const char* reason) {
  if (reason != nullptr && reason[0] != '\0') my_zlog_error("webrtcpush fatal: %s", reason);
  s_push_disabled = true;
  quit_loop();
}

void webrtcpush_notify_driver_switch() {}

WebrtcPushApp* webrtcpush_app() {
  return &s_app;
}
