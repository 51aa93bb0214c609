/*
 * Creates directories, copies and moves files, and recovers a device number from the newest dated
 * backup. A move tries a plain rename first and falls back to copy and delete only across file
 * systems. Recovery chains the directory scan into the first-line reader. Failures come back as
 * return values, most with a log line, and no state is kept between calls.
 */
#include "identity/device_fileopen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "identity/device_identity.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "runtime/mylog.h"

namespace {

// A write may take only part of the data, so the loop advances by what was taken. A result of zero
// counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// The backup date of a file name: the text after its last ".", of which at
// most 19 characters count.
bool backup_date(const std::string& name, std::time_t& out) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string text = name.substr(dot + 1, 19);
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y%m%d%H%M", &tm) == nullptr) return false;
  // -1 lets mktime work out whether daylight saving applied; 0 would shift summer dates by an
  // hour.
  tm.tm_isdst = -1;
  out = std::mktime(&tm);
  return true;
}

bool is_regular(const std::string& dir, const dirent* e) {
  if (e->d_type == DT_REG) return true;
  // Some file systems leave the entry type unknown, and only then is a stat spent on it.
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int create_directory_if_not_exists(const std::string& path) {
  if (path.size() >= 1024) {
    my_zlog_error("路径过长: %s", path.c_str());
    return -1;
  }
  std::string dir = path;
  // The added slash lets the loop treat the last component like the others: "/a/b" becomes
  // "/a/b/", giving the prefixes "/a" and "/a/b".
  if (dir.empty() || dir.back() != '/') dir += '/';
  for (std::size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) continue;
    // EEXIST is accepted because something else may create the directory between the stat and this
    // call.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      my_zlog_error("创建目录失败: %s (%s)", prefix.c_str(), std::strerror(errno));
      return -1;
    }
  }
  return 0;
}

int copy_file(const std::string& source, const std::string& target) {
  unique_fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    my_zlog_warn("无法打开源文件: %s", source.c_str());
    return -1;
  }
  // Opened only after the source, so a missing source never truncates an existing target.
  unique_fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) {
    my_zlog_warn("无法打开目标文件: %s", target.c_str());
    return -1;
  }
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || !write_all(out.get(), buf, static_cast<std::size_t>(n))) {
      my_zlog_warn("写入文件出错: %s", target.c_str());
      return -1;
    }
  }
  // The source is removed next: the copy has to be on the disk first.
  if (::fsync(out.get()) != 0) {
    my_zlog_warn("写入文件出错: %s", target.c_str());
    return -1;
  }
  return 0;
}

int rename_and_move_file(const std::string& source, const std::string& new_name,
                         const std::string& directory) {
  const std::string target = directory + "/" + new_name;
  if (::rename(source.c_str(), target.c_str()) == 0) return 0;
  // Saved at once, since the logging call may overwrite errno before the EXDEV test.
  const int err = errno;
  my_zlog_warn("rename()失败: %s -> %s, 错误: %s", source.c_str(), target.c_str(),
               std::strerror(err));
  if (err != EXDEV) {
    my_zlog_warn("移动文件失败: %s", std::strerror(err));
    return -1;
  }
  if (copy_file(source, target) != 0) {
    my_zlog_warn("复制文件失败: %s -> %s", source.c_str(), target.c_str());
    return -1;
  }
  // Reached only after the copy was synced, so a failed copy leaves the source in place.
  if (::unlink(source.c_str()) != 0) {
    my_zlog_warn("删除源文件失败: %s", source.c_str());
    return -1;
  }
  return 0;
}

std::optional<std::string> find_latest_file(const std::string& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(directory.c_str()), ::closedir);
  if (!d) {
    my_zlog_warn("无法打开目录: %s", directory.c_str());
    return std::nullopt;
  }
  std::optional<std::string> best;
  std::time_t best_time = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    std::time_t t = 0;
    if (!is_regular(directory, e) || !backup_date(name, t)) continue;
    // The strict comparison keeps the first listed on equal dates; testing for no best yet admits
    // a first candidate whose time is zero or negative.
    if (!best || t > best_time) {
      best = name;
      best_time = t;
    }
  }
  return best;
}

first_line read_first_line(const std::string& path, std::size_t max_chars) {
  first_line r;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), std::fclose);
  if (!f) return r;
  r.opened = true;
  int c = 0;
  // The length is tested before reading, so a limit of 0 yields an opened file without a line. The
  // int keeps byte 0xFF distinct from EOF.
  while (r.text.size() < max_chars && (c = std::fgetc(f.get())) != EOF) {
    r.text.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  r.has_line = !r.text.empty();
  return r;
}

std::optional<std::string> read_device_back_fail() {
  const std::string dir = path_in_root(kDeviceBackDir);
  const auto latest = find_latest_file(dir);
  if (!latest) {
    my_zlog_warn("未找到任何备份文件");
    return std::nullopt;
  }
  const first_line line = read_first_line(dir + "/" + *latest, 39);
  // An empty newest backup ends the search; older ones are not tried.
  if (!line.has_line) return std::nullopt;
  return line.text;
}
