// The client set against real brokers: connecting, subscribing, refusals,
// giving up, rejoining a restarted broker, notices and publishing.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messaging/testing.h"
#include "tests/unit/messaging/fixture.h"

namespace {

using msgtest::envelope;
using msgtest::kAgentPassword;
using msgtest::kAgentUser;
using msgtest::kPhonePassword;
using msgtest::kPhoneUser;
using rctest::mqtt_broker;
using rctest::mqtt_message;
using rctest::mqtt_test_client;

// Runs the agent's client set, g_clients_t, against real brokers on loopback addresses and checks
// it through the agent's log, the brokers' logs and test clients acting as phones. Most tests
// start brokers, pass their addresses to configure_brokers, whose order gives the slot numbers,
// and then connect. Connecting and subscribing finish after the connect call returns, so the tests
// wait for a log line before they look at results. A phone has to be ready before the message it
// should catch, and a command is sent only once the broker has logged the agent's subscription.
class ClientSetTest : public msgtest::agent_test {};

// Returns the payload texts themselves, so that callers can compare a notice byte for byte. A
// payload that is not JSON parses to null, which the cJSON lookups accept and report as no match.
std::vector<std::string> notices(const std::vector<mqtt_message>& msgs, const std::string& topic,
                                 const std::string& event) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (m.topic != topic) continue;
    const cjson_ptr doc = json_parse(m.payload);
    const cJSON* e = cJSON_GetObjectItemCaseSensitive(doc.get(), "event_type");
    if (cJSON_IsString(e) && event == e->valuestring) out.push_back(m.payload);
  }
  return out;
}

// Moves on by one character after a match, so overlapping matches count too: aa occurs twice in
// aaa.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(ClientSetTest, EveryClientIsMqtt5WithoutNagleAndAnEightDigitId) {
  mqtt_broker broker(rctest::mqtt_users{{kAgentUser, kAgentPassword}});
  configure_brokers({broker.address()}, broker.port());
  ASSERT_EQ(mqtt_init(), 0);
  // mqtt_init returns before the connection is up; this line is the sign that slot 0 has a live
  // socket to inspect.
  ASSERT_TRUE(wait_log("MQTT已连接 127.0.0.1:" + std::to_string(broker.port())));
  EXPECT_TRUE(std::regex_match(g_clients_t[0].client_id, std::regex("[0-9a-f]{8}")))
      << g_clients_t[0].client_id;
  EXPECT_NE(log().find("(" + g_clients_t[0].client_id + ")"), std::string::npos);

  mosquitto* m = g_clients_t[0].mosq.load();
  ASSERT_NE(m, nullptr);
  const int fd = mosquitto_socket(m);
  // The library answers -1 while it has no socket, which getsockopt could not use.
  ASSERT_GE(fd, 0);
  // Starts at zero, the value that would mean Nagle is still on, so only the socket's own answer
  // can pass the check.
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  // The broker saw an MQTT 5 client with clean start and keep-alive 60.
  EXPECT_TRUE(rctest::wait_until(
      [&] {
        // Matches the broker's own connect line, where p is the protocol version, c the clean
        // start and k the keep-alive. It is polled because another process writes that log.
        return broker.log_text().find("as " + g_clients_t[0].client_id + " (p5, c1, k60, u'" +
                                      kAgentUser + "')") != std::string::npos;
      },
      5000))
      << broker.log_text();
  // The password never reaches the agent's log.
  EXPECT_EQ(log().find(kAgentPassword), std::string::npos);
}

