// The real agent in native-push mode and a second kind of phone: headless
// Chromium opens a page of the loopback signaling server, joins the room
// over a WebSocket, offers to receive video and audio with a data channel of
// its own, and decodes the camera's video; the device's data channel tells
// it the target bitrate.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/browser_support.h"
#include "tests/support/chromium_phone_js.h"
#include "tests/support/native_push_vehicle.h"
#include "tests/support/signaling_server.h"
#include "tests/support/test_support.h"
#include "tests/support/vehicle.h"

namespace {

using rctest::vehicle;

constexpr const char* kNumber = "RC020300000002";
constexpr const char* kWebHost = "phone.test";
// Chromium starts slowly on a busy machine.
constexpr int kBrowserTimeoutMs = 120000;

// The phone page: everything it learns goes back to the server as
// {"type":"report",...}: decoded frames (from getStats) and data-channel
// texts.
std::string phone_page() {
  return R"html(<!doctype html>
<html><body><script>
const ws = new WebSocket("wss://" + location.host + "/phone");
const pc = new RTCPeerConnection();
const report = (what) => {
  if (ws.readyState === 1) ws.send(JSON.stringify(Object.assign({type: "report"}, what)));
};
pc.addTransceiver("video", {direction: "recvonly"});
pc.addTransceiver("audio", {direction: "recvonly"});
const own = pc.createDataChannel("phone");
own.onopen = () => own.send("hello from the browser");
pc.ondatachannel = (e) => {
  e.channel.onmessage = (m) => report({dc: e.channel.label + "\t" + m.data});
};
)html" + std::string(rctest::kChromiumPhoneSignalingJs) +
         R"html(setInterval(async () => {
  const stats = await pc.getStats();
  stats.forEach((r) => {
    if (r.type === "inbound-rtp" && r.kind === "video") {
      report({framesDecoded: r.framesDecoded || 0, frameWidth: r.frameWidth || 0});
    }
  });
}, 250);
</script></body></html>
)html";
}

// Values of `key` in the phone's reports, in order (numbers as text).
std::vector<std::string> reported(const rctest::signaling_server& server, const std::string& key) {
  std::vector<std::string> out;
  const std::string tag = "\"" + key + "\":";
  for (const auto& f : server.phone_frames()) {
    if (f.text.find(R"("type":"report")") == std::string::npos) continue;
    const auto at = f.text.find(tag);
    if (at == std::string::npos) continue;
    std::string value = f.text.substr(at + tag.size());
    value = value.substr(0, value.find_first_of(",}"));
    if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
    out.push_back(value);
  }
  return out;
}

long long most_frames(const rctest::signaling_server& server) {
  long long n = 0;
  for (const auto& v : reported(server, "framesDecoded")) n = std::max(n, std::stoll(v));
  return n;
}

// Chromium offers transport-wide congestion feedback: the answer keeps it,
// and the phone's per-packet reports reach the send path with times that
// fit a loopback link.
void expect_transport_wide_feedback(vehicle& car) {
  const std::string log = car.env().log_text();
  EXPECT_NE(log.find("transport-wide-cc-extensions-01"), std::string::npos);
  EXPECT_NE(log.find(" transport-cc"), std::string::npos) << "the answer's rtcp-fb line";
  const std::string first = "libdatachannel: transport-wide feedback arrives (";
  ASSERT_TRUE(car.env().wait_log(first, 20000)) << car.env().log_text();
  const std::string text = car.env().log_text();
  unsigned long packets = 0, received = 0;
  long long sent_us = -1, arrived_us = -1;
  ASSERT_EQ(std::sscanf(text.c_str() + text.find(first) + first.size(),
                        "%lu packets, %lu received, sent over %lld us, arrived over %lld us",
                        &packets, &received, &sent_us, &arrived_us),
            4);
  const std::size_t line = text.find(first);
  std::printf("%s\n", text.substr(line, text.find('\n', line) - line).c_str());
  EXPECT_GE(packets, 1u);
  EXPECT_GE(received, 1u);
  EXPECT_LE(received, packets);
  EXPECT_GE(sent_us, 0);
  EXPECT_GE(arrived_us, 0);
  EXPECT_LT(sent_us, 2000000);
  EXPECT_LT(std::llabs(arrived_us - sent_us), 500000)
      << "sent " << sent_us << " arrived " << arrived_us;
  // It keeps coming: the statistics count hundreds of reported packets.
  const auto counted = [&] {
    const std::string t = car.env().log_text();
    for (auto at = t.find(" twcc="); at != std::string::npos; at = t.find(" twcc=", at + 1)) {
      if (std::atol(t.c_str() + at + 6) >= 100) return true;
    }
    return false;
  };
  EXPECT_TRUE(rctest::wait_until(counted, 30000)) << car.env().log_text();
  EXPECT_NE(car.env().log_text().find("video=live"), std::string::npos);
}

