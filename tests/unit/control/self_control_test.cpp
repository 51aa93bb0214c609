// Self-control mode: action definitions and run orders, the task driven
// tick by tick (the test is the mode's 20 ms clock), the hand-back to live
// control, malformed messages, and the watchdog hand-over in real time.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/devcontrol_common.h"
#include "control/self_devicecontrol.h"
#include "control/testing.h"
#include "platform/gpio.h"
#include "tests/unit/control/control_fixture.h"

namespace {

using ctltest::calls_now;
using ctltest::ControlTest;
using ctltest::writes_from;

// Hands an action definition to its receiver. The parsed tree belongs to a temporary that lives
// until the call returns, so the receiver gets a pointer that is valid during the call only.
void define(const std::string& json) {
  receive_self_contorl_date_mqtt(json_parse(json).get());
}
// The same for a run order, which names the defined actions by id and gives each step its pause
// and its run time.
void order(const std::string& json) {
  receive_self_contorl_mqtt(json_parse(json).get());
}

using write_list = std::vector<std::pair<std::string, std::vector<long long>>>;

// Keeps the call name and the arguments and drops the rest of each record, such as its time, so
// that two recordings made at different moments can be compared as equal.
write_list writes_since(std::size_t mark) {
  write_list out;
  for (const sim_call& c : writes_from(mark)) out.emplace_back(c.call, c.args);
  return out;
}

// Matches the name and the whole argument list, at whatever position the write stands.
bool has(const write_list& w, const std::string& call, std::vector<long long> args) {
  for (const auto& [c, a] : w) {
    if (c == call && a == args) return true;
  }
  return false;
}

// The task runs on its own thread of control, but its clock moves only when a test calls tick().
// Each tick is followed by a wait until the task has dealt with it, so a run can be written down
// as a string with one letter per 20 ms.
class SelfControl : public ControlTest {
 protected:
  // The base fixture comes first, then model 101, whose stop writes 75 to pin 21. tick()
  // recognises a stop by that write.
  void SetUp() override {
    ControlTest::SetUp();
    device_init(101);
  }
  // One 20 ms tick, dealt with by the task. What the task did: 'a' replayed
  // the action on pin 23, 'b' the one on pin 24, 's' stopped the vehicle,
  // '.' nothing.
  char tick() {
    // Taken before the clock moves, so that only the writes of this one tick are judged.
    const std::size_t mark = calls_now();
    set_self_control_time_countfuntion();
    // Without this wait the writes could be read before the task has made them. It is an EXPECT
    // because the fatal ASSERT form cannot be used in a function that returns a value.
    EXPECT_TRUE(self_control_task_settle(2000));
    const write_list w = writes_since(mark);
    if (w.empty()) return '.';
    // Looked for before the replays: a tick that both replayed an action and stopped the vehicle
    // reads as 's'.
    if (has(w, "pwmWrite", {21, 75})) return 's';
    if (has(w, "digitalWrite", {23, 1})) return 'a';
    if (has(w, "digitalWrite", {24, 1})) return 'b';
    // Writes that fit none of the three cases show up as a wrong letter in the compared string.
    return '?';
  }
  std::string ticks(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += tick();
    return out;
  }
  // An ASSERT that fails here leaves this helper only; the calling test goes on with the failure
  // recorded.
  void switch_on(const std::string& run_order) {
    order(run_order);
    ASSERT_TRUE(self_control_task_settle(2000));
    ASSERT_EQ(get_self_control_index(), 1);
  }
};

TEST_F(SelfControl, ActionRunsForItsTimeThenStopsAndThePassRepeatsAfterTheInterval) {
  define(
      R"({"switch_status":1,"config":[{"action_id":3,"action":[{"combination":23,"speed":1}]}]})");
  switch_on(
      R"({"switch_status":1,"interval":1000,"id_run":[3],"run_cool":[0],"timed_run":[2000]})");
  // 2 s of replays (100 ticks), the stop, 1 s of pause, then again.
  const std::string expected =
      std::string(100, 'a') + "s" + std::string(49, '.') + "." + std::string(20, 'a');
  // 2000 ms are 100 replays, then one tick for the stop, 1000 ms of interval are 50 idle ticks,
  // and 20 ticks of the second pass follow: 100 + 1 + 50 + 20 = 171.
  EXPECT_EQ(ticks(171), expected);
  EXPECT_EQ(log_count("open device auto"), 1);
}

TEST_F(SelfControl, StepsWaitTheirPauseRunTheirTimeAndFollowEachOther) {
  define(R"({"switch_status":1,"config":[
      {"action_id":1,"action":[{"combination":23,"speed":1}]},
      {"action_id":2,"action":[{"combination":24,"speed":1}]}]})");
  switch_on(R"({"switch_status":1,"interval":0,"id_run":[1,2],"run_cool":[100,0],
                "timed_run":[60,40]})");
  // One pass is 12 ticks: 100 ms of pause (5), 60 ms of action 1 (3), a stop, no pause, 40 ms of
  // action 2 (2), a stop. 24 ticks show two passes, the second with its pause again.
  EXPECT_EQ(ticks(24), ".....aaasbbs.....aaasbbs");
}