TEST_F(ClientSetTest, CommandsFromEitherTopicOfEitherBrokerAreServedAndRepliesGoThroughBoth) {
  // The agent has one port for all its brokers, so the two share a number and differ in loopback
  // address.
  const int port = rctest::free_tcp_port();
  mqtt_broker a(rctest::mqtt_users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}},
                "127.0.0.1", port);
  mqtt_broker b(rctest::mqtt_users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}},
                "127.0.0.2", port);
  mqtt_test_client phone_a(a, kPhoneUser, kPhonePassword, {mqtt_topic_pure_number()});
  mqtt_test_client phone_b(b, kPhoneUser, kPhonePassword, {mqtt_topic_pure_number()});
  ASSERT_TRUE(phone_a.wait_ready());
  ASSERT_TRUE(phone_b.wait_ready());
  configure_brokers({a.address(), b.address()}, port);
  ASSERT_EQ(mqtt_init(), 0);
  // The second argument is the number of matching lines to wait for, here one per broker.
  ASSERT_TRUE(wait_log("MQTT已连接", 2));
  // Connected does not mean subscribed: a command published before the broker has the subscription
  // would reach nobody.
  for (auto* broker : {&a, &b}) {
    ASSERT_TRUE(rctest::wait_until(
        [&] { return count_of(broker->log_text(), mqtt_topic_ser2dev_number()) >= 1; }, 5000));
  }

  // One probe on the server topic of broker B: the reply reaches both.
  ASSERT_TRUE(
      phone_b.publish(mqtt_topic_ser2dev_number(), envelope(2016, R"({"verify_clear_item":"x"})")));
  // The request went through broker B only, so a reply seen by phone A shows that replies go out
  // through every client.
  ASSERT_TRUE(phone_a.wait_for([](const auto& m) { return m.size() == 1; }));
  ASSERT_TRUE(phone_b.wait_for([](const auto& m) { return m.size() == 1; }));
  // And one on the app topic of broker A.
  ASSERT_TRUE(phone_a.publish(mqtt_topic_app2dev_number(),
                              envelope(2016, R"({"verify_clear_item":"clear"})")));
  // Each phone keeps what it received, so the second reply makes the count two, and index 1 below
  // is that reply.
  ASSERT_TRUE(phone_a.wait_for([](const auto& m) { return m.size() == 2; }));
  ASSERT_TRUE(phone_b.wait_for([](const auto& m) { return m.size() == 2; }));
  EXPECT_EQ(msgtest::body_text(phone_b.messages()[1].payload, "verify_clear_status"), "1");
  // The result counts the clients that took the message, one for each broker.
  EXPECT_EQ(mqtt_publish_to_all(mqtt_topic_pure_number(), "{}", 0), 2);
}

