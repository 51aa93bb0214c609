// QR provisioning at boot: real QR images (qrencode) read by the real
// zbarimg, the camera and NetworkManager as stand-ins, time driven by the
// test.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "identity/device_identity.h"
#include "identity/testing.h"
#include "network/wifi_autoconfig.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "tests/support/fake_clock.h"
#include "tests/unit/network/network_fixture.h"

namespace {

// Drives the provisioning loop with scripted answers. The hooks decide whether the board is online
// and record the prompts, show_qr() sets what the camera sees, and the sleep handler moves time,
// so long waits cost no real time.
class Autoconfig : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    // A clock that only moves when the loop sleeps.
    clock_.emplace(1'000'000LL * 1'000'000);
    // Without the advance the ten-second prompt interval would never pass, because nothing else
    // moves this clock. The recorded durations let tests check the pace of the loop.
    clock_->on_sleep([this](int ms) {
      slept.push_back(ms);
      clock_->advance_ms(ms);
    });
  }
  void TearDown() override {
    clock_.reset();
    NetworkTest::TearDown();
  }

  // The hooks with an online answer from `online_answers` (then
  // `online_after`), and the prompts recorded.
  wifi_autoconfig_hooks hooks() {
    wifi_autoconfig_hooks h;
    // Scripted answers are used up from the front, after which online_after is returned on every
    // call. With {0, 0, 0} and online_after = 1, the fourth check is the first to report online.
    h.online = [this] {
      ++online_calls;
      if (!online_answers.empty()) {
        const int v = online_answers.front();
        online_answers.erase(online_answers.begin());
        return v;
      }
      return online_after;
    };
    h.play = [this](const char* name) { played.emplace_back(name); };
    h.after_online = [this] { ++after_online; };
    return h;
  }
  // Shows the camera a QR code holding `payload`.
  void show_qr(const std::string& payload) {
    std::filesystem::create_directories(root / "/tmp");
    const std::string image = root / "/qr.png";
    const command_result r = command_run({"qrencode", "-o", image, payload});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(command_run({"cp", image, tools.answer_dir + "/fswebcam.image"}).status, 0);
  }
  int count(const std::string& prompt) const {
    return static_cast<int>(std::count(played.begin(), played.end(), prompt));
  }

  std::optional<rctest::fake_clock> clock_;
  std::vector<int> online_answers;
  int online_after = 0;
  int online_calls = 0;
  int after_online = 0;
  std::vector<std::string> played;
  std::vector<int> slept;
};

TEST_F(Autoconfig, OnlineBoardTakesNoPhotoAndPlaysNoPrompt) {
  online_after = 1;
  // The second argument limits the number of passes. Here the first online check already ends the
  // run, so no pass is needed.
  EXPECT_EQ(wifi_autoconfig_run(hooks(), 0), 0);
  EXPECT_TRUE(played.empty());
  EXPECT_TRUE(calls_of("fswebcam").empty());
  EXPECT_EQ(after_online, 1);
  EXPECT_TRUE(logged("网络连接正常，正在确定区域语言并检查音频资源..."));
}

TEST_F(Autoconfig, OfflinePromptsEveryTenSecondsAndPhotographsEveryPass) {
  // Camera works but sees no code: 500 ms per pass, so a prompt every 20
  // passes.
  EXPECT_EQ(wifi_autoconfig_run(hooks(), 41), -1);
  EXPECT_EQ(calls_of("fswebcam").size(), 41u);
  // Prompts fall at 0, 10 and 20 seconds. At 500 ms per pass those are passes 1, 21 and 41, which
  // is why the run has 41 passes: 40 would give two prompts.
  EXPECT_EQ(count("toScanQRCode.mp3"), 3);
  EXPECT_EQ(played.size(), 3u);
  EXPECT_EQ(after_online, 0);
  EXPECT_TRUE(std::all_of(slept.begin(), slept.end(), [](int ms) { return ms == 500; }));
  const std::string capture = path_in_root(kWifiScanCapture);
  EXPECT_EQ(calls_of("fswebcam")[0], "fswebcam -r 1280x720 --no-banner -S 2 -q " + capture);
  EXPECT_TRUE(logged("无法连接互联网，进入扫码配网模式 (拍照方案)。"));
}

