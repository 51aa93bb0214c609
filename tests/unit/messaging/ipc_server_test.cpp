// The local command socket, with real Unix sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "runtime/message_routes.h"
#include "runtime/testing.h"
#include "runtime/unix_socket_server.h"
#include "tests/unit/messaging/fixture.h"

namespace {

using msgtest::envelope;
using msgtest::set_watchdog_count;
using msgtest::watchdog_count;

class IpcServerTest : public msgtest::agent_test {
 protected:
  void TearDown() override {
    ipc_stop_unix_server();
    agent_test::TearDown();
  }

  std::string socket_path() const { return root / kIpcSocketPath; }

  // A connected client, or -1.
  int connect_client() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path();
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static void write_all(int fd, const std::string& text) {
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
  EXPECT_EQ(st.st_mode & 0777, 0777u);

  set_watchdog_count(5);
  send_in_parts({envelope(3, R"({"pwm_ctrl":{}})")});
  ASSERT_TRUE(wait_log("不使用验证"));
  EXPECT_EQ(watchdog_count(), 0);
}

TEST_F(IpcServerTest, MessageWrittenInTwoPartsIsDispatchedWhole) {
  ASSERT_EQ(ipc_start_unix_server(nullptr), 0);
  const std::string message = envelope(3, R"({"pwm_ctrl":{"speed":3}})");
  const std::size_t half = message.size() / 2;
  send_in_parts({message.substr(0, half), message.substr(half)}, 200);
  send_in_parts({"{\"head\":", "{\"message_type\":4}", ",\"body\":{}", "}"});
  ASSERT_TRUE(wait_log("不使用验证", 2));
  EXPECT_EQ(log_count("IPC 收到无效 JSON"), 0u);
}

TEST_F(IpcServerTest, InvalidOrOversizedMessagesAreLoggedAndTheNextOneServed) {
  ASSERT_EQ(ipc_start_unix_server(nullptr), 0);
  send_in_parts({"{\"head\":"});
  // More than 4095 bytes: only the first 4095 are read, which is not JSON.
  send_in_parts({envelope(3, R"({"pad":")" + std::string(5000, 'p') + R"("})")});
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
  EXPECT_EQ(log_count("IPC 收到无效 JSON"), 2u);
}

TEST_F(IpcServerTest, StaleSocketFileDoesNotPreventStart) {
  rctest::write_file(socket_path(), "left over by an earlier run");
  ASSERT_EQ(ipc_start_unix_server(nullptr), 0);
  send_in_parts({envelope(3, "{}")});
  EXPECT_TRUE(wait_log("不使用验证"));
}

TEST_F(IpcServerTest, SecondStartReturnsZeroWithoutASecondSocket) {
  ASSERT_EQ(ipc_start_unix_server(nullptr), 0);
  struct stat first {};
  ASSERT_EQ(::stat(socket_path().c_str(), &first), 0);
  auto sockets = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec).string();
      if (target.rfind("socket:", 0) == 0) ++n;
    }
    return n;
  };
  const std::size_t before = sockets();
  EXPECT_EQ(ipc_start_unix_server(nullptr), 0);
  EXPECT_EQ(ipc_start_unix_server("/somewhere/else.sock"), 0);
  EXPECT_EQ(sockets(), before);
  struct stat second {};
  ASSERT_EQ(::stat(socket_path().c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(log_count("IPC Unix socket 服务已启动"), 1u);
  send_in_parts({envelope(3, "{}")});
  EXPECT_TRUE(wait_log("不使用验证"));
}

TEST_F(IpcServerTest, UnusablePathFailsAndLeavesNothingRunning) {
  // A directory with content cannot be removed to make room for the socket.
  rctest::write_file(socket_path() + "/keep", "x");
  EXPECT_EQ(ipc_start_unix_server(nullptr), -1);
  EXPECT_EQ(log_count("[ERROR] unix socket 绑定失败"), 1u);
  // Once the way is clear it starts.
  std::filesystem::remove_all(socket_path());
  EXPECT_EQ(ipc_start_unix_server(nullptr), 0);
}

// A route of a type no phone uses, so the tests see exactly when the loop
// dispatched a message and can keep the loop busy for a while.
std::atomic<std::int64_t> g_probe_at_ns{0};
std::atomic<int> g_busy_ms{0};
std::atomic<bool> g_busy_started{false};
constexpr int kProbeType = 9301;
constexpr int kBusyType = 9302;

void probe_handler(const cJSON*) {
  g_probe_at_ns = clock_mono_ns();
}
void busy_handler(const cJSON*) {
  g_busy_started = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_busy_ms.load()));
}

