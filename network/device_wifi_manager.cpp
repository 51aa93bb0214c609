// WiFi profile management through nmcli and NetworkManager's profile
// directory. The truth about saved networks is always re-read; nothing is
// cached apart from the current SSID.
//
// Names (SSIDs, connection names) come from the phone. They reach nmcli as
// single arguments, and they never become part of a file path: profile files
// are found by listing the directory and comparing names, so a name such as
// "../x" cannot reach a file outside it.
#include "network/device_wifi_manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity/device_identity.h"
#include "network/testing.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "platform/secret_file.h"
#include "platform/settings.h"
#include "runtime/message_routes.h"
#include "runtime/mylog.h"
#include "runtime/outbox.h"
#include "runtime/thread_pool.h"

namespace {

// Cap on each list of saved networks, both the two source lists and the merged one; entries past
// it are dropped, which is why wifi_connection_exists looks at nmcli's output a second time.
constexpr std::size_t kMaxEntries = 32;
constexpr std::size_t kMaxScan = 100;
// Counted in bytes, not characters: an SSID of 21 Chinese characters at three UTF-8 bytes each
// just fits, a 22nd makes it too long.
constexpr std::size_t kNameMax = 63;
constexpr int kPruneRounds = 32;
constexpr int kDeleteRepeats = 8;
constexpr const char* kWifiDevice = "wlan0";
constexpr const char* kScanError = "{\"error\": \"无法执行扫描命令\"}";
// nmcli itself can hang on a wedged NetworkManager; a connect legitimately
// takes up to about a minute.
constexpr int kNmcliTimeoutMs = 30000;
constexpr int kConnectTimeoutMs = 90000;

// Guards g_current_ssid only. It is taken for the copy in or out and never held while nmcli runs,
// so a slow scan does not block readers.
std::mutex g_current_ssid_mutex;
std::string g_current_ssid;

// Guards the lazy creation of the pool, so that two first callers cannot each start one.
std::mutex s_wifi_pool_mutex;
thread_pool* s_wifi_pool = nullptr;

struct saved_entry {
  std::string name;
  // A modification time in seconds, not a duration: the smaller value is the older network. 0
  // means that no time is known.
  long long age = 0;
};

struct profile_file {
  std::string file_name;
  std::string path;
  // Set by a type line in the file. Profiles without it, such as wired ones, are left out of the
  // saved list.
  bool wifi = false;
  std::string id;
  std::string psk;
  bool has_psk = false;
  long long mtime = 0;
};

std::string cut(const std::string& s, std::size_t n) {
  return s.size() > n ? s.substr(0, n) : s;
}

// Splits on newlines, drops a trailing CR and cuts each line to max_len bytes. Empty lines inside
// the text are kept, but a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text, std::size_t max_len) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(cut(line, max_len));
    start = end + 1;
  }
  return out;
}

// Takes the arguments by value so that the program name can be put in front. Each element stays
// one argument, so spaces in an SSID need no quoting.
command_result nmcli(std::vector<std::string> args, int timeout_ms = kNmcliTimeoutMs) {
  args.insert(args.begin(), "nmcli");
  command_options opts;
  opts.timeout_ms = timeout_ms;
  return command_run(args, opts);
}

// Both spellings occur: nmcli's TYPE column prints the long one, while keyfiles may use the short
// one.
bool is_wifi_type(const std::string& type) {
  return type == "802-11-wireless" || type == "wifi";
}

// read_profile appends the file name directly to this path, so it must end with a slash.
std::string profile_dir() {
  return path_in_root(kNmProfileDir);
}

// Reads a keyfile line by line without tracking sections. A file that cannot be opened still
// yields an entry, with its name and path but no id, type or password, so file_belongs can then
// match it by file name alone.
profile_file read_profile(const std::string& dir, const std::string& file_name) {
  profile_file p;
  p.file_name = file_name;
  p.path = dir + file_name;
  struct stat st {};
  if (::stat(p.path.c_str(), &st) == 0) p.mtime = static_cast<long long>(st.st_mtime);
  std::ifstream in(p.path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "type=wifi" || line == "type=802-11-wireless") p.wifi = true;
    // The match is at the start of the line, so "uuid=" and "ssid=" lines do not count as the id,
    // and the first non-empty id wins.
    if (line.rfind("id=", 0) == 0 && p.id.empty()) p.id = cut(line.substr(3), kNameMax);
    // "key-mgmt=wpa-psk" does not match, since no "=" follows its "psk". The first match is kept
    // even when its value is empty, which has_psk records.
    const std::size_t at = line.find("psk=");
    if (at != std::string::npos && !p.has_psk) {
      p.has_psk = true;
      p.psk = cut(line.substr(at + 4), kNameMax);
    }
  }
  return p;
}

