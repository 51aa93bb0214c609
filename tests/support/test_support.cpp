#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rctest {

namespace fs = std::filesystem;

temp_root::temp_root() {
  std::string templ = (fs::temp_directory_path() / "rcagent-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

temp_root::~temp_root() {
  const char* keep = std::getenv("RCAGENT_KEEP_TEST_ROOT");
  if (keep != nullptr && *keep == '1') return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

standins::standins(const temp_root& root)
    : log(root.path() + "/standins.log"), answer_dir(root.path() + "/standins") {
  fs::create_directories(answer_dir);
}

void standins::answer(const std::string& tool, const std::string& output, int status) const {
  write_file(answer_dir + "/" + tool + ".out", output);
  write_file(answer_dir + "/" + tool + ".rc", std::to_string(status) + "\n");
}

std::vector<std::string> standins::calls() const {
  auto text = read_file(log);
  return text ? split_lines(*text) : std::vector<std::string>{};
}

std::map<std::string, std::string> standins::env() const {
  const char* path = std::getenv("PATH");
  return {{"PATH", std::string(RCAGENT_STANDINS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
          {"RCAGENT_STANDIN_LOG", log},
          {"RCAGENT_STANDIN_DIR", answer_dir}};
}

agent_process::agent_process(const std::string& settings_file,
                             std::map<std::string, std::string> env) {
  env["RCAGENT_SETTINGS"] = settings_file;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  stderr_file_ = fs::path(settings_file).parent_path() / "agent.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string binary = RCAGENT_BINARY;
  char* argv[] = {binary.data(), nullptr};
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0) throw std::runtime_error("cannot start " + binary);
}

agent_process::~agent_process() {
  kill_now();
}

std::optional<int> agent_process::wait_exit(int timeout_ms) {
  if (status_) return status_;
  wait_until(
      [&] {
        int ws = 0;
        const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
        if (r == pid_) {
          status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
          return true;
        }
        return r < 0;
      },
      timeout_ms);
  return status_;
}

bool agent_process::running() {
  return !wait_exit(0).has_value();
}

void agent_process::kill_now() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(10000);
  }
}

std::vector<std::string> agent_process::thread_names() const {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto comm = read_file(entry.path().string() + "/comm");
    if (comm && !comm->empty()) {
      if (comm->back() == '\n') comm->pop_back();
      names.push_back(*comm);
    }
  }
  return names;
}

std::string agent_process::stderr_text() const {
  return read_file(stderr_file_).value_or("");
}

std::string settings_text(const std::map<std::string, std::map<std::string, std::string>>& groups) {
  std::string out;
  for (const auto& [group, keys] : groups) {
    out += "[" + group + "]\n";
    for (const auto& [k, v] : keys) out += k + "=" + v + "\n";
    out += "\n";
  }
  return out;
}

}  // namespace rctest
