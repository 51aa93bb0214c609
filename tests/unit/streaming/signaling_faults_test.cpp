// The signaling client when the server or what it sends goes wrong: it
// keeps retrying every 2 s and survives any input.
#include <malloc.h>

#include <fstream>

#include "streaming/app_state.h"
#include "tests/unit/streaming/push_fixture.h"

namespace {

// AddressSanitizer keeps freed memory in quarantine, so resident memory says
// nothing about leaks there (its leak checker does).
#if defined(RCTEST_ASAN)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif

constexpr const char* kFailed = "webrtcpush: WebSocket connect failed: ";

// Resident memory of this process, in KiB, after the allocator gave back
// what it keeps free: what is measured is memory still in use, not how high
// the heap once reached while frames were in flight on a loaded machine.
long resident_kib() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The failures come 2 s apart (plus the attempt itself).
void expect_two_second_retries(const std::vector<long long>& times, long long attempt_ms) {
  ASSERT_GE(times.size(), 2u);
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 2000 - 5);
    EXPECT_LE(times[i] - times[i - 1], 2000 + attempt_ms + 2500);
  }
}

std::vector<std::string> args_of_ice() {
  std::vector<std::string> out;
  for (const auto& h : rtc_client_handovers()) {
    if (h.call == "ice") out.push_back(h.arg);
  }
  return out;
}

TEST_F(PushTest, RefusedCertificateIsRetriedEveryTwoSeconds) {
  rctest::test_ca other(root.path() + "/other-ca");
  settings_set("cloud", "ca_file", other.ca_file);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_count(kFailed, 3, 15000));
  expect_two_second_retries(log_times(kFailed), 0);
  EXPECT_EQ(server->connections(), 0);
  EXPECT_EQ(ws_signaling_ready(), 0);
  EXPECT_EQ(webrtcpush_is_running(), 1);
}

TEST_F(PushTest, ServerDownAtStartIsRetriedUntilItComes) {
  server->refuse();
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_count(kFailed, 3, 15000));
  expect_two_second_retries(log_times(kFailed), 0);
  server->listen();
  ASSERT_TRUE(wait_joined());
  EXPECT_EQ(server->connections(), 1);
}

TEST_F(PushTest, ServerKilledMidSessionIsRejoined) {
  rtc_client_stand_in_set(RtcStandInBehaviour{.media_open = true});
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  server->send(R"({"type":"offer","sdp":"v=0"})");
  ASSERT_TRUE(wait_calls("offer", 1, 5000));
  server->refuse();
  server->drop_all();
  ASSERT_TRUE(wait_log("reconnect (keep media)", 5000));
  ASSERT_TRUE(wait_count(kFailed, 2, 15000));
  expect_two_second_retries(log_times(kFailed), 0);
  server->listen();
  ASSERT_TRUE(wait_joined(2));
  // Media kept flowing: the peer was never reset.
  EXPECT_TRUE(calls("reset").empty());
}

TEST_F(PushTest, ServerThatNeverAnswersIsRetried) {
  rctest::https_server silent(ca, [](const rctest::http_request&) { return rctest::http_reply{}; });
  silent.set_mode(rctest::https_server::mode::hang);
  settings_set("streaming", "signaling_host", silent.host());
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_log("webrtcpush: WebSocket connect failed: handshake timed out", 15000));
  ASSERT_TRUE(rctest::wait_until([&] { return silent.connections() >= 2; }, 15000));
  // The loop stays responsive meanwhile.
  webrtcpush_request_soft_refresh();
  EXPECT_TRUE(wait_log("webrtcpush soft refresh: libdatachannel peer reset, WS kept", 5000));
}

TEST_F(PushTest, WrongOriginIsRefusedByTheServer) {
  settings_set("streaming", "web_client_host", "elsewhere.test");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_count(kFailed, 2, 15000));
  EXPECT_EQ(server->connections(), 0);
  const auto requests = server->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().origin, "https://elsewhere.test");
  EXPECT_EQ(requests.front().target, "/websocket?dev=RC010100000001");
}

TEST_F(PushTest, BadInputIsSurvived) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  const std::string mib(1024 * 1024, 'x');
  const std::string deep_array = std::string(200000, '[') + std::string(200000, ']');
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(100000, '}');
  struct Case {
    std::string frame;
    bool parse_error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"offer","sdp":)", true},
      {"{'type':'offer'}", false},
      {R"({"type":"offer","sdp":"v=0"}})", true},
      {"\xff\xfe{}", false},
      {"{\"type\":\"" + mib, true},
      {R"({"type":"num","message":")" + mib + "\"}", false},
      {R"({"type":")" + mib + R"(","candidate":")" + mib.substr(0, 1000) + "\"}", false},
      {deep_array, true},
      {deep_object, true},
      {R"({"type":"leave","message":)" + std::string(60, '[') + std::string(60, ']') + "}", false},
      {R"({"type":"id","message":123456789012345678901234567890})", false},
      {R"({"type":"id","message":-1e400})", false},
      {R"({"type":"num","message":99999999999999999999999})", false},
      {R"({"type":"num","message":-9223372036854775808})", false},
      {R"({"type":"offer","sdp":{"sdp":"v=0"}})", false},
      {R"({"type":["offer"],"sdp":"v=0"})", false},
      {R"({"description":{"type":"offer","sdp":[1]}})", false},
      {R"({"description":[{"type":"offer","sdp":"v=0"}]})", false},
      {R"({"candidate":"c","sdpMLineIndex":1e300,"sdpMid":{"x":1}})", false},
  };
  int errors = 0;
  for (const auto& c : cases) {
    server->send(c.frame);
    if (c.parse_error) ++errors;
  }
  // A large offer is still an offer.
  server->send(R"({"type":"offer","sdp":")" + mib + "\"}");
  ASSERT_TRUE(wait_calls("offer", 1, 20000));
  EXPECT_EQ(calls("offer").front().arg.size(), mib.size());
  ASSERT_TRUE(wait_count("JSON parse error: ", errors, 5000));
  EXPECT_EQ(count("JSON parse error: "), errors);
  // An unknown type, however long, leaves the message to be read as a candidate.
  EXPECT_EQ(args_of_ice(),
            (std::vector<std::string>{R"({"candidate":")" + mib.substr(0, 1000) + "\"}",
                                      R"({"candidate":"c"})"}));
  EXPECT_EQ(server->connections(), 1);

  // Memory stays flat over a stream of large frames.
  const long before = resident_kib();
  for (int round = 0; round < 40; ++round) {
    server->send(round % 2 == 0 ? "{\"x\":\"" + mib : R"({"type":"num","message":")" + mib + "\"}");
  }
  server->send(R"({"candidate":"sentinel"})");
  ASSERT_TRUE(wait_calls("ice", 3, 30000));
  const long after = resident_kib();
  if (kResidentMemoryTells) {
    EXPECT_LT(after - before, 24 * 1024) << before << " KiB before, " << after << " KiB after";
  }
  EXPECT_EQ(server->connections(), 1);
}

TEST_F(PushTest, OversizedFrameClosesAndRejoins) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_joined());
  server->send(std::string(3 * 1024 * 1024, ' '));
  ASSERT_TRUE(wait_log("webrtcpush: WebSocket closed code=", 5000));
  ASSERT_TRUE(wait_joined(2));
  EXPECT_EQ(server->connections(), 2);
}

}  // namespace
