// The real rcagent's local command socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "runtime/mylog.h"
#include "runtime/unix_socket_server.h"
#include "tests/support/test_support.h"

namespace {

// The whole agent environment (number file, configuration service, board
// files) with its settings written.
struct ipc_agent : rctest::agent_env {
  ipc_agent() { write_settings(); }
};

TEST(AgentIpc, CommandWrittenInTwoPartsReachesTheAgentDespiteAStaleSocketFile) {
  ipc_agent f;
  const std::string sock = f.root / kIpcSocketPath;
  // An ordinary file sits where the socket belongs. bind() fails on an existing path, so the agent
  // has to remove the file first.
  rctest::write_file(sock, "stale");
  rctest::agent_process agent(f.settings, f.env());
  ASSERT_TRUE(
      rctest::wait_until([&] { return f.log_has("IPC Unix socket 服务已启动: " + sock); }, 20000))
      << agent.stderr_text();
  ASSERT_TRUE(rctest::wait_until([&] { return f.log_has("app init stage: runtime"); }, 20000));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() adds no terminator. Leaving out the last byte of the zero-initialised array keeps the
  // path null-terminated even if it had to be cut.
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // The split falls between a key and its value, so the first part is not valid JSON alone. The
  // pause before the second write lets the agent read the parts separately, and it must join them
  // before parsing.
  const std::string first = R"({"head":{"message_type":)";
  const std::string second = R"(2011},"body":{}})";
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ::close(fd);

  ASSERT_TRUE(rctest::wait_until([&] { return f.log_has("[INFO] 重启成功"); }, 10000));
  const auto calls = f.tools.calls();
  // std::find compares whole entries, so "sudo reboot" does not count as "reboot": both calls must
  // have been recorded.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "sudo reboot"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reboot"), calls.end());
  EXPECT_FALSE(f.log_has("IPC 收到无效 JSON"));
  EXPECT_TRUE(agent.running());
}

TEST(AgentIpc, SocketThatCannotBeBoundEndsStartUpWith248) {
  ipc_agent f;
  // Writing a file below the socket path turns that path into a non-empty directory. Unlike the
  // stale file above, unlink() cannot remove it, so the bind fails.
  rctest::write_file(f.root / kIpcSocketPath + "/occupied", "x");
  rctest::agent_process agent(f.settings, f.env());
  const auto status = agent.wait_exit(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 248);
  EXPECT_TRUE(f.log_has("[ERROR] unix socket 绑定失败"));
  EXPECT_TRUE(f.log_has("[ERROR] IPC Unix Socket Server 启动失败"));
  EXPECT_FALSE(f.log_has("app init stage: runtime"));
}

// A tank (203) driven through the socket, with its GPIO trace.
class AgentIpcDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    f.write_settings();
    agent = std::make_unique<rctest::agent_process>(f.settings, f.env());
    ASSERT_TRUE(rctest::wait_until([&] { return f.log_has("app init stage: runtime"); }, 30000))
        << agent->stderr_text();
  }

  // Returns a connected descriptor that the caller must close, or -1 if the connection fails, in
  // which case the descriptor is already closed here.
  int connect_client() const {
    const std::string sock = f.root / kIpcSocketPath;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool write_text(int fd, const std::string& text) {
    // A short write counts as failure, as does the -1 of an error. The signed cast keeps that -1
    // comparable with the length.
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Time of the first `call` in the trace after `since_ns`, or 0.
  std::int64_t trace_time(const std::string& call, std::int64_t since_ns) const {
    // The trace is read afresh on each call, so the method can be polled while the agent is still
    // writing. A missing file counts as empty, and a line without a space is skipped.
    for (const auto& line : rctest::split_lines(rctest::read_file(f.trace).value_or(""))) {
      const auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      const std::int64_t ns = std::stoll(line.substr(0, sp));
      // The time must be strictly later and the call must match in full. For "5000 pwmWrite 21
      // 80", a start of 4000 returns 5000, while a start of 5000 moves on to the next line.
      if (ns > since_ns && line.substr(sp + 1) == call) return ns;
    }
    return 0;
  }

  static constexpr const char* kForward =
      R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":60},"pin_setctrl":{}}})";
  rctest::agent_env f{"RC020300000001"};
  std::unique_ptr<rctest::agent_process> agent;
};

TEST_F(AgentIpcDrive, ThreeSilentClientsDoNotDelayAFourthClientsDriveCommand) {
  // These clients connect first, send nothing and stay open until the end of the test. A server
  // that blocked reading one of them would never get to the fourth.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(connect_client());
    ASSERT_GE(silent.back(), 0);
  }
  const int fd = connect_client();
  ASSERT_GE(fd, 0);
  // Taken before the write, so the figure covers the whole path. The trace times must come from
  // the same monotonic clock for the subtraction to mean anything.
  const std::int64_t sent = clock_mono_ns();
  // With no end of stream to wait for, the agent has to act as soon as the JSON is complete.
  ASSERT_TRUE(write_text(fd, kForward));  // and the connection stays open
  std::int64_t moved = 0;
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        moved = trace_time("pwmWrite 21 80", sent);
        return moved != 0;
      },
      5000));
  // Both ends are recorded times, so the polling interval of the wait above adds nothing:
  // 3,500,000 ns between them gives 3.5 ms.
  const double ms = static_cast<double>(moved - sent) / 1e6;
  std::printf("socket write to PWM output with three silent clients: %.2f ms\n", ms);
  EXPECT_LT(ms, 20.0);
  ::close(fd);
  for (const int s : silent) ::close(s);
}

