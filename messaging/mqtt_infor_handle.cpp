#include "messaging/mqtt_infor_handle.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "control/devcontrol_common.h"
#include "messaging/mqtt_verify.h"
#include "platform/command_runner.h"
#include "runtime/message_routes.h"
#include "runtime/mylog.h"

std::atomic<int> s_message_type{0};

namespace {

void message_2011_reboot(const cJSON*) {
  if (command_run({"sudo", "reboot"}).status == 0) my_zlog_info("重启成功");
}

void reset_watchdog() {
  devcontrol_exit_count_set(0);
}

// Runs a motion or camera command's handler when verification allows it.
// With verification on, only an accepted command counts as a sign of life,
// and it counts before its handler runs, so the safety stop cannot park
// what it has just set.
void run_gated(const message_route& route, const cJSON* body, bool verified_mode) {
  message_gate_note(verified_mode);
  if (verified_mode) {
    receive_jwt(body);
    if (g_verify_index != 0) {
      my_zlog_warn_input("验证不通过");
      return;
    }
    reset_watchdog();
    route.handler(body);
    return;
  }
  route.handler(body);
  my_zlog_warn_repeat("不使用验证");
}

}  // namespace

void messaging_routes_register() {
  message_route_register({2006, false, [](const cJSON* body) { message2006_verify(body); }});
  message_route_register({2011, false, message_2011_reboot});
  message_route_register({2016, false, [](const cJSON* body) { mqtt_verify_data_clear(body); }});
  message_dispatcher_install(device_message_receive);
}

int device_message_receive(const cJSON* root) {
  const cJSON* head = cJSON_GetObjectItemCaseSensitive(root, "head");
  if (!cJSON_IsObject(head)) return 3;
  const cJSON* type_item = cJSON_GetObjectItemCaseSensitive(head, "message_type");
  if (!cJSON_IsNumber(type_item)) return 3;
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(root, "body");
  const int type = type_item->valueint;
  s_message_type = type;
  const std::optional<message_route> route = message_route_find(type);

  // A message is a sign of life from the phone, except a motion or camera
  // command the gate refuses: a refused phone must not keep the vehicle
  // moving on an earlier accepted command.
  const bool verified_mode = VERIFIED_MODE;
  const bool gated = route && route->gated && cJSON_IsObject(body);
  if (!gated || !verified_mode) reset_watchdog();

  if (type == 2013) return message2013_recverigy_open(body) != 0 ? 1 : 0;
  if (!cJSON_IsObject(body)) return 1;
  if (!route) return 0;
  if (route->precheck != nullptr && !route->precheck(body)) return 0;
  if (route->gated) {
    run_gated(*route, body, verified_mode);
    if (route->after_gate != nullptr) route->after_gate(body);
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
