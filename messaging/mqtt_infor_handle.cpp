#include "messaging/mqtt_infor_handle.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "control/devcontrol_common.h"
#include "control/ptz_driver.h"
#include "control/self_devicecontrol.h"
#include "control/steering_control.h"
#include "identity/device_identity.h"
#include "messaging/mqtt_verify.h"
#include "platform/command_runner.h"
#include "runtime/mylog.h"

std::atomic<int> s_message_type{0};

namespace {

using message_handler = void (*)(const cJSON* body);

// One row per routed message type. `gated`: the verification gate decides
// whether the handler runs.
struct message_route {
  int type;
  bool gated;
  message_handler handler;
};

void message_2002_rename(const cJSON* body) {
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(body, "id");
  const cJSON* date = cJSON_GetObjectItemCaseSensitive(body, "date");
  if (!cJSON_IsString(id) || !cJSON_IsString(date)) return;
  device_changename_back(date->valuestring, id->valuestring);
  my_zlog_info("设备ID: %s", id->valuestring);
  my_zlog_info("日期: %s", date->valuestring);
}

void message_2011_reboot(const cJSON*) {
  if (command_run({"sudo", "reboot"}).status == 0) my_zlog_info("重启成功");
}

void message_7_joystick(const cJSON* body) {
  ptz_driver_set_joystick_json(cJSON_GetObjectItemCaseSensitive(body, "joystick_ctrl"));
}

const message_route kMessageRoutes[] = {
    {3, true, message_3},
    {4, true, message_4},
    {6, true, steering_mqtt_recv},
    {7, true, message_7_joystick},
    {2002, false, message_2002_rename},
    {2006, false, [](const cJSON* body) { message2006_verify(body); }},
    {2011, false, message_2011_reboot},
    {2016, false, [](const cJSON* body) { mqtt_verify_data_clear(body); }},
    {2025, false, receive_self_contorl_mqtt},
    {2026, false, receive_self_contorl_date_mqtt},
};

const message_route* find_route(int type) {
  for (const auto& route : kMessageRoutes) {
    if (route.type == type) return &route;
  }
  return nullptr;
}

// Runs `route` for a motion or camera command when verification allows it.
void run_gated(const message_route& route, const cJSON* body) {
  if (VERIFIED_MODE) {
    receive_jwt(body);
    if (g_verify_index != 0) {
      my_zlog_warn("验证不通过");
      return;
    }
    route.handler(body);
    return;
  }
  route.handler(body);
  my_zlog_warn("不使用验证");
}

}  // namespace

std::string mqtt_envelope_print(cjson_ptr body, int message_type) {
  cjson_ptr root(cJSON_CreateObject());
  cJSON* head = cJSON_CreateObject();
  if (!root || !body || head == nullptr) {
    cJSON_Delete(head);
    return {};
  }
  cJSON_AddItemToObject(root.get(), "body", body.release());
  cJSON_AddItemToObject(root.get(), "head", head);
  cJSON_AddNumberToObject(head, "message_type", message_type);
  return json_print(root.get());
}

int device_message_receive(const cJSON* root) {
  const cJSON* head = cJSON_GetObjectItemCaseSensitive(root, "head");
  if (!cJSON_IsObject(head)) return 3;
  const cJSON* type_item = cJSON_GetObjectItemCaseSensitive(head, "message_type");
  if (!cJSON_IsNumber(type_item)) return 3;
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(root, "body");

  {
    std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
    g_devcontrol_exit_count = 0;
  }
  const int type = type_item->valueint;
  s_message_type = type;

  if (type == 2013) return message2013_recverigy_open(body) != 0 ? 1 : 0;
  if (!cJSON_IsObject(body)) return 1;

  const message_route* route = find_route(type);
  if (route == nullptr) return 0;
  if (type == 7 && !cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(body, "joystick_ctrl"))) {
    my_zlog_warn("joystick_ctrl invalid");
    return 0;
  }
  if (route->gated) {
    run_gated(*route, body);
    // Any live drive or pin command hands control back to the phone, also
    // one the gate refused.
    if (type == 3 || type == 4) set_self_control_index(0);
  } else {
    route->handler(body);
  }
  return 0;
}

void on_message(mosquitto* client, void* slot, const mosquitto_message* message) {
  if (slot == nullptr || message == nullptr || message->topic == nullptr) {
    my_zlog_error("on_message: 无效参数 (client_t, message 或 topic 为 NULL)");
    return;
  }
  // Acknowledge at once. A broker that keeps Nagle's algorithm on holds the
  // next command until this one is acknowledged, and once the agent has
  // published (a heartbeat) the kernel delays that acknowledgement by up to
  // 40 ms: a stall of a whole command period now and then.
  if (const int fd = mosquitto_socket(client); fd >= 0) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  if (message->payload == nullptr || message->payloadlen <= 0) return;
  const cjson_ptr root = json_parse(static_cast<const char*>(message->payload),
                                    static_cast<std::size_t>(message->payloadlen));
  if (root) device_message_receive(root.get());
}