// The profile files in directory order. `ok` is false when the directory
// cannot be opened.
std::vector<profile_file> list_profiles(bool* ok = nullptr) {
  std::vector<profile_file> out;
  const std::string dir = profile_dir();
  DIR* d = ::opendir(dir.c_str());
  if (ok != nullptr) *ok = d != nullptr;
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    // Some filesystems do not report an entry type and give DT_UNKNOWN; skipping those would hide
    // every profile there.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    const std::string name = e->d_name;
    if (name.find(".nmconnection") == std::string::npos) continue;
    out.push_back(read_profile(dir, name));
  }
  ::closedir(d);
  return out;
}

// Whether `p` is one of network `name`'s files: its id says so, or it has
// no id and its file name is the name's (the name followed by
// ".nmconnection", "-" or "."). A file of another network whose name only
// begins the same way ("home-office" for "home") is not.
bool file_belongs(const profile_file& p, const std::string& name) {
  // Without this check an empty name would match any file without an id whose name starts with "-"
  // or ".".
  if (name.empty()) return false;
  if (!p.id.empty()) return p.id == name;
  const std::string& f = p.file_name;
  if (f == name + ".nmconnection") return true;
  return f.size() > name.size() && f.compare(0, name.size(), name) == 0 &&
         (f[name.size()] == '-' || f[name.size()] == '.');
}

// The profile file named after the network, if it is that network's.
const profile_file* named_profile(const std::vector<profile_file>& files, const std::string& name) {
  for (const profile_file& p : files) {
    if (p.file_name == name + ".nmconnection" && (p.id.empty() || p.id == name)) return &p;
  }
  return nullptr;
}

// Finds the oldest known modification time among the network's files, or 0 if there is none. Times
// of 0 never replace a known one: 0, 500, 300 leads to 0, then 500, then 300.
long long age_from_disk(const std::vector<profile_file>& files, const std::string& name) {
  long long best = 0;
  for (const profile_file& p : files) {
    if (!file_belongs(p, name)) continue;
    if (best == 0 || (p.mtime != 0 && p.mtime < best)) best = p.mtime;
  }
  return best;
}

// Asks nmcli for the active network and stores the answer for current_ssid(). A failed call or no
// active network stores an empty string, so an earlier SSID does not linger after a disconnect.
std::string refresh_current_ssid() {
  std::string ssid;
  const command_result r = nmcli({"-t", "-f", "ACTIVE,SSID", "dev", "wifi"});
  if (r.status < 0) {
    my_zlog_error("%s", kScanError);
  } else {
    for (const std::string& line : lines_of(r.output, 255)) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Terse output has one line per access point, such as "yes:home" or "no:cafe"; the first
      // active line with a name ends the search.
      if (line.compare(0, colon, "yes") != 0) continue;
      const std::string value = line.substr(colon + 1);
      if (value.empty()) continue;
      ssid = cut(value, 127);
      break;
    }
  }
  std::lock_guard<std::mutex> lock(g_current_ssid_mutex);
  g_current_ssid = ssid;
  return ssid;
}

// Returns the value of the last refresh without running nmcli. Code that needs the present state
// must call refresh_current_ssid() first.
std::string current_ssid() {
  std::lock_guard<std::mutex> lock(g_current_ssid_mutex);
  return g_current_ssid;
}

struct nm_connection {
  std::string name;
  std::string device;
  std::string type;
};

