#include "identity/http_config_mqtt.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "platform/curl_handle.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "runtime/mylog.h"

namespace {

// The one record of the process. g_mqtt_cam_config_t points at it for good, so holders of that
// pointer see each later change.
mqtt_cam_config s_mqtt_cam_config;

constexpr std::size_t kVideoUrlMax = 511;
constexpr std::size_t kMqttHostMax = 255;
constexpr long kFetchTimeoutMs = 8000;
constexpr long kConnectTimeoutMs = 5000;

// Collects the response body; a body that cannot grow ends the transfer.
size_t writememorycallback(char* data, size_t size, size_t nmemb, void* userp) {
  const size_t n = size * nmemb;
  // An exception must not pass through libcurl's C code. Returning a count other than n is what
  // makes libcurl stop with a write error.
  try {
    static_cast<std::string*>(userp)->append(data, n);
  } catch (const std::bad_alloc&) {
    std::printf("not enough memory (realloc returned NULL)\n");
    return 0;
  }
  return n;
}

// Counts bytes, so a multi-byte character at the limit may be split. The text must not be null.
std::string cut(const char* text, std::size_t max) {
  std::string s = text;
  if (s.size() > max) s.resize(max);
  return s;
}

bool config_host_unset() {
  return settings_string("cloud", "config_host").empty();
}

// The request: HTTPS only, the peer verified (against cloud.ca_file when
// set), no redirects.
curl_ptr make_request(std::string& body, char* errbuf) {
  curl_ptr c = curl_https_handle();
  if (!c) return nullptr;
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, device_config_url().c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writememorycallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  return c;
}

std::string error_text(CURLcode rc, const char* errbuf) {
  // libcurl does not fill the buffer for every error; when it is still empty, the general text for
  // the code is used.
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

// The region code a document's data carries: "moreInfo.language", or "CN"
// when it has none (or an empty one).
std::string region_language_of(const cJSON* data) {
  const cJSON* more = cJSON_GetObjectItemCaseSensitive(data, "moreInfo");
  const cJSON* lang = cJSON_GetObjectItemCaseSensitive(more, "language");
  if (cJSON_IsString(lang) && lang->valuestring[0] != '\0') return lang->valuestring;
  return "CN";
}

void log_config() {
  std::string hosts;
  for (int i = 0; i < s_mqtt_cam_config.mqtt_count; ++i) {
    hosts += (i > 0 ? "," : "") + s_mqtt_cam_config.mqtt_hosts[i];
  }
  my_zlog_info("mqtt服务器(%d): %s", s_mqtt_cam_config.mqtt_count, hosts.c_str());
  my_zlog_info("视频地址: %s", s_mqtt_cam_config.video_url.c_str());
}

}  // namespace

mqtt_cam_config* const g_mqtt_cam_config_t = &s_mqtt_cam_config;
double g_shot_speed_value = 0.5;

std::string device_config_url() {
  std::string number = mqtt_topic_pure_number();
  // Without a ready libcurl the number stays unescaped, but make_request gives up on the same
  // condition before such an address is used.
  if (curl_ready()) {
    // The number travels as one query value whatever characters it holds.
    std::unique_ptr<char, decltype(&curl_free)> esc(
        curl_easy_escape(nullptr, number.c_str(), static_cast<int>(number.size())), curl_free);
    if (esc) number = esc.get();
  }
  return "https://" + settings_string("cloud", "config_host") +
         "/device/getConfig?deviceNo=" + number;
}

void device_config_write_defaults() {
  // Clears every slot so that no host from an earlier answer remains behind the single default.
  for (auto& h : s_mqtt_cam_config.mqtt_hosts) h.clear();
  s_mqtt_cam_config.mqtt_hosts[0] =
      cut(settings_string("mqtt", "default_host").c_str(), kMqttHostMax);
  s_mqtt_cam_config.mqtt_count = 1;
  std::string url = settings_string("cloud", "default_web_client");
  // "?dev=" is five characters long. The size test comes first because compare throws when its
  // start lies past the end, and an address that already ends this way is not given the suffix
  // twice.
  if (url.size() < 5 || url.compare(url.size() - 5, 5, "?dev=") != 0) url += "?dev=";
  s_mqtt_cam_config.video_url = cut(url.c_str(), kVideoUrlMax);
}

int parse_device_config(const std::string& text) {
  const char* end = nullptr;
  cjson_ptr root(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
  if (!root) {
    const std::string at = end != nullptr ? std::string(end).substr(0, 64) : std::string();
    // The service's text, escaped: a control character in it must not
    // reach the terminal or the journal.
    std::fprintf(stderr, "JSON 解析失败: %s\n", log_escape(at).c_str());
    return -1;
  }
  const cJSON* message = cJSON_GetObjectItemCaseSensitive(root.get(), "message");
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(root.get(), "code");
  if (cJSON_IsString(message) && cJSON_IsNumber(code) && code->valuedouble != 200) {
    my_zlog_error("code error");
    device_config_write_defaults();
    return -1;
  }
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
  if (cJSON_IsObject(data)) {
    const cJSON* mqtt = cJSON_GetObjectItemCaseSensitive(data, "mqtt");
    if (cJSON_IsArray(mqtt)) {
      int count = 0;
      const cJSON* item = nullptr;
      cJSON_ArrayForEach(item, mqtt) {
        if (count >= kMaxMqttHosts) break;
        if (!cJSON_IsString(item)) continue;
        s_mqtt_cam_config.mqtt_hosts[count++] = cut(item->valuestring, kMqttHostMax);
      }
      for (int i = count; i < kMaxMqttHosts; ++i) s_mqtt_cam_config.mqtt_hosts[i].clear();
      s_mqtt_cam_config.mqtt_count = count;
    }
    const cJSON* video = cJSON_GetObjectItemCaseSensitive(data, "videoUrlForDevice");
    if (cJSON_IsString(video)) s_mqtt_cam_config.video_url = cut(video->valuestring, kVideoUrlMax);
    s_mqtt_cam_config.region_language = region_language_of(data);
  }
  return 0;
}

// Set by the last attempt when the service did not answer within the time
// limits.
bool s_service_silent = false;
namespace {

// Set by the last attempt when the service answered with a body that is no
// configuration.
bool s_body_unusable = false;

// A document the agent can run on: an object that is either the service's
// error answer (which gives the defaults) or carries the "data" object.
bool document_usable(const cJSON* doc) {
  if (!cJSON_IsObject(doc)) return false;
  const cJSON* message = cJSON_GetObjectItemCaseSensitive(doc, "message");
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(doc, "code");
  if (cJSON_IsString(message) && cJSON_IsNumber(code) && code->valuedouble != 200) return true;
  return cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(doc, "data"));
}

}  // namespace

int deviceconfig_mqtt_video_init() {
  s_service_silent = false;
  s_body_unusable = false;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_ptr req = make_request(body, errbuf);
  if (!req) {
    std::fprintf(stderr, "Failed to initialize CURL\n");
    my_zlog_error("Failed to initialize CURL");
    device_config_write_defaults();
    return -1;
  }
  // Start-up must not hang on a service that accepts and never answers.
  curl_easy_setopt(
      req.get(), CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::clamp(settings_int("cloud", "connect_timeout_s"), 1LL, 3600LL)) *
          1000);
  curl_easy_setopt(
      req.get(), CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::clamp(settings_int("cloud", "request_timeout_s"), 1LL, 3600LL)) *
          1000);
  const CURLcode rc = curl_easy_perform(req.get());
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", error_text(rc, errbuf).c_str());
    my_zlog_error("curl_easy_perform() failed");
    device_config_write_defaults();
    // Out of time: the service took the connection and stayed silent, or
    // never completed it. Either way asking again would only wait as long.
    s_service_silent = rc == CURLE_OPERATION_TIMEDOUT;
    return -1;
  }
  // A body that is no configuration (a proxy's error page, an empty or cut
  // short body, a document without its data) counts as a failed fetch:
  // otherwise the agent would run with no broker at all.
  const cjson_ptr doc = json_parse(body);
  if (!doc) {
    std::fprintf(stderr, "JSON parse error: %s\n", log_escape(body.substr(0, 64)).c_str());
    my_zlog_error("JSON parse error");
    device_config_write_defaults();
    s_body_unusable = true;
    return -1;
  }
  if (!document_usable(doc.get())) {
    my_zlog_error("配置文档不完整");
    device_config_write_defaults();
    s_body_unusable = true;
    return -1;
  }
  parse_device_config(body);
  return 0;
}

