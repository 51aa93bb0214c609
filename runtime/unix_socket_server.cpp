#include "runtime/unix_socket_server.h"
#include "runtime/testing.h"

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
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "runtime/message_routes.h"
#include "runtime/mylog.h"
#include "runtime/startup.h"

namespace {

constexpr int kBacklog = 5;
constexpr std::size_t kMaxPathChars = 107;
constexpr std::size_t kMaxMessage = 4095;
// How long one client may take to deliver its message.
constexpr int kReadTimeoutMs = 1000;
// Connections served at once; more wait in the listen queue.
constexpr std::size_t kMaxClients = 64;
// A drive or pin command read later than the safety stop's half second
// after it arrived is stale: running it would move the vehicle on an order
// the phone has already stopped giving.
constexpr std::int64_t kStaleMotionMs = 500;
// Pause after a failed accept, so a persistent failure (no free descriptors)
// does not spin.
constexpr int kAcceptFailurePauseMs = 100;

std::mutex s_ipc_mutex;  // start and stop
int s_ipc_server_fd = -1;
int s_ipc_stop_fd = -1;  // eventfd that wakes the loop for a stop
std::atomic<bool> s_ipc_running{false};
// On the heap so that a server still running at process exit is never
// destroyed unjoined.
std::thread* s_ipc_thread = nullptr;
std::string s_ipc_path;

// One connection being read. `empty_at` is the latest moment at which the
// connection was known to hold no unread data: whatever is read later
// arrived after it, so now - empty_at bounds how long the data waited for
// this loop.
struct ipc_client {
  unique_fd fd;
  std::int64_t deadline_ms = 0;
  std::int64_t empty_at_ms = 0;
  std::int64_t waited_ms = 0;  // longest wait of any part read so far
  std::string data;
};

// True when `data` already holds one whole JSON object or array: nothing the
// client could still send would change it.
bool complete_envelope(const std::string& data) {
  const char* end = nullptr;
  const cjson_ptr root(cJSON_ParseWithLengthOpts(data.data(), data.size(), &end, false));
  return root && (cJSON_IsObject(root.get()) || cJSON_IsArray(root.get()));
}

int message_type_of(const cJSON* root) {
  const cJSON* head = cJSON_GetObjectItemCaseSensitive(root, "head");
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
  return cJSON_IsNumber(type) ? type->valueint : -1;
}

void handle_message(const ipc_client& c) {
  ipc_message_handle(c.data, c.waited_ms);
}

// Reads what the client has sent so far. False when the connection is done
// (closed by the client, read failed, or the size limit reached).
bool read_available(ipc_client& c) {
  char buf[1024];
  while (c.data.size() < kMaxMessage) {
    const ssize_t n = ::read(c.fd.get(), buf, std::min(sizeof buf, kMaxMessage - c.data.size()));
    const std::int64_t now = clock_mono_ms();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.empty_at_ms = now;
      return true;
    }
    if (n <= 0) return false;
    c.waited_ms = std::max(c.waited_ms, now - c.empty_at_ms);
    c.data.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

void close_client(ipc_client& c) {
  handle_message(c);
  c.fd.reset();
}

void ipc_server_thread(int server_fd, int stop_fd) {
  thread_set_name("ipc_server");
  std::vector<ipc_client> clients;
  std::vector<pollfd> fds;
  std::int64_t listen_empty_at = clock_mono_ms();
  while (s_ipc_running) {
    const bool accepting = clients.size() < kMaxClients;
    fds.clear();
    fds.push_back({stop_fd, POLLIN, 0});
    fds.push_back({accepting ? server_fd : -1, POLLIN, 0});
    for (const ipc_client& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});

    // A look without waiting first: what is ready now may have arrived while
    // this loop was busy, and keeps its earlier empty time. Only when nothing
    // is ready does the loop sleep, and whatever wakes it arrived just now.
    std::int64_t now = clock_mono_ms();
    int r = ::poll(fds.data(), fds.size(), 0);
    bool slept = false;
    if (r == 0) {
      for (ipc_client& c : clients) c.empty_at_ms = now;
      if (accepting) listen_empty_at = now;
      int timeout = -1;
      for (const ipc_client& c : clients) {
        const std::int64_t left = std::max<std::int64_t>(c.deadline_ms - now, 0);
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
      r = ::poll(fds.data(), fds.size(), timeout);
      slept = true;
    }
    if (r < 0) {
      if (errno != EINTR) delay_ms(kAcceptFailurePauseMs);
      continue;
    }
    now = clock_mono_ms();
    if (fds[0].revents != 0) break;

    for (std::size_t i = 0; i < clients.size(); ++i) {
      ipc_client& c = clients[i];
      const short ev = fds[i + 2].revents;
      if (ev == 0) {
        c.empty_at_ms = now;
      } else {
        if (slept) c.empty_at_ms = now;
        // A whole envelope is handled at once, even if the client keeps its
        // connection open.
        if (!read_available(c) || complete_envelope(c.data)) {
          close_client(c);
          continue;
        }
      }
      if (clock_mono_ms() >= c.deadline_ms) close_client(c);
    }
    clients.erase(
        std::remove_if(clients.begin(), clients.end(), [](const ipc_client& c) { return !c.fd; }),
        clients.end());

    if (!accepting) continue;
    if (fds[1].revents == 0) {
      listen_empty_at = now;
      continue;
    }
    if (slept) listen_empty_at = now;
    while (clients.size() < kMaxClients) {
      const int fd = ::accept4(server_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          listen_empty_at = clock_mono_ms();
          break;
        }
        my_zlog_warn("IPC accept 失败");
        if (errno != EINTR && errno != ECONNABORTED) delay_ms(kAcceptFailurePauseMs);
        break;
      }
      ipc_client c;
      c.fd.reset(fd);
      c.deadline_ms = clock_mono_ms() + kReadTimeoutMs;
      // The connection (and anything it sent) came after the queue was last
      // seen empty.
      c.empty_at_ms = listen_empty_at;
      if (!read_available(c) || complete_envelope(c.data)) {
        close_client(c);
        continue;
      }
      clients.push_back(std::move(c));
    }
  }
  clients.clear();
}

}  // namespace

