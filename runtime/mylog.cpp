#include "runtime/mylog.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "rcagent_version.h"
#include "runtime/startup.h"
#include "runtime/testing.h"
#include "runtime/text_format.h"

namespace {

// The logger's state lives on the heap and is never destroyed: threads that
// are still running when main returns (a start-up row failing after model
// threads started, say) keep logging into a live logger.
struct log_state {
  std::string file;
  std::mutex mutex;  // guards logger
  std::shared_ptr<spdlog::logger> logger;
  std::atomic<bool> ready{false};
  std::atomic<std::uint64_t> cap_bytes{kLogMaxBytes};
  // Repeated warnings about bad input: per format, the current window.
  struct window {
    std::int64_t start_ms = 0;
    int logged = 0;
    int suppressed = 0;
  };
  std::mutex limit_mutex;
  std::unordered_map<const char*, window> windows;
  // Lines waiting for the writer thread.
  std::atomic<std::size_t> queue_lines{kLogQueueLines};
  std::mutex write_hook_mutex;
  std::function<void()> write_hook;  // guarded by write_hook_mutex
  // Lines the agent would write for every command: per format, when the
  // last one was written and how many were left out since.
  struct repeat {
    std::int64_t last_ms = 0;
    bool written = false;
    int suppressed = 0;
  };
  std::mutex repeat_mutex;
  std::unordered_map<const char*, repeat> repeats;  // guarded by repeat_mutex
  std::atomic<std::int64_t> repeat_window_ms{kLogRepeatWindowMs};
  // Where the lines also go besides the file (console_mode).
  std::atomic<int> console{-1};
};

log_state& st() {
  static auto* state = new log_state;
  return *state;
}

// Besides the file, lines go to standard error: under systemd's journal
// every line with its level as the journal's priority prefix ("<3>"), so
// `journalctl -u rcagent` shows them with their levels; elsewhere warnings
// and worse, as written into the file, so that whoever started the agent
// sees why it failed.
enum console_mode : int { kConsoleWarnings = 0, kConsoleJournal = 1 };

// systemd hands the service "JOURNAL_STREAM=<dev>:<inode>" of the stream its
// standard error is connected to.
int console_detect() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return kConsoleWarnings;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return kConsoleWarnings;
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) return kConsoleWarnings;
  return static_cast<unsigned long long>(info.st_dev) == dev &&
                 static_cast<unsigned long long>(info.st_ino) == ino
             ? kConsoleJournal
             : kConsoleWarnings;
}

int console() {
  int mode = st().console.load();
  if (mode < 0) {
    mode = console_detect();
    st().console = mode;
  }
  return mode;
}

// The journal's priority of a level word or an spdlog level.
int journal_priority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::debug: return 5;  // NOTICE
    case spdlog::level::warn: return 4;
    case spdlog::level::err: return 3;
    case spdlog::level::critical: return 2;
    default: return 6;
  }
}
int journal_priority(const char* level) {
  const std::string_view l(level);
  if (l == "NOTICE") return 5;
  if (l == "WARN") return 4;
  if (l == "ERROR") return 3;
  if (l == "FATAL") return 2;
  return 6;
}

// What goes to standard error for one line ("" for nothing).
std::string console_text(spdlog::level::level_enum level, std::string_view line) {
  if (console() == kConsoleJournal) {
    std::string tagged = "<";
    tagged += std::to_string(journal_priority(level));
    tagged += '>';
    tagged += line;
    return tagged;
  }
  if (level >= spdlog::level::warn && level != spdlog::level::debug) return std::string(line);
  return {};
}

