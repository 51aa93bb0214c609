// Text-to-speech: message 2027, the speech service on a local HTTPS server
// with a test CA, and the spoken file played by the real player.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "audio/audioplay.h"
#include "audio/audiotts_play.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "tests/unit/audio/sound_bench.h"

namespace {

namespace fs = std::filesystem;
using rctest::http_reply;
using rctest::http_request;

// These two values go into the settings, are expected in the request, and are searched for in the
// log, so they should be strings that could not turn up there by chance.
constexpr const char* kAppId = "1234567890";
constexpr const char* kToken = "0123456789abcdefFEDCBA9876543210";

// GLib allocates the encoded text, so it is copied into a string and then released with g_free. A
// file that cannot be read counts as no bytes and gives an empty result.
std::string base64_of_file(const std::string& path) {
  const std::string bytes = rctest::read_file(path).value_or("");
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

// Runs the whole speech path against a local server. A test picks the next reply with answer,
// sends a message with speak, then checks the server's requests, the outbox, the player calls and
// the log. The mutex guards the reply and the list of problems, which the test and the server's
// handler share.
class TtsTest : public rctest::sound_bench {
 protected:
  void SetUp() override {
    // The base SetUp comes first because it resets all settings; values written before it would be
    // lost.
    sound_bench::SetUp();
    settings_set("cloud", "ca_file", ca.ca_file);
    settings_set("audio", "tts_host", service.host());
    settings_set("audio", "tts_appid", kAppId);
    settings_set("audio", "tts_token", kToken);
    answer_speech();
  }
  // The reply stays in place until it is replaced, so several requests in a row get the same one.
  void answer(http_reply reply) {
    std::lock_guard<std::mutex> lock(mu);
    next = std::move(reply);
  }
  void answer_speech() {
    // The data is a real one-second MP3, because the real player has to be able to play what gets
    // stored.
    answer({200, R"({"code":3000,"message":"Success","data":")" +
                     base64_of_file(rctest::mp3_clip(1)) + R"("})"});
  }
  // Accepts 2027 with `text` and runs the player's pass.
  void speak(const std::string& text, const std::string& volume = "1") {
    // The volume is pasted in as raw JSON, so it must be a valid number: "1.5" becomes
    // "volume":1.5. The text is added through cJSON instead, which escapes quotes and other
    // special characters.
    cjson_ptr body = json_parse(R"({"type":"tts_audio","status":1,"volume":)" + volume + "}");
    cJSON_AddStringToObject(body.get(), "date", text.c_str());
    // A failed assertion here leaves only speak, and the calling test carries on with its own
    // checks.
    ASSERT_EQ(mqtt_audio_tts(body.get()), 0);
    audioplay_pass();
  }
  // Takes every captured message without filtering by type, so an unexpected extra message also
  // shows up in the counts.
  std::vector<std::string> replies_3020() const {
    std::vector<std::string> out_bodies;
    for (const auto& m : out.messages()) out_bodies.push_back(m.payload);
    return out_bodies;
  }

  // Declaration order matters from here on. The server is built from the CA, and its handler uses
  // the mutex, the reply and the problem list, so all of these must be constructed before it and
  // destroyed after it.
  rctest::test_ca ca{root.path() + "/ca"};
  std::mutex mu;
  http_reply next;
  std::vector<std::string> problems;  // what the service found wrong
  rctest::https_server service{
      ca, [this](const http_request& req) {
        std::lock_guard<std::mutex> lock(mu);
        // Mismatches are collected and not answered with an error, so the client still gets the
        // chosen reply and the test can report what was wrong.
        if (req.method != "POST" || req.target != "/api/v1/tts") problems.push_back("target");
        // The expected value is "Bearer;" with the token right after it: a semicolon and no space.
        if (req.headers.count("authorization") == 0 ||
            req.headers.at("authorization") != std::string("Bearer;") + kToken) {
          problems.push_back("authorization");
        }
        if (req.headers.count("content-type") == 0 ||
            req.headers.at("content-type") != "application/json") {
          problems.push_back("content-type");
        }
        return next;
      }};
};

TEST_F(TtsTest, TheRequestCarriesTheCredentialsAndTheTextInTheServiceOrder) {
  speak("你好，小车", "1.5");
  ASSERT_EQ(service.requests().size(), 1u);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(problems.empty()) << problems.front();
  const std::string body = service.requests()[0].body;
  cjson_ptr json = json_parse(body);
  ASSERT_TRUE(json) << body;
  // Objects and keys in order, values as the service wants them.
  std::vector<std::string> keys;
  // Following child and next gives the keys in the order they were sent, which a lookup by name
  // would hide. Inner keys get two leading spaces, so a key that moved to another object also
  // fails the comparison.
  for (const cJSON* o = json->child; o != nullptr; o = o->next) {
    keys.push_back(o->string);
    for (const cJSON* k = o->child; k != nullptr; k = k->next)
      keys.push_back(std::string("  ") + k->string);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"app",
                                            "  appid",
                                            "  token",
                                            "  cluster",
                                            "user",
                                            "  uid",
                                            "audio",
                                            "  voice_type",
                                            "  encoding",
                                            "  speed_ratio",
                                            "  rate",
                                            "  loudness_ratio",
                                            "  enable_emotion",
                                            "  emotion",
                                            "  emotion_scale",
                                            "request",
                                            "  reqid",
                                            "  text",
                                            "  operation",
                                            "  extra_param"}));
  const std::string uid =
      cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "user"), "uid")->valuestring;
  EXPECT_EQ(uid.size(), 10u);
  // npos means that no character outside the set was found, so all ten are digits.
  EXPECT_EQ(uid.find_first_not_of("0123456789"), std::string::npos);
  const cJSON* request = cJSON_GetObjectItem(json.get(), "request");
  const std::string reqid = cJSON_GetObjectItem(request, "reqid")->valuestring;
  EXPECT_EQ(reqid.size(), 32u);
  EXPECT_EQ(reqid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id is sent without dashes. The version digit follows groups of eight and four digits,
  // which puts it at index 12.
  EXPECT_EQ(reqid[12], '4');  // a random (version 4) UUID
  EXPECT_STREQ(cJSON_GetObjectItem(request, "text")->valuestring, "你好，小车");
  EXPECT_STREQ(cJSON_GetObjectItem(request, "extra_param")->valuestring,
               R"({"disable_markdown_filter":true})");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "app"), "appid")->valuestring,
               kAppId);
  // The raw text is searched because parsing would hide how numbers are written: 1 and 1.0 give
  // the same value.
  EXPECT_NE(
      body.find(
          R"("audio":{"voice_type":"zh_female_linjianvhai_moon_bigtts","encoding":"mp3","speed_ratio":1,"rate":16000,"loudness_ratio":1,"enable_emotion":true,"emotion":"gentle","emotion_scale":4})"),
      std::string::npos)
      << body;

  // The speech was stored and played at the asked volume.
  EXPECT_EQ(rctest::read_file(root / kTtsSpeechFile), rctest::read_file(rctest::mp3_clip(1)));
  // Index 0 is the tool's name, so 3 and 12 are the third and twelfth arguments. Inserting an
  // argument earlier in the player's command line shifts both.
  const auto gst = argv_of("gst-launch-1.0");
  ASSERT_EQ(gst.size(), 1u);
  // The slash binds tighter than the plus, so the root and the file name are joined before
  // "location=" is put in front.
  EXPECT_EQ(gst[0].at(3), "location=" + root / kTtsSpeechFile);
  EXPECT_EQ(gst[0].at(12), "volume=1.500");
  EXPECT_TRUE(logged("[INFO] TTS 播报完成, volume: 1.5"));
  // 3020 went out at once with the received status.
  ASSERT_EQ(replies_3020().size(), 1u);
  EXPECT_EQ(replies_3020()[0],
            R"({"body":{"type":"tts_audio","status":1},"head":{"message_type":3020}})");

  // Each request has its own ids.
  speak("again");
  ASSERT_EQ(service.requests().size(), 2u);
  cjson_ptr second = json_parse(service.requests()[1].body);
  EXPECT_STRNE(
      cJSON_GetObjectItem(cJSON_GetObjectItem(second.get(), "request"), "reqid")->valuestring,
      reqid.c_str());

  // The credentials never reach the log.
  EXPECT_EQ(log_text().find(kToken), std::string::npos);
  // By now the log covers two complete requests, so both have been checked for leaks.
  EXPECT_EQ(log_text().find(kAppId), std::string::npos);
}

