// Stream debug: which streaming mode runs and which page the browser
// streams from.
#include <curl/curl.h>
#include <strings.h>
#include <cctype>

#include <memory>
#include <optional>
#include <string>

#include "browser/browser_open.h"
#include "identity/http_config_mqtt.h"
#include "network/device_diag.h"
#include "network/wifi_config_agent.h"
#include "platform/settings.h"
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

struct url_origin {
  std::string scheme;
  std::string host;
  std::string port;
};

struct curlu_deleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// Scheme, host and port (the scheme's default when none is written) of an
// http(s) address. Nothing for any other address, and for one that the
// browser could read differently from this parser: a backslash, white space,
// control characters or a user name in front of the host.
std::optional<url_origin> origin_of(const std::string& url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  std::unique_ptr<CURLU, curlu_deleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (url_part(u.get(), CURLUPART_USER) || url_part(u.get(), CURLUPART_PASSWORD)) {
    return std::nullopt;
  }
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  const auto host = url_part(u.get(), CURLUPART_HOST);
  const auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  if (strcasecmp(scheme->c_str(), "http") != 0 && strcasecmp(scheme->c_str(), "https") != 0) {
    return std::nullopt;
  }
  url_origin o{*scheme, *host, *port};
  for (std::string* s : {&o.scheme, &o.host}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return o;
}

// An address the LAN may point the browser at: the scheme, host and port of
// the stream page address in force (the cloud's, or the default), or a host
// of the setting network.stream_url_hosts ("host" for any port, or
// "host:port").
bool stream_url_permitted(const std::string& url) {
  const std::optional<url_origin> wanted = origin_of(url);
  if (!wanted) return false;
  const std::optional<url_origin> own = origin_of(g_mqtt_cam_config_t->video_url);
  if (own && own->scheme == wanted->scheme && own->host == wanted->host &&
      own->port == wanted->port) {
    return true;
  }
  const std::string hosts = settings_string("network", "stream_url_hosts");
  std::size_t start = 0;
  while (start <= hosts.size()) {
    std::size_t end = hosts.find(',', start);
    if (end == std::string::npos) end = hosts.size();
    std::string entry = hosts.substr(start, end - start);
    start = end + 1;
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) continue;
    // The entry read as an address of the wanted scheme gives its host and
    // port in the same normal form.
    const std::optional<url_origin> allowed = origin_of(wanted->scheme + "://" + entry + "/");
    if (!allowed || allowed->host != wanted->host) continue;
    const std::size_t bracket = entry.rfind(']');
    const std::size_t colon = entry.rfind(':');
    const bool port_given =
        colon != std::string::npos &&
        (bracket == std::string::npos ? entry.find(':') == colon : colon > bracket);
    if (!port_given || allowed->port == wanted->port) return true;
  }
  return false;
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
  if (!cJSON_IsString(url) || url->valuestring == nullptr || url->valuestring[0] == '\0') {
    cJSON_AddBoolToObject(r.get(), "success", false);
    cJSON_AddStringToObject(r.get(), "message", "缺少有效的 url 字段");
    wifi_config_agent_reply(to, r.get());
    return;
  }
  my_zlog_info("推流调试: 收到 stream_url_update url=%.512s", url->valuestring);
  char opened[512] = {0};
  // Anyone on the LAN can send this, and the page gets the camera and the
  // microphone: only the page's own site, or one the settings name.
  const bool permitted = stream_url_permitted(url->valuestring);
  if (!permitted) {
    my_zlog_warn("推流调试: stream_url_update 拒绝，网址不在允许范围: %.512s", url->valuestring);
  }
  if (!permitted || browser_switch_stream_url(url->valuestring, opened, sizeof opened) != 0) {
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
