// Message 2028 on the real agent: a VPN join whose client never answers
// (an auth key that waits for an interactive login) runs beside the drive
// commands of the same broker, and is ended at its time limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/test_support.h"
#include "tests/support/vehicle.h"

namespace {

using rctest::envelope;
using rctest::trace_call;
using rctest::vehicle;

constexpr const char* kNumber = "RC020300000001";  // tank 203

// The time of the first `call` with `args` among `calls`, or -1.
std::int64_t time_of(const std::vector<trace_call>& calls, const std::string& call,
                     const std::vector<long long>& args) {
  for (const trace_call& c : calls) {
    if (c.is(call, args)) return c.ns;
  }
  return -1;
}

TEST(VpnJoin, AJoinThatNeverReturnsLeavesDriveAndPinCommandsOnTheSameBrokerAtOnce) {
  vehicle tank(kNumber, {{"maintenance", {{"vpn_command_timeout_s", "4"}}}});
  // `tailscale up` of the stand-in takes ten minutes to answer.
  rctest::write_file(tank.env().tools.answer_dir + "/tailscale.sleep", "600\n");
  tank.start();
  tank.send(envelope(2028, R"({"authkey":""})"));
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        for (const std::string& c : tank.env().tools.calls()) {
          if (c.rfind("tailscale up", 0) == 0) return true;
        }
        return false;
      },
      10000))
      << tank.env().log_text();

  // While the join hangs: forward, then the turret pin, each moving its
  // output within a moment.
  std::int64_t from = clock_mono_ns();
  tank.send(rctest::drive(1, 60));
  ASSERT_TRUE(rctest::wait_until(
      [&] {
        return time_of(tank.trace(from), "pwmWrite", {21, 80}) >= 0;
      },
      1500))
      << "a drive command waited behind the VPN join";
  std::printf("drive moved the output %.1f ms after it was sent\n",
              static_cast<double>(time_of(tank.trace(from), "pwmWrite", {21, 80}) - from) / 1e6);
  from = clock_mono_ns();
  tank.send(envelope(4, R"({"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1}})"));
  EXPECT_TRUE(rctest::wait_until(
      [&] {
        for (const trace_call& c : tank.trace(from)) {
          if (c.args.size() == 2 && c.args[0] == 5) return true;
        }
        return false;
      },
      1500))
      << "a pin command waited behind the VPN join";

  // The join is ended at its limit and fails as a join that did not start.
  EXPECT_TRUE(tank.env().wait_log("tailscale_control: tailscale up timed out after 4 s", 15000));
  EXPECT_TRUE(tank.env().wait_log("tailscale_control: Failed to start Tailscale, ret=", 5000));
  EXPECT_TRUE(tank.agent().running());
}

}  // namespace
