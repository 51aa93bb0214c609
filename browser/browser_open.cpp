// Placeholder bodies until the browser streamer lands: the interface is
// fixed so the diagnostics and the native push can build against it.
#include "browser/browser_open.h"

#include "platform/clock.h"

void* thread_open_browser(void*) {
  for (;;) delay_s(3600);
  return nullptr;
}
int browser_launch_chromium(const char*) {
  return -1;
}
bool is_browser_running() {
  return false;
}
int browser_get_stream_url_info(char* out, std::size_t out_size, int* running) {
  if (running != nullptr) *running = 0;
  if (out == nullptr || out_size == 0) return -1;
  out[0] = '\0';
  return 0;
}
int browser_switch_stream_url(const char*, char*, std::size_t) {
  return -1;
}
void browser_begin_external_switch() {}
void browser_end_external_switch() {}
bool browser_auto_restart_allowed() {
  return true;
}
void refresh_cam() {}
void browser_routes_register() {}