// "nmcli -t -f <fields> connection show": name, optional middle field, type.
std::vector<nm_connection> nm_connections(bool with_device) {
  std::vector<nm_connection> out;
  const command_result r =
      nmcli({"-t", "-f", with_device ? "NAME,DEVICE,TYPE" : "NAME,TYPE", "connection", "show"});
  // An error gives the same empty list as a board without connections, so callers cannot tell the
  // two apart.
  if (r.status != 0) return out;
  for (const std::string& line : lines_of(r.output, 1023)) {
    if (line.empty()) continue;
    const std::size_t first = line.find(':');
    if (first == std::string::npos) continue;
    // The outer colons delimit the name and the type. In "home:wlan0:802-11-wireless" they stand
    // at 4 and 10, leaving "wlan0" between them. An inactive "home::802-11-wireless" gives an
    // empty device, and with only two fields both searches find the same colon.
    const std::size_t last = line.rfind(':');
    nm_connection c;
    c.name = cut(line.substr(0, first), kNameMax);
    c.type = cut(line.substr(last + 1), kNameMax);
    if (last > first) c.device = cut(line.substr(first + 1, last - first - 1), kNameMax);
    out.push_back(std::move(c));
  }
  return out;
}

// Merges the networks found in profile files with those nmcli reports, one entry per name. If the
// directory cannot be opened, the nmcli half still yields a list, with ages of 0.
std::vector<saved_entry> collect_saved_wifi_entries() {
  bool dir_ok = true;
  const std::vector<profile_file> files = list_profiles(&dir_ok);
  if (!dir_ok) my_zlog_error("无法打开NetworkManager配置目录");

  std::vector<saved_entry> from_files;
  for (const profile_file& p : files) {
    if (from_files.size() >= kMaxEntries) break;
    if (!p.wifi || p.id.empty()) continue;
    auto it = std::find_if(from_files.begin(), from_files.end(),
                           [&](const saved_entry& e) { return e.name == p.id; });
    if (it != from_files.end()) {
      // Several files may carry the same id; the network then counts as old as its oldest file.
      it->age = std::min(it->age, p.mtime);
    } else {
      from_files.push_back({p.id, p.mtime});
    }
  }

  std::vector<saved_entry> from_nmcli;
  for (const nm_connection& c : nm_connections(false)) {
    if (from_nmcli.size() >= kMaxEntries) break;
    if (!is_wifi_type(c.type) || c.name.empty()) continue;
    const bool held = std::any_of(from_nmcli.begin(), from_nmcli.end(),
                                  [&](const saved_entry& e) { return e.name == c.name; });
    if (!held) from_nmcli.push_back({c.name, age_from_disk(files, c.name)});
  }

  std::vector<saved_entry> list;
  // Adds an entry or, for a name already held, only lowers its age to an older known one. The age
  // update comes before the size check, so a full list still takes better ages for the names it
  // has.
  auto merge = [&](const saved_entry& e) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const saved_entry& x) { return x.name == e.name; });
    if (it != list.end()) {
      if (e.age != 0 && (it->age == 0 || e.age < it->age)) it->age = e.age;
      return;
    }
    if (list.size() >= kMaxEntries) return;
    saved_entry n = e;
    if (n.age == 0) n.age = age_from_disk(files, n.name);
    list.push_back(std::move(n));
  };
  // Files go first, so when the cap is reached it is names known only to nmcli that are left out.
  for (const saved_entry& e : from_files) merge(e);
  for (const saved_entry& e : from_nmcli) merge(e);
  return list;
}

bool list_has(const std::vector<saved_entry>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const saved_entry& e) { return e.name == name; });
}

// Searches nmcli's connections again after the merged list, because that list is capped and may
// lack a name that nmcli knows.
bool wifi_connection_exists(const std::string& name) {
  if (list_has(collect_saved_wifi_entries(), name)) return true;
  for (const nm_connection& c : nm_connections(false)) {
    if (c.name == name && is_wifi_type(c.type)) return true;
  }
  return false;
}

// What decides whether a connection is in use, read once so that a whole
// list can be judged without running nmcli per entry.
struct in_use_view {
  std::string general;  // GENERAL.CONNECTION of the WiFi device, or empty
  std::string current;  // the current SSID
  std::vector<nm_connection> connections;

  // The device's active connection and the current SSID decide first. Otherwise the first WiFi
  // connection of that name does, and it is in use when nmcli shows a device for it. A name found
  // nowhere is not in use.
  bool in_use(const std::string& name) const {
    if (name.empty()) return false;
    if (!general.empty() && general == name) return true;
    if (name == current) return true;
    for (const nm_connection& c : connections) {
      if (c.name == name && is_wifi_type(c.type)) return !c.device.empty();
    }
    return false;
  }
};

