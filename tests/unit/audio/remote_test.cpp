// Remote playback: links (2001) and stored driving prompts (2017) played by
// the real players, one at a time, with the browser's sound pre-empted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "audio/audioplay.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "runtime/message_routes.h"
#include "runtime/testing.h"
#include "tests/unit/audio/sound_bench.h"

namespace {

namespace fs = std::filesystem;
using rctest::sound_bench;

// Sends message bodies through the route table and then runs audioplay_pass, which plays what the
// handlers left waiting. Results are read from three places: the recorded command lines of pactl
// and the players, the published 3001 replies, and the log. Link, volume and language carry over
// from one message to the next, so the order of rows in several tables matters. Tests about
// overlap and time limits switch to the paced device and use recorded start and end times or the
// clock.
class RemoteTest : public sound_bench {
 protected:
  void SetUp() override {
    sound_bench::SetUp();
    // Starts from an empty table, so the routes found by deliver() are the ones registered on the
    // next line.
    message_routes_clear();
    audio_routes_register();
  }
  void TearDown() override {
    message_routes_clear();
    sound_bench::TearDown();
  }
  // Delivers `body` as message `type` through the route table.
  void deliver(int type, const std::string& body) {
    const auto route = message_route_find(type);
    // A failed assertion here leaves this helper but not the calling test.
    ASSERT_TRUE(route.has_value()) << type;
    // The parsed body is freed when this method returns, which is before the test runs the
    // player's pass. A handler must therefore copy whatever the pass needs later.
    cjson_ptr json = json_parse(body);
    route->handler(json.get());
  }
  // The 3001 replies so far, parsed.
  std::vector<cjson_ptr> replies_3001() const {
    // The vector owns the parsed trees. Pointers from cJSON_GetObjectItem stay valid as long as it
    // does, so keep it in a variable when looking into a reply.
    std::vector<cjson_ptr> found;
    for (const auto& m : out_messages()) {
      cjson_ptr j = json_parse(m.payload);
      const cJSON* head = cJSON_GetObjectItem(j.get(), "head");
      if (cJSON_GetObjectItem(head, "message_type")->valueint == 3001)
        found.push_back(std::move(j));
    }
    return found;
  }
  std::vector<rctest::published> out_messages() const { return out.messages(); }
  // Prints the body again as compact JSON with its fields in the order sent, which lets a test
  // compare a whole reply as one string.
  static std::string body_text(const cjson_ptr& reply) {
    return json_print(cJSON_GetObjectItem(reply.get(), "body"));
  }
  // Gives the string as a JSON literal with its quotes and escapes, so links with quotes or
  // backslashes can be pasted into a body.
  static std::string quoted(const std::string& s) {
    cjson_ptr j(cJSON_CreateString(s.c_str()));
    return json_print(j.get());
  }
};

TEST_F(RemoteTest, LinkRequestFieldRules) {
  const std::string clip = rctest::mp3_clip(1);
  struct row {
    std::string body;
    // True means that ffmpeg is started, not that it succeeds: the missing file in the last row is
    // tried and answered with status 2. The empty link gets status 2 without a player.
    bool plays;
    int reply_status;  // -1: no reply
    // With nullptr the log is not examined; it does not claim that no warning was written.
    const char* warning;
  };
  // Keep the order: the row with link 42 plays the clip remembered from the rows before it. A
  // numeric 0 is what starts playback here; the string "0", the number 3 and a missing status with
  // a key all play nothing and send no reply.
  const row rows[] = {
      {R"({"audioLink":)" + quoted(clip) + R"(,"key":"k1","status":0,"volume":0.5})", true, 1,
       nullptr},
      // No key: status 5, unless the same message also says status 0.
      {R"({"audioLink":)" + quoted(clip) + R"(,"status":0,"volume":1})", true, 1,
       "错误：无法解析音频链接"},
      {R"({"audioLink":)" + quoted(clip) + R"(,"volume":1})", false, -1, "错误：无法解析标志字段"},
      {R"({"audioLink":)" + quoted(clip) + R"(,"key":"k2","volume":1})", false, -1, nullptr},
      {R"({"audioLink":)" + quoted(clip) + R"(,"key":"k3","status":"0","volume":1})", false, -1,
       "错误：无法解析标志字段"},
      {R"({"audioLink":)" + quoted(clip) + R"(,"key":"k4","status":3,"volume":1})", false, -1,
       nullptr},
      // A link of the wrong type keeps the previous one.
      {R"({"audioLink":42,"key":"k5","status":0})", true, 1, "错误：无法解析音频链接字段"},
      {R"({"audioLink":"","key":"k6","status":0,"volume":1})", false, 2, nullptr},
      {R"({"audioLink":"/nowhere/at/all.mp3","key":"k7","status":0,"volume":1})", true, 2,
       "播放失败或中断: /nowhere/at/all.mp3 "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    // Tool calls and replies are cleared for each row, so the counts below belong to this body
    // alone.
    fs::remove(tools.log);
    out.clear();
    deliver(2001, r.body);
    audioplay_pass();
    EXPECT_EQ(calls_of("ffmpeg").size(), r.plays ? 1u : 0u);
    const auto replies = replies_3001();
    if (r.reply_status < 0) {
      EXPECT_TRUE(replies.empty());
    } else {
      ASSERT_EQ(replies.size(), 1u);
      const cJSON* body = cJSON_GetObjectItem(replies[0].get(), "body");
      EXPECT_EQ(cJSON_GetObjectItem(body, "status")->valueint, r.reply_status);
      EXPECT_STREQ(cJSON_GetObjectItem(body, "type")->valuestring, "audio");
    }
    if (r.warning != nullptr) {
      EXPECT_TRUE(logged(r.warning)) << r.warning;
    }
    // Nothing is retried on the next pass.
    fs::remove(tools.log);
    // The first pass must use up the request, whether it succeeded or failed; otherwise the same
    // link would play again on each later pass.
    audioplay_pass();
    EXPECT_TRUE(calls_of("ffmpeg").empty());
  }
}

TEST_F(RemoteTest, APlayedLinkGoesStraightToTheCardAndIsAnswered) {
  const std::string clip = rctest::mp3_clip(1);
  deliver(2001, R"({"audioLink":)" + quoted(clip) + R"(,"key":"abc","status":0,"volume":1.25})");
  audioplay_pass();
  const auto pactl = argv_of("pactl");
  // Suspend and resume come as a pair around a direct playback, so the default sink is not left
  // suspended.
  ASSERT_EQ(pactl.size(), 2u);
  EXPECT_EQ(pactl[0], (std::vector<std::string>{"pactl", "suspend-sink", "@DEFAULT_SINK@", "1"}));
  EXPECT_EQ(pactl[1], (std::vector<std::string>{"pactl", "suspend-sink", "@DEFAULT_SINK@", "0"}));
  const auto ffmpeg = argv_of("ffmpeg");
  ASSERT_EQ(ffmpeg.size(), 1u);
  // The link is one argument after -i, and the volume is written with three decimals: 1.25 becomes
  // volume=1.250.
  EXPECT_EQ(ffmpeg[0],
            (std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning",
                                      "-i", clip, "-af", "volume=1.250", "-f", "alsa", "null"}));
  const auto replies = replies_3001();
  ASSERT_EQ(replies.size(), 1u);
  // The reply returns link, key and volume as they were requested and differs in status, which is
  // now 1 for played.
  EXPECT_EQ(body_text(replies[0]), R"({"type":"audio","audioLink":)" + quoted(clip) +
                                       R"(,"key":"abc","status":1,"volume":1.25})");
  EXPECT_EQ(out_messages().at(0).qos, 0);
}

TEST_F(RemoteTest, WithoutTheSuspendItPlaysThroughTheSoundServer) {
  // Exit code 1 makes the suspend fail. The card is then not free for direct use, and the player
  // must be ffplay, not ffmpeg.
  tools.answer("pactl", "", 1);
  const std::string clip = rctest::mp3_clip(1);
  deliver(2001, R"({"audioLink":)" + quoted(clip) + R"(,"key":"k","status":0,"volume":0.3})");
  audioplay_pass();
  EXPECT_TRUE(logged("[WARN] 暂停浏览器音频输出失败 exit=1"));
  EXPECT_TRUE(calls_of("ffmpeg").empty());
  const auto ffplay = argv_of("ffplay");
  ASSERT_EQ(ffplay.size(), 1u);
  // The "--" ends the options, so ffplay takes what follows as its input even if it begins with a
  // dash.
  EXPECT_EQ(ffplay[0], (std::vector<std::string>{"ffplay", "-nodisp", "-autoexit", "-loglevel",
                                                 "warning", "-af", "volume=0.300", "--", clip}));
  // Not suspended, so not resumed.
  EXPECT_EQ(calls_of("pactl").size(), 1u);
  // The fallback still owes the sender a single reply, with the same status 1 as the direct path.
  ASSERT_EQ(replies_3001().size(), 1u);
  EXPECT_NE(body_text(replies_3001()[0]).find(R"("status":1)"), std::string::npos);
}

TEST_F(RemoteTest, VolumeIsKeptWithinZeroToTwo) {
  const std::string clip = rctest::mp3_clip(1);
  // Numbers are clamped: 3 gives 2.000 and -1 gives 0.000, and 1e999, too large for a double, ends
  // at the upper limit. The 0.75 row must stay directly before the two non-numbers, which show
  // that its value is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"3", "volume=2.000"},       {"-1", "volume=0.000"},    {"1e308", "volume=2.000"},
      {"-1e308", "volume=0.000"},  {"1e999", "volume=2.000"}, {"0.75", "volume=0.750"},
      {"\"NaN\"", "volume=0.750"},  // not a number: the previous volume stays
      {"null", "volume=0.750"},
  };
  for (const auto& [volume, expected] : cases) {
    SCOPED_TRACE(volume);
    fs::remove(tools.log);
    // The volume is pasted in as raw JSON, so a row brings its own quotes if it means a string.
    deliver(2001, R"({"audioLink":)" + quoted(clip) + R"(,"key":"v","status":0,"volume":)" +
                      volume + "}");
    audioplay_pass();
    const auto ffmpeg = argv_of("ffmpeg");
    ASSERT_EQ(ffmpeg.size(), 1u);
    // Index 8 is the value after -af; a new option placed before it in the ffmpeg command shifts
    // this position.
    EXPECT_EQ(ffmpeg[0].at(8), expected);
  }
  EXPECT_TRUE(logged("[WARN] 错误：无法解析声量字段"));
}

