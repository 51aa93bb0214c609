// cJSON with ownership: trees are freed when their owner goes out of scope.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>

struct cjson_deleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

// Parses `text` (length-bounded; need not be NUL-terminated). Null when it is
// not JSON.
inline cjson_ptr json_parse(const char* text, std::size_t len) {
  return cjson_ptr(cJSON_ParseWithLength(text, len));
}
inline cjson_ptr json_parse(const std::string& text) {
  return json_parse(text.data(), text.size());
}

// Prints without formatting; empty string if printing fails.
inline std::string json_print(const cJSON* item) {
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(item), cJSON_free);
  return text ? std::string(text.get()) : std::string();
}
