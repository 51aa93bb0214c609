/*
 * Writes a secret to a uniquely named private file and keeps its path only when every byte was
 * written and the close succeeded, so the destructor removes just the files that were completed.
 */
#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths.h"

std::string secret_file_dir() {
  return path_in_root("/run/rcagent/secrets");
}

secret_file::secret_file(const std::string& content) {
  const std::string dir = secret_file_dir();
  if (path_make_dirs(dir) != 0) return;
  // Whoever made the directory, only the agent may look into it.
  if (::chmod(dir.c_str(), 0700) != 0) return;
  std::string name = dir + "/s-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return;
  bool ok = true;
  for (std::size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close comes first in the expression so the descriptor is released even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(name.c_str());
    return;
  }
  path_ = name;
}

secret_file::~secret_file() {
  if (!path_.empty()) ::unlink(path_.c_str());
}
