// WiFi profile management against the nmcli stand-in's NetworkManager state
// and real profile files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include <algorithm>
#include <string>
#include <vector>

#include "network/device_wifi_manager.h"
#include "network/testing.h"
#include "platform/secret_file.h"
#include "runtime/message_routes.h"
#include "runtime/testing.h"
#include "tests/unit/network/network_fixture.h"

namespace {

using WifiManager = NetworkTest;

// Runs the WiFi manager's scan, list, save, delete, connect and switch calls on the fixture's
// files and checks three outcomes: return codes, profile files and nmcli calls, and the messages
// caught in the outbox. Requests that arrive as MQTT bodies do their work on a task pool, so these
// tests drain the pool before they look at replies. The helpers here take a reply apart into its
// body, its type and its status. Detaching the body hands its ownership to the returned pointer,
// so it outlives the parsed root.
cjson_ptr body_of(const std::string& payload) {
  cjson_ptr root = json_parse(payload);
  if (!root) return root;
  return cjson_ptr(cJSON_DetachItemFromObject(root.get(), "body"));
}

// Meant for replies that do carry head.message_type; neither lookup is checked before its value is
// read.
int reply_type(const std::string& payload) {
  cjson_ptr root = json_parse(payload);
  const cJSON* head = cJSON_GetObjectItem(root.get(), "head");
  return cJSON_GetObjectItem(head, "message_type")->valueint;
}

// Demands exactly one reply. Otherwise the result encodes the count, -100 for none and -102 for
// two, which can't be mistaken for a real status such as 0 to 4 and shows in the failure text what
// went wrong.
int wifi_status(const rctest::outbox_capture& out) {
  const auto msgs = out.messages();
  if (msgs.size() != 1) return -100 - static_cast<int>(msgs.size());
  EXPECT_EQ(reply_type(msgs[0].payload), 3010);
  return cJSON_GetObjectItem(body_of(msgs[0].payload).get(), "wifi_status")->valueint;
}

TEST_F(WifiManager, ScanKeepsStrongestPerSsidSortsAndDropsWeakAndHidden) {
  // Alpha comes twice and must keep 80, not 40. Charlie at 50 and Delta at 49 sit on either side
  // of the strength limit. The entries without a name, without a colon and without a strength must
  // all be dropped.
  scan({"Alpha:40", "Bravo:70", "Alpha:80", "Charlie:50", "Delta:49", ":90", "Echo:100", "garbage",
        "Foxtrot:"});
  active("Bravo");
  rctest::outbox_capture out;
  scan_wifi_json(nullptr);
  const auto msgs = out.messages();
  ASSERT_EQ(msgs.size(), 1u);
  const std::string& text = msgs[0].payload;
  // Formatted print, "body" before "head".
  EXPECT_NE(text.find('\n'), std::string::npos);
  // A plain text comparison, because the order of members is lost to lookups by name.
  EXPECT_LT(text.find("\"body\""), text.find("\"head\""));
  EXPECT_EQ(reply_type(text), 3003);
  cjson_ptr body = body_of(text);
  EXPECT_EQ(members_of(body.get()),
            (std::vector<std::string>{"current_connected", "available_wifi"}));
  EXPECT_STREQ(cJSON_GetObjectItem(body.get(), "current_connected")->valuestring, "Bravo");
  const cJSON* list = cJSON_GetObjectItem(body.get(), "available_wifi");
  // Strongest first: 100, 80, 70, 50. Bravo is listed although it is also the connected network.
  EXPECT_EQ(ssids_of(list), (std::vector<std::string>{"Echo", "Alpha", "Bravo", "Charlie"}));
  std::vector<int> strengths;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    EXPECT_EQ(members_of(item), (std::vector<std::string>{"ssid", "strength"}));
    strengths.push_back(cJSON_GetObjectItem(item, "strength")->valueint);
  }
  EXPECT_EQ(strengths, (std::vector<int>{100, 80, 70, 50}));
}

