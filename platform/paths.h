// Every absolute path the agent touches is the path root setting followed by
// the board's own path. On the board the root is empty; tests and the
// simulator point it at a temporary directory.
#pragma once

#include <string>
#include <string_view>

// root + board_path. board_path must be absolute. Any thread.
std::string path_in_root(std::string_view board_path);

// Creates every missing directory of `dir` (mode 0755). Returns 0, or -1 with
// errno set when one could not be created.
int path_make_dirs(const std::string& dir);
