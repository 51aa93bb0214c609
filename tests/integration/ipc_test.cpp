// The real rcagent's local command socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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
  rctest::write_file(sock, "stale");
  rctest::agent_process agent(f.settings, f.env());
  ASSERT_TRUE(
      rctest::wait_until([&] { return f.log_has("IPC Unix socket 服务已启动: " + sock); }, 20000))
      << agent.stderr_text();
  ASSERT_TRUE(rctest::wait_until([&] { return f.log_has("app init stage: runtime"); }, 20000));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string first = R"({"head":{"message_type":)";
  const std::string second = R"(2011},"body":{}})";
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ::close(fd);

  ASSERT_TRUE(rctest::wait_until([&] { return f.log_has("[INFO] 重启成功"); }, 10000));
  const auto calls = f.tools.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "sudo reboot"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reboot"), calls.end());
  EXPECT_FALSE(f.log_has("IPC 收到无效 JSON"));
  EXPECT_TRUE(agent.running());
}

TEST(AgentIpc, SocketThatCannotBeBoundEndsStartUpWith248) {
  ipc_agent f;
  rctest::write_file(f.root / kIpcSocketPath + "/occupied", "x");
  rctest::agent_process agent(f.settings, f.env());
  const auto status = agent.wait_exit(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 248);
  EXPECT_TRUE(f.log_has("[ERROR] unix socket 绑定失败"));
  EXPECT_TRUE(f.log_has("[ERROR] IPC Unix Socket Server 启动失败"));
  EXPECT_FALSE(f.log_has("app init stage: runtime"));
}

}  // namespace