// Follows one slot from its first refusal to being given up. The notice can only travel through
// the healthy broker, so the phone listens there, on both topics.
TEST_F(ClientSetTest, BrokerRefusingTenTimesIsGivenUpAndAnnouncedThroughTheOther) {
  // Short redials let ten refusals add up within the test's waiting time.
  mqtt_set_refusal_redial_ms(20, 20);
  const int port = rctest::free_tcp_port();
  mqtt_broker good(rctest::mqtt_users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}},
                   "127.0.0.1", port);
  // It runs but does not know the agent's user, so it answers each attempt with a refusal, unlike
  // a broker that cannot be reached.
  mqtt_broker refusing(rctest::mqtt_users{{"someone", "else"}}, "127.0.0.2", port);
  mqtt_test_client phone(good, kPhoneUser, kPhonePassword,
                         {mqtt_topic_pure_number(), mqtt_topic_dev2app_number()});
  ASSERT_TRUE(phone.wait_ready());
  configure_brokers({good.address(), refusing.address()}, port);

  ASSERT_EQ(mqtt_init(), 0);
  EXPECT_EQ(mqtt_cycle_report(), 2);  // both exist until the refusals add up
  ASSERT_TRUE(phone.wait_for([](const auto& m) {
    return !notices(m, mqtt_topic_dev2app_number(), "server_failure").empty() &&
           !notices(m, mqtt_topic_pure_number(), "server_failure").empty();
  }));
  // The slot keeps the id after giving up; the log line and the notice are compared with it below.
  const std::string refused_id = g_clients_t[1].client_id;
  EXPECT_TRUE(g_clients_t[1].failed);
  // The client may be released a little after the notice has gone out, so this is polled and not
  // read once.
  EXPECT_TRUE(rctest::wait_until([] { return g_clients_t[1].mosq.load() == nullptr; }, 5000));

  const std::string who = "客户端 127.0.0.2:" + std::to_string(port);
  // Each number from 1 to 10 must occur exactly once, which rules out both skipped and repeated
  // counts.
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(log_count(who + " 连接失败。重试次数: " + std::to_string(i) + "/10"), 1u) << i;
  }
  EXPECT_EQ(log_count("重试次数: 11/10"), 0u);
  EXPECT_EQ(log_count(who + " 达到最大重试次数，不再尝试连接。标记为永久失败。"), 1u);
  EXPECT_EQ(log_count("准备发送服务器故障通知： 127.0.0.2:" + std::to_string(port) + " (" +
                      refused_id + ")"),
            1u);
  // The broker really answered every attempt with a refusal.
  EXPECT_GE(count_of(refusing.log_text(), "not authorised"), 10u) << refusing.log_text();

  // Copies the text, since the vector returned by notices is gone at the end of the statement.
  const auto notice = notices(phone.messages(), mqtt_topic_pure_number(), "server_failure")[0];
  EXPECT_EQ(notice, R"({"event_type":"server_failure","failed_host":"127.0.0.2","failed_port":)" +
                        std::to_string(port) + R"(,"failed_client_id":")" + refused_id +
                        R"(","message":"MQTT server permanently disconnected after multiple )"
                        R"(retries.","message_type":9999})");

  // The count falls from 2 to 1 because a slot without a client no longer counts, while the total
  // in the log stays at two configured brokers.
  EXPECT_EQ(mqtt_cycle_report(), 1);
  EXPECT_EQ(log_count("MQTT 连接状态: 1/2 活跃"), 1u);
  EXPECT_EQ(mqtt_cycle_report(), 1);
  EXPECT_EQ(log_count("MQTT 连接状态: 1/2 活跃"), 1u);  // only changes are reported
  EXPECT_TRUE(mqtt_has_connected());

  // Given up for good: a retry pass leaves it alone, and no second notice.
  EXPECT_EQ(mqtt_retry_failed_clients(), 0);
  EXPECT_EQ(g_clients_t[1].mosq.load(), nullptr);
  ASSERT_TRUE(
      phone.publish(mqtt_topic_app2dev_number(), envelope(2016, R"({"verify_clear_item":"x"})")));
  // A full round trip to the phone: a second notice sent before this reply would normally have
  // arrived by now, so the two counts below mean something.
  ASSERT_TRUE(phone.wait_for(
      [](const auto& m) { return !msgtest::of_type(m, mqtt_topic_pure_number(), 3021).empty(); }));
  EXPECT_EQ(notices(phone.messages(), mqtt_topic_pure_number(), "server_failure").size(), 1u);
  EXPECT_EQ(notices(phone.messages(), mqtt_topic_dev2app_number(), "server_failure").size(), 1u);
}

