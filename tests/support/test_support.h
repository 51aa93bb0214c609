// Shared pieces for the tests: temporary roots, files, the real agent binary
// as a child process, the tool stand-ins and waiting with a deadline.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace rctest {

// A temporary directory removed (with everything in it) when it goes out of
// scope. Set RCAGENT_KEEP_TEST_ROOT=1 to keep it for a look.
class temp_root {
 public:
  temp_root();
  ~temp_root();
  temp_root(const temp_root&) = delete;
  temp_root& operator=(const temp_root&) = delete;
  const std::string& path() const { return path_; }
  // path() + board_path
  std::string operator/(const std::string& board_path) const { return path_ + board_path; }

 private:
  std::string path_;
};

// Ends a child process of a death test (the test re-run in a process of its
// own, which never reaches its fixture's tear-down): removes the temporary
// roots this process made, then exits at once with `code`.
[[noreturn]] void exit_child(int code);

// Every process id in /proc now.
std::vector<pid_t> all_pids();

// Writes `content` to `path`, creating parent directories.
void write_file(const std::string& path, const std::string& content);
// The file's content, or nullopt if it cannot be read.
std::optional<std::string> read_file(const std::string& path);
bool file_exists(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);

// The sanitizer the build runs under: GCC names it with __SANITIZE_*__,
// clang answers __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RCTEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define RCTEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(RCTEST_ASAN)
#define RCTEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(RCTEST_TSAN)
#define RCTEST_TSAN 1
#endif

// How much longer the sanitizer builds take for the same work: time limits
// that stand for a goal of the normal build are stretched by it there.
#if defined(RCTEST_ASAN) || defined(RCTEST_TSAN)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
// ThreadSanitizer keeps shadow memory and the history of every access, and
// AddressSanitizer holds freed memory back in its quarantine (up to 256 MB)
// before reusing it: a process's resident set says nothing about its own
// memory there (AddressSanitizer's leak check at exit covers leaks instead).
#if defined(RCTEST_ASAN) || defined(RCTEST_TSAN)
inline constexpr bool kResidentSetMeaningful = false;
#else
inline constexpr bool kResidentSetMeaningful = true;
#endif

// Polls `pred` every 10 ms until it holds or `timeout_ms` has passed.
bool wait_until(const std::function<bool()>& pred, int timeout_ms);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
// A UDP port on 127.0.0.1 that was free a moment ago.
int free_udp_port();

// A TCP port held for a server that binds it later with SO_REUSEADDR (as
// the agent's listeners do), for as long as this lives. A port that was
// merely free a moment ago can meanwhile become the local port of some
// process's outgoing connection (they come from the same range), and the
// server's bind then fails; a socket bound to the port (with SO_REUSEADDR,
// never listening) keeps every outgoing connection and every other free
// port off it, yet lets the server bind and listen.
class tcp_port_reservation {
 public:
  tcp_port_reservation();
  ~tcp_port_reservation();
  tcp_port_reservation(const tcp_port_reservation&) = delete;
  tcp_port_reservation& operator=(const tcp_port_reservation&) = delete;
  int port() const { return port_; }

 private:
  unique_fd fd_;
  int port_ = 0;
};

// The tool stand-ins: a directory of scripts put first on PATH. Each appends
// its name and arguments (shell-quoted) to the log and answers with
// <dir>/<tool>.out on standard output and the status in <dir>/<tool>.rc.
struct standins {
  std::string log;         // where the stand-ins write their calls
  std::string answer_dir;  // where <tool>.out / <tool>.rc are read
  explicit standins(const temp_root& root);
  // Sets what `tool` answers.
  void answer(const std::string& tool, const std::string& output, int status = 0) const;
  // The calls logged so far, one line each: "tool 'arg' 'arg'".
  std::vector<std::string> calls() const;
  // Environment for a child that should use the stand-ins.
  std::map<std::string, std::string> env() const;
};