TEST_F(SelfControl, EntriesAboveSpeedTwoReplayAsDriveCommandsTheOthersAsPinLevels) {
  struct row {
    int combination;
    int speed;
    write_list pin_writes;  // for pin levels; drive values write what message 3 writes
  };
  const std::vector<row> rows = {
      {1, 80, {}},
      {2, 3, {}},
      {3, 90, {}},
      {23, 1, {{"digitalWrite", {23, 1}}}},
      {24, 0, {{"digitalWrite", {24, 0}}}},
      {23, 2, {}},  // a level no pin handler knows
      {0, 1, {}},
  };
  for (const row& r : rows) {
    write_list expected = r.pin_writes;
    // The expected writes are not listed but recorded from a live drive command with the same
    // values. Speed 3 is the lowest that goes this way.
    if (r.speed > 2) {
      devcontrol_reset_state();
      device_init(101);
      const std::size_t mark = calls_now();
      ctltest::send3(0, r.combination, r.speed);
      expected = writes_since(mark);
      // Guards the comparison below: if the live command wrote nothing, a replay that did nothing
      // would pass as well.
      ASSERT_FALSE(expected.empty());
    }
    // Replay and recording both start from a freshly set up model, so writes that depend on
    // earlier state come out alike.
    devcontrol_reset_state();
    device_init(101);
    define(R"({"switch_status":1,"config":[{"action_id":7,"action":[{"combination":)" +
           std::to_string(r.combination) + R"(,"speed":)" + std::to_string(r.speed) + "}]}]}");
    switch_on(R"({"switch_status":1,"interval":0,"id_run":[7],"run_cool":[0],"timed_run":[1000]})");
    // Taken after the mode is on, so that the comparison covers the one tick below. With 1000 ms
    // of run time and no pause that tick lies inside the step.
    const std::size_t mark = calls_now();
    set_self_control_time_countfuntion();
    ASSERT_TRUE(self_control_task_settle(2000));
    EXPECT_EQ(writes_since(mark), expected) << r.combination << " " << r.speed;
  }
}

TEST_F(SelfControl, ALiveCommandEndsTheModeAndTheVehicleIsStoppedOnce) {
  define(
      R"({"switch_status":1,"config":[{"action_id":0,"action":[{"combination":23,"speed":1}]}]})");
  switch_on(R"({"switch_status":1,"interval":0,"id_run":[0],"run_cool":[0],"timed_run":[5000]})");
  EXPECT_EQ(ticks(5), "aaaaa");

  // What the dispatcher does with a drive command.
  std::size_t mark = calls_now();
  ctltest::send3(0, 1, 80);
  // The command's own writes come first and the mode ends after them. The task then notices the
  // change and stops the vehicle without needing a clock tick.
  set_self_control_index(0);
  ASSERT_TRUE(self_control_task_settle(2000));
  EXPECT_EQ(get_self_control_index(), 0);
  EXPECT_TRUE(has(writes_since(mark), "pwmWrite", {21, 75})) << "stopped";
  mark = calls_now();
  EXPECT_EQ(ticks(10), "..........");
  // Real time passes here with no tick at all, which would reveal a task that repeats its stop
  // whenever it wakes by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(calls_now(), mark) << "stopped once, then idle";

  // Switched on again: the clock restarts, the step is kept.
  switch_on(R"({"switch_status":1,"interval":0})");
  EXPECT_EQ(ticks(3), "aaa");
  order(R"({"switch_status":0})");
  EXPECT_EQ(log_count("close device auto"), 1);
  EXPECT_EQ(get_self_control_index(), 0);
}