// Refusals have to come in a row to end a client: a connection that succeeds before the tenth sets
// the count back to zero.
TEST_F(ClientSetTest, RefusedBrokerThatLaterAcceptsHasItsCountCleared) {
  // Slower than in the test before, so that the user can be added after two refusals and well
  // before ten.
  mqtt_set_refusal_redial_ms(100, 1000);
  mqtt_broker broker(rctest::mqtt_users{{kPhoneUser, kPhonePassword}});
  configure_brokers({broker.address()}, broker.port());
  ASSERT_EQ(mqtt_init(), 0);
  ASSERT_TRUE(rctest::wait_until([] { return g_clients_t[0].retry_count >= 2; }, 10000));
  // The agent is not told about this; its next redial simply succeeds.
  broker.set_users({{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}});
  ASSERT_TRUE(wait_log("MQTT已连接"));
  EXPECT_EQ(g_clients_t[0].retry_count, 0);
  EXPECT_FALSE(g_clients_t[0].failed);
  // Guards the test itself: with ten refusals the client would have been given up and the reset
  // never reached.
  EXPECT_LT(log_count("连接失败。重试次数"), 10u);
  EXPECT_EQ(log_count("达到最大重试次数"), 0u);

  // It serves commands like any other.
  mqtt_test_client phone(broker, kPhoneUser, kPhonePassword, {mqtt_topic_pure_number()});
  ASSERT_TRUE(phone.wait_ready());
  ASSERT_TRUE(rctest::wait_until(
      [&] { return count_of(broker.log_text(), mqtt_topic_app2dev_number()) >= 1; }, 5000));
  ASSERT_TRUE(
      phone.publish(mqtt_topic_app2dev_number(), envelope(2016, R"({"verify_clear_item":"x"})")));
  EXPECT_TRUE(phone.wait_for([](const auto& m) { return m.size() == 1; }));
}

// After a lost connection each wait is a random share of the reconnect
// delay doubled per attempt, never below the delay nor above its maximum
// (2 s and 10 s): a fleet that lost its broker spreads its first dials over
// the whole window instead of dialling in the same second.
TEST_F(ClientSetTest, LostConnectionsRedialAfterARandomShareOfTheGrowingDelay) {
  for (int attempt = 1; attempt <= 6; ++attempt) {
    SCOPED_TRACE(attempt);
    const int upper = std::min(10000, 2000 << attempt);
    int lo = INT32_MAX;
    int hi = 0;
    std::vector<int> buckets(4, 0);
    for (int i = 0; i < 2000; ++i) {
      const int d = mqtt_lost_redial_ms(attempt);
      ASSERT_GE(d, 2000);
      ASSERT_LE(d, upper);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
      ++buckets[std::min(3, (d - 2000) * 4 / (upper - 2000 + 1))];
    }
    EXPECT_LT(lo, 2000 + (upper - 2000) / 20);
    EXPECT_GT(hi, upper - (upper - 2000) / 20);
    for (int b : buckets) EXPECT_GT(b, 350);  // 500 each when uniform
  }
  // The same rule with other delays.
  settings_set("mqtt", "reconnect_delay", "1");
  settings_set("mqtt", "reconnect_delay_max", "1");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(mqtt_lost_redial_ms(1 + i % 5), 1000);
}

TEST_F(ClientSetTest, RestartedBrokerIsRejoinedAndCommandsAfterwardsAreAllServed) {
  // Redials every second (the delay and its maximum both 1 s): the test
  // waits for the rejoin, however long a loaded machine takes to restart
  // the broker.
  settings_set("mqtt", "reconnect_delay", "1");
  settings_set("mqtt", "reconnect_delay_max", "1");
  mqtt_broker broker(
      rctest::mqtt_users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}});
  configure_brokers({broker.address()}, broker.port());
  ASSERT_EQ(mqtt_init(), 0);
  ASSERT_TRUE(wait_log("MQTT已连接"));
  // Each connection subscribes to both topics, one after the other.
  const auto subscribed_times = [&](std::size_t n) {
    const std::string text = broker.log_text();
    return count_of(text, mqtt_topic_app2dev_number()) == n &&
           count_of(text, mqtt_topic_ser2dev_number()) == n;
  };
  // Both subscriptions of the first connection have reached the broker
  // before it goes away.
  ASSERT_TRUE(
      rctest::wait_until([&] { return subscribed_times(1); }, 5000 * rctest::kSanitizerSlowdown))
      << broker.log_text();

  broker.restart();
  // The lost connection is dialled again and the connect callback
  // subscribes again.
  ASSERT_TRUE(wait_log("MQTT已连接", 2, 60000));
  // Commands sent between the reconnect and the new subscriptions would be lost, so publishing
  // waits for both.
  ASSERT_TRUE(rctest::wait_until([&] { return subscribed_times(2); }, 30000)) << broker.log_text();
  EXPECT_TRUE(mqtt_has_connected());
  EXPECT_EQ(g_clients_t[0].retry_count, 0);

  mqtt_test_client phone(broker, kPhoneUser, kPhonePassword, {mqtt_topic_pure_number()});
  ASSERT_TRUE(phone.wait_ready());
  // Taken before the first command, so that only the lines of this batch are counted.
  const std::size_t before = log_count("不使用验证");
  constexpr int kCommands = 50;
  for (int i = 0; i < kCommands; ++i) {
    // Even numbers go to the app topic and odd ones to the server topic, 25 each, so losing either
    // subscription loses half the commands.
    const std::string& topic =
        i % 2 == 0 ? mqtt_topic_app2dev_number() : mqtt_topic_ser2dev_number();
    ASSERT_TRUE(
        phone.publish(topic, envelope(3, R"({"pwm_ctrl":{"speed":)" + std::to_string(i) + "}}")));
  }
  // Each motion command logs this warning once, which makes it a counter of commands handled. The
  // wait ends at 50 new lines, and the next check fails if there are more.
  EXPECT_TRUE(wait_log("不使用验证", before + kCommands, 30000));
  EXPECT_EQ(log_count("不使用验证"), before + kCommands);
}

