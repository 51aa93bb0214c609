// The real agent with a real Chromium under Xvfb: the stream page is opened,
// reloaded on request, and reopened when the browser dies; a launch that
// keeps failing is retried every five seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/browser_support.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* kNumber = "RC020200000001";  // tank 0202
constexpr const char* kAgentUser = "agent";
constexpr const char* kAgentPassword = "agent-pw";
constexpr const char* kPhoneUser = "phone";
constexpr const char* kPhonePassword = "phone-pw";
// Chromium starts slowly on a busy machine.
constexpr int kBrowserTimeoutMs = 120000;

class BrowserChromium : public ::testing::Test {
 protected:
  void start_agent(const std::map<std::string, std::string>& env_vars) {
    env.write_settings({{"mqtt",
                         {{"port", std::to_string(broker.port())},
                          {"username", kAgentUser},
                          {"password", kAgentPassword}}},
                        {"browser", {{"display", display}}}});
    agent = std::make_unique<rctest::agent_process>(env.settings, env_vars);
  }
  // Log lines (with their time of day in milliseconds) that contain `text`.
  std::vector<long long> log_times(const std::string& text) const {
    std::vector<long long> out;
    for (const auto& line : rctest::split_lines(env.log_text())) {
      if (line.find(text) == std::string::npos || line.size() < 23) continue;
      const int h = std::stoi(line.substr(11, 2));
      const int m = std::stoi(line.substr(14, 2));
      const int s = std::stoi(line.substr(17, 2));
      const int ms = std::stoi(line.substr(20, 3));
      out.push_back(((h * 60LL + m) * 60 + s) * 1000 + ms);
    }
    return out;
  }

  rctest::agent_env env{kNumber};
  rctest::mqtt_broker broker{{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}}};
  std::string display = ":0";
  std::unique_ptr<rctest::agent_process> agent;
};

TEST_F(BrowserChromium, ThePageIsShownReloadedAndReopenedAndItsAddressRunsNothing) {
  rctest::x_display x(env.root / "/x");
  display = x.name();
  rctest::page_server pages(env.ca, env.root / "/pages");
  rctest::browser_profile profile(env.root / "/profile", env.ca.ca_file);

  // The cloud's page address carries every character a shell would act on.
  const std::string mark1 = env.root / "/ran1";
  const std::string mark2 = env.root / "/ran2";
  const std::string prefix =
      pages.origin() + "/p a'b\"c$(touch " + mark1 + ")`touch " + mark2 + "`;x?dev=";
  const std::string url = prefix + kNumber;
  env.set_config({broker.address()}, prefix);
  start_agent(rctest::browser_env(env.tools, rctest::browser_kind::real, profile.dir()));

  ASSERT_TRUE(rctest::wait_until([&] { return pages.loads("/p") >= 1; }, kBrowserTimeoutMs))
      << env.log_text();
  EXPECT_GE(pages.loads("/p%20a'b%22c$(touch%20"), 1);

  // One browser, whose last argument is the address, unchanged.
  auto browsers = rctest::stream_browsers(profile.dir());
  ASSERT_EQ(browsers.size(), 1u);
  const auto& argv = browsers[0].argv;
  EXPECT_EQ(argv.back(), url);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), url), 1);
  EXPECT_EQ(argv[argv.size() - 2], "--use-fake-ui-for-media-stream");
  EXPECT_NE(argv[0].find("/chromium-browser"), std::string::npos);
  EXPECT_TRUE(env.log_has("[INFO] browser_launch_chromium: " + url));

  // Message 2012 reloads the page (Ctrl+r in the browser's window), once the
  // window is up: the page can load before the window manager has the window.
  ASSERT_TRUE(x.wait_managed_window("chromium-browser", kBrowserTimeoutMs));
  rctest::mqtt_test_client phone(broker, kPhoneUser, kPhonePassword);
  ASSERT_TRUE(phone.wait_ready());
  ASSERT_TRUE(rctest::wait_until([&] { return env.log_has("MQTT已连接"); }, 30000));
  const int before_refresh = pages.loads("/p");
  ASSERT_TRUE(phone.publish(std::string("app2dev/") + kNumber,
                            R"({"head":{"message_type":2012},"body":{}})"));
  ASSERT_TRUE(env.wait_log("refresh_cam outcome=OK windows=1 ", 30000)) << env.log_text();
  EXPECT_TRUE(
      rctest::wait_until([&] { return pages.loads("/p") > before_refresh; }, kBrowserTimeoutMs));

  // A browser that dies is started again within a second.
  const pid_t old_pid = browsers[0].pid;
  const int before_kill = pages.loads("/p");
  const auto killed_at = clock_mono_ms();
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  std::int64_t back_at = 0;
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        for (const auto& b : rctest::stream_browsers(profile.dir())) {
          if (b.pid != old_pid) {
            back_at = clock_mono_ms();
            return true;
          }
        }
        return false;
      },
      10000));
  EXPECT_LT(back_at - killed_at, 1000);
  EXPECT_TRUE(
      rctest::wait_until([&] { return pages.loads("/p") > before_kill; }, kBrowserTimeoutMs));
  EXPECT_TRUE(env.log_has("[INFO] open cam (Chromium fallback)"));

  EXPECT_FALSE(rctest::file_exists(mark1));
  EXPECT_FALSE(rctest::file_exists(mark2));
  EXPECT_TRUE(agent->running());
  agent->kill_now();
  profile.kill_all();
}