// Runs nmcli twice but takes the SSID from the stored value, so callers refresh that first;
// otherwise a network joined since the last refresh could be judged by an old SSID.
in_use_view read_in_use_view() {
  in_use_view v;
  const command_result r = nmcli({"-t", "-f", "GENERAL.CONNECTION", "dev", "show", kWifiDevice});
  if (r.status >= 0) {
    for (const std::string& line : lines_of(r.output, 1023)) {
      static const std::string kKey = "GENERAL.CONNECTION:";
      if (line.rfind(kKey, 0) != 0) continue;
      const std::string value = line.substr(kKey.size());
      // nmcli prints "--" for an empty value, which must not be taken for a connection name.
      if (value.empty() || value == "--") continue;
      v.general = value;
      break;
    }
  }
  v.current = current_ssid();
  v.connections = nm_connections(true);
  return v;
}

bool wifi_profile_is_in_use(const std::string& name) {
  return !name.empty() && read_in_use_view().in_use(name);
}

// Returns 0 once at least one file is gone, and -1 when none was removed, whether no file matched
// or unlink failed.
int remove_wifi_profile_files(const std::string& name) {
  if (name.empty()) return -1;
  int removed = 0;
  const std::vector<profile_file> files = list_profiles();
  // The file named after the network first, then every other file of it.
  if (const profile_file* p = named_profile(files, name)) {
    if (::unlink(p->path.c_str()) == 0) ++removed;
  }
  for (const profile_file& p : files) {
    // The loop above has dealt with this file: it was either unlinked already or carries another
    // network's id and must stay.
    if (p.file_name == name + ".nmconnection") continue;
    if (file_belongs(p, name) && ::unlink(p.path.c_str()) == 0) ++removed;
  }
  return removed > 0 ? 0 : -1;
}

// Repeats the delete because several connections can share a name, and stops when nmcli reports a
// failure. Only the first result is returned, since a later failure is the normal end: success,
// success, failure still gives 0.
int delete_nmcli_connection_by_name(const std::string& name) {
  if (name.empty()) return -1;
  int first = -1;
  for (int i = 0; i < kDeleteRepeats; ++i) {
    const command_result r = nmcli({"connection", "delete", name});
    if (i == 0) first = r.status == 0 ? 0 : -1;
    if (r.status != 0) break;
  }
  return first;
}

// Makes room for one more network by deleting the oldest unused ones. The default network is
// neither counted nor deleted. Returns 0 when there is room, and -1 when every candidate is in
// use, a deletion fails or the rounds run out.
int enforce_saved_wifi_limit() {
  for (int round = 0; round < kPruneRounds; ++round) {
    // Each round reads everything again, so the count reflects what the last deletion really
    // removed instead of assuming one entry less.
    refresh_current_ssid();
    const std::vector<saved_entry> list = collect_saved_wifi_entries();
    const int count = static_cast<int>(std::count_if(
        list.begin(), list.end(), [](const saved_entry& e) { return e.name != kDefaultWifiSsid; }));
    // Strictly below the limit, because the caller is about to add a network. With a limit of 5, a
    // count of 5 prunes one and the next round returns at 4.
    if (count < kSavedWifiLimit) return 0;

    const in_use_view view = read_in_use_view();
    const saved_entry* oldest = nullptr;
    for (const saved_entry& e : list) {
      if (e.name == kDefaultWifiSsid || view.in_use(e.name)) continue;
      // Entries of equal age keep the earlier one in the list. An age of 0 compares as older than
      // any real time.
      if (oldest == nullptr || e.age < oldest->age) oldest = &e;
    }
    if (oldest == nullptr) {
      my_zlog_error("非默认WiFi已满%d个，且无未在用的配置可删(当前非默认%d个)", kSavedWifiLimit,
                    count);
      return -1;
    }
    const std::string name = oldest->name;
    // Asks nmcli again just before deleting, as the connection may have come up since the view was
    // read. If so, the next round chooses afresh.
    if (wifi_profile_is_in_use(name)) {
      my_zlog_warn("WiFi %s 正在使用，跳过删除", name.c_str());
      my_zlog_warn("最旧WiFi %s 正在使用，尝试删除下一旧配置", name.c_str());
      continue;
    }
    const int file_rc = remove_wifi_profile_files(name);
    const int nm_rc = delete_nmcli_connection_by_name(name);
    if (file_rc == 0 || nm_rc == 0) {
      my_zlog_info("非默认WiFi已满%d个，删除最旧未使用配置: %s", kSavedWifiLimit, name.c_str());
      continue;
    }
    my_zlog_error("删除WiFi失败(文件rc=%d, nmcli rc=%d): %s", file_rc, -1, name.c_str());
    my_zlog_error("删除最旧未使用WiFi失败: %s (rc=%d)", name.c_str(), -1);
    return -1;
  }
  my_zlog_error("非默认WiFi自动清理超过最大轮次");
  return -1;
}