TEST_F(Autoconfig, NoCameraPromptsBothEveryTenSeconds) {
  tools.answer("fswebcam", "", 1);
  EXPECT_EQ(wifi_autoconfig_run(hooks(), 3), -1);
  EXPECT_EQ(played, (std::vector<std::string>{"toScanQRCode.mp3", "noCameraDetected.mp3",
                                              "toScanQRCode.mp3", "noCameraDetected.mp3",
                                              "toScanQRCode.mp3", "noCameraDetected.mp3"}));
  // After a failed photo the loop waits 10 s instead of 500 ms, so both prompts are due again on
  // each of the three passes.
  EXPECT_EQ(slept, (std::vector<int>{10000, 10000, 10000}));
  EXPECT_TRUE(logged("摄像头拍照失败 (fswebcam 返回 1)，请检查设备连接。"));
}

TEST_F(Autoconfig, CodesThatNameNoNetworkAreIgnored) {
  // In order: no JSON at all, no password, a network name that is a number, no network name, and
  // JSON that is cut off. A code needs both s and p to count as a network.
  for (const char* payload :
       {"just some text", R"({"s":"Cafe"})", R"({"s":5,"p":"x"})", R"({"p":"only"})", "{"}) {
    SCOPED_TRACE(payload);
    // The fixture is shared by all payloads, so the prompts of the previous one have to be dropped
    // first.
    played.clear();
    show_qr(payload);
    EXPECT_EQ(wifi_autoconfig_run(hooks(), 1), -1);
    EXPECT_EQ(count("scanSuccessful.mp3"), 0);
    // The decoder did see the code.
    EXPECT_TRUE(rctest::file_exists(path_in_root(kWifiScanCapture)));
  }
  EXPECT_TRUE(nmcli_calls("connect").empty());
}

TEST_F(Autoconfig, CodeWithSpacesAndQuotesJoinsThatNetworkUnchanged) {
  // Both values hold characters that a shell would interpret. They have to pass through the QR
  // code, the JSON and the nmcli arguments unchanged, or the join fails.
  const std::string ssid = "My \"Cafe\" 5G; $(x)";
  const std::string password = "pw 'x' & `y`";
  scan({ssid + ":80"});
  nm_state("nmcli.psk", ssid + "\t" + password + "\n");
  cjson_ptr code(cJSON_CreateObject());
  cJSON_AddStringToObject(code.get(), "s", ssid.c_str());
  cJSON_AddStringToObject(code.get(), "p", password.c_str());
  // A member the agent does not need must not make it reject the code.
  cJSON_AddNumberToObject(code.get(), "extra", 1);
  show_qr(json_print(code.get()));
  EXPECT_EQ(wifi_autoconfig_run(hooks(), 3), 0);
  EXPECT_EQ(active_now(), ssid);
  EXPECT_EQ(played, (std::vector<std::string>{"toScanQRCode.mp3", "scanSuccessful.mp3",
                                              "connectionSuccessful.mp3"}));
  EXPECT_EQ(after_online, 1);
  // The photo shows the password in readable form, and it is gone once the join has succeeded.
  EXPECT_FALSE(rctest::file_exists(path_in_root(kWifiScanCapture)));
  EXPECT_TRUE(logged("WiFi 连接成功！"));
  // The password never reaches the log.
  EXPECT_EQ(log().find(password), std::string::npos);
}

TEST_F(Autoconfig, WrongPasswordFailsEveryPassAndKeepsLooking) {
  scan({"Cafe:80"});
  nm_state("nmcli.psk", "Cafe\tright\n");
  show_qr(R"({"s":"Cafe","p":"wrong"})");
  // A failed join does not end provisioning. The same code is read and tried again on the next
  // pass, giving two of each prompt and two connects, and -1 comes from reaching the pass limit.
  EXPECT_EQ(wifi_autoconfig_run(hooks(), 2), -1);
  EXPECT_EQ(count("scanSuccessful.mp3"), 2);
  EXPECT_EQ(count("connectionFailed.mp3"), 2);
  EXPECT_EQ(nmcli_calls("connect").size(), 2u);
  EXPECT_TRUE(logged("WiFi 连接失败"));
}

