// The local configuration agent of the real binary: real UDP and TCP sockets
// on loopback, the nmcli stand-in's NetworkManager state, real log files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/json.h"
#include "runtime/mylog.h"
#include "tests/support/browser_support.h"
#include "tests/support/test_support.h"

namespace {

using rctest::agent_env;
using rctest::agent_process;

// The trailing slash is needed: an id and ".nmconnection" are appended by plain string
// concatenation, so "Home" ends up as .../system-connections/Home.nmconnection.
constexpr const char* kProfiles = "/etc/NetworkManager/system-connections/";
// start() writes this into the settings, the log_fetch requests send it, and one test searches the
// log for it. The wrong password "s3cr3t!x" in the log test is this value plus one character, so
// change both together.
constexpr const char* kLogPassword = "s3cr3t!";

// One UDP socket on loopback talking to the agent.
class udp_client {
 public:
  // `from`: the loopback address it sends from (127.0.0.2 stands for
  // another host on the LAN).
  explicit udp_client(int port, const char* from = "127.0.0.1") : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    // Sent from the wrong address, a host check would pass untested.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "bind to " << from << ": " << std::strerror(errno);
    }
  }
  ~udp_client() { ::close(fd_); }
  udp_client(const udp_client&) = delete;
  udp_client& operator=(const udp_client&) = delete;

  // Fire and forget: the result of sendto is ignored, so a lost request shows up only as a missing
  // answer. An empty text still goes out, as a datagram of length zero.
  void send(const std::string& text) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within `timeout_ms`.
  std::optional<std::string> receive(int timeout_ms = 60000) const {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on a time-out and -1 on an error; both become nullopt. A time-out of 0 turns
    // the call into a check for what has already arrived, which the flood test uses.
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    // Larger than the biggest IPv4 UDP payload (65507 bytes), so an answer is not cut off.
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    // An empty datagram yields an empty string, which stays distinct from nullopt for no datagram.
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Sends `text` and parses the answer.
  cjson_ptr ask(const std::string& text, int timeout_ms = 60000) const {
    // Nothing ties an answer to its request: the next queued datagram is taken. An answer left
    // unread by an earlier step would therefore be returned here, and the tests use this to notice
    // unexpected extra answers. The result is null both for silence and for text that does not
    // parse.
    send(text);
    const auto r = receive(timeout_ms);
    return r ? json_parse(*r) : cjson_ptr();
  }

 private:
  int port_;
  int fd_ = -1;
};

// Keeps the order of the members in the document, so comparing the result checks order as well as
// names. The argument has to be a JSON object, because array elements carry no name; null gives an
// empty vector.
std::vector<std::string> members_of(const cJSON* object) {
  std::vector<std::string> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, object) out.emplace_back(item->string);
  return out;
}

std::string str(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsString(v) ? v->valuestring : "<none>";
}

// Three results: 1 for true, 0 for false, -1 when the member is missing or not a boolean.
// Comparing with 0 therefore also proves that the member exists.
int boolean(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsBool(v) ? (cJSON_IsTrue(v) ? 1 : 0) : -1;
}

// Reads the resident set in KiB from /proc. substr(6) drops "VmRSS:", and stol skips the blanks
// and stops before the unit. The result is -1 when the process is gone or the line is absent.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The agent with NetworkManager's state in its root, started and listening.
struct local_agent {
  agent_env env;
  // Declared after env so that it is destroyed first: the process object goes before the
  // environment whose files and ports it uses. It stays empty until start(), which lets a test lay
  // out files beforehand.
  std::optional<agent_process> agent;

  local_agent() {
    rctest::write_file(env.tools.answer_dir + "/nmcli.root", env.root.path() + "\n");
    std::filesystem::create_directories(env.root / kProfiles);
  }
  void profile(const std::string& id, const std::string& psk = "") const {
    std::string text = "[connection]\nid=" + id + "\ntype=wifi\n\n[wifi]\nssid=" + id + "\n";
    if (!psk.empty()) text += "\n[wifi-security]\nkey-mgmt=wpa-psk\npsk=" + psk + "\n";
    rctest::write_file(env.root / kProfiles + id + ".nmconnection", text);
  }
  void nm_state(const std::string& file, const std::string& text) const {
    rctest::write_file(env.tools.answer_dir + "/" + file, text);
  }
  bool has_profile(const std::string& id) const {
    return rctest::file_exists(env.root / kProfiles + id + ".nmconnection");
  }
  void start(const std::map<std::string, std::map<std::string, std::string>>& extra = {},
             std::optional<std::map<std::string, std::string>> vars = std::nullopt) {
    auto settings = extra;
    settings["network"]["log_password"] = kLogPassword;
    settings["network"]["default_wifi_password"] = "tovak-pw";
    env.write_settings(settings);
    agent.emplace(env.settings, vars ? *vars : env.env());
    ASSERT_TRUE(env.wait_log("等待 App 连接...", 60000)) << agent->stderr_text();
  }
  std::string log_dir() const { return env.root / kLogDirectory; }
};