TEST_F(RemoteTest, HostileLinksAreOneArgumentThatNoShellReads) {
  // A shell that expanded one of the links would create this file, so its absence at the end
  // covers all eight deliveries.
  const std::string marker = root / "/pwned";
  // The links cover quotes, both forms of command substitution, an attempt to close a quoted
  // string, a text that looks like an option, and one far over the length limit.
  const std::string links[] = {
      "http://127.0.0.1:1/it's \"quoted\" $(touch " + marker + ") `touch " + marker + "`.mp3",
      "'; touch " + marker + "; echo '",
      "-version",
      std::string(10000, 'a') + "$(touch " + marker + ")",
  };
  // Runs the links down both paths: 0 lets the suspend succeed and leads to ffmpeg, 1 makes it
  // fail and leads to ffplay.
  for (int suspend_rc : {0, 1}) {
    tools.answer("pactl", "", suspend_rc);
    for (const std::string& link : links) {
      SCOPED_TRACE(link.substr(0, 60) + " suspend " + std::to_string(suspend_rc));
      fs::remove(tools.log);
      out.clear();
      deliver(2001, R"({"audioLink":)" + quoted(link) + R"(,"key":"h","status":0,"volume":1})");
      audioplay_pass();
      // Links are cut to 511 bytes. The first three are meant to arrive whole, while the long one
      // arrives as 511 letters "a" without its tail.
      const std::string expected = link.substr(0, 511);
      const auto players = suspend_rc == 0 ? argv_of("ffmpeg") : argv_of("ffplay");
      ASSERT_EQ(players.size(), 1u);
      if (suspend_rc == 0) {
        // Index 6 is the argument after -i, which ffmpeg takes as the input name, so "-version" is
        // not read as an option there.
        EXPECT_EQ(players[0].at(6), expected);
      } else {
        EXPECT_EQ(players[0].back(), expected);
        EXPECT_EQ(players[0].at(players[0].size() - 2), "--");
      }
      ASSERT_EQ(replies_3001().size(), 1u);
      // (ffplay ends with 0 even when it could not open its input, so only
      // the direct path can tell the failure.)
      if (suspend_rc == 0) {
        EXPECT_NE(body_text(replies_3001()[0]).find(R"("status":2)"), std::string::npos);
      }
    }
  }
  EXPECT_FALSE(rctest::file_exists(marker));
}

