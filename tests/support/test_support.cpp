/*
 * Runs the processes, files, ports and HTTPS servers that tests need around the real agent.
 * spawn_child prepares everything before it forks, and agent_process builds on it to start the
 * agent, reap it and kill its whole process tree. https_server works on one thread of its own,
 * woken by its listening socket or a stop pipe, and shares its handler, mode and request list with
 * the test under a mutex. agent_env joins these parts: it fills a temporary root, starts two
 * servers and only then writes settings that name their ports. Live roots are registered with
 * their creator's pid, so exit_child can remove them where no destructor runs.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/command_runner.h"
#include "runtime/mylog.h"

extern char** environ;

namespace rctest {

namespace fs = std::filesystem;

namespace {

// Only the first character counts, so "1" and "10" both keep the roots; unset or empty removes
// them.
bool keep_test_roots() {
  const char* keep = std::getenv("RCAGENT_KEEP_TEST_ROOT");
  return keep != nullptr && *keep == '1';
}

// The roots alive now, with the process that made each: a forked child
// inherits its parent's list and must leave those roots alone.
std::mutex& live_roots_mutex() {
  // A function-local static is built on first use, so a root constructed during another file's
  // static initialisation still finds the mutex ready.
  static std::mutex m;
  return m;
}
std::map<std::string, pid_t>& live_roots() {
  static std::map<std::string, pid_t> roots;
  return roots;
}

}  // namespace

temp_root::temp_root() {
  // mkdtemp replaces the six X's in place, so it needs this writable string, which afterwards
  // holds the real directory name.
  std::string templ = (fs::temp_directory_path() / "rcagent-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  std::lock_guard<std::mutex> lock(live_roots_mutex());
  live_roots()[path_] = ::getpid();
}

temp_root::~temp_root() {
  {
    // The lock covers only the erase. The removal below can take about a second and must not block
    // other threads that create or destroy roots.
    std::lock_guard<std::mutex> lock(live_roots_mutex());
    live_roots().erase(path_);
  }
  if (keep_test_roots()) return;
  // A tool the agent started just before it was stopped may still add its
  // line to the root while the root is being removed: remove it again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The error_code overloads keep a failed removal from throwing out of the destructor. After 20
    // tries, 50 ms apart, it gives up silently.
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (!fs::exists(path_, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void exit_child(int code) {
  // _exit skips the stdio flush that a normal exit does, so output still in buffers would be lost
  // without this.
  std::fflush(nullptr);
  if (!keep_test_roots()) {
    std::lock_guard<std::mutex> lock(live_roots_mutex());
    for (const auto& [path, owner] : live_roots()) {
      // If process 100 made a root and forked 101, the child's copy of the map still says 100 and
      // the root is skipped; a root that 101 made itself is removed.
      if (owner != ::getpid()) continue;
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
  ::_exit(code);
}

void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Streams to end of file instead of asking for the size first, which also works for /proc files
// that report size 0. An empty file gives "", not nullopt.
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

// A final newline adds no empty line: "a\nb\n" gives two lines. Blank lines in between are kept,
// and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The predicate is tested before the deadline, so it runs at least once even with a timeout of 0,
// which agent_process::running() relies on. It also gets a last try after the final sleep.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {
int free_port(int type) {
  const unique_fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back. The socket closes on
  // return, so nothing holds the port from then on.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(addr.sin_port);
}
}  // namespace

int free_tcp_port() {
  return free_port(SOCK_STREAM);
}

int free_udp_port() {
  return free_port(SOCK_DGRAM);
}

tcp_port_reservation::tcp_port_reservation() {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  // The order matters: SO_REUSEADDR has to be set before bind, or the later server could not bind
  // the same port beside this socket.
  if (!fd_ || ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no port to reserve");
  }
  port_ = ntohs(addr.sin_port);
}

tcp_port_reservation::~tcp_port_reservation() = default;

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

scoped_env::scoped_env(const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    const char* before = std::getenv(name.c_str());
    // nullopt records that the variable was unset, which differs from set but empty: the
    // destructor unsets the first and restores the second. Nested scopes must end in reverse order
    // for the earliest values to come back.
    saved_.emplace_back(name,
                        before != nullptr ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

scoped_env::~scoped_env() {
  for (const auto& [name, before] : saved_) {
    if (before) {
      ::setenv(name.c_str(), before->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

namespace {

// Throws instead of returning -1, because spawn_child uses -1 for "keep the test's own stream".
// O_CLOEXEC closes this descriptor at exec; the copies that dup2 makes onto 1 and 2 stay open.
int open_output(const std::string& path, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

}  // namespace

pid_t spawn_child(const child_spec& spec) {
  if (spec.argv.empty()) throw std::runtime_error("spawn_child: no program");
  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    // Split at the first '=', so a value may contain more of them: "A=b=c" becomes A with "b=c".
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The spec's values win over inherited ones. They shape the child's environment only: execvpe
  // looks argv[0] up on the calling process's PATH, so a PATH given here affects just what the
  // child starts itself.
  for (const auto& [k, v] : spec.env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once env_strings is complete; a later push_back could move the strings
  // and leave them dangling. The same holds for args below.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<int> to_close;
  const auto close_all = [&] {
    for (const int fd : to_close) ::close(fd);
  };
  const auto keep = [&](int fd) {
    // Skips -1 and repeated descriptors, so close_all closes each one once.
    if (fd >= 0 && std::find(to_close.begin(), to_close.end(), fd) == to_close.end()) {
      to_close.push_back(fd);
    }
    return fd;
  };
  // With /dev/null as standard input the child reads end of file at once and cannot take input
  // meant for the test.
  const int in = keep(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int out = -1;
  int err = -1;
  try {
    if (!spec.stdout_file.empty()) out = keep(open_output(spec.stdout_file, spec.append));
    if (!spec.stderr_file.empty()) {
      // With the same path for both, the streams share one open file and so one offset. Two
      // separate opens would overwrite each other's output when not appending.
      err = spec.stderr_file == spec.stdout_file ? out
                                                 : keep(open_output(spec.stderr_file, spec.append));
    }
  } catch (...) {
    close_all();
    throw;
  }
  // The child reports a failed exec through this pipe; it closes unread on
  // success.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    close_all();
    throw std::runtime_error("pipe failed");
  }
  unique_fd report_read(report[0]);
  unique_fd report_write(report[1]);
  const pid_t parent = ::getpid();
  // On Linux the main thread's id equals the process id, so this tells whether the caller is the
  // main thread.
  const bool main_thread = ::syscall(SYS_gettid) == parent;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Done before exec, and the parent waits for exec through the pipe, so the group already
    // exists when spawn_child returns and kill(-pid, ...) can be used at once.
    if (spec.own_group) ::setpgid(0, 0);
    // The death signal follows the thread that forked, so only children of
    // the main thread (which lives as long as the test) get it.
    if (main_thread) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died between fork and prctl, no death signal will come. The changed parent
      // pid reveals that case.
      if (::getppid() != parent) ::_exit(127);
    }
    ::dup2(in, STDIN_FILENO);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::execvpe(argv[0], argv.data(), envp.data());
    const int e = errno;
    [[maybe_unused]] const ssize_t n = ::write(report_write.get(), &e, sizeof e);
    ::_exit(127);
  }
  // The parent must drop its own write end, or the read below would never see end of file after a
  // successful exec.
  report_write.reset();
  close_all();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  int exec_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  report_read.reset();
  // Bytes in the pipe mean that exec failed and hold its errno; 0 means that exec closed the pipe.
  // The failed child is reaped before the throw so that no zombie remains.
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + spec.argv[0] + ": " + std::strerror(exec_errno));
  }
  return pid;
}

agent_process::agent_process(const std::string& settings_file,
                             std::map<std::string, std::string> env) {
  // Set last, so it replaces a value the caller may have put in env. The stderr file lies beside
  // the settings file, whose directory must already exist, and it is truncated at each start.
  env["RCAGENT_SETTINGS"] = settings_file;
  stderr_file_ = fs::path(settings_file).parent_path() / "agent.stderr";
  pid_ = spawn_child({.argv = {RCAGENT_BINARY},
                      .env = std::move(env),
                      .stdout_file = "/dev/null",
                      .stderr_file = stderr_file_});
}

agent_process::~agent_process() {
  kill_now();
}

std::optional<int> agent_process::wait_exit(int timeout_ms) {
  // waitpid can collect a child only once, so the status is kept and later calls return it without
  // asking the kernel again.
  if (status_) return status_;
  wait_until(
      [&] {
        int ws = 0;
        const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
        if (r == pid_) {
          // An exit with code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
          status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
          return true;
        }
        return r < 0;
      },
      timeout_ms);
  return status_;
}

bool agent_process::running() {
  // A timeout of 0 makes this a single poll. It also reaps an agent that has ended, which is why
  // the method is not const.
  return !wait_exit(0).has_value();
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are digits to the end count: "1234" is accepted, while "self" stops strtol
    // at its first letter.
    if (end != nullptr && *end == '\0' && pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

namespace {

// The processes whose parent is in `parents`, read from /proc.
std::vector<pid_t> children_of(const std::vector<pid_t>& parents) {
  std::vector<pid_t> found;
  for (const pid_t pid : all_pids()) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // A process may end between the listing and this read; it is skipped.
    if (!stat) continue;
    // The command name stands in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last one. In "12 (a) b) S 7" that leaves "S 7": the state, then the parent pid.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid)) continue;
    if (std::find(parents.begin(), parents.end(), ppid) != parents.end()) {
      found.push_back(pid);
    }
  }
  return found;
}

}  // namespace

void agent_process::kill_now() {
  // Once the agent has been reaped, its pid may belong to another process, so no signal may be
  // sent to it.
  if (pid_ <= 0 || status_) return;
  // The agent's tools run in process groups of their own; killed alone, the
  // agent would leave a tool it just started writing into a root the test
  // is about to remove. Freeze the whole tree first, then kill all of it.
  ::kill(pid_, SIGSTOP);
  std::vector<pid_t> tree{pid_};
  std::vector<pid_t> level{pid_};
  // Walks the tree one generation at a time. Each level is stopped before its children are looked
  // up, since a stopped process can fork no more. The size limit is checked between levels.
  while (!level.empty() && tree.size() < 4096) {
    std::vector<pid_t> next;
    for (const pid_t child : children_of(level)) {
      if (std::find(tree.begin(), tree.end(), child) != tree.end()) continue;
      ::kill(child, SIGSTOP);
      tree.push_back(child);
      next.push_back(child);
    }
    level = std::move(next);
  }
  // One more look for a child whose fork was under way when its parent stopped.
  for (const pid_t child : children_of(tree)) {
    if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
  }
  // SIGKILL also ends stopped processes, so no SIGCONT is needed. Only the agent is this process's
  // own child, so wait_exit reaps it alone.
  for (const pid_t p : tree) ::kill(p, SIGKILL);
  wait_exit(10000);
}

std::vector<std::string> agent_process::thread_names() const {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code ec;
  // If the agent is gone, the error code leaves the list empty. Linux cuts thread names to 15
  // characters, so a longer name must be compared in its cut form.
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

// Groups and keys come out in map order, each group ending with a blank line: gpio with
// trace_file=t gives "[gpio]\ntrace_file=t\n\n". Values are written unescaped, so they must not
// contain newlines.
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

// ---- HTTPS test servers and the agent's environment ----

namespace rctest {

namespace {

void run_or_throw(const std::vector<std::string>& argv) {
  const command_result r = command_run(argv);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("failed (" + std::to_string(r.status) + "): " + line + "\n" +
                             r.output);
  }
}

struct ssl_ctx_deleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_deleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

test_ca::test_ca(const std::string& dir)
    : ca_file(dir + "/ca.pem"), server_cert(dir + "/server.pem"), server_key(dir + "/server.key") {
  run_or_throw({"bash", std::string(RCAGENT_SOURCE_DIR) + "/scripts/make_test_ca", dir});
}

struct https_server::impl {
  std::unique_ptr<SSL_CTX, ssl_ctx_deleter> ctx;
  // Filled by the server thread alone and cleared by the destructor after the join, so it needs no
  // lock.
  std::vector<std::unique_ptr<SSL, ssl_deleter>> held;  // silent connections
};

https_server::https_server(const test_ca& certs, handler_fn handler)
    : impl_(std::make_unique<impl>()), handler_(std::move(handler)) {
  // A client that goes away mid-reply must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!impl_->ctx ||
      SSL_CTX_use_certificate_chain_file(impl_->ctx.get(), certs.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx.get(), certs.server_key.c_str(), SSL_FILETYPE_PEM) !=
          1) {
    throw std::runtime_error("https_server: cannot load the server certificate");
  }
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int stop_pipe[2] = {-1, -1};
  // pipe2 comes last, so a failure in this chain leaves no raw pipe descriptors open.
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_.get(), 16) != 0 ||
      ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("https_server: cannot listen");
  }
  stop_read_.reset(stop_pipe[0]);
  stop_write_.reset(stop_pipe[1]);
  port_ = ntohs(addr.sin_port);
  // Started last, since serve() uses the listening socket, the stop pipe and the context at once.
  // A throw above this line leaves no thread to join.
  thread_ = std::thread([this] { serve(); });
}

https_server::~https_server() {
  // The byte wakes the poll in serve(). A request in progress is finished first, and the held
  // connections are released only after the join, sessions before their sockets.
  [[maybe_unused]] const ssize_t n = ::write(stop_write_.get(), "x", 1);
  thread_.join();
  impl_->held.clear();
  held_.clear();
}

std::string https_server::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void https_server::set_handler(handler_fn handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void https_server::set_mode(mode m) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = m;
}

std::vector<http_request> https_server::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void https_server::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    unique_fd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    ++connections_;
    // The mode is copied so that the lock is free again before answer(), which takes the same
    // non-recursive mutex.
    mode m;
    {
      std::lock_guard<std::mutex> lock(mu_);
      m = mode_;
    }
    if (m == mode::drop) {
      fd.reset();
    } else if (m == mode::hang) {
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(std::move(fd));
    } else if (answer(fd.get(), m == mode::answer)) {
      fd.reset();
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(std::move(fd));
    }
  }
}

bool https_server::answer(int fd, bool respond) {
  // A client that stalls cannot hold the server for ever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, ssl_deleter> ssl(SSL_new(impl_->ctx.get()));
  if (!ssl) return true;
  // The session does not own the socket: serve() closes it when this returns true and keeps it in
  // held_ when it returns false.
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return true;
  std::string in;
  char buf[4096];
  // Reads until the blank line or 64 KiB. A read may bring part of the body along; those bytes are
  // kept as the start of req.body.
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return true;
    in.append(buf, static_cast<size_t>(n));
  }
  http_request req;
  std::istringstream head(in.substr(0, in.find("\r\n\r\n")));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> req.method >> req.target;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first colon splits, so "Host: a:1" gives host with "a:1". Lines without a colon are
    // skipped, and a repeated header keeps its last value.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers[lower(line.substr(0, colon))] = value;
  }
  // The body, as long as Content-Length says (bounded).
  req.body = in.substr(in.find("\r\n\r\n") + 4);
  const auto length = req.headers.find("content-length");
  if (length != req.headers.end()) {
    // At most 16 MiB are awaited. Body bytes that came with the headers already count: with a
    // length of 10 and 4 bytes there, the loop waits for the other 6.
    const std::size_t want = std::min<std::size_t>(std::stoul(length->second), 16u << 20);
    while (req.body.size() < want) {
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
  }
  handler_fn handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the reply goes out, so a test that has seen the answer also finds the
    // request in requests(). The handler is copied to run outside the lock, which lets it call
    // set_handler or requests() without deadlock.
    requests_.push_back(req);
    handler = handler_;
  }
  if (!respond) {
    impl_->held.push_back(std::move(ssl));
    return false;
  }
  const http_reply reply = handler ? handler(req) : http_reply{404, "", "text/plain"};
  const std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
      "\r\nContent-Type: " + reply.content_type +
      (reply.declare_length ? "\r\nContent-Length: " + std::to_string(reply.body.size())
                            : std::string()) +
      "\r\nConnection: close\r\n\r\n" + reply.body;
  SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
  // Sends the TLS close notice, by which a client can tell a complete body without Content-Length
  // from one cut short.
  SSL_shutdown(ssl.get());
  return true;
}

std::string config_document(const std::vector<std::string>& brokers, const std::string& video_url,
                            const std::string& language) {
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      // Escapes quotes and backslashes only, so the arguments must not contain control characters
      // such as newlines.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string list;
  for (const auto& b : brokers) list += (list.empty() ? "" : ",") + quote(b);
  return "{\"code\":200,\"message\":\"success\",\"data\":{\"mqtt\":[" + list +
         "],\"videoUrlForDevice\":" + quote(video_url) +
         ",\"moreInfo\":{\"language\":" + quote(language) + ",\"webrtcMode\":\"browser\"}}}";
}

agent_env::agent_env(const std::string& number)
    : config_service(ca,
                     [this](const http_request& req) {
                       // rfind with position 0 is a prefix test: any query after the '?' is
                       // accepted, and other paths get 404.
                       if (req.target.rfind("/device/getConfig?", 0) != 0)
                         return http_reply{404, "", "text/plain"};
                       std::lock_guard<std::mutex> lock(document_mu_);
                       return http_reply{200, document_};
                     }),
      connectivity(ca, [](const http_request& req) {
        return req.target == "/generate_204" ? http_reply{204, "", "text/plain"}
                                             : http_reply{404, "", "text/plain"};
      }) {
  // By now both servers are listening, so their ports are known to write_settings. The document is
  // still empty until this call fills it, which must happen before an agent asks for it.
  set_config({"127.0.0.1"}, "https://127.0.0.1/viewer?dev=");
  write_device_number(number);
  write_file(root / "/dev/i2c-2", "");
  write_file(root / "/boot/orangepiEnv.txt", "verbosity=1\noverlays=i2c2-m1\n");
  write_file(root / "/sys/class/thermal/thermal_zone0/temp", "45000\n");
  fs::create_directories(root / "/tmp");
  write_settings();
}

void agent_env::set_config(const std::vector<std::string>& brokers, const std::string& video_url,
                           const std::string& language) {
  std::lock_guard<std::mutex> lock(document_mu_);
  document_ = config_document(brokers, video_url, language);
}

void agent_env::write_device_number(const std::string& number) const {
  write_file(root / "/home/orangepi/car/master/Deviceld.txt", number + "\n");
}

void agent_env::write_settings(
    const std::map<std::string, std::map<std::string, std::string>>& extra) const {
  std::map<std::string, std::map<std::string, std::string>> groups = {
      {"paths", {{"root", root.path()}}},
      {"gpio", {{"trace_file", trace}}},
      {"cloud",
       {{"config_host", config_service.host()},
        {"ca_file", ca.ca_file},
        {"default_web_client", "https://127.0.0.1/default-viewer"}}},
      {"mqtt", {{"default_host", "127.0.0.1"}}},
      {"audio", {{"settle_ms", "0"}, {"module_wait_ms", "0"}}},
      {"network",
       {{"udp_port", std::to_string(udp_port)},
        {"log_port", std::to_string(log_port)},
        {"connectivity_host", connectivity.host()}}},
  };
  // Applied before extra, so a test can still set its own topic_wait_ms.
  if (short_topic_wait) groups["identity"]["topic_wait_ms"] = "0";
  for (const auto& [g, kv] : extra) {
    // Merges key by key: an extra audio settle_ms replaces that value and leaves module_wait_ms at
    // 0. The file is rewritten whole, so extras from an earlier call do not carry over.
    for (const auto& [k, v] : kv) groups[g][k] = v;
  }
  write_file(settings, settings_text(groups));
}

std::string agent_log_text(const std::string& root) {
  std::string all;
  std::error_code ec;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(root + kLogDirectory, ec)) {
    // (A test may put a FIFO there, which would block the read.)
    if (entry.is_regular_file(ec)) files.push_back(entry.path().string());
  }
  // Directory order is arbitrary; sorting by path makes the joined text come out in the same order
  // each time.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) all += read_file(f).value_or("");
  return all;
}

std::string agent_env::log_text() const {
  return agent_log_text(root.path());
}

bool agent_env::log_has(const std::string& text) const {
  // The agent writes its log from a thread of its own: a line logged before
  // what the test just saw may reach the file a moment later.
  return wait_log(text, 2000);
}

bool agent_env::wait_log(const std::string& text, int timeout_ms) const {
  // Every poll reads the whole log again and matches text from any earlier moment, so waiting for
  // a message that was already logged once returns at once.
  return wait_until([&] { return log_text().find(text) != std::string::npos; }, timeout_ms);
}

}  // namespace rctest
