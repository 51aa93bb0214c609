// The ride-on car 0105: its serial commands byte for byte, the link
// supervision driven turn by turn, the same in real time with the read
// bounded by the turn, and a missing or babbling controller.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "control/car0105_control.h"
#include "control/devcontrol_common.h"
#include "control/testing.h"
#include "tests/support/serial_peer.h"
#include "tests/unit/control/control_fixture.h"

namespace {

using ctltest::ControlTest;
using rctest::bytes;
using rctest::hex;

const bytes kStopSequence = {0x00, 0x02, 0xFF, 0x00, 0x01, 0xFF,
                             0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF};
const bytes kValidFrame = {0x5A, 0x01, 0xFF, 0x00};
const bytes kValidByByte3 = {0x5A, 0x01, 0x02, 0xEF, 0x00};
const bytes kMalformed = {0x5A, 0x01, 0x02, 0x03};
const bytes kShort = {0xFF, 0xEF};

bytes repeat(const bytes& b, int times) {
  bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

class Car0105 : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    device_init(105);
  }
  // The controller at the far end of /dev/ttyUSB0, the port open and the
  // start-up stop sequence read.
  void open_port() {
    peer.link_as(root / "/dev/ttyUSB0");
    ASSERT_EQ(car0105_serial_init(), 0);
    ASSERT_EQ(hex(peer.read_exact(kStopSequence.size(), 2000)), hex(kStopSequence));
  }
  // One supervision turn that read `data`.
  bool turn(const bytes& data) { return car0105_serial_turn(data, static_cast<long>(data.size())); }
  // Runs turns that read `data` until the stop went out `stops` times or
  // `max_turns` passed; returns the turn numbers (1-based) of the stops.
  std::vector<int> turns(const bytes& data, int count) {
    std::vector<int> stops;
    for (int i = 1; i <= count; ++i) {
      if (turn(data)) stops.push_back(i);
    }
    return stops;
  }

  rctest::serial_peer peer;
};

struct command_case {
  int mode;
  int val;
  bytes sent;
  bool logs_val;
};

TEST_F(Car0105, DriveCommandsSendTheirThreeByteFrames) {
  open_port();
  const std::vector<command_case> cases = {
      {1, 50, {0x00, 0xF1, 0xFF}, false},
      {1, 100, {0x00, 0xF1, 0xFF}, false},
      {1, 49, {0x00, 0x01, 0xFF, 0x00, 0x02, 0xFF}, true},
      {2, 50, {0x00, 0xF2, 0xFF}, false},
      {2, 49, {0x00, 0x01, 0xFF, 0x00, 0x02, 0xFF}, false},
      {3, 45, {0x00, 0xF3, 0xFF}, false},
      {3, 44, {0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF}, false},
      {4, 45, {0x00, 0xF4, 0xFF}, false},
      {4, 0, {0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF}, false},
      {4, -7, {0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF}, false},
      {5, 90, {}, false},
      {0, 90, {}, false},
  };
  for (const command_case& c : cases) {
    const int before = log_count("val:" + std::to_string(c.val));
    ctltest::send3(0, c.mode, c.val);
    EXPECT_EQ(hex(peer.read_for(60)), hex(c.sent)) << "mode " << c.mode << " val " << c.val;
    EXPECT_EQ(log_count("val:" + std::to_string(c.val)) - before, c.logs_val ? 1 : 0);
  }
  EXPECT_EQ(log_count("Serial port /dev/ttyUSB0 opened successfully."), 1);
  EXPECT_EQ(log_count("串口初始化成功"), 1);
}

TEST_F(Car0105, SafetyStopRecordSendsTheStopSequence) {
  open_port();
  device_stop(105);
  EXPECT_EQ(hex(peer.read_for(100)), hex(kStopSequence));
  EXPECT_EQ(log_count("串口超时，停止运行"), 2);  // start-up and this stop
}

TEST_F(Car0105, CommandsAreSpacedByTheControllersGap) {
  open_port();
  const auto start = std::chrono::steady_clock::now();
  ctltest::send3(0, 1, 10);  // two stop commands
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(20));
}

// The supervision, driven turn by turn: what each turn read, and on which
// turns the stop sequence went out.
TEST_F(Car0105, StartUpSilencePassesTheStopTurnsOnceThenStaysQuiet) {
  open_port();
  EXPECT_EQ(turns({}, 200), (std::vector<int>{51, 52, 53, 54}));
  EXPECT_EQ(hex(peer.read_for(100)), hex(repeat(kStopSequence, 4)));
  EXPECT_EQ(car0105_silence_count(), 55);
}

