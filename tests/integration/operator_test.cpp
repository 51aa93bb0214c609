// What an operator sees of the real binary: its command line, the reason of
// a failed start on standard error, and what it tells systemd.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/command_runner.h"
#include "rcagent_version.h"
#include "runtime/mylog.h"
#include "tests/support/test_support.h"

namespace {

using rctest::agent_env;
using rctest::agent_process;

struct command_line_case {
  std::vector<std::string> args;
  int status;
  std::string output;
};

TEST(AgentCommandLine, HelpVersionAndUnknownArgumentsEndAtOnceWithoutStarting) {
  const std::vector<command_line_case> cases = {
      {{"--help"}, 0, "usage: rcagent [--help | --version]"},
      {{"-h"}, 0, "usage: rcagent"},
      {{"--version"}, 0, std::string("rcagent ") + RCAGENT_VERSION + "\n"},
      {{"-V"}, 0, std::string("rcagent ") + RCAGENT_VERSION + "\n"},
      {{"--bogus"}, 2, "rcagent: unknown argument '--bogus' (see rcagent --help)"},
      {{"run"}, 2, "unknown argument 'run'"},
  };
  agent_env env;
  env.write_settings();
  for (const command_line_case& c : cases) {
    std::vector<std::string> argv = {RCAGENT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::int64_t start = clock_mono_ms();
    const command_result r =
        command_run(argv, {.timeout_ms = 10000, .env = {{"RCAGENT_SETTINGS", env.settings}}});
    EXPECT_FALSE(r.timed_out) << c.args[0];
    EXPECT_LT(clock_mono_ms() - start, 5000) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << c.args[0] << ": " << r.output;
  }
  // Nothing started: no log, no call to the board.
  EXPECT_FALSE(std::filesystem::exists(env.root / kLogDirectory));
  EXPECT_FALSE(std::filesystem::exists(env.trace));
}

TEST(AgentCommandLine, FailedStartGivesItsReasonOnStandardErrorWithItsLevel) {
  agent_env env;
  env.write_settings({{"gpio", {{"simulate_setup_failure", "true"}}}});
  agent_process agent(env.settings, env.env());
  ASSERT_EQ(agent.wait_exit(20000), std::optional<int>(254));
  const std::string err = agent.stderr_text();
  EXPECT_NE(err.find("[ERROR] WiringPi setup failed!\n"), std::string::npos) << err;
  // Warnings and worse only: the informational lines stay in the file.
  EXPECT_TRUE(env.log_has("[INFO] 日志初始化成功"));
  EXPECT_EQ(err.find("[INFO] 日志初始化成功"), std::string::npos) << err;
  // The log's first line names the build.
  const std::string log = env.log_text();
  EXPECT_EQ(log.substr(0, log.find('\n')).substr(20),
            std::string("[INFO] ===== 系统启动 ===== rcagent ") + RCAGENT_VERSION);
}

// systemd connects the service's standard error to the journal and says so
// in JOURNAL_STREAM (device and inode of that stream). Here the stream is the
// file the test reads, so what reaches it is what the journal would get:
// every line with its priority prefix.
TEST(AgentCommandLine, UnderTheJournalEveryLineCarriesItsPriority) {
  agent_env env;
  env.write_settings({{"gpio", {{"simulate_setup_failure", "true"}}}});
  const std::string stream = std::filesystem::path(env.settings).parent_path() / "agent.stderr";
  rctest::write_file(stream, "");
  struct stat info {};
  ASSERT_EQ(::stat(stream.c_str(), &info), 0);
  auto child_env = env.env();
  child_env["JOURNAL_STREAM"] = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  agent_process agent(env.settings, child_env);
  ASSERT_EQ(agent.wait_exit(20000), std::optional<int>(254));
  const std::string err = agent.stderr_text();
  for (const char* line : {"<6>", "<3>"}) EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_NE(err.find("[INFO] 日志初始化成功: "), std::string::npos) << err;
  for (const std::string& l : rctest::split_lines(err)) {
    if (l.find("[ERROR] WiringPi setup failed!") != std::string::npos) {
      EXPECT_EQ(l.substr(0, 3), "<3>") << l;
    }
    if (l.find("[INFO] 日志初始化成功") != std::string::npos) {
      EXPECT_EQ(l.substr(0, 3), "<6>") << l;
    }
    EXPECT_EQ(l[0], '<') << l;
  }
}

// The service manager's notification socket, played by a datagram socket
// of the test: the agent reports READY=1 once its start-up table has run and
// then feeds the watchdog from its safety-stop loop, also while that loop
// still waits for the arm's servo controller to appear (here: never).
TEST(AgentCommandLine, NotifiesReadyAndFeedsTheWatchdog) {
  struct row {
    const char* number;
    long watchdog_usec;
  };
  for (const row r : {row{"RC010100000001", 900000}, row{"RC050200000001", 3000000}}) {
    SCOPED_TRACE(r.number);
    agent_env env(r.number);
    env.write_settings();
    const std::string path = env.root / "/notify.sock";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto child_env = env.env();
    child_env["NOTIFY_SOCKET"] = path;
    child_env["WATCHDOG_USEC"] = std::to_string(r.watchdog_usec);  // fed every third of it
    agent_process agent(env.settings, child_env);

    std::vector<std::pair<std::int64_t, std::string>> got;
    const std::int64_t start = clock_mono_ms();
    int feeds_after_ready = 0;
    bool ready = false;
    while (clock_mono_ms() - start < 60000 && feeds_after_ready < 4) {
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ASSERT_TRUE(agent.running()) << agent.stderr_text();
        continue;
      }
      const std::string msg(buf, static_cast<std::size_t>(n));
      if (ready) got.emplace_back(clock_mono_ms(), msg);
      if (msg == "READY=1") {
        EXPECT_TRUE(env.log_has("app init stage: runtime"));
        ready = true;
        got.emplace_back(clock_mono_ms(), msg);
      } else if (msg == "WATCHDOG=1" && ready) {
        ++feeds_after_ready;
      }
    }
    ::close(fd);
    ASSERT_TRUE(ready) << env.log_text();
    ASSERT_EQ(feeds_after_ready, 4);
    // Never left as long as the watchdog time, with room for a loaded
    // machine.
    for (std::size_t i = 1; i < got.size(); ++i) {
      EXPECT_LT(got[i].first - got[i - 1].first, r.watchdog_usec / 1000);
    }
  }
}

}  // namespace
