// The drive volume poller: every kind of answer read by the pure reader, and
// the poller's thread against a local HTTPS drive-status service with a test
// CA, the volume hook observed.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "streaming/audio_sink.h"
#include "streaming/volume_control.h"
#include "tests/unit/streaming/push_fixture.h"

namespace {

using Kind = VolumeAnswer::Kind;
using rctest::http_reply;
using rctest::http_request;

// A body with businessJson (holding `business`, JSON-quoted here) at one of
// the service's placements.
std::string placed(const std::string& placement, const std::string& business) {
  // Inserted as it stands, so the caller brings its own quotes and escapes. That also allows a
  // case with a bare object where text is expected.
  const std::string member = R"("businessJson":)" + business;
  if (placement == "top") return "{" + member + "}";
  if (placement == "data") return R"({"code":200,"data":{)" + member + "}}";
  if (placement == "data.data") return R"({"code":200,"data":{"data":{)" + member + "}}}";
  if (placement == "data.result") return R"({"code":200,"data":{"result":{)" + member + "}}}";
  if (placement == "result") return R"({"code":200,"result":{)" + member + "}}";
  // An unknown placement gives an empty body, which the reader reports as a kind of its own, so a
  // misspelt name makes a test fail.
  return "";
}

// The answer of a service that found volume `v` (a JSON number text).
std::string volume_body(const std::string& v, const std::string& placement = "data") {
  // The inner document is text within JSON, so its quotes are escaped. For 0.8 in data the result
  // is {"code":200,"data":{"businessJson":"{\"volume\":0.8,\"mode\":1}"}}. A v with quotes must
  // bring them escaped as well.
  return placed(placement, R"("{\"volume\":)" + v + R"(,\"mode\":1}")");
}

// The volume is compared only when the kind is volume; the 0 in the other cases is a filler.
struct AnswerCase {
  const char* what;
  std::string body;
  Kind kind;
  double volume;
};

TEST(VolumeAnswer, ReadsEachKindOfAnswer) {
  // Places are searched in the order top level, data, data.data, data.result, result. The first
  // businessJson present decides even if it is unusable, while a place that is not an object is
  // passed over. Zero and values above one are volumes; -1 is not. An empty body is a kind of its
  // own, but a blank one counts as a failed parse.
  const std::vector<AnswerCase> cases = {
      {"top level", volume_body("0.8", "top"), Kind::volume, 0.8},
      {"in data", volume_body("0.8", "data"), Kind::volume, 0.8},
      {"in data.data", volume_body("0.8", "data.data"), Kind::volume, 0.8},
      {"in data.result", volume_body("0.8", "data.result"), Kind::volume, 0.8},
      {"in result", volume_body("0.8", "result"), Kind::volume, 0.8},
      {"zero is a volume", volume_body("0"), Kind::volume, 0},
      {"an integer", volume_body("1"), Kind::volume, 1},
      {"above one", volume_body("1.5"), Kind::volume, 1.5},
      {"top level before data",
       R"({"businessJson":"{\"volume\":0.1}","data":{"businessJson":"{\"volume\":0.2}"}})",
       Kind::volume, 0.1},
      {"data before data.data",
       R"({"data":{"data":{"businessJson":"{\"volume\":0.3}"},"businessJson":"{\"volume\":0.2}"}})",
       Kind::volume, 0.2},
      {"data.data before data.result",
       R"({"data":{"result":{"businessJson":"{\"volume\":0.4}"},"data":{"businessJson":"{\"volume\":0.3}"}}})",
       Kind::volume, 0.3},
      {"data before result",
       R"({"result":{"businessJson":"{\"volume\":0.5}"},"data":{"businessJson":"{\"volume\":0.2}"}})",
       Kind::volume, 0.2},
      {"data not an object: result", R"({"data":"x","result":{"businessJson":"{\"volume\":0.6}"}})",
       Kind::volume, 0.6},
      {"data.data not an object: data.result",
       R"({"data":{"data":[1],"result":{"businessJson":"{\"volume\":0.7}"}}})", Kind::volume, 0.7},
      {"the first present wins, even when unusable",
       R"({"businessJson":"","data":{"businessJson":"{\"volume\":0.2}"}})", Kind::not_found, 0},
      {"volume -1", volume_body("-1"), Kind::not_found, 0},
      {"volume null", volume_body("null"), Kind::not_found, 0},
      {"volume as text", volume_body(R"(\"0.8\")"), Kind::not_found, 0},
      {"volume as a flag", volume_body("true"), Kind::not_found, 0},
      {"no volume", placed("data", R"("{\"mode\":1}")"), Kind::not_found, 0},
      {"Volume is another member", placed("data", R"("{\"Volume\":0.8}")"), Kind::not_found, 0},
      {"businessJson not text", placed("data", R"({"volume":0.8})"), Kind::not_found, 0},
      {"businessJson empty", placed("data", R"("")"), Kind::not_found, 0},
      {"businessJson an array", placed("data", R"("[0.8]")"), Kind::not_found, 0},
      {"businessJson a number", placed("data", R"("0.8")"), Kind::not_found, 0},
      {"no businessJson", R"({"code":200,"data":{"volume":0.8}})", Kind::not_found, 0},
      {"other spelling", R"({"BusinessJson":"{\"volume\":0.8}"})", Kind::not_found, 0},
      {"in data.other", R"({"data":{"other":{"businessJson":"{\"volume\":0.8}"}}})",
       Kind::not_found, 0},
      {"outer an array", R"([{"businessJson":"{\"volume\":0.8}"}])", Kind::not_found, 0},
      {"outer null", "null", Kind::not_found, 0},
      {"empty body", "", Kind::empty_body, 0},
      {"outer broken", R"({"data":{"businessJson":)", Kind::outer_parse_failed, 0},
      {"outer not JSON", "<html>busy</html>", Kind::outer_parse_failed, 0},
      {"outer blank", " \n", Kind::outer_parse_failed, 0},
      {"businessJson broken", placed("data", R"("{\"volume\":")"), Kind::business_parse_failed, 0},
      {"businessJson not JSON", placed("data", R"("volume=0.8")"), Kind::business_parse_failed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const VolumeAnswer a = volume_answer_read(c.body);
    EXPECT_EQ(a.kind, c.kind) << c.body;
    if (c.kind == Kind::volume) {
      EXPECT_DOUBLE_EQ(a.volume, c.volume);
    }
    const bool parse_failure =
        c.kind == Kind::outer_parse_failed || c.kind == Kind::business_parse_failed;
    // The error text is filled for the two parse failures and empty for the other kinds, so a
    // caller can rely on it in either case.
    EXPECT_EQ(a.parse_error.empty(), !parse_failure) << a.parse_error;
  }
}

TEST(VolumeAnswer, AParseFailureSaysWhereParsingStopped) {
  // Positions count from 0: the brace is 0, "data" with its quotes 1 to 6, the colon 7 and the x
  // 8.
  EXPECT_EQ(volume_answer_read(R"({"data":x})").parse_error, "invalid JSON at byte 8");
  // Here the position is within the inner text after unescaping: "volume" with quotes takes 1 to
  // 8, the colon 9 and the unexpected brace 10.
  EXPECT_EQ(volume_answer_read(placed("top", R"("{\"volume\":}")")).parse_error,
            "invalid JSON at byte 10");
}

// Runs a real poller against a local HTTPS server. The test thread sets the next answer, the
// server's handler hands it out, the poller reads it and the observer records what reaches the
// sink. The mutex guards the answer and the recorded volumes, which are used from different
// threads.
class VolumeControlTest : public ::testing::Test {
 protected:
  static constexpr const char* kVehicle = "RC010100000001";

  void SetUp() override {
    settings_reset();
    settings_set("paths", "root", root.path());
    ASSERT_EQ(mylog_init(), 0);
    settings_set("cloud", "ca_file", ca.ca_file);
    settings_set("streaming", "api_host", service.host());
    // Polls 30 x 5 ms apart instead of 3 s.
    volume_control_set_step_for_tests(std::chrono::milliseconds(5));
    // Set before the poller can start, so its very first volume is recorded too.
    audio_sink_set_volume_observer([this](double v) {
      std::lock_guard<std::mutex> lock(mu);
      volumes.push_back(v);
    });
    // ALSA's null device, so no sound hardware is needed.
    sink = audio_sink_start("null", nullptr);
  }
  void TearDown() override {
    // The poller was given the sink, so it has to end before the sink goes. The pointer is null in
    // tests that stopped the poller themselves, so stopping must accept null.
    volume_control_stop(vc);
    audio_sink_stop(sink);
    // The observer holds a pointer to this fixture and must be gone before the fixture is
    // destroyed.
    audio_sink_set_volume_observer({});
    // Zero brings back the normal step, 30 of which make the 3 s interval.
    volume_control_set_step_for_tests(std::chrono::milliseconds(0));
    mylog_shutdown();
    settings_reset();
  }

  // Takes effect with the next request the server handles; a poll already answered still works
  // with the old one, so tests call settle afterwards.
  void answer(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu);
    next = http_reply{status, body};
  }
  void start() {
    vc = volume_control_start(kVehicle, sink);
    // A failed assertion here leaves just this helper; the test itself runs on.
    ASSERT_NE(vc, nullptr);
  }
  // After this returns, at least one poll got the answer set before the
  // call and was handled to the end (the next request came after it).
  bool settle() {
    // With 4 requests seen, the fifth carries the new answer and the sixth shows that the fifth
    // has been dealt with.
    const std::size_t seen = service.requests().size();
    return rctest::wait_until([&] { return service.requests().size() >= seen + 2; }, 10000);
  }
  // Returns a copy made under the lock, so the caller can compare it while the poller goes on.
  std::vector<double> observed() {
    std::lock_guard<std::mutex> lock(mu);
    return volumes;
  }
  // The text may be the start of a longer line: "volume set to" counts changes to whatever value.
  // The log grows through the whole test, so repeated checks need the count from before.
  int count(const std::string& text) const {
    const std::string all = rctest::agent_log_text();
    int n = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }
  bool wait_log(const std::string& text, int timeout_ms) const {
    return rctest::wait_until([&] { return count(text) > 0; }, timeout_ms);
  }
  std::string url() const {
    return "https://" + service.host() + "/api/drive/use/status/" + kVehicle;
  }

  // The order of these members matters: the CA is made inside the root, and the server uses the
  // CA, the mutex and the answer. Destruction runs backwards, so the server goes before what it
  // uses.
  rctest::temp_root root;
  rctest::test_ca ca{root.path() + "/ca"};
  std::mutex mu;
  // A test that sets no answer of its own gets 0.8.
  http_reply next{200, volume_body("0.8")};
  std::vector<double> volumes;
  rctest::https_server service{ca, [this](const http_request&) {
                                 std::lock_guard<std::mutex> lock(mu);
                                 return next;
                               }};
  AudioSink* sink = nullptr;
  VolumeControl* vc = nullptr;
};

// Linux lists each thread of the process as a directory whose comm file holds the thread's name.
// The kernel cuts names at 15 characters; "volume-control" has 14 and fits.
bool thread_named(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    // A thread can end between listing and reading; its missing file then counts as an empty name.
    const auto comm =
        rctest::read_file(std::string("/proc/self/task/") + e->d_name + "/comm").value_or("");
    // The kernel ends the name with a line break, so it is part of the comparison.
    if (comm == name + "\n") found = true;
  }
  closedir(dir);
  return found;
}

TEST_F(VolumeControlTest, StartsAtHalfAndAsksForTheVehicleOnItsOwnThread) {
  answer(200, volume_body("0.5"));
  start();
  EXPECT_EQ(count("volume_control: started vehicle_id=RC010100000001 interval=3s"), 1);
  ASSERT_TRUE(settle());
  const auto requests = service.requests();
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().target, "/api/drive/use/status/RC010100000001");
  EXPECT_TRUE(thread_named("volume-control"));
  // The service agreeing with the start value changes nothing.
  EXPECT_EQ(observed(), (std::vector<double>{0.5}));
  EXPECT_EQ(count("volume_control: volume set to"), 0);
  volume_control_stop(vc);
  // Keeps TearDown from stopping the same poller a second time.
  vc = nullptr;
  // A joined thread can stay listed for a moment while the kernel finishes
  // its exit (long enough to see under user-mode emulation).
  EXPECT_TRUE(rctest::wait_until([] { return !thread_named("volume-control"); }, 5000));
}

