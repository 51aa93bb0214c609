/*
 * Loads small settings files from a temporary root and checks values, defaults and warnings.
 * Settings live in global state that settings_load_file replaces, settings_set changes and
 * path_in_root reads, so the fixture resets them after each test. The last test compares the
 * packaged file with the table of known keys in both directions.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "platform/paths.h"
#include "tests/support/test_support.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // Without the reset, a root set by one test would redirect the paths of the next.
  void TearDown() override { settings_reset(); }
  rctest::temp_root root;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndOneWarning) {
  settings_load_file(root / "/nope.conf");
  EXPECT_EQ(settings_warnings().size(), 1u);
  EXPECT_EQ(settings_string("paths", "root"), "");
  EXPECT_FALSE(settings_bool("gpio", "simulate_setup_failure"));
}

// An unreadable file is treated like a missing one. In the broken file the group header isn't
// closed, so the root=/x after it must not take effect.
TEST_F(SettingsTest, UnreadableOrBrokenFileGivesDefaultsAndOneWarning) {
  const std::string dir_not_file = root.path();  // a directory cannot be read as a file
  settings_load_file(dir_not_file);
  EXPECT_EQ(settings_warnings().size(), 1u);

  rctest::write_file(root / "/broken.conf", "[paths\nroot=/x\n\x01\x02 garbage");
  settings_load_file(root / "/broken.conf");
  EXPECT_EQ(settings_warnings().size(), 1u);
  EXPECT_EQ(settings_string("paths", "root"), "");
}

// An unknown key, or a key in an unknown group, costs one warning and doesn't affect the valid
// lines around it.
TEST_F(SettingsTest, ReadsKnownKeysAndWarnsAboutUnknownOnes) {
  rctest::write_file(root / "/s.conf",
                     "# comment\n[paths]\nroot=/tmp/r\ncolour=blue\n[gpio]\n"
                     "simulate_setup_failure=true\n[nosuch]\nkey=1\n");
  settings_load_file(root / "/s.conf");
  EXPECT_EQ(settings_string("paths", "root"), "/tmp/r");
  EXPECT_TRUE(settings_bool("gpio", "simulate_setup_failure"));
  const auto w = settings_warnings();
  // An ASSERT, because w[0] and w[1] are read next. Warnings follow the order of the file.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[0].find("[paths] colour"), std::string::npos);
  EXPECT_NE(w[1].find("[nosuch] key"), std::string::npos);
  // Reloading a missing file forgets the old values.
  settings_load_file(root / "/gone.conf");
  EXPECT_EQ(settings_string("paths", "root"), "");
}

// Setting an unknown key is refused, and reading it gives an empty string instead of an error.
TEST_F(SettingsTest, UnknownKeysCannotBeSetOrRead) {
  EXPECT_FALSE(settings_set("paths", "nope", "x"));
  EXPECT_EQ(settings_string("paths", "nope"), "");
}

TEST_F(SettingsTest, PathsAreTheRootFollowedByTheBoardPath) {
  // With the default empty root the board path comes back unchanged.
  EXPECT_EQ(path_in_root("/home/orangepi/car"), "/home/orangepi/car");
  // The trailing slash is deliberate: the joined path must not contain a double slash.
  settings_set("paths", "root", root.path() + "/");
  EXPECT_EQ(path_in_root("/home/orangepi/car"), root.path() + "/home/orangepi/car");
  ASSERT_EQ(path_make_dirs(path_in_root("/a/b/c")), 0);
  struct stat st {};
  EXPECT_EQ(::stat((root / "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The commented default file that ships with the agent lists every key the
// agent knows, with its built-in default, and nothing else.
TEST(PackagedSettings, ListsEveryKnownKeyWithItsDefault) {
  const auto text = rctest::read_file(std::string(RCAGENT_SOURCE_DIR) + "/packaging/rcagent.conf");
  ASSERT_TRUE(text);
  std::string group;
  std::set<std::string> seen;
  for (auto line : rctest::split_lines(*text)) {
    if (line.empty()) continue;
    if (line[0] == '[') {
      // Takes the text between the brackets, so "[paths]" gives "paths".
      group = line.substr(1, line.find(']') - 1);
      continue;
    }
    if (line[0] == '#') {
      // Keys are listed commented out, as "#key=default".
      line = line.substr(1);
      // Tells a disabled key from prose. "#root=" has an "=" and no space before it, so it counts
      // as a key, while a sentence has no "=" or a space ahead of it and is skipped.
      if (line.find('=') == std::string::npos || line.find(' ') < line.find('=')) continue;
    }
    const auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    const std::string key = line.substr(0, eq);
    seen.insert(group + "." + key);
    bool known = false;
    for (const auto& k : settings_known_keys()) {
      // The group must match as well as the key, since the same key name could appear in two
      // groups.
      if (group == k.group && key == k.key) {
        known = true;
        EXPECT_EQ(line.substr(eq + 1), k.default_value) << group << "." << key;
      }
    }
    EXPECT_TRUE(known) << group << "." << key;
  }
  // The reverse direction: a key added to the agent but not listed in the packaged file fails
  // here.
  for (const auto& k : settings_known_keys()) {
    EXPECT_TRUE(seen.count(std::string(k.group) + "." + k.key)) << k.group << "." << k.key;
  }
}

}  // namespace
