// Prompts: the language fallbacks down to the system sounds, the remembered
// language, and the prompt downloads from a local HTTPS object store.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "audio/audioplay.h"
#include "platform/settings.h"
#include "tests/unit/audio/sound_bench.h"

namespace {

namespace fs = std::filesystem;
using rctest::sound_bench;

// Checks which sound file a prompt name leads to, how the language is restored from its file, and
// how prompts are fetched into the audio root. The playback tests put files in place, call the
// real function and read the player's recorded arguments. The download tests build on the same
// fixture and add a local HTTPS server that can refuse chosen paths. Language and log last from
// one row of a table to the next, so the loops reset or count them as they go.
class PromptTest : public sound_bench {};

TEST_F(PromptTest, PlaysTheBestFileOrTheSystemSound) {
  // `present` decides the outcome: a file for the language wins, then the Chinese one directly
  // under the audio root, then a system sound chosen by prompt name. Chinese has no second file to
  // try, so an EN copy does not help it.
  struct row {
    const char* lang;
    std::vector<std::string> present;  // prompt files under the audio root
    const char* name;
    std::string played;  // relative to the audio root, or a system sound path
    const char* warning;
  };
  const std::string ubuntu = "/usr/share/sounds/ubuntu/stereo/";
  const row rows[] = {
      {"zh",
       {"connectionSuccessful.mp3"},
       "connectionSuccessful.mp3",
       "connectionSuccessful.mp3",
       nullptr},
      {"EN",
       {"EN/toScanQRCode.mp3", "toScanQRCode.mp3"},
       "toScanQRCode.mp3",
       "EN/toScanQRCode.mp3",
       nullptr},
      // Only the Chinese file: it plays, without a warning.
      {"ja", {"scanSuccessful.mp3"}, "scanSuccessful.mp3", "scanSuccessful.mp3", nullptr},
      {"ko",
       {},
       "toScanQRCode.mp3",
       ubuntu + "dialog-question.ogg",
       "音频文件不存在 (ko 及中文回退路径)，准备播放系统回退音。"},
      {"zh",
       {"EN/noCameraDetected.mp3"},
       "noCameraDetected.mp3",
       ubuntu + "software-error.ogg",
       "中文音频不存在: "},
      {"es", {}, "connectionFailed.mp3", ubuntu + "dialog-error.ogg", "音频文件不存在 (es"},
      {"zh", {}, "connectionSuccessful.mp3", ubuntu + "service-login.ogg", "中文音频不存在"},
      {"EN", {}, "Speedupforoneminute.mp3", ubuntu + "dialog-information.ogg", "音频文件不存在"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.lang) + " " + r.name);
    fs::remove_all(root / kAudioRoot);
    fs::remove(tools.log);
    for (const std::string& f : r.present) put_prompt(f);
    audio_set_language(r.lang);
    // The log keeps growing over the rows, so a row without a warning is checked by comparing the
    // count before and after.
    const std::size_t warnings = count_logged("[WARN]");
    play_audio_file(r.name);
    const auto players = calls();
    ASSERT_EQ(players.size(), 1u);
    // A path starting with /usr/ is a system sound and goes to paplay with the root in front;
    // prompts go to ffplay.
    if (r.played.rfind("/usr/", 0) == 0) {
      EXPECT_EQ(argv_of("paplay").at(0).at(1), root / r.played);
    } else {
      const auto ffplay = argv_of("ffplay");
      ASSERT_EQ(ffplay.size(), 1u);
      EXPECT_EQ(ffplay[0], (std::vector<std::string>{"ffplay", "-nodisp", "-autoexit", "-loglevel",
                                                     "quiet", root / kAudioRoot + "/" + r.played}));
    }
    if (r.warning != nullptr) {
      EXPECT_TRUE(logged(r.warning));
    } else {
      EXPECT_EQ(count_logged("[WARN]"), warnings);
    }
  }
}

TEST_F(PromptTest, SystemSoundsFallFromUbuntuToFreedesktopToFfplay) {
  // paplay fails for both of its files; ffplay gets the Ubuntu sound.
  tools.answer("paplay", "", 1);
  // Just the Ubuntu file is made. The trace is paplay with the Ubuntu sound, paplay with the
  // freedesktop one, then ffplay with the Ubuntu one: three calls.
  rctest::write_file(root / "/usr/share/sounds/ubuntu/stereo/dialog-question.ogg", "");
  play_audio_file("toScanQRCode.mp3");
  const auto all = calls();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(argv_of("paplay").at(0).at(1),
            root / "/usr/share/sounds/ubuntu/stereo/dialog-question.ogg");
  EXPECT_EQ(argv_of("paplay").at(1).at(1),
            root / "/usr/share/sounds/freedesktop/stereo/dialog-question.oga");
  EXPECT_EQ(argv_of("ffplay").at(0).back(),
            root / "/usr/share/sounds/ubuntu/stereo/dialog-question.ogg");
}

