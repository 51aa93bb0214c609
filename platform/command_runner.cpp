#include "platform/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/clock.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace {

int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

int wait_child(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(wstatus);
}

// Whether the tool can be started at all, looked up as posix_spawnp does
// (the caller's PATH, or the system's default when it has none). The spawn
// reports a missing tool itself, but not everywhere: under user-mode
// emulation its child is a plain fork, and the failed exec comes back as a
// tool that ran and exited 127.
bool runnable(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

bool command_found(const std::string& name) {
  if (name.find('/') != std::string::npos) return runnable(name);
  const char* env_path = ::getenv("PATH");
  const std::string_view path = env_path != nullptr ? env_path : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string candidate(end > start ? path.substr(start, end - start) : std::string_view("."));
    candidate.append(1, '/').append(name);
    if (runnable(candidate)) return true;
    start = end + 1;
  }
  return false;
}

command_result command_run(const std::vector<std::string>& argv, const command_options& opts) {
  command_result result;
  if (argv.empty() || argv[0].empty() || !command_found(argv[0])) return result;

  int pipefd[2] = {-1, -1};
  if (opts.capture && ::pipe2(pipefd, O_CLOEXEC) != 0) return result;
  unique_fd read_end(pipefd[0]);
  unique_fd write_end(pipefd[1]);

  int inputfd[2] = {-1, -1};
  if (!opts.input.empty() && ::pipe2(inputfd, O_CLOEXEC) != 0) return result;
  unique_fd input_read(inputfd[0]);
  unique_fd input_write(inputfd[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (opts.input.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, input_read.get(), STDIN_FILENO);
  }
  if (opts.capture) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // Its own process group, so a time-out can end the tool and its children.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // The tool's environment: ours, with the asked-for variables replaced or
  // added.
  std::vector<std::string> own_env;
  std::vector<char*> cenv;
  char** envp = environ;
  if (!opts.env.empty()) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      const bool replaced = std::any_of(opts.env.begin(), opts.env.end(),
                                        [&](const auto& kv) { return kv.first == name; });
      if (!replaced) own_env.emplace_back(entry);
    }
    for (const auto& [name, value] : opts.env) own_env.push_back(name + "=" + value);
    cenv.reserve(own_env.size() + 1);
    for (auto& e : own_env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.reset();
  input_read.reset();
  if (rc != 0) return result;
  if (input_write.get() >= 0) {
    // Into the pipe's buffer without waiting on the tool; then the end of
    // input.
    ::fcntl(input_write.get(), F_SETFL, O_NONBLOCK);
    for (std::size_t done = 0; done < opts.input.size();) {
      const ssize_t n =
          ::write(input_write.get(), opts.input.data() + done, opts.input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    input_write.reset();
  }

  // Wait on the process itself (a pidfd) as well as on its output: a tool
  // that leaves a background child holding the pipe must not keep us here.
  unique_fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const std::int64_t deadline = opts.timeout_ms > 0 ? clock_mono_ms() + opts.timeout_ms : 0;
  char buf[4096];
  auto take = [&](ssize_t n) {
    const std::size_t room =
        opts.max_output > result.output.size() ? opts.max_output - result.output.size() : 0;
    result.output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
  };
  bool exited = false;
  while (!exited && (read_end.get() >= 0 || pidfd.get() >= 0)) {
    int wait_ms = -1;
    if (deadline != 0) {
      const std::int64_t left = deadline - clock_mono_ms();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    pollfd p[2] = {{read_end.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    const int pr = ::poll(p, 2, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (pr == 0) continue;  // the deadline is checked at the top
    if (p[0].revents != 0) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        take(n);
      } else if (n == 0 || errno != EINTR) {
        read_end.reset();            // every writer closed
        if (pidfd.get() < 0) break;  // no pidfd: the end of output is all we can wait for
      }
    }
    if (p[1].revents != 0) exited = true;
  }
  if (exited && read_end.get() >= 0) {
    // Collect what the tool wrote before it ended, without waiting for
    // children that may still hold the pipe.
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    ssize_t n = 0;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) take(n);
  }

  if (result.timed_out) ::kill(-pid, SIGKILL);
  result.status = wait_child(pid);
  return result;
}

command_result command_run_shell(const std::string& command_line, const command_options& opts) {
  return command_run({"/bin/sh", "-c", command_line}, opts);
}
