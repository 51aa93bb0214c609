#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/i2c.h"
#include "platform/paths.h"
#include "runtime/mylog.h"
#include "sensors/sensors.h"
#include "sensors/testing.h"

namespace {

int s_fd = 0;  // 0 or less: closed
// Address last selected on s_fd, kept so that repeated transfers to one device skip the select
// call.
std::uint8_t s_current_iic_addr = 0;
std::mutex s_i2c_mutex;

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read_all(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), std::fclose);
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike. Without this check a half-read
  // file would pass for the whole one and be written back shortened.
  if (std::ferror(f.get())) return std::nullopt;
  return text;
}

// Lines with their line ends kept, so copying them writes the file back
// byte for byte.
std::vector<std::string> split_keep_ends(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text, so no bytes are lost.
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Matches only at the first column: a commented or indented overlays line does not count and is
// copied unchanged.
bool is_overlay_line(const std::string& line) {
  return line.rfind("overlays=", 0) == 0;
}

std::string overlay_value(const std::string& line) {
  // 9 is the length of "overlays=". Cutting at the first CR or LF also strips a CRLF ending.
  std::string v = line.substr(9);
  const size_t cut = v.find_first_of("\r\n");
  if (cut != std::string::npos) v.resize(cut);
  return v;
}

// Compares whole comma-separated entries: alone, first, in the middle or last. "uart3,i2c2-m1"
// matches through the last test, while "i2c2-m10" matches none. The size check there keeps the
// start position from wrapping below zero.
bool overlay_listed(const std::string& value) {
  const std::string o = kI2cOverlay;
  return value == o || value.rfind(o + ",", 0) == 0 ||
         value.find("," + o + ",") != std::string::npos ||
         (value.size() > o.size() &&
          value.compare(value.size() - o.size() - 1, std::string::npos, "," + o) == 0);
}

// The caller holds s_i2c_mutex.
bool select_locked(std::uint8_t addr) {
  if (s_fd <= 0) {
    my_zlog_error("I2C 设备未初始化或已关闭。");
    return false;
  }
  if (addr == s_current_iic_addr) return true;
  // On failure the remembered address stays as it was, so the next call for this device tries the
  // select again.
  if (i2c_bus_select(s_fd, addr) != 0) {
    my_zlog_warn("错误：无法设置 I2C 地址 0x%02X", addr);
    return false;
  }
  s_current_iic_addr = addr;
  my_zlog_info("I2C 地址设置为 0x%02X。", addr);
  return true;
}

}  // namespace

int hardware_iic_config() {
  const std::string file = path_in_root(kBootEnvFile);
  my_zlog_info("正在检查文件 %s...", file.c_str());
  const auto original = read_all(file);
  if (!original) {
    my_zlog_warn("无法打开文件");
    return 1;
  }
  std::vector<std::string> lines = split_keep_ends(*original);
  std::optional<size_t> overlay_at;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_overlay_line(lines[i])) {
      overlay_at = i;
      break;
    }
  }
  // Only the first overlays line is examined, the same one that the rewrite below extends.
  if (overlay_at) {
    const std::string value = overlay_value(lines[*overlay_at]);
    if (overlay_listed(value)) {
      my_zlog_info("目标overlay已存在，无需修改");
      my_zlog_info("文件无需修改，返回。");
      return 10;
    }
    my_zlog_info("当前overlays值: %s", value.c_str());
    my_zlog_info("需要添加: %s", kI2cOverlay);
  } else {
    my_zlog_info("未找到overlays行，需要添加");
  }

  my_zlog_info("开始修改文件...");
  // The new text is built from this second read, not from the copy checked above, so the loop
  // looks for the overlays line again.
  const auto again = read_all(file);
  if (!again) {
    my_zlog_error("无法打开文件");
    return 1;
  }
  lines = split_keep_ends(*again);
  std::string out;
  bool replaced = false;
  for (const auto& line : lines) {
    if (!replaced && is_overlay_line(line)) {
      replaced = true;
      const std::string value = overlay_value(line);
      // Avoids an empty entry: an empty value gives "overlays=i2c2-m1", "uart3," gives
      // "overlays=uart3,i2c2-m1", and "uart3" gets the comma added. The rewritten line always ends
      // in a plain newline.
      if (value.empty()) {
        out += std::string("overlays=") + kI2cOverlay + "\n";
      } else if (value.back() == ',') {
        out += "overlays=" + value + kI2cOverlay + "\n";
      } else {
        out += "overlays=" + value + "," + kI2cOverlay + "\n";
      }
    } else {
      out += line;
    }
  }
  if (!replaced) {
    // A last line without its newline must not run into the new line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += std::string("overlays=") + kI2cOverlay + "\n";
  }
  // The new text goes into a file created exclusively beside the target (a
  // fixed name in a shared directory could be a planted link that root
  // would write through) and is renamed into place in one step.
  std::string tmp = file + ".XXXXXX";
  {
    // mkostemp replaces the X characters in tmp itself, so tmp names the real file for the later
    // rename and unlink calls.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
      my_zlog_error("无法创建临时文件");
      return 1;
    }
    struct stat st {};
    // mkostemp creates the file with owner-only access. The target's permission bits are carried
    // over, or 0644 if they cannot be read.
    const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0;
    // write may take only part of the data, so the loop continues from done. An interrupted call
    // is repeated; a result of 0 counts as failure and ends the loop.
    for (std::size_t done = 0; ok && done < out.size();) {
      const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a power cut could leave the boot file's
    // name on incomplete contents.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even after an earlier
    // failure.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      my_zlog_error("无法创建临时文件");
      ::unlink(tmp.c_str());
      return 1;
    }
  }

  my_zlog_info("创建备份文件...");
  // Runs before the rename, while the target still holds the old text. Failures up to this point
  // leave the target untouched.
  if (command_run({"cp", file, file + ".bak"}).status != 0) {
    my_zlog_info("备份文件创建失败");
    ::unlink(tmp.c_str());
    return 1;
  }
  my_zlog_info("更新文件...");
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    my_zlog_info("文件更新失败");
    ::unlink(tmp.c_str());
    return 1;
  }
  my_zlog_info("文件更新完成！原文件已备份为%s.bak", file.c_str());
  return 0;
}