TEST_F(Car0105, ValidFramesAfterADriveCommandKeepItRunningUntilTheyStop) {
  open_port();
  ctltest::send3(0, 1, 80);
  EXPECT_EQ(hex(peer.read_for(50)), "00 F1 FF");
  for (const bytes& frame : {kValidFrame, kValidByByte3}) {
    EXPECT_TRUE(turns(frame, 300).empty());
    EXPECT_EQ(car0105_silence_count(), 0);
  }
  EXPECT_TRUE(peer.read_for(50).empty()) << "no stop while the controller speaks";

  // What counts as silence: nothing, a short read, a malformed frame, a
  // failed read.
  struct quiet {
    const char* name;
    bytes data;
    long n;
  };
  for (const quiet& q : {quiet{"nothing", {}, 0}, quiet{"short", kShort, 2},
                         quiet{"malformed", kMalformed, 4}, quiet{"read error", {}, -1}}) {
    ctltest::send3(0, 1, 80);
    peer.drain();
    ASSERT_FALSE(turn(kValidFrame));
    std::vector<int> stops;
    for (int i = 1; i <= 120; ++i) {
      if (car0105_serial_turn(q.data, q.n)) stops.push_back(i);
    }
    EXPECT_EQ(stops, (std::vector<int>{51, 52, 53, 54})) << q.name;
    EXPECT_EQ(hex(peer.read_for(50)), hex(repeat(kStopSequence, 4))) << q.name;
  }
  EXPECT_GE(log_count("串口数据大于3字节，但格式不正确"), 120);
}

TEST_F(Car0105, FramesWithoutAPendingDriveCommandDoNotRearmTheSupervision) {
  open_port();
  ctltest::send3(0, 3, 60);
  peer.drain();
  EXPECT_EQ(turns({}, 60), (std::vector<int>{51, 52, 53, 54}));
  // The stop cleared the command: the controller's chatter alone does not
  // start another round of stops.
  EXPECT_TRUE(turns(kValidFrame, 200).empty());
  EXPECT_EQ(car0105_silence_count(), 55);
}

// A controller that was quiet before the command (counter saturated) and
// stays quiet after it: the command starts the supervision itself, so the
// car stops instead of running until the controller speaks again.
TEST_F(Car0105, ADriveCommandIntoASilentLinkIsStoppedAfterTheSameFiftyOneTurns) {
  open_port();
  turns({}, 100);
  ASSERT_EQ(car0105_silence_count(), 55);
  peer.drain();
  ctltest::send3(0, 2, 90);
  EXPECT_EQ(hex(peer.read_for(50)), "00 F2 FF");
  EXPECT_EQ(turns({}, 100), (std::vector<int>{51, 52, 53, 54}));
}

// The link loop in real time against the pseudo-terminal.
class Car0105Link : public Car0105 {
 protected:
  void start_loop() {
    peer.link_as(root / "/dev/ttyUSB0");
    loop = std::jthread([this](std::stop_token stop) {
      result = car0105_serial_run_with(stop, [](int) { return false; });
    });
    ASSERT_EQ(hex(peer.read_exact(kStopSequence.size(), 3000)), hex(kStopSequence));
    ASSERT_TRUE(rctest::wait_until([&] { return log_count("串口启动成功") == 1; }, 3000));
    // Let the start-up silence pass its stop turns.
    ASSERT_EQ(hex(peer.read_exact(4 * kStopSequence.size(), 5000)), hex(repeat(kStopSequence, 4)));
  }
  void TearDown() override {
    loop.request_stop();
    if (loop.joinable()) loop.join();
    Car0105::TearDown();
  }
  std::jthread loop;
  std::atomic<int> result{99};
};

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

TEST_F(Car0105Link, AControllerThatFallsSilentAfterADriveCommandIsStoppedWithinASecond) {
  start_loop();
  ctltest::send3(0, 1, 80);
  const auto sent = clock_type::now();
  EXPECT_EQ(hex(peer.read_exact(3, 1000)), "00 F1 FF");
  // Not a byte from the controller.
  const bytes stops = peer.read_exact(4 * kStopSequence.size(), 5000);
  const long after = ms_since(sent);
  EXPECT_EQ(hex(stops), hex(repeat(kStopSequence, 4)));
  EXPECT_GE(after, 500) << "51 turns of at least 10 ms";
  EXPECT_LE(after, 3000);
  EXPECT_TRUE(peer.read_for(600).empty()) << "one silence, four stop sequences";
}

TEST_F(Car0105Link, ValidFramesKeepTheCarRunningAndItStopsHalfASecondAfterTheLast) {
  start_loop();
  ctltest::send3(0, 3, 70);
  EXPECT_EQ(hex(peer.read_exact(3, 1000)), "00 F3 FF");
  const auto start = clock_type::now();
  bytes got;
  while (ms_since(start) < 1500) {
    peer.send(kValidFrame);
    const bytes b = peer.read_for(10);
    got.insert(got.end(), b.begin(), b.end());
  }
  const auto last_frame = clock_type::now();
  EXPECT_TRUE(got.empty()) << hex(got);
  const bytes stops = peer.read_exact(4 * kStopSequence.size(), 5000);
  const long after = ms_since(last_frame);
  EXPECT_EQ(hex(stops), hex(repeat(kStopSequence, 4)));
  EXPECT_GE(after, 450);
  EXPECT_LE(after, 3000);
}

