// Device identity, the configuration service and the I2C bus as the real
// agent meets them at start-up.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/test_support.h"

namespace {

using rctest::agent_env;
using rctest::agent_process;
using rctest::http_reply;
using rctest::http_request;

// Milliseconds since the epoch of the first log line holding `text`, -1 if
// there is none.
long long log_time_ms(const std::string& log, const std::string& text) {
  for (const auto& line : rctest::split_lines(log)) {
    // The first line holding the text decides the result. A second match further down is never
    // looked at, so a message logged twice gives its earlier time.
    if (line.find(text) == std::string::npos) continue;
    std::tm tm{};
    int ms = 0;
    // All seven numbers must be read. The fraction is taken as a plain integer, so it counts as
    // milliseconds only with three digits: "05.678" gives 5 s and 678 ms.
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
      return -1;
    }
    // struct tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // -1 lets mktime work out daylight saving for that date. The stamp is read as local time, so
    // the agent and this test must share a time zone.
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm)) * 1000 + ms;
  }
  return -1;
}

// Lists the request targets in the order the service holds them. The tests compare the whole
// vector, so a missing, extra or differing request fails them.
std::vector<std::string> config_targets(const agent_env& env) {
  std::vector<std::string> out;
  for (const auto& r : env.config_service.requests()) out.push_back(r.target);
  return out;
}

TEST(AgentIdentity, TopicsAreFilledTenSecondsAfterTheModelDecisionByDefault) {
  agent_env env("RC020300000001");
  // Cleared before the settings are written and the agent starts, because this test measures the
  // full ten-second wait.
  env.short_topic_wait = false;
  env.write_settings();
  agent_process agent(env.settings, env.env());
  // The limit is twice that of the other tests here, since the ten-second wait is itself part of
  // reaching the runtime stage.
  ASSERT_TRUE(env.wait_log("app init stage: runtime", 40000)) << agent.stderr_text();
  const std::string log = env.log_text();
  const long long decided = log_time_ms(log, "[INFO] 判断成功了");
  const long long topics = log_time_ms(log, "[INFO] 1:app2dev/RC020300000001,");
  // A missing line yields -1. Without these checks a missing decision line would turn the
  // difference into the whole epoch time and pass the comparison below.
  ASSERT_GT(decided, 0);
  ASSERT_GT(topics, 0);
  EXPECT_GE(topics - decided, 10000);
  EXPECT_TRUE(agent.running());
}

TEST(AgentIdentity, NumberMissingIsRecoveredFromTheNewestBackup) {
  agent_env env;
  std::filesystem::remove(env.root / "/home/orangepi/car/master/Deviceld.txt");
  const std::string back = env.root / "/home/orangepi/car/master/deviceback/Deviceld.txt.";
  rctest::write_file(back + "202312311200", "RC010100000001\n");
  // The second backup has the later suffix, 202401011200 against 202312311200, and is also written
  // last. The two numbers differ, so the log shows which file was read.
  rctest::write_file(back + "202401011200", "RC010200000002\n");
  agent_process agent(env.settings, env.env());
  ASSERT_TRUE(env.wait_log("app init stage: runtime", 20000)) << agent.stderr_text();
  // The newline in the searched text pins the end of the number: nothing may follow the last digit
  // on that log line.
  EXPECT_TRUE(env.log_has("[INFO] 读取到文件内容: RC010200000002\n"));
  EXPECT_TRUE(
      env.log_has("[INFO] 1:app2dev/RC010200000002,2:dev2app/RC010200000002,"
                  "3:RC010200000002,4:ser2dev/RC010200000002"));
  // Once for the prompt language when the board is found online, once for
  // the configuration, then the sibling program's check of the same
  // document.
  EXPECT_EQ(config_targets(env),
            std::vector<std::string>(3, "/device/getConfig?deviceNo=RC010200000002"));
}

TEST(AgentIdentity, WaitsForANumberFileThenStarts) {
  agent_env env;
  const std::string file = env.root / "/home/orangepi/car/master/Deviceld.txt";
  // Neither a number file nor a backup written by this test exists when the agent starts, so it
  // has to wait instead of recovering a number.
  std::filesystem::remove(file);
  agent_process agent(env.settings, env.env());
  ASSERT_TRUE(env.wait_log("打开失败，等待中...", 20000)) << agent.stderr_text();
  EXPECT_FALSE(env.log_has("app init stage: device_driver"));
  // The number appears while the same process is still waiting. No restart takes place, so
  // reaching runtime shows that the agent keeps looking for the file.
  env.write_device_number("RC010700000003");
  ASSERT_TRUE(env.wait_log("app init stage: runtime", 20000)) << agent.stderr_text();
  EXPECT_TRUE(env.log_has("[INFO] 读取到文件内容: RC010700000003\n"));
}