TEST_F(VolumeControlTest, EachPlacementSetsTheVolumeOnceAndTheSameAnswerAgainLogsNothing) {
  for (const char* placement : {"top", "data", "data.data", "data.result", "result"}) {
    SCOPED_TRACE(placement);
    // The log carries over from one placement to the next, so the check below is for one line more
    // than before.
    const int before = count("volume_control: volume set to 0.800");
    answer(200, volume_body("0.8", placement));
    start();
    ASSERT_TRUE(wait_log("volume_control: volume set to 0.800", 10000));
    ASSERT_TRUE(settle());
    EXPECT_EQ(count("volume_control: volume set to 0.800"), before + 1);
    // Each new poller starts again at 0.5 and so sees 0.8 as a change, even though the one before
    // had already applied it.
    EXPECT_EQ(observed(), (std::vector<double>{0.5, 0.8}));
    volume_control_stop(vc);
    vc = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    volumes.clear();
  }
}

TEST_F(VolumeControlTest, AnswersWithoutAVolumeAreReportedAndKeepTheLast) {
  start();
  ASSERT_TRUE(wait_log("volume_control: volume set to 0.800", 10000));
  int warnings = 0;
  for (const std::string& body :
       {volume_body("-1"), volume_body("null"), placed("data", R"("{\"mode\":1}")")}) {
    SCOPED_TRACE(body);
    answer(200, body);
    ASSERT_TRUE(settle());
    // Several polls may have met this body, each with its own warning, so the count must grow but
    // by no fixed number.
    EXPECT_GT(count("volume_control: volume not found in response"), warnings);
    warnings = count("volume_control: volume not found in response");
  }
  // 0.8 is still the last volume: the same answer again is no change.
  answer(200, volume_body("0.8"));
  ASSERT_TRUE(settle());
  // The one line dates from the start of the test: the bad answers did not make the poller forget
  // 0.8.
  EXPECT_EQ(count("volume_control: volume set to"), 1);
  EXPECT_EQ(observed(), (std::vector<double>{0.5, 0.8}));
}

TEST_F(VolumeControlTest, AFailedPollIsReportedAndPollingGoesOn) {
  struct Case {
    int status;
    std::string body;
    std::string line;
  };
  // For a text cut short, the position is that of its last byte: the outer text has 24 bytes and
  // ends with the colon at 23, the inner one has 10 and ends with the colon at 9.
  const std::vector<Case> cases = {
      {404, R"({"error":"no such vehicle"})", "volume_control: HTTP 404 for " + url()},
      {500, "", "volume_control: HTTP 500 for " + url()},
      {200, "", "volume_control: empty response body for " + url()},
      {200, R"({"data":{"businessJson":)",
       "volume_control: parse outer JSON failed: invalid JSON at byte 23"},
      {200, placed("data", R"("{\"volume\":")"),
       "volume_control: parse businessJson failed: invalid JSON at byte 9"},
  };
  // A volume other than the start value and the final one, so a failed poll that fell back to some
  // default would show up in the list.
  answer(200, volume_body("0.3"));
  start();
  ASSERT_TRUE(wait_log("volume_control: volume set to 0.300", 10000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    answer(c.status, c.body);
    ASSERT_TRUE(settle());
    EXPECT_GT(count(c.line), 0);
  }
  answer(200, volume_body("0.8"));
  ASSERT_TRUE(wait_log("volume_control: volume set to 0.800", 10000));
  // None of the five failures reached the sink: 0.3 stayed in force until 0.8 came.
  EXPECT_EQ(observed(), (std::vector<double>{0.5, 0.3, 0.8}));
}

TEST_F(VolumeControlTest, AChangeOfHalfAThousandthIsIgnoredTwoThousandthsApplied) {
  start();
  ASSERT_TRUE(wait_log("volume_control: volume set to 0.800", 10000));
  // 0.0005 away from 0.8 and ignored; the 0.802 further down is 0.002 away and applied. The limit
  // lies somewhere between the two.
  answer(200, volume_body("0.8005"));
  ASSERT_TRUE(settle());
  answer(200, volume_body("0.802"));
  ASSERT_TRUE(wait_log("volume_control: volume set to 0.802", 10000));
  EXPECT_EQ(count("volume_control: volume set to"), 2);
  // 0.8005 must not appear: a change below the limit is kept from the sink, not just from the log.
  EXPECT_EQ(observed(), (std::vector<double>{0.5, 0.8, 0.802}));
}

TEST_F(VolumeControlTest, AServiceWithAnUntrustedCertificateIsRefused) {
  rctest::test_ca other(root.path() + "/other-ca");
  // Replaces the CA from SetUp before the poller starts, so the server's certificate no longer
  // leads to a CA the client knows.
  settings_set("cloud", "ca_file", other.ca_file);
  start();
  ASSERT_TRUE(wait_log("volume_control: request failed for " + url() + ": ", 10000));
  // A second connection shows that polling goes on after the refusal.
  ASSERT_TRUE(rctest::wait_until([&] { return service.connections() >= 2; }, 10000));
  // The TLS handshake fails first, so no request with the vehicle id is sent.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(observed(), (std::vector<double>{0.5}));
}

TEST_F(VolumeControlTest, StopEndsTheWaitBetweenPollsAtOnce) {
  // Back to the normal 3 s interval; with the short test step, a stop that waited for the next
  // poll would go unnoticed.
  volume_control_set_step_for_tests(std::chrono::milliseconds(0));
  start();
  ASSERT_TRUE(wait_log("volume_control: volume set to 0.800", 10000));
  // The next poll is 3 s away; stop does not wait for it.
  const auto begin = std::chrono::steady_clock::now();
  volume_control_stop(vc);
  vc = nullptr;
  const auto took = std::chrono::steady_clock::now() - begin;
  // Well under the 3 s that waiting for the next poll would take.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

TEST_F(VolumeControlTest, StopCancelsARequestInFlight) {
  service.set_mode(rctest::https_server::mode::silent);
  start();
  // The request has arrived and stays unanswered, so the stop below surely meets a poll in
  // progress.
  ASSERT_TRUE(rctest::wait_until([&] { return service.requests().size() == 1; }, 10000));
  const auto begin = std::chrono::steady_clock::now();
  volume_control_stop(vc);
  vc = nullptr;
  // Well before the 5 s time-out of the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
  // A request cut off by stopping is not a failure and must not be logged as one.
  EXPECT_EQ(count("volume_control: request failed"), 0);
}

TEST_F(VolumeControlTest, AServiceThatNeverAnswersTimesOutAndPollingGoesOn) {
  service.set_mode(rctest::https_server::mode::silent);
  // Taken before the start, so connecting is included and the time cannot come out too short; the
  // 200 ms below are tolerance.
  const auto begin = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(wait_log("volume_control: request failed for " + url(), 30000));
  EXPECT_GE(std::chrono::steady_clock::now() - begin,
            std::chrono::seconds(kVolumeHttpTimeoutS) - std::chrono::milliseconds(200));
  // The same poller must recover by itself once the server answers again.
  service.set_mode(rctest::https_server::mode::answer);
  ASSERT_TRUE(wait_log("volume_control: volume set to 0.800", 30000));
}

TEST_F(VolumeControlTest, TheVehicleIdIsOnePathSegmentWhateverItHolds) {
  vc = volume_control_start("RC01/../x?y#z", sink);
  ASSERT_NE(vc, nullptr);
  ASSERT_TRUE(wait_log("volume_control: volume set to 0.800", 10000));
  // The slash becomes %2F, the question mark %3F and the hash %23, while dots stay. Unescaped, the
  // id could change the path, start a query or cut the address off.
  EXPECT_EQ(service.requests().front().target, "/api/drive/use/status/RC01%2F..%2Fx%3Fy%23z");
}

TEST_F(VolumeControlTest, AHostThatMakesNoAddressIsReportedEachPoll) {
  // The bracket of the IPv6 address is not closed, so no valid address can be built from it.
  settings_set("streaming", "api_host", "[::1");
  start();
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        // Two lines mean that the poller did not give up after the first failure.
        return count(
                   "volume_control: failed to create request for "
                   "https://[::1/api/drive/use/status/RC010100000001") >= 2;
      },
      10000));
  EXPECT_EQ(observed(), (std::vector<double>{0.5}));
}

TEST_F(VolumeControlTest, WithoutVehicleSinkOrHostNothingStarts) {
  struct Case {
    const char* vehicle;
    bool with_sink;
    const char* host;
    const char* line;
  };
  // The cases hold pointers into this string, so it has to outlive them.
  const std::string host = service.host();
  const std::vector<Case> cases = {
      {nullptr, true, host.c_str(), "[ERROR] volume_control: invalid args"},
      {"", true, host.c_str(), "[ERROR] volume_control: invalid args"},
      {kVehicle, false, host.c_str(), "[ERROR] volume_control: invalid args"},
      {kVehicle, true, "", "[WARN] volume_control: no API host set, volume not polled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    settings_set("streaming", "api_host", c.host);
    // Three cases share one line, so each is measured against the count just before it.
    const int before = count(c.line);
    EXPECT_EQ(volume_control_start(c.vehicle, c.with_sink ? sink : nullptr), nullptr);
    EXPECT_EQ(count(c.line), before + 1);
  }
  EXPECT_FALSE(thread_named("volume-control"));
  // Not even the start value of 0.5 was set, although the sink has been running since SetUp.
  EXPECT_TRUE(observed().empty());
  EXPECT_EQ(service.connections(), 0);
}

// The peer session starts the poller for the device with its speaker sink
// and stops it with the run.
class VolumeInPushRun : public PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    rtc_client_stand_in_set(std::nullopt);
    settings_set("streaming", "api_host", service.host());
  }
  void TearDown() override {
    PushTest::TearDown();
    rtc_client_stand_in_set(RtcStandInBehaviour{});
  }
  // The answer is fixed, so this handler needs no lock.
  rctest::https_server service{ca, [](const http_request&) {
                                 return http_reply{200, volume_body("0.7")};
                               }};
};

TEST_F(VolumeInPushRun, ThePollerRunsForTheDeviceWhileThePushRuns) {
  ASSERT_TRUE(start()) << log();
  // Proves the whole path from the push run through the poller to an applied volume.
  ASSERT_TRUE(wait_log("volume_control: volume set to 0.700", 20000));
  EXPECT_TRUE(logged("audio_sink: started (RTP receive removed, ALSA lock only)"));
  EXPECT_TRUE(logged("volume_control: started vehicle_id=RC010100000001 interval=3s"));
  EXPECT_EQ(service.requests().front().target, "/api/drive/use/status/RC010100000001");
  EXPECT_TRUE(thread_named("volume-control"));
  stop();
  EXPECT_FALSE(thread_named("volume-control"));
  // The sink that was started for the run has to go with it.
  EXPECT_EQ(audio_sink_instance(), nullptr);
}

}  // namespace
