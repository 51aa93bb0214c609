// rcagent: the agent on the vehicle's board. main walks the start-up table,
// then the worker threads carry all further work.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "audio/audio_config.h"
#include "audio/audioplay.h"
#include "control/devcontrol_common.h"
#include "control/steering_control.h"
#include "control/tank_turret.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "maintenance/go_deploy.h"
#include "messaging/mqtt_init.h"
#include "network/wifi_autoconfig.h"
#include "network/wifi_config_agent.h"
#include "platform/clock.h"
#include "platform/gpio.h"
#include "platform/settings.h"
#include "rcagent_version.h"
#include "runtime/mylog.h"
#include "runtime/service_notify.h"
#include "runtime/signal_exit.h"
#include "runtime/startup.h"
#include "runtime/unix_socket_server.h"
#include "sensors/sensors.h"
#include "stream_mode/stream_mode.h"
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

// Row 5: identity decides the model, control sets up the model's hardware
// for the type it is handed, then identity fills the topics.
int init_device_topic() {
  device_model_decide();
  if (const int type = device_model_type(); type != 0) device_init(type);
  return device_topics_init();
}

// Row 11: the cloud configuration; the prompt language follows the region
// code of the document it applied.
int init_cloud_config() {
  const int rc = http_mqtt_video_init();
  if (const std::string& region = g_mqtt_cam_config_t->region_language; !region.empty()) {
    apply_region_language_code(region.c_str());
  }
  return rc;
}

int init_wiringpi() {
  return wiringPiSetup() == -1 ? -1 : 0;
}

int init_go_deploy() {
  return go_deploy_check_and_update();
}

int init_audio_runtime() {
  if (audio_init() == 0) my_zlog_info("音频命令执行初始化成功");
  return 0;
}

int init_ipc_unix_server() {
  return ipc_start_unix_server(nullptr);
}

// SIGTERM or SIGINT: every output is parked, then the process ends at once
// through quick_exit. The other threads are not wound down and no static
// destructor runs: nothing may move the vehicle after the park, and a thread
// still at work cannot trip over a state taken down under it. What must
// still happen at the end registers with at_quick_exit.
[[noreturn]] void exit_on_signal(int signo) {
  my_zlog_notice("signal %d: parking every output before exit", signo);
  devcontrol_exit_park();
  my_zlog_notice("outputs parked, exiting");
  mylog_shutdown();
  std::quick_exit(0);
}

// Holds start-up until the board is online, whatever the WiFi outcome.
int init_wifi_autoconfig() {
  check_and_autoconfig_wifi();
  return 0;
}

int init_wifi_config_agent() {
  return wifi_config_agent_start();
}

int init_worker_threads() {
  return thread_start_init(thread_exit_time, thread_mqtt_beat, thread_open_browser,
                           thread_mqtt_reconnect, thread_time_calculation, thread_play_mp3,
                           thread_steering_control);
}

const init_step s_init_steps[] = {
    {0, "log", init_log, 1, -1, "日志初始化失败，错误代码"},
    {1, "wiringpi", init_wiringpi, 1, -2, "WiringPi setup failed!"},
    {1, "audio_config", audio_config_init, 0, 0, "音频配置初始化失败"},
    {1, "audio", init_audio_runtime, 0, 0, "音频初始化失败"},
    {2, "device_id", device_id_file_init, 1, -3, "设备id读取失败"},
    {2, "device_topic", init_device_topic, 1, -4, "设备id判断失败"},
    {2, "wifi_autoconfig", init_wifi_autoconfig, 1, -5, "网络配网失败"},
    {3, "hardware_iic", hardware_iic_init, 1, -7, "硬件iic初始化失败"},
    {3, "shot_cooling", device_shot_cooling_init, 0, 0, "该设备没有冷却"},
    {4, "runtime_deps", stream_mode_runtime_deps, 0, 0, "运行时依赖检查/安装失败"},
    {4, "request_data", request_date, 1, -5, "请求数据失败"},
    {4, "mqtt_video", init_cloud_config, 1, -6, "请求mqtt服务器和video数据失败"},
    {4, "go_deploy", init_go_deploy, 0, 0, "Go 程序检查/部署失败"},
    {4, "ipc_unix_server", init_ipc_unix_server, 1, -8, "IPC Unix Socket Server 启动失败"},
    {4, "wifi_config_agent", init_wifi_config_agent, 0, 0, "WiFi配置助手UDP服务启动失败"},
    {5, "worker_threads", init_worker_threads, 1, -7, "多线程初始化失败"},
};

constexpr const char* kUsage =
    "usage: rcagent [--help | --version]\n"
    "\n"
    "The agent of a remote-controlled vehicle's board: turns the phone app's\n"
    "MQTT commands into the vehicle's outputs, stops the vehicle when they stop,\n"
    "streams the camera and reports heartbeats. It runs until it is stopped\n"
    "(SIGTERM or SIGINT park every output first), normally as the systemd\n"
    "service rcagent.service.\n"
    "\n"
    "  -h, --help     print this text and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Settings are read from the file named by RCAGENT_SETTINGS, or from\n"
    "/etc/rcagent/rcagent.conf. A required start-up step that fails ends the\n"
    "agent with that step's exit code; the reason is in the log and on\n"
    "standard error (the journal under systemd).\n";

// The command line, before anything starts: -1 run the agent, otherwise
// the exit status.
int parse_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(a, "-V") == 0 || std::strcmp(a, "--version") == 0) {
      std::printf("rcagent %s\n", RCAGENT_VERSION);
      return 0;
    }
    std::fprintf(stderr, "rcagent: unknown argument '%s' (see rcagent --help)\n", a);
    return 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = parse_arguments(argc, argv); status >= 0) return status;
  // Before any thread starts, so that every thread inherits the mask and the
  // exit signals reach only the signal thread.
  signal_exit_block();
  // The service skips GnuTLS's set-up at load time for this process only
  // (packaging/rcagent.service); the tools the agent runs get the usual one.
  unsetenv("GNUTLS_NO_IMPLICIT_INIT");
  settings_load();
  rcagent_routes_register();
  signal_exit_start(exit_on_signal);
  const int rc = init_steps_run(s_init_steps, std::size(s_init_steps));
  if (rc != 0) {
    // Model threads may already run (a row failing after the model's own
    // workers started): the process ends as on a signal, without static
    // destructors taking down what those threads still wait on.
    mylog_shutdown();
    std::quick_exit(rc);
  }
  service_notify_ready();
  play_audio_file("connectionSuccessful.mp3");
  for (;;) delay_s(3600);
}