bool has_forbidden_char(const std::string& s) {
  return s.find_first_of("\"`$|;\\") != std::string::npos;
}

// The password stored in the network's own profile file, or empty.
std::string stored_password(const std::string& name) {
  const std::vector<profile_file> files = list_profiles();
  const profile_file* p = named_profile(files, name);
  return p != nullptr ? p->psk : std::string();
}

std::string default_wifi_password() {
  return settings_string("network", "default_wifi_password");
}

// Creates the profile if it does not exist yet, then sets its key. A network already saved skips
// the first step and simply has its password replaced.
int save_wifi_via_nmcli(const std::string& ssid, const std::string& password) {
  if (!wifi_connection_exists(ssid)) {
    const command_result r = nmcli({"connection", "add", "type", "wifi", "con-name", ssid, "ifname",
                                    kWifiDevice, "ssid", ssid});
    if (r.status != 0) {
      my_zlog_error("nmcli add 失败: %s (ret=%d)", ssid.c_str(), r.status);
      return -1;
    }
  }
  // Addresses the profile by name, so it must follow the add. Autoconnect is switched off, so
  // NetworkManager does not join the network by itself.
  const command_result r = nmcli({"connection", "modify", ssid, "connection.autoconnect", "no",
                                  "wifi-sec.key-mgmt", "wpa-psk", "wifi-sec.psk", password});
  if (r.status != 0) {
    my_zlog_error("nmcli modify 失败: %s (ret=%d)", ssid.c_str(), r.status);
    return -1;
  }
  for (const profile_file& p : list_profiles()) {
    // The files hold the key in plain text, and NetworkManager ignores keyfiles that other users
    // can access, hence owner-only mode.
    if (p.file_name == ssid + ".nmconnection" || p.id == ssid) ::chmod(p.path.c_str(), 0600);
  }
  return 0;
}

// Wraps the body in an envelope with its message type and publishes it as indented JSON. Takes
// ownership of the body: release() hands it to the root object, which frees both.
void publish_formatted(cjson_ptr body, int type) {
  cjson_ptr root(cJSON_CreateObject());
  cJSON_AddItemToObject(root.get(), "body", body.release());
  cJSON* head = cJSON_AddObjectToObject(root.get(), "head");
  cJSON_AddNumberToObject(head, "message_type", type);
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(root.get()), cJSON_free);
  if (text) outbox_publish_to_all(mqtt_topic_pure_number(), text.get(), 0);
}

// Status values sent to the phone: 0 saved, 2 save failed, 1 deleted, 3 refused because it is the
// default network, 4 any other delete failure.
void reply_wifi_status(int status) {
  cjson_ptr body(cJSON_CreateObject());
  cJSON_AddNumberToObject(body.get(), "wifi_status", status);
  const std::string text = mqtt_envelope_print(std::move(body), 3010);
  if (!text.empty()) outbox_publish_to_all(mqtt_topic_pure_number(), text.c_str(), 0);
}

// Carries a request from the message handler to the pool. It owns copies of the strings, since the
// JSON they came from need not outlive the handler.
struct wifi_request {
  std::string ssid;
  std::string password;
};

thread_pool* wifi_pool() {
  std::lock_guard<std::mutex> lock(s_wifi_pool_mutex);
  if (s_wifi_pool == nullptr) s_wifi_pool = thread_pool_init(1, 1, "wifi");
  return s_wifi_pool;
}

// Owns the request from the call on: it is deleted here on failure, and by the worker's unique_ptr
// on success. Callers must not touch it afterwards.
int submit_wifi_task(thread_task_fn fn, wifi_request* req, const char* label) {
  thread_pool* pool = wifi_pool();
  if (pool == nullptr) {
    my_zlog_error("%s: wifi thread pool init failed", label);
    delete req;
    return -1;
  }
  if (thread_pool_add_task(pool, fn, req) != 0) {
    my_zlog_error("%s: thread_pool_add_task failed", label);
    delete req;
    return -1;
  }
  return 0;
}

