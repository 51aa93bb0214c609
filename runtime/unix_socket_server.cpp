#include "runtime/unix_socket_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "runtime/message_routes.h"
#include "runtime/mylog.h"
#include "runtime/startup.h"

namespace {

constexpr int kBacklog = 5;
constexpr std::size_t kMaxPathChars = 107;
constexpr std::size_t kMaxMessage = 4095;
// How long one client may take to deliver its message and close.
constexpr int kReadTimeoutMs = 1000;
// Pause after a failed accept, so a persistent failure (no free descriptors)
// does not spin.
constexpr int kAcceptFailurePauseMs = 100;

std::mutex s_ipc_mutex;  // start and stop
int s_ipc_server_fd = -1;
int s_ipc_stop_fd = -1;  // eventfd that wakes the accept loop for a stop
std::atomic<bool> s_ipc_running{false};
// On the heap so that a server still running at process exit is never
// destroyed unjoined.
std::thread* s_ipc_thread = nullptr;
std::string s_ipc_path;

// Reads until the client closes, 4095 bytes have arrived or the time-out
// passes, so a message written in several parts arrives whole.
std::string read_message(int fd) {
  std::string data;
  const std::int64_t deadline = clock_mono_ms() + kReadTimeoutMs;
  char buf[1024];
  while (data.size() < kMaxMessage) {
    const std::int64_t remaining = deadline - clock_mono_ms();
    if (remaining <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(remaining));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxMessage - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void ipc_server_thread(int server_fd, int stop_fd) {
  thread_set_name("ipc_server");
  while (s_ipc_running) {
    pollfd fds[2] = {{server_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) delay_ms(kAcceptFailurePauseMs);
      continue;
    }
    if (fds[1].revents != 0) break;
    const int client = ::accept4(server_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      my_zlog_warn("IPC accept 失败");
      if (errno != EINTR && errno != ECONNABORTED) delay_ms(kAcceptFailurePauseMs);
      continue;
    }
    const std::string message = read_message(client);
    if (!message.empty()) {
      const cjson_ptr root = json_parse(message);
      if (root) {
        message_dispatch(root.get());
      } else {
        my_zlog_warn("IPC 收到无效 JSON");
      }
    }
    ::close(client);
  }
}

}  // namespace

int ipc_start_unix_server(const char* path) {
  std::lock_guard<std::mutex> lock(s_ipc_mutex);
  if (s_ipc_running) return 0;
  std::string socket_path = path != nullptr ? std::string(path) : path_in_root(kIpcSocketPath);
  if (socket_path.size() > kMaxPathChars) socket_path.resize(kMaxPathChars);

  // /tmp exists on the board; a fresh simulated root may lack the directory.
  const auto slash = socket_path.rfind('/');
  if (slash != std::string::npos && slash > 0) path_make_dirs(socket_path.substr(0, slash));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    my_zlog_error("unix socket 创建失败");
    return -1;
  }
  ::unlink(socket_path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    my_zlog_error("unix socket 绑定失败");
    ::close(fd);
    return -1;
  }
  // Local programs under any account may hand the agent commands.
  if (::chmod(socket_path.c_str(), 0777) != 0) my_zlog_warn("设置 socket 文件权限失败");
  if (::listen(fd, kBacklog) != 0) {
    my_zlog_error("unix socket 监听失败");
    ::close(fd);
    return -1;
  }

  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  s_ipc_running = true;
  try {
    if (stop_fd < 0) throw std::system_error(errno, std::generic_category());
    s_ipc_thread = new std::thread(ipc_server_thread, fd, stop_fd);
  } catch (const std::exception&) {
    my_zlog_error("unix socket 线程创建失败");
    if (stop_fd >= 0) ::close(stop_fd);
    ::close(fd);
    s_ipc_running = false;
    return -1;
  }
  s_ipc_server_fd = fd;
  s_ipc_stop_fd = stop_fd;
  s_ipc_path = socket_path;
  my_zlog_info("IPC Unix socket 服务已启动: %s", socket_path.c_str());
  return 0;
}

void ipc_stop_unix_server() {
  std::lock_guard<std::mutex> lock(s_ipc_mutex);
  if (!s_ipc_running) return;
  s_ipc_running = false;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(s_ipc_stop_fd, &one, sizeof one);
  s_ipc_thread->join();
  delete s_ipc_thread;
  s_ipc_thread = nullptr;
  ::close(s_ipc_stop_fd);
  ::close(s_ipc_server_fd);
  s_ipc_stop_fd = -1;
  s_ipc_server_fd = -1;
  ::unlink(s_ipc_path.c_str());
  s_ipc_path.clear();
}
