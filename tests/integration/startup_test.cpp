// The real rcagent binary on the simulated board, in a temporary root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/mylog.h"
#include "runtime/startup.h"
#include "tests/support/mqtt_broker.h"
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

  // Sound set-up rows between the GPIO set-up and the device number: the
  // profile set is missing here (an optional row, a warning), the card's
  // modules are registered through the sound server.
  const size_t audio_config = log.find("[WARN] 音频配置初始化失败");
  const size_t audio_runtime = log.find("[INFO] 音频命令执行初始化成功");
  ASSERT_NE(audio_config, std::string::npos);
  ASSERT_NE(audio_runtime, std::string::npos);
  EXPECT_LT(audio_config, audio_runtime);
  EXPECT_LT(audio_runtime, log.find("[INFO] app init stage: app"));
  EXPECT_NE(log.find("[INFO] 喇叭 注册成功 (module-alsa-sink device=hw:2,0)"), std::string::npos);
  EXPECT_NE(log.find("[INFO] 麦 注册成功 (module-alsa-source device=hw:2,0)"), std::string::npos);
  // After the table, the connection prompt: no prompt file on this board,
  // so the system sound for a success.
  ASSERT_TRUE(env.wait_log("中文音频不存在", 10000));
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        for (const std::string& c : env.tools.calls()) {
          if (c.find("paplay") == 0 && c.find("stereo/service-login.ogg") != std::string::npos)
            return true;
        }
        return false;
      },
      10000));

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

namespace {

// A configuration service that takes the connection and never answers: the
// agent does not hang at start-up; it runs on the default configuration.
TEST(AgentStartup, SilentConfigurationServiceLeavesTheAgentRunningOnTheDefaults) {
  rctest::agent_env f;
  f.config_service.set_mode(rctest::https_server::mode::silent);
  f.write_settings({{"cloud", {{"connect_timeout_s", "2"}, {"request_timeout_s", "3"}}},
                    {"mqtt", {{"default_host", "127.0.0.9"}}}});
  rctest::agent_process agent(f.settings, f.env());
  ASSERT_TRUE(f.wait_log("app init stage: runtime", 30000)) << agent.stderr_text();
  EXPECT_TRUE(f.log_has("[WARN] 配置服务无应答，使用默认配置"));
  // One try each, no retry after a time-out: the prompt-language check of an
  // online board, the configuration, the sibling program's check.
  EXPECT_EQ(f.config_service.connections(), 3);
  EXPECT_TRUE(f.wait_log("mosquitto_connect_async 失败，主机 127.0.0.9:", 10000));
  EXPECT_TRUE(agent.running());
}

// A configuration service that answers with a proxy's error page instead
// of the document: the agent runs on the default broker and listens there.
TEST(AgentStartup, AnErrorPageForAConfigurationLeavesTheAgentOnTheDefaultBroker) {
  rctest::agent_env f;
  rctest::mqtt_broker broker(rctest::mqtt_users{{"agent", "agent-pw"}});
  f.config_service.set_handler([](const rctest::http_request&) {
    return rctest::http_reply{502, "<html><body><h1>502 Bad Gateway</h1></body></html>",
                              "text/html"};
  });
  f.write_settings({{"mqtt",
                     {{"default_host", broker.address()},
                      {"port", std::to_string(broker.port())},
                      {"username", "agent"},
                      {"password", "agent-pw"}}}});
  rctest::agent_process agent(f.settings, f.env());
  ASSERT_TRUE(rctest::wait_until(
      [&] { return broker.log_text().find("app2dev/RC010100000001") != std::string::npos; }, 30000))
      << agent.stderr_text() << f.log_text();
  EXPECT_TRUE(f.log_has("[WARN] 配置文档无效，使用默认配置"));
  EXPECT_TRUE(agent.running());
}

}  // namespace

namespace {

// A required row failing after the model's own threads started (the 0107's
// ESC thread starts with the model, row 5; the I2C bus is row 7): the
// process ends with the row's code while those threads may still log, and
// the logger outlives them, so the end is the exit code, never a crash.
TEST(AgentStartup, ARowFailingAfterModelThreadsStartedEndsWithItsCodeNotACrash) {
  rctest::agent_env f{"RC010700000001"};
  std::remove((f.root / "/dev/i2c-2").c_str());
  f.write_settings();
  rctest::agent_process agent(f.settings, f.env());
  // Rows 1 to 6 take about 20 s here (the sound card's settling waits among
  // them), more on a loaded machine: the exit is waited for after the row.
  ASSERT_TRUE(f.wait_log("[ERROR] 硬件iic初始化失败", 120000)) << agent.stderr_text();
  const auto status = agent.wait_exit(30000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 249) << agent.stderr_text();
}

}  // namespace