TEST_F(TtsTest, ServiceFailuresAreLoggedAndTheNextRequestGoesOut) {
  struct row {
    http_reply reply;
    bool down;
    const char* error;
  };
  // Each row is one way to fail, from a refusal by the service down to a lost connection. Absent
  // fields have fixed substitutes in the log: a missing message reads "No message" and a missing
  // code reads -1. Code 3000 alone is not enough, since the audio must also be present and
  // decodable.
  const row rows[] = {
      {{200, R"({"code":3050,"message":"quota exceeded"})"},
       false,
       "[ERROR] Request failed! Code: 3050, Message: quota exceeded"},
      {{200, R"({"code":3000})"}, false, "[ERROR] Request failed! Code: 3000, Message: No message"},
      {{200, R"({"message":"Success"})"},
       false,
       "[ERROR] Request failed! Code: -1, Message: Success"},
      {{200, "<html>busy</html>", "text/html"}, false, "[ERROR] Parse response JSON failed: "},
      {{200, ""}, false, "[ERROR] Empty response from server"},
      {{200, R"({"code":3000,"message":"Success","data":""})"},
       false,
       "[ERROR] Response missing audio data (data field is empty)"},
      {{200, R"({"code":3000,"message":"Success","data":"***"})"},
       false,
       "[ERROR] Base64 decode audio failed"},
      {{}, true, "[ERROR] curl_easy_perform failed: "},
  };
  // The server's request list grows across rows, so the expected total is carried along: 1 after
  // the first row, 7 after the seventh. The dropped connection in the last row is left out of the
  // count.
  std::size_t asked = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.error);
    // Clearing the call log and the speech file makes the checks below speak for this row alone.
    fs::remove(tools.log);
    fs::remove(root / kTtsSpeechFile);
    answer(r.reply);
    service.set_mode(r.down ? rctest::https_server::mode::drop
                            : rctest::https_server::mode::answer);
    speak("hello");
    if (!r.down) {
      EXPECT_EQ(service.requests().size(), ++asked);
    }
    EXPECT_TRUE(logged(r.error));
    EXPECT_TRUE(logged("[ERROR] audio_tts fail"));
    EXPECT_TRUE(calls_of("gst-launch-1.0").empty());
    EXPECT_FALSE(rctest::file_exists(root / kTtsSpeechFile));
    // Spoken once: a second pass does not ask again.
    audioplay_pass();
    if (!r.down) {
      EXPECT_EQ(service.requests().size(), asked);
    }
  }
  // After all that, a good answer is spoken as usual.
  service.set_mode(rctest::https_server::mode::answer);
  answer_speech();
  speak("works");
  // The call log was last cleared in the final failing row, which played nothing, so the single
  // call belongs to this text.
  EXPECT_EQ(calls_of("gst-launch-1.0").size(), 1u);
  EXPECT_EQ(log_text().find(kToken), std::string::npos);
}

