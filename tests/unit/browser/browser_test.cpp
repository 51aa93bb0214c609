// Launching, finding, switching and supervising the streaming browser, with
// a stand-in browser that stays up under a browser's command line.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser_fixture.h"
#include "platform/command_runner.h"

namespace {

using browsertest::BrowserTest;
using browsertest::g_real_sleep;
using browsertest::kPrefix;
using browsertest::test_clock;

// bash's %q form of `text`, as the stand-ins log each argument.
std::string q(const std::string& text) {
  return command_run({"bash", "-c", "printf %q \"$1\"", "_", text}).output;
}

// The argument that marks a browser as started by the agent of `root`.
std::string own_arg(const std::string& root) {
  return "--user-data-dir=" + root + "/home/orangepi/.config/chromium-stream";
}

// A process whose command line is `cmdline` (one argv[0]), carrying the
// test's profile so the fixture ends it (unless `env` clears it); with `own`
// it names the profile directory of the agent of `root` after its first
// word, as the browsers that agent starts do. Returned once the command line
// is the final one: bash's own names the browser too, and while bash becomes
// `sleep` the process shows no command line at all.
std::unique_ptr<rctest::background_process> fake_process(
    const std::string& root, std::string cmdline,
    const std::map<std::string, std::string>& env = {}, bool own = true) {
  if (own) {
    const std::size_t space = cmdline.find(' ');
    cmdline.insert(space == std::string::npos ? cmdline.size() : space, " " + own_arg(root));
  }
  auto p = std::make_unique<rctest::background_process>(
      std::vector<std::string>{"bash", "-c", "exec -a \"$0\" sleep infinity", cmdline},
      root + "/fake.out", env);
  const std::string want = cmdline + std::string(1, '\0') + "infinity";
  rctest::wait_until(
      [&] {
        const auto c = rctest::read_file("/proc/" + std::to_string(p->pid()) + "/cmdline");
        return c && c->rfind(want, 0) == 0;
      },
      10000);
  return p;
}

TEST_F(BrowserTest, ThePageAddressReachesTheBrowserAsOneArgumentAndRunsNothing) {
  g_real_sleep = true;
  const std::string mark = root / "/ran";
  const std::string cases[] = {
      "https://h/p?dev=it's",
      "https://h/a b \"c\"",
      "https://h/$(touch " + mark + ")",
      "https://h/`touch " + mark + "`",
      "https://h/x;touch " + mark,
      "https://h/'$(touch " + mark + ")'\\;\"`touch " + mark + "`\"",
      "https://h/$HOME/${PATH}/*?&dev=|>" + mark,
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    ASSERT_EQ(browser_launch_chromium(url.c_str()), 0);
    const auto launched = calls_of("chromium-browser");
    ASSERT_FALSE(launched.empty());
    EXPECT_EQ(launched.back(), "chromium-browser " + own_arg(root.path()) +
                                   " --use-fake-ui-for-media-stream " + q(url));
    const auto b = browsers();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].argv[0], b[0].argv[0].substr(0, b[0].argv[0].find(' ')) + " " +
                                own_arg(root.path()) + " --use-fake-ui-for-media-stream " + url);
    EXPECT_FALSE(rctest::file_exists(mark));
    EXPECT_TRUE(logged("[INFO] browser_launch_chromium: " + url));
    profile.kill_all();
    ASSERT_TRUE(rctest::wait_until([&] { return !is_browser_running(); }, 10000));
  }
  // The browser was started as the board user, with the display exported.
  const auto su = calls_of("su");
  ASSERT_FALSE(su.empty());
  EXPECT_EQ(su.back().rfind("su - orangepi -c ", 0), 0u) << su.back();
  // (The stand-in records its arguments quoted for the shell.)
  EXPECT_NE(su.back().find(R"(export\ DISPLAY=\':0\'\ XAUTHORITY=\')" +
                           root / "/home/orangepi/.Xauthority" + R"(\'\;)"),
            std::string::npos)
      << su.back();
  // The agent's own environment is left as it was.
  EXPECT_EQ(std::getenv("XAUTHORITY"), nullptr);
}