TEST_F(RemoteTest, WrongTypesAndHugeTextsNeverCrash) {
  // None of these has a numeric status of 0 or a usable 2017 request, so nothing may be queued.
  // The huge numbers check the conversion to int, and the long key checks that text is bounded
  // when it is stored.
  const std::string bodies[] = {
      "[]",
      "{}",
      "\"text\"",
      "null",
      R"({"audioLink":[1,2],"key":{},"status":[],"volume":{}})",
      R"({"audioLink":null,"key":null,"status":null,"volume":null})",
      R"({"status":1e308,"key":"x"})",
      R"({"status":-1e308,"key":"x"})",
      R"({"key":")" + std::string(100000, 'k') + R"(","status":7})",
  };
  for (const std::string& b : bodies) {
    SCOPED_TRACE(b.substr(0, 60));
    fs::remove(tools.log);
    deliver(2001, b);
    // The same body goes to all three handlers, since each has to cope with fields of the wrong
    // type by itself.
    deliver(2017, b);
    deliver(2027, b);
    audioplay_pass();
    EXPECT_TRUE(calls_of("ffmpeg").empty());
    EXPECT_TRUE(calls_of("gst-launch-1.0").empty());
  }
  // A null body too.
  message_route_find(2001)->handler(nullptr);
  // Calls the handler directly because deliver() takes text to parse, and a null pointer is the
  // case wanted here.
  message_route_find(2017)->handler(nullptr);
  message_route_find(2027)->handler(nullptr);
  EXPECT_TRUE(logged("[WARN] 2017 body 无效"));
}