void write_console(const std::string& text) {
  const char* data = text.data();
  std::size_t len = text.size();
  while (len > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

constexpr int kLimitBurst = 20;
constexpr std::int64_t kLimitWindowMs = 10000;

// The file of the day, written by one thread of its own ("log_writer")
// from a bounded queue of finished lines: a caller never waits for the
// disk. A line that finds the queue full is dropped and counted; the count
// is logged as soon as there is room again. The file stays under the size
// limit while the agent runs: a line that would take it past the limit cuts
// the file first (the start-up clean-up only sees files of earlier starts).
class log_writer {
 public:
  log_writer(const std::string& path, std::unique_ptr<spdlog::formatter> formatter)
      : formatter_(std::move(formatter)) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw spdlog::spdlog_ex("cannot open log file " + path, errno);
    fd_.reset(fd);
    struct stat info {};
    if (::fstat(fd_.get(), &info) == 0) size_ = static_cast<std::uint64_t>(info.st_size);
    thread_ = std::thread([this] { run(); });
  }
  ~log_writer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();  // writes what is still queued first
  }
  log_writer(const log_writer&) = delete;
  log_writer& operator=(const log_writer&) = delete;

  // Queues one finished line; `dropped_notice` makes the line that reports
  // the dropped ones. Never waits for the disk.
  void push(std::string line, std::string console_copy,
            const std::function<std::string(std::uint64_t)>& dropped_notice) {
    const std::size_t limit = std::max<std::size_t>(st().queue_lines.load(), 2);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (dropped_ > 0) {
        if (queue_.size() + 2 > limit) {
          ++dropped_;
          return;
        }
        queue_.push_back({dropped_notice(dropped_), {}});
        dropped_ = 0;
      } else if (queue_.size() >= limit) {
        ++dropped_;
        return;
      }
      queue_.push_back({std::move(line), std::move(console_copy)});
    }
    wake_.notify_one();
  }

  // Waits until every line queued so far is in the file.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
  }

 private:
  void run() {
    thread_set_name("log_writer");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping, nothing left
      std::deque<entry> batch;
      batch.swap(queue_);
      writing_ = true;
      lock.unlock();
      for (const entry& e : batch) {
        write_line(e.line);
        if (!e.console.empty()) write_console(e.console);
      }
      lock.lock();
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
    idle_.notify_all();
  }

  void write_line(const std::string& line) {
    {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(st().write_hook_mutex);
        hook = st().write_hook;
      }
      if (hook) hook();
    }
    const std::uint64_t cap = st().cap_bytes.load();
    if (size_ + line.size() > cap) {
      if (::ftruncate(fd_.get(), 0) == 0) size_ = 0;
      spdlog::memory_buf_t notice;
      spdlog::details::log_msg cut(spdlog::source_loc{}, "my_log", spdlog::level::warn,
                                   "日志文件超过上限，已截断重写");
      formatter_->format(cut, notice);
      write_all(notice.data(), notice.size());
    }
    write_all(line.data(), line.size());
  }

  void write_all(const char* data, std::size_t len) {
    while (len > 0) {
      const ssize_t n = ::write(fd_.get(), data, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      len -= static_cast<std::size_t>(n);
      size_ += static_cast<std::uint64_t>(n);
    }
  }

  // Used by the writer thread only.
  std::unique_ptr<spdlog::formatter> formatter_;
  unique_fd fd_;
  std::uint64_t size_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  struct entry {
    std::string line;
    std::string console;  // copy for standard error, "" for none
  };
  std::deque<entry> queue_;    // guarded by mutex_
  std::uint64_t dropped_ = 0;  // guarded by mutex_
  bool writing_ = false;       // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  std::thread thread_;
};

// Formats each line on the caller's thread (its time is the time of the
// call) and hands it to the writer.
class queued_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit queued_sink(std::shared_ptr<log_writer> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::string finished(line.data(), line.size());
    std::string copy = console_text(msg.level, finished);
    writer_->push(std::move(finished), std::move(copy), [&](std::uint64_t dropped) {
      spdlog::memory_buf_t notice;
      const std::string text = "日志队列已满，丢弃了 " + std::to_string(dropped) + " 条日志";
      spdlog::details::log_msg report(msg.time, msg.source, msg.logger_name, spdlog::level::warn,
                                      text);
      formatter_->format(report, notice);
      return std::string(notice.data(), notice.size());
    });
  }
  void flush_() override { writer_->drain(); }

 private:
  std::shared_ptr<log_writer> writer_;
};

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

void emit(spdlog::level::level_enum level, const std::string& text) {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard<std::mutex> lock(st().mutex);
    logger = st().logger;
  }
  if (!logger) return;
  logger->log(level, log_escape(text));
}

__attribute__((format(printf, 2, 0))) void vlog(spdlog::level::level_enum level, const char* fmt,
                                                va_list ap) {
  if (!st().ready.load(std::memory_order_acquire)) return;
  std::string text = text_vformat(fmt, ap);
  // Some fixed texts end in a line feed; the line format adds its own.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  emit(level, text);
}

