// The page reload and its cooldown, and the browser's runtime packages.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "browser/runtime_deps.h"
#include "browser_fixture.h"
#include "platform/command_runner.h"
#include "platform/json.h"
#include "runtime/message_routes.h"

namespace {

using browsertest::BrowserTest;
using browsertest::RefreshTest;
using browsertest::test_clock;
using browsertest::write_script;

// Drives the page reload and the package check against scripted commands placed first in PATH,
// with small files under the test's root choosing what each command answers. The reload runs on a
// worker, so its tests wait for an outcome line in the log before they change the files, the clock
// or PATH again. The cooldown is crossed by moving the fixture's clock, not by waiting. The
// package check is called directly, and its tests compare the return code, the log and the
// recorded apt-get calls.
TEST_F(RefreshTest, ThePageIsReloadedOnceThroughTheFirstWindowThatTakesTheKey) {
  // The rows share running counters and depend on their order: enter goes from 1 to 4, while
  // total_fail rises only on the three failing rows.
  const struct {
    const char* windows;
    const char* bad;
    const char* outcome;
  } cases[] = {
      {"", "", "[WARN] refresh_cam outcome=FAIL reason=no_chromium_window total_fail=1 enter=1"},
      {"4194306\n6291457\n", "", "[INFO] refresh_cam outcome=OK windows=1 enter=2"},
      {"4194306\n6291457\n", "4194306\n",
       "[WARN] refresh_cam outcome=FAIL reason=partial success=1 fail=1 total_fail=2 enter=3"},
      {"4194306\n", "4194306\n",
       "[WARN] refresh_cam outcome=FAIL reason=no_chromium_window total_fail=3 enter=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    rctest::write_file(root / "/windows.txt", c.windows);
    rctest::write_file(root / "/bad.txt", c.bad);
    browser_refresh_page();
    EXPECT_TRUE(
        logged("[INFO] refresh_cam outcome=PENDING (async submitted, mqtt thread not "
               "blocked, cooldown=20s)"));
    // The worker reads both window files, so they must stay as they are until its outcome is
    // logged. The enter number makes each outcome text unique, so an earlier row's line cannot end
    // the wait.
    ASSERT_TRUE(wait_log(c.outcome)) << log();
    // Moves to the end of the cooldown; without this the next row's request would be dropped.
    test_clock().advance_ms(20000);
  }
  EXPECT_TRUE(logged("[WARN] refresh_cam window command fail, window id:4194306"));
  EXPECT_TRUE(logged("[INFO] refresh_cam(async worker): start enter=4"));
  const auto calls = xdotool_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "search --onlyvisible --class chromium-browser"),
            4);
  // The first window is tried in rows two, three and four. It takes the key in row two, which ends
  // that refresh before the second window.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "windowactivate 4194306 key Ctrl+r"), 3);
  // One key per refresh: the second window only after the first failed.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "windowactivate 6291457 key Ctrl+r"), 1);
}

TEST_F(RefreshTest, ASearchThatCannotStartIsAFailure) {
  rctest::scoped_env no_tools({{"PATH", root / "/empty"}});
  browser_refresh_page();
  // Waiting here keeps the empty PATH in force until the worker has tried its search; no_tools
  // ends with the test body.
  ASSERT_TRUE(wait_log("[ERROR] refresh_cam outcome=FAIL reason=popen total_fail=1 enter=1"));
}