TEST_F(WifiManager, SavedListMergesFilesAndNmcliWithoutDuplicates) {
  profile("Home", "pw-home", 1000);
  profile("Office", "pw-office", 2000);
  // The same connection known to nmcli (from its file) and a second file of
  // the same id: still one entry.
  profile("Home", "pw-home", 500, "Home-1.nmconnection");
  // The wired entry has to be filtered out by its type, which leaves OnlyNm as the single name
  // that no file supplies.
  nm_state("nmcli.extra", "OnlyNm:802-11-wireless\nWired connection 1:802-3-ethernet\n");
  active("Office");
  rctest::outbox_capture out;
  device_send_saved_wifi(nullptr);
  const auto msgs = out.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(reply_type(msgs[0].payload), 3012);
  cjson_ptr body = body_of(msgs[0].payload);
  EXPECT_STREQ(cJSON_GetObjectItem(body.get(), "current_connected")->valuestring, "Office");
  auto names = ssids_of(cJSON_GetObjectItem(body.get(), "available_wifi"));
  // Two Home files, Office and OnlyNm make three names.
  ASSERT_EQ(names.size(), 3u);
  // File entries first (directory order), then what only nmcli knows.
  EXPECT_EQ(names.back(), "OnlyNm");
  // Directory order is not fixed, so only the file entries are sorted; the last place stays with
  // OnlyNm, checked just above.
  std::sort(names.begin(), names.end() - 1);
  EXPECT_EQ(names, (std::vector<std::string>{"Home", "Office", "OnlyNm"}));
}

TEST_F(WifiManager, MoreThan32SavedNetworksAreCappedAt32) {
  // Writes the files directly, which goes around the limit of ten that a save enforces.
  for (int i = 0; i < 40; ++i) profile("net" + std::to_string(i), "password" + std::to_string(i));
  rctest::outbox_capture out;
  device_send_saved_wifi(nullptr);
  cjson_ptr body = body_of(out.messages().at(0).payload);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(body.get(), "available_wifi")), 32);
  // The local query obeys the same cap as the MQTT reply.
  cjson_ptr list = app_wifi_list_query();
  EXPECT_EQ(cJSON_GetArraySize(list.get()), 32);
}