TEST(NativePushChromium, HeadlessChromiumDecodesTheCameraAndReadsTheBitrate) {
  rctest::temp_root own;
  rctest::test_ca ca{own.path() + "/ca"};
  rctest::signaling_server server{ca, std::string("https://") + kWebHost};
  server.set_phone_page(phone_page());

  const std::string bundle = own / "/trusted.pem";
  rctest::native_push_vehicle car(kNumber, server, kWebHost, ca, bundle);
  car.start();
  ASSERT_TRUE(car.env().wait_log("webrtcpush: signaling memberId=", 60000)) << car.env().log_text();

  // The browser's own certificate store trusts the server's CA.
  rctest::browser_profile profile(own / "/profile", ca.ca_file);
  rctest::background_process chromium(
      {"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + profile.dir() + "/data", "--allow-loopback-in-peer-connection",
       "--disable-features=WebRtcHideLocalIpsWithMdns", server.phone_page_url()},
      own / "/chromium.out", {{"HOME", profile.dir()}, {"RCAGENT_BROWSER_PROFILE", profile.dir()}});

  ASSERT_TRUE(rctest::wait_until([&] { return most_frames(server) > 0; }, kBrowserTimeoutMs))
      << "reports: " << testing::PrintToString(reported(server, "state"))
      << testing::PrintToString(reported(server, "error")) << "\n"
      << rctest::read_file(own / "/chromium.out").value_or("") << car.env().log_text();
  EXPECT_EQ(reported(server, "frameWidth").back(), "1280");
  ASSERT_TRUE(rctest::wait_until([&] { return !reported(server, "dc").empty(); }, 10000));
  EXPECT_EQ(reported(server, "dc").front(), "myDataChannel\\t1.06");
  // The video keeps coming.
  const long long first = most_frames(server);
  EXPECT_TRUE(rctest::wait_until([&] { return most_frames(server) >= first + 24; }, 20000));
  expect_transport_wide_feedback(car);
  EXPECT_TRUE(car.env().log_has("libdatachannel: incoming DataChannel label=phone"));
  EXPECT_FALSE(car.env().log_has("libdatachannel: failed to apply phone offer"));
  EXPECT_TRUE(reported(server, "error").empty());

  // The browser dies without a word: the server sees its socket end and
  // announces that it left.
  ::kill(-chromium.pid(), SIGKILL);
  profile.kill_all();
  EXPECT_TRUE(car.env().wait_log(
      "webrtcpush: peer left, defer reset 8000ms for network/device switch", 20000))
      << car.env().log_text();
  // Its reports have stopped: the device lets the peer go after the grace.
  EXPECT_TRUE(car.env().wait_log(
      "webrtcpush: peer leave confirmed, release inactive libdatachannel peer", 20000))
      << car.env().log_text();
  EXPECT_FALSE(car.env().log_has("webrtcpush: stale peer-leave reset ignored"));
}

}  // namespace
