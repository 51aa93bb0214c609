// The browser tests' common ground: a temporary root with the log, the
// device number (the fallback identity), a driven clock, a sleep that is
// recorded, and a stand-in browser that stays up with a browser's command
// line, found by the agent's process scan like a real one.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser_open.h"
#include "browser/testing.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "identity/testing.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "runtime/testing.h"
#include "tests/support/agent_log.h"
#include "tests/support/browser_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_support.h"

namespace browsertest {

// Where the fixture's clock starts (monotonic milliseconds).
inline constexpr long long kNowMs = 1'800'000'000;
// The clock the browser code reads while a BrowserTest runs.
inline rctest::fake_clock& test_clock() {
  return *rctest::fake_clock::active();
}

// Every browser wait, recorded; a real sleep only when the test asks for it
// (a stand-in browser takes a moment to come up).
inline std::mutex g_sleep_mu;
inline std::vector<int> g_sleeps;
inline std::atomic<bool> g_real_sleep{false};
inline void record_sleep(int ms) {
  {
    std::lock_guard<std::mutex> lock(g_sleep_mu);
    g_sleeps.push_back(ms);
  }
  if (g_real_sleep) delay_ms(ms);
}
inline std::vector<int> sleeps() {
  std::lock_guard<std::mutex> lock(g_sleep_mu);
  return g_sleeps;
}
inline void clear_sleeps() {
  std::lock_guard<std::mutex> lock(g_sleep_mu);
  g_sleeps.clear();
}

inline const std::string kPrefix = "https://127.0.0.1:9/viewer?dev=";

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_reset();
    settings_set("paths", "root", root.path());
    settings_set("identity", "topic_wait_ms", "0");
    ASSERT_EQ(mylog_init(), 0);
    // Every command writes its lines here: the tests count them.
    mylog_set_repeat_window_ms(0);
    device_identity_reset();
    // A number of no known model: the fallback identity, whose number is the
    // one the stream page gets.
    rctest::write_file(root / kDeviceIdFile, "XX999900000001\n");
    device_id_file_init();
    device_mqtt_topic_init();
    g_mqtt_cam_config_t->video_url = kPrefix;
    browser_reset_state();
    clock.emplace(kNowMs * 1'000'000);
    clock->on_sleep(record_sleep);
    g_real_sleep = false;
    clear_sleeps();
    env = std::make_unique<rctest::scoped_env>(
        rctest::browser_env(tools, rctest::browser_kind::fake, profile_dir()));
  }
  void TearDown() override {
    // A refresh still queued must not outlive the test's stand-ins.
    browser_reset_state();
    profile.kill_all();
    env.reset();
    clock.reset();
    mylog_shutdown();
    device_identity_reset();
    settings_reset();
  }

  std::string profile_dir() const { return root.path() + "/profile"; }
  std::string log() const { return rctest::agent_log_text(); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::size_t log_count(const std::string& text) const {
    const std::string l = log();
    std::size_t n = 0;
    for (std::size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  bool wait_log(const std::string& text, int timeout_ms = 20000) const {
    return rctest::wait_until([&] { return logged(text); }, timeout_ms);
  }
  // The calls of one tool, as the stand-ins logged them.
  std::vector<std::string> calls_of(const std::string& tool) const {
    std::vector<std::string> out;
    for (const auto& c : tools.calls()) {
      if (c == tool || c.rfind(tool + " ", 0) == 0) out.push_back(c);
    }
    return out;
  }
  std::vector<rctest::browser_proc> browsers() const {
    return rctest::stream_browsers(profile_dir());
  }

  rctest::temp_root root;
  std::optional<rctest::fake_clock> clock;
  rctest::standins tools{root};
  struct profile_killer {
    std::string dir;
    void kill_all() const { rctest::kill_profile_processes(dir); }
  } profile{root.path() + "/profile"};
  std::unique_ptr<rctest::scoped_env> env;
};

inline void write_script(const std::string& path, const std::string& body) {
  rctest::write_file(path, "#!/usr/bin/env bash\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A browser test with an xdotool stand-in for the page reload.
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

}  // namespace browsertest
