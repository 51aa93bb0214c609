// The tests' own child processes must not outlive a test that dies: a broker
// or display left behind holds its port and disturbs the tests after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace {

bool process_gone(pid_t pid) {
  // Reparented and reaped, or a zombie of a parent that no longer waits.
  const auto stat = rctest::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST(TestChildren, DieWithATestThatAborts) {
  rctest::temp_root root;
  const std::string pid_file = root.path() + "/child.pid";
  EXPECT_EXIT(
      {
        const pid_t child = rctest::spawn_child(
            {.argv = {"sleep", "300"}, .stdout_file = "/dev/null", .stderr_file = "/dev/null"});
        rctest::write_file(pid_file, std::to_string(child));
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "");
  const auto text = rctest::read_file(pid_file);
  ASSERT_TRUE(text.has_value());
  const pid_t child = std::stoi(*text);
  EXPECT_TRUE(rctest::wait_until([&] { return process_gone(child); }, 10000));
  if (!process_gone(child)) ::kill(child, SIGKILL);
}

TEST(TestChildren, AProgramThatCannotStartIsReported) {
  EXPECT_THROW(rctest::spawn_child({.argv = {"/nonexistent/program"}}), std::runtime_error);
  rctest::temp_root root;
  EXPECT_THROW(
      rctest::spawn_child({.argv = {"true"}, .stdout_file = root.path() + "/no/such/dir/x"}),
      std::runtime_error);
}

}  // namespace
