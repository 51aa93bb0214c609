/*
 * Puts the configured root in front of board paths and creates directory chains from the top down.
 */
#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/settings.h"

std::string path_in_root(std::string_view board_path) {
  // Trailing slashes go because board_path brings its own: "/tmp/x/" and "/etc/a" give
  // "/tmp/x/etc/a".
  std::string root = settings_string("paths", "root");
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + std::string(board_path);
}

int path_make_dirs(const std::string& dir) {
  // Starts at 1 to skip the leading slash: "/a/b" makes "/a", then "/a/b".
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      const std::string prefix = dir.substr(0, i);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
  }
  return 0;
}
