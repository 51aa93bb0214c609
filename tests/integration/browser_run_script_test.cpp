// scripts/run shows the stream: the simulated vehicle's browser opens the
// stream page on its display, a screenshot is written, and the printed phone
// reloads the page.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "tests/support/browser_support.h"
#include "tests/support/test_support.h"

namespace {

int page_loads(const std::string& sim) {
  int n = 0;
  for (const auto& line :
       rctest::split_lines(rctest::read_file(sim + "/config_service.log").value_or(""))) {
    if (line.find("\"GET /viewer?dev=") != std::string::npos) ++n;
  }
  return n;
}

TEST(RunScriptBrowser, TheVehicleShowsItsStreamPageAndThePhoneReloadsIt) {
  rctest::temp_root root;
  const std::string sim = root / "/sim";
  const std::string out = root / "/run.out";
  rctest::background_process script({"bash", std::string(RCAGENT_SOURCE_DIR) + "/scripts/run",
                                     "--binary", RCAGENT_BINARY, "--root", sim, "--model", "tank"},
                                    out);
  auto printed = [&] { return rctest::read_file(out).value_or(""); };
  // The match is copied out while the text it points into still lives.
  std::string shot;
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        const std::string text = printed();
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(R"(screenshot: (\S+\.png))"))) return false;
        shot = m[1].str();
        return true;
      },
      180000))
      << printed();
  EXPECT_EQ(shot, sim + "/screenshot.png");
  const auto png = rctest::read_file(shot).value_or("");
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const int loads = page_loads(sim);
  EXPECT_GE(loads, 1);

  ASSERT_TRUE(rctest::wait_until(
      [&] { return printed().find("vehicle ready") != std::string::npos; }, 60000));
  // The page can load before the window manager has the browser's window,
  // and a window not yet managed cannot be activated for the reload.
  std::smatch shown;
  const std::string text = printed();
  ASSERT_TRUE(std::regex_search(text, shown, std::regex(R"(display is (:\d+))"))) << text;
  ASSERT_TRUE(rctest::wait_managed_window(shown[1].str(), "chromium-browser", 60000))
      << text << rctest::read_file(sim + "/openbox.log").value_or("")
      << rctest::agent_log_text(sim);
  const command_result r = command_run({sim + "/phone", "refresh"}, {.timeout_ms = 20000});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(rctest::wait_until([&] { return page_loads(sim) > loads; }, 60000))
      << rctest::read_file(sim + "/config_service.log").value_or("") << printed()
      << rctest::agent_log_text(sim);

  // Stopping the vehicle takes its browser with it.
  script.stop();
  EXPECT_TRUE(rctest::wait_until(
      [&] { return rctest::stream_browsers(sim + "/browser-profile").empty(); }, 20000));
}

}  // namespace