void wifi_save_worker(void* arg) {
  std::unique_ptr<wifi_request> req(static_cast<wifi_request*>(arg));
  const int rc = orange_pi_save_wifi(req->ssid.c_str(), req->password.c_str());
  reply_wifi_status(rc == 0 ? 0 : 2);
}

void wifi_delete_worker(void* arg) {
  std::unique_ptr<wifi_request> req(static_cast<wifi_request*>(arg));
  const int rc = device_wifi_delete_saved_profile(req->ssid.c_str());
  if (rc == 0) {
    my_zlog_info("删除成功");
    reply_wifi_status(1);
  } else if (rc == -2) {
    reply_wifi_status(3);
  } else {
    // A network in use (-3) ends up here as well, so the phone sees the same status as for a
    // failed deletion.
    my_zlog_info("删除失败");
    reply_wifi_status(4);
  }
}

// Returns null for a missing or non-string member. The pointer belongs to the JSON object and is
// valid only as long as that is.
const char* string_member(const cJSON* body, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(body, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

}  // namespace

std::string get_current_wifi() {
  return refresh_current_ssid();
}

int validate_wifi_credentials(const char* ssid, const char* password) {
  // Must come before the std::string copies below, which may not be built from a null pointer.
  if (ssid == nullptr || password == nullptr || *ssid == '\0' || *password == '\0') {
    my_zlog_error("SSID或密码为空");
    return -1;
  }
  const std::string s = ssid;
  const std::string p = password;
  if (s.size() > kNameMax) {
    my_zlog_error("SSID过长");
    return -1;
  }
  if (p.size() > kNameMax) {
    my_zlog_error("WiFi密码过长");
    return -1;
  }
  if (has_forbidden_char(s) || has_forbidden_char(p)) {
    my_zlog_error("WiFi凭据含非法字符");
    return -1;
  }
  return 0;
}

// Builds the list from one in-use view instead of asking nmcli per entry. The refresh comes first
// because the view takes the current SSID from the stored value.
cjson_ptr app_wifi_list_query() {
  cjson_ptr array(cJSON_CreateArray());
  if (!array) return array;
  refresh_current_ssid();
  const std::vector<saved_entry> entries = collect_saved_wifi_entries();
  const in_use_view view = read_in_use_view();
  for (const saved_entry& e : entries) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "ssid", e.name.c_str());
    // The stored passwords stay on the board: anyone on the LAN can ask for
    // this list, so it says which networks are saved, not their keys.
    cJSON_AddStringToObject(item, "password", "");
    cJSON_AddBoolToObject(item, "active", view.in_use(e.name));
    cJSON_AddBoolToObject(item, "protected", e.name == kDefaultWifiSsid);
    cJSON_AddItemToArray(array.get(), item);
  }
  return array;
}

int app_wifi_check_saved(const char* ssid) {
  if (ssid == nullptr || *ssid == '\0') return -1;
  return list_has(collect_saved_wifi_entries(), ssid) ? 0 : -1;
}

namespace {
int connect_wifi(const char* ssid, const char* password, bool saved);
}  // namespace

int app_wifi_switch(const char* ssid) {
  if (ssid == nullptr || *ssid == '\0') return -1;
  const std::string name = ssid;
  if (!list_has(collect_saved_wifi_entries(), name)) return -1;
  std::string password = stored_password(name);
  if (password.empty() && name == kDefaultWifiSsid) password = default_wifi_password();
  if (connect_wifi(ssid, password.empty() ? nullptr : password.c_str(), true) != 0) {
    my_zlog_error("app_wifi_switch: WiFi 已保存但连接失败 SSID=%s", ssid);
    return -2;
  }
  return 0;
}

int app_wifi_delete(const char* ssid) {
  if (ssid == nullptr || *ssid == '\0') return -1;
  const int rc = device_wifi_delete_saved_profile(ssid);
  if (rc == 0) return 0;
  // Only the refusal for the default network keeps its own code; in use (-3) and failed (-1) both
  // become -1.
  return rc == -2 ? -2 : -1;
}

