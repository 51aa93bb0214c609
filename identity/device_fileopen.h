// File helpers of the device number file and its dated backups.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Creates `path` and every missing parent (mode 0755). Paths of 1024
// characters or more are refused. 0 or -1.
int create_directory_if_not_exists(const std::string& path);

// Copies `source` to `target` (created or truncated). 0 or -1.
int copy_file(const std::string& source, const std::string& target);

// Moves `source` to "<directory>/<new_name>", copying and removing the source
// when the two are on different file systems. 0 or -1.
int rename_and_move_file(const std::string& source, const std::string& new_name,
                         const std::string& directory);

// The name of the newest backup in `directory`: among the regular files
// whose text after the last "." reads as a date "%Y%m%d%H%M" (local time),
// the latest; on equal dates the first listed. nullopt when there is none
// or the directory cannot be opened.
std::optional<std::string> find_latest_file(const std::string& directory);

// The first line (at most 39 characters, newline kept) of the newest backup
// of the number file, or nullopt.
std::optional<std::string> read_device_back_fail();

// What reading the first line of a file gave.
struct first_line {
  bool opened = false;    // the file could be opened
  bool has_line = false;  // it held at least one character
  std::string text;       // up to max_chars characters, the newline kept if within them
};
first_line read_first_line(const std::string& path, std::size_t max_chars);