TEST_F(Car0105Link, GarbageOnTheLineCountsAsSilenceAndBreaksNothing) {
  start_loop();
  ctltest::send3(0, 4, 70);
  EXPECT_EQ(hex(peer.read_exact(3, 1000)), "00 F4 FF");
  bytes garbage(3000);
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    garbage[i] = static_cast<std::uint8_t>((i * 37 + 11) % 251);  // never FF or EF at 2/3
  }
  for (int i = 0; i < 10; ++i) peer.send(garbage);
  const bytes stops = peer.read_exact(4 * kStopSequence.size(), 5000);
  EXPECT_EQ(hex(stops), hex(repeat(kStopSequence, 4)));
  EXPECT_GE(log_count("串口数据大于3字节，但格式不正确"), 1);
  // Still listening: a later command goes out.
  ctltest::send3(0, 1, 60);
  EXPECT_EQ(hex(peer.read_exact(3, 1000)), "00 F1 FF");
}

TEST_F(Car0105, MissingPortIsTriedFiveHundredTimesTenSecondsApartAndCommandsAreLogged) {
  std::vector<int> waits;
  const int rc = car0105_serial_run_with(std::stop_token{}, [&](int ms) {
    waits.push_back(ms);
    return true;
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(waits.size(), 500u);
  EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](int ms) { return ms == 10000; }));
  EXPECT_EQ(log_count("尝试连接串口 (第 1 次)..."), 1);
  EXPECT_EQ(log_count("尝试连接串口 (第 500 次)..."), 1);
  EXPECT_EQ(log_count("串口连接失败，10秒后重试..."), 500);
  EXPECT_EQ(log_count("达到最大重试次数 (500 次)"), 1);
  EXPECT_EQ(log_count("串口启动失败"), 1);
  EXPECT_EQ(log_count("串口关闭成功"), 1);

  ctltest::send3(0, 1, 80);
  device_stop(105);
  EXPECT_EQ(log_count("Port not open or invalid pointer."), 5);
}

TEST_F(Car0105, APortThatAppearsWhileRetryingIsTakenAtTheNextAttempt) {
  // The thread gets its stop source from here: GCC 12 at -Os takes the
  // one a std::jthread makes for itself for uninitialised here.
  const auto stop_source = std::make_unique<std::stop_source>();
  std::thread loop([&, stop = stop_source->get_token()] {
    int waits = 0;
    car0105_serial_run_with(stop, [&](int) {
      if (++waits == 2) peer.link_as(root / "/dev/ttyUSB0");
      return true;
    });
  });
  const auto stop_and_join = [&](void*) {
    stop_source->request_stop();
    loop.join();
  };
  const std::unique_ptr<void, decltype(stop_and_join)> joined(&loop, stop_and_join);
  EXPECT_EQ(hex(peer.read_exact(kStopSequence.size(), 3000)), hex(kStopSequence));
  ASSERT_TRUE(rctest::wait_until([&] { return log_count("串口连接成功！") == 1; }, 3000));
  EXPECT_EQ(log_count("串口连接失败，10秒后重试..."), 2);
  EXPECT_EQ(log_count("尝试连接串口 (第 3 次)..."), 1);
}

}  // namespace

namespace {

// The watchdog thread starts the link on a thread of its own and gets on
// with its ticks: phone silence stops the car like any other model, even
// while the controller keeps sending valid frames, and the link's own
// supervision still works on top.
TEST_F(Car0105, TheLinkRunsBesideTheSafetyStopWhichStopsTheCarOnPhoneSilence) {
  peer.link_as(root / "/dev/ttyUSB0");
  device_serial_exit_run();  // returns: the link runs on "car0105_link"
  ASSERT_EQ(hex(peer.read_exact(5 * kStopSequence.size(), 5000)), hex(repeat(kStopSequence, 5)));
  ctltest::send3(0, 1, 80);
  ASSERT_EQ(hex(peer.read_exact(3, 1000)), "00 F1 FF");
  // The controller talks; the phone does not. Four ticks: nothing yet, the
  // fifth (500 ms) sends the stop sequence once.
  for (int tick = 1; tick <= 7; ++tick) {
    peer.send(kValidFrame);
    devcontrol_exit_tick();
    const bytes got = peer.read_for(30);
    EXPECT_EQ(hex(got), tick == 5 ? hex(kStopSequence) : "") << "tick " << tick;
  }
  EXPECT_LT(car0105_silence_count(), 51) << "the link still hears its controller";
  car0105_link_stop();
}

}  // namespace
