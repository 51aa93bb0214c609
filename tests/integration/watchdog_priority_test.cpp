// The safety stop's thread in the real agent asks for a real-time priority,
// so that it parks the vehicle on time while every core is busy.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace {

// Whether this process may give a thread a real-time priority (then so may
// the agent, which runs as the same user).
bool realtime_allowed() {
  bool allowed = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 10;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return allowed;
}

// The thread id of the agent's thread named `name`, or -1.
pid_t thread_id(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string comm = rctest::read_file(e.path().string() + "/comm").value_or("");
    if (comm == name + "\n") return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST(SafetyStopThread, RunsAtARealTimePriorityWhereTheUserMayGiveOne) {
  rctest::agent_env env("RC020200000001");
  rctest::agent_process agent(env.settings, env.env());
  ASSERT_TRUE(env.wait_log("app init stage: runtime", 30000)) << agent.stderr_text();
  pid_t tid = -1;
  ASSERT_TRUE(
      rctest::wait_until([&] { return (tid = thread_id(agent.pid(), "exit_time")) > 0; }, 10000));
  if (realtime_allowed()) {
    ASSERT_TRUE(rctest::wait_until([&] { return sched_getscheduler(tid) == SCHED_FIFO; }, 10000));
    sched_param param{};
    ASSERT_EQ(sched_getparam(tid, &param), 0);
    EXPECT_EQ(param.sched_priority, 10);
    EXPECT_FALSE(env.log_has("safety stop thread keeps the normal priority"));
  } else {
    EXPECT_TRUE(env.wait_log("[WARN] safety stop thread keeps the normal priority", 10000));
    EXPECT_EQ(sched_getscheduler(tid), SCHED_OTHER);
  }
  // The other threads keep the normal priority.
  // The workers name themselves as they start, one after the other.
  pid_t tick = -1;
  ASSERT_TRUE(
      rctest::wait_until([&] { return (tick = thread_id(agent.pid(), "time_calc")) > 0; }, 10000));
  EXPECT_EQ(sched_getscheduler(tick), SCHED_OTHER);
}

}  // namespace