TEST_F(SelfControl, RunOrdersAreCutToOneHundredSteps) {
  define(R"({"switch_status":1,"config":[
      {"action_id":1,"action":[{"combination":23,"speed":1}]},
      {"action_id":2,"action":[{"combination":24,"speed":1}]}]})");
  std::string ids, cools, runs;
  for (int i = 0; i < 150; ++i) {
    // The first 100 steps run action 1 and the other 50 action 2, so a single 'b' in the result
    // means that a step beyond the hundredth was kept.
    ids += std::string(i ? "," : "") + (i < 100 ? "1" : "2");
    cools += std::string(i ? "," : "") + "0";
    runs += std::string(i ? "," : "") + "20";
  }
  switch_on(R"({"switch_status":1,"interval":0,"id_run":[)" + ids + R"(],"run_cool":[)" + cools +
            R"(],"timed_run":[)" + runs + "]}");
  const std::string seen = ticks(420);
  // Each step takes two ticks, 20 ms of action and the stop, so 100 steps fill ticks 0 to 199. An
  // uncut order would show its first 'b' at index 200, well within the 420 ticks.
  EXPECT_EQ(seen.find('b'), std::string::npos);
  EXPECT_EQ(seen.substr(0, 6), "asasas");
  EXPECT_EQ(seen.substr(198, 6), "asasas") << "the second pass begins after step 100";
}

TEST_F(SelfControl, ClearingEmptiesTheLastDefinedActionAndItsStepsBecomePauses) {
  define(
      R"({"switch_status":1,"config":[{"action_id":5,"action":[{"combination":23,"speed":1}]}]})");
  define(R"({"switch_status":0})");
  switch_on(R"({"switch_status":1,"interval":0,"id_run":[5],"run_cool":[0],"timed_run":[60]})");
  // The emptied action still takes its 60 ms, three ticks without writes, and the stop at its end
  // is still made. Two passes of four ticks give the eight.
  EXPECT_EQ(ticks(8), "...s...s");
}

TEST_F(SelfControl, MalformedRunOrdersAreRejectedWithoutTouchingTheMode) {
  struct row {
    const char* json;  // nullptr: no body at all
    const char* logged;
  };
  const std::vector<row> rows = {
      {nullptr, "JSON error!"},
      {R"({})", "Invalid switch_status!"},
      {R"({"switch_status":"1","interval":0})", "Invalid switch_status!"},
      {R"({"switch_status":1})", "2025 ignored: interval must be a number"},
      {R"({"switch_status":1,"interval":"500","id_run":[1]})",
       "2025 ignored: interval must be a number"},
      {R"({"switch_status":1,"interval":0,"id_run":[1,"2"]})",
       "2025 ignored: id_run must hold numbers only"},
      {R"({"switch_status":1,"interval":0,"run_cool":[null]})",
       "2025 ignored: run_cool must hold numbers only"},
      {R"({"switch_status":1,"interval":0,"id_run":[100]})",
       "2025 ignored: action id 100 outside 0..99"},
      {R"({"switch_status":1,"interval":0,"id_run":[-1]})",
       "2025 ignored: action id -1 outside 0..99"},
      {R"({"switch_status":2,"interval":0,"id_run":[1]})",
       "2025 ignored: switch_status 2 before the mode was ever switched on"},
  };
  for (const row& r : rows) {
    // Some rows share a log text, so the rise by one is checked and not the total.
    const int before = log_count(r.logged);
    receive_self_contorl_mqtt(r.json ? json_parse(r.json).get() : nullptr);
    EXPECT_EQ(log_count(r.logged), before + 1) << (r.json ? r.json : "null");
    EXPECT_EQ(get_self_control_index(), 0) << (r.json ? r.json : "null");
  }
  EXPECT_EQ(log_count("open device auto"), 0);
}

