#include "platform/sim_board.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "platform/command_runner.h"
#include "platform/gpio.h"
#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace {

class SimBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_reset();
    sim_board_reset();
  }
  void TearDown() override {
    settings_reset();
    sim_board_reset();
  }
};

TEST_F(SimBoard, KeepsPinStateAndRecordsEveryCall) {
  ASSERT_EQ(wiringPiSetup(), 0);
  pinMode(21, GPIO_PWM_OUTPUT);
  pwmSetClock(21, 480);
  pwmSetRange(21, 1000);
  pwmWrite(21, 75);
  pinMode(5, GPIO_OUTPUT);
  digitalWrite(5, 1);
  ASSERT_EQ(softPwmCreate(7, 0, 100), 0);
  softPwmWrite(7, 150);  // clamped to the range
  pinMode(9, GPIO_INPUT);
  pullUpDnControl(9, GPIO_PUD_UP);
  EXPECT_EQ(digitalRead(9), 1) << "pulled-up inputs idle high";
  sim_board_set_input(9, 0);
  EXPECT_EQ(digitalRead(9), 0);

  const auto p21 = sim_board_pin(21);
  EXPECT_EQ(p21.mode, GPIO_PWM_OUTPUT);
  EXPECT_EQ(p21.pwm_clock, 480);
  EXPECT_EQ(p21.pwm_range, 1000u);
  EXPECT_EQ(p21.pwm_value, 75);
  EXPECT_EQ(sim_board_pin(5).level, 1);
  EXPECT_EQ(sim_board_pin(7).soft_duty, 100);
  EXPECT_EQ(sim_board_pin(9).pull, GPIO_PUD_UP);

  const auto calls = sim_board_calls();
  // Thirteen counts both digitalRead calls but not sim_board_set_input or sim_board_pin, which
  // leave no trace. With wiringPiSetup at index 0, pwmWrite is at index 4.
  ASSERT_EQ(calls.size(), 13u);
  EXPECT_EQ(calls[4].call, "pwmWrite");
  EXPECT_EQ(calls[4].args, (std::vector<long long>{21, 75}));
}

TEST_F(SimBoard, SoftPwmWriteWithoutCreateChangesNothing) {
  softPwmWrite(3, 50);
  EXPECT_EQ(sim_board_pin(3).soft_duty, 0);
  pwmWrite(200, 5);  // a pin the board does not have: traced, no state
  EXPECT_EQ(sim_board_calls().size(), 2u);
}

TEST_F(SimBoard, SetupFailsWhenAskedTo) {
  settings_set("gpio", "simulate_setup_failure", "true");
  EXPECT_EQ(wiringPiSetup(), -1);
  // Clearing the setting is enough for setup to succeed again; sim_board_fail_setup then forces
  // the failure without a setting.
  settings_reset();
  EXPECT_EQ(wiringPiSetup(), 0);
  sim_board_fail_setup(true);
  EXPECT_EQ(wiringPiSetup(), -1);
}

TEST_F(SimBoard, TraceFileHasOneLinePerCallWithMonotonicTimes) {
  rctest::temp_root root;
  const std::string trace = root / "/gpio.trace";
  settings_set("gpio", "trace_file", trace);
  // SetUp reset the board before a trace path was set, so it is reset again ahead of the calls
  // that must reach the file.
  sim_board_reset();
  wiringPiSetup();
  pwmWrite(21, 75);
  softPwmCreate(4, 0, 29);
  digitalRead(4);
  sim_board_flush_trace();
  const auto lines = rctest::split_lines(rctest::read_file(trace).value_or(""));
  ASSERT_EQ(lines.size(), 4u);
  const std::regex re(R"(^(\d+) (\w+)((?: -?\d+)*)$)");
  const std::vector<std::string> expected_tail = {"wiringPiSetup", "pwmWrite 21 75",
                                                  "softPwmCreate 4 0 29", "digitalRead 4"};
  long long previous = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, re)) << lines[i];
    EXPECT_EQ(lines[i].substr(lines[i].find(' ') + 1), expected_tail[i]);
    const long long t = std::stoll(m[1]);
    EXPECT_GE(t, previous);
    previous = t;
  }
}

