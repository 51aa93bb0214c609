// QR-code WiFi provisioning at boot.
#include "network/wifi_autoconfig.h"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audioplay.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/curl_handle.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"

namespace {

constexpr long kCheckTimeoutMs = 3000;
constexpr long long kPromptEveryMs = 10000;
constexpr int kPassPauseMs = 500;
constexpr int kPhotoFailPauseMs = 10000;
constexpr int kDecoderFailPauseMs = 2000;
// A configuration document is a few hundred bytes; more than this is not
// one.
constexpr std::size_t kBodyMax = std::size_t{64} * 1024;
constexpr int kConnectTimeoutMs = 90000;

// libcurl calls this once per received chunk. Returning anything but n makes curl_easy_perform
// fail, so an oversized body reaches http_get's caller as -1, not as a cut document. With 65000
// bytes stored, a chunk of 1000 would make 66000, over the 65536 limit, and is refused.
std::size_t collect_body(char* data, std::size_t size, std::size_t nmemb, void* userp) {
  auto* body = static_cast<std::string*>(userp);
  const std::size_t n = size * nmemb;
  if (body->size() + n > kBodyMax) return 0;
  body->append(data, n);
  return n;
}

// One GET with the check's time limit. The HTTP status, or -1 when no answer
// came.
long http_get(const std::string& url, std::string* body) {
  curl_ptr h = curl_https_handle("https,http");
  if (!h) return -1;
  std::string sink;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kCheckTimeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, body != nullptr ? body : &sink);
  if (curl_easy_perform(h.get()) != CURLE_OK) return -1;
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Splits the setting at commas, trims spaces and drops empty pieces: "a, ,b" gives a and b. An
// empty setting gives an empty list, and has_internet_connection then goes straight to its HTTP
// checks.
std::vector<std::string> ping_targets() {
  std::vector<std::string> out;
  const std::string list = settings_string("network", "ping_targets");
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string t = list.substr(start, end - start);
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (!t.empty()) out.push_back(t);
    start = end + 1;
  }
  return out;
}

void ensure_tools() {
  std::string missing;
  auto add = [&](const char* package) {
    if (!missing.empty()) missing += ' ';
    missing += package;
  };
  if (!command_found("fswebcam")) {
    my_zlog_warn("未检测到 fswebcam，准备安装...");
    add("fswebcam");
  }
  if (!command_found("zbarimg")) {
    my_zlog_warn("未检测到 zbar-tools，准备安装...");
    add("zbar-tools");
  }
  if (!command_found("paplay") && !command_found("ffplay")) {
    my_zlog_warn("未检测到 paplay 或 ffplay，准备安装 pulseaudio-utils...");
    add("pulseaudio-utils");
  }
  if (missing.empty()) return;
  my_zlog_info("正在尝试自动安装依赖: %s (需要 sudo 权限)...", missing.c_str());
  // Fixed package names only: nothing from outside reaches this line.
  if (command_run_shell("sudo apt-get update && sudo apt-get install -y " + missing).status == 0) {
    my_zlog_info("依赖安装成功！");
  } else {
    my_zlog_error("依赖安装失败，自动配网功能可能无法正常使用。");
  }
}

void language_and_prompt_files() {
  std::string region;
  if (device_fetch_region_language(region) == 0) {
    apply_region_language_code(region.c_str());
  } else {
    my_zlog_warn("拉取区域语言失败，使用本地已保存语言: %s", audio_get_language().c_str());
  }
  download_audio_files();
}

// The lines of zbarimg's output that hold {"s":…,"p":…}.
struct qr_wifi {
  std::string ssid;
  std::string password;
};

// Judges each line by itself and keeps the order, so other QR codes in the same photo are passed
// over. A line such as {"s":"home","p":"12345678"} gives one entry.
std::vector<qr_wifi> wifi_codes(const std::string& output) {
  std::vector<qr_wifi> out;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    // An object cut here no longer parses and is skipped, so it cannot yield a shortened password.
    if (line.size() > 1023) line.resize(1023);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) continue;
    cjson_ptr j = json_parse(line);
    if (!j) continue;
    const cJSON* s = cJSON_GetObjectItemCaseSensitive(j.get(), "s");
    const cJSON* p = cJSON_GetObjectItemCaseSensitive(j.get(), "p");
    if (!cJSON_IsString(s) || !cJSON_IsString(p)) continue;
    out.push_back({s->valuestring, p->valuestring});
  }
  return out;
}

}  // namespace