// Sends each body straight to mqtt_audio_tts and not through speak, because some must be refused.
// The reply is checked before the player's pass and the service request after it, which shows that
// the 3020 does not wait for the speech.
TEST_F(TtsTest, MessageRules) {
  struct row {
    std::string body;
    int result;
    const char* reply;  // nullptr: no 3020
    bool spoken;
  };
  // Being answered and being spoken are separate results: status 0 is accepted and answered but
  // not spoken, while status 2 is both. A missing or wrongly typed field, such as a number for
  // date or a string for status, gives result 1 and no reply.
  const row rows[] = {
      {R"({"type":"tts_audio","date":"hi","status":0,"volume":1})", 0,
       R"({"type":"tts_audio","status":0})", false},
      {R"({"type":"tts_audio","date":"hi","status":2,"volume":1})", 0,
       R"({"type":"tts_audio","status":2})", true},
      {R"({"type":"audio","date":"hi","status":1,"volume":1})", 1, nullptr, false},
      {R"({"type":"tts_audio","status":1,"volume":1})", 1, nullptr, false},
      {R"({"type":"tts_audio","date":5,"status":1,"volume":1})", 1, nullptr, false},
      {R"({"type":"tts_audio","date":"hi","volume":1})", 1, nullptr, false},
      {R"({"type":"tts_audio","date":"hi","status":1})", 1, nullptr, false},
      {R"({"type":"tts_audio","date":"hi","status":"1","volume":1})", 1, nullptr, false},
      {R"({"type":"tts_audio","date":"hi","status":1,"volume":1e308})", 0,
       R"({"type":"tts_audio","status":1})", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    out.clear();
    fs::remove(tools.log);
    // Only the growth in requests is compared, because the server keeps those of earlier rows.
    const std::size_t asked = service.requests().size();
    cjson_ptr body = json_parse(r.body);
    EXPECT_EQ(mqtt_audio_tts(body.get()), r.result);
    const auto replies = replies_3020();
    if (r.reply == nullptr) {
      EXPECT_TRUE(replies.empty());
    } else {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0],
                std::string(R"({"body":)") + r.reply + R"(,"head":{"message_type":3020}})");
    }
    audioplay_pass();
    EXPECT_EQ(service.requests().size(), asked + (r.spoken ? 1 : 0));
  }
  EXPECT_TRUE(logged("[ERROR] type is tts_audio error"));
  // Volume 1e308 played at 2.
  EXPECT_EQ(argv_of("gst-launch-1.0").at(0).at(12), "volume=2.000");
}