TEST_F(RemoteTest, DrivingPromptRules) {
  // Level 7 exists in two places and the rest just in the audio root. That difference shows
  // whether a row took the current language's own file or fell back to the Chinese one.
  put_prompt("DrivingLevel1.mp3");
  put_prompt("DrivingLevel7.mp3");
  put_prompt("DrivingLevel30.mp3");
  put_prompt("Speedupforoneminute.mp3");
  put_prompt("ko/DrivingLevel7.mp3");
  const std::string base = root / kAudioRoot;
  struct row {
    std::string body;
    std::string queued;  // relative to the audio root; "" = nothing
    const char* warning;
  };
  // Levels may be numbers or digit strings, and both ends of 1 to 30 are tried with a neighbour
  // outside. "seven" reads as 0, oversized numbers stop at 2147483647, and an array counts as
  // missing. For level 1 a language of "default" or of the wrong type still reaches the root file,
  // while "fr" names ko in its warning and queues nothing, because ko has no level 1 of its own.
  const row rows[] = {
      {R"({"status":"drivinglevel","level":0})", "", "2017 drivinglevel level 无效: 0 (1-30)"},
      {R"({"status":"drivinglevel","level":"0"})", "", "2017 drivinglevel level 无效: 0 (1-30)"},
      {R"({"status":"drivinglevel","level":1})", "/DrivingLevel1.mp3", nullptr},
      {R"({"status":"drivinglevel","level":"1"})", "/DrivingLevel1.mp3", nullptr},
      {R"({"status":"drivinglevel","level":30})", "/DrivingLevel30.mp3", nullptr},
      {R"({"status":"drivinglevel","level":"30"})", "/DrivingLevel30.mp3", nullptr},
      {R"({"status":"drivinglevel","level":31})", "", "2017 drivinglevel level 无效: 31 (1-30)"},
      {R"({"status":"drivinglevel","level":"31"})", "", "2017 drivinglevel level 无效: 31 (1-30)"},
      // The current language (ko) has level 7 of its own.
      {R"({"status":"drivinglevel","level":7})", "/ko/DrivingLevel7.mp3", nullptr},
      {R"({"status":"drivinglevel","level":"7"})", "/ko/DrivingLevel7.mp3", nullptr},
      {R"({"status":"drivinglevel","level":1e308})", "", "level 无效: 2147483647 (1-30)"},
      {R"({"status":"drivinglevel","level":"99999999999999999999"})", "", "level 无效: 2147483647"},
      {R"({"status":"drivinglevel","level":"seven"})", "", "level 无效: 0 (1-30)"},
      {R"({"status":"drivinglevel"})", "", "2017 drivinglevel 缺少 level"},
      {R"({"status":"drivinglevel","level":[7]})", "", "2017 drivinglevel 缺少 level"},
      {R"({"status":"speed"})", "/Speedupforoneminute.mp3", nullptr},
      {R"({"status":"turbo"})", "", "2017 未知 status: turbo"},
      {R"({"status":5})", "", "2017 缺少 status"},
      // Languages: explicit ones have no Chinese fallback.
      {R"({"status":"speed","language":"EN"})", "", "2017 本地音频不存在: Speedupforoneminute.mp3"},
      {R"({"status":"speed","language":"cn"})", "/Speedupforoneminute.mp3", nullptr},
      {R"({"status":"drivinglevel","level":7,"language":"DEFAULT"})", "/ko/DrivingLevel7.mp3",
       nullptr},
      {R"({"status":"drivinglevel","level":1,"language":"default"})", "/DrivingLevel1.mp3",
       nullptr},
      {R"({"status":"drivinglevel","level":1,"language":7})", "/DrivingLevel1.mp3", nullptr},
      {R"({"status":"drivinglevel","level":1,"language":"fr"})", "",
       "2017 未知 language: fr，使用当前语言: ko"},
  };
  // Set once for the whole table: a language inside a message applies to that message and leaves
  // this one as it is, so the rows after "EN" still find the ko file.
  audio_set_language("ko");
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    fs::remove(tools.log);
    deliver(2017, r.body);
    if (r.warning != nullptr) {
      EXPECT_TRUE(logged(r.warning)) << r.warning;
    }
    // Run for refused rows too, which proves that nothing was left waiting, including the prompt
    // of the row before.
    audioplay_pass();
    const auto gst = argv_of("gst-launch-1.0");
    if (r.queued.empty()) {
      EXPECT_TRUE(gst.empty());
    } else {
      EXPECT_TRUE(logged("[INFO] 2017 已排队本地音频: " + base + r.queued));
      ASSERT_EQ(gst.size(), 1u);
      // Pipeline elements and "!" are separate arguments, as no shell splits the line. The path
      // belongs to the location= argument, and a prompt plays at volume 1.000.
      const std::vector<std::string> expected = {"gst-launch-1.0",
                                                 "-q",
                                                 "filesrc",
                                                 "location=" + base + r.queued,
                                                 "!",
                                                 "mpegaudioparse",
                                                 "!",
                                                 "mpg123audiodec",
                                                 "!",
                                                 "audioconvert",
                                                 "!",
                                                 "volume",
                                                 "volume=1.000",
                                                 "!",
                                                 "audioresample",
                                                 "!",
                                                 "audio/x-raw,channels=2",
                                                 "!",
                                                 "alsasink",
                                                 "device=null",
                                                 "sync=true"};
      EXPECT_EQ(gst[0], expected);
      EXPECT_FALSE(logged("本地音频播放失败"));
    }
  }
}