void ipc_message_handle(const std::string& data, std::int64_t waited_ms) {
  if (data.empty()) return;
  const cjson_ptr root = json_parse(data);
  if (!root) {
    my_zlog_warn_input("IPC 收到无效 JSON");
    return;
  }
  const int type = message_type_of(root.get());
  if ((type == 3 || type == 4) && waited_ms > kStaleMotionMs) {
    my_zlog_warn_input("IPC 控制命令 (类型 %d) 等待 %lld ms 后才被读取，已丢弃", type,
                       static_cast<long long>(waited_ms));
    return;
  }
  message_dispatch(root.get());
}

bool ipc_envelope_complete(const std::string& data) {
  return complete_envelope(data);
}

int ipc_start_unix_server(const char* path) {
  std::lock_guard<std::mutex> lock(s_ipc_mutex);
  if (s_ipc_running) return 0;
  std::string socket_path = path != nullptr ? std::string(path) : path_in_root(kIpcSocketPath);
  if (socket_path.size() > kMaxPathChars) socket_path.resize(kMaxPathChars);

  // /tmp exists on the board; a fresh simulated root may lack the directory.
  const auto slash = socket_path.rfind('/');
  if (slash != std::string::npos && slash > 0) path_make_dirs(socket_path.substr(0, slash));

  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    my_zlog_error("unix socket 创建失败");
    return -1;
  }
  ::unlink(socket_path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    my_zlog_error("unix socket 绑定失败");
    return -1;
  }
  // Local programs under any account may hand the agent commands.
  if (::chmod(socket_path.c_str(), 0777) != 0) my_zlog_warn("设置 socket 文件权限失败");
  if (::listen(fd.get(), kBacklog) != 0) {
    my_zlog_error("unix socket 监听失败");
    return -1;
  }

  unique_fd stop_fd(::eventfd(0, EFD_CLOEXEC));
  s_ipc_running = true;
  try {
    if (!stop_fd) throw std::system_error(errno, std::generic_category());
    s_ipc_thread = new std::thread(ipc_server_thread, fd.get(), stop_fd.get());
  } catch (const std::exception&) {
    my_zlog_error("unix socket 线程创建失败");
    s_ipc_running = false;
    return -1;
  }
  // Closed by ipc_stop_unix_server, once the thread is gone.
  s_ipc_server_fd = fd.release();
  s_ipc_stop_fd = stop_fd.release();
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
