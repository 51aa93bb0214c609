/*
 * Drives the log from the caller's side and reads the resulting file back. Callers put lines in a
 * bounded queue and a writer thread puts them in the file of the day, so a test must flush or shut
 * down before it reads. The tests cover the line format, escaping, file mode and size limit, the
 * start-up clean-up, the limits on repeated lines, and what happens when the writer stalls. Fake
 * clocks drive the time windows, and a hook on the writer stands in for a stuck disk.
 */
#include "runtime/mylog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/settings.h"
#include "runtime/testing.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_support.h"

namespace {

// Gives each test its own root directory. The root is set before a test calls mylog_init(), since
// the log directory lies below it.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_reset();
    settings_set("paths", "root", root.path());
    log_dir = root / kLogDirectory;
  }
  void TearDown() override {
    // The log is shut down while its directory still exists: the temporary root is a member and is
    // removed after TearDown().
    mylog_shutdown();
    settings_reset();
  }
  rctest::temp_root root;
  std::string log_dir;
};

// The log with every line logged so far.
std::optional<std::string> read_log() {
  // Without the flush, lines still in the queue would be missing from the text. The result is
  // empty if the file cannot be read.
  mylog_flush();
  return rctest::read_file(mylog_file());
}

std::string date_name(std::tm tm) {
  char buf[64];
  // For 31 July 2026 this gives "log_2026-07-31.log", the name under which the log keeps that day.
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

  // Captures the level and the message. The early lines carry no milliseconds, so they do not
  // match and are left out of the comparison below.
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
  // With a umask of 0 nothing is masked out, so the mode checked below is the one the log itself
  // asks for.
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
  // The file of the day already exists with mode 0666, so this start has to correct the mode of a
  // file it did not create.
  ASSERT_EQ(mylog_init(), 0);
  ASSERT_EQ(::stat(mylog_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(LogEscape, OutsideTextCanNeverStartALineOfItsOwn) {
  // Pairs of input and expected text. Control characters, broken UTF-8 and valid but line-breaking
  // characters such as U+0085 and U+2028 are escaped, while ordinary Chinese text and emoji pass
  // through. The string with a zero byte needs its length of 5 given, or it would end at that
  // byte.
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
  // Two calls add exactly two lines, although the first carries a line feed inside its argument
  // and the second ends in one.
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_NE(lines[before].find("设备ID: RC01\\n2024-01-01 00:00:00.000 [ERROR] forged\\r\\xff"),
            std::string::npos)
      << lines[before];
}

TEST_F(LogTest, RepeatedBadInputWarningsAreLimitedAndTheRestCounted) {
  ASSERT_EQ(mylog_init(), 0);
  const auto size_before = read_log()->size();
  for (int i = 0; i < 100000; ++i) my_zlog_warn_input("IPC 收到无效 JSON");
  // A second format with its own allowance: the 20 lines already spent on the first one do not
  // count against it.
  for (int i = 0; i < 100000; ++i) my_zlog_error_input("新设备号无效: %s", "x\ny");
  my_zlog_warn("an ordinary warning is never limited");
  const std::string text = *read_log();
  // Of 200000 calls, 40 lines and the ordinary warning remain, which stays well under this size.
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
  // Each line is longer than 200 bytes, so 2000 of them come to over 400000 bytes and pass the
  // limit of 65536 several times.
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
  // The start-up lines are written first, so the early line is the last one in the file.
  mylog_flush();
  log_early("WARN", "%s", std::string(2000, 'x').c_str());
  const auto lines = rctest::split_lines(*read_log());
  const std::string& last = lines.back();
  ASSERT_NE(last.find(" [WARN] "), std::string::npos);
  // " [WARN] " is 8 characters long, so the message starts 8 after its position. Of the 2000
  // characters, 511 are left.
  EXPECT_EQ(last.substr(last.find(" [WARN] ") + 8), std::string(511, 'x'));
}

TEST_F(LogTest, StartUpCleanUpByAgeSizeAndName) {
  // A fixed "now": noon of a summer day, so no date is near a daylight-saving
  // change wherever the test runs.
  std::tm base{};
  // Months count from 0, so 6 is July. The hour stays 0, which makes the result the midnight that
  // starts 31 July 2026.
  base.tm_year = 2026 - 1900;
  base.tm_mon = 6;
  base.tm_mday = 31;
  base.tm_isdst = 0;
  const std::time_t midnight = std::mktime(&base);

  auto name_days_back = [&](int days) {
    std::tm tm = base;
    tm.tm_mday -= days;
    // The day may have become zero or negative; mktime() turns it into a real date. For 31 days
    // back, 31 - 31 = 0 becomes 30 June.
    std::mktime(&tm);
    return date_name(tm);
  };

  struct file_case {
    std::string name;
    off_t size;
    bool stays;
  };
  // Age, size and name are tried on both sides of their limits. The names that stay despite the
  // clean-up either lack the .log ending, lack the "log_" start or hold no date; "log.log" is an
  // exception and goes.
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
    // Extends the empty file without writing data, so 200 MiB cases need hardly any disk space.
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
  // The age runs from the midnight of the date in the name, not from the file's own time, which is
  // that of this run. At exactly 30 * 86400 = 2592000 s the file stays; one second more deletes
  // it.
  check_and_delete_log_at(day + 30 * 86400);
  EXPECT_TRUE(rctest::file_exists(log_dir + "/" + name));
  check_and_delete_log_at(day + 30 * 86400 + 1);
  EXPECT_FALSE(rctest::file_exists(log_dir + "/" + name));
}

TEST_F(LogTest, ALogThatCannotBeDeletedIsWarnedAbout) {
  ASSERT_EQ(mylog_init(), 0);
  // A directory with something in it where an old log would be: remove()
  // refuses it.
  const std::string kept = log_dir + "/log_2020-01-01.log";
  // The name is a valid log name from 2020, so the clean-up tries to delete it. The log directory
  // must exist by now, which mylog_init() has seen to.
  ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
  rctest::write_file(kept + "/inside", "x");
  check_and_delete_log_at(std::time(nullptr));
  EXPECT_TRUE(rctest::file_exists(kept + "/inside"));
  EXPECT_NE(read_log()->find("[WARN] 删除日志失败: " + kept + " (Directory not empty)"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// The writer thread and its queue.

// The messages of the log lines that carry `tag`, in file order.
std::vector<std::string> tagged(const std::string& text, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& line : rctest::split_lines(text)) {
    const auto at = line.find(tag);
    // Cuts off whatever precedes the tag, so the time stamp does not get in the way of
    // comparisons.
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// Holds the writer before each line while closed.
class writer_gate {
 public:
  // The hook runs on the writer thread before a line is written. Waiting on the condition variable
  // gives up the mutex, so the test can still call wait_held() and open().
  writer_gate() {
    mylog_set_write_hook([this] {
      std::unique_lock<std::mutex> lock(m_);
      // Counted and announced before the wait, so wait_held() can tell that the writer has
      // arrived.
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      --waiting_;
    });
  }
  ~writer_gate() {
    // Opening comes first: a writer still held in the hook is waiting on members of this object,
    // which are about to go away.
    open();
    mylog_set_write_hook({});
  }
  // True once the writer is held at a line.
  bool wait_held() {
    std::unique_lock<std::mutex> lock(m_);
    // Gives up after 10 seconds and returns false, so a writer that does not arrive fails the test
    // instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    // Stays true from here on: the gate opens once, and later lines pass without waiting.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST_F(LogTest, LinesOfManyThreadsAreAllWrittenEachThreadInItsOrder) {
  ASSERT_EQ(mylog_init(), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;  // fewer than the queue holds, even if the writer sleeps
  {
    // The vector joins its threads at the end of the block, so all 3200 calls have returned before
    // the log is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) my_zlog_info("order %d %d", t, i);
      });
    }
  }
  const auto lines = tagged(*read_log(), "order ");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "order %d %d", &t, &i), 2) << line;
    // Threads may interleave freely, but the numbers of one thread must come as 0, 1, 2 and so on,
    // with no gap or repeat.
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t;
    ++next[static_cast<std::size_t>(t)];
  }
}

TEST_F(LogTest, AStalledDiskNeverHoldsACallerAndWhatOverflowsIsCountedThenReported) {
  mylog_set_queue_lines(8);
  ASSERT_EQ(mylog_init(), 0);
  mylog_flush();  // the start-up lines are written: only "first" is held below
  writer_gate gate;
  my_zlog_info("first");
  // "first" has left the queue once the writer holds it, so all 8 places are free for the burst.
  ASSERT_TRUE(gate.wait_held()) << "the writer waits at the first line";

  // The disk is stuck; 5000 lines still return at once, 8 of them queued.
  std::atomic<bool> done{false};
  std::jthread caller([&] {
    for (int i = 0; i < 5000; ++i) my_zlog_warn("burst %d", i);
    done = true;
  });
  ASSERT_TRUE(rctest::wait_until([&] { return done.load(); }, 20000))
      << "a caller waited for the disk";
  caller.join();

  gate.open();
  mylog_flush();
  my_zlog_info("after");  // room again: the count comes first
  const std::string text = *read_log();
  const auto burst = tagged(text, "burst ");
  // The queue keeps the oldest lines: bursts 0 to 7 fill it and the other 5000 - 8 = 4992 are
  // dropped and counted.
  ASSERT_EQ(burst.size(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(burst[static_cast<std::size_t>(i)], "burst " + std::to_string(i));
  const auto report = text.find("[WARN] 日志队列已满，丢弃了 4992 条日志");
  ASSERT_NE(report, std::string::npos) << text;
  // The report stands where the gap is: after the last line that was kept and before the first one
  // accepted afterwards.
  EXPECT_LT(text.find("burst 7"), report);
  EXPECT_LT(report, text.find("] after"));
  EXPECT_EQ(tagged(text, "丢弃了").size(), 1u) << "reported once";
}

TEST_F(LogTest, ShutdownWritesEveryAcceptedLine) {
  ASSERT_EQ(mylog_init(), 0);
  const std::string file = mylog_file();
  {
    writer_gate gate;
    my_zlog_info("held 0");
    ASSERT_TRUE(gate.wait_held());
    for (int i = 1; i < 100; ++i) my_zlog_info("held %d", i);
    // Another thread has to open the gate, because this one is about to block in the shutdown. It
    // is declared after the gate and so is joined before the gate is destroyed.
    std::jthread release([&] {
      delay_ms(50);  // shutdown is already waiting on the writer meanwhile
      gate.open();
    });
    mylog_shutdown();
  }
  // The shutdown alone must have written the 99 queued lines and the held one; no flush came
  // before it.
  const auto lines = tagged(*rctest::read_file(file), "held ");
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.back(), "held 99");
}

// Warnings about bad input: 20 per format and 10 s window; the number left
// out is logged when the next window opens, ahead of its first line.
TEST_F(LogTest, SuppressedBadInputWarningsAreCountedWhenTheNextWindowOpens) {
  rctest::fake_clock clock;
  ASSERT_EQ(mylog_init(), 0);
  // 20 of the 25 are written and 5 are left out; the 5 in the next loop make it 10. The number in
  // the text does not matter, since lines are grouped by format.
  for (int i = 0; i < 25; ++i) my_zlog_warn_input("坏输入 %d", i);
  clock.advance_ms(9999);
  for (int i = 25; i < 30; ++i) my_zlog_warn_input("坏输入 %d", i);  // same window: left out
  std::string text = *read_log();
  EXPECT_EQ(tagged(text, "坏输入").size(), 20u);
  EXPECT_EQ(text.find("省略了"), std::string::npos) << "no summary inside the window";

  clock.advance_ms(1);  // 10 s after the window opened
  my_zlog_warn_input("坏输入 %d", 30);
  text = *read_log();
  // The summary names the format itself, with its %d unfilled, because the lines left out had
  // different numbers.
  const auto summary = text.find("[WARN] 省略了 10 条重复警告: 坏输入 %d");
  ASSERT_NE(summary, std::string::npos) << text;
  EXPECT_LT(summary, text.find("坏输入 30"));
  // The bracket in the tag restricts the match to lines whose message begins with this text, so
  // the summary is not counted: 20 from the first window and 1 from the second.
  EXPECT_EQ(tagged(text, "] 坏输入 ").size(), 21u);

  // A window with nothing left out ends without a summary.
  clock.advance_ms(10000);
  my_zlog_warn_input("坏输入 %d", 31);
  // Still the one summary from before: the second window wrote its single line and left out
  // nothing.
  EXPECT_EQ(tagged(*read_log(), "省略了").size(), 1u);
}

TEST_F(LogTest, ALineOfEveryCommandIsWrittenOncePerWindowWithTheLeftOutCounted) {
  rctest::fake_clock clock;
  ASSERT_EQ(mylog_init(), 0);
  // A command every 100 ms for 4.9 s: the first line only.
  for (int i = 0; i < 50; ++i) {
    // The calls come at 0, 100 and so on up to 4900 ms. The first is written and the other 49 are
    // left out.
    my_zlog_warn_repeat("不使用验证");
    clock.advance_ms(100);
  }
  std::string text = *read_log();
  EXPECT_EQ(tagged(text, "[WARN] 不使用验证").size(), 1u) << text;
  EXPECT_EQ(text.find("省略了"), std::string::npos);

  // 5 s after the one written: the count, then the line, its text unchanged.
  clock.advance_ms(100 * (kLogRepeatWindowMs / 100 - 50));
  // The loop moved the clock by 50 steps of 100 ms and the line above added the rest, so one whole
  // window has passed since the line was written.
  my_zlog_warn_repeat("不使用验证");
  text = *read_log();
  // The count is logged as INFO although the line it stands for is a warning. The line feed in the
  // search text shows that nothing follows the message.
  const auto count = text.find("[INFO] 省略了 49 条相同日志: 不使用验证\n");
  ASSERT_NE(count, std::string::npos) << text;
  EXPECT_EQ(tagged(text, "[WARN] 不使用验证").size(), 2u);
  // Searching from the end finds the second warning, which must come after the count.
  EXPECT_LT(count, text.rfind("[WARN] 不使用验证\n"));

  // Each text has its own window; after a quiet window nothing is counted.
  my_zlog_info_repeat("另一条 %d", 1);
  clock.advance_ms(kLogRepeatWindowMs);
  my_zlog_warn_repeat("不使用验证");
  text = *read_log();
  EXPECT_EQ(tagged(text, "另一条 1").size(), 1u);
  // The third copy is written without a count, as no call fell inside the window that just ended.
  EXPECT_EQ(tagged(text, "[WARN] 不使用验证").size(), 3u);
  EXPECT_EQ(tagged(text, "省略了").size(), 1u);
}

}  // namespace
