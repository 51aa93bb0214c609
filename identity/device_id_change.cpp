// Renaming the device (message 2002).
//
// The new number is written to a temporary file beside the number file
// before anything is moved, and takes the number file's place by a rename,
// so at every moment either the number file or its fresh backup holds a
// whole number: a failure at any step, or a power cut between steps, leaves
// a number that the next start reads or recovers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "platform/command_runner.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "runtime/message_routes.h"
#include "runtime/mylog.h"

namespace {

// Longest backup file name (a file system's name limit).
constexpr std::size_t kBackupNameMax = 255;

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates `path` holding exactly `text`, on the disk before it returns.
bool write_new_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  const char* p = text.data();
  std::size_t left = text.size();
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  ok = ::fsync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int device_changename_back(const char* date_text, const char* new_number) {
  if (date_text == nullptr || new_number == nullptr) {
    my_zlog_error_input("改名参数缺失");
    return -1;
  }
  const std::string date = date_text;
  const std::string number = new_number;
  // The date text becomes part of a file name; a "/" would move the backup
  // elsewhere.
  if (date.find('/') != std::string::npos) {
    my_zlog_error_input("备份日期含有非法字符: %s", date.c_str());
    return -1;
  }
  if (!device_number_usable(number)) {
    my_zlog_error_input("新设备号无效: %s", number.c_str());
    return -1;
  }

  const std::string id_file = path_in_root(kDeviceIdFile);
  struct stat st {};
  if (::stat(id_file.c_str(), &st) != 0) {
    my_zlog_warn("设备文件不存在: %s", id_file.c_str());
    return 0;
  }
  const std::string back_dir = path_in_root(kDeviceBackDir);
  if (create_directory_if_not_exists(back_dir) != 0) {
    my_zlog_error("创建备份目录失败");
    return -1;
  }

  const std::string fresh = id_file + ".new";
  if (!write_new_file(fresh, number)) {
    my_zlog_error("无法写入文件: %s", id_file.c_str());
    ::unlink(fresh.c_str());
    return -1;
  }
  std::string backup_name = std::string(kDeviceBackPrefix) + date;
  if (backup_name.size() > kBackupNameMax) backup_name.resize(kBackupNameMax);
  if (rename_and_move_file(id_file, backup_name, back_dir) != 0) {
    my_zlog_warn("设备文件备份失败");
    ::unlink(fresh.c_str());
    return -1;
  }
  sync_directory(back_dir);
  if (::rename(fresh.c_str(), id_file.c_str()) != 0) {
    my_zlog_error("无法写入文件: %s", id_file.c_str());
    // Put the old number back; if even that fails the backup just made
    // still gives it at the next start.
    if (::rename((back_dir + "/" + backup_name).c_str(), id_file.c_str()) != 0) {
      my_zlog_error("恢复设备文件失败: %s (%s)", id_file.c_str(), std::strerror(errno));
    }
    ::unlink(fresh.c_str());
    return -1;
  }
  sync_directory(parent_of(id_file));

  const command_result reboot = command_run({"sudo", "reboot"});
  if (reboot.status != 0) my_zlog_error("reboot fail");
  return 0;
}

namespace {

void message_2002_rename(const cJSON* body) {
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(body, "id");
  const cJSON* date = cJSON_GetObjectItemCaseSensitive(body, "date");
  if (!cJSON_IsString(id) || !cJSON_IsString(date)) return;
  // A refused rename has said why in one line; repeating the outsider's
  // texts would only let a flood of them fill the log.
  if (device_changename_back(date->valuestring, id->valuestring) != 0) return;
  my_zlog_info("设备ID: %s", id->valuestring);
  my_zlog_info("日期: %s", date->valuestring);
}

}  // namespace

void identity_routes_register() {
  message_route_register({2002, false, message_2002_rename});
}