// The first success ends the search, so only an offline board waits for every check. With two ping
// targets that is up to 2 x 5 s plus 3 x 3 s, 19 s in all.
int has_internet_connection() {
  for (const std::string& target : ping_targets()) {
    command_options opts;
    opts.capture = false;
    opts.timeout_ms = 5000;
    if (command_run({"ping", "-c", "1", "-W", "2", target}, opts).status == 0) return 1;
  }
  const std::string host = settings_string("network", "connectivity_host");
  if (!host.empty()) {
    // Only 204 counts. A login page that intercepts the request typically answers 200 or redirects
    // to a page that does, and must not pass for internet access.
    if (http_get("https://" + host + "/generate_204", nullptr) == 204) return 1;
    if (http_get("http://" + host + "/generate_204", nullptr) == 204) return 1;
  }
  std::string number = device_id_function() != nullptr ? device_id_function() : "";
  const std::size_t eol = number.find_first_of("\r\n");
  if (eol != std::string::npos) number.resize(eol);
  if (!number.empty() && !settings_string("cloud", "config_host").empty()) {
    std::string body;
    if (http_get(device_config_url(), &body) == 200) {
      cjson_ptr doc = json_parse(body);
      // Status 200 is not enough: the document must parse and hold a "data" member that is not
      // null.
      const cJSON* data = doc ? cJSON_GetObjectItemCaseSensitive(doc.get(), "data") : nullptr;
      if (data != nullptr && !cJSON_IsNull(data)) return 1;
    }
  }
  return 0;
}

int wifi_autoconfig_run(const wifi_autoconfig_hooks& hooks, int max_passes) {
  auto online = [&] { return hooks.online ? hooks.online() : has_internet_connection(); };
  auto play = [&](const char* name) {
    if (hooks.play) {
      hooks.play(name);
    } else {
      play_audio_file(name);
    }
  };
  // Waits on the agent's clock: tests step through the passes.
  auto sleep_ms = [](int ms) { clock_sleep_ms(ms); };
  auto now_ms = [] { return clock_mono_ms(); };
  auto after_online = [&] {
    if (hooks.after_online) {
      hooks.after_online();
    } else {
      language_and_prompt_files();
    }
  };
  const std::string capture = path_in_root(kWifiScanCapture);

  if (online()) {
    my_zlog_info("网络连接正常，正在确定区域语言并检查音频资源...");
    after_online();
    return 0;
  }
  my_zlog_warn("无法连接互联网，进入扫码配网模式 (拍照方案)。");
  my_zlog_warn("进入扫码循环，将每隔几秒提示一次...");
  bool prompted = false;
  long long last_prompt = 0;
  for (int pass = 0; max_passes == 0 || pass < max_passes; ++pass) {
    if (online()) {
      my_zlog_info("检测到网络已恢复，退出扫码模式。");
      after_online();
      play("connectionSuccessful.mp3");
      ::unlink(capture.c_str());
      return 0;
    }
    if ((!prompted || now_ms() - last_prompt >= kPromptEveryMs) && !online()) {
      play("toScanQRCode.mp3");
      prompted = true;
      last_prompt = now_ms();
    }
    command_options quiet;
    quiet.capture = false;
    quiet.timeout_ms = 30000;
    const command_result photo =
        command_run({"fswebcam", "-r", "1280x720", "--no-banner", "-S", "2", "-q", capture}, quiet);
    if (photo.status != 0) {
      my_zlog_error("摄像头拍照失败 (fswebcam 返回 %d)，请检查设备连接。", photo.status);
      play("noCameraDetected.mp3");
      sleep_ms(kPhotoFailPauseMs);
      continue;
    }
    command_options decode_opts;
    decode_opts.timeout_ms = 30000;
    const command_result decoded = command_run({"zbarimg", "--raw", "-q", capture}, decode_opts);
    if (decoded.status < 0) {
      my_zlog_error("无法执行 zbarimg！");
      sleep_ms(kDecoderFailPauseMs);
      continue;
    }
    for (const qr_wifi& code : wifi_codes(decoded.output)) {
      play("scanSuccessful.mp3");
      my_zlog_info("正在尝试连接 WiFi: %s ...", code.ssid.c_str());
      command_options join;
      join.timeout_ms = kConnectTimeoutMs;
      const command_result r = command_run(
          {"nmcli", "dev", "wifi", "connect", code.ssid, "password", code.password}, join);
      if (r.status == 0) {
        my_zlog_info("WiFi 连接成功！");
        after_online();
        play("connectionSuccessful.mp3");
        ::unlink(capture.c_str());
        return 0;
      }
      my_zlog_warn("WiFi 连接失败");
      play("connectionFailed.mp3");
    }
    sleep_ms(kPassPauseMs);
  }
  return -1;
}

// The language is set up before the first prompt can play, and the tools are checked before the
// loop that runs them. Empty hooks and a limit of 0 make the call block until the board is online.
void check_and_autoconfig_wifi() {
  audio_init_offline_language();
  ensure_tools();
  wifi_autoconfig_run({}, 0);
}
