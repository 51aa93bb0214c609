// Shared pieces for the tests: temporary roots, files, the real agent binary
// as a child process, the tool stand-ins and waiting with a deadline.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Writes `content` to `path`, creating parent directories.
void write_file(const std::string& path, const std::string& content);
// The file's content, or nullopt if it cannot be read.
std::optional<std::string> read_file(const std::string& path);
bool file_exists(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);

// Polls `pred` every 10 ms until it holds or `timeout_ms` has passed.
bool wait_until(const std::function<bool()>& pred, int timeout_ms);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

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

}  // namespace rctest
