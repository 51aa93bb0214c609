// A page switch with the real browser: the old browser goes, the new address
// is loaded.
#include <string>

#include "browser_fixture.h"

namespace {

// Launches a real browser on its own X display, switches it to a second address and judges by the
// page server's load counts and the process ids, so a launch that returns 0 without loading its
// page still fails.
class RealBrowserTest : public browsertest::BrowserTest {};

TEST_F(RealBrowserTest, ASwitchKillsTheBrowserAndTheNewPageIsLoaded) {
  rctest::x_display x(root / "/x");
  rctest::test_ca ca(root / "/ca");
  rctest::page_server pages(ca, root / "/pages");
  rctest::browser_profile real(profile_dir(), ca.ca_file);
  rctest::scoped_env real_env(
      rctest::browser_env(tools, rctest::browser_kind::real, profile_dir()));
  settings_set("browser", "display", x.name());
  browsertest::test_clock().on_sleep(delay_ms);  // real waits: the browser takes its time

  const std::string first = pages.origin() + "/first?dev=1";
  ASSERT_EQ(browser_launch_chromium(first.c_str()), 0) << log();
  ASSERT_TRUE(rctest::wait_until([&] { return pages.loads("/first?dev=1") >= 1; }, 120000));
  const auto before = browsers();
  ASSERT_EQ(before.size(), 1u);

  char opened[256] = "";
  const std::string next = pages.origin() + "/next?dev=";
  ASSERT_EQ(browser_switch_stream_url(next.c_str(), opened, sizeof opened), 0) << log();
  EXPECT_EQ(std::string(opened), next + kFallbackDeviceNumber);
  ASSERT_TRUE(rctest::wait_until(
      [&] { return pages.loads(std::string("/next?dev=") + kFallbackDeviceNumber) >= 1; }, 120000));
  const auto after = browsers();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].pid, before[0].pid);
  EXPECT_EQ(after[0].argv.back(), next + kFallbackDeviceNumber);
  // Ends the browser while its display and page server, locals of this test, still exist.
  real.kill_all();
}

}  // namespace