TEST_F(Autoconfig, NetworkComingBackEndsProvisioning) {
  online_answers = {0, 0, 0};  // first check, pass 1 and its prompt check
  online_after = 1;
  // A limit of 0 does not mean zero passes, since one photo is taken here. The fourth check, at
  // the start of pass 2, finds the network back before a second photo.
  EXPECT_EQ(wifi_autoconfig_run(hooks(), 0), 0);
  EXPECT_EQ(calls_of("fswebcam").size(), 1u);
  EXPECT_EQ(played, (std::vector<std::string>{"toScanQRCode.mp3", "connectionSuccessful.mp3"}));
  EXPECT_EQ(after_online, 1);
  EXPECT_TRUE(logged("检测到网络已恢复，退出扫码模式。"));
}

// Checks has_internet_connection() against a local HTTPS server. The agent is pointed at the test
// CA, without which it could not verify the server's certificate.
class InternetCheck : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    settings_set("cloud", "ca_file", ca.ca_file);
  }
  void TearDown() override {
    // The test loads a device id into state that outlives the fixture, so it is cleared for the
    // tests that follow.
    device_identity_reset();
    NetworkTest::TearDown();
  }
  rctest::test_ca ca{root.path() + "/ca"};
};

TEST_F(InternetCheck, PingThenConnectivityEndpointThenCloudConfiguration) {
  auto answering = [](int endpoint_status, std::string document) {
    // Captured by copy because both are parameters of the outer lambda and are gone by the time
    // the server calls the handler.
    return [=](const rctest::http_request& req) {
      if (req.target == "/generate_204") {
        return rctest::http_reply{endpoint_status, "", "text/plain"};
      }
      return rctest::http_reply{200, document};
    };
  };
  // The null data makes the cloud step fail, so an online result with this document has to come
  // from an earlier step.
  rctest::https_server server(ca, answering(204, R"({"code":200,"data":null})"));
  // A port with no listener, used later as an endpoint that is down.
  const int down = rctest::free_tcp_port();

  // Nothing configured: offline.
  EXPECT_EQ(has_internet_connection(), 0);
  // A ping answered.
  settings_set("network", "ping_targets", "127.0.0.1, 127.0.0.2");
  tools.answer("ping", "", 0);
  EXPECT_EQ(has_internet_connection(), 1);
  // One answered ping settles the question, so the second target is never tried.
  EXPECT_EQ(calls_of("ping"), (std::vector<std::string>{"ping -c 1 -W 2 127.0.0.1"}));
  // Ping blocked, endpoint reachable.
  tools.answer("ping", "", 1);
  // From here on ping keeps failing, so the results below depend on the HTTPS steps alone.
  settings_set("network", "connectivity_host", server.host());
  EXPECT_EQ(has_internet_connection(), 1);
  // The endpoint answers, but not 204; then it is down.
  server.set_handler(answering(200, R"({"code":200,"data":null})"));
  EXPECT_EQ(has_internet_connection(), 0);
  settings_set("network", "connectivity_host", "127.0.0.1:" + std::to_string(down));
  EXPECT_EQ(has_internet_connection(), 0);
  // The cloud configuration of this device, with and without data.
  rctest::write_file(root / kDeviceIdFile, "RC010100000001\n");
  ASSERT_EQ(device_id_file_init(), 0);
  settings_set("cloud", "config_host", server.host());
  // The endpoint still points at the closed port, so the cloud configuration decides. A 200 reply
  // whose data is null counts as offline; the same reply with an object in data counts as online.
  EXPECT_EQ(has_internet_connection(), 0);
  server.set_handler(answering(200, R"({"code":200,"data":{"mqtt":[]}})"));
  EXPECT_EQ(has_internet_connection(), 1);
}

}  // namespace