TEST_F(WifiManager, EleventhNetworkPrunesOldestUnusedAndNeverTheDefault) {
  profile(kDefaultWifiSsid, "", 100);  // oldest of all, protected
  // Ages run from 1000 for net0 to 1900 for net9, so the order of pruning is known.
  for (int i = 0; i < 10; ++i) profile("net" + std::to_string(i), "password", 1000 + i * 100);
  active("net0");  // the oldest ordinary one is in use
  // The default doesn't count toward the ten, so newnet would be the eleventh. Going from the
  // oldest, tovak (100) is protected and net0 (1000) is active, which makes net1 (1100) the one to
  // go.
  ASSERT_EQ(orange_pi_save_wifi("newnet", "new-password"), 0);
  EXPECT_TRUE(has_profile("tovak.nmconnection"));
  EXPECT_TRUE(has_profile("net0.nmconnection"));
  EXPECT_FALSE(has_profile("net1.nmconnection"));
  for (int i = 2; i < 10; ++i)
    EXPECT_TRUE(has_profile("net" + std::to_string(i) + ".nmconnection"));
  ASSERT_TRUE(has_profile("newnet.nmconnection"));
  EXPECT_TRUE(logged("非默认WiFi已满10个，删除最旧未使用配置: net1"));
  // Saved with its password, autoconnect off, readable by root only.
  const std::string text = rctest::read_file(profile_dir() + "newnet.nmconnection").value_or("");
  EXPECT_NE(text.find("psk=new-password"), std::string::npos);
  EXPECT_NE(text.find("autoconnect=false"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((profile_dir() + "newnet.nmconnection").c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logged("[SUCCESS] 已保存WiFi配置: newnet"));
}

TEST_F(WifiManager, SavingDefaultOrKnownNetworkNeverDeletes) {
  // The ten places are already full, so a save that wrongly counted as a new network would delete
  // net0.
  for (int i = 0; i < 10; ++i) profile("net" + std::to_string(i), "password", 1000 + i);
  // net5 replaces an entry that exists, and the default is outside the count; neither needs a
  // place.
  for (const char* ssid : {"net5", kDefaultWifiSsid}) {
    SCOPED_TRACE(ssid);
    ASSERT_EQ(orange_pi_save_wifi(ssid, "another-pw"), 0);
    EXPECT_TRUE(nmcli_calls("connection delete").empty());
    EXPECT_TRUE(has_profile("net0.nmconnection"));
  }
  EXPECT_TRUE(has_profile("tovak.nmconnection"));
}

TEST_F(WifiManager, FullWithEveryNetworkInUseRefusesTheSave) {
  std::string in_use;
  for (int i = 0; i < 10; ++i) {
    profile("net" + std::to_string(i), "password", 1000 + i);
    in_use += "net" + std::to_string(i) + "\n";
  }
  // One name per line marks all ten as in use, where active() could name only one.
  nm_state("nmcli.inuse", in_use);
  // With nothing to prune the save must fail before it writes or deletes anything.
  EXPECT_EQ(orange_pi_save_wifi("x1", "password1"), -1);
  EXPECT_TRUE(logged("非默认WiFi已满10个，且无未在用的配置可删(当前非默认10个)"));
  EXPECT_FALSE(has_profile("x1.nmconnection"));
  EXPECT_TRUE(nmcli_calls("connection delete").empty());
}

struct credential_case {
  const char* ssid;
  const char* password;
  const char* error;
};

TEST_F(WifiManager, CredentialRulesRefuseSaveAndConnect) {
  // These strings must outlive the table, which keeps only their c_str() pointers.
  const std::string long63(63, 'a');
  const std::string long64(64, 'a');
  const credential_case cases[] = {
      {"", "password", "SSID或密码为空"},
      {"net", "", "SSID或密码为空"},
      {long64.c_str(), "password", "SSID过长"},
      {"net", long64.c_str(), "WiFi密码过长"},
      {"semi;colon", "password", "WiFi凭据含非法字符"},
      {"dq\"uote", "password", "WiFi凭据含非法字符"},
      {"back`tick", "password", "WiFi凭据含非法字符"},
      {"dol$lar", "password", "WiFi凭据含非法字符"},
      {"pi|pe", "password", "WiFi凭据含非法字符"},
      {"back\\slash", "password", "WiFi凭据含非法字符"},
      {"net", "pass;word", "WiFi凭据含非法字符"},
  };
  scan({"net:80"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ssid) + " / " + c.password);
    // Each case starts with an empty log. Several cases expect the same message, so one left by an
    // earlier case would let a later one pass. The log is closed before its directory is removed
    // and opened again after.
    mylog_shutdown();
    std::filesystem::remove_all(root / kLogDirectory);
    ASSERT_EQ(mylog_init(), 0);
    EXPECT_EQ(orange_pi_save_wifi(c.ssid, c.password), -1);
    EXPECT_TRUE(logged(c.error)) << log();
    // Empty values are left out here because a connect without a password follows its own rule,
    // checked below the loop.
    if (*c.ssid != '\0' && *c.password != '\0') {
      EXPECT_EQ(orange_pi_connect_wifi(c.ssid, c.password), -1);
    }
  }
  // Refusal has to come before nmcli is reached; the call record covers the whole loop.
  EXPECT_TRUE(nmcli_calls("connection add").empty());
  EXPECT_TRUE(nmcli_calls("wifi connect").empty());
  // Without a password only the SSID is checked.
  EXPECT_EQ(orange_pi_connect_wifi("semi;colon", nullptr), -1);
  EXPECT_TRUE(logged("SSID无效"));
  // An empty password counts as none, like null, yet the length limit on the SSID still holds.
  EXPECT_EQ(orange_pi_connect_wifi(long64.c_str(), ""), -1);
  // 63 characters is the longest accepted for both values, one less than the refused 64.
  EXPECT_EQ(orange_pi_save_wifi(long63.c_str(), long63.c_str()), 0);
}

TEST_F(WifiManager, QuotesAmpersandsAndSpacesReachNetworkManagerAsOneArgument) {
  // Contains "$" and backticks, so the connect at the end must refuse it even without a password.
  const std::string ssid = "it's & co $(x) `y` name";
  // Not a forbidden character set for connect without password ("$" and
  // "`" are): keep to the allowed ones for the save.
  const std::string allowed = "it's & co > name <";
  ASSERT_EQ(orange_pi_save_wifi(allowed.c_str(), "pw 'x' & y"), 0);
  const std::string text =
      rctest::read_file(profile_dir() + allowed + ".nmconnection").value_or("");
  EXPECT_NE(text.find("id=" + allowed + "\n"), std::string::npos);
  EXPECT_NE(text.find("psk=pw 'x' & y\n"), std::string::npos);
  // Puts the saved name on the air so that the connect can find it.
  scan({allowed + ":70"});
  EXPECT_EQ(orange_pi_connect_wifi(allowed.c_str(), "pw 'x' & y"), 0);
  // The name comes back whole, with its quote, spaces and angle brackets, so no shell split or
  // altered it.
  EXPECT_EQ(active_now(), allowed);
  EXPECT_EQ(orange_pi_connect_wifi(ssid.c_str(), nullptr), -1);
}

TEST_F(WifiManager, DeleteResultsLocallyAndOverMqtt) {
  struct delete_case {
    const char* ssid;
    int local;
    int mqtt_status;
  };
  // The two result scales differ: the protected default is -2 locally and 3 over MQTT, any other
  // refusal here -1 and 4.
  const delete_case cases[] = {
      {kDefaultWifiSsid, -2, 3},
      {"InUse", -1, 4},
      {"Unknown", -1, 4},
  };
  profile(kDefaultWifiSsid);
  profile("InUse", "password");
  active("InUse");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssid);
    EXPECT_EQ(app_wifi_delete(c.ssid), c.local);
    // A new capture for each case, since wifi_status accepts only a single message.
    rctest::outbox_capture out;
    cjson_ptr body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "wifi_ssid", c.ssid);
    device_wifi_rec_delete(body.get());
    // The deletion and its reply happen on the pool; without the drain the outbox could still be
    // empty.
    wifi_task_pool_drain();
    EXPECT_EQ(wifi_status(out), c.mqtt_status);
  }
  EXPECT_TRUE(has_profile("tovak.nmconnection"));
  EXPECT_TRUE(has_profile("InUse.nmconnection"));
  EXPECT_TRUE(logged("默认WiFi tovak 不允许删除"));

  // A saved network goes, and only its own files: "Home-Office" is another
  // network whose file name merely begins like "Home"'s.
  profile("Home", "password", 0);
  profile("Home", "password", 0, "Home-2.nmconnection");
  profile("Home-Office", "password");
  // Both files go because they share the id Home, whatever number the file name carries.
  EXPECT_EQ(app_wifi_delete("Home"), 0);
  EXPECT_FALSE(has_profile("Home.nmconnection"));
  EXPECT_FALSE(has_profile("Home-2.nmconnection"));
  EXPECT_TRUE(has_profile("Home-Office.nmconnection"));

  profile("Cafe", "password");
  rctest::outbox_capture out;
  cjson_ptr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "wifi_ssid", "Cafe");
  device_wifi_rec_delete(body.get());
  wifi_task_pool_drain();
  // Status 1 is the reply to a successful delete, where the local call returns 0.
  EXPECT_EQ(wifi_status(out), 1);
  EXPECT_FALSE(has_profile("Cafe.nmconnection"));
  EXPECT_TRUE(logged("删除成功"));
}

