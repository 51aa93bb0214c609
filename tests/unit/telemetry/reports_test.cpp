// The heartbeat thread's reports: when each is due, which vehicles send it,
// and how the angle report looks on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "identity/device_identity.h"
#include "telemetry/telemetry.h"
#include "tests/support/outbox_capture.h"

namespace {

std::atomic<int> s_fast_ticks{0};
std::atomic<int> s_slow_ticks{0};
int s_fast_sent = 0;
int s_slow_sent = 0;
int s_beat_sent = 0;
bool s_slow_applies = false;

class TelemetryReports : public ::testing::Test {
 protected:
  void SetUp() override {
    telemetry_reports_clear();
    g_heartbeat_count = 0;
    s_fast_ticks = 0;
    s_slow_ticks = 0;
    s_fast_sent = s_slow_sent = s_beat_sent = 0;
    s_slow_applies = false;
  }
  void TearDown() override {
    telemetry_reports_clear();
    g_heartbeat_count = 0;
  }
};

TEST_F(TelemetryReports, EachIsSentAtItsPeriodOnTheVehiclesItAppliesTo) {
  ASSERT_EQ(telemetry_report_register({"fast", 3, &s_fast_ticks, nullptr, [] { ++s_fast_sent; }}),
            0);
  ASSERT_EQ(telemetry_report_register(
                {"slow", 5, &s_slow_ticks, [] { return s_slow_applies; }, [] { ++s_slow_sent; }}),
            0);
  ASSERT_EQ(telemetry_report_register({"beat", 0, nullptr, nullptr, [] { ++s_beat_sent; }}), 0);

  // Ticks run, whether slow applies meanwhile, then the sends so far and
  // the ticks to the next one due.
  struct step {
    int ticks;
    bool slow_applies;
    int fast_sent;
    int slow_sent;
    int until_due;
  };
  const step steps[] = {
      {1, false, 0, 0, 2},  // tick 1
      {2, false, 1, 0, 3},  // tick 3: fast due, slow counted but not sent
      {2, false, 1, 0, 1},  // tick 5: slow's counter cleared all the same
      {1, true, 2, 0, 3},   // tick 6: fast due; slow counts 1 of 5 now
      {4, true, 3, 1, 2},   // tick 10: slow due; fast (ticks 7..9) sent at 9
  };
  int beats = 0;
  for (const step& s : steps) {
    s_slow_applies = s.slow_applies;
    for (int i = 0; i < s.ticks; ++i) {
      telemetry_tick_count();
      telemetry_send_due();
      ++beats;
    }
    EXPECT_EQ(s_fast_sent, s.fast_sent) << beats;
    EXPECT_EQ(s_slow_sent, s.slow_sent) << beats;
    EXPECT_EQ(s_beat_sent, beats);
    EXPECT_EQ(telemetry_ticks_until_due(), s.until_due) << beats;
  }
  EXPECT_EQ(g_heartbeat_count, beats);
}

TEST_F(TelemetryReports, ANameIsRegisteredOnceAndIncompleteReportsAreRefused) {
  EXPECT_EQ(telemetry_report_register({"fast", 3, nullptr, nullptr, [] { ++s_fast_sent; }}), -1);
  EXPECT_EQ(telemetry_report_register({"fast", 3, &s_fast_ticks, nullptr, nullptr}), -1);
  ASSERT_EQ(telemetry_report_register({"fast", 3, &s_fast_ticks, nullptr, [] { ++s_fast_sent; }}),
            0);
  ASSERT_EQ(telemetry_report_register({"fast", 3, &s_fast_ticks, nullptr, [] { ++s_fast_sent; }}),
            0);
  for (int i = 0; i < 3; ++i) telemetry_tick_count();
  EXPECT_EQ(s_fast_ticks, 3);
  telemetry_send_due();
  EXPECT_EQ(s_fast_sent, 1);
  EXPECT_EQ(s_fast_ticks, 0);
}

TEST_F(TelemetryReports, TheHeartbeatAloneIsDueEveryThirtyTicks) {
  EXPECT_EQ(telemetry_ticks_until_due(), 30);
  g_heartbeat_count = 29;
  EXPECT_EQ(telemetry_ticks_until_due(), 1);
  g_heartbeat_count = 40;
  EXPECT_EQ(telemetry_ticks_until_due(), 1);
}

TEST_F(TelemetryReports, EveryVehicleRunsTheBeatUnlessTheCheckSaysOtherwise) {
  EXPECT_TRUE(telemetry_beat_runs());
  telemetry_beat_check_install([] { return false; });
  EXPECT_FALSE(telemetry_beat_runs());
  telemetry_reports_clear();
  EXPECT_TRUE(telemetry_beat_runs());
}

TEST(TelemetryAngle, OneUnformattedObjectOnTheRealTimeTopic) {
  rctest::outbox_capture box;
  tank_angle_report_publish(160);
  tank_angle_report_publish(12.5);
  const auto sent = box.messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].topic, std::string("dev_rtinfo/") + mqtt_topic_pure_number());
  EXPECT_EQ(sent[0].payload, R"({"type":"tank_angle","angle":160})");
  EXPECT_EQ(sent[0].qos, 0);
  EXPECT_EQ(sent[1].payload, R"({"type":"tank_angle","angle":12.5})");
}

}  // namespace