// A trace file that takes nothing (a pipe nobody reads) stalls only the
// thread writing to it: other threads' calls return at once, and so do a
// real-time thread's, whose lines wait for the trace thread. Once the file
// moves again every line arrives, in call order.
TEST_F(SimBoard, AStalledTraceFileHoldsUpOnlyTheThreadWritingIt) {
  rctest::temp_root root;
  const std::string trace = root / "/gpio.trace";
  ASSERT_EQ(::mkfifo(trace.c_str(), 0600), 0);
  const int reader = ::open(trace.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  const auto pipe_full = [&] {
    int queued = 0;
    // A write of a line or two waits for room for all of it.
    return ::ioctl(reader, FIONREAD, &queued) == 0 && queued > capacity - 4096;
  };
  settings_set("gpio", "trace_file", trace);
  sim_board_reset();
  std::string text;
  std::atomic<bool> stop_reading{false};
  std::thread drain;
  const auto start_reading = [&] {
    drain = std::thread([&] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) {
          text.append(buf, static_cast<std::size_t>(n));
        } else if (stop_reading) {
          return;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  };

  // The first caller fills the file, at a real-time priority where this
  // machine allows one.
  constexpr int kLines = 10000;   // several times what the pipe holds
  std::atomic<int> realtime{-1};  // -1 not yet known, 0 not allowed, 1 allowed
  std::atomic<bool> filler_done{false};
  std::thread filler([&] {
    sched_param param{};
    param.sched_priority = 1;
    realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? 1 : 0;
    for (int i = 0; i < kLines; ++i) pwmWrite(1, i);
    filler_done = true;
  });
  EXPECT_TRUE(rctest::wait_until(pipe_full, 20000));
  if (realtime.load() == 1) {
    EXPECT_TRUE(rctest::wait_until([&] { return filler_done.load(); }, 5000))
        << "a real-time thread's calls waited for the file";
  }

  std::atomic<bool> other_done{false};
  std::thread other([&] {
    pwmWrite(2, 1);
    other_done = true;
  });
  EXPECT_TRUE(rctest::wait_until([&] { return other_done.load(); }, 5000))
      << "a call waited for another thread's write";

  start_reading();
  filler.join();
  other.join();
  sim_board_flush_trace();
  stop_reading = true;
  drain.join();
  ::close(reader);
  settings_reset();
  sim_board_reset();

  const auto lines = rctest::split_lines(text);
  ASSERT_EQ(lines.size(), kLines + 1u);
  int next = 0;
  for (const std::string& line : lines) {
    long long t = 0;
    int pin = 0, value = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld pwmWrite %d %d", &t, &pin, &value), 3) << line;
    ASSERT_TRUE(pin == 1 || pin == 2) << line;
    EXPECT_EQ(value, pin == 2 ? 1 : next++) << line;
  }
  if (realtime.load() != 1) GTEST_SKIP() << "no real-time priority here; the rest was checked";
}

// Run in a process of its own by the test below: two threads write pins,
// then the process ends at once, the way a failed start-up ends the agent.
TEST(SimBoardChild, WritesPinsFromTwoThreadsAndExits) {
  const char* trace = std::getenv("RCAGENT_SIM_CHILD_TRACE");
  // Without the variable the test must stop here, or the std::exit below would end an ordinary run
  // of the whole suite.
  if (trace == nullptr) GTEST_SKIP() << "only run by TraceKeepsCallOrderAndLosesNothingAtExit";
  settings_set("gpio", "trace_file", trace);
  sim_board_reset();
  auto writer = [](int pin) {
    for (int i = 0; i < 5000; ++i) pwmWrite(pin, i);
  };
  std::thread a(writer, 1);
  std::thread b(writer, 2);
  a.join();
  b.join();
  digitalWrite(7, 1);
  // std::exit runs exit handlers and static destructors, but not the destructors of locals. No
  // flush is called first, so lines still in memory have to be written on the way out.
  std::exit(0);
}

TEST_F(SimBoard, TraceKeepsCallOrderAndLosesNothingAtExit) {
  rctest::temp_root root;
  const std::string trace = root / "/gpio.trace";
  setenv("RCAGENT_SIM_CHILD_TRACE", trace.c_str(), 1);
  const command_result r = command_run(
      {"/proc/self/exe", "--gtest_filter=SimBoardChild.WritesPinsFromTwoThreadsAndExits"},
      {.timeout_ms = 60000});
  unsetenv("RCAGENT_SIM_CHILD_TRACE");
  ASSERT_EQ(r.status, 0) << r.output;
  const auto lines = rctest::split_lines(rctest::read_file(trace).value_or(""));
  // Two writers of 5000 calls plus the final digitalWrite make 10001. A skipped child would also
  // end with status 0, so this count is what proves it wrote.
  ASSERT_EQ(lines.size(), 10001u);
  EXPECT_EQ(lines.back().substr(lines.back().find(' ') + 1), "digitalWrite 7 1");
  // Each pin's values arrive in the order written, and the times never go
  // back, across both threads.
  long long previous = 0;
  // Indexed by pin number, so slot 0 is unused; the check that pin is 1 or 2 keeps the index in
  // range.
  int next[3] = {0, 0, 0};
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    long long t = 0;
    int pin = 0, value = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld pwmWrite %d %d", &t, &pin, &value), 3) << line;
    ASSERT_TRUE(pin == 1 || pin == 2) << line;
    EXPECT_EQ(value, next[pin]++) << line;
    EXPECT_GE(t, previous) << line;
    previous = t;
  }
}

}  // namespace