int orange_pi_save_wifi(const char* ssid, const char* password) {
  if (validate_wifi_credentials(ssid, password) != 0) return -1;
  const std::string s = ssid;
  // Room is made only for a network that will add a profile. The default network does not count
  // towards the limit, and updating a saved one does not raise the count. If no room can be made,
  // nothing is saved.
  if (s != kDefaultWifiSsid && !wifi_connection_exists(s) && enforce_saved_wifi_limit() != 0) {
    return -1;
  }
  if (save_wifi_via_nmcli(s, password) != 0) {
    my_zlog_error("[ERROR] 保存配置失败: %s", ssid);
    return -1;
  }
  my_zlog_info("[SUCCESS] 已保存WiFi配置: %s", ssid);
  return 0;
}

namespace {

// Algorithm of orange_pi_connect_wifi. A network that is `saved` is brought
// up by its connection with the password in a passwd-file (0600, removed
// after the call), so the password is on no command line; a new network
// can only be joined with "device wifi connect", which takes the password
// as an argument and nowhere else.
int connect_wifi(const char* ssid, const char* password, bool saved) {
  if (ssid == nullptr || *ssid == '\0') return -1;
  const std::string s = ssid;
  const bool with_password = password != nullptr && *password != '\0';
  if (with_password) {
    if (validate_wifi_credentials(ssid, password) != 0) return -1;
  } else if (s.size() >= 64 || has_forbidden_char(s)) {
    my_zlog_error("SSID无效");
    return -1;
  }
  if (s != kDefaultWifiSsid && !wifi_connection_exists(s) && enforce_saved_wifi_limit() != 0) {
    return -1;
  }
  std::optional<secret_file> key_file;
  std::vector<std::string> args = {"device", "wifi", "connect", s};
  if (with_password && saved) {
    key_file.emplace(std::string("802-11-wireless-security.psk:") + password + "\n");
    if (key_file->path().empty()) {
      my_zlog_error("nmcli connect 失败: %s (ret=%d)", ssid, -1);
      return -1;
    }
    args = {"connection", "up", s, "passwd-file", key_file->path()};
  } else if (with_password) {
    args.emplace_back("password");
    args.emplace_back(password);
  }
  const command_result r = nmcli(args, kConnectTimeoutMs);
  if (r.status == 0) {
    my_zlog_info("[SUCCESS] 已连接WiFi: %s", ssid);
    return 0;
  }
  my_zlog_error("nmcli connect 失败: %s (ret=%d)", ssid, r.status);
  return -1;
}

}  // namespace

int orange_pi_connect_wifi(const char* ssid, const char* password) {
  return connect_wifi(ssid, password, false);
}

// Returns 0 when deleted, -1 on bad input or failure, -2 for the default network and -3 for a
// network in use.
int device_wifi_delete_saved_profile(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  const std::string n = name;
  if (n == kDefaultWifiSsid) {
    my_zlog_warn("默认WiFi %s 不允许删除", name);
    return -2;
  }
  // The in-use check reads the stored SSID, so without this a network joined a moment ago could be
  // missed.
  refresh_current_ssid();
  if (wifi_profile_is_in_use(n)) {
    my_zlog_warn("WiFi %s 正在使用，跳过删除", name);
    return -3;
  }
  const int file_rc = remove_wifi_profile_files(n);
  const int nm_rc = delete_nmcli_connection_by_name(n);
  // One success is enough, because a network may exist only as a file or only in nmcli; it fails
  // only if neither route removed anything.
  if (file_rc != 0 && nm_rc != 0) {
    my_zlog_error("删除WiFi失败(文件rc=%d, nmcli rc=%d): %s", file_rc, nm_rc, name);
    return -1;
  }
  return 0;
}

