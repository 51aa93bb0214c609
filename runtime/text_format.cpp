/*
 * Formats in two passes, one to measure and one to write.
 */
#include "runtime/text_format.h"

#include <cstdio>

std::string text_vformat(const char* fmt, va_list ap) {
  va_list copy;
  // Measuring uses up its list, so ap is kept for the second pass.
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  // One extra byte for vsnprintf's terminator, cut off below.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  if (std::vsnprintf(out.data(), out.size(), fmt, ap) != n) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string text_format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = text_vformat(fmt, args);
  va_end(args);
  return out;
}
