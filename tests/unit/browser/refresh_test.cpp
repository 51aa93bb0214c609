// The stream refresh and its cooldown, messages 2 and 2012, the browser's
// runtime packages and the sibling video program.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "browser/runtime_deps.h"
#include "browser/testing.h"
#include "browser_fixture.h"
#include "maintenance/go_deploy.h"
#include "messaging/mqtt_infor_handle.h"
#include "messaging/mqtt_verify.h"
#include "messaging/testing.h"
#include "platform/command_runner.h"
#include "platform/json.h"
#include "runtime/message_routes.h"
#include "runtime/testing.h"

namespace {

using browsertest::BrowserTest;
using browsertest::test_clock;

void write_script(const std::string& path, const std::string& body) {
  rctest::write_file(path, "#!/usr/bin/env bash\n" + body);
  ::chmod(path.c_str(), 0755);
}

class RefreshTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    // An xdotool that lists the windows in windows.txt and fails to activate
    // those in bad.txt; every call is logged.
    bin = root / "/xbin";
    write_script(bin + "/xdotool", "printf '%s\\n' \"$*\" >> " + root / "/xdotool.log" +
                                       "\n"
                                       "case \"$1\" in\n"
                                       "  search) cat " +
                                       root / "/windows.txt" +
                                       " 2>/dev/null; exit 0 ;;\n"
                                       "  windowactivate) ! grep -qx \"$2\" " +
                                       root / "/bad.txt" + " 2>/dev/null ;;\n" + "esac\n");
    path_env = std::make_unique<rctest::scoped_env>(
        std::map<std::string, std::string>{{"PATH", bin + ":" + std::getenv("PATH")}});
  }
  void TearDown() override {
    browser_reset_state();
    path_env.reset();
    BrowserTest::TearDown();
  }
  std::vector<std::string> xdotool_calls() const {
    return rctest::split_lines(rctest::read_file(root / "/xdotool.log").value_or(""));
  }
  std::string bin;
  std::unique_ptr<rctest::scoped_env> path_env;
};

TEST_F(RefreshTest, ThePageIsReloadedOnceThroughTheFirstWindowThatTakesTheKey) {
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
    refresh_cam();
    EXPECT_TRUE(
        logged("[INFO] refresh_cam outcome=PENDING (async submitted, mqtt thread not "
               "blocked, cooldown=20s)"));
    ASSERT_TRUE(wait_log(c.outcome)) << log();
    test_clock().advance_ms(20000);
  }
  EXPECT_TRUE(logged("[WARN] refresh_cam window command fail, window id:4194306"));
  EXPECT_TRUE(logged("[INFO] refresh_cam(async worker): start enter=4"));
  const auto calls = xdotool_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "search --onlyvisible --class chromium-browser"),
            4);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "windowactivate 4194306 key Ctrl+r"), 3);
  // One key per refresh: the second window only after the first failed.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "windowactivate 6291457 key Ctrl+r"), 1);
}

TEST_F(RefreshTest, ASearchThatCannotStartIsAFailure) {
  rctest::scoped_env no_tools({{"PATH", root / "/empty"}});
  refresh_cam();
  ASSERT_TRUE(wait_log("[ERROR] refresh_cam outcome=FAIL reason=popen total_fail=1 enter=1"));
}