TEST_F(BrowserTest, AnAddressTooLongToQuoteIsShortenedNotItsQuoting) {
  g_real_sleep = true;
  const std::string url = "https://h/" + std::string(600, '\'') + "$(touch " + root / "/ran" + ")";
  ASSERT_EQ(browser_launch_chromium(url.c_str()), 0);
  // 1023 bytes of quoted text: two quotes, ten plain characters and 252
  // quotes of four bytes each.
  const std::string kept = url.substr(0, 10 + 252);
  EXPECT_EQ(calls_of("chromium-browser").back(), "chromium-browser " + own_arg(root.path()) +
                                                     " --use-fake-ui-for-media-stream " + q(kept));
  EXPECT_FALSE(rctest::file_exists(root / "/ran"));
}

TEST_F(BrowserTest, ABrowserNotSeenWithin25ChecksIsAFailedLaunch) {
  tools.answer("chromium-browser", "", 1);  // starts and ends at once
  g_real_sleep = true;
  ASSERT_EQ(browser_launch_chromium("https://h/x"), -1);
  EXPECT_EQ(browsertest::sleeps(), std::vector<int>(25, 200));
  EXPECT_TRUE(logged("[ERROR] browser_launch_chromium: chromium not running after launch"));
  EXPECT_FALSE(is_browser_running());
}

TEST_F(BrowserTest, AStartCommandThatFailsIsReportedAtOnce) {
  tools.answer("su", "", 1);
  ASSERT_EQ(browser_launch_chromium("https://h/x"), -1);
  EXPECT_TRUE(logged("[ERROR] browser_launch_chromium failed ret=1"));
  EXPECT_TRUE(browsertest::sleeps().empty());
  // An empty address is refused without a word.
  ASSERT_EQ(browser_launch_chromium(""), -1);
  ASSERT_EQ(browser_launch_chromium(nullptr), -1);
  EXPECT_EQ(calls_of("su").size(), 1u);
}