TEST_F(PromptTest, TheRememberedLanguageIsLoadedWithItsFallback) {
  // Line ends are dropped and aliases resolved, so "en\r\n" gives EN and "cn\n" gives zh. Case
  // counts otherwise: "Ja" is unknown. Empty, unknown, overlong and absent content all end at zh.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"EN\n", "EN"},
      {"en\r\n", "EN"},
      {"ja", "ja"},
      {"ko\n", "ko"},
      {"es\n", "es"},
      {"cn\n", "zh"},
      {"zh\n", "zh"},
      {"", "zh"},
      {"fr\n", "zh"},
      {"Ja\n", "zh"},
      {std::string(100, 'x'), "zh"},
      {std::nullopt, "zh"},
  };
  for (const auto& [content, lang] : cases) {
    SCOPED_TRACE(content.value_or("(no file)"));
    audio_set_language("es");  // something else first
    // audio_set_language has just written "es" to this file, so it must go before the row's own
    // content, or the row without a file would load "es".
    fs::remove(root / kOfflineLangFile);
    if (content) rctest::write_file(root / kOfflineLangFile, *content);
    audio_init_offline_language();
    EXPECT_EQ(audio_get_language(), lang);
  }
  EXPECT_TRUE(logged("[WARN] 离线语言配置无效: fr，回退中文"));
}

// The object store: every prompt of every language, except those the test
// takes away.
class DownloadTest : public PromptTest {
 protected:
  void SetUp() override {
    PromptTest::SetUp();
    settings_set("cloud", "ca_file", ca.ca_file);
    settings_set("audio", "storage_host", store.host());
  }
  // The order of these members matters. The store is built from `ca`, and its handler uses `mu`
  // and `missing`, so it is declared last: built after them and destroyed before them.
  rctest::test_ca ca{root.path() + "/ca"};
  std::mutex mu;
  std::set<std::string> missing;
  rctest::https_server store{
      ca, [this](const rctest::http_request& req) {
        std::lock_guard<std::mutex> lock(mu);
        if (req.target.rfind("/car/audio/", 0) != 0 || missing.count(req.target) != 0) {
          return rctest::http_reply{404, "", "text/plain"};
        }
        // The body repeats the requested path, so a saved file shows which address it came from.
        return rctest::http_reply{200, "mp3:" + req.target, "audio/mpeg"};
      }};
};

TEST_F(DownloadTest, FetchesEveryMissingPromptOnceAndNeverAgain) {
  {
    // The block ends the lock before the download starts. The handler takes the same mutex for
    // each request and would otherwise wait for it while the download waits for the handler.
    std::lock_guard<std::mutex> lock(mu);
    missing = {"/car/audio/toScanQRCode.mp3", "/car/audio/ja/DrivingLevel7.mp3"};
  }
  download_audio_files();
  // 36 prompts in Chinese and in each of the four other languages.
  EXPECT_EQ(store.requests().size(), 5u * 36u);
  // Chinese prompts lie directly in the audio root, other languages in a directory named after
  // their code.
  EXPECT_EQ(rctest::read_file(root / kAudioRoot + "/DrivingLevel30.mp3"),
            "mp3:/car/audio/DrivingLevel30.mp3");
  EXPECT_EQ(rctest::read_file(root / kAudioRoot + "/EN/connectionSuccessful.mp3"),
            "mp3:/car/audio/EN/connectionSuccessful.mp3");
  EXPECT_EQ(rctest::read_file(root / kAudioRoot + "/es/Speedupforoneminute.mp3"),
            "mp3:/car/audio/es/Speedupforoneminute.mp3");
  // What the store did not have is not there, not even in part.
  EXPECT_FALSE(rctest::file_exists(root / kAudioRoot + "/toScanQRCode.mp3"));
  EXPECT_FALSE(rctest::file_exists(root / kAudioRoot + "/ja/DrivingLevel7.mp3"));
  EXPECT_TRUE(
      logged("[WARN] 下载失败 [zh]: https://" + store.host() + "/car/audio/toScanQRCode.mp3"));
  for (const auto& e : fs::recursive_directory_iterator(root / kAudioRoot)) {
    // A leftover .part file would mean that a failed or finished download did not clean up after
    // itself.
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }

  // The second run asks only for the two that are still missing.
  {
    std::lock_guard<std::mutex> lock(mu);
    missing.clear();
  }
  download_audio_files();
  // 5 * 36 = 180 requests from the first run plus the two refused before make 182; the third run
  // adds none.
  ASSERT_EQ(store.requests().size(), 5u * 36u + 2u);
  download_audio_files();
  EXPECT_EQ(store.requests().size(), 5u * 36u + 2u);
}

TEST_F(DownloadTest, NoStoreMeansNothingIsFetchedAndNothingWaits) {
  settings_set("audio", "storage_host", "");
  download_audio_files();
  EXPECT_EQ(store.connections(), 0);
  EXPECT_TRUE(logged("[WARN] audio.storage_host 未设置"));

  // A store that closes every connection: every file fails at once.
  settings_set("audio", "storage_host", store.host());
  store.set_mode(rctest::https_server::mode::drop);
  download_audio_files();
  EXPECT_FALSE(rctest::file_exists(root / kAudioRoot + "/connectionFailed.mp3"));
  // Six warnings for Chinese, not one for each of its 36 prompts.
  EXPECT_EQ(count_logged("[WARN] 下载失败 [zh]"), 6u);
}

}  // namespace
