// The agent's log: one file per start date under the log directory, a line
// per message: "YYYY-MM-DD HH:MM:SS.mmm [LEVEL] message".
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// Board path of the log directory (under the path root at run time).
inline constexpr const char* kLogDirectory = "/home/orangepi/car/master/log";

// Start-up row 0: creates the log directory, cleans it up and opens today's
// file. 0 ok, 2 the log could not be opened. Main thread, once.
int mylog_init();

// Early logger: always prints "<time> [<level>] <message>" to standard error
// and, once the log file name is known, appends the same line to it. The
// message is cut to 511 bytes. Main thread, start-up only.
void log_early(const char* level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Start-up clean-up of the log directory: removes dated logs older than 30
// days or larger than 200 MiB, and the old single-file "log.log".
void check_and_delete_log();

// printf-style logging at each level. Any thread. Messages are dropped until
// mylog_init has succeeded.
void my_zlog_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_notice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Warning about bad input from outside: like my_zlog_warn, but each format
// logs at most 20 lines per 10 s; the number left out is logged when the
// next window opens. Any thread.
void my_zlog_warn_input(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_error_input(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A line the agent would write for every command (the same text each
// time): each format is written at most once per kLogRepeatWindowMs; the
// next one written after others were left out is preceded by
// "省略了 N 条相同日志: <format>". Any thread.
inline constexpr std::int64_t kLogRepeatWindowMs = 5000;
void my_zlog_info_repeat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void my_zlog_warn_repeat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Besides the file, every line also goes to standard error when the agent
// runs under systemd's journal (JOURNAL_STREAM names its standard error),
// with the journal's priority prefix ("<3>" for ERROR), so the journal keeps
// the levels; elsewhere the lines of WARN and worse, as in the file. Written
// by the log writer thread: a caller never waits for either.

// `text` as it is written into the log: control characters, invalid UTF-8,
// C1 controls and line separators shown escaped (\n, \r, \t, \xHH), so
// outside text can never start a line of its own. Every logged message goes
// through it.
std::string log_escape(std::string_view text);

// Largest size of the log file while the agent runs (200 MiB); a line that
// would go past it cuts the file first.
inline constexpr std::uint64_t kLogMaxBytes = 200ULL * 1024 * 1024;

// Lines are written to the file by the thread "log_writer" from a queue of
// this many lines; a caller never waits for the disk. Lines that find the
// queue full are dropped and counted, and "日志队列已满，丢弃了 N 条日志"
// is logged once there is room again.
inline constexpr std::size_t kLogQueueLines = 4096;

// Waits until every line logged so far is in the file. Any thread but the
// writer. Also runs at exit and quick_exit.
void mylog_flush();

// The log file of this start (empty before mylog_init).
std::string mylog_file();

// Writes every queued line, closes the log and forgets the file name, so a
// test can start again.
void mylog_shutdown();
