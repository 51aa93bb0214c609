// The local command socket, with real Unix sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "runtime/unix_socket_server.h"
#include "tests/unit/messaging/fixture.h"

namespace {

using msgtest::envelope;
using msgtest::set_watchdog_count;
using msgtest::watchdog_count;

// Starts from the messaging fixture and adds a client side: helpers that connect to the server's
// socket and write raw bytes. The tests then judge the server by its log lines, the watchdog count
// and the socket file.
class IpcServerTest : public msgtest::agent_test {
 protected:
  void TearDown() override {
    // The server stops before the base fixture is torn down, so it no longer serves clients while
    // the rest goes away.
    ipc_stop_unix_server();
    agent_test::TearDown();
  }

  // Where the server listens when it is started with a null path, placed under the test's own
  // root.
  std::string socket_path() const { return root / kIpcSocketPath; }

  // A connected client, or -1.
  int connect_client() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path();
    // The address was zeroed above and the copy leaves its last byte alone, so the path stays
    // null-terminated even if it is cut.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static void write_all(int fd, const std::string& text) {
    // The text must go out in one write; a short write fails the test instead of being continued.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Sends `parts` with a pause between them, then closes.
  void send_in_parts(const std::vector<std::string>& parts, int pause_ms = 50) {
    const int fd = connect_client();
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      write_all(fd, parts[i]);
    }
    ::close(fd);
  }
};

TEST_F(IpcServerTest, EnvelopeIsDispatchedAndResetsTheWatchdog) {
  ASSERT_EQ(ipc_start_unix_server(nullptr), 0);
  EXPECT_EQ(log_count("[INFO] IPC Unix socket 服务已启动: " + socket_path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Any local user may connect, whatever the umask of the process that started the server.
  EXPECT_EQ(st.st_mode & 0777, 0777u);

  set_watchdog_count(5);
  send_in_parts({envelope(3, R"({"pwm_ctrl":{}})")});
  ASSERT_TRUE(wait_log("不使用验证"));
  // Dispatching the envelope set the count from 5 back to 0.
  EXPECT_EQ(watchdog_count(), 0);
}

TEST_F(IpcServerTest, MessageWrittenInTwoPartsIsDispatchedWhole) {
  ASSERT_EQ(ipc_start_unix_server(nullptr), 0);
  const std::string message = envelope(3, R"({"pwm_ctrl":{"speed":3}})");
  const std::size_t half = message.size() / 2;
  send_in_parts({message.substr(0, half), message.substr(half)}, 200);
  // Four pieces, about 50 ms apart, form one JSON object. The first three are not valid JSON on
  // their own, so the server has to keep reading until the object is complete.
  send_in_parts({"{\"head\":", "{\"message_type\":4}", ",\"body\":{}", "}"});
  ASSERT_TRUE(wait_log("不使用验证", 2));
  EXPECT_EQ(log_count("IPC 收到无效 JSON"), 0u);
}

TEST_F(IpcServerTest, InvalidOrOversizedMessagesAreLoggedAndTheNextOneServed) {
  ASSERT_EQ(ipc_start_unix_server(nullptr), 0);
  send_in_parts({"{\"head\":"});
  // More than 4095 bytes: only the first 4095 are read, which is not JSON.
  send_in_parts({envelope(3, R"({"pad":")" + std::string(5000, 'p') + R"("})")});
  // Two warnings: one for the message broken off by the close, one for the message cut at 4095
  // bytes.
  ASSERT_TRUE(wait_log("[WARN] IPC 收到无效 JSON", 2));
  // A connection that sends nothing is simply closed.
  send_in_parts({});
  // A client that never closes is served once the read time-out passes.
  const int fd = connect_client();
  ASSERT_GE(fd, 0);
  write_all(fd, envelope(4, "{}"));
  EXPECT_TRUE(wait_log("不使用验证", 1, 5000));
  ::close(fd);
  send_in_parts({envelope(3, "{}")});
  EXPECT_TRUE(wait_log("不使用验证", 2, 5000));
  // Still the two from above: the empty connection and the client that stayed open added no
  // warning.
  EXPECT_EQ(log_count("IPC 收到无效 JSON"), 2u);
}

TEST_F(IpcServerTest, StaleSocketFileDoesNotPreventStart) {
  // An ordinary file at the path would make bind() fail with "address in use", so the start has to
  // remove it first.
  rctest::write_file(socket_path(), "left over by an earlier run");
  ASSERT_EQ(ipc_start_unix_server(nullptr), 0);
  send_in_parts({envelope(3, "{}")});
  EXPECT_TRUE(wait_log("不使用验证"));
}

TEST_F(IpcServerTest, SecondStartReturnsZeroWithoutASecondSocket) {
  ASSERT_EQ(ipc_start_unix_server(nullptr), 0);
  struct stat first {};
  ASSERT_EQ(::stat(socket_path().c_str(), &first), 0);
  // Counts this process's open sockets: the links under /proc/self/fd that point to a socket have
  // a target starting with "socket:".
  auto sockets = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      // With an error code the call does not throw for a descriptor that closes during the
      // listing; the target is then empty and is not counted.
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec).string();
      if (target.rfind("socket:", 0) == 0) ++n;
    }
    return n;
  };
  const std::size_t before = sockets();
  EXPECT_EQ(ipc_start_unix_server(nullptr), 0);
  // While the server runs, even a different path is answered with 0 and opens nothing.
  EXPECT_EQ(ipc_start_unix_server("/somewhere/else.sock"), 0);
  EXPECT_EQ(sockets(), before);
  struct stat second {};
  ASSERT_EQ(::stat(socket_path().c_str(), &second), 0);
  // The same inode shows that the socket file was not removed and bound again.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(log_count("IPC Unix socket 服务已启动"), 1u);
  send_in_parts({envelope(3, "{}")});
  EXPECT_TRUE(wait_log("不使用验证"));
}

TEST_F(IpcServerTest, UnusablePathFailsAndLeavesNothingRunning) {
  // A directory with content cannot be removed to make room for the socket.
  rctest::write_file(socket_path() + "/keep", "x");
  // The path is now a non-empty directory, so making room fails, the bind fails after it, and the
  // caller gets -1.
  EXPECT_EQ(ipc_start_unix_server(nullptr), -1);
  EXPECT_EQ(log_count("[ERROR] unix socket 绑定失败"), 1u);
  // Once the way is clear it starts.
  std::filesystem::remove_all(socket_path());
  EXPECT_EQ(ipc_start_unix_server(nullptr), 0);
}

}  // namespace
