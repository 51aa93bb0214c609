// The push runner: the switch, start-up and its failures, the microphone
// choice, refresh requests and fatal failures.
#include "identity/testing.h"
#include "tests/unit/streaming/push_fixture.h"

#include "streaming/app_state.h"

namespace {

// The continuation line under each card has no index, so a reader must not take it for a card.
// Only card 2 is marked USB-Audio; together with kPcm below this leads to hw:2,0.
constexpr const char* kCards =
    " 0 [rockchipes8388 ]: rockchip_es8388 - rockchip,es8388\n"
    "                      rockchip,es8388\n"
    " 2 [Device         ]: USB-Audio - USB PnP Sound Device\n"
    "                      C-Media USB PnP Sound Device at usb-xhci-hcd.0.auto-1, full speed\n";
// The leading pair is card and device, so "02-00" becomes hw:2,0. Both cards can capture, which
// keeps the two rules apart: taking the first capture line would give hw:0,0, preferring the USB
// card gives hw:2,0.
constexpr const char* kPcm =
    "00-00: ff880000.i2s-ES8323 HiFi es8323.1-0010-0 :  : playback 1 : capture 1\n"
    "02-00: USB Audio : USB Audio : playback 1 : capture 1\n";

// A nullopt leaves the file absent, while an empty string creates an empty file; the cases below
// need both. Nothing is deleted here, so a file from an earlier call stays unless the caller
// removes it.
void write_asound(const std::optional<std::string>& cards, const std::optional<std::string>& pcm) {
  if (cards) rctest::write_file(path_in_root("/proc/asound/cards"), *cards);
  if (pcm) rctest::write_file(path_in_root("/proc/asound/pcm"), *pcm);
}

// Two files decide the device: the cards list names the USB card, the pcm list says which card and
// device can capture. A USB card without a capture line does not win; the first capture line is
// used instead. Without a usable capture line there is no device, whatever the cards list says.
TEST_F(PushTest, CaptureDeviceChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> cards;
    std::optional<std::string> pcm;
    std::optional<std::string> expected;
  };
  // With USB cards 1 and 3 both able to capture, card 3 wins because it is listed later. The
  // malformed lines all contain "capture", but "xx-00", "2-" and "-1-0" do not give a valid card
  // and device pair, so the result is nullopt and not a half-read number.
  const Case cases[] = {
      {"USB card's capture wins over the first", kCards, kPcm, "hw:2,0"},
      {"no USB card: first capture line", " 1 [Audio ]: HDA - onboard\n",
       "01-00: A : A : capture 1\n03-00: B : B : capture 1\n", "hw:1,0"},
      {"pcm missing", kCards, std::nullopt, std::nullopt},
      {"cards missing: first capture line", std::nullopt,
       "00-00: P : P : playback 1\n01-02: C : C : capture 1\n", "hw:1,2"},
      {"last USB card listed wins",
       " 1 [UsbA ]: USB-Audio - first\n 3 [UsbB ]: USB-Audio - second\n",
       "01-00: A : A : capture 1\n03-00: B : B : capture 1\n", "hw:3,0"},
      {"USB card without capture: fallback", " 0 [X ]: onboard\n 1 [U ]: USB-Audio - spk\n",
       "00-01: X : X : capture 1\n01-00: U : U : playback 1\n", "hw:0,1"},
      {"no capture line at all", kCards, "00-00: X : X : playback 1\n", std::nullopt},
      {"empty pcm", kCards, "", std::nullopt},
      {"malformed lines skipped", kCards, "xx-00: capture\n2-: capture\n-1-0: capture\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Needed because write_asound skips a nullopt: without it the "pcm missing" case would still
    // read the pcm file of the case before.
    std::filesystem::remove_all(path_in_root("/proc"));
    write_asound(c.cards, c.pcm);
    EXPECT_EQ(pick_alsa_capture_hw(), c.expected) << c.name;
  }
}

TEST_F(PushTest, SwitchOffReturnsAtOnceAndRefreshIsSkipped) {
  EXPECT_ISOLATED([this](std::string& why) {
    settings_set("streaming", "native_push", "false");
    // Both sound files are present, so the missing microphone lines checked further down come from
    // the early return and not from a lack of files.
    write_asound(kCards, kPcm);
    // The comma expression stores the reason in why and then returns false, which fits a failed
    // check on one line.
    if (webrtcpush_run_blocking() != -1) return why = "run did not return -1", false;
    if (webrtcpush_should_use_mpp() != 0) return why = "switch on", false;
    webrtcpush_request_soft_refresh();
    if (!logged("webrtcpush soft refresh skipped: push loop not running")) {
      return why = "no soft refresh warning", false;
    }
    // The microphone choice logs "auto mic" when it finds a device and "no ALSA capture" when it
    // does not, so the absence of both shows that it was never reached.
    if (logged("auto mic") || logged("no ALSA capture")) return why = "files were read", false;
    if (!rtc_client_handovers().empty()) return why = "peer client touched", false;
    if (server->connections() != 0) return why = "signaling contacted", false;
    return true;
  });
}

// Requests made without a running loop are dropped with a log line and do not reach the peer
// client. They also leave the switch at 1, unlike a fatal failure, so a later run can still start.
TEST_F(PushTest, RefreshWhileNotRunningIsSkipped) {
  webrtcpush_request_refresh();
  webrtcpush_request_soft_refresh();
  webrtcpush_request_stop();
  EXPECT_TRUE(logged("webrtcpush refresh skipped: push loop not running"));
  EXPECT_TRUE(logged("webrtcpush soft refresh skipped: push loop not running"));
  EXPECT_TRUE(rtc_client_handovers().empty());
  EXPECT_EQ(webrtcpush_should_use_mpp(), 1);
}

TEST_F(PushTest, StartFailuresTurnTheSwitchOff) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* first_error;
    // The bare reason, as appended to "webrtcpush fatal: "; first_error is the separate line
    // logged with its own prefix.
    const char* reason;
    // Calls the peer client must have seen, in order. A client whose own start failed is not
    // stopped, but one that started before signaling failed has to be, hence "start", "stop" in
    // the second case.
    std::vector<std::string> handovers;
  };
  const Case cases[] = {
      {"peer client start fails",
       [] { rtc_client_stand_in_set(RtcStandInBehaviour{.start_result = -1}); },
       "webrtcpush: libdatachannel sender start failed",
       "libdatachannel sender start failed",
       {"start"}},
      {"no signaling host",
       [] { settings_set("streaming", "signaling_host", ""); },
       "webrtcpush: signaling start failed",
       "signaling start failed",
       {"start", "stop"}},
  };
  for (const auto& c : cases) {
    // Each case ends with the switch off, yet the next one must get as far as starting the peer
    // client. The cases therefore depend on that state not carrying over from one to the next.
    EXPECT_ISOLATED([&](std::string& why) {
      write_asound(kCards, kPcm);
      c.arrange();
      const int rc = webrtcpush_run_blocking();
      std::vector<std::string> seen;
      for (const auto& h : rtc_client_handovers()) seen.push_back(h.call);
      if (rc != -1) return why = std::string(c.name) + ": rc " + std::to_string(rc), false;
      if (webrtcpush_should_use_mpp() != 0) return why = std::string(c.name) + ": switch on", false;
      if (!logged(c.first_error)) return why = std::string(c.name) + ": no error line", false;
      if (!logged(std::string("webrtcpush fatal: ") + c.reason)) {
        return why = std::string(c.name) + ": no fatal line", false;
      }
      if (seen != c.handovers) return why = std::string(c.name) + ": handovers", false;
      if (webrtcpush_is_running() != 0) return why = "running", false;
      // A failed start must not leave a loop pointer or a device number behind in the shared
      // context.
      if (webrtcpush_app()->loop != nullptr || !webrtcpush_app()->dev.empty()) {
        return why = "context not cleared", false;
      }
      // The caller's next try does nothing.
      if (webrtcpush_run_blocking() != -1) return why = "second run", false;
      return true;
    });
  }
}

