// The stream-mode supervisor: the start-up row's announcement, the stream
// thread's first decision, the sibling video program and where a refresh
// goes.
#include <string>

#include "browser/browser_open.h"
#include "maintenance/go_deploy.h"
#include "stream_mode/stream_mode.h"
#include "tests/unit/browser/browser_fixture.h"

namespace {

using browsertest::RefreshTest;
using browsertest::write_script;

const std::string kPackages =
    "Package: chromium-browser\nStatus: install ok installed\nVersion: 1:110\n\n"
    "Package: xdotool\nVersion: 1:3.20160805.1-4\n\n";

TEST_F(RefreshTest, TheStartUpRowAnnouncesTheModeThenChecksTheBrowser) {
  rctest::write_file(root / "/var/lib/dpkg/status", kPackages);
  EXPECT_EQ(stream_mode_runtime_deps(), 0);
  const std::string text = log();
  const auto mode = text.find("[INFO] runtime_deps: mode=Chromium browser (WEBRTCPUSH_USE_MPP=0)");
  ASSERT_NE(mode, std::string::npos) << text;
  EXPECT_LT(mode, text.find("[ERROR] runtime_deps: chromium binary not found after apt"));
}

TEST_F(RefreshTest, AModelWithoutVideoEndsTheStreamThreadAtOnce) {
  device_identity_reset();
  rctest::write_file(root / kDeviceIdFile, "RC040300000001\n");
  ASSERT_EQ(device_id_file_init(), 0);
  ASSERT_EQ(device_mqtt_topic_init(), 0);
  ASSERT_EQ(device_model_type(), 403);
  // Called directly on the test's own thread, so its return is the thread's end. No sleeps, no
  // tool calls and no line about the program check together show that it left before any of that
  // work.
  EXPECT_EQ(thread_open_browser(nullptr), nullptr);
  EXPECT_TRUE(browsertest::sleeps().empty());
  EXPECT_FALSE(logged("开始检测vidora可执行文件是否存在"));
  EXPECT_TRUE(tools.calls().empty());
}

// The sibling video program.

class SiblingTest : public browsertest::BrowserTest {
 protected:
  std::string program() const { return root / (std::string(kVidoraDir) + "/vidora"); }
  void install() const {
    // Each run appends one line, so starts() is the number of lines, and a file that was never
    // written counts as no start.
    write_script(program(), "echo started >> " + root / "/vidora.started" + "\n");
  }
  int starts() const {
    return static_cast<int>(
        rctest::split_lines(rctest::read_file(root / "/vidora.started").value_or("")).size());
  }
};

TEST_F(SiblingTest, OnlyExactlyGoWithTheProgramInstalledSelectsIt) {
  EXPECT_FALSE(stream_mode_sibling_selected("go"));  // not installed
  install();
  // The near misses differ by case, a blank at either end or a missing letter, so trimming, case
  // folding or prefix matching in the selection would fail here.
  const std::pair<const char*, bool> cases[] = {
      {"go", true}, {"GO", false}, {"go ", false}, {" go", false},
      {"g", false}, {"", false},   {"web", false},
  };
  for (const auto& [mode, selected] : cases) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(stream_mode_sibling_selected(mode), selected);
  }
  // The cloud's mode before the deployment check has run.
  EXPECT_FALSE(stream_mode_sibling_selected(go_deploy_webrtc_mode()));
}

TEST_F(SiblingTest, ARunningProgramIsEndedThenStartedAgain) {
  install();
  rctest::background_process old({"sleep", "infinity"}, root / "/old.out");
  // The second id lies above Linux's limit of 4194304 for process ids, so it names no process; the
  // start must go ahead all the same.
  tools.answer("pidof", std::to_string(old.pid()) + " 99999999\n");
  stream_mode_start_sibling_program();
  EXPECT_TRUE(rctest::wait_until([&] { return !old.running(); }, 10000));
  ASSERT_TRUE(rctest::wait_until([&] { return starts() == 1; }, 10000));
  const std::string pid = std::to_string(old.pid());
  EXPECT_TRUE(logged("[INFO] 检测到 vidora 进程 " + pid + " 已在运行，尝试终止"));
  EXPECT_TRUE(logged("[INFO] 已终止 vidora 进程 " + pid));
  EXPECT_TRUE(logged("[INFO] 启动 vidora 程序并跳过浏览器"));
  const auto sudo = calls_of("sudo");
  // Exactly one call rules out a double start and makes the index on the next line valid.
  ASSERT_EQ(sudo.size(), 1u);
  EXPECT_EQ(sudo[0], "sudo -u orangepi nohup " + program());
}

TEST_F(SiblingTest, NothingIsStartedWhenTheOldProgramCannotBeEnded) {
  install();
  // A process id that no process has.
  tools.answer("pidof", "4194000\n");
  stream_mode_start_sibling_program();
  EXPECT_TRUE(logged("[WARN] 无法终止 vidora 进程 4194000"));
  EXPECT_TRUE(calls_of("sudo").empty());
  EXPECT_EQ(starts(), 0);
}

TEST_F(SiblingTest, WithoutARunningProgramItIsStarted) {
  install();
  tools.answer("pidof", "", 1);
  stream_mode_start_sibling_program();
  ASSERT_TRUE(rctest::wait_until([&] { return starts() == 1; }, 10000));
  EXPECT_FALSE(logged("尝试终止"));
}

// Without native push a refresh is the browser's page reload.
TEST_F(RefreshTest, WithoutNativePushARefreshReloadsTheBrowsersPage) {
  rctest::write_file(root / "/windows.txt", "4194306\n");
  refresh_cam();
  EXPECT_TRUE(
      logged("[INFO] refresh_cam outcome=PENDING (async submitted, mqtt thread not "
             "blocked, cooldown=20s)"));
  // The reload runs asynchronously. Waiting for its outcome first means the second call meets a
  // finished refresh, so only the cooldown can hold it back.
  ASSERT_TRUE(wait_log("[INFO] refresh_cam outcome=OK windows=1 enter=1"));
  refresh_cam();  // within the cooldown
  EXPECT_EQ(log_count("refresh_cam outcome=PENDING"), 1u);
}

}  // namespace