TEST_F(RefreshTest, RequestsWithinTwentySecondsOfAnAcceptedOneAreDroppedSilently) {
  const std::string pending = "refresh_cam outcome=PENDING";
  browser_refresh_page();
  // Lets the first refresh finish, so the drops below come from the cooldown and not from a
  // refresh still running.
  ASSERT_TRUE(wait_log("reason=no_chromium_window total_fail=1"));
  for (int dt : {0, 5000, 19999}) {
    SCOPED_TRACE(dt);
    const long long t = test_clock().ms();
    // Each offset is measured from the same accepted request, and the clock is put back
    // afterwards. A request at 19999 ms is still dropped, while one at exactly 20000 ms, further
    // down, is accepted.
    test_clock().set_ms(t + dt);
    browser_refresh_page();
    test_clock().set_ms(t);
  }
  EXPECT_EQ(log_count(pending), 1u);
  test_clock().advance_ms(20000);
  browser_refresh_page();
  EXPECT_EQ(log_count(pending), 2u);
  ASSERT_TRUE(wait_log("reason=no_chromium_window total_fail=2 enter=2"));
  // Many callers at the same moment: one refresh.
  test_clock().advance_ms(20000);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { browser_refresh_page(); });
  for (auto& t : callers) t.join();
  // The pending line is written before the call returns, so it can be counted once the callers are
  // joined: two earlier requests plus one from the eight threads.
  EXPECT_EQ(log_count(pending), 3u);
  ASSERT_TRUE(wait_log("enter=3"));
}

TEST_F(RefreshTest, TheRefreshNeverWaitsForTheWindowCommands) {
  // A window command that takes its time: the caller is back long before.
  write_script(bin + "/xdotool", "sleep 2\necho 1\n");
  // Measured in real time, as the fixture's clock is driven by the test and would not show a
  // blocked caller.
  const auto start = std::chrono::steady_clock::now();
  browser_refresh_page();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(wait_log("refresh_cam outcome=OK windows=1 enter=1"));
}

// ---- Runtime packages ----------------------------------------------------

class PackagesTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    // apt-get that fails pinned installs when fail_pinned exists, and every
    // install when fail_all exists; each call is logged.
    const std::string bin = root / "/abin";
    // The call is logged before any check, so failed calls are recorded too. The update is
    // answered before fail_all is looked at, so that flag fails installs only. A pinned install is
    // recognised by the "=" in its arguments.
    write_script(bin + "/apt-get", "printf 'apt-get %s\\n' \"$*\" >> " + root / "/apt.log" +
                                       "\n"
                                       "[ \"$1\" = update ] && { [ -f " +
                                       root / "/fail_update" +
                                       " ] && exit 1; exit 0; }\n"
                                       "[ -f " +
                                       root / "/fail_all" +
                                       " ] && exit 1\n"
                                       "case \"$*\" in *=*) [ -f " +
                                       root / "/fail_pinned" + " ] && exit 1 ;; esac\nexit 0\n");
    path_env = std::make_unique<rctest::scoped_env>(
        std::map<std::string, std::string>{{"PATH", bin + ":" + std::getenv("PATH")}});
  }
  void TearDown() override {
    // The last environment change is undone first, before the base fixture drops its own.
    path_env.reset();
    BrowserTest::TearDown();
  }
  // A missing log means apt-get never ran and gives an empty list, which the first row of the
  // install table expects.
  std::vector<std::string> apt_calls() const {
    return rctest::split_lines(rctest::read_file(root / "/apt.log").value_or(""));
  }
  void status(const std::string& text) const {
    rctest::write_file(root / "/var/lib/dpkg/status", text);
  }
  // Only the file's existence counts, so it is left empty.
  void flag(const std::string& name) const { rctest::write_file(root / "/" + name, ""); }
  std::unique_ptr<rctest::scoped_env> path_env;
};

const std::string kChromium =
    "Package: chromium-browser\nStatus: install ok installed\nVersion: 1:110\n\n";
const std::string kXdotool = "Package: xdotool\nVersion: 1:3.20160805.1-4\n\n";
const std::string kPinnedChromium =
    "apt-get install -y --no-install-recommends "
    "chromium-browser=1:110.0.5481.4-0ubuntu1~jammy~rkmpp20230130";