TEST_F(RemoteTest, OnlyTheLastWaitingPromptPlays) {
  put_prompt("DrivingLevel3.mp3");
  put_prompt("DrivingLevel4.mp3");
  deliver(2017, R"({"status":"drivinglevel","level":3})");
  // There is room for one waiting prompt, so level 4 replaces level 3 and does not queue behind
  // it.
  deliver(2017, R"({"status":"drivinglevel","level":"4"})");
  audioplay_pass();
  // A second pass shows that level 3 was dropped and not merely put off.
  audioplay_pass();
  const auto gst = argv_of("gst-launch-1.0");
  ASSERT_EQ(gst.size(), 1u);
  // The / binds tighter than +, so the root path is joined first and the prefix and file name are
  // added to it.
  EXPECT_EQ(gst[0].at(3), "location=" + root / kAudioRoot + "/DrivingLevel4.mp3");
}

// With the paced device every clip takes as long as it lasts, so players that
// overlapped would show it.
TEST_F(RemoteTest, AnnouncementPromptAndPromptsNeverShareTheCard) {
  use_device("paced");
  const std::string clip = rctest::mp3_clip(2);
  put_prompt("DrivingLevel5.mp3", 2);
  put_prompt("connectionSuccessful.mp3", 2);
  // All at once: the connection prompt from one thread, a link and a driving
  // prompt on the player's pass in another.
  deliver(2001, R"({"audioLink":)" + quoted(clip) + R"(,"key":"lock","status":0,"volume":1})");
  deliver(2017, R"({"status":"drivinglevel","level":5})");
  // This prompt is played straight from its own thread, without waiting for a pass, so it competes
  // with the other two for the card.
  std::thread prompt([] { play_audio_file("connectionSuccessful.mp3"); });
  std::thread player([] { audioplay_pass(); });
  prompt.join();
  player.join();
  ASSERT_EQ(player_runs().size(), 3u);
  auto runs = player_runs();
  // Which thread gets the card first is not fixed. Sorting by start time lets the check compare
  // neighbours whatever the order was.
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.start_ns < b.start_ns; });
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].tool);
    // Each really played its two seconds...
    EXPECT_GE(runs[i].end_ns - runs[i].start_ns, 1'500'000'000);
    // ...and the next one started after it ended.
    if (i + 1 < runs.size()) {
      EXPECT_GE(runs[i + 1].start_ns, runs[i].end_ns);
    }
  }
  // Three sounds were played but one reply is due, since prompts are not answered with a 3001.
  EXPECT_EQ(replies_3001().size(), 1u);
}

