// Heartbeats: every 30 ticks of 100 ms while a client is live, never for the
// robot (type 501).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "messaging/testing.h"
#include "tests/unit/messaging/fixture.h"

namespace {

using msgtest::of_type;

class HeartbeatTest : public msgtest::broker_test {
 protected:
  std::vector<std::string> heartbeats() const {
    return of_type(phone.messages(), mqtt_topic_dev2app_number(), 1);
  }
};

TEST_F(HeartbeatTest, SentEveryThirtyTicksOnBothTopics) {
  g_heartbeat_count = 0;
  for (int i = 0; i < 29; ++i) mqtt_beat_tick();
  barrier();
  EXPECT_TRUE(heartbeats().empty());
  EXPECT_EQ(mqtt_not_ready(), 0);

  mqtt_beat_tick();
  ASSERT_TRUE(phone.wait_for([](const auto& m) {
    return of_type(m, mqtt_topic_dev2app_number(), 1).size() == 1 &&
           of_type(m, mqtt_topic_pure_number(), 1).size() == 1;
  }));
  EXPECT_EQ(g_heartbeat_count, 0);

  const std::string hb = heartbeats()[0];
  EXPECT_EQ(hb, replies_of(1)[0]);
  // Body first, its keys in this order, then the head.
  const std::regex shape(
      R"re(\{"body":\{"ip":"(\d+\.\d+\.\d+\.\d+)","ID":"([^"]*)","V":"(-?\d+\.\d\d)","I":"(-?\d+\.\d\d)","Tem":"[^"]*","version":"([^"]*)"\},"head":\{"message_type":1\}\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(hb, m, shape)) << hb;
  EXPECT_EQ(m[1], ipaddr_text());
  EXPECT_EQ(m[2], mqtt_topic_app2dev_number());
  EXPECT_EQ(m[5], program_version());

  for (int i = 0; i < 59; ++i) mqtt_beat_tick();
  barrier();
  EXPECT_EQ(heartbeats().size(), 2u);
}

TEST_F(HeartbeatTest, NoneWithoutALiveClient) {
  mqtt_destroy_all_clients();
  g_heartbeat_count = 0;
  for (int i = 0; i < 100; ++i) mqtt_beat_tick();
  EXPECT_EQ(mqtt_not_ready(), 1);
  EXPECT_EQ(g_heartbeat_count, 100);

  // Once a client is live again the overdue heartbeat goes out at the next tick.
  ASSERT_EQ(mqtt_init(), 0);
  ASSERT_TRUE(wait_log("MQTT已连接", 2));
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        const std::string text = broker.log_text();
        std::size_t n = 0;
        for (auto at = text.find(mqtt_topic_ser2dev_number()); at != std::string::npos;
             at = text.find(mqtt_topic_ser2dev_number(), at + 1)) {
          ++n;
        }
        return n == 2;
      },
      5000));
  barrier();
  EXPECT_TRUE(heartbeats().empty());
  mqtt_beat_tick();
  EXPECT_EQ(mqtt_not_ready(), 0);
  EXPECT_TRUE(phone.wait_for(
      [](const auto& m) { return of_type(m, mqtt_topic_dev2app_number(), 1).size() == 1; }));
}

// The real loop, on the real clock: three heartbeats about 3 s apart.
TEST_F(HeartbeatTest, LoopSendsEveryThreeSeconds) {
  std::atomic<bool> stop{false};
  g_heartbeat_count = 0;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::thread loop([&] { mqtt_beat_run(stop); });
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(phone.wait_for(
        [&](const auto& m) { return of_type(m, mqtt_topic_dev2app_number(), 1).size() >= n; },
        8000))
        << n;
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  stop = true;
  loop.join();
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1])
            .count();
    EXPECT_GT(gap, 2500) << i;
    EXPECT_LT(gap, 3700) << i;
  }
  EXPECT_EQ(log_count("[INFO] thread_mqtt_beat start"), 1u);
  EXPECT_EQ(s_webrtc_index, 1);
  // MQTT was ready, so the verification switch was asked for (and, with no
  // answer, asked again a few seconds apart, at most three times).
  EXPECT_EQ(log_count("发送验证开关查询(3013), 第1/3次"), 1u);
  EXPECT_GE(replies_of(3013).size(), 1u);
  EXPECT_LE(replies_of(3013).size(), 3u);
}

TEST_F(HeartbeatTest, RobotSendsNoneAndTheLoopEnds) {
  g_device_type = 501;
  g_heartbeat_count = 0;
  std::atomic<bool> stop{false};
  std::thread loop([&] { mqtt_beat_run(stop); });
  loop.join();  // ends by itself
  EXPECT_EQ(log_count("[INFO] device am robot and no c/c++"), 1u);
  barrier();
  // The switch query still goes out before the loop ends; heartbeats never.
  EXPECT_EQ(replies_of(3013).size(), 1u);
  EXPECT_TRUE(heartbeats().empty());
  EXPECT_TRUE(replies_of(1).empty());
}

}  // namespace