TEST(LocalAgent, DiscoverConfigAndSavedNetworks) {
  local_agent a;
  a.profile("tovak");
  a.profile("Home", "home-secret");
  a.profile("Broken", "broken-secret");
  // Cafe and OpenNet are in range but have no profile yet. Cafe gains one through the save request
  // below; OpenNet must not turn up in the saved list.
  a.nm_state("nmcli.scan", "Home:70\ntovak:60\nBroken:50\nCafe:80\nOpenNet:40\n");
  // Broken has a profile and is in range, yet activating it fails. That gives the switch test a
  // request that is accepted first and goes wrong afterwards.
  a.nm_state("nmcli.fail", "Broken\n");
  a.start();
  udp_client phone(a.env.udp_port);

  cjson_ptr r = phone.ask(R"({"cmd":"discover"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(members_of(r.get()), (std::vector<std::string>{"cmd", "deviceId", "name"}));
  EXPECT_EQ(str(r.get(), "cmd"), "discover_response");
  // The expected texts below fit this number: 0101 after "RC" is the type code, and the last four
  // digits, 0001, appear in the name and in the short code RC0001.
  EXPECT_EQ(str(r.get(), "deviceId"), "RC010100000001");
  EXPECT_EQ(str(r.get(), "name"), "大车RC-0001");
  EXPECT_TRUE(a.env.log_has("  类型:     大车 (编码 0101)"));
  EXPECT_TRUE(a.env.log_has("  短码:     RC0001"));

  // Save: acknowledgement, then the result.
  r = phone.ask(R"({"cmd":"config","ssid":"Cafe","password":"cafe-pw","action":"save"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(members_of(r.get()),
            (std::vector<std::string>{"cmd", "accepted", "action", "message"}));
  EXPECT_EQ(str(r.get(), "cmd"), "config_ack");
  EXPECT_EQ(boolean(r.get(), "accepted"), 1);
  EXPECT_EQ(str(r.get(), "action"), "save");
  EXPECT_EQ(str(r.get(), "message"), "已收到配置，即将保存");
  // The second datagram for the same request, so it is received without sending. On a time-out the
  // empty string does not parse, and the assertion below reports it.
  r = json_parse(phone.receive().value_or(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(members_of(r.get()), (std::vector<std::string>{"cmd", "success", "message"}));
  EXPECT_EQ(str(r.get(), "cmd"), "config_result");
  EXPECT_EQ(boolean(r.get(), "success"), 1);
  EXPECT_EQ(str(r.get(), "message"), "WiFi 配置已保存");
  EXPECT_TRUE(a.has_profile("Cafe"));

  // Save with an empty password fails after the acknowledgement.
  r = phone.ask(R"({"cmd":"config","ssid":"Other","password":"","action":"save"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(str(r.get(), "cmd"), "config_ack");
  r = json_parse(phone.receive().value_or(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(boolean(r.get(), "success"), 0);
  EXPECT_EQ(str(r.get(), "message"), "WiFi 保存失败");

  // Connect (no action, and an unknown action): acknowledgement only; the
  // next answer is the one to the next request.
  struct connect_case {
    const char* request;
    const char* action;
    const char* message;
  };
  // The unknown action "add" is echoed unchanged and gets the message of a save, but like a
  // connect it is followed by no config_result.
  const connect_case connects[] = {
      {R"({"cmd":"config","ssid":"Cafe","password":"cafe-pw"})", "connect",
       "已收到配置，即将切换 WiFi"},
      {R"({"cmd":"config","ssid":"Cafe","password":"cafe-pw","action":"add"})", "add",
       "已收到配置，即将保存"},
  };
  for (const auto& c : connects) {
    SCOPED_TRACE(c.request);
    r = phone.ask(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(str(r.get(), "action"), c.action);
    EXPECT_EQ(str(r.get(), "message"), c.message);
    // Had a config_result been sent for the connect, it would be next in the queue and the cmd
    // check below would see it instead of discover_response.
    r = phone.ask(R"({"cmd":"discover"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(str(r.get(), "cmd"), "discover_response");
  }
  // The discover that followed the last connect has been answered, so the connect has run by now
  // and the active network can be read without waiting.
  EXPECT_EQ(rctest::read_file(a.env.tools.answer_dir + "/nmcli.active").value_or(""), "Cafe");
  EXPECT_TRUE(a.env.log_has("WiFi配置助手: connect 已执行 success=1 (不回 config_result)"));

  // Missing SSID.
  for (const char* bad :
       {R"({"cmd":"config"})", R"({"cmd":"config","ssid":""})", R"({"cmd":"config","ssid":7})"}) {
    // A missing, an empty and a numeric ssid are treated alike. The error comes at once as a
    // config_result, with no config_ack before it.
    r = phone.ask(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(str(r.get(), "cmd"), "config_result");
    EXPECT_EQ(str(r.get(), "message"), "缺少有效的 ssid 字段");
  }

  // The saved list: flags, and no keys.
  r = phone.ask(R"({"cmd":"wifi_list_query"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(members_of(r.get()), (std::vector<std::string>{"cmd", "list"}));
  // Borrowed from r: assigning the next answer to r frees this tree, so list and item must not be
  // used after that.
  const cJSON* list = cJSON_GetObjectItem(r.get(), "list");
  std::vector<std::string> names;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    names.push_back(str(item, "ssid"));
    // Cafe is active because of the connect requests above; changing those changes this
    // expectation.
    EXPECT_EQ(boolean(item, "active"), str(item, "ssid") == "Cafe" ? 1 : 0);
    EXPECT_EQ(boolean(item, "protected"), str(item, "ssid") == "tovak" ? 1 : 0);
    EXPECT_EQ(str(item, "password"), "");
  }
  // The order of the list is left open, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Broken", "Cafe", "Home", "tovak"}));

  // Switch: answered before the switch, even when it then fails.
  struct switch_case {
    const char* request;
    int success;
    const char* message;
  };
  // Broken expects success 1 because the answer only says that a saved profile was found; its
  // failure is visible in the log alone. Nowhere has no profile and is refused in the answer
  // itself.
  const switch_case switches[] = {
      {R"({"cmd":"wifi_switch","ssid":"Home"})", 1, "WiFi 切换成功，正在连接 Home"},
      {R"({"cmd":"wifi_switch","ssid":"Broken"})", 1, "WiFi 切换成功，正在连接 Broken"},
      {R"({"cmd":"wifi_switch","ssid":"Nowhere"})", 0, "未找到已保存的 WiFi：Nowhere"},
      {R"({"cmd":"wifi_switch"})", 0, "缺少有效的 ssid 字段"},
  };
  for (const auto& c : switches) {
    SCOPED_TRACE(c.request);
    r = phone.ask(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(str(r.get(), "cmd"), "wifi_switch_result");
    EXPECT_EQ(boolean(r.get(), "success"), c.success);
    EXPECT_EQ(str(r.get(), "message"), c.message);
  }
  phone.ask(R"({"cmd":"discover"})");  // the switches have run
  EXPECT_TRUE(a.env.log_has("WiFi配置助手: wifi_switch 实际切换失败 SSID=Broken rc=-2"));
  // Home was switched to first. The failed switch to Broken and the two refused requests have to
  // leave it active, and the delete cases below rely on that.
  EXPECT_EQ(rctest::read_file(a.env.tools.answer_dir + "/nmcli.active").value_or(""), "Home");

  // The order matters. Home is refused because it is in use, and Cafe can go because the switch to
  // Home released it. The second request for Cafe then finds nothing, with the same message as for
  // a network in use.
  const switch_case deletes[] = {
      {R"({"cmd":"wifi_delete","ssid":"tovak"})", 0, "受保护的 WiFi 不可删除：tovak"},
      {R"({"cmd":"wifi_delete","ssid":"Home"})", 0, "未找到或正在使用的 WiFi：Home"},
      {R"({"cmd":"wifi_delete","ssid":"Cafe"})", 1, "已删除 WiFi：Cafe"},
      {R"({"cmd":"wifi_delete","ssid":"Cafe"})", 0, "未找到或正在使用的 WiFi：Cafe"},
      {R"({"cmd":"wifi_delete","ssid":""})", 0, "缺少有效的 ssid 字段"},
  };
  for (const auto& c : deletes) {
    SCOPED_TRACE(c.request);
    r = phone.ask(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(str(r.get(), "cmd"), "wifi_delete_result");
    EXPECT_EQ(boolean(r.get(), "success"), c.success);
    EXPECT_EQ(str(r.get(), "message"), c.message);
  }
  // The disk is checked as well as the answers: refused deletes must leave the profile file, and
  // the accepted one must remove it.
  EXPECT_TRUE(a.has_profile("tovak"));
  EXPECT_TRUE(a.has_profile("Home"));
  EXPECT_FALSE(a.has_profile("Cafe"));
  // No secret in the log.
  for (const char* secret : {"cafe-pw", "home-secret", "tovak-pw", kLogPassword}) {
    EXPECT_FALSE(a.env.log_has(secret)) << secret;
  }
}

// Its own suite: the diagnostics say whether a browser runs on the machine,
// so it takes turns with the tests that start browsers (tests/CMakeLists.txt).
TEST(LocalAgentDiagnostics, DevicesBrowserAndStreamDebug) {
  local_agent a;
  // Codec nodes only count as no camera; a node that cannot be opened is
  // skipped.
  rctest::write_file(a.env.root / "/dev/video-dec0", "");
  rctest::write_file(a.env.root / "/dev/video1enc0", "");
  // The link target does not exist, so the name shows up in the directory while opening it fails.
  std::filesystem::create_symlink(a.env.root / "/nowhere", a.env.root / "/dev/video3");
  // An ordinary file is enough to be reported as a camera here: it can be opened and its name has
  // no codec part.
  rctest::write_file(a.env.root / "/dev/video7", "");
  // Card 0 is listed first, yet the microphone expected below is card 2, so the on-board rk809 has
  // to be passed over for capture. For playback, the same rk809 card is accepted as the speaker.
  a.env.tools.answer("arecord",
                     "**** List of CAPTURE Hardware Devices ****\n"
                     "card 0: rockchiprk809 [rockchip-rk809], device 0: dailink rk809-hifi-0\n"
                     "card 2: Device [USB Audio Device], device 0: USB Audio [USB Audio]\n");
  a.env.tools.answer("aplay",
                     "**** List of PLAYBACK Hardware Devices ****\n"
                     "card 0: rockchiprk809 [rockchip-rk809], device 0: dailink rk809-hifi-0\n");
  a.start();
  udp_client phone(a.env.udp_port);

  cjson_ptr r = phone.ask(R"({"cmd":"device_check"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(str(r.get(), "cmd"), "device_check_response");
  const std::vector<std::string> first = {"cmd", "camera", "mic", "speaker", "browser"};
  auto members = members_of(r.get());
  // Guards begin() + 5 below. Further members may follow the first five, so only the start of the
  // list is compared.
  ASSERT_GE(members.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(members.begin(), members.begin() + 5), first);
  const cJSON* cam = cJSON_GetObjectItem(r.get(), "camera");
  EXPECT_EQ(members_of(cam), (std::vector<std::string>{"detected", "name", "message"}));
  EXPECT_EQ(boolean(cam, "detected"), 1);
  EXPECT_EQ(str(cam, "name"), "USB Camera");
  EXPECT_EQ(str(cam, "message"), "/dev/video7");
  const cJSON* mic = cJSON_GetObjectItem(r.get(), "mic");
  EXPECT_EQ(boolean(mic, "detected"), 1);
  EXPECT_EQ(str(mic, "name"), "USB Audio");
  EXPECT_EQ(str(mic, "message"),
            "card 2: Device [USB Audio Device], device 0: USB Audio [USB Audio]");
  const cJSON* spk = cJSON_GetObjectItem(r.get(), "speaker");
  EXPECT_EQ(boolean(spk, "detected"), 1);
  EXPECT_EQ(str(spk, "name"), "Audio Device");
  EXPECT_EQ(str(spk, "message").rfind("card 0: rockchiprk809", 0), 0u);
  const cJSON* brw = cJSON_GetObjectItem(r.get(), "browser");
  // Whether a browser runs depends on the machine, so the test just requires a boolean.
  EXPECT_NE(boolean(brw, "detected"), -1);

  // Without a camera node, and with only an rk809 capture card: no
  // microphone.
  std::filesystem::remove(a.env.root / "/dev/video7");
  a.env.tools.answer("arecord",
                     "card 0: rockchiprk809 [rockchip-rk809], device 0: dailink rk809-hifi-0\n");
  r = phone.ask(R"({"cmd":"device_check"})");
  ASSERT_TRUE(r);
  // Fetched again because assigning r freed the document that cam and mic pointed into.
  cam = cJSON_GetObjectItem(r.get(), "camera");
  EXPECT_EQ(boolean(cam, "detected"), 0);
  EXPECT_EQ(str(cam, "name"), "未检测到");
  EXPECT_EQ(str(cam, "message"), "无可用 /dev/video* 设备");
  mic = cJSON_GetObjectItem(r.get(), "mic");
  EXPECT_EQ(boolean(mic, "detected"), 0);
  EXPECT_EQ(str(mic, "message"), "无 USB Audio 设备");

  r = phone.ask(R"({"cmd":"stream_mode_query"})");
  ASSERT_TRUE(r);
  // Comparing the printed text pins the members, their order and their values in one step.
  EXPECT_EQ(json_print(r.get()), R"({"cmd":"stream_mode_response","mode":"webrtc"})");

  r = phone.ask(R"({"cmd":"stream_url_update"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json_print(r.get()),
            R"({"cmd":"stream_url_result","success":false,"message":"缺少有效的 url 字段"})");

  r = phone.ask(R"({"cmd":"stream_url_query"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(members_of(r.get()),
            (std::vector<std::string>{"cmd", "success", "running", "url", "message"}));
  EXPECT_EQ(boolean(r.get(), "success"), 1);
  // A browser may be running on the machine, so the empty url and its message are checked only
  // when the answer says that none is.
  if (boolean(r.get(), "running") == 0) {
    EXPECT_EQ(str(r.get(), "url"), "");
    EXPECT_EQ(str(r.get(), "message"), "浏览器未启动");
  }

  for (const char* op : {"refresh", "reopen"}) {
    SCOPED_TRACE(op);
    // The raw string ends right after "browser_", so op completes the command: "refresh" gives
    // {"cmd":"browser_refresh"}.
    r = phone.ask(std::string(R"({"cmd":"browser_)") + op + "\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(str(r.get(), "cmd"), std::string("browser_") + op + "_result");
    EXPECT_EQ(members_of(r.get()), (std::vector<std::string>{"cmd", "success", "message"}));
    if (boolean(r.get(), "success") == 0) {
      EXPECT_EQ(str(r.get(), "message"), std::string(op) == "refresh"
                                             ? "刷新失败，浏览器未运行"
                                             : "重开失败，浏览器未运行或无 URL");
    }
  }
  // The agent still answers after the rebinds of the stream commands.
  r = phone.ask(R"({"cmd":"discover"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(a.env.log_has("WiFi配置助手: UDP " + std::to_string(a.env.udp_port) + " 已重新绑定"));
}

TEST(LocalAgent, BadInputAndFloodsLeaveItAnswering) {
  local_agent a;
  a.start();
  udp_client phone(a.env.udp_port);
  ASSERT_TRUE(phone.ask(R"({"cmd":"discover"})"));
  // Taken after one answered request, so that start-up and first-use allocations do not count as
  // growth.
  const long rss_before = rss_kib(a.agent->pid());

  // None of these gets an answer: the first answer is the discover's.
  const std::string big(65000, '{');
  std::string big_json = R"({"cmd":"discover","pad":")" + std::string(64000, 'x') + "\"}";
  // The rest covers text that is not JSON, an empty datagram, a cmd that is missing, null or a
  // number, an array in place of an object, and a command the agent does not know.
  const std::vector<std::string> silent = {"not json",
                                           "",
                                           big,
                                           big_json,
                                           R"({"cmd":5})",
                                           R"({"nocmd":"discover"})",
                                           R"(["discover"])",
                                           R"({"cmd":"format_disk"})",
                                           R"({"cmd":null})",
                                           "\x01\x02\xff"};
  for (int round = 0; round < 3; ++round) {
    for (const auto& d : silent) phone.send(d);
    cjson_ptr r = phone.ask(R"({"cmd":"discover"})");
    ASSERT_TRUE(r) << "round " << round;
    EXPECT_EQ(str(r.get(), "cmd"), "discover_response");
  }
  EXPECT_TRUE(a.env.log_has("WiFi配置助手: JSON 解析失败"));

  // A flood of discovers from many source ports.
  for (int wave = 0; wave < 5; ++wave) {
    // udp_client can be neither copied nor moved, hence the pointers. The whole wave is open at
    // once, which gives 100 different source ports, and it is closed before the next wave opens
    // its own.
    std::vector<std::unique_ptr<udp_client>> many;
    for (int i = 0; i < 100; ++i) many.push_back(std::make_unique<udp_client>(a.env.udp_port));
    for (auto& c : many) c->send(R"({"cmd":"discover"})");
    // Requests are served in arrival order: once this one is answered, every
    // flood request that reached the agent has been.
    ASSERT_TRUE(phone.ask(R"({"cmd":"discover"})")) << "wave " << wave;
    int answered = 0;
    // A time-out of 0 just counts answers already delivered. UDP may drop datagrams under load, so
    // the check asks for more than none rather than for all 100.
    for (auto& c : many) answered += c->receive(0).has_value() ? 1 : 0;
    EXPECT_GT(answered, 0);
  }
  cjson_ptr r = phone.ask(R"({"cmd":"discover"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(a.agent->running());
  const long rss_after = rss_kib(a.agent->pid());
  // The limit is 4096 KiB, that is 4 MiB of growth over all rounds and waves. The constant skips
  // the check in builds where the resident set says nothing useful.
  if (rctest::kResidentSetMeaningful) {
    EXPECT_LT(rss_after - rss_before, 4096) << rss_before << " -> " << rss_after;
  }
}

// Reads exactly `n` bytes (false when the connection ends first).
bool read_exact(int fd, std::string& out, std::size_t n) {
  out.clear();
  char buf[4096];
  while (out.size() < n) {
    // Asks for no more than is still missing, so bytes of a following reply stay in the socket.
    // With n = 0 the loop is skipped and the result is true with an empty string.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// A connection to the log port from loopback address `from`, or -1 when it
// is not made within 5 s.
int tcp_connect(int port, const char* from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ADD_FAILURE() << "bind to " << from << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    ::close(fd);
    return -1;
  }
  // Blocking again, with a limit on every read: a test never hangs on the
  // agent.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the peer closes `fd` within `timeout_ms` without sending
// anything.
bool closed_unserved(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Asks for one file; its announced size and content.
bool fetch(int fd, const std::string& name, std::uint64_t& size, std::string& content) {
  const std::string req = name + "\n";
  // MSG_NOSIGNAL turns a connection closed by the agent into a failed send; without it SIGPIPE
  // would end the test program.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
  std::string head;
  if (!read_exact(fd, head, 8)) return false;
  size = 0;
  // The size comes as eight bytes, highest first. Final bytes 3 and 232 after six zeros give 3 *
  // 256 + 232 = 1000. unsigned char matters: a signed 232 would be negative and set the upper
  // bits.
  for (unsigned char c : head) size = (size << 8) | c;
  return read_exact(fd, content, size);
}

// Finds out by trying to bind. SO_REUSEADDR lets the bind succeed while old connections are in
// TIME_WAIT, but not while a socket still listens. Binding to all addresses also catches a
// listener on just one of them.
bool port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(LocalAgent, LogFetchPasswordListingAndTransfer) {
  local_agent a;
  const std::string dir = a.log_dir();
  rctest::write_file(dir + "/log_old.log", std::string(1000, 'a'));
  rctest::write_file(dir + "/log_second.log", "second\n");
  rctest::write_file(dir + "/notes.txt", "not a log");
  // Listed newest first by whole seconds: both old files are dated well
  // before the agent's own log so the order cannot tie.
  const timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ::utimensat(AT_FDCWD, (dir + "/log_old.log").c_str(), old_times, 0);
  const timespec second_times[2] = {{2000000, 0}, {2000000, 0}};
  ::utimensat(AT_FDCWD, (dir + "/log_second.log").c_str(), second_times, 0);
  a.start();
  // Another file beside the logs: reachable by name, not offered.
  rctest::write_file(dir + "/other-file.txt", "xyz");
  udp_client phone(a.env.udp_port);

  for (const char* bad :
       {R"({"cmd":"log_fetch"})", R"({"cmd":"log_fetch","password":"wrong"})",
        R"({"cmd":"log_fetch","password":7})", R"({"cmd":"log_fetch","password":"s3cr3t!x"})"}) {
    cjson_ptr r = phone.ask(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(json_print(r.get()),
              R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"密码错误"})");
  }
  EXPECT_TRUE(a.env.log_has("设备调试: log_fetch 密码错误"));

  cjson_ptr r = phone.ask(std::string(R"({"cmd":"log_fetch","password":")") + kLogPassword + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(members_of(r.get()), (std::vector<std::string>{"cmd", "tcpPort", "files"}));
  EXPECT_EQ(cJSON_GetObjectItem(r.get(), "tcpPort")->valueint, a.env.log_port);
  const cJSON* files = cJSON_GetObjectItem(r.get(), "files");
  ASSERT_EQ(cJSON_GetArraySize(files), 2);
  // Newest first: the agent's own log of today, then the second old one.
  const std::string newest = str(cJSON_GetArrayItem(files, 0), "name");
  EXPECT_EQ(newest.rfind("log_", 0), 0u);
  EXPECT_NE(newest, "log_old.log");
  EXPECT_EQ(str(cJSON_GetArrayItem(files, 1), "name"), "log_second.log");
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(files, 1), "size")->valueint, 7);

  const int fd = tcp_connect(a.env.log_port);
  ASSERT_GE(fd, 0);
  std::uint64_t size = 0;
  std::string content;
  ASSERT_TRUE(fetch(fd, "log_second.log", size, content));
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(content, "second\n");
  // The agent's own log grows while it is sent (it logs the transfer):
  // exactly the announced bytes arrive, and they are the file's start.
  ASSERT_TRUE(fetch(fd, newest, size, content));
  EXPECT_GT(size, 0u);
  EXPECT_EQ(content, rctest::read_file(dir + "/" + newest).value_or("").substr(0, size));
  ASSERT_TRUE(fetch(fd, "other-file.txt", size, content));
  EXPECT_EQ(content, "xyz");
  // Refused names and missing files: a size of 0, and the connection serves
  // on, up to the fifth refusal, after which it is closed.
  for (const char* refused : {"../rcagent.conf", "a/b", "..", "log_*.log"}) {
    ASSERT_TRUE(fetch(fd, refused, size, content)) << refused;
    EXPECT_EQ(size, 0u) << refused;
  }
  ASSERT_TRUE(fetch(fd, "log_old.log", size, content));
  EXPECT_EQ(content, std::string(1000, 'a'));
  ASSERT_TRUE(fetch(fd, "missing.log", size, content));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(closed_unserved(fd, 10000));
  ::close(fd);
  EXPECT_TRUE(a.env.wait_log("设备调试: TCP 日志传输完成", 20000));
  EXPECT_TRUE(a.env.log_has("设备调试: 非法文件名请求 '../rcagent.conf'"));
  EXPECT_TRUE(rctest::wait_until([&] { return port_free(a.env.log_port); }, 10000));

  // More refused names, on a second transfer.
  r = phone.ask(std::string(R"({"cmd":"log_fetch","password":")") + kLogPassword + "\"}");
  ASSERT_TRUE(r);
  const int fd2 = tcp_connect(a.env.log_port);
  ASSERT_GE(fd2, 0);
  for (const char* refused : {".", "", "log dir"}) {
    ASSERT_TRUE(fetch(fd2, refused, size, content)) << refused;
    EXPECT_EQ(size, 0u) << refused;
  }
  ASSERT_TRUE(fetch(fd2, "log_second.log", size, content));
  EXPECT_EQ(content, "second\n");
  ::close(fd2);
  EXPECT_TRUE(rctest::wait_until([&] { return port_free(a.env.log_port); }, 20000));

  // No log files at all.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("log_", 0) == 0) std::filesystem::rename(e.path(), dir + "/../x_" + n);
  }
  r = phone.ask(std::string(R"({"cmd":"log_fetch","password":")") + kLogPassword + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(json_print(r.get()),
            R"({"cmd":"log_fetch_ready","tcpPort":0,"files":[],"message":"设备无日志文件"})");
}

TEST(LocalAgent, StalledLogClientsNeverBlockTheAgentAndThePortFreesItself) {
  local_agent a;
  // A log big enough to fill every socket buffer between agent and client.
  rctest::write_file(a.log_dir() + "/log_big.log", std::string(16 * 1024 * 1024, 'b'));
  a.start();
  udp_client phone(a.env.udp_port);
  const std::string fetch_req =
      std::string(R"({"cmd":"log_fetch","password":")") + kLogPassword + "\"}";

  // 1. Nobody connects.
  cjson_ptr r = phone.ask(fetch_req);
  ASSERT_TRUE(r);
  EXPECT_EQ(cJSON_GetObjectItem(r.get(), "tcpPort")->valueint, a.env.log_port);
  const auto t0 = std::chrono::steady_clock::now();
  // Five seconds is well below the accept time-out, which lasts at least 25 seconds as checked
  // below. An agent that waited for the TCP client would miss this limit.
  r = phone.ask(R"({"cmd":"discover"})", 5000);
  ASSERT_TRUE(r) << "the agent waited for the log client";
  // A second fetch while the port is held: logged, no answer.
  phone.send(fetch_req);
  // An answer to the second log_fetch would arrive ahead of this one and fail the cmd check.
  r = phone.ask(R"({"cmd":"discover"})", 5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(str(r.get(), "cmd"), "discover_response");
  EXPECT_TRUE(
      a.env.wait_log("设备调试: TCP bind " + std::to_string(a.env.log_port) + " 失败", 5000));
  ASSERT_TRUE(a.env.wait_log("设备调试: TCP accept 超时或失败", 60000));
  // t0 was taken after the ready answer, so the measured time may fall slightly short of the
  // agent's own wait; the bound checks that the port is held open for a good while, not closed at
  // once.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
  EXPECT_TRUE(rctest::wait_until([&] { return port_free(a.env.log_port); }, 10000));

  // 2. A client connects, asks for the big file and never reads.
  r = phone.ask(fetch_req);
  ASSERT_TRUE(r);
  const int fd = tcp_connect(a.env.log_port);
  ASSERT_GE(fd, 0);
  // "log_big.log" has 11 characters and the newline ends the request, which makes 12 bytes.
  ASSERT_EQ(::send(fd, "log_big.log\n", 12, MSG_NOSIGNAL), 12);
  ASSERT_TRUE(a.env.wait_log("设备调试: TCP 客户端已连接，开始传输", 10000));
  for (int i = 0; i < 5; ++i) {
    r = phone.ask(R"({"cmd":"discover"})", 5000);
    ASSERT_TRUE(r) << "the agent waited for the stalled client";
  }
  // The client has neither read nor closed, so the transfer has to be ended from the agent's side.
  // fd is closed after the port check for that reason: closing it earlier would end the transfer
  // from here.
  ASSERT_TRUE(a.env.wait_log("设备调试: TCP 日志传输完成", 90000));
  EXPECT_TRUE(rctest::wait_until([&] { return port_free(a.env.log_port); }, 10000));
  ::close(fd);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::string fetch_request() {
  return std::string(R"({"cmd":"log_fetch","password":")") + kLogPassword + "\"}";
}

// The log transfer serves the host that asked for it: a connection from
// any other address, even many of them first, is closed unserved and the
// requester still gets its files.
TEST(LocalAgent, LogTransferServesOnlyTheHostThatAsked) {
  local_agent a;
  rctest::write_file(a.log_dir() + "/log_a.log", "alpha\n");
  a.start();
  struct hosts {
    const char* requester;
    const char* stranger;
  };
  std::size_t done = 0;
  for (const hosts h : {hosts{"127.0.0.1", "127.0.0.2"}, hosts{"127.0.0.2", "127.0.0.1"}}) {
    SCOPED_TRACE(h.requester);
    udp_client phone(a.env.udp_port, h.requester);
    cjson_ptr r = phone.ask(fetch_request());
    ASSERT_TRUE(r);
    ASSERT_EQ(cJSON_GetObjectItem(r.get(), "tcpPort")->valueint, a.env.log_port);
    for (int i = 0; i < 40; ++i) {
      const int other = tcp_connect(a.env.log_port, h.stranger);
      ASSERT_GE(other, 0) << i;
      ::send(other, "log_a.log\n", 10, MSG_NOSIGNAL);
      EXPECT_TRUE(closed_unserved(other, 5000)) << i;
      ::close(other);
    }
    const int fd = tcp_connect(a.env.log_port, h.requester);
    ASSERT_GE(fd, 0);
    std::uint64_t size = 0;
    std::string content;
    ASSERT_TRUE(fetch(fd, "log_a.log", size, content));
    EXPECT_EQ(content, "alpha\n");
    ::close(fd);
    ++done;
    ASSERT_TRUE(rctest::wait_until(
        [&] { return count_of(a.env.log_text(), "设备调试: TCP 日志传输完成") >= done; }, 20000));
    ASSERT_TRUE(rctest::wait_until([&] { return port_free(a.env.log_port); }, 10000));
  }
  EXPECT_TRUE(a.env.log_has("设备调试: 拒绝非请求方的 TCP 连接 127.0.0.2"));
}

// The requester itself cannot hold the port (a byte now and then), nor
// flood the log (a stream of names without line feeds), nor stop the
// transfer with a FIFO among the logs.
TEST(LocalAgent, LogTransferCannotBeHeldOrFloodTheLog) {
  local_agent a;
  const std::string dir = a.log_dir();
  rctest::write_file(dir + "/log_a.log", "alpha\n");
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir + "/log_pipe.log").c_str(), 0644), 0);
  a.start({{"network", {{"log_transfer_max_s", "3"}}}});
  udp_client phone(a.env.udp_port);
  std::size_t done = 0;
  auto next_transfer = [&] {
    cjson_ptr r = phone.ask(fetch_request());
    EXPECT_TRUE(r);
    return r;
  };
  auto finished = [&] {
    ++done;
    return rctest::wait_until(
               [&] { return count_of(a.env.log_text(), "设备调试: TCP 日志传输完成") >= done; },
               20000) &&
           rctest::wait_until([&] { return port_free(a.env.log_port); }, 10000);
  };

  // 1. One byte every 300 ms, never a line feed: closed when the transfer's
  // time is up, and the port is free for the next fetch.
  cjson_ptr r = next_transfer();
  ASSERT_TRUE(r);
  // Regular files only are offered.
  EXPECT_EQ(json_print(r.get()).find("log_pipe.log"), std::string::npos);
  int fd = tcp_connect(a.env.log_port);
  ASSERT_GE(fd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
    closed = ::send(fd, "x", 1, MSG_NOSIGNAL) != 1 || closed_unserved(fd, 300);
  }
  const auto held = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(held, std::chrono::seconds(10));
  ASSERT_TRUE(finished());

  // 2. A stream of names without line feeds: the connection is closed after
  // five refused names, and the log holds no more than those.
  ASSERT_TRUE(next_transfer());
  fd = tcp_connect(a.env.log_port);
  ASSERT_GE(fd, 0);
  const std::string flood(200 * 129, 'q');
  ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, std::string(5 * 8, '\0'));
  ASSERT_TRUE(finished());
  EXPECT_LE(count_of(a.env.log_text(), "设备调试: 日志文件不存在"), 10u);

  // 3. A FIFO named like a log: refused at once, and the transfer goes on.
  ASSERT_TRUE(next_transfer());
  fd = tcp_connect(a.env.log_port);
  ASSERT_GE(fd, 0);
  std::uint64_t size = 1;
  std::string content;
  ASSERT_TRUE(fetch(fd, "log_pipe.log", size, content));
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(fetch(fd, "log_a.log", size, content));
  EXPECT_EQ(content, "alpha\n");
  ::close(fd);
  ASSERT_TRUE(finished());
}

// Every stream command replaces the agent's socket and takes over what
// waited on the old one: a flood of them leaves a small backlog only, and a
// request after the flood is answered at once.
TEST(LocalAgent, AFloodOfStreamRequestsLeavesNoBacklog) {
  local_agent a;
  a.start();
  udp_client phone(a.env.udp_port);
  ASSERT_TRUE(phone.ask(R"({"cmd":"discover"})"));
  const long rss_before = rss_kib(a.agent->pid());
  udp_client flood(a.env.udp_port);
  const std::string query =
      R"({"cmd":"stream_mode_query","pad":")" + std::string(1850, 'x') + "\"}";
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  // As fast as loopback takes them (faster than the agent answers), for at
  // most 100,000 datagrams or 3 s.
  while (sent < 100000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    for (int i = 0; i < 100; ++i, ++sent) flood.send(query);
  }
  const auto asked = std::chrono::steady_clock::now();
  cjson_ptr r = phone.ask(R"({"cmd":"discover"})", 60000);
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(r);
  EXPECT_EQ(str(r.get(), "cmd"), "discover_response");
  // A fraction of a second for the little that may wait; the bound leaves
  // room for a loaded machine.
  EXPECT_LT(waited, std::chrono::milliseconds(2000 * rctest::kSanitizerSlowdown))
      << sent << " sent";
  EXPECT_TRUE(a.env.wait_log("WiFi配置助手: 请求积压，已丢弃", 5000));
  const long rss_after = rss_kib(a.agent->pid());
  if (rctest::kResidentSetMeaningful) {
    EXPECT_LT(rss_after - rss_before, 4096) << rss_before << " -> " << rss_after;
  }
}

// The agent with a browser that stays up, standing for the board's.
struct browser_agent {
  local_agent a;
  rctest::browser_profile profile{a.env.root / "/profile", a.env.ca.ca_file};
  const std::string number = "RC010100000001";
  const std::string page = "https://127.0.0.1/viewer?dev=" + number;

  void start(const std::map<std::string, std::map<std::string, std::string>>& extra = {}) {
    a.start(extra, rctest::browser_env(a.env.tools, rctest::browser_kind::fake, profile.dir()));
  }
  ~browser_agent() {
    if (a.agent) a.agent->kill_now();
    profile.kill_all();
  }
  // The browser that shows `url` (its command line ends in it), other than
  // `not_pid`, once there is one; 0 if none comes within 60 s.
  pid_t browser_on(const std::string& url, pid_t not_pid) const {
    pid_t found = 0;
    rctest::wait_until(
        [&] {
          for (const auto& b : rctest::stream_browsers(profile.dir())) {
            // The stand-in shows its whole command line as its first argument.
            const std::string& line = b.argv.front();
            if (b.pid != not_pid && line.size() >= url.size() &&
                line.compare(line.size() - url.size(), url.size(), url) == 0) {
              found = b.pid;
              return true;
            }
          }
          return false;
        },
        60000);
    return found;
  }
};

// A reopen opens the same page again, and the automatic relaunch after the
// browser dies opens it too: the page address keeps one device number.
TEST(LocalAgentDiagnostics, AReopenKeepsThePageAddressOfLaterLaunches) {
  browser_agent b;
  b.start();
  pid_t pid = b.browser_on(b.page, 0);
  ASSERT_NE(pid, 0) << b.a.env.log_text();
  udp_client phone(b.a.env.udp_port);
  cjson_ptr r = phone.ask(R"({"cmd":"browser_reopen"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(boolean(r.get(), "success"), 1) << json_print(r.get());
  pid = b.browser_on(b.page, pid);
  ASSERT_NE(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  pid = b.browser_on(b.page, pid);
  ASSERT_NE(pid, 0) << b.a.env.log_text();
}

// The page switch from the LAN goes only to the page's own site (scheme,
// host and port), or to a host the settings name; others are refused and
// leave the browser alone.
TEST(LocalAgentDiagnostics, ThePageSwitchGoesOnlyToThePagesSiteOrNamedHosts) {
  browser_agent b;
  b.start({{"network", {{"stream_url_hosts", "localhost:8443, 127.0.0.3"}}}});
  pid_t pid = b.browser_on(b.page, 0);
  ASSERT_NE(pid, 0) << b.a.env.log_text();
  udp_client phone(b.a.env.udp_port);
  struct switch_case {
    std::string url;
    bool permitted;
  };
  const switch_case cases[] = {
      {"https://evil.example/viewer?dev=", false},
      {"http://127.0.0.1/viewer?dev=", false},
      {"https://127.0.0.1:8443/viewer?dev=", false},
      {"https://127.0.0.2/viewer?dev=", false},
      {"https://127.0.0.1@evil.example/viewer?dev=", false},
      {"https://evil.example\\@127.0.0.1/viewer?dev=", false},
      {"https://localhost:9000/a", false},
      {"ftp://127.0.0.1/viewer?dev=", false},
      {"https://127.0.0.1:443/other?dev=", true},
      {"https://LOCALHOST:8443/a", true},
      {"http://127.0.0.3:1234/p?dev=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    cjson_ptr req(cJSON_CreateObject());
    cJSON_AddStringToObject(req.get(), "cmd", "stream_url_update");
    cJSON_AddStringToObject(req.get(), "url", c.url.c_str());
    cjson_ptr r = phone.ask(json_print(req.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(boolean(r.get(), "success"), c.permitted ? 1 : 0) << json_print(r.get());
    if (!c.permitted) {
      EXPECT_EQ(str(r.get(), "message"), "推流网址切换失败");
      EXPECT_TRUE(b.a.env.log_has("推流调试: stream_url_update 拒绝，网址不在允许范围: " + c.url));
      EXPECT_EQ(::kill(pid, 0), 0);  // the browser was left alone
    } else {
      const std::string opened = c.url.back() == '=' ? c.url + b.number : c.url;
      EXPECT_EQ(str(r.get(), "url"), opened);
      pid = b.browser_on(opened, pid);
      ASSERT_NE(pid, 0);
    }
  }
}

}  // namespace

namespace {

// Starts without internet, lets the agent take photos that hold no code, then supplies a QR image
// and follows the agent through joining the WiFi to the end of start-up. The nmcli.active file is
// the switch: while it is empty, the configuration service has nothing for the device.
TEST(QrProvisioning, StartUpWaitsOfflineUntilTheShownNetworkIsJoined) {
  agent_env env;
  rctest::write_file(env.tools.answer_dir + "/nmcli.root", env.root.path() + "\n");
  // Quotes, blanks, an apostrophe and an ampersand in these two show whether the values survive
  // JSON, the QR code and the nmcli arguments unchanged.
  const std::string ssid = "Cafe \"Corner\" 5G";
  const std::string password = "pw 'x' & y";
  rctest::write_file(env.tools.answer_dir + "/nmcli.scan", ssid + ":80\n");
  // A tab separates the two fields because both values contain blanks.
  rctest::write_file(env.tools.answer_dir + "/nmcli.psk", ssid + "\t" + password + "\n");
  // No internet: pings fail, the connectivity endpoint is down, and the cloud
  // has nothing for this device until the WiFi is joined.
  env.tools.answer("ping", "", 1);
  const std::string active_file = env.tools.answer_dir + "/nmcli.active";
  // active_file is captured by value, so the handler keeps its own copy. The file is read on each
  // request, which makes the answer change as soon as the network is joined.
  env.config_service.set_handler([active_file](const rctest::http_request& req) {
    if (rctest::read_file(active_file).value_or("").empty()) {
      return rctest::http_reply{200, R"({"code":200,"data":null})"};
    }
    if (req.target.rfind("/device/getConfig?", 0) != 0) return rctest::http_reply{404, ""};
    return rctest::http_reply{
        200, rctest::config_document({"127.0.0.1"}, "https://127.0.0.1/viewer?dev=")};
  });
  env.write_settings(
      {{"network",
        {{"ping_targets", "127.0.0.1"},
         {"connectivity_host", "127.0.0.1:" + std::to_string(rctest::free_tcp_port())},
         {"udp_port", std::to_string(env.udp_port)},
         {"log_port", std::to_string(env.log_port)}}}});
  agent_process agent(env.settings, env.env());

  auto photos = [&] {
    int n = 0;
    // Counts the recorded tool calls whose command is fswebcam; the blank in the prefix rules out
    // longer command names.
    for (const auto& c : env.tools.calls()) n += c.rfind("fswebcam ", 0) == 0 ? 1 : 0;
    return n;
  };
  // Three photos show that the agent keeps trying after pictures without a code. The checks below
  // then confirm that it has not gone on to the device driver.
  ASSERT_TRUE(rctest::wait_until([&] { return photos() >= 3; }, 60000)) << agent.stderr_text();
  EXPECT_TRUE(env.log_has("无法连接互联网，进入扫码配网模式 (拍照方案)。"));
  EXPECT_FALSE(env.log_has("app init stage: device_driver"));
  EXPECT_TRUE(agent.running());

  cjson_ptr code(cJSON_CreateObject());
  // cJSON escapes the quotes in the SSID, so the code holds valid JSON.
  cJSON_AddStringToObject(code.get(), "s", ssid.c_str());
  cJSON_AddStringToObject(code.get(), "p", password.c_str());
  // The image goes into the answer directory under the fswebcam name, so later photos show the
  // code. The arguments are passed as a list, with the JSON text as a single argument.
  ASSERT_EQ(command_run({"qrencode", "-o", env.tools.answer_dir + "/fswebcam.image",
                         json_print(code.get())})
                .status,
            0);
  ASSERT_TRUE(env.wait_log("WiFi 连接成功！", 60000)) << agent.stderr_text();
  ASSERT_TRUE(env.wait_log("app init stage: runtime", 60000)) << agent.stderr_text();
  EXPECT_EQ(rctest::read_file(active_file).value_or(""), ssid);
  const std::string log = env.log_text();
  // Both texts are known to be in the log from the waits above, so neither position is npos and
  // the comparison really tests the order.
  EXPECT_LT(log.find("WiFi 连接成功！"), log.find("app init stage: device_driver"));
  EXPECT_EQ(log.find(password), std::string::npos);
  // The photo is a picture of the WiFi password, so it must not remain on disk after provisioning.
  EXPECT_FALSE(rctest::file_exists(env.root / "/tmp/wifi_scan.jpg"));
}

}  // namespace