// A message that asks for nothing (no "status") while a link plays leaves
// that request alone: it is played and answered once.
TEST_F(RemoteTest, AMessageWithoutStatusDuringPlaybackStartsNothing) {
  use_device("paced");
  const std::string clip = rctest::mp3_clip(2);
  const std::string link = R"({"audioLink":)" + quoted(clip) + R"(,"key":"once")";
  deliver(2001, link + R"(,"status":0,"volume":1})");
  std::thread player([] { audioplay_pass(); });
  // Waits until the player has really been started, so that the second message arrives during
  // playback and not before it.
  ASSERT_TRUE(rctest::wait_until([&] { return !player_runs().empty(); }, 10000));
  // Same link and key, but no status. It must neither queue the link again nor disturb the request
  // being played.
  deliver(2001, link + R"(,"volume":1})");
  player.join();
  // Two more passes give a wrongly queued repeat the chance to show up as a second run or a second
  // reply.
  audioplay_pass();
  audioplay_pass();
  EXPECT_EQ(player_runs().size(), 1u);
  const auto replies = replies_3001();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(body_text(replies[0]).find(R"("status":1)"), std::string::npos);
}

TEST_F(RemoteTest, ALongClipIsCutAtTwentySeconds) {
  use_device("paced");
  const std::string clip = rctest::mp3_clip(25);
  deliver(2001, R"({"audioLink":)" + quoted(clip) + R"(,"key":"long","status":0,"volume":1})");
  const auto t0 = std::chrono::steady_clock::now();
  audioplay_pass();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The clip lasts 25 seconds and the limit is 20. The lower bound shows that playback was not cut
  // early; the upper one lies below the clip's length, so letting it run out fails, yet leaves a
  // few seconds for stopping the player.
  EXPECT_GE(took, 19.5);
  EXPECT_LT(took, 24.0);
  EXPECT_TRUE(logged("[WARN] 网络播报超过 20 秒，已强制停止并释放声卡: " + clip));
  EXPECT_EQ(count_logged("[ERROR] 播放失败"), 1u);
  const auto replies = replies_3001();
  ASSERT_EQ(replies.size(), 1u);
  // A clip stopped by the limit is reported as failed, although most of it was heard.
  EXPECT_NE(body_text(replies[0]).find(R"("status":2)"), std::string::npos);
  // The sink is resumed and the card free again.
  EXPECT_EQ(calls_of("pactl").size(), 2u);
}

}  // namespace