TEST_F(PackagesTest, ThePackageDatabaseIsReadStanzaByStanza) {
  // The near misses matter: a longer package name, an xdotool stanza with no version, and another
  // package's version just before the wanted stanza. The last stanza has an extra field and no
  // blank line after it.
  status(
      "Package: chromium-browser-l10n\nVersion: 9\n\n"
      "Package: xdotool\nStatus: deinstall ok config-files\n\n"
      "Package: other\nVersion: 7\n\n"
      "Package: chromium-browser\nArchitecture: arm64\nVersion: 1:110.0\n");
  std::string v;
  EXPECT_TRUE(dpkg_installed_version("chromium-browser", v));
  EXPECT_EQ(v, "1:110.0");
  EXPECT_FALSE(dpkg_installed_version("xdotool", v));
  EXPECT_FALSE(dpkg_installed_version("chromium", v));
  std::filesystem::remove(root / "/var/lib/dpkg/status");
  EXPECT_FALSE(dpkg_installed_version("chromium-browser", v));
}

TEST_F(PackagesTest, MissingPackagesAreInstalledPinnedFirst) {
  // Calls must match exactly and in order. In the first row chromium-browser's version differs
  // from the pin, yet nothing is installed. A failed update does not stop the installs, and -1
  // comes only when both the pinned and the plain install fail.
  const struct {
    std::string status;
    std::vector<std::string> flags;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    int rc;
  } cases[] = {
      {kChromium + kXdotool, {}, {}, {"[INFO] runtime_deps: deb packages OK"}, 0},
      {kXdotool,
       {},
       {"apt-get update", kPinnedChromium},
       {"[WARN] runtime_deps: missing package chromium-browser (pin "
        "1:110.0.5481.4-0ubuntu1~jammy~rkmpp20230130)",
        "[INFO] runtime_deps: DEBIAN_FRONTEND=noninteractive apt-get update"},
       0},
      {kXdotool,
       {"fail_pinned", "fail_update"},
       {"apt-get update", kPinnedChromium,
        "apt-get install -y --no-install-recommends chromium-browser"},
       {"[WARN] runtime_deps: apt-get update failed",
        "[WARN] runtime_deps: pinned install failed "
        "chromium-browser=1:110.0.5481.4-0ubuntu1~jammy~rkmpp20230130, trying latest"},
       0},
      {"Package: xdotool\nVersion: \n\n",
       {"fail_all"},
       {"apt-get update", kPinnedChromium,
        "apt-get install -y --no-install-recommends chromium-browser"},
       {"[INFO] runtime_deps: xdotool installed= want=1:3.20160805.1-4",
        "[ERROR] runtime_deps: failed to install chromium-browser"},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The rows share one root, so calls and flags left by the row before would spoil this one.
    std::filesystem::remove(root / "/apt.log");
    for (const char* f : {"fail_pinned", "fail_update", "fail_all"}) {
      std::filesystem::remove(root / "/" + f);
    }
    for (const auto& f : c.flags) flag(f);
    status(c.status);
    EXPECT_EQ(ensure_deb_list(), c.rc);
    EXPECT_EQ(apt_calls(), c.calls);
    // The agent's log is not cleared between rows, so a line listed here proves something only if
    // no earlier row has logged it.
    for (const auto& l : c.lines) EXPECT_TRUE(logged(l)) << l;
  }
}

TEST_F(PackagesTest, TheBrowserBinaryIsChecked) {
  status(kChromium + kXdotool);
  EXPECT_EQ(runtime_deps_ensure(), 0);
  EXPECT_TRUE(logged("[ERROR] runtime_deps: chromium binary not found after apt"));
  EXPECT_TRUE(logged("[WARN] runtime_deps: browser stack incomplete"));
  EXPECT_FALSE(logged("browser stack OK"));

  // This file is the only change between the two runs, so it alone turns the result to OK.
  write_script(root / "/usr/bin/chromium", "exit 0\n");
  EXPECT_EQ(runtime_deps_ensure(), 0);
  EXPECT_TRUE(logged("[INFO] runtime_deps: browser stack OK"));

  // A failed installation only warns: start-up goes on.
  status("");
  flag("fail_all");
  EXPECT_EQ(runtime_deps_ensure(), 0);
  // The binary is still in place, so the second warning comes from the failed packages.
  EXPECT_EQ(log_count("[WARN] runtime_deps: browser stack incomplete"), 2u);
}

}  // namespace
