// A secret handed to a tool in a file instead of on its command line, where
// every local user could read it in the process list.
#pragma once

#include <string>

// Creates a file of mode 0600 holding `content` in the agent's private
// directory "/run/rcagent/secrets" under the path root (mode 0700, created
// when missing), and removes it when destroyed. path() is empty when the
// file could not be made. Any thread.
class secret_file {
 public:
  explicit secret_file(const std::string& content);
  ~secret_file();
  secret_file(const secret_file&) = delete;
  secret_file& operator=(const secret_file&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The private directory the secret files are made in.
std::string secret_file_dir();
