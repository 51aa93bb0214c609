// rcagent: the agent on the vehicle's board. main walks the start-up table,
// then the worker threads carry all further work.

#include <cstdlib>
#include <iterator>
#include <string>

#include "audio/audioplay.h"
#include "browser/browser_open.h"
#include "browser/runtime_deps.h"
#include "control/devcontrol_common.h"
#include "control/steering_control.h"
#include "control/tank_turret.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "messaging/mqtt_init.h"
#include "platform/clock.h"
#include "platform/gpio.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "runtime/startup.h"
#include "runtime/unix_socket_server.h"
#include "sensors/sensors.h"
#include "wiring.h"

namespace {

// Row 0: the log, then the settings warnings that were only on standard error
// until now.
int init_log() {
  const int rc = mylog_init();
  if (rc == 0) {
    for (const std::string& w : settings_warnings()) my_zlog_warn("settings: %s", w.c_str());
  }
  return rc;
}

int init_wiringpi() {
  return wiringPiSetup() == -1 ? -1 : 0;
}

int init_ipc_unix_server() {
  return ipc_start_unix_server(nullptr);
}

int init_worker_threads() {
  return thread_start_init(thread_exit_time, thread_mqtt_beat, thread_open_browser,
                           thread_mqtt_reconnect, thread_time_calculation, thread_play_mp3,
                           thread_steering_control);
}

const init_step s_init_steps[] = {
    {0, "log", init_log, 1, -1, "日志初始化失败，错误代码"},
    {1, "wiringpi", init_wiringpi, 1, -2, "WiringPi setup failed!"},
    {2, "device_id", device_id_file_init, 1, -3, "设备id读取失败"},
    {2, "device_topic", device_mqtt_topic_init, 1, -4, "设备id判断失败"},
    {3, "hardware_iic", hardware_iic_init, 1, -7, "硬件iic初始化失败"},
    {3, "shot_cooling", device_shot_cooling_init, 0, 0, "该设备没有冷却"},
    {4, "runtime_deps", runtime_deps_ensure, 0, 0, "运行时依赖检查/安装失败"},
    {4, "request_data", request_date, 1, -5, "请求数据失败"},
    {4, "mqtt_video", http_mqtt_video_init, 1, -6, "请求mqtt服务器和video数据失败"},
    {4, "ipc_unix_server", init_ipc_unix_server, 1, -8, "IPC Unix Socket Server 启动失败"},
    {5, "worker_threads", init_worker_threads, 1, -7, "多线程初始化失败"},
};

}  // namespace

int main() {
  // The service skips GnuTLS's set-up at load time for this process only
  // (packaging/rcagent.service); the tools the agent runs get the usual one.
  unsetenv("GNUTLS_NO_IMPLICIT_INIT");
  settings_load();
  rcagent_routes_register();
  const int rc = init_steps_run(s_init_steps, std::size(s_init_steps));
  if (rc != 0) return rc;
  for (;;) delay_s(3600);
}
