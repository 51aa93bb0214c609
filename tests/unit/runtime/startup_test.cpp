/*
 * Runs small tables of start-up steps through init_steps_run and checks three things: the returned
 * code, which steps ran, and what was logged. The step functions note their names in one shared
 * list, which has to be cleared before each walk. The log is a real one under a temporary root, so
 * the messages are read back from its text.
 */
#include "runtime/startup.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "runtime/mylog.h"
#include "tests/support/agent_log.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::string> g_ran;

int ok_a() {
  g_ran.push_back("a");
  return 0;
}
int ok_b() {
  g_ran.push_back("b");
  return 0;
}
// Returns 3 so that it cannot be mistaken for a row's exit code: a walk ended by this step must
// return the row's number instead.
int fails() {
  g_ran.push_back("fail");
  return 3;
}
int ok_c() {
  g_ran.push_back("c");
  return 0;
}

class StartupWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ran.clear();
    settings_reset();
    settings_set("paths", "root", root.path());
    ASSERT_EQ(mylog_init(), 0);
  }
  void TearDown() override {
    mylog_shutdown();
    settings_reset();
  }
  std::string log() { return rctest::agent_log_text(); }
  rctest::temp_root root;
};

TEST_F(StartupWalk, AnnouncesEachNewStageAfterTheFirstRow) {
  // A row holds the stage, a name, the function, whether it is required, the exit code and the
  // failure message. The stages run 0, 1, 1, 3, 9: the first row is not announced, the second 1
  // opens no new stage, and 9 has no name.
  const init_step steps[] = {
      {0, "a", ok_a, 1, -1, "a failed"}, {1, "b", ok_b, 1, -2, "b failed"},
      {1, "c", ok_c, 0, 0, "c failed"},  {3, "a", ok_a, 0, 0, "a failed"},
      {9, "b", ok_b, 0, 0, "b failed"},
  };
  EXPECT_EQ(init_steps_run(steps, std::size(steps)), 0);
  const std::string text = log();
  EXPECT_EQ(text.find("app init stage: core"), std::string::npos);
  const auto p1 = text.find("app init stage: platform_driver");
  const auto p3 = text.find("app init stage: device_driver");
  const auto p9 = text.find("app init stage: unknown");
  ASSERT_NE(p1, std::string::npos);
  EXPECT_LT(p1, p3);
  EXPECT_LT(p3, p9);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"a", "b", "c", "a", "b"}));
}

// A failed optional step is logged as a warning and the walk goes on; a failed required step is
// logged as an error and ends it. With exit code 0 the result equals that of a full walk, so only
// the list of steps run shows that the third row was left out.
TEST_F(StartupWalk, FailuresFollowTheRowsRules) {
  struct walk_case {
    const char* what;
    std::vector<init_step> steps;
    int result;
    std::vector<std::string> ran;
    std::string logged;
  };
  const std::vector<walk_case> cases = {
      {"optional failure is a warning and the walk goes on",
       {{0, "a", ok_a, 1, -1, "a"},
        {3, "f", fails, 0, 0, "该设备没有冷却"},
        {3, "c", ok_c, 1, -7, "c"}},
       0,
       {"a", "fail", "c"},
       "[WARN] 该设备没有冷却"},
      {"required failure ends the walk with its exit code",
       {{0, "a", ok_a, 1, -1, "a"},
        {1, "f", fails, 1, -2, "WiringPi setup failed!"},
        {2, "c", ok_c, 1, -3, "c"}},
       -2,
       {"a", "fail"},
       "[ERROR] WiringPi setup failed!"},
      {"required failure with exit code 0 stops the walk without an exit",
       {{0, "a", ok_a, 1, -1, "a"}, {1, "f", fails, 1, 0, "stop here"}, {2, "c", ok_c, 1, -3, "c"}},
       0,
       {"a", "fail"},
       "[ERROR] stop here"},
  };
  for (const auto& c : cases) {
    g_ran.clear();
    EXPECT_EQ(init_steps_run(c.steps.data(), c.steps.size()), c.result) << c.what;
    EXPECT_EQ(g_ran, c.ran) << c.what;
    // The log is not restarted between cases and keeps growing, so each case needs a message of
    // its own.
    EXPECT_NE(log().find(c.logged), std::string::npos) << c.what;
  }
}

TEST(StageNames, TableAndUnknown) {
  // 6 and -1 lie just outside the table at either end, where the lookup has to give "unknown"
  // instead of reading past it.
  const std::vector<std::pair<int, std::string>> names = {
      {0, "core"},           {1, "platform_driver"}, {2, "app"},     {3, "device_driver"},
      {4, "module_service"}, {5, "runtime"},         {6, "unknown"}, {-1, "unknown"}};
  for (const auto& [stage, name] : names) EXPECT_EQ(init_stage_name(stage), name);
}

}  // namespace
