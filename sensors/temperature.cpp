#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/paths.h"
#include "runtime/text_format.h"
#include "sensors/sensors.h"

namespace {

std::mutex s_temperature_mutex;
std::string g_temperature;  // "%.2f°C", at most 19 bytes; empty until the first reading

}  // namespace

int heat_tem() {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path_in_root(kThermalFile).c_str(), "re"),
                                          std::fclose);
  if (!f) {
    std::fprintf(stderr, "无法打开温度文件: %s\n", std::strerror(errno));
    return 1;
  }
  char line[20] = {};
  double millideg = 0;
  if (std::fgets(line, sizeof line, f.get()) != nullptr) millideg = std::strtod(line, nullptr);
  std::string t = text_format("%.2f°C", millideg / 1000.0);
  if (t.size() > 19) t.resize(19);
  std::lock_guard<std::mutex> lock(s_temperature_mutex);
  g_temperature = std::move(t);
  return 0;
}

std::string temperature_text() {
  std::lock_guard<std::mutex> lock(s_temperature_mutex);
  return g_temperature;
}
