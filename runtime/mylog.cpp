#include "runtime/mylog.h"

#include <dirent.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/paths.h"

namespace {

std::string s_log_file;
std::mutex s_logger_mutex;
std::shared_ptr<spdlog::logger> s_logger;
std::atomic<bool> s_log_ready{false};

// spdlog has no NOTICE level; the agent's NOTICE travels as spdlog's debug
// level (unused otherwise) and every level is printed by its own name.
constexpr spdlog::level::level_enum kNotice = spdlog::level::debug;

class level_name_flag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::debug: name = "NOTICE"; break;
      case spdlog::level::warn: name = "WARN"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "FATAL"; break;
      default: break;
    }
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<level_name_flag>();
  }
};

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

void vlog(spdlog::level::level_enum level, const char* fmt, va_list ap) {
  if (!s_log_ready.load(std::memory_order_acquire)) return;
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard<std::mutex> lock(s_logger_mutex);
    logger = s_logger;
  }
  if (!logger) return;
  logger->log(level, vformat(fmt, ap));
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n < 0 || n >= 64) return "0000-00-00 00:00:00";
  return buf;
}

// Parses "log_<y>-<m>-<d>.log" exactly.
bool parse_log_name(const char* name, int& y, int& m, int& d) {
  int consumed = 0;
  if (std::sscanf(name, "log_%d-%d-%d.log%n", &y, &m, &d, &consumed) != 3) return false;
  return consumed > 0 && name[consumed] == '\0';
}

void set_log_file_name() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[64];
  std::snprintf(name, sizeof name, "/log_%04d-%02d-%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  s_log_file = path_in_root(kLogDirectory) + name;
}

// Creates every missing directory on the way to `file`; stops at the first
// one that cannot be made.
void make_parent_dirs(const std::string& file) {
  for (size_t i = 1; i < file.size(); ++i) {
    if (file[i] != '/') continue;
    const std::string prefix = file.substr(0, i + 1);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) continue;
    if (::mkdir(prefix.c_str(), 0755) != 0) {
      std::fprintf(stderr, "Failed to create directory: %s\n", prefix.c_str());
      return;
    }
  }
}

int open_logger() {
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(s_log_file, false);
    auto logger = std::make_shared<spdlog::logger>("my_log", std::move(sink));
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<level_name_flag>('*').set_pattern("%Y-%m-%d %H:%M:%S.%e [%*] %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::trace);
    // Every line reaches the file at once: the agent can be killed at any time.
    logger->flush_on(spdlog::level::trace);
    std::lock_guard<std::mutex> lock(s_logger_mutex);
    s_logger = std::move(logger);
  } catch (const spdlog::spdlog_ex& e) {
    log_early("ERROR", "log open failed: %s", e.what());
    return -2;
  }
  s_log_ready.store(true, std::memory_order_release);
  return 0;
}

}  // namespace

void log_early(const char* level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  if (msg.size() > 511) msg.resize(511);
  const std::string line = local_time_text() + " [" + level + "] " + msg + "\n";
  std::fputs(line.c_str(), stderr);
  if (s_log_file.empty()) return;
  if (FILE* f = std::fopen(s_log_file.c_str(), "ae")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

int mylog_init() {
  set_log_file_name();
  make_parent_dirs(s_log_file);
  log_early("INFO", "===== 系统启动 =====");
  log_early("INFO", "日志文件: %s", s_log_file.c_str());
  check_and_delete_log();
  if (open_logger() != 0) {
    log_early("FATAL", "zlog初始化失败");
    return 2;
  }
  // Readable by everyone, writable by the agent alone: a world-writable log
  // would let any local account write lines that look like the agent's.
  if (::chmod(s_log_file.c_str(), 0644) != 0) {
    log_early("WARN", "chmod log failed rc=%d cmd=%s", errno, ("chmod 0644 " + s_log_file).c_str());
  }
  my_zlog_info("日志初始化成功: %s", s_log_file.c_str());
  return 0;
}

void check_and_delete_log() {
  check_and_delete_log_at(std::time(nullptr));
}

void check_and_delete_log_at(std::time_t now) {
  const std::string dir = path_in_root(kLogDirectory);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) names.emplace_back(e->d_name);

  for (const auto& name : names) {
    const std::string full = dir + "/" + name;
    int y = 0, m = 0, day = 0;
    if (parse_log_name(name.c_str(), y, m, day)) {
      std::tm tm{};
      tm.tm_year = y - 1900;
      tm.tm_mon = m - 1;
      tm.tm_mday = day;
      tm.tm_isdst = 0;
      const double age_days = std::difftime(now, std::mktime(&tm)) / 86400.0;
      if (age_days > 30.0) {
        log_early("INFO", "删除过期日志: %s (%.0f天前)", name.c_str(), age_days);
        std::remove(full.c_str());
        continue;
      }
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0) continue;
      const double mib = static_cast<double>(st.st_size) / 1048576.0;
      if (mib > 200.0) {
        log_early("WARN", "删除过大日志: %s (%.1fMB)", name.c_str(), mib);
        std::remove(full.c_str());
      }
    } else if (name == "log.log") {
      log_early("INFO", "删除旧格式日志: log.log");
      std::remove(full.c_str());
    }
  }
}

#define RCAGENT_LOG_WRAPPER(fn, level) \
  void fn(const char* fmt, ...) {      \
    va_list ap;                        \
    va_start(ap, fmt);                 \
    vlog(level, fmt, ap);              \
    va_end(ap);                        \
  }

RCAGENT_LOG_WRAPPER(my_zlog_info, spdlog::level::info)
RCAGENT_LOG_WRAPPER(my_zlog_notice, kNotice)
RCAGENT_LOG_WRAPPER(my_zlog_warn, spdlog::level::warn)
RCAGENT_LOG_WRAPPER(my_zlog_error, spdlog::level::err)
RCAGENT_LOG_WRAPPER(my_zlog_fatal, spdlog::level::critical)

#undef RCAGENT_LOG_WRAPPER

std::string mylog_file() {
  return s_log_file;
}

void mylog_shutdown() {
  s_log_ready.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(s_logger_mutex);
  if (s_logger) s_logger->flush();
  s_logger.reset();
  s_log_file.clear();
}