TEST(AgentIdentity, UnknownCodeStartsOnTheFallbackIdentity) {
  // The number has the same shape and length as the accepted ones. Only its code is unknown, which
  // leads to fourteen zeros in the topics and in the service requests.
  agent_env env("RC020100000004");
  agent_process agent(env.settings, env.env());
  ASSERT_TRUE(env.wait_log("app init stage: runtime", 20000)) << agent.stderr_text();
  EXPECT_TRUE(env.log_has("[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名"));
  EXPECT_TRUE(
      env.log_has("[INFO] 1:app2dev/00000000000000,2:dev2app/00000000000000,"
                  "3:00000000000000,4:ser2dev/00000000000000"));
  // Once for the prompt language when the board is found online, once for
  // the configuration, then the sibling program's check of the same
  // document.
  EXPECT_EQ(config_targets(env),
            std::vector<std::string>(3, "/device/getConfig?deviceNo=00000000000000"));
  EXPECT_TRUE(agent.running());
}

TEST(AgentIdentity, BrokerListAndStreamAddressComeFromTheService) {
  agent_env env;
  // Two brokers, a port in the address and EN instead of CN make the values recognisable in the
  // log. They are set before the agent starts, because it fetches the document during start-up.
  env.set_config({"127.0.0.1", "localhost"}, "https://127.0.0.1:9/view?dev=", "EN");
  agent_process agent(env.settings, env.env());
  ASSERT_TRUE(env.wait_log("app init stage: runtime", 20000)) << agent.stderr_text();
  EXPECT_TRUE(env.log_has("[INFO] mqtt服务器(2): 127.0.0.1,localhost\n"));
  EXPECT_TRUE(env.log_has("[INFO] 视频地址: https://127.0.0.1:9/view?dev=\n"));
  EXPECT_EQ(rctest::read_file(env.root / "/home/orangepi/audio/offline_lang.txt"),
            std::optional<std::string>("EN\n"));
}

TEST(AgentIdentity, AServiceErrorStartsWithTheDefaults) {
  agent_env env;
  env.config_service.set_handler([](const http_request&) {
    // The HTTP status is 200 and only the code inside the JSON reports the error. The agent
    // survives this, whereas a service it cannot reach ends it with 250 in the table below.
    return http_reply{200, R"({"code":500,"message":"no such device"})"};
  });
  agent_process agent(env.settings, env.env());
  ASSERT_TRUE(env.wait_log("app init stage: runtime", 20000)) << agent.stderr_text();
  EXPECT_TRUE(env.log_has("[ERROR] code error"));
  EXPECT_TRUE(env.log_has("[INFO] mqtt服务器(1): 127.0.0.1\n"));
  EXPECT_TRUE(env.log_has("[INFO] 视频地址: https://127.0.0.1/default-viewer?dev=\n"));
}

// One row per start-up failure: `arrange` changes the environment before the agent starts,
// `status` is the expected exit code, and `logged` must appear in the log.
struct fatal_case {
  const char* what;
  std::function<void(agent_env&)> arrange;
  int status;
  const char* logged;
};

TEST(AgentIdentity, RequiredRowsEndTheAgentWithTheirCodes) {
  const fatal_case cases[] = {
      {"configuration service down",
       [](agent_env& env) {
         // The settings point at a port picked as free, so the request finds no configuration
         // service there at all.
         env.write_settings(
             {{"cloud",
               {{"config_host", "127.0.0.1:" + std::to_string(rctest::free_tcp_port())}}}});
       },
       250, "[ERROR] 请求mqtt服务器和video数据失败"},
      {"no I2C bus", [](agent_env& env) { std::filesystem::remove(env.root / "/dev/i2c-2"); }, 249,
       "[ERROR] 硬件iic初始化失败"},
      {"bus overlay had to be added",
       [](agent_env& env) {
         // This row ends with 249, like the missing bus. The reboot message in the log is what
         // tells the two causes apart.
         rctest::write_file(env.root / "/boot/orangepiEnv.txt", "overlays=usb1\n");
       },
       249, "[INFO] 重启成功"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh environment, so log lines and changed files from one row cannot
    // satisfy or spoil the next.
    agent_env env;
    c.arrange(env);
    agent_process agent(env.settings, env.env());
    const auto status = agent.wait_exit(30000);
    // No value means the agent did not exit in time. The check must come before `*status` is read,
    // and it ends the whole test, while a failed EXPECT lets the remaining rows run.
    ASSERT_TRUE(status.has_value()) << agent.stderr_text();
    EXPECT_EQ(*status, c.status);
    EXPECT_TRUE(env.log_has(c.logged)) << env.log_text();
    EXPECT_FALSE(env.log_has("app init stage: runtime"));
  }
}

TEST(AgentIdentity, TheBusOverlayIsAddedAndTheBoardRebooted) {
  agent_env env;
  const std::string boot = env.root / "/boot/orangepiEnv.txt";
  rctest::write_file(boot, "overlays=usb1\n");
  agent_process agent(env.settings, env.env());
  ASSERT_TRUE(agent.wait_exit(30000).has_value());
  // The new overlay is appended after a comma and the existing one is kept: "usb1" becomes
  // "usb1,i2c2-m1". The .bak file must hold the text from before the change.
  EXPECT_EQ(rctest::read_file(boot), std::optional<std::string>("overlays=usb1,i2c2-m1\n"));
  EXPECT_EQ(rctest::read_file(boot + ".bak"), std::optional<std::string>("overlays=usb1\n"));
  const auto calls = env.tools.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reboot"), calls.end());
}

}  // namespace