// With no broker set there is nothing to connect to: the first attempt and three retries give four
// result lines and then -1.
TEST_F(ClientSetTest, NoBrokerConfiguredFailsAfterThreeRetries) {
  EXPECT_EQ(mqtt_connect_with_retries(), -1);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(log_count("[WARN] wait... mqtt reconect,retry:" + std::to_string(i) + "/3"), 1u);
  }
  EXPECT_EQ(log_count("[ERROR] mqtt init failed after 3 retries"), 1u);
  EXPECT_EQ(log_count("MQTT初始化结果: success=0 failure=0 total=0"), 4u);
  EXPECT_EQ(mqtt_not_ready(), 1);
  EXPECT_FALSE(mqtt_has_connected());
  EXPECT_EQ(mqtt_cycle_report(), 0);
  EXPECT_EQ(log_count("MQTT 连接状态: 0/0 活跃"), 1u);
}

// Creating a client and reaching its broker are separate here: the failed first connect still
// counts as a success, and the slot keeps its client for later dials.
TEST_F(ClientSetTest, ABrokerThatCannotBeResolvedKeepsItsClientAndIsDialledAgain) {
  mqtt_set_refusal_redial_ms(50, 1000);
  // Names under .invalid are reserved and never resolve, so the failure does not depend on the
  // network.
  mqtt_broker broker(rctest::mqtt_users{{kAgentUser, kAgentPassword}});
  // A host name that cannot be resolved (yet) fails the first connect at once.
  configure_brokers({"no-such-host.invalid", broker.address()}, broker.port());
  EXPECT_EQ(mqtt_connect_with_retries(), 0);
  EXPECT_EQ(log_count("[INFO] mqtt success"), 1u);
  EXPECT_EQ(log_count("mosquitto_connect_async 失败，主机 no-such-host.invalid:"), 1u);
  EXPECT_EQ(log_count("添加 MQTT 客户端"), 0u);
  EXPECT_EQ(log_count("MQTT初始化结果: success=2 failure=0 total=2"), 1u);
  ASSERT_NE(g_clients_t[0].mosq.load(), nullptr);
  // Kept to show later that the redials use this very client and do not build another.
  mosquitto* unresolved = g_clients_t[0].mosq.load();
  EXPECT_EQ(mqtt_not_ready(), 0);
  EXPECT_EQ(mqtt_cycle_report(), 2);

  // The same client is dialled again and again, never given up (no refusal
  // was ever answered), and a retry pass leaves both slots alone.
  const unsigned generation = g_clients_t[0].generation;
  // Long enough for several dials at 50 ms each.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g_clients_t[0].mosq.load(), unresolved);
  EXPECT_EQ(g_clients_t[0].generation, generation);
  EXPECT_FALSE(g_clients_t[0].failed);
  EXPECT_EQ(g_clients_t[0].retry_count, 0);
  mosquitto* before = g_clients_t[1].mosq.load();
  EXPECT_EQ(mqtt_retry_failed_clients(), 0);
  EXPECT_EQ(g_clients_t[1].mosq.load(), before);
  EXPECT_EQ(g_clients_t[0].mosq.load(), unresolved);
  // Nothing was created or failed in this pass: both slots already had a client, and the total
  // still counts them.
  EXPECT_EQ(log_count("MQTT初始化结果: success=0 failure=0 total=2"), 1u);
}

