// The messaging tests' common ground: the agent's MQTT side in this process,
// real brokers, the log in a temporary root and the tool stand-ins first on
// PATH (so "sudo reboot" never reaches this machine).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "control/control_routes.h"
#include "control/devcontrol_common.h"
#include "identity/device_identity.h"
#include "identity/http_config_mqtt.h"
#include "identity/testing.h"
#include "messaging/mqtt_infor_handle.h"
#include "messaging/mqtt_init.h"
#include "messaging/mqtt_verify.h"
#include "messaging/testing.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "runtime/mylog.h"
#include "runtime/testing.h"
#include "tests/support/agent_log.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/test_support.h"

namespace msgtest {

inline const std::string kAgentUser = "rcagt";
inline const std::string kAgentPassword = "pw5ok";
inline const std::string kPhoneUser = "phone";
inline const std::string kPhonePassword = "phone-secret";
inline const std::string kAesKey = "k3y-of-16-chars!";

// AES-ECB + Base64, the way the back end sends message 2013.
inline std::string encrypt_body(const std::string& plain, const std::string& key) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  unsigned char k[32] = {};
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) {
    std::copy(key.begin(), key.end(), k);
  } else {
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), k, &n, EVP_sha256(), nullptr);
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::vector<unsigned char> out(plain.size() + 32);
  int n1 = 0;
  int n2 = 0;
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, k, nullptr);
  EVP_EncryptUpdate(ctx.get(), out.data(), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2);
  std::vector<unsigned char> b64(4 * ((n1 + n2 + 2) / 3) + 1);
  EVP_EncodeBlock(b64.data(), out.data(), n1 + n2);
  return reinterpret_cast<const char*>(b64.data());
}

inline std::string envelope(int type, const std::string& body_json) {
  return R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":)" + body_json + "}";
}

inline int watchdog_count() {
  std::lock_guard<pi_mutex> lock(g_exit_count_mutex);
  return g_devcontrol_exit_count;
}
inline void set_watchdog_count(int v) {
  devcontrol_exit_count_set(v);
}
inline int verify_count() {
  std::lock_guard<std::mutex> lock(g_verify_mutex);
  verify_count_catch_up_locked();
  return g_verify_count;
}
inline void set_verify_count(int v) {
  std::lock_guard<std::mutex> lock(g_verify_mutex);
  verify_count_catch_up_locked();
  g_verify_count = v;
}

// The type of an envelope text, or -1.
inline int message_type_of(const std::string& payload) {
  const cjson_ptr doc = json_parse(payload);
  const cJSON* head = cJSON_GetObjectItemCaseSensitive(doc.get(), "head");
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(head, "message_type");
  if (type == nullptr) type = cJSON_GetObjectItemCaseSensitive(doc.get(), "message_type");
  return cJSON_IsNumber(type) ? type->valueint : -1;
}

// A body field of an envelope text ("" when missing or not text).
inline std::string body_text(const std::string& payload, const char* key) {
  const cjson_ptr doc = json_parse(payload);
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(doc.get(), "body");
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(body, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}

// The payloads of `type` among `msgs` on `topic`.
inline std::vector<std::string> of_type(const std::vector<rctest::mqtt_message>& msgs,
                                        const std::string& topic, int type) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (m.topic == topic && message_type_of(m.payload) == type) out.push_back(m.payload);
  }
  return out;
}

