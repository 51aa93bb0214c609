// Keeping the log readable whatever comes from outside: text from the
// server or the phone is logged cut to a sane length (with its full length
// noted), and events that may repeat fast are logged at most once a period
// with how many there were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The most of one piece of outside text that goes into a log line: a
// whole session description of a phone fits, an identifier far less.
inline constexpr std::size_t kLogExcerptBytes = 8192;
inline constexpr std::size_t kLogExcerptIdBytes = 256;

// `text` as it stands when it is at most `limit` bytes; else its first
// `limit` bytes (not ending inside a UTF-8 character) followed by
// "... (N bytes)" with its full length.
inline std::string log_excerpt(std::string_view text, std::size_t limit = kLogExcerptBytes) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Counts events and says which of them to log: the first at once, then at
// most one per period; each logged line reports how many came since the
// line before (itself included).
class LogThrottle {
 public:
  explicit LogThrottle(std::int64_t period_us) : period_us_(period_us) {}

  // Counts an event at `now_us`; true when this one is to be logged, with
  // count() events since the last line. The count starts again after it.
  bool note(std::int64_t now_us) {
    ++pending_;
    if (logged_once_ && now_us - last_us_ < period_us_) return false;
    logged_once_ = true;
    last_us_ = now_us;
    count_ = pending_;
    pending_ = 0;
    return true;
  }
  // Events reported by the last line that note() allowed.
  unsigned count() const { return count_; }

 private:
  std::int64_t period_us_;
  std::int64_t last_us_ = 0;
  bool logged_once_ = false;
  unsigned pending_ = 0;
  unsigned count_ = 0;
};
