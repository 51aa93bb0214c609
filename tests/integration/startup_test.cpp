// The real rcagent binary on the simulated board, in a temporary root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/mylog.h"
#include "runtime/startup.h"
#include "tests/support/test_support.h"

namespace {

using rctest::agent_process;
using rctest::temp_root;

struct agent_fixture {
  temp_root root;
  rctest::standins tools{root};
  std::string settings = root / "/rcagent.conf";
  std::string trace = root / "/gpio.trace";

  void write_settings(const std::map<std::string, std::map<std::string, std::string>>& extra = {}) {
    std::map<std::string, std::map<std::string, std::string>> groups = {
        {"paths", {{"root", root.path()}}},
        {"gpio", {{"trace_file", trace}}},
    };
    for (const auto& [g, kv] : extra) {
      for (const auto& [k, v] : kv) groups[g][k] = v;
    }
    rctest::write_file(settings, rctest::settings_text(groups));
  }

  std::string log_text() const {
    const std::string dir = root / kLogDirectory;
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      all += rctest::read_file(entry.path().string()).value_or("");
    }
    return all;
  }

  bool log_has(const std::string& text) const {
    try {
      return log_text().find(text) != std::string::npos;
    } catch (const std::filesystem::filesystem_error&) {
      return false;
    }
  }
};

TEST(AgentStartup, FailingGpioSetupExitsWith254BeforeAnyLaterRow) {
  agent_fixture f;
  f.write_settings({{"gpio", {{"simulate_setup_failure", "true"}}}});
  agent_process agent(f.settings, f.tools.env());
  const auto status = agent.wait_exit(20000);
  ASSERT_TRUE(status.has_value()) << "agent kept running";
  EXPECT_EQ(*status, 254);
  EXPECT_TRUE(f.log_has("[ERROR] WiringPi setup failed!"));
  EXPECT_FALSE(f.log_has("app init stage: app"));
  EXPECT_FALSE(f.log_has("app init stage: runtime"));
  // The board saw the set-up call and nothing after it.
  const auto trace = rctest::split_lines(rctest::read_file(f.trace).value_or(""));
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_NE(trace[0].find(" wiringPiSetup"), std::string::npos);
}

TEST(AgentStartup, FullStartLogsStagesInOrderAndKeepsSevenNamedThreads) {
  agent_fixture f;
  f.write_settings({{"mystery", {{"knob", "11"}}}});
  agent_process agent(f.settings, f.tools.env());
  ASSERT_TRUE(rctest::wait_until([&] { return f.log_has("app init stage: runtime"); }, 20000))
      << agent.stderr_text();

  // Each stage line once, in table order; the first row's stage is never
  // announced.
  const std::string log = f.log_text();
  EXPECT_EQ(log.find("app init stage: core"), std::string::npos);
  size_t last = 0;
  for (const char* stage : {"platform_driver", "runtime"}) {
    const std::string line = std::string("[INFO] app init stage: ") + stage;
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << stage;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << stage << " twice";
    EXPECT_GT(at, last) << stage;
    last = at;
  }
  // The unknown setting is reported in the log, and start-up went on.
  EXPECT_NE(log.find("[WARN] settings: unknown setting [mystery] knob"), std::string::npos);

  // The steering worker ends at once on a model without a steering wheel
  // (here: no model at all); the other six keep running.
  std::vector<std::string> names;
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        names = agent.thread_names();
        return std::all_of(std::begin(kWorkerThreadNames), std::end(kWorkerThreadNames),
                           [&](const std::string& n) {
                             return n == "steering" ||
                                    std::find(names.begin(), names.end(), n) != names.end();
                           });
      },
      10000));
  EXPECT_TRUE(rctest::wait_until([&] { return f.log_has("[INFO] 当前设备无方向盘控制，线程退出"); },
                                 10000));
  // Still alive a moment later: the agent never ends on its own.
  EXPECT_FALSE(agent.wait_exit(500).has_value());
}

}  // namespace