// Publishes nearby networks, strongest first. "home:40", "cafe:70", "home:62" becomes cafe 70,
// home 62. If the scan command cannot be run, nothing is published.
void scan_wifi_json(const cJSON*) {
  const std::string current = refresh_current_ssid();
  const command_result r = nmcli({"-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"});
  if (r.status < 0) {
    my_zlog_error("%s", kScanError);
    return;
  }
  struct scan_entry {
    std::string ssid;
    int signal = 0;
  };
  std::vector<scan_entry> seen;
  for (const std::string& line : lines_of(r.output, 99)) {
    const std::size_t colon = line.find(':');
    // Skips lines without a name, as hidden networks give, and lines without a signal value.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= line.size()) continue;
    const std::string ssid = cut(line.substr(0, colon), 127);
    const int signal = static_cast<int>(std::strtol(line.c_str() + colon + 1, nullptr, 10));
    auto it =
        std::find_if(seen.begin(), seen.end(), [&](const scan_entry& e) { return e.ssid == ssid; });
    if (it != seen.end()) {
      // Several access points can share an SSID; the strongest one counts. When the list is full,
      // known names are still updated and only new ones are dropped.
      it->signal = std::max(it->signal, signal);
    } else if (seen.size() < kMaxScan) {
      seen.push_back({ssid, signal});
    }
  }
  // A stable sort keeps networks of equal strength in nmcli's order.
  std::stable_sort(seen.begin(), seen.end(),
                   [](const scan_entry& a, const scan_entry& b) { return a.signal > b.signal; });

  cjson_ptr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "current_connected", current.c_str());
  cJSON* list = cJSON_AddArrayToObject(body.get(), "available_wifi");
  for (const scan_entry& e : seen) {
    if (e.signal < 50) continue;
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "ssid", e.ssid.c_str());
    cJSON_AddNumberToObject(item, "strength", e.signal);
    cJSON_AddItemToArray(list, item);
  }
  publish_formatted(std::move(body), 3003);
}

void device_send_saved_wifi(const cJSON*) {
  const std::string current = refresh_current_ssid();
  cjson_ptr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "current_connected", current.c_str());
  cJSON* list = cJSON_AddArrayToObject(body.get(), "available_wifi");
  for (const saved_entry& e : collect_saved_wifi_entries()) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "ssid", e.name.c_str());
    cJSON_AddItemToArray(list, item);
  }
  publish_formatted(std::move(body), 3012);
}

// Hands the save to the pool, because pruning and nmcli can take many seconds. A request without
// both strings gets no reply; any other gets one status, from the worker or, if it could not be
// queued, from here.
void device_wifi_rec_sava(const cJSON* body) {
  const char* ssid = string_member(body, "wifi_ssid");
  const char* password = string_member(body, "wifi_password");
  if (ssid == nullptr || password == nullptr) return;
  auto* req = new (std::nothrow) wifi_request{cut(ssid, kNameMax), cut(password, kNameMax)};
  if (req == nullptr || submit_wifi_task(wifi_save_worker, req, "save wifi") != 0) {
    reply_wifi_status(2);
  }
}

void device_wifi_rec_delete(const cJSON* body) {
  const char* ssid = string_member(body, "wifi_ssid");
  if (ssid == nullptr) return;
  auto* req = new (std::nothrow) wifi_request{cut(ssid, kNameMax), {}};
  if (req == nullptr || submit_wifi_task(wifi_delete_worker, req, "delete wifi") != 0) {
    reply_wifi_status(4);
  }
}

// Scan (2003) and saved list (2007) run nmcli inside the handler and answer with 3003 and 3012.
// Save (2008) and delete (2009) go through the pool and answer with 3010.
void network_routes_register() {
  message_route_register({2003, false, scan_wifi_json, nullptr, nullptr});
  message_route_register({2007, false, device_send_saved_wifi, nullptr, nullptr});
  message_route_register({2008, false, device_wifi_rec_sava, nullptr, nullptr});
  message_route_register({2009, false, device_wifi_rec_delete, nullptr, nullptr});
}

// Queues a marker task after the work already submitted and blocks until it has run. It goes
// through wifi_pool(), so a call before any request creates the pool.
void wifi_task_pool_drain() {
  thread_pool* pool = wifi_pool();
  if (pool == nullptr) return;
  // Lives on this function's stack, which works because the function does not return until the
  // task has set done.
  struct marker {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } m;
  auto fn = [](void* arg) {
    auto* mk = static_cast<marker*>(arg);
    std::lock_guard<std::mutex> lock(mk->mu);
    mk->done = true;
    // Notifies while still holding the lock, so the waiter cannot return and destroy the condition
    // variable during the call.
    mk->cv.notify_all();
  };
  if (thread_pool_add_task(pool, fn, &m) != 0) return;
  std::unique_lock<std::mutex> lock(m.mu);
  // The predicate covers a marker that ran before the wait began, as well as spurious wakeups.
  m.cv.wait(lock, [&] { return m.done; });
}