TEST_F(WifiManager, NamesThatLookLikePathsNeverLeaveTheProfileDirectory) {
  rctest::write_file(root / "/etc/victim.nmconnection", "[connection]\nid=victim\ntype=wifi\n");
  // Gets the same -1 as an unknown network, and the planted profile must survive.
  EXPECT_EQ(app_wifi_delete("../victim"), -1);
  EXPECT_TRUE(rctest::file_exists(root / "/etc/victim.nmconnection"));
}

TEST_F(WifiManager, MqttCutsTo63CharactersWhereDirectCallsRefuse) {
  const std::string ssid70(70, 's');
  const std::string pw70(70, 'p');
  // What a 70-character name becomes after the cut, used below to find the file.
  const std::string ssid63(63, 's');
  // The direct calls come first, so their two log messages can't stem from the MQTT save.
  EXPECT_EQ(orange_pi_save_wifi(ssid70.c_str(), "password"), -1);
  EXPECT_TRUE(logged("SSID过长"));
  EXPECT_EQ(orange_pi_save_wifi("short", pw70.c_str()), -1);
  EXPECT_TRUE(logged("WiFi密码过长"));

  rctest::outbox_capture out;
  cjson_ptr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "wifi_ssid", ssid70.c_str());
  cJSON_AddStringToObject(body.get(), "wifi_password", pw70.c_str());
  device_wifi_rec_sava(body.get());
  wifi_task_pool_drain();
  // Status 0 means saved: the cut came before the length check, which would have refused 70
  // characters.
  EXPECT_EQ(wifi_status(out), 0);
  const std::string text = rctest::read_file(profile_dir() + ssid63 + ".nmconnection").value_or("");
  // The newline after the key proves that it ends at 63 and wasn't merely found inside a longer
  // one.
  EXPECT_NE(text.find("psk=" + std::string(63, 'p') + "\n"), std::string::npos);

  // Over MQTT, a failing save answers 2.
  out.clear();
  // A forbidden character is not mended by the cut, so this save fails and is reported.
  cjson_ptr bad(cJSON_CreateObject());
  cJSON_AddStringToObject(bad.get(), "wifi_ssid", "semi;colon");
  cJSON_AddStringToObject(bad.get(), "wifi_password", "password");
  device_wifi_rec_sava(bad.get());
  wifi_task_pool_drain();
  EXPECT_EQ(wifi_status(out), 2);
}

