#include "runtime/mylog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_reset();
    settings_set("paths", "root", root.path());
    log_dir = root / kLogDirectory;
  }
  void TearDown() override {
    mylog_shutdown();
    settings_reset();
  }
  rctest::temp_root root;
  std::string log_dir;
};

// The log with every line logged so far.
std::optional<std::string> read_log() {
  mylog_flush();
  return rctest::read_file(mylog_file());
}

std::string date_name(std::tm tm) {
  char buf[64];
  std::strftime(buf, sizeof buf, "log_%Y-%m-%d.log", &tm);
  return buf;
}

TEST_F(LogTest, WritesOneFilePerStartDateInTheLineFormat) {
  my_zlog_error("dropped before init");
  ASSERT_EQ(mylog_init(), 0);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  EXPECT_EQ(mylog_file(), log_dir + "/" + date_name(tm));

  my_zlog_info("info %d", 1);
  my_zlog_notice("notice %s", "two");
  my_zlog_warn("warn");
  my_zlog_error("error");
  my_zlog_fatal("fatal");
  const auto text = read_log();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("dropped before init"), std::string::npos);

  const std::regex line_re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[([A-Z]+)\] (.*)$)");
  std::vector<std::pair<std::string, std::string>> logged;
  for (const auto& line : rctest::split_lines(*text)) {
    std::smatch m;
    if (std::regex_match(line, m, line_re)) logged.emplace_back(m[1], m[2]);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"INFO", "日志初始化成功: " + mylog_file()},
      {"INFO", "info 1"},
      {"NOTICE", "notice two"},
      {"WARN", "warn"},
      {"ERROR", "error"},
      {"FATAL", "fatal"},
  };
  EXPECT_EQ(logged, expected);
  // The early lines come first, in their own format (no milliseconds).
  EXPECT_EQ(text->find("[INFO] ===== 系统启动 ====="), 20u) << *text;
}