TEST_F(RefreshTest, RequestsWithinTwentySecondsOfAnAcceptedOneAreDroppedSilently) {
  const std::string pending = "refresh_cam outcome=PENDING";
  refresh_cam();
  ASSERT_TRUE(wait_log("reason=no_chromium_window total_fail=1"));
  for (int dt : {0, 5000, 19999}) {
    SCOPED_TRACE(dt);
    const long long t = test_clock().ms();
    test_clock().set_ms(t + dt);
    refresh_cam();
    test_clock().set_ms(t);
  }
  EXPECT_EQ(log_count(pending), 1u);
  test_clock().advance_ms(20000);
  refresh_cam();
  EXPECT_EQ(log_count(pending), 2u);
  ASSERT_TRUE(wait_log("reason=no_chromium_window total_fail=2 enter=2"));
  // Many callers at the same moment: one refresh.
  test_clock().advance_ms(20000);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { refresh_cam(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(log_count(pending), 3u);
  ASSERT_TRUE(wait_log("enter=3"));
}

TEST_F(RefreshTest, TheRefreshNeverWaitsForTheWindowCommands) {
  // A window command that takes its time: the caller is back long before.
  write_script(bin + "/xdotool", "sleep 2\necho 1\n");
  const auto start = std::chrono::steady_clock::now();
  refresh_cam();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(wait_log("refresh_cam outcome=OK windows=1 enter=1"));
}

// Messages 2 and 2012 through the dispatcher, verification on and off.
class RefreshMessageTest : public RefreshTest {
 protected:
  void SetUp() override {
    RefreshTest::SetUp();
    mqtt_verify_reset();
    message_routes_clear();
    messaging_routes_register();
    browser_routes_register();
  }
  void TearDown() override {
    mqtt_verify_reset();
    message_routes_clear();
    RefreshTest::TearDown();
  }
  int receive(int type, const std::string& body) {
    const std::string text =
        R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":)" + body + "}";
    const cjson_ptr root_json = json_parse(text.data(), text.size());
    return device_message_receive(root_json.get());
  }
};

TEST_F(RefreshMessageTest, RefreshMessagesReachTheRefreshThroughTheGate) {
  const std::string pending = "refresh_cam outcome=PENDING";
  const std::string future = R"({"token":"tok-1","token_time":"4000000000"})";
  const std::string past = R"({"token":"tok-2","token_time":"1"})";
  const struct {
    int type;
    bool verification;
    std::string body;
    bool refreshed;
    const char* note;  // the gate's word on it, if any
  } cases[] = {
      {2012, false, "{}", true, nullptr},          {2012, true, "{}", true, nullptr},
      {2, false, "{}", true, "[WARN] 不使用验证"}, {2, true, future, true, nullptr},
      {2, true, past, false, "[WARN] 验证不通过"}, {2, true, "{}", false, "[WARN] 验证不通过"},
  };
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.body);
    VERIFIED_MODE = c.verification;
    const std::size_t notes = c.note != nullptr ? log_count(c.note) : 0;
    EXPECT_EQ(receive(c.type, c.body), 0);
    if (c.refreshed) ++expected;
    EXPECT_EQ(log_count(pending), static_cast<std::size_t>(expected));
    if (c.note != nullptr) {
      EXPECT_EQ(log_count(c.note), notes + 1);
    }
    if (c.refreshed) {
      ASSERT_TRUE(wait_log("enter=" + std::to_string(expected)));
    }
    test_clock().advance_ms(20000);
  }
  // A new token is sent to the back end for confirmation.
  EXPECT_TRUE(logged("[INFO] 首次token，发起验证"));
  EXPECT_FALSE(logged("refresh_cam skipped (webrtcpush)"));
}

// ---- Runtime packages ----------------------------------------------------

class PackagesTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    // apt-get that fails pinned installs when fail_pinned exists, and every
    // install when fail_all exists; each call is logged.
    const std::string bin = root / "/abin";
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
    path_env.reset();
    BrowserTest::TearDown();
  }
  std::vector<std::string> apt_calls() const {
    return rctest::split_lines(rctest::read_file(root / "/apt.log").value_or(""));
  }
  void status(const std::string& text) const {
    rctest::write_file(root / "/var/lib/dpkg/status", text);
  }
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
    std::filesystem::remove(root / "/apt.log");
    for (const char* f : {"fail_pinned", "fail_update", "fail_all"}) {
      std::filesystem::remove(root / "/" + f);
    }
    for (const auto& f : c.flags) flag(f);
    status(c.status);
    EXPECT_EQ(ensure_deb_list(), c.rc);
    EXPECT_EQ(apt_calls(), c.calls);
    for (const auto& l : c.lines) EXPECT_TRUE(logged(l)) << l;
  }
}

