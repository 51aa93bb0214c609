// The prompt language and the file that remembers it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "audio/audioplay.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "tests/support/agent_log.h"
#include "tests/support/test_support.h"

namespace {

// Switches the prompt language by code and by region, and checks three results: the language in
// memory, the file that stores it, and the log. The fixture gives each test a fresh root directory
// and its own log start and stop. The language itself outlives a test, so it is put back to
// Chinese at the end. The last two tests make the file impossible to save and expect the switch to
// hold all the same.
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_reset();
    // Must follow the reset and precede the first language change, so that the file is written
    // where remembered() looks for it.
    settings_set("paths", "root", root.path());
    ASSERT_EQ(mylog_init(), 0);
  }
  void TearDown() override {
    // Comes before the settings reset because this call writes the language file too, and the root
    // must still point at the temporary directory.
    audio_set_language("zh");
    mylog_shutdown();
    settings_reset();
  }
  std::optional<std::string> remembered() const {
    return rctest::read_file(root / kOfflineLangFile);
  }
  bool logged(const std::string& text) const {
    return rctest::agent_log_text().find(text) != std::string::npos;
  }
  rctest::temp_root root;
};

TEST_F(LanguageTest, AcceptedCodesAreSetAndRemembered) {
  // Matching is by listed spelling: "EN" and "en" both give "EN", and "cn" is stored as "zh", so
  // the file holds the resulting language and not the code passed in.
  const std::pair<const char*, const char*> cases[] = {
      {"EN", "EN"}, {"en", "EN"}, {"ja", "ja"}, {"ko", "ko"},
      {"es", "es"}, {"cn", "zh"}, {"zh", "zh"},
  };
  for (const auto& [code, lang] : cases) {
    SCOPED_TRACE(code);
    // Also removes the previous row's file, so the content read below was written by this row.
    std::filesystem::remove_all(root / kAudioRoot);  // the directory is made when missing
    audio_set_language(code);
    EXPECT_EQ(audio_get_language(), lang);
    EXPECT_EQ(remembered(), std::string(lang) + "\n");
  }
  EXPECT_TRUE(logged("[INFO] 离线音频语言已切换为: 中文"));
}

TEST_F(LanguageTest, OtherCodesChangeNothing) {
  // Starts from a language other than Chinese, so that a silent fall back to "zh" would show.
  audio_set_language("ko");
  const auto before = remembered();
  // "ZH" and "EN " are refused because case and trailing blanks count here; empty and null must be
  // harmless.
  for (const char* code : {"de", "ZH", "EN ", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(code ? code : "(null)");
    audio_set_language(code);
    EXPECT_EQ(audio_get_language(), "ko");
    EXPECT_EQ(remembered(), before);
  }
  EXPECT_TRUE(logged("[WARN] 未知语言代码: de，保持当前语言: ko"));
}

// The cloud's region codes: Chinese unless the code names English.
TEST_F(LanguageTest, RegionCodesChooseThePromptLanguage) {
  struct region_case {
    const char* code;
    const char* lang;
    const char* logged;  // nullptr: no region line
  };
  const region_case cases[] = {
      {"en", "EN", "[INFO] 区域语言: 英语 (EN)"},
      {"EN", "EN", "[INFO] 区域语言: 英语 (EN)"},
      {"CN", "zh", "[INFO] 区域语言: 中文 (CN)"},
      {"ZH", "zh", "[INFO] 区域语言: 中文 (CN)"},
      {"cn", "zh", "[INFO] 区域语言: 中文 (CN)"},
      {"ja", "zh", "[WARN] 未知区域语言: ja，默认中文"},
      {"", "zh", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // No row expects "es", so a call that changed nothing would fail, the empty code included.
    audio_set_language("es");
    const std::string before = rctest::agent_log_text();
    apply_region_language_code(c.code);
    EXPECT_EQ(audio_get_language(), c.lang);
    // Keeps just the text this call added. Several rows expect the same line, and an earlier row's
    // copy would otherwise satisfy the search.
    const std::string added = rctest::agent_log_text().substr(before.size());
    if (c.logged != nullptr) {
      EXPECT_NE(added.find(c.logged), std::string::npos) << added;
    } else {
      EXPECT_EQ(added.find("区域语言"), std::string::npos) << added;
    }
  }
}

TEST_F(LanguageTest, AFileThatCannotBeWrittenIsWarnedAbout) {
  // Opening a directory for writing fails for root as well, which a read-only mode would not
  // ensure.
  std::filesystem::create_directories(root / kOfflineLangFile);  // a directory in its place
  audio_set_language("EN");
  EXPECT_EQ(audio_get_language(), "EN");
  EXPECT_TRUE(logged("[WARN] 保存离线语言配置失败: " + (root / kOfflineLangFile)));
}

TEST_F(LanguageTest, AFullDiskIsWarnedAbout) {
  // Opening and writing succeed; the full disk refuses the line when the
  // file is closed.
  std::filesystem::create_directories(root / kAudioRoot);
  // Opening follows the link to the Linux device that answers writes with "no space left". Since
  // the line is buffered, the error appears at the flush on closing, so the result of the close
  // has to be checked for the warning to come.
  std::filesystem::create_symlink("/dev/full", root / kOfflineLangFile);
  audio_set_language("EN");
  EXPECT_EQ(audio_get_language(), "EN");
  EXPECT_TRUE(logged("[WARN] 保存离线语言配置失败: " + (root / kOfflineLangFile)));
}

}  // namespace
