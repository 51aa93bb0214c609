#include "maintenance/go_deploy.h"

#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "maintenance/https_fetch.h"
#include "maintenance/testing.h"
#include "platform/command_runner.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"

namespace {

constexpr std::size_t kWebrtcModeMax = 31;

// Written by start-up row 12, read by the stream thread.
std::mutex s_webrtc_mode_mutex;
std::string g_webrtc_mode = "web";

void set_webrtc_mode(std::string mode) {
  if (mode.size() > kWebrtcModeMax) mode.resize(kWebrtcModeMax);
  std::lock_guard<std::mutex> lock(s_webrtc_mode_mutex);
  g_webrtc_mode = std::move(mode);
}

// The directory is shared with the sibling program (which runs as the board
// user and keeps its own files there), but only its owner may replace what
// the agent installed: sticky, like /tmp.
constexpr mode_t kDirMode = 01777;
// Run as the board user: readable and executable by all, writable by none
// but the agent.
constexpr mode_t kProgramMode = 0755;

struct evp_md_ctx_deleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct file_closer {
  // Only for files read: closing them loses nothing.
  void operator()(std::FILE* f) const { static_cast<void>(std::fclose(f)); }
};

const char* text_of(const cJSON* obj, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool file_present(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// "sudo apt-get update && sudo apt-get install -y <package>": the status of
// the first step that failed, 0 when both ran clean.
int apt_install(const char* package) {
  command_options quiet;
  quiet.capture = false;
  const int update = command_run({"sudo", "apt-get", "update"}, quiet).status;
  if (update != 0) return update;
  return command_run({"sudo", "apt-get", "install", "-y", package}, quiet).status;
}

// `what` is how the missing tool is announced ("pip3", "7z").
void ensure_tool(const char* what, const char* package) {
  if (command_found(what)) return;
  my_zlog_info("%s not found. Installing %s...", what, package);
  const int rc = apt_install(package);
  if (rc != 0) {
    my_zlog_error("Failed to install %s, return code: %d", package, rc);
  } else {
    my_zlog_info("%s installation completed successfully.", package);
  }
}

// Downloads into a side file, checks it against the published digest and
// only then puts it in place. Any failure leaves neither the side file nor
// the outdated target behind.
bool download_verified(const std::string& url, const std::string& target,
                       const std::string& digest) {
  const std::string part = target + ".part";
  bool ok = download_file(url, part) == 0;
  if (ok) {
    std::string got;
    ok = calculate_file_hash(part, got) == 0 && strcasecmp(got.c_str(), digest.c_str()) == 0;
    if (!ok) my_zlog_error("Downloaded file does not match its digest: %s", got.c_str());
  }
  if (ok) ok = std::rename(part.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(part.c_str());
    ::unlink(target.c_str());
  }
  return ok;
}

// What the local file needs: nothing, or a fresh copy.
enum class local_state { current, unchecked, needs_download };

// `prefix` names the file in the mismatch line ("" or "7z ").
local_state check_local(const std::string& path, const char* digest, const char* missing_msg,
                        const char* no_digest_msg, const char* hash_fail_msg, const char* prefix) {
  if (!file_present(path)) {
    my_zlog_info("%s", missing_msg);
    return local_state::needs_download;
  }
  if (digest == nullptr) {
    my_zlog_warn("%s", no_digest_msg);
    return local_state::unchecked;
  }
  std::string local;
  if (calculate_file_hash(path, local) != 0) {
    my_zlog_error("%s", hash_fail_msg);
    return local_state::needs_download;
  }
  if (strcasecmp(local.c_str(), digest) == 0) return local_state::current;
  my_zlog_info("%sHash mismatch. Local: %s, Cloud: %s. Re-downloading...", prefix, local.c_str(),
               digest);
  return local_state::needs_download;
}

void deploy_program(const std::string& dir, const cJSON* more, const char* url) {
  const std::string program = dir + "/vidora";
  const char* digest = text_of(more, "goHash");
  const local_state state =
      check_local(program, digest, "vidora file not found, downloading...",
                  "goHash is missing, skipping hash check", "Failed to calculate local hash", "");
  if (state != local_state::needs_download) {
    ::chmod(program.c_str(), kProgramMode);
    return;
  }
  my_zlog_info("Downloading from: %s", url);
  // A program the agent starts is never taken without a digest to check it
  // against.
  if (digest == nullptr) {
    my_zlog_error("goHash is missing, download refused");
    my_zlog_error("Download failed.");
    return;
  }
  if (download_verified(url, program, digest)) {
    my_zlog_info("Download success.");
    ::chmod(program.c_str(), kProgramMode);
  } else {
    my_zlog_error("Download failed.");
  }
}

void deploy_archive(const std::string& dir, const cJSON* more) {
  const char* url = text_of(more, "pythonUrl");
  if (url == nullptr || *url == '\0') return;
  const std::string archive = dir + "/video_proxy.7z";
  const char* digest = text_of(more, "pythonHash");
  const local_state state =
      check_local(archive, digest, "video_proxy.7z not found, need download.",
                  "goHash missing for 7z check", "Failed to calculate 7z local hash", "7z ");
  if (state != local_state::needs_download) return;
  my_zlog_info("Downloading 7z from: %s", url);
  // The archive holds code the sibling program runs: not without a digest.
  if (digest == nullptr) {
    my_zlog_error("pythonHash is missing, download refused");
    my_zlog_error("Download 7z failed.");
    return;
  }
  if (!download_verified(url, archive, digest)) {
    my_zlog_error("Download 7z failed.");
    return;
  }
  my_zlog_info("Download 7z success. Preparing to extract...");
  ensure_tool("7z", "p7zip-full");
  // The password goes to 7-Zip's password prompt on standard input, never
  // on the command line, where every local user could read it; it is never
  // logged.
  command_options quiet;
  quiet.capture = false;
  quiet.input = settings_string("maintenance", "archive_password") + "\n";
  const int rc = command_run({"7z", "x", archive, "-o" + dir, "-y"}, quiet).status;
  if (rc != 0) {
    my_zlog_error("Extraction failed with code: %d", rc);
  } else {
    my_zlog_info("Extraction success.");
  }
}

}  // namespace

std::string go_deploy_webrtc_mode() {
  std::lock_guard<std::mutex> lock(s_webrtc_mode_mutex);
  return g_webrtc_mode;
}

void go_deploy_reset() {
  set_webrtc_mode("web");
}

int calculate_file_hash(const std::string& path, std::string& out) {
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) return -1;
  std::unique_ptr<EVP_MD_CTX, evp_md_ctx_deleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return -1;
  unsigned char block[4096];
  for (;;) {
    const std::size_t n = std::fread(block, 1, sizeof block, file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), block, n) != 1) return -1;
    if (n < sizeof block) break;
  }
  if (std::ferror(file.get()) != 0) return -1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return -1;
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return 0;
}