TEST_F(SelfControl, MalformedDefinitionsSkipOnlyTheBadActions) {
  receive_self_contorl_date_mqtt(nullptr);
  EXPECT_EQ(log_count("JSON error!"), 1);
  // Without switch_status nothing is defined; otherwise action 1 would replay on pin 24 at the end
  // of the test.
  define(R"({"config":[{"action_id":1,"action":[{"combination":24,"speed":1}]}]})");
  define(R"({"switch_status":1,"config":{"action_id":1}})");
  define(R"({"switch_status":1,"config":[
      {"action":[{"combination":24,"speed":1}]},
      {"action_id":"1","action":[{"combination":24,"speed":1}]},
      {"action_id":100,"action":[{"combination":24,"speed":1}]},
      {"action_id":1,"action":[{"combination":24,"speed":1},{"combination":24}]},
      {"action_id":1,"action":[{"combination":24,"speed":"1"}]},
      {"action_id":2,"action":[{"combination":23,"speed":1}]},
      "junk"]})");
  // The three are the entry without an id, the one whose id is a string, and the bare string
  // "junk". The config that is an object adds none.
  EXPECT_EQ(log_count("2026 action skipped: action_id must be a number"), 3);
  EXPECT_EQ(log_count("2026 action skipped: action id 100 outside 0..99"), 1);
  // One bad entry discards the whole action, even when a good entry stands before it.
  EXPECT_EQ(log_count("2026 action 1 skipped: every entry needs numeric combination and speed"), 2);
  // Action 1 stayed empty, action 2 was taken.
  switch_on(
      R"({"switch_status":1,"interval":0,"id_run":[1,2],"run_cool":[0,0],"timed_run":[40,40]})");
  // 40 ms are two ticks: action 1 passes them silently and is stopped, then action 2 replays twice
  // and is stopped.
  EXPECT_EQ(ticks(6), "..saas");
}

TEST_F(SelfControl, ConfigurationRequestIsMadeOncePerProcess) {
  EXPECT_EQ(get_device_self_control_configuration_initialization(), 0);
  EXPECT_EQ(get_device_self_control_configuration_initialization(), -1);
  EXPECT_EQ(get_device_self_control_configuration_initialization(), -1);
}

// The watchdog thread in real time: while the mode is on it runs the mode's
// clock instead of the safety stop; after the mode ends the safety stop is
// back.
TEST_F(SelfControl, WatchdogRunsTheClockWhileTheModeIsOnAndTheSafetyStopAfterIt) {
  // The watchdog is a real thread here, so the test no longer moves the clock itself and can only
  // bound the number of ticks. The pause of 60000 ms keeps the task silent, which means that a
  // write seen during the 1200 ms could only come from the safety stop.
  define(
      R"({"switch_status":1,"config":[{"action_id":4,"action":[{"combination":23,"speed":1}]}]})");
  std::jthread watchdog([](std::stop_token stop) { devcontrol_exit_time_run(stop); });
  ctltest::watchdog_reset();
  // A long pause first: nothing the task does shows up meanwhile.
  switch_on(
      R"({"switch_status":1,"interval":0,"id_run":[4],"run_cool":[60000],"timed_run":[1000]})");
  std::size_t mark = calls_now();
  const auto on = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(writes_from(mark).empty()) << "no safety stop while the mode is on";
  const auto ms_on =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - on)
          .count();
  // 1200 ms hold 60 ticks. The low bound leaves room for a loaded machine, while the upper one, 61
  // for exactly 1200 ms, catches a clock that runs too fast.
  EXPECT_GE(self_control_time_count(), 20);
  EXPECT_LE(self_control_time_count(), ms_on / 20 + 1) << "20 ms ticks";

  // A live drive command: the task stops the vehicle at once, then the
  // safety stop parks it again 400-500 ms after the command.
  ctltest::send3(0, 1, 80);
  set_self_control_index(0);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(self_control_task_settle(2000));
  // Moved past the task's immediate stop, which writes the same values; otherwise that stop would
  // be taken for the watchdog's.
  mark = calls_now();
  ASSERT_TRUE(rctest::wait_until([&] { return !writes_from(mark).empty(); }, 3000));
  const auto parked =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
          .count();
  // The start time is read after the command was sent, so the measured silence comes out slightly
  // shorter than the real one.
  EXPECT_GE(parked, 300);
  EXPECT_LE(parked, 1500);
  EXPECT_TRUE(has(writes_since(mark), "pwmWrite", {21, 75}));
  watchdog.request_stop();
}

}  // namespace