// Decides whether one more warning of `fmt` goes to the log now. When a
// window opens after suppressions, their count is logged first.
bool limit_allows(const char* fmt) {
  const std::int64_t now = clock_mono_ms();
  int suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(st().limit_mutex);
    log_state::window& w = st().windows[fmt];
    if (w.logged == 0 || now - w.start_ms >= kLimitWindowMs) {
      suppressed = w.suppressed;
      w = log_state::window{now, 0, 0};
    }
    if (w.logged >= kLimitBurst) {
      ++w.suppressed;
      return false;
    }
    ++w.logged;
  }
  if (suppressed > 0) {
    emit(spdlog::level::warn,
         "省略了 " + std::to_string(suppressed) + " 条重复警告: " + std::string(fmt));
  }
  return true;
}

// Decides whether a line of `fmt` the agent would write for every command
// goes to the log now: at most one per window. The count left out since the
// last one is logged just before the next.
bool repeat_allows(const char* fmt) {
  const std::int64_t window = st().repeat_window_ms.load();
  if (window <= 0) return true;
  const std::int64_t now = clock_mono_ms();
  int suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(st().repeat_mutex);
    log_state::repeat& r = st().repeats[fmt];
    if (r.written && now - r.last_ms < window) {
      ++r.suppressed;
      return false;
    }
    suppressed = r.suppressed;
    r = log_state::repeat{now, true, 0};
  }
  if (suppressed > 0) {
    emit(spdlog::level::info,
         "省略了 " + std::to_string(suppressed) + " 条相同日志: " + std::string(fmt));
  }
  return true;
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
  st().file = path_in_root(kLogDirectory) +
              text_format("/log_%04d-%02d-%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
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

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<level_name_flag>('*').set_pattern("%Y-%m-%d %H:%M:%S.%e [%*] %v");
  return formatter;
}

// Lines already accepted reach the file however the process ends: exit,
// quick_exit (the signal path) or mylog_shutdown.
void drain_at_exit() {
  mylog_flush();
}

int open_logger() {
  try {
    auto writer = std::make_shared<log_writer>(st().file, line_formatter());
    auto logger = std::make_shared<spdlog::logger>("my_log", std::make_shared<queued_sink>(writer));
    logger->set_formatter(line_formatter());
    logger->set_level(spdlog::level::trace);
    std::lock_guard<std::mutex> lock(st().mutex);
    st().logger = std::move(logger);
  } catch (const spdlog::spdlog_ex& e) {
    log_early("ERROR", "log open failed: %s", e.what());
    return -2;
  }
  st().ready.store(true, std::memory_order_release);
  static std::once_flag exit_hooks;
  std::call_once(exit_hooks, [] {
    std::atexit(drain_at_exit);
    std::at_quick_exit(drain_at_exit);
  });
  return 0;
}

}  // namespace

void log_early(const char* level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = text_vformat(fmt, ap);
  va_end(ap);
  if (msg.size() > 511) msg.resize(511);
  const std::string line = local_time_text() + " [" + level + "] " + msg + "\n";
  if (console() == kConsoleJournal) {
    std::string tagged = "<";
    tagged += std::to_string(journal_priority(level));
    tagged += '>';
    tagged += line;
    std::fputs(tagged.c_str(), stderr);
  } else {
    std::fputs(line.c_str(), stderr);
  }
  if (st().file.empty()) return;
  if (FILE* f = std::fopen(st().file.c_str(), "ae")) {
    std::fputs(line.c_str(), f);
    // A line the file did not take is on the console already.
    static_cast<void>(std::fclose(f));
  }
}