// A failure reported from outside while the loop runs has to end the blocking call, turn the
// switch off and make later runs return -1.
TEST_F(PushTest, FatalFailureEndsTheRunWithTheSwitchOff) {
  EXPECT_ISOLATED([this](std::string& why) {
    if (!start()) return why = "no start", false;
    if (!wait_joined()) return why = "not joined", false;
    webrtcpush_notify_fatal_failure("camera source lost");
    // Waiting with a limit before join() turns a run that never ends into a reported failure;
    // join() alone would block for good.
    if (!rctest::wait_until([this] { return returned.load(); }, 5000)) {
      return why = "run did not end", false;
    }
    runner.join();
    // A run that got going returns 0 even when a fatal failure ended it; -1 is for a run that did
    // not start. The caller has to look at the switch to tell this end from a normal stop.
    if (result != 0) return why = "rc " + std::to_string(result), false;
    if (webrtcpush_should_use_mpp() != 0) return why = "switch still on", false;
    if (!logged("webrtcpush fatal: camera source lost")) return why = "no fatal line", false;
    if (!logged("webrtcpush exited")) return why = "no exit line", false;
    if (webrtcpush_run_blocking() != -1) return why = "ran again", false;
    // An empty reason logs nothing but still ends the run.
    webrtcpush_notify_fatal_failure("");
    // The one line counted is the "camera source lost" one from before.
    if (count("webrtcpush fatal:") != 1) return why = "empty reason logged", false;
    return true;
  });
}