class IpcConcurrencyTest : public IpcServerTest {
 protected:
  void SetUp() override {
    IpcServerTest::SetUp();
    message_route_register({kProbeType, false, probe_handler, nullptr, nullptr});
    message_route_register({kBusyType, false, busy_handler, nullptr, nullptr});
    g_probe_at_ns = 0;
    g_busy_started = false;
    ASSERT_EQ(ipc_start_unix_server(nullptr), 0);
  }
};

TEST_F(IpcConcurrencyTest, SilentClientsDelayNobodyAndAnOpenConnectionIsServedAtOnce) {
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(connect_client());
    ASSERT_GE(silent.back(), 0);
  }
  // The fourth writes its envelope in two parts and keeps its connection
  // open: it is served as soon as the envelope is whole, not after the 1 s
  // read limit and not after the silent ones.
  const int fd = connect_client();
  ASSERT_GE(fd, 0);
  const std::string message = envelope(kProbeType, "{}");
  write_all(fd, message.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::int64_t sent = clock_mono_ns();
  write_all(fd, message.substr(10));
  ASSERT_TRUE(rctest::wait_until([] { return g_probe_at_ns.load() != 0; }, 2000));
  const double ms = static_cast<double>(g_probe_at_ns.load() - sent) / 1e6;
  std::printf("envelope complete to dispatch: %.2f ms\n", ms);
  EXPECT_LT(ms, 100.0);  // a loaded machine; the real binary's figure is in the integration test
  ::close(fd);
  for (const int s : silent) ::close(s);
  EXPECT_EQ(log_count("IPC 收到无效 JSON"), 0u);
}

TEST_F(IpcConcurrencyTest, EachConnectionHasItsOwnSizeAndTimeLimit) {
  // One client idles past the time limit; another sends too much; a third
  // sends half an envelope and stops. Each is closed on its own terms.
  const int idle = connect_client();
  const int half = connect_client();
  ASSERT_GE(idle, 0);
  ASSERT_GE(half, 0);
  write_all(half, "{\"head\":");
  send_in_parts({envelope(3, R"({"pad":")" + std::string(5000, 'p') + R"("})")});
  ASSERT_TRUE(wait_log("[WARN] IPC 收到无效 JSON", 1, 2000));
  // The half envelope is judged once its second is up.
  ASSERT_TRUE(wait_log("[WARN] IPC 收到无效 JSON", 2, 3000));
  char byte = 0;
  EXPECT_EQ(::read(idle, &byte, 1), 0);  // closed by the agent
  EXPECT_EQ(::read(half, &byte, 1), 0);
  ::close(idle);
  ::close(half);
  EXPECT_EQ(log_count("IPC 收到无效 JSON"), 2u);
}

// A drive or pin command that could only be read after the loop was busy
// for longer than the safety stop's half second is dropped, never run late;
// the same command sent once the loop is free runs.
TEST_F(IpcConcurrencyTest, MotionCommandHeldBackPastHalfASecondIsDropped) {
  for (const int type : {3, 4}) {
    g_busy_started = false;
    g_busy_ms = 800;
    const std::size_t served = log_count("不使用验证");
    const std::size_t dropped = log_count("已丢弃");
    send_in_parts({envelope(kBusyType, "{}")});
    ASSERT_TRUE(rctest::wait_until([] { return g_busy_started.load(); }, 2000));
    send_in_parts({envelope(type, R"({"pwm_ctrl":{},"pin_setctrl":{}})")});
    ASSERT_TRUE(wait_log("已丢弃", dropped + 1, 5000));
    EXPECT_EQ(log_count("[WARN] IPC 控制命令 (类型 " + std::to_string(type) + ") 等待 "), 1u);
    EXPECT_EQ(log_count("不使用验证"), served);  // never reached the gate

    // Other types are not motion: they still run after the wait.
    send_in_parts({envelope(kBusyType, "{}")});
    g_probe_at_ns = 0;
    send_in_parts({envelope(kProbeType, "{}")});
    ASSERT_TRUE(rctest::wait_until([] { return g_probe_at_ns.load() != 0; }, 5000));

    // And the motion command sent to a free loop runs.
    g_busy_ms = 0;
    send_in_parts({envelope(type, R"({"pwm_ctrl":{},"pin_setctrl":{}})")});
    EXPECT_TRUE(wait_log("不使用验证", served + 1, 5000));
    EXPECT_EQ(log_count("已丢弃"), dropped + 1);
  }
}

}  // namespace