// One reachable broker among many names that do not resolve: the redials of
// the unresolvable ones are scheduled from the creating thread while the
// redial worker waits for the earliest of them, and again on every pass of a
// full re-initialisation, so new dials keep landing on a worker that is
// already waiting. Commands are served throughout and every slot keeps its
// client.
TEST_F(ClientSetTest, RedialsOfManyUnresolvableBrokersOverlapWhileTheReachableOneServes) {
  mqtt_set_refusal_redial_ms(20, 200);
  mqtt_broker broker(
      rctest::mqtt_users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}});
  std::vector<std::string> hosts{broker.address()};
  for (int i = 1; i <= 9; ++i) hosts.push_back("rcagent-nowhere-" + std::to_string(i) + ".invalid");
  configure_brokers(hosts, broker.port());
  mqtt_test_client phone(broker, kPhoneUser, kPhonePassword, {mqtt_topic_pure_number()});
  ASSERT_TRUE(phone.wait_ready());
  std::size_t answered = 0;
  for (int round = 0; round < 8; ++round) {
    const std::size_t connected = log_count("MQTT已连接 " + broker.address() + ":");
    ASSERT_EQ(round == 0 ? mqtt_connect_with_retries() : mqtt_init(), 0);
    ASSERT_TRUE(wait_log("MQTT已连接 " + broker.address() + ":", connected + 1));
    ASSERT_TRUE(rctest::wait_until(
        [&] {
          return count_of(broker.log_text(), mqtt_topic_ser2dev_number()) >=
                 static_cast<std::size_t>(round + 1);
        },
        10000));
    // A handful of commands while the unresolvable names are dialled again.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(phone.publish(mqtt_topic_app2dev_number(),
                                envelope(2016, R"({"verify_clear_item":"x"})")));
      ++answered;
      ASSERT_TRUE(phone.wait_for([&](const auto& m) { return m.size() >= answered; }))
          << "round " << round;
    }
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(g_clients_t[i].mosq.load(), nullptr) << i;
    EXPECT_FALSE(g_clients_t[i].failed) << i;
  }
  EXPECT_EQ(mqtt_cycle_report(), 10);
  EXPECT_EQ(log_count("连接失败。重试次数"), 0u);
}

// A broker that is not up yet when the agent starts (the board boots faster
// than its broker) is dialled again every reconnect delay for as long as
// it takes, and served within one delay of coming up. The table runs the
// same path with the broker down for a few dials and for many.
struct late_broker_case {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique.
  const char* name;
  // How long the broker stays away, counted from when the other broker has connected.
  int down_ms;
  // The delay between dials, and also the base of the time limit: 200 allows 1700 ms after the
  // broker is back.
  int redial_ms;
};

class LateBrokerTest : public ClientSetTest,
                       public ::testing::WithParamInterface<late_broker_case> {};

