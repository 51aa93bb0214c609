// The one way the agent runs an operating-system tool.
//
// Outside input (SSIDs, passwords, addresses, keys, device numbers) always
// travels as separate argv elements through command_run; command_run_shell is
// only for fixed command lines that need the shell (a pipe, a redirection)
// and contain nothing that came from outside.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct command_options {
  // Kill the tool (and its process group) after this many milliseconds;
  // 0 waits for ever.
  int timeout_ms = 0;
  // Keep at most this many bytes of standard output and error together; the
  // rest is read and dropped so the tool never blocks on a full pipe.
  std::size_t max_output = std::size_t{64} * 1024;
  // Capture output (false: the tool's output goes to /dev/null).
  bool capture = true;
  // Variables set for the tool only, over this process's environment. The
  // agent never changes its own environment once threads run: another
  // thread may be starting a tool from it at that moment.
  std::vector<std::pair<std::string, std::string>> env{};
  // Given to the tool on standard input, which is then closed (empty: the
  // tool reads /dev/null). For secrets a tool can read there instead of
  // from its command line; at most a pipe's buffer (4 KiB is always safe).
  std::string input{};
};

struct command_result {
  // The exit status (0..255); 128 + signal number if the tool was killed by a
  // signal; -1 if it could not be started.
  int status = -1;
  bool timed_out = false;
  std::string output;
};

// Whether `tool` would start: a name is looked up on PATH (the system's
// default directories when there is none) as command_run looks it up, a name
// with a '/' is taken as it stands. What a shell's "which tool" answers,
// without a shell. Any thread.
bool command_found(const std::string& tool);

// Runs argv[0] (looked up on PATH) with the given arguments, no shell.
// Blocks the calling thread until the tool ends. Any thread.
command_result command_run(const std::vector<std::string>& argv, const command_options& opts = {});

// Runs a fixed command line through /bin/sh -c. Never pass outside input here.
command_result command_run_shell(const std::string& command_line, const command_options& opts = {});