int download_file(const std::string& url, const std::string& path) {
  const https_fetch_result r = https_download(url, path, false);
  if (r.rc == -2) {
    my_zlog_error("Failed to open file for writing: %s", path.c_str());
    return -1;
  }
  if (r.rc != 0) {
    my_zlog_error("Download failed: %s", r.error.c_str());
    return -1;
  }
  return 0;
}

int go_deploy_check_and_update() {
  const std::string dir = path_in_root(kVidoraDir);
  if (path_make_dirs(dir) != 0) my_zlog_error("Failed to create directory: %s", dir.c_str());
  ::chmod(dir.c_str(), kDirMode);

  if (std::string(mqtt_topic_pure_number()).empty()) {
    my_zlog_error("deviceNo is empty");
    return -1;
  }
  if (settings_string("cloud", "config_host").empty()) {
    my_zlog_warn("cloud.config_host is empty: the configuration service is not asked");
    return -1;
  }
  std::string body;
  const https_fetch_result got = https_get(device_config_url(), body);
  if (got.rc == -3) {
    my_zlog_error("Failed to init curl");
    return -1;
  }
  if (got.rc != 0) {
    my_zlog_error("curl_easy_perform() failed: %s", got.error.c_str());
    return -1;
  }
  const cjson_ptr root = json_parse(body);
  if (!root) {
    my_zlog_error("JSON Parse Error");
    return -1;
  }
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
  if (!cJSON_IsObject(data)) return -1;
  const cJSON* more = cJSON_GetObjectItemCaseSensitive(data, "moreInfo");
  if (!cJSON_IsObject(more)) {
    my_zlog_warn("moreInfo is null");
    return -1;
  }
  const char* mode = text_of(more, "webrtcMode");
  if (mode == nullptr) return -1;
  set_webrtc_mode(mode);
  if (std::string(mode) != "go") return 0;

  ensure_tool("pip3", "python3-pip");

  const char* url = text_of(more, "goUrl");
  if (url == nullptr) {
    my_zlog_error("goUrl is missing");
    return -1;
  }
  deploy_program(dir, more, url);
  deploy_archive(dir, more);
  return 0;
}
