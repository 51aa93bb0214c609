// The outbox and the route table: how replies leave and how messages find
// their handlers without the subsystems knowing the MQTT layer.
#include <gtest/gtest.h>

#include <string>

#include "runtime/message_routes.h"
#include "runtime/outbox.h"
#include "runtime/testing.h"
#include "tests/support/outbox_capture.h"

namespace {

int s_calls = 0;
void handler_a(const cJSON*) {
  ++s_calls;
}
void handler_b(const cJSON*) {}

class RouteTable : public ::testing::Test {
 protected:
  // The table outlives a single test, so it is emptied before and after each one; otherwise type 3
  // left by one test could refuse a route in the next.
  void SetUp() override { message_routes_clear(); }
  void TearDown() override { message_routes_clear(); }
};

TEST_F(RouteTable, ATypeHasOneRouteAndTheSameRouteMayBeRegisteredAgain) {
  // The fields are the type, the gated flag and the handler. Repeating all three returns 0, while
  // a different handler or flag under the same type returns -1.
  EXPECT_EQ(message_route_register({3, true, handler_a}), 0);
  EXPECT_EQ(message_route_register({3, true, handler_a}), 0);
  EXPECT_EQ(message_route_register({3, true, handler_b}), -1);
  EXPECT_EQ(message_route_register({3, false, handler_a}), -1);
  EXPECT_EQ(message_route_register({9, false, nullptr}), -1);
  EXPECT_EQ(message_route_register({2001, false, handler_b}), 0);
  EXPECT_EQ(message_route_register({-5, false, handler_b}), 0);

  // The two refused attempts on type 3 must leave the first route as it was, still gated and still
  // on handler_a.
  const auto r3 = message_route_find(3);
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->gated);
  EXPECT_EQ(r3->handler, &handler_a);
  EXPECT_TRUE(message_route_find(2001));
  EXPECT_TRUE(message_route_find(-5));
  // Type 9 was refused for its null handler, so it must be as unknown as type 4, which was never
  // offered.
  EXPECT_FALSE(message_route_find(9));
  EXPECT_FALSE(message_route_find(4));
}

TEST_F(RouteTable, LocalEnvelopesGoToTheInstalledDispatcher) {
  message_dispatcher_install(nullptr);
  // Without a dispatcher the result is -1; with one, its own return value is passed on, here 7.
  EXPECT_EQ(message_dispatch(nullptr), -1);
  message_dispatcher_install([](const cJSON*) { return 7; });
  EXPECT_EQ(message_dispatch(nullptr), 7);
  message_dispatcher_install(nullptr);
}

TEST(Outbox, PublishesThroughWhatIsInstalledAndNothingWithoutIt) {
  // Installing hands back the previous publisher, which is kept so that the end of the test can
  // restore it.
  const outbox_publisher before = outbox_install(nullptr);
  EXPECT_EQ(outbox_publish_to_all("t", "p", 0), 0);
  {
    rctest::outbox_capture box(2);
    // With box(2), publishing to one topic returns 2, and publishing to both "c" and "d" returns
    // 4.
    EXPECT_EQ(outbox_publish_to_all("a", "x", 1), 2);
    // A null topic or payload returns 0 and records nothing, which is why only a, b, c and d are
    // found below.
    EXPECT_EQ(outbox_publish_to_all(nullptr, "x", 0), 0);
    EXPECT_EQ(outbox_publish_to_all("a", nullptr, 0), 0);
    EXPECT_EQ(outbox_publish_to_topics("b", nullptr, "y", 0), 2);
    EXPECT_EQ(outbox_publish_to_topics("c", "d", "z", 0), 4);
    const auto msgs = box.messages();
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0].topic, "a");
    EXPECT_EQ(msgs[0].qos, 1);
    EXPECT_EQ(box.on("d"), std::vector<std::string>{"z"});
  }
  // The capture put back what was there before it.
  EXPECT_EQ(outbox_publish_to_all("t", "p", 0), 0);
  outbox_install(before);
}

TEST(Outbox, EnvelopesPutTheBodyFirst) {
  cjson_ptr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "k", "v");
  EXPECT_EQ(mqtt_envelope_print(std::move(body), 3020),
            R"({"body":{"k":"v"},"head":{"message_type":3020}})");
  // A null body gives an empty string, not an envelope with an empty body.
  EXPECT_EQ(mqtt_envelope_print(nullptr, 1), "");
}

}  // namespace