TEST_F(BrowserChromium, ALaunchThatKeepsFailingIsRetriedEveryFiveSeconds) {
  env.tools.answer("su", "", 1);
  start_agent(env.env());
  const std::string fail = "chromium start fail, continuous fail:";
  ASSERT_TRUE(env.wait_log(fail + "3, enter count:3", 60000)) << env.log_text();
  const auto times = log_times(fail);
  ASSERT_GE(times.size(), 3u);
  for (std::size_t i = 1; i < times.size(); ++i) {
    // Never sooner than five seconds; the upper bound only says it does not
    // stall.
    EXPECT_GE(times[i] - times[i - 1], 4950) << i;
    EXPECT_LT(times[i] - times[i - 1], 9000) << i;
  }
  EXPECT_TRUE(env.log_has("[WARN] " + fail + "1, enter count:1"));
  EXPECT_TRUE(env.log_has("[ERROR] browser_launch_chromium failed ret=1"));
  const auto opens = log_times("open cam (Chromium fallback)").size();
  EXPECT_LE(opens - log_times(fail).size(), 1u);
  EXPECT_TRUE(env.log_has("[INFO] runtime_deps: mode=Chromium browser (WEBRTCPUSH_USE_MPP=0)"));
}

// Two simulated vehicles on one machine, each in its own root with a browser
// that stays up: neither takes the other's browser for its own, so each
// launches one, on its own page.
TEST(BrowserFinder, TwoAgentsInTwoRootsEachLaunchTheirOwnBrowser) {
  struct vehicle {
    explicit vehicle(const std::string& n) : number(n), env(n) {
      env.set_config({"127.0.0.1"}, "https://127.0.0.1/viewer-" + number + "?dev=");
    }
    std::string number;
    rctest::agent_env env;
    rctest::browser_profile profile{env.root / "/profile", env.ca.ca_file};
    std::unique_ptr<rctest::agent_process> agent;
    // The page on the command line of this vehicle's one browser, once it
    // has one.
    std::string page() const {
      const auto b = rctest::stream_browsers(profile.dir());
      if (b.size() != 1) return "";
      // The stand-in shows its whole command line as its first argument.
      const std::string& line = b[0].argv.front();
      const std::size_t at = line.rfind(' ');
      return at == std::string::npos ? line : line.substr(at + 1);
    }
  };
  vehicle first("RC010100000001");
  vehicle second("RC010100000002");
  for (vehicle* v : {&first, &second}) {
    v->agent = std::make_unique<rctest::agent_process>(
        v->env.settings,
        rctest::browser_env(v->env.tools, rctest::browser_kind::fake, v->profile.dir()));
    const std::string want = "https://127.0.0.1/viewer-" + v->number + "?dev=" + v->number;
    ASSERT_TRUE(rctest::wait_until([&] { return v->page() == want; }, 60000)) << v->page() << "\n"
                                                                              << v->env.log_text();
  }
  // The first one's browser still runs beside the second's.
  EXPECT_EQ(first.page(), "https://127.0.0.1/viewer-RC010100000001?dev=RC010100000001");
  for (vehicle* v : {&first, &second}) {
    v->agent->kill_now();
    v->profile.kill_all();
  }
}

}  // namespace
