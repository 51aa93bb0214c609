#pragma once

#include <cstdarg>
#include <string>

// printf-style formatting into a std::string of exactly the needed length.
// An empty string when the format produces nothing or fails.
std::string text_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text_vformat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
