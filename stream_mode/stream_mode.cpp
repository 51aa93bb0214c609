#include "stream_mode/stream_mode.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "browser/browser_open.h"
#include "browser/runtime_deps.h"
#include "identity/device_identity.h"
#include "maintenance/go_deploy.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/message_routes.h"
#include "runtime/mylog.h"
#include "runtime/stream_enable.h"
#include "streaming/webrtcpush_run.h"

namespace {

constexpr int kSuperviseMs = 200;
// The positioning tag has no camera.
constexpr int kModelWithoutVideo = 403;

std::string vidora_binary() {
  return path_in_root(std::string(kVidoraDir) + "/vidora");
}

bool native_push_on() {
  return webrtcpush_should_use_mpp() != 0;
}

// Keeps the native push running while its switch is on; returns when a
// failure turned the switch off (the browser takes over).
void run_native_push_supervision() {
  while (native_push_on()) {
    my_zlog_info("WEBRTCPUSH: libdatachannel native push mode");
    if (command_run({"pkill", "chromium"}, {.timeout_ms = 10000, .capture = false}).status < 0) {
      my_zlog_warn("pkill chromium: system() failed");
    }
    delay_ms(2000);
    while (s_webrtc_index == 1 && native_push_on()) {
      if (webrtcpush_is_running() != 0) {
        delay_ms(kSuperviseMs);
        continue;
      }
      my_zlog_info("webrtcpush: starting native WebRTC push");
      webrtcpush_run_blocking();
      if (!native_push_on()) {
        my_zlog_warn("webrtcpush failed, switching to Chromium");
        break;
      }
      delay_ms(5000);
    }
    if (!native_push_on()) return;
    delay_ms(500);
  }
}

void message_2_judyverify(const cJSON*) {
  if (native_push_on() && webrtcpush_is_running() != 0) {
    my_zlog_info("refresh_cam skipped (webrtcpush): %s",
                 message_gate_verified() ? "MQTT type2 JWT verify ok" : "MQTT type2 verify off");
    return;
  }
  refresh_cam();
}

void message_2012_refresh(const cJSON*) {
  refresh_cam();
}

}  // namespace

bool stream_mode_sibling_selected(const std::string& webrtc_mode) {
  struct stat st {};
  return webrtc_mode == "go" && ::stat(vidora_binary().c_str(), &st) == 0;
}

void stream_mode_start_sibling_program() {
  my_zlog_info("检测到 vidora 可执行文件");
  const command_result found = command_run({"pidof", "vidora"}, {.timeout_ms = 10000});
  std::string first = found.output.substr(0, found.output.find('\n'));
  if (first.size() > 63) first.resize(63);
  const long pid = std::strtol(first.c_str(), nullptr, 10);
  if (pid > 0 && pid <= 0x7fffffff) {
    my_zlog_info("检测到 vidora 进程 %ld 已在运行，尝试终止", pid);
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
      my_zlog_warn("无法终止 vidora 进程 %ld", pid);
      return;
    }
    my_zlog_info("已终止 vidora 进程 %ld", pid);
  }
  my_zlog_info("启动 vidora 程序并跳过浏览器");
  // The program path and the user travel as positional parameters: the
  // shell only provides the background start and the redirection.
  const command_result started =
      command_run({"/bin/sh", "-c", "sudo -u \"$1\" nohup \"$0\" > /dev/null 2>&1 &",
                   vidora_binary(), settings_string("browser", "user")},
                  {.timeout_ms = 30000, .capture = false});
  if (started.status != 0) my_zlog_error("启动 vidora 失败");
}

int stream_mode_runtime_deps() {
  if (native_push_on()) {
    my_zlog_info("runtime_deps: mode=native WebRTC push (WEBRTCPUSH_USE_MPP=1)");
  } else {
    my_zlog_info("runtime_deps: mode=Chromium browser (WEBRTCPUSH_USE_MPP=0)");
  }
  return runtime_deps_ensure();
}

void* thread_open_browser(void*) {
  if (device_model_type() == kModelWithoutVideo) return nullptr;
  delay_ms(5000);
  my_zlog_info("开始检测vidora可执行文件是否存在");
  if (stream_mode_sibling_selected(go_deploy_webrtc_mode())) {
    stream_mode_start_sibling_program();
    return nullptr;
  }
  run_native_push_supervision();
  run_chromium_cam_loop();
  return nullptr;
}

void refresh_cam() {
  if (!native_push_on()) {
    browser_refresh_page();
    return;
  }
  long long previous = 0;
  if (!browser_refresh_cooldown_take(&previous)) return;
  if (webrtcpush_is_running() == 0) {
    // A request that is not handed on does not start the cooldown.
    browser_refresh_cooldown_give_back(previous);
    my_zlog_warn("refresh_cam webrtcpush: not running (wait thread_open_browser restart)");
    return;
  }
  webrtcpush_request_soft_refresh();
  my_zlog_info("refresh_cam outcome=PENDING (webrtcpush soft refresh, cooldown=%ds)",
               browser_refresh_cooldown_s());
}

void stream_mode_routes_register() {
  message_route_register({2, true, message_2_judyverify});
  message_route_register({2012, false, message_2012_refresh});
}