TEST_F(PackagesTest, TheStartUpRowAnnouncesTheModeAndChecksTheBrowserBinary) {
  status(kChromium + kXdotool);
  EXPECT_EQ(runtime_deps_ensure(), 0);
  EXPECT_TRUE(logged("[INFO] runtime_deps: mode=Chromium browser (WEBRTCPUSH_USE_MPP=0)"));
  EXPECT_TRUE(logged("[ERROR] runtime_deps: chromium binary not found after apt"));
  EXPECT_TRUE(logged("[WARN] runtime_deps: browser stack incomplete"));
  EXPECT_FALSE(logged("browser stack OK"));

  write_script(root / "/usr/bin/chromium", "exit 0\n");
  EXPECT_EQ(runtime_deps_ensure(), 0);
  EXPECT_TRUE(logged("[INFO] runtime_deps: browser stack OK"));

  // A failed installation only warns: start-up goes on.
  status("");
  flag("fail_all");
  EXPECT_EQ(runtime_deps_ensure(), 0);
  EXPECT_EQ(log_count("[WARN] runtime_deps: browser stack incomplete"), 2u);
}

// ---- The sibling video program -----------------------------------------

class SiblingTest : public BrowserTest {
 protected:
  std::string program() const { return root / (std::string(kVidoraDir) + "/vidora"); }
  void install() const {
    write_script(program(), "echo started >> " + root / "/vidora.started" + "\n");
  }
  int starts() const {
    return static_cast<int>(
        rctest::split_lines(rctest::read_file(root / "/vidora.started").value_or("")).size());
  }
};

TEST_F(SiblingTest, OnlyExactlyGoWithTheProgramInstalledSelectsIt) {
  EXPECT_FALSE(browser_sibling_mode_selected("go"));  // not installed
  install();
  const std::pair<const char*, bool> cases[] = {
      {"go", true}, {"GO", false}, {"go ", false}, {" go", false},
      {"g", false}, {"", false},   {"web", false},
  };
  for (const auto& [mode, selected] : cases) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(browser_sibling_mode_selected(mode), selected);
  }
  // The cloud's mode before the deployment check has run.
  EXPECT_FALSE(browser_sibling_mode_selected(go_deploy_webrtc_mode()));
}

TEST_F(SiblingTest, ARunningProgramIsEndedThenStartedAgain) {
  install();
  rctest::background_process old({"sleep", "infinity"}, root / "/old.out");
  tools.answer("pidof", std::to_string(old.pid()) + " 99999999\n");
  browser_start_sibling_program();
  EXPECT_TRUE(rctest::wait_until([&] { return !old.running(); }, 10000));
  ASSERT_TRUE(rctest::wait_until([&] { return starts() == 1; }, 10000));
  const std::string pid = std::to_string(old.pid());
  EXPECT_TRUE(logged("[INFO] 检测到 vidora 进程 " + pid + " 已在运行，尝试终止"));
  EXPECT_TRUE(logged("[INFO] 已终止 vidora 进程 " + pid));
  EXPECT_TRUE(logged("[INFO] 启动 vidora 程序并跳过浏览器"));
  const auto sudo = calls_of("sudo");
  ASSERT_EQ(sudo.size(), 1u);
  EXPECT_EQ(sudo[0], "sudo -u orangepi nohup " + program());
}

TEST_F(SiblingTest, NothingIsStartedWhenTheOldProgramCannotBeEnded) {
  install();
  // A process id that no process has.
  tools.answer("pidof", "4194000\n");
  browser_start_sibling_program();
  EXPECT_TRUE(logged("[WARN] 无法终止 vidora 进程 4194000"));
  EXPECT_TRUE(calls_of("sudo").empty());
  EXPECT_EQ(starts(), 0);
}

TEST_F(SiblingTest, WithoutARunningProgramItIsStarted) {
  install();
  tools.answer("pidof", "", 1);
  browser_start_sibling_program();
  ASSERT_TRUE(rctest::wait_until([&] { return starts() == 1; }, 10000));
  EXPECT_FALSE(logged("尝试终止"));
}

}  // namespace

namespace {

// With native push selected the refresh goes to the push, never to the
// browser's windows. The switch is read once per process, so this runs in a
// child process of its own.
TEST_F(RefreshMessageTest, WithNativePushSelectedAStoppedPushIsNotRefreshed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        settings_set("streaming", "native_push", "true");
        refresh_cam();
        refresh_cam();  // the cooldown did not start
        receive(2, "{}");
        const bool ok = log_count(
                            "[WARN] refresh_cam webrtcpush: not running (wait thread_open_browser "
                            "restart)") == 3 &&
                        !logged("refresh_cam outcome=") &&
                        !logged("refresh_cam skipped (webrtcpush)") &&
                        rctest::read_file(root / "/xdotool.log").value_or("").empty();
        rctest::exit_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