TEST_F(BrowserTest, OnlyAMainBrowserProcessCountsAsRunning) {
  // With a path root, only a browser that names this agent's profile
  // directory is its own (`own`); among those the board's rule decides.
  const struct {
    const char* cmdline;
    bool own;
    bool streaming;
  } cases[] = {
      {"/usr/bin/chromium-browser --type=renderer https://h/x", true, false},
      {"chromium-browser --type=gpu-process --use-fake-ui-for-media-stream", true, false},
      {"chromium-browser --no-first-run", true, false},
      {"chromium https://h/x", true, false},
      {"/usr/bin/chromium-browser --use-fake-ui-for-media-stream", true, true},
      {"chromium-browser https://h/x", true, true},
      {"/opt/chromium-browser --kiosk http://h/x", true, true},
      // Another agent's browser, and a developer's own.
      {"chromium-browser --user-data-dir=/tmp/other-root/home/orangepi/.config/chromium-stream "
       "--use-fake-ui-for-media-stream https://h/x?dev=RC1",
       false, false},
      {"/usr/bin/chromium-browser https://h/x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    auto p = fake_process(root.path(), c.cmdline, {}, c.own);
    EXPECT_EQ(is_browser_running(), c.streaming);
    int running = -1;
    EXPECT_EQ(browser_get_stream_url_info(nullptr, 0, &running), c.streaming ? 0 : -1);
    EXPECT_EQ(running, c.streaming ? 1 : 0);
    p.reset();
    EXPECT_TRUE(rctest::wait_until([] { return !is_browser_running(); }, 10000));
  }
}

TEST_F(BrowserTest, TheCurrentPageAddressComesFromTheLaunchThenTheCommandLineThenTheCloud) {
  char buf[64];
  int running = -1;
  // Nothing runs: an empty answer.
  std::fill(std::begin(buf), std::end(buf), 'x');
  EXPECT_EQ(browser_get_stream_url_info(buf, sizeof buf, &running), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(running, 0);

  // A browser this agent did not start: the address on its command line, up
  // to the next space; a renderer's command line is read too.
  {
    auto child = fake_process(root.path(), "chromium-browser --type=renderer");
    auto main = fake_process(root.path(),
                             "chromium-browser --use-fake-ui-for-media-stream https://h/a?dev=1 x");
    EXPECT_EQ(browser_get_stream_url_info(buf, sizeof buf, &running), 0);
    EXPECT_STREQ(buf, "https://h/a?dev=1");
    EXPECT_EQ(running, 1);
    char small[8];
    EXPECT_EQ(browser_get_stream_url_info(small, sizeof small, nullptr), 0);
    EXPECT_STREQ(small, "https:/");
  }
  ASSERT_TRUE(rctest::wait_until([] { return !is_browser_running(); }, 10000));
  // No address anywhere: the cloud's prefix and the device number.
  {
    auto main = fake_process(root.path(), "chromium-browser --use-fake-ui-for-media-stream");
    char big[128];
    EXPECT_EQ(browser_get_stream_url_info(big, sizeof big, nullptr), 0);
    EXPECT_EQ(std::string(big), kPrefix + kFallbackDeviceNumber);
  }
  ASSERT_TRUE(rctest::wait_until([] { return !is_browser_running(); }, 10000));
  // After a launch: the launched address, whatever the command line shows.
  g_real_sleep = true;
  ASSERT_EQ(browser_launch_chromium("https://h/with space"), 0);
  char big[128];
  EXPECT_EQ(browser_get_stream_url_info(big, sizeof big, &running), 0);
  EXPECT_STREQ(big, "https://h/with space");
}

TEST_F(BrowserTest, FailedAutomaticLaunchesWaitFiveSecondsAndLogTheirStreak) {
  tools.answer("su", "", 1);
  for (int i = 1; i <= 11; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(browser_auto_restart_allowed());
    ASSERT_EQ(opencamsh(), -1);
    // No automatic launch for the next five seconds.
    test_clock().advance_ms(4999);
    EXPECT_FALSE(browser_auto_restart_allowed());
    test_clock().advance_ms(1);
  }
  EXPECT_TRUE(logged("[INFO] opencamsh enter count:11"));
  for (int i = 1; i <= 11; ++i) {
    const std::string line = "chromium start fail, continuous fail:" + std::to_string(i) +
                             ", enter count:" + std::to_string(i) + "\n";
    EXPECT_TRUE(logged((i == 10 ? "[ERROR] " : "[WARN] ") + line)) << line;
  }
  // Every automatic launch opens the cloud's prefix with the device number.
  EXPECT_EQ(calls_of("su").size(), 11u);
  EXPECT_TRUE(logged("browser_launch_chromium: " + kPrefix + kFallbackDeviceNumber));

  // The first success reports the streak it ends.
  std::remove((tools.answer_dir + "/su.rc").c_str());
  g_real_sleep = true;
  ASSERT_EQ(opencamsh(), 0);
  EXPECT_TRUE(logged("[INFO] chromium start recovered, previous continuous fail:11"));
  EXPECT_TRUE(browser_auto_restart_allowed());
}

TEST_F(BrowserTest, NoAutomaticLaunchWhileASwitchIsInProgress) {
  browser_begin_external_switch();
  EXPECT_FALSE(browser_auto_restart_allowed());
  EXPECT_EQ(opencamsh(), -1);
  EXPECT_TRUE(calls_of("su").empty());
  EXPECT_FALSE(logged("chromium start fail"));
  browser_end_external_switch();
  EXPECT_TRUE(browser_auto_restart_allowed());
}

TEST_F(BrowserTest, InvalidSwitchAddressesChangeNothing) {
  auto old = fake_process(root.path(), "chromium-browser --use-fake-ui-for-media-stream");
  const std::string cases[] = {
      "",
      "ftp://h/x",
      "www.h/x",
      " https://h/x",
      "HTTPS://h/x",
      "https://h/" + std::string(512 - 10, 'a'),
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url.size());
    EXPECT_EQ(browser_switch_stream_url(url.c_str(), nullptr, 0), -1);
  }
  EXPECT_EQ(browser_switch_stream_url(nullptr, nullptr, 0), -1);
  EXPECT_EQ(log_count("[ERROR] browser_switch_stream_url: invalid url"), 7u);
  EXPECT_TRUE(calls_of("pkill").empty());
  EXPECT_EQ(browser_video_url(), kPrefix);
  EXPECT_TRUE(is_browser_running());
  EXPECT_TRUE(browser_auto_restart_allowed());
}

TEST_F(BrowserTest, ASwitchKillsTheOldBrowserAndOpensTheNewAddress) {
  g_real_sleep = true;
  ASSERT_EQ(browser_launch_chromium("https://h/old"), 0);
  const auto before = browsers();
  ASSERT_EQ(before.size(), 1u);

  // An address ending in "=" gets the device number; the stored prefix does
  // not.
  char opened[128] = "";
  ASSERT_EQ(browser_switch_stream_url("https://h/new?dev=", opened, sizeof opened), 0);
  const std::string want = std::string("https://h/new?dev=") + kFallbackDeviceNumber;
  EXPECT_EQ(opened, want);
  EXPECT_EQ(browser_video_url(), "https://h/new?dev=");
  const auto after = browsers();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].pid, before[0].pid);
  EXPECT_NE(after[0].argv[0].find(want), std::string::npos);
  EXPECT_TRUE(logged("[INFO] browser_switch_stream_url: kill old chromium, launch " + want));
  EXPECT_TRUE(logged("[INFO] browser_switch_stream_url: ok " + want));
  EXPECT_TRUE(browser_auto_restart_allowed());

  // Without a trailing "=" the address opens as given, and a later automatic
  // launch appends the device number to it.
  ASSERT_EQ(browser_switch_stream_url("https://h/plain", nullptr, 0), 0);
  EXPECT_NE(browsers().at(0).argv[0].find("https://h/plain"), std::string::npos);
  profile.kill_all();
  ASSERT_TRUE(rctest::wait_until([] { return !is_browser_running(); }, 10000));
  ASSERT_EQ(opencamsh(), 0);
  EXPECT_NE(browsers().at(0).argv[0].find(std::string("https://h/plain") + kFallbackDeviceNumber),
            std::string::npos);
}