class agent_test : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_env.emplace(tools.env());
    settings_reset();
    settings_set("paths", "root", root.path());
    settings_set("mqtt", "username", kAgentUser);
    settings_set("mqtt", "password", kAgentPassword);
    settings_set("verify", "aes_key", kAesKey);
    ASSERT_EQ(mylog_init(), 0);
    // Every command writes its lines here: the tests count them.
    mylog_set_repeat_window_ms(0);
    // The MQTT side as the agent installs it, with the routes of what the
    // dispatcher's tests send: its own, the rename and control's commands,
    // and control's periodic reports (the robot's heartbeat check).
    mqtt_outbox_install();
    messaging_routes_register();
    identity_routes_register();
    control_routes_register();
    control_telemetry_register();
    // A number without a model: the topics are the fallback identity's and
    // no hardware is set up.
    settings_set("identity", "topic_wait_ms", "0");
    rctest::write_file(path_in_root(kDeviceIdFile), "RC020100000001\n");
    device_identity_reset();
    ASSERT_EQ(device_id_file_init(), 0);
    ASSERT_EQ(device_mqtt_topic_init(), 0);
    ASSERT_STREQ(mqtt_topic_pure_number(), "00000000000000");
    mqtt_verify_reset();
    mqtt_set_refusal_redial_ms(0, 0);
    g_mqtt_cam_config_t->mqtt_count = 0;
    g_device_type = 0;
    set_watchdog_count(0);
  }

  void TearDown() override {
    mqtt_destroy_all_clients();
    mqtt_verify_reset();
    g_mqtt_cam_config_t->mqtt_count = 0;
    g_device_type = 0;
    mylog_shutdown();
    device_identity_reset();
    settings_reset();
    tools_env.reset();
  }

  // Points the cloud configuration at `hosts` (all on the port setting).
  void configure_brokers(const std::vector<std::string>& hosts, int port) {
    settings_set("mqtt", "port", std::to_string(port));
    for (std::size_t i = 0; i < hosts.size(); ++i) g_mqtt_cam_config_t->mqtt_hosts[i] = hosts[i];
    g_mqtt_cam_config_t->mqtt_count = static_cast<int>(hosts.size());
  }

  std::string log() const { return rctest::agent_log_text(); }

  std::size_t log_count(const std::string& needle) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  bool wait_log(const std::string& needle, std::size_t count = 1, int timeout_ms = 15000) const {
    return rctest::wait_until([&] { return log_count(needle) >= count; }, timeout_ms);
  }

  rctest::temp_root root;
  rctest::standins tools{root};
  std::optional<rctest::scoped_env> tools_env;
};

// One broker that knows the agent and the phone, the agent's client set
// connected to it, and a phone that listens to the device's replies and
// heartbeats.
class broker_test : public agent_test {
 protected:
  void SetUp() override {
    agent_test::SetUp();
    configure_brokers({broker.address()}, broker.port());
    ASSERT_EQ(mqtt_init(), 0);
    ASSERT_TRUE(wait_log("MQTT已连接"));
    // The agent's subscriptions are in place once the broker logged them.
    ASSERT_TRUE(rctest::wait_until(
        [&] {
          const std::string text = broker.log_text();
          return text.find(mqtt_topic_app2dev_number()) != std::string::npos &&
                 text.find(mqtt_topic_ser2dev_number()) != std::string::npos;
        },
        10000));
    ASSERT_TRUE(phone.wait_ready());
  }

  // Sends a command to the device as the phone does.
  void send(const std::string& payload) {
    const cjson_ptr doc = json_parse(payload);
    if (message_type_of(payload) == 2016 &&
        cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(doc.get(), "body"))) {
      ++answers_due_;  // every 2016 with a body is answered with a 3021
    }
    ASSERT_TRUE(phone.publish(mqtt_topic_app2dev_number(), payload));
  }

  // Waits until every message sent so far has been handled: the agent
  // handles one broker's messages in order and answers this probe last.
  void barrier() {
    send(envelope(2016, R"({"verify_clear_item":"x"})"));
    ASSERT_TRUE(phone.wait_for([&](const auto& msgs) {
      return of_type(msgs, mqtt_topic_pure_number(), 3021).size() >= answers_due_;
    })) << "the agent stopped answering";
  }

  // Messages of `type` the device published on its bare topic.
  std::vector<std::string> replies_of(int type) const {
    return of_type(phone.messages(), mqtt_topic_pure_number(), type);
  }

  std::size_t answers_due_ = 0;
  rctest::mqtt_broker broker{
      rctest::mqtt_users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}}};
  // The fallback identity's topics (see agent_test): the phone subscribes
  // before the fixture has set the identity up.
  rctest::mqtt_test_client phone{
      broker, kPhoneUser, kPhonePassword, {"00000000000000", "dev2app/00000000000000"}};
};

}  // namespace msgtest