TEST_P(LateBrokerTest, IsConnectedWithinOneDelayOfComingUp) {
  const late_broker_case& p = GetParam();
  // The upper limit is ten times the delay, so a delay that grew while the broker was away could
  // break the time limit below.
  mqtt_set_refusal_redial_ms(p.redial_ms, 10 * p.redial_ms);
  const int port = rctest::free_tcp_port();
  const rctest::mqtt_users users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}};
  mqtt_broker up(users, "127.0.0.1", port);
  mqtt_broker late(users, "127.0.0.2", port);
  late.stop();
  // The absent broker takes slot 0, so the test also shows that its failure does not keep slot 1
  // from connecting.
  configure_brokers({late.address(), up.address()}, port);
  EXPECT_EQ(mqtt_connect_with_retries(), 0);
  ASSERT_TRUE(wait_log("MQTT已连接 127.0.0.1:"));
  EXPECT_EQ(log_count("mosquitto_connect_async 失败，主机 127.0.0.2:"), 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(p.down_ms));
  EXPECT_EQ(log_count("MQTT已连接 127.0.0.2:"), 0u);
  EXPECT_EQ(log_count("连接失败。重试次数"), 0u);  // unreachable is not a refusal
  late.start();
  // Read after start returns, from a clock that changes of the system time do not move.
  const auto up_at = std::chrono::steady_clock::now();
  // Waits longer than the limit allows, 7000 ms against 1700 for a delay of 200, so that a late
  // connection is measured and printed before it fails.
  ASSERT_TRUE(wait_log("MQTT已连接 127.0.0.2:", 1, 10 * p.redial_ms + 5000));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - up_at);
  std::printf("%s: connected %lld ms after the broker came up\n", p.name,
              static_cast<long long>(took.count()));
  // One delay, plus the broker's start and a loaded machine's scheduling.
  EXPECT_LT(took.count(), p.redial_ms + 1500);
  // Many dials must end in one connection, not in several that were queued while the broker was
  // away.
  EXPECT_EQ(log_count("MQTT已连接 127.0.0.2:"), 1u);

  // Commands through the late broker are served.
  ASSERT_TRUE(rctest::wait_until(
      [&] { return count_of(late.log_text(), mqtt_topic_ser2dev_number()) >= 1; }, 5000));
  mqtt_test_client phone(late, kPhoneUser, kPhonePassword, {mqtt_topic_pure_number()});
  ASSERT_TRUE(phone.wait_ready());
  ASSERT_TRUE(
      phone.publish(mqtt_topic_app2dev_number(), envelope(2016, R"({"verify_clear_item":"x"})")));
  EXPECT_TRUE(phone.wait_for([](const auto& m) { return m.size() == 1; }));
}