TEST_F(AgentIpcDrive, DriveCommandHeldBackPastHalfASecondNeverMovesAnything) {
  // The reboot command keeps the socket's loop busy for a second.
  rctest::write_file(f.tools.answer_dir + "/reboot.sleep", "1");
  const int busy = connect_client();
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(write_text(busy, R"({"head":{"message_type":2011},"body":{}})"));
  ::close(busy);
  // The recorded call shows that the loop has entered the slow reboot command. Sending the drive
  // command earlier could let it run before the loop was busy.
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        const auto calls = f.tools.calls();
        return std::find(calls.begin(), calls.end(), "reboot") != calls.end();
      },
      5000));
  const std::int64_t sent = clock_mono_ns();
  const int fd = connect_client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_text(fd, kForward));
  ::close(fd);
  // The text stops just before the waiting time, so it matches whatever delay the agent reports.
  const std::string dropped = "[WARN] IPC 控制命令 (类型 3) 等待 ";
  ASSERT_TRUE(f.wait_log(dropped, 10000)) << f.log_text();
  ASSERT_TRUE(f.wait_log("[INFO] 重启成功", 5000)) << f.log_text();
  // A later command on a free loop runs: the first never did. On a loaded
  // machine the loop itself can be held up past the half second; the agent
  // then drops the later command as well, says so, and it is sent again.
  std::filesystem::remove(f.tools.answer_dir + "/reboot.sleep");
  // Counts the drop messages so far. The retry loop compares counts because the message from the
  // first, held-back command is already in the log.
  const auto drops = [&] {
    const std::string log = f.log_text();
    std::size_t n = 0;
    for (auto at = log.find(dropped); at != std::string::npos; at = log.find(dropped, at + 1)) ++n;
    return n;
  };
  std::int64_t later = 0;
  bool moved = false;
  // Each attempt takes a new start time and ends on either a movement or one more drop message.
  // Only a drop leads to another attempt, and five drops in a row fail the test.
  for (int attempt = 0; attempt < 5 && !moved; ++attempt) {
    const std::size_t drops_before = drops();
    later = clock_mono_ns();
    const int again = connect_client();
    ASSERT_GE(again, 0);
    ASSERT_TRUE(write_text(again, kForward));
    ::close(again);
    ASSERT_TRUE(rctest::wait_until(
        [&] {
          moved = trace_time("pwmWrite 21 80", later) != 0;
          return moved || drops() > drops_before;
        },
        10000))
        << f.log_text();
  }
  ASSERT_TRUE(moved) << f.log_text();
  // Both searches must find the same record. With sent at 100, later at 900 and a movement at 950,
  // both give 950; had the held-back command moved the pin at 300, the first would give 300.
  EXPECT_EQ(trace_time("pwmWrite 21 80", sent), trace_time("pwmWrite 21 80", later));
  EXPECT_TRUE(agent->running());
}

}  // namespace