int hardware_iic_init() {
  // Only 0 leads to the reboot. Both 10 and 1 go on to open the bus, so an unreadable boot file
  // does not by itself fail the start-up.
  if (hardware_iic_config() == 0) {
    // The overlay only takes effect after a reboot; start-up ends here.
    delay_ms(200);
    if (command_run({"sudo", "reboot"}).status == 0) my_zlog_info("重启成功");
    return 1;
  }
  const std::string dev = path_in_root(kI2cBusDevice);
  std::lock_guard<std::mutex> lock(s_i2c_mutex);
  // A bus that is already open is kept, which makes a repeated call harmless to the descriptor in
  // use.
  if (s_fd <= 0) s_fd = i2c_bus_open(dev);
  if (s_fd <= 0) {
    s_fd = 0;
    my_zlog_error("错误：无法打开 I2C 设备 %s\n", dev.c_str());
    return 1;
  }
  my_zlog_info("I2C 设备 %s 打开成功。", dev.c_str());
  return 0;
}

int hardware_iic_write(std::uint8_t addr, std::uint8_t reg, const std::uint8_t* data,
                       std::size_t len) {
  std::lock_guard<std::mutex> lock(s_i2c_mutex);
  if (!select_locked(addr)) return 1;
  std::vector<std::uint8_t> buf;
  buf.reserve(len + 1);
  buf.push_back(reg);
  // With null data only the register number is sent, whatever len says; the length check below
  // therefore uses buf.size().
  if (data != nullptr) buf.insert(buf.end(), data, data + len);
  const ssize_t n = i2c_bus_write(s_fd, buf.data(), buf.size());
  if (n < 0 || static_cast<std::size_t>(n) != buf.size()) {
    my_zlog_warn("错误：向设备 0x%02X 寄存器 0x%02X 写入数据失败。", addr, reg);
    return 1;
  }
  return 0;
}

int hardware_iic_read(std::uint8_t addr, std::uint8_t reg, std::uint8_t* buf, std::size_t size) {
  std::lock_guard<std::mutex> lock(s_i2c_mutex);
  if (!select_locked(addr)) return 1;
  // Sets the device's register pointer in a transfer of its own. The lock is held until the read
  // is done, so no other thread can move the pointer in between.
  if (i2c_bus_write(s_fd, &reg, 1) != 1) {
    my_zlog_warn("错误：向设备 0x%02X 设置读取寄存器 0x%02X 失败。", addr, reg);
    return 1;
  }
  // A null buffer is reported as a failed read, after the register has been selected.
  const ssize_t n = buf != nullptr ? i2c_bus_read(s_fd, buf, size) : -1;
  if (n < 0 || static_cast<std::size_t>(n) != size) {
    my_zlog_warn("错误：从设备 0x%02X 寄存器 0x%02X 读取 %d 字节数据失败。", addr, reg,
                 static_cast<int>(size));
    return 1;
  }
  return 0;
}

void hardware_iic_close() {
  std::lock_guard<std::mutex> lock(s_i2c_mutex);
  if (s_fd > 0) i2c_bus_close(s_fd);
  s_fd = 0;
  // A newly opened descriptor has no device selected. A kept address would make select_locked skip
  // the select call it needs.
  s_current_iic_addr = 0;
}