TEST_F(LogTest, TheLogFileIsReadableByAllAndWritableByTheAgentAlone) {
  // Even with a permissive umask and a file left world-writable earlier.
  const mode_t old_mask = ::umask(0);
  ASSERT_EQ(mylog_init(), 0);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(mylog_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  mylog_shutdown();
  ::chmod(log_dir.c_str(), 0755);
  ASSERT_EQ(mylog_init(), 0);
  ASSERT_EQ(::chmod(mylog_file().c_str(), 0666), 0);
  mylog_shutdown();
  ASSERT_EQ(mylog_init(), 0);
  ASSERT_EQ(::stat(mylog_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(LogEscape, OutsideTextCanNeverStartALineOfItsOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"中文 stays", "中文 stays"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\t", "tab\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"bad \xff\xfe", "bad \\xff\\xfe"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"c1 \xc2\x85", "c1 \\xc2\\x85"},
      {"separator \xe2\x80\xa8", "separator \\xe2\\x80\\xa8"},
      {"emoji \xf0\x9f\x9a\x97", "emoji \xf0\x9f\x9a\x97"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(log_escape(in), out) << out;
}

TEST_F(LogTest, EveryMessageIsOneLineWhateverItCarries) {
  ASSERT_EQ(mylog_init(), 0);
  const std::size_t before = rctest::split_lines(*read_log()).size();
  my_zlog_info("设备ID: %s", "RC01\n2024-01-01 00:00:00.000 [ERROR] forged\r\xff");
  my_zlog_error("fixed text with its own line feed\n");
  const auto lines = rctest::split_lines(*read_log());
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_NE(lines[before].find("设备ID: RC01\\n2024-01-01 00:00:00.000 [ERROR] forged\\r\\xff"),
            std::string::npos)
      << lines[before];
}

TEST_F(LogTest, RepeatedBadInputWarningsAreLimitedAndTheRestCounted) {
  ASSERT_EQ(mylog_init(), 0);
  const auto size_before = read_log()->size();
  for (int i = 0; i < 100000; ++i) my_zlog_warn_input("IPC 收到无效 JSON");
  for (int i = 0; i < 100000; ++i) my_zlog_error_input("新设备号无效: %s", "x\ny");
  my_zlog_warn("an ordinary warning is never limited");
  const std::string text = *read_log();
  EXPECT_LT(text.size() - size_before, 20000u);
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[WARN] IPC 收到无效 JSON"), 20u);
  EXPECT_EQ(count("[ERROR] 新设备号无效: x\\ny"), 20u);
  EXPECT_EQ(count("an ordinary warning"), 1u);
}

TEST_F(LogTest, FileOfTheDayIsCutInsteadOfGrowingPastItsLimit) {
  ASSERT_EQ(mylog_init(), 0);
  mylog_set_cap_bytes(64 * 1024);
  const std::string filler(200, 'f');
  for (int i = 0; i < 2000; ++i) my_zlog_info("%d %s", i, filler.c_str());
  mylog_flush();
  struct stat info {};
  ASSERT_EQ(::stat(mylog_file().c_str(), &info), 0);
  EXPECT_LE(info.st_size, 64 * 1024);
  const std::string text = *read_log();
  EXPECT_NE(text.find("[WARN] 日志文件超过上限，已截断重写"), std::string::npos);
  EXPECT_NE(text.find("1999 " + filler), std::string::npos);  // the newest line is kept
}

TEST_F(LogTest, EarlyLinesAreCutTo511Bytes) {
  ASSERT_EQ(mylog_init(), 0);
  mylog_flush();
  log_early("WARN", "%s", std::string(2000, 'x').c_str());
  const auto lines = rctest::split_lines(*read_log());
  const std::string& last = lines.back();
  ASSERT_NE(last.find(" [WARN] "), std::string::npos);
  EXPECT_EQ(last.substr(last.find(" [WARN] ") + 8), std::string(511, 'x'));
}

TEST_F(LogTest, StartUpCleanUpByAgeSizeAndName) {
  // A fixed "now": noon of a summer day, so no date is near a daylight-saving
  // change wherever the test runs.
  std::tm base{};
  base.tm_year = 2026 - 1900;
  base.tm_mon = 6;
  base.tm_mday = 31;
  base.tm_isdst = 0;
  const std::time_t midnight = std::mktime(&base);

  auto name_days_back = [&](int days) {
    std::tm tm = base;
    tm.tm_mday -= days;
    std::mktime(&tm);
    return date_name(tm);
  };

  struct file_case {
    std::string name;
    off_t size;
    bool stays;
  };
  const std::vector<file_case> cases = {
      {name_days_back(0), 200LL * 1048576, true},       // today, exactly 200 MiB
      {name_days_back(1), 200LL * 1048576 + 1, false},  // one byte over
      {name_days_back(30), 10, true},                   // exactly 30 days back at midnight
      {name_days_back(31), 10, false},
      {name_days_back(400), 10, false},
      {"log.log", 10, false},
      {"log_2026-07-31.txt", 10, true},
      {"other.log", 10, true},
      {"log_x.log", 10, true},
  };
  for (const auto& c : cases) {
    rctest::write_file(log_dir + "/" + c.name, "");
    ASSERT_EQ(::truncate((log_dir + "/" + c.name).c_str(), c.size), 0);
  }
  check_and_delete_log_at(midnight);
  for (const auto& c : cases) {
    EXPECT_EQ(rctest::file_exists(log_dir + "/" + c.name), c.stays) << c.name;
  }
}

TEST_F(LogTest, ThirtyDaysStaysThirtyDaysAndOneSecondGoes) {
  const std::string name = "log_2026-07-01.log";
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 6;
  tm.tm_mday = 1;
  tm.tm_isdst = 0;
  const std::time_t day = std::mktime(&tm);
  rctest::write_file(log_dir + "/" + name, "x");
  check_and_delete_log_at(day + 30 * 86400);
  EXPECT_TRUE(rctest::file_exists(log_dir + "/" + name));
  check_and_delete_log_at(day + 30 * 86400 + 1);
  EXPECT_FALSE(rctest::file_exists(log_dir + "/" + name));
}

}  // namespace