int mylog_init() {
  set_log_file_name();
  make_parent_dirs(st().file);
  log_early("INFO", "===== 系统启动 ===== rcagent %s", RCAGENT_VERSION);
  log_early("INFO", "日志文件: %s", st().file.c_str());
  check_and_delete_log();
  if (open_logger() != 0) {
    log_early("FATAL", "zlog初始化失败");
    return 2;
  }
  // Readable by everyone, writable by the agent alone: a world-writable log
  // would let any local account write lines that look like the agent's.
  if (::chmod(st().file.c_str(), 0644) != 0) {
    log_early("WARN", "chmod log failed rc=%d cmd=%s", errno, ("chmod 0644 " + st().file).c_str());
  }
  my_zlog_info("日志初始化成功: %s", st().file.c_str());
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
  // A log that cannot be deleted keeps filling the card: say so.
  const auto remove_log = [](const std::string& path) {
    if (std::remove(path.c_str()) == 0) return;
    const int err = errno;
    if (err != ENOENT) log_early("WARN", "删除日志失败: %s (%s)", path.c_str(), std::strerror(err));
  };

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
        remove_log(full);
        continue;
      }
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0) continue;
      const double mib = static_cast<double>(st.st_size) / 1048576.0;
      if (mib > 200.0) {
        log_early("WARN", "删除过大日志: %s (%.1fMB)", name.c_str(), mib);
        remove_log(full);
      }
    } else if (name == "log.log") {
      log_early("INFO", "删除旧格式日志: log.log");
      remove_log(full);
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
  return st().file;
}

void mylog_flush() {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard<std::mutex> lock(st().mutex);
    logger = st().logger;
  }
  if (logger) logger->flush();
}

void mylog_set_queue_lines(std::size_t lines) {
  st().queue_lines = lines == 0 ? kLogQueueLines : lines;
}

void mylog_set_write_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(st().write_hook_mutex);
  st().write_hook = std::move(hook);
}

void mylog_shutdown() {
  st().ready.store(false, std::memory_order_release);
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard<std::mutex> lock(st().mutex);
    logger = std::move(st().logger);
  }
  // The writer ends (after writing every queued line) once the last
  // caller still holding the logger lets go of it.
  if (logger) logger->flush();
  logger.reset();
  st().queue_lines = kLogQueueLines;
  mylog_set_write_hook({});
  {
    std::lock_guard<std::mutex> lock(st().limit_mutex);
    st().windows.clear();
  }
  {
    std::lock_guard<std::mutex> lock(st().repeat_mutex);
    st().repeats.clear();
  }
  st().repeat_window_ms = kLogRepeatWindowMs;
  st().cap_bytes = kLogMaxBytes;
  st().file.clear();
}

void mylog_set_cap_bytes(std::uint64_t bytes) {
  st().cap_bytes = bytes;
}

void mylog_set_repeat_window_ms(std::int64_t ms) {
  st().repeat_window_ms = ms;
}

#define RCAGENT_LIMITED_WRAPPER(fn, level)                                         \
  void fn(const char* fmt, ...) {                                                  \
    if (!st().ready.load(std::memory_order_acquire) || !limit_allows(fmt)) return; \
    va_list ap;                                                                    \
    va_start(ap, fmt);                                                             \
    vlog(level, fmt, ap);                                                          \
    va_end(ap);                                                                    \
  }

RCAGENT_LIMITED_WRAPPER(my_zlog_warn_input, spdlog::level::warn)
RCAGENT_LIMITED_WRAPPER(my_zlog_error_input, spdlog::level::err)

#undef RCAGENT_LIMITED_WRAPPER
#define RCAGENT_LIMITED_WRAPPER(fn, level)                                          \
  void fn(const char* fmt, ...) {                                                   \
    if (!st().ready.load(std::memory_order_acquire) || !repeat_allows(fmt)) return; \
    va_list ap;                                                                     \
    va_start(ap, fmt);                                                              \
    vlog(level, fmt, ap);                                                           \
    va_end(ap);                                                                     \
  }

RCAGENT_LIMITED_WRAPPER(my_zlog_info_repeat, spdlog::level::info)
RCAGENT_LIMITED_WRAPPER(my_zlog_warn_repeat, spdlog::level::warn)

#undef RCAGENT_LIMITED_WRAPPER

std::string log_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            hex(b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence (no overlong forms, no surrogates) is
    // kept; every other byte is shown as \xHH.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    }
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok) {
      ok = !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    // C1 controls and the Unicode line and paragraph separators start lines
    // in some viewers.
    if (ok && (cp < 0xA0 || cp == 0x2028 || cp == 0x2029)) {
      for (std::size_t k = 0; k < len; ++k) hex(p[i + k]);
      i += len;
      continue;
    }
    if (!ok) {
      hex(b);
      ++i;
      continue;
    }
    out.append(text.data() + i, len);
    i += len;
  }
  return out;
}