int http_mqtt_video_init() {
  s_mqtt_cam_config.region_language.clear();
  if (config_host_unset()) {
    // Nothing to ask: the defaults, without a request to a host built from
    // the rest of the address.
    device_config_write_defaults();
    my_zlog_warn("cloud.config_host 未设置，使用默认配置");
    log_config();
    return -1;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (deviceconfig_mqtt_video_init() == 0) {
      my_zlog_info("http_mqtt_video_init success");
      log_config();
      return 0;
    }
    if (s_body_unusable && attempt == 2) {
      // Reachable, but never with a configuration: the agent runs on the
      // defaults, as for a service that answers with an error.
      my_zlog_warn("配置文档无效，使用默认配置");
      log_config();
      return 0;
    }
    if (s_service_silent) {
      // The agent runs on the defaults, as for a service that answers with
      // an error, instead of hanging at start-up or ending.
      my_zlog_warn("配置服务无应答，使用默认配置");
      log_config();
      return 0;
    }
  }
  my_zlog_error("http_mqtt_video_init failure");
  return -1;
}

int request_date() {
  my_zlog_info("HTTP Mode 2: 执行代码B");
  return 0;
}

// The response is appended to body, so the caller passes an empty string. The error pointer may be
// null, and the shared record is not touched.
int fetch_device_config_json(std::string& body, std::string* error) {
  if (config_host_unset()) {
    if (error != nullptr) *error = "cloud.config_host 未设置";
    return -1;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_ptr req = make_request(body, errbuf);
  if (!req) {
    if (error != nullptr) *error = "Failed to initialize CURL";
    return -1;
  }
  // The whole request gets 8 seconds, and the 5 seconds for connecting count towards them.
  curl_easy_setopt(req.get(), CURLOPT_TIMEOUT_MS, kFetchTimeoutMs);
  curl_easy_setopt(req.get(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // No option turns an HTTP error status into a failure, so 0 means only that a response arrived;
  // the caller has to check the code inside the body.
  const CURLcode rc = curl_easy_perform(req.get());
  if (rc != CURLE_OK) {
    if (error != nullptr) *error = error_text(rc, errbuf);
    return -1;
  }
  return 0;
}

int device_fetch_region_language(std::string& region) {
  std::string body;
  std::string error;
  if (fetch_device_config_json(body, &error) != 0) {
    my_zlog_warn("getConfig 请求失败: %s", error.c_str());
    return -1;
  }
  cjson_ptr root = json_parse(body);
  if (!root) {
    my_zlog_warn("getConfig JSON 解析失败");
    return -1;
  }
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(root.get(), "code");
  if (!cJSON_IsNumber(code) || code->valuedouble != 200) {
    my_zlog_warn("getConfig 返回码异常");
    return -1;
  }
  region = region_language_of(cJSON_GetObjectItemCaseSensitive(root.get(), "data"));
  return 0;
}