TEST_F(PushTest, RunJoinsTheRoomAndStopsCleanly) {
  // Written before start(), since the microphone is chosen while the run starts up.
  write_asound(kCards, kPcm);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  EXPECT_TRUE(logged("webrtcpush: auto mic hw:2,0"));
  EXPECT_TRUE(logged("webrtcpush ALSA: hw:2,0 -> plughw:2,0"));
  EXPECT_EQ(webrtcpush_app()->audio_enabled, 1u);
  EXPECT_EQ(webrtcpush_app()->alsa_device, std::optional<std::string>("plughw:2,0"));
  EXPECT_EQ(webrtcpush_app()->video_device, "auto");
  EXPECT_TRUE(
      logged("webrtcpush libdatachannel started dev=RC010100000001 device=auto fps=24 "
             "bitrate=1060000..3000000"));
  EXPECT_TRUE(logged("webrtcpush: WebSocket connected dev=RC010100000001"));
  EXPECT_TRUE(logged("webrtcpush: signaling memberId=1000"));
  ASSERT_TRUE(wait_log("webrtcpush: signaling num peers=1", 5000));
  // Written just after the count, by the signaling thread.
  EXPECT_TRUE(wait_log(
      "webrtcpush: waiting for phone https://phone.test/client.html?dev=RC010100000001", 5000));
  EXPECT_EQ(app_state_member_id(webrtcpush_app()), std::optional<std::string>("1000"));
  EXPECT_EQ(ws_signaling_ready(), 1);

  const auto requests = server->requests();
  // An assertion, because requests[0] below would be out of range on an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/websocket?dev=RC010100000001");
  EXPECT_EQ(requests[0].origin, "https://phone.test");

  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(webrtcpush_is_running(), 0);
  EXPECT_TRUE(logged("webrtcpush exited"));
  // A requested stop leaves the switch on, so the push can be started again.
  EXPECT_EQ(webrtcpush_should_use_mpp(), 1);
  // The close frame reaches the server on its own time, possibly after stop() has returned, so it
  // is waited for. Code 1000 is WebSocket's normal closure.
  ASSERT_TRUE(rctest::wait_until([&] { return !server->close_codes().empty(); }, 5000));
  EXPECT_EQ(server->close_codes().front(), 1000);
  std::vector<std::string> seen;
  for (const auto& h : rtc_client_handovers()) seen.push_back(h.call);
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(ws_signaling_ready(), 0);
}

// The cards list still names a USB card, but without the pcm file no capture device can be
// confirmed. That must cost only the audio: the peer client starts and the room is joined as
// usual.
TEST_F(PushTest, NoMicrophoneStillStartsVideo) {
  write_asound(kCards, std::nullopt);
  ASSERT_TRUE(start());
  EXPECT_TRUE(logged("webrtcpush: no ALSA capture in /proc/asound/pcm, audio off"));
  EXPECT_EQ(webrtcpush_app()->audio_enabled, 0u);
  EXPECT_FALSE(webrtcpush_app()->alsa_device.has_value());
  EXPECT_TRUE(logged("webrtcpush libdatachannel started"));
  EXPECT_TRUE(wait_joined());
}

TEST_F(PushTest, TwoRunsStartFromAZeroedContext) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  EXPECT_EQ(stop(), 0);

  // The first run was given a memberId; without the greeting the second gets none, so an id seen
  // there could only be left over from the first.
  server->set_greeting(false);
  ASSERT_TRUE(start());
  // The server counts connections across both runs, so the second run's connection is number 2.
  ASSERT_TRUE(rctest::wait_until([&] { return server->connections() == 2; }, 10000));
  EXPECT_FALSE(app_state_member_id(webrtcpush_app()).has_value());
  server->send(R"({"type":"offer","sdp":"v=0 second run"})");
  EXPECT_TRUE(wait_log("webrtcpush: phone offer held (awaiting memberId)", 5000));
  // Checked after the "held" line, when the offer is known to have been handled; earlier, an empty
  // list would prove nothing.
  EXPECT_TRUE(calls("offer").empty());
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(count("webrtcpush exited"), 2);
}

}  // namespace

namespace {

// In the request target "&" becomes %26, "=" becomes %3D and the space %20, so the number cannot
// add a second query parameter. The log line keeps the number as it is, and the file's trailing
// newline is in neither.
TEST_F(PushTest, DeviceNumberIsEscapedInTheAddress) {
  rctest::write_file(path_in_root(kDeviceIdFile), "RC01&dev=2 x\n");
  device_identity_reset();
  device_id_file_init();
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/websocket?dev=RC01%26dev%3D2%20x");
  EXPECT_TRUE(logged("webrtcpush libdatachannel started dev=RC01&dev=2 x device=auto"));
}

}  // namespace