TEST_F(WifiManager, WronglyTypedMqttRequestsGetNoReply) {
  rctest::outbox_capture out;
  // Both members must be present and be strings; a number or a missing member drops the request.
  for (const char* text : {R"({"wifi_ssid":5,"wifi_password":"x"})", R"({"wifi_ssid":"a"})",
                           R"({"wifi_password":"a"})", R"({})"}) {
    cjson_ptr body = json_parse(text);
    device_wifi_rec_sava(body.get());
  }
  for (const char* text : {R"({"wifi_ssid":5})", R"({"wifi_ssid":null})", R"({})"}) {
    cjson_ptr body = json_parse(text);
    device_wifi_rec_delete(body.get());
  }
  // Draining before the check makes sure that a reply sent late by the pool would be noticed.
  wifi_task_pool_drain();
  EXPECT_TRUE(out.messages().empty());
}

TEST_F(WifiManager, LocalListShowsFlagsButNoStoredKeys) {
  profile(kDefaultWifiSsid);
  profile("Home", "home-secret");
  // Neither this one nor the default has a stored key, so the listing covers profiles with and
  // without one.
  profile("Open");
  active("Home");
  cjson_ptr list = app_wifi_list_query();
  ASSERT_TRUE(list);
  ASSERT_EQ(cJSON_GetArraySize(list.get()), 3);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list.get()) {
    const std::string ssid = cJSON_GetObjectItem(item, "ssid")->valuestring;
    SCOPED_TRACE(ssid);
    EXPECT_EQ(members_of(item),
              (std::vector<std::string>{"ssid", "password", "active", "protected"}));
    // The member is present but blank, even for Home, which has a key on file.
    EXPECT_STREQ(cJSON_GetObjectItem(item, "password")->valuestring, "");
    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(item, "active")), ssid == "Home");
    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(item, "protected")), ssid == kDefaultWifiSsid);
  }
  // Searches the whole printed list, so the key can't hide under another member either.
  EXPECT_EQ(json_print(list.get()).find("home-secret"), std::string::npos);
}

TEST_F(WifiManager, SwitchUsesStoredOrDefaultPassword) {
  profile(kDefaultWifiSsid);  // no stored key: the setting's
  profile("Home", "home-secret");
  profile("Broken", "broken-secret");
  scan({"tovak:60", "Home:70", "Broken:80"});
  nm_state("nmcli.psk", "tovak\ttovak-pw\nHome\thome-secret\nBroken\tnot-this\n");
  EXPECT_EQ(app_wifi_switch("Home"), 0);
  EXPECT_EQ(active_now(), "Home");
  // Its profile holds no key, so this succeeds only with the default password that the fixture put
  // in the settings.
  EXPECT_EQ(app_wifi_switch(kDefaultWifiSsid), 0);
  EXPECT_EQ(active_now(), kDefaultWifiSsid);
  // -2 tells a saved network that won't connect from one that isn't saved, which gives -1.
  EXPECT_EQ(app_wifi_switch("Broken"), -2);
  EXPECT_TRUE(logged("app_wifi_switch: WiFi 已保存但连接失败 SSID=Broken"));
  EXPECT_EQ(app_wifi_switch("Nowhere"), -1);
  EXPECT_EQ(app_wifi_switch(""), -1);
  EXPECT_EQ(app_wifi_check_saved("Home"), 0);
  EXPECT_EQ(app_wifi_check_saved("Nowhere"), -1);
  EXPECT_EQ(app_wifi_check_saved(""), -1);
  // The secret never reaches the log, nor a command line: a saved network
  // is brought up with its key in a file of the agent's own, gone after
  // the call.
  EXPECT_EQ(log().find("tovak-pw"), std::string::npos);
  EXPECT_EQ(log().find("home-secret"), std::string::npos);
  for (const std::string& call : nmcli_calls()) {
    EXPECT_EQ(call.find("tovak-pw"), std::string::npos) << call;
    EXPECT_EQ(call.find("home-secret"), std::string::npos) << call;
  }
  // One each for Home, the default and Broken; the unknown and the empty name never get this far.
  EXPECT_EQ(nmcli_calls("connection up").size(), 3u);
  EXPECT_EQ(nmcli_calls("passwd-file").size(), 3u);
  // is_empty throws for a missing path, so the directory must also exist.
  EXPECT_TRUE(std::filesystem::is_empty(secret_file_dir()));
}

TEST_F(WifiManager, RoutesAreRegisteredUngated) {
  // The route table outlives a test, so it is cleared before and after to keep other tests' routes
  // out and these from staying.
  message_routes_clear();
  network_routes_register();
  for (int type : {2003, 2007, 2008, 2009}) {
    const auto route = message_route_find(type);
    // Stops here when a route is missing, as the next line reads through the optional.
    ASSERT_TRUE(route.has_value()) << type;
    EXPECT_FALSE(route->gated) << type;
  }
  message_routes_clear();
}

}  // namespace