TEST_F(TtsTest, HugeTextsAreCutOnACharacterBoundary) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "好";  // three bytes each
  speak(text);
  ASSERT_EQ(service.requests().size(), 1u);
  cjson_ptr json = json_parse(service.requests()[0].body);
  const std::string sent =
      cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "request"), "text")->valuestring;
  // The input is 60000 bytes and the part sent is 255, which is 85 whole characters of three
  // bytes. Comparing with the start of the input shows that nothing was altered or split.
  EXPECT_EQ(sent.size(), 255u);
  EXPECT_EQ(sent, text.substr(0, 255));
}

TEST_F(TtsTest, NoHostOrNoBrokerMeansNothingHappens) {
  settings_set("audio", "tts_host", "");
  speak("hello");
  // Connections are counted and not requests, so even a connection that sent nothing would fail
  // the test.
  EXPECT_EQ(service.connections(), 0);
  EXPECT_TRUE(logged("[WARN] audio.tts_host 未设置"));

  // A reply that no broker took: refused, and nothing waits.
  settings_set("audio", "tts_host", service.host());
  {
    // The block limits this capture to the one message and ends it before the pass below.
    rctest::outbox_capture nobody(0);
    cjson_ptr body = json_parse(R"({"type":"tts_audio","date":"x","status":1,"volume":1})");
    EXPECT_EQ(mqtt_audio_tts(body.get()), 1);
  }
  EXPECT_TRUE(logged("[ERROR] statis error"));
  audioplay_pass();
  // The host is set again by now, so a text left waiting by the refused message would have caused
  // a connection in this pass.
  EXPECT_EQ(service.connections(), 0);
}

}  // namespace