// Sets environment variables of this process (as from standins::env()) and
// puts the earlier values back, or removes them, when destroyed.
class scoped_env {
 public:
  explicit scoped_env(const std::map<std::string, std::string>& vars);
  ~scoped_env();
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// How a test starts a child process.
struct child_spec {
  std::vector<std::string> argv{};           // argv[0] is looked up on PATH
  std::map<std::string, std::string> env{};  // set over the test's own environment
  std::string stdout_file{};                 // "" keeps the test's own
  std::string stderr_file{};                 // "" keeps the test's own; may equal stdout_file
  bool append = false;                       // append to the files instead of truncating
  bool own_group = false;                    // a process group of its own (kill(-pid, ...))
};

// Starts the child and returns its pid; throws if it cannot be started. A
// child started from the test's main thread is killed when the test process
// dies, so a test that aborts leaves no broker, display or agent behind.
pid_t spawn_child(const child_spec& spec);

// The real rcagent binary, started with its settings file and environment.
class agent_process {
 public:
  agent_process(const std::string& settings_file, std::map<std::string, std::string> env = {});
  ~agent_process();  // kills the agent if it still runs
  agent_process(const agent_process&) = delete;
  agent_process& operator=(const agent_process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status if the agent ended within `timeout_ms` (128 + signal for a
  // signal), nullopt if it still runs.
  std::optional<int> wait_exit(int timeout_ms);
  bool running();
  void kill_now();
  // Names of the agent's threads (from /proc).
  std::vector<std::string> thread_names() const;
  // What the agent printed to standard error so far.
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stderr_file_;
};

// A settings file text from groups of key=value pairs.
std::string settings_text(const std::map<std::string, std::map<std::string, std::string>>& groups);

// A certificate authority made for one test by scripts/make_test_ca (the
// simulator's), and a server certificate it signed for 127.0.0.1 and
// localhost. Everything lives in `dir`.
class test_ca {
 public:
  explicit test_ca(const std::string& dir);
  std::string ca_file;      // the CA certificate (what clients trust)
  std::string server_cert;  // the server's certificate
  std::string server_key;   // the server's private key
};

struct http_request {
  std::string method;
  std::string target;                          // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // as long as Content-Length says
};

struct http_reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // false: no Content-Length; the body ends when the connection closes.
  bool declare_length = true;
};

// A small HTTPS server on 127.0.0.1 (a free port) that answers every request
// through `handler`, one connection at a time, and records what it was
// asked. Stops when it goes out of scope.
class https_server {
 public:
  using handler_fn = std::function<http_reply(const http_request&)>;
  enum class mode {
    answer,  // TLS, one request, the handler's reply
    drop,    // close each connection at once, before any TLS
    hang,    // accept and never start TLS (until the server stops)
    silent,  // TLS and the request read, but never an answer
  };
  https_server(const test_ca& certs, handler_fn handler);
  ~https_server();
  https_server(const https_server&) = delete;
  https_server& operator=(const https_server&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", as a host setting.
  std::string host() const;
  void set_handler(handler_fn handler);
  void set_mode(mode m);
  std::vector<http_request> requests() const;
  // Connections accepted so far, whatever became of them.
  int connections() const { return connections_.load(); }

 private:
  void serve();
  // Reads one request and answers it; false when the connection is to be
  // held open without an answer.
  bool answer(int fd, bool reply);
  struct impl;
  std::unique_ptr<impl> impl_;
  int port_ = 0;
  unique_fd listen_fd_;
  unique_fd stop_read_;
  unique_fd stop_write_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  handler_fn handler_;
  mode mode_ = mode::answer;
  std::vector<http_request> requests_;
  std::vector<unique_fd> held_;
  std::thread thread_;
};

// A configuration document as the cloud service sends it: code 200, the
// broker list, the stream page prefix and the region language.
std::string config_document(const std::vector<std::string>& brokers, const std::string& video_url,
                            const std::string& language = "CN");

// The log files of an agent whose path root is `root`, all of them in one
// text ("" while there is none).
std::string agent_log_text(const std::string& root);

// Everything the real agent needs for a full start in a temporary root: a
// device number file, the I2C bus node, a boot configuration that already
// lists the bus, a thermal file, the local HTTPS configuration service
// (with a test CA) answering the configuration document, and settings that
// point at all of it with a short topic wait. Tests add their own settings
// through write_settings and start the agent with agent_process(settings,
// env()).
struct agent_env {
  temp_root root;
  standins tools{root};
  test_ca ca{root.path() + "/ca"};
  std::string settings = root / "/rcagent.conf";
  std::string trace = root / "/gpio.trace";
  // The local configuration agent's UDP port and the log transfer's TCP
  // port for this agent (free ones, so agents of parallel tests do not meet).
  int udp_port = free_udp_port();

 private:
  tcp_port_reservation log_port_hold_;

 public:
  int log_port = log_port_hold_.port();
  // false: the settings leave identity.topic_wait_ms at its default (10 s).
  bool short_topic_wait = true;

 private:
  // What the configuration service answers (before it, so it outlives the
  // service's thread).
  std::mutex document_mu_;
  std::string document_;

 public:
  https_server config_service;
  // The connectivity endpoint of the boot-time internet check: answers 204,
  // so the agent counts as online without asking the configuration service.
  https_server connectivity;

  // Writes the number file (with a newline) for `number`, and the board
  // files above.
  explicit agent_env(const std::string& number = "RC010100000001");
  void write_device_number(const std::string& number) const;
  // What the configuration service answers from now on (at first: the
  // broker 127.0.0.1, "https://127.0.0.1/viewer?dev=", "CN").
  void set_config(const std::vector<std::string>& brokers, const std::string& video_url,
                  const std::string& language = "CN");
  // Writes the settings file: the defaults above, then `extra` on top.
  void write_settings(
      const std::map<std::string, std::map<std::string, std::string>>& extra = {}) const;
  std::map<std::string, std::string> env() const { return tools.env(); }

  // The agent's log files, all of them, in one text ("" while there is none).
  std::string log_text() const;
  // True once `text` is in the log; waits up to 2 s for the log writer.
  bool log_has(const std::string& text) const;
  bool wait_log(const std::string& text, int timeout_ms) const;
};

}  // namespace rctest
