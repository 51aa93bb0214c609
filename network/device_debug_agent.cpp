// Stream debug: which streaming mode runs and which page the browser
// streams from.
#include <string>

#include "browser/browser_open.h"
#include "network/device_diag.h"
#include "network/wifi_config_agent.h"
#include "runtime/mylog.h"
#include "streaming/webrtcpush_run.h"

namespace {

// Returns null when the object cannot be allocated; callers test for that before adding fields.
cjson_ptr reply_of(const char* cmd) {
  cjson_ptr r(cJSON_CreateObject());
  if (r) cJSON_AddStringToObject(r.get(), "cmd", cmd);
  return r;
}

bool native_push() {
  return webrtcpush_should_use_mpp() != 0;
}

}  // namespace

void stream_debug_handle_mode_query(const sockaddr_in& to) {
  // The same test decides whether the two URL handlers below refuse, so "c_lang" here means both
  // will be rejected.
  const char* mode = native_push() ? "c_lang" : "webrtc";
  if (cjson_ptr r = reply_of("stream_mode_response")) {
    cJSON_AddStringToObject(r.get(), "mode", mode);
    wifi_config_agent_reply(to, r.get());
  }
  my_zlog_info("推流调试: stream_mode_query -> mode=%s", mode);
}

void stream_debug_handle_url_update(const sockaddr_in& to, const cJSON* request) {
  cjson_ptr r = reply_of("stream_url_result");
  // Without a reply object nothing is attempted, so the page is never switched without the
  // requester being told the outcome.
  if (!r) return;
  if (native_push()) {
    cJSON_AddBoolToObject(r.get(), "success", false);
    cJSON_AddStringToObject(r.get(), "message",
                            "当前为 C 语言推流，不支持切换网址，请修改设备配置");
    wifi_config_agent_reply(to, r.get());
    my_zlog_warn("推流调试: stream_url_update 拒绝（c_lang 模式）");
    return;
  }
  const cJSON* url = cJSON_GetObjectItemCaseSensitive(request, "url");
  // A null or non-object request ends here too, because the cJSON lookup then yields null and
  // cJSON_IsString(null) is false.
  if (!cJSON_IsString(url) || url->valuestring == nullptr || url->valuestring[0] == '\0') {
    cJSON_AddBoolToObject(r.get(), "success", false);
    cJSON_AddStringToObject(r.get(), "message", "缺少有效的 url 字段");
    wifi_config_agent_reply(to, r.get());
    return;
  }
  my_zlog_info("推流调试: 收到 stream_url_update url=%s", url->valuestring);
  // Receives the address the browser module reports as opened; the success reply carries this one,
  // not the requested text.
  char opened[512] = {0};
  if (browser_switch_stream_url(url->valuestring, opened, sizeof opened) != 0) {
    cJSON_AddBoolToObject(r.get(), "success", false);
    cJSON_AddStringToObject(r.get(), "message", "推流网址切换失败");
    wifi_config_agent_reply(to, r.get());
    my_zlog_warn("推流调试: 推流网址切换失败");
  } else {
    cJSON_AddBoolToObject(r.get(), "success", true);
    cJSON_AddStringToObject(r.get(), "message", "推流网址已切换");
    cJSON_AddStringToObject(r.get(), "url", opened);
    wifi_config_agent_reply(to, r.get());
    my_zlog_info("推流调试: 推流网址切换成功 -> %s", opened);
  }
  // Reached after every switch attempt, successful or not, and after the reply has gone out. The
  // two refusals above return earlier and leave the socket alone.
  wifi_config_agent_rebind_socket();
}

// Unlike the update handler, this one rebinds the socket on all paths, even after a refusal or
// when no reply could be built.
void stream_debug_handle_url_query(const sockaddr_in& to) {
  my_zlog_info("推流调试: 收到 stream_url_query");
  cjson_ptr r = reply_of("stream_url_response");
  if (r && native_push()) {
    cJSON_AddBoolToObject(r.get(), "success", false);
    cJSON_AddBoolToObject(r.get(), "running", false);
    cJSON_AddStringToObject(r.get(), "message", "当前为 C 语言推流，不支持查询推流网址");
    wifi_config_agent_reply(to, r.get());
    my_zlog_warn("推流调试: stream_url_query 拒绝（c_lang 模式）");
  } else if (r) {
    char url[512] = {0};
    int running = 0;
    browser_get_stream_url_info(url, sizeof url, &running);
    // Drops whatever address was filled in while the browser is not running, so the reply has
    // success true, running false and an empty url.
    if (running == 0) url[0] = '\0';
    cJSON_AddBoolToObject(r.get(), "success", true);
    cJSON_AddBoolToObject(r.get(), "running", running != 0);
    cJSON_AddStringToObject(r.get(), "url", url);
    cJSON_AddStringToObject(r.get(), "message", running != 0 ? "当前推流网址" : "浏览器未启动");
    wifi_config_agent_reply(to, r.get());
    my_zlog_info("推流调试: stream_url_query -> running=%d url=%s", running != 0 ? 1 : 0, url);
  }
  wifi_config_agent_rebind_socket();
}
