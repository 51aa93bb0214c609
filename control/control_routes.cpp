// The message types control serves.
#include "control/control_routes.h"

#include "control/devcontrol_common.h"
#include "control/ptz_driver.h"
#include "control/self_devicecontrol.h"
#include "control/steering_control.h"
#include "control/tank_angle.h"
#include "platform/json.h"
#include "runtime/message_routes.h"
#include "runtime/mylog.h"
#include "telemetry/telemetry.h"

namespace {

void message_7_joystick(const cJSON* body) {
  ptz_driver_set_joystick_json(cJSON_GetObjectItemCaseSensitive(body, "joystick_ctrl"));
}

bool joystick_present(const cJSON* body) {
  if (cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(body, "joystick_ctrl"))) return true;
  my_zlog_warn_input("joystick_ctrl invalid");
  return false;
}

// Any live drive or pin command hands control back to the phone, also one
// the gate refused.
void end_self_control(const cJSON*) {
  set_self_control_index(0);
}

// Every control message runs through the command gate: once the agent
// ends and has parked the vehicle, nothing moves it again.
template <void (*Handler)(const cJSON*)>
void while_running(const cJSON* body) {
  devcontrol_command_run(Handler, body);
}

// The self-control programs are asked for once, at the first heartbeat tick
// with a live broker client.
void self_control_programs_request() {
  if (get_device_self_control_configuration_initialization() == 0) {
    my_zlog_info("自控配置初始化成功");
  }
}

// The robot dog's own software reports for it.
bool vehicle_reports() {
  return g_device_type != 501;
}

}  // namespace

void control_routes_register() {
  message_route_register({3, true, while_running<message_3>, nullptr, end_self_control});
  message_route_register({4, true, while_running<message_4>, nullptr, end_self_control});
  message_route_register({6, true, while_running<steering_mqtt_recv>});
  message_route_register({7, true, while_running<message_7_joystick>, joystick_present});
  message_route_register({2025, false, while_running<receive_self_contorl_mqtt>});
  message_route_register({2026, false, while_running<receive_self_contorl_date_mqtt>});
}

void control_telemetry_register() {
  telemetry_beat_check_install(vehicle_reports);
  tank_angle_telemetry_register();
  telemetry_report_register(
      {"self_control_programs", 0, nullptr, nullptr, self_control_programs_request});
}
