// The real rcagent binary on the simulated board, in a temporary root.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "runtime/mylog.h"
#include "runtime/startup.h"
#include "tests/support/test_support.h"

namespace {

using rctest::agent_env;
using rctest::agent_process;

TEST(AgentStartup, FailingGpioSetupExitsWith254BeforeAnyLaterRow) {
  agent_env env;
  env.write_settings({{"gpio", {{"simulate_setup_failure", "true"}}}});
  agent_process agent(env.settings, env.env());
  const auto status = agent.wait_exit(20000);
  ASSERT_TRUE(status.has_value()) << "agent kept running";
  EXPECT_EQ(*status, 254);
  EXPECT_TRUE(env.log_has("[ERROR] WiringPi setup failed!"));
  EXPECT_FALSE(env.log_has("app init stage: app"));
  EXPECT_FALSE(env.log_has("app init stage: runtime"));
  // The board saw the set-up call and nothing after it.
  const auto trace = rctest::split_lines(rctest::read_file(env.trace).value_or(""));
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_NE(trace[0].find(" wiringPiSetup"), std::string::npos);
}

TEST(AgentStartup, FullStartLogsStagesInOrderAndKeepsSevenNamedThreads) {
  agent_env env;
  env.write_settings({{"mystery", {{"knob", "11"}}}});
  agent_process agent(env.settings, env.env());
  ASSERT_TRUE(env.wait_log("app init stage: runtime", 20000)) << agent.stderr_text();

  // Each stage line once, in table order; the first row's stage is never
  // announced.
  const std::string log = env.log_text();
  EXPECT_EQ(log.find("app init stage: core"), std::string::npos);
  size_t last = 0;
  for (const char* stage :
       {"platform_driver", "app", "device_driver", "module_service", "runtime"}) {
    const std::string line = std::string("[INFO] app init stage: ") + stage;
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << stage;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << stage << " twice";
    EXPECT_GT(at, last) << stage;
    last = at;
  }
  // The browser packages row runs among the module services, and announces
  // the streaming mode.
  const size_t mode = log.find("[INFO] runtime_deps: mode=Chromium browser (WEBRTCPUSH_USE_MPP=0)");
  ASSERT_NE(mode, std::string::npos);
  EXPECT_GT(mode, log.find("app init stage: module_service"));
  EXPECT_LT(mode, log.find("app init stage: runtime"));
  // The unknown setting is reported in the log, and start-up went on.
  EXPECT_NE(log.find("[WARN] settings: unknown setting [mystery] knob"), std::string::npos);

  // The steering worker ends at once on a model without a steering wheel
  // (here the large car 0101); the other six keep running.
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
  EXPECT_TRUE(rctest::wait_until(
      [&] { return env.log_has("[INFO] 当前设备无方向盘控制，线程退出"); }, 10000));
  // Still alive a moment later: the agent never ends on its own.
  EXPECT_FALSE(agent.wait_exit(500).has_value());
}

}  // namespace