TEST_F(BrowserTest, TheKillLoopEscalatesAndGivesUpAfterTwelveRounds) {
  // A browser that no kill of ours reaches (it does not carry the test's
  // profile, so the test-scoped pkill leaves it alone).
  auto stubborn =
      fake_process(root.path(), "chromium-browser --use-fake-ui-for-media-stream https://h/old",
                   {{"RCAGENT_BROWSER_PROFILE", ""}});
  ASSERT_TRUE(is_browser_running());
  ASSERT_EQ(browser_switch_stream_url("https://h/new", nullptr, 0), 0);
  // Three rounds with SIGTERM, nine with SIGKILL. (The pkill run through su
  // logs its calls too, so the pattern only the agent uses counts rounds.)
  std::vector<std::string> rounds;
  for (const auto& c : calls_of("pkill")) {
    if (c.find(q("chromium-browser.*http")) != std::string::npos) rounds.push_back(c);
  }
  ASSERT_EQ(rounds.size(), 12u);
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    EXPECT_EQ(rounds[i], "pkill " + std::string(i < 3 ? "-TERM" : "-9") + " -f " +
                             q("chromium-browser.*http"));
  }
  const auto pk = calls_of("pkill");
  const std::string fake_ui = " -f " + q("chromium-browser --use-fake-ui");
  EXPECT_GE(std::count(pk.begin(), pk.end(), "pkill -TERM" + fake_ui), 3);
  EXPECT_GE(std::count(pk.begin(), pk.end(), "pkill -9" + fake_ui), 9);
  const auto su = calls_of("su");
  ASSERT_GE(su.size(), 12u);
  EXPECT_EQ(su[0], "su - orangepi -c " + q("pkill -TERM -f 'chromium-browser --use-fake-ui'; "
                                           "pkill -TERM chromium"));
  EXPECT_EQ(su[11], "su - orangepi -c " + q("pkill -9 -f 'chromium-browser --use-fake-ui'; "
                                            "pkill -9 chromium"));
  EXPECT_TRUE(logged(
      "[WARN] browser_switch_stream_url: old chromium may still be exiting, continue launch"));
  // Twelve rounds of 250 ms, then a second before the launch.
  const auto s = browsertest::sleeps();
  ASSERT_GE(s.size(), 13u);
  EXPECT_EQ(std::vector<int>(s.begin(), s.begin() + 13), [] {
    std::vector<int> v(12, 250);
    v.push_back(1000);
    return v;
  }());
}

TEST_F(BrowserTest, AFailedSwitchKeepsTheNewAddressAndDelaysTheRetry) {
  tools.answer("su", "", 1);
  ASSERT_EQ(browser_switch_stream_url("https://h/next?dev=", nullptr, 0), -1);
  EXPECT_EQ(browser_video_url(), "https://h/next?dev=");
  EXPECT_FALSE(browser_auto_restart_allowed());
  test_clock().advance_ms(5000);
  EXPECT_TRUE(browser_auto_restart_allowed());
  EXPECT_TRUE(
      logged("browser_launch_chromium: https://h/next?dev=" + std::string(kFallbackDeviceNumber)));
}

}  // namespace
