// What outside text and repeated events become in the log: cut texts that
// say their length, and one line per period with the count.
#include "streaming/log_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LogExcerpt, LongTextIsCutWithItsLength) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string logged;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      // Not inside a character: "é" is two bytes, "€" three.
      {"abc\xc3\xa9z", 4, "abc... (6 bytes)"},
      {"ab\xe2\x82\xac"
       "cd",
       4, "ab... (7 bytes)"},
      {"ab\xe2\x82\xac"
       "cd",
       5, "ab\xe2\x82\xac... (7 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_excerpt(c.text, c.limit), c.logged) << c.text;
  const std::string mib(1024 * 1024, 'x');
  const std::string cut = log_excerpt(mib);
  EXPECT_EQ(cut, std::string(kLogExcerptBytes, 'x') + "... (1048576 bytes)");
}

// Events at driven times (µs): which are logged, and the count each line
// reports. One line per 5 s however many come, the first at once.
TEST(LogThrottle, OneLinePerPeriodWithTheCountSinceTheLast) {
  const struct {
    const char* name;
    std::vector<std::int64_t> at_us;
    std::vector<unsigned> logged_counts;  // 0: not logged
  } cases[] = {
      {"every 40 ms for 12 s",
       [] {
         std::vector<std::int64_t> t;
         for (std::int64_t us = 1000000; us < 13000000; us += 40000) t.push_back(us);
         return t;
       }(),
       {}},
      {"far apart", {0, 6000000, 20000000}, {1, 1, 1}},
      {"a burst then quiet", {100, 200, 300, 5000100, 5000200}, {1, 0, 0, 3, 0}},
  };
  for (const auto& c : cases) {
    LogThrottle throttle(5000000);
    std::vector<unsigned> counts;
    for (const auto t : c.at_us) counts.push_back(throttle.note(t) ? throttle.count() : 0);
    if (!c.logged_counts.empty()) {
      EXPECT_EQ(counts, c.logged_counts) << c.name;
      continue;
    }
    // 300 events over 12 s: lines at 1 s, 5 s later and 5 s after that.
    std::vector<unsigned> lines;
    for (const auto n : counts) {
      if (n != 0) lines.push_back(n);
    }
    EXPECT_EQ(lines, (std::vector<unsigned>{1, 125, 125})) << c.name;
  }
}

}  // namespace