// At 200 ms, 700 ms leaves room for about three dials and 4000 ms for about twenty; with a delay
// of 2000 ms, only one falls into the 3000 ms.
INSTANTIATE_TEST_SUITE_P(Delays, LateBrokerTest,
                         ::testing::Values(late_broker_case{"few_dials", 700, 200},
                                           late_broker_case{"many_dials", 4000, 200},
                                           late_broker_case{"library_delay", 3000, 2000}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// Sets up the client set twenty times for the same broker and gathers the ids, so each round has
// to give slot 0 a new client.
TEST_F(ClientSetTest, ClientIdsAreRandomNotTiedToTheBoard) {
  mqtt_broker broker(rctest::mqtt_users{{kAgentUser, kAgentPassword}});
  std::set<std::string> ids;
  std::set<std::string> halves;
  for (int i = 0; i < 20; ++i) {
    configure_brokers({broker.address()}, broker.port());
    ASSERT_EQ(mqtt_init(), 0);
    const std::string id = g_clients_t[0].client_id;
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
    ids.insert(id);
    // The last four of the eight digits, the part that would repeat if ids came from the time.
    halves.insert(id.substr(4));
  }
  // A time-based id repeats its second half on one board (and across boards
  // of one batch); a random one does not.
  EXPECT_EQ(ids.size(), 20u);
  // Four hex digits give 65536 values, so two of twenty may match by chance; up to four repeats
  // are let through.
  EXPECT_GT(halves.size(), 15u);
}

TEST_F(ClientSetTest, SlotCreationChecksIndexAndHostAndKeepsAnExistingClient) {
  mqtt_broker broker(rctest::mqtt_users{{kAgentUser, kAgentPassword}});
  // Index 15 is already past the last slot and is refused before any client is made.
  EXPECT_EQ(add_mqtt_create("127.0.0.1", broker.port(), 15), -1);
  EXPECT_EQ(log_count("[ERROR] 达到最大服务器限制，索引 15。"), 1u);
  EXPECT_EQ(add_mqtt_create("", broker.port(), 3), -1);
  // Null and an empty name end in the same message, hence two of them in the log.
  EXPECT_EQ(add_mqtt_create(nullptr, broker.port(), 3), -1);
  EXPECT_EQ(log_count("[ERROR] 主机名为空，索引 3。"), 2u);

  ASSERT_EQ(add_mqtt_create("127.0.0.1", broker.port(), 2), 0);
  mosquitto* first = g_clients_t[2].mosq.load();
  const std::string id = g_clients_t[2].client_id;
  // The same host and port again is a success that changes nothing: pointer and id both stay.
  EXPECT_EQ(add_mqtt_create("127.0.0.1", broker.port(), 2), 0);
  EXPECT_EQ(g_clients_t[2].mosq.load(), first);
  EXPECT_EQ(g_clients_t[2].client_id, id);
  // Another host replaces the client (a long name is cut to 127 characters).
  const std::string long_host = "localhost" + std::string(200, '.');
  EXPECT_EQ(add_mqtt_create(long_host.c_str(), broker.port(), 2), 0);
  // A new client (the allocator may well hand out the old one's address
  // again, so its fresh id tells).
  EXPECT_NE(g_clients_t[2].client_id, id);
  EXPECT_EQ(g_clients_t[2].host.size(), 127u);
}

// The return value counts messages handed to clients, so missing arguments and an empty set both
// give 0 rather than an error code.
TEST_F(ClientSetTest, PublishingNeedsTopicAndPayloadAndCountsLiveClients) {
  EXPECT_EQ(mqtt_publish_to_all("t", "{}", 0), 0);  // no clients
  mqtt_broker broker(
      rctest::mqtt_users{{kAgentUser, kAgentPassword}, {kPhoneUser, kPhonePassword}});
  mqtt_test_client phone(broker, kPhoneUser, kPhonePassword,
                         {mqtt_topic_pure_number(), mqtt_topic_dev2app_number()});
  ASSERT_TRUE(phone.wait_ready());
  configure_brokers({broker.address()}, broker.port());
  ASSERT_EQ(mqtt_init(), 0);
  ASSERT_TRUE(wait_log("MQTT已连接"));
  EXPECT_EQ(mqtt_publish_to_all(mqtt_topic_pure_number(), nullptr, 0), 0);
  EXPECT_EQ(mqtt_publish_to_all(nullptr, "{}", 0), 0);
  // Without any topic there is nothing to send, although the payload is valid and a client is
  // connected.
  EXPECT_EQ(mqtt_publish_to_topics(nullptr, nullptr, "{}", 0), 0);

  // One call sends the same text to both topics, so the phone receives two messages.
  send_fail_mqtt_conect();
  const std::string expected = R"({"event_type":"server_connect_failure","message_type":9999})";
  ASSERT_TRUE(phone.wait_for([](const auto& m) { return m.size() == 2; }));
  EXPECT_EQ(phone.messages_on(mqtt_topic_dev2app_number()).at(0).payload, expected);
  EXPECT_EQ(phone.messages_on(mqtt_topic_pure_number()).at(0).payload, expected);
  // A null topic is left out and the other is still served: one topic on one client makes 1.
  EXPECT_EQ(mqtt_publish_to_topics(mqtt_topic_dev2app_number(), nullptr, "{}", 0), 1);
}

}  // namespace
