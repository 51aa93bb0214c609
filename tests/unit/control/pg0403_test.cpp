// The positioning tag 0403: the Modbus start command byte for byte, the
// position frames (used, short, malformed) and a missing module.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "control/pg0403_serial.h"
#include "identity/device_identity.h"
#include "tests/support/outbox_capture.h"
#include "tests/support/serial_peer.h"
#include "tests/unit/control/control_fixture.h"

namespace {

using ctltest::ControlTest;
using rctest::bytes;
using rctest::hex;

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF), as the module checks it.
std::uint16_t modbus_crc(const bytes& data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    // Works from the lowest bit up: each step shifts right and applies the polynomial only when
    // the bit shifted out was 1.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

bytes with_crc(bytes data) {
  const std::uint16_t crc = modbus_crc(data);
  // Low byte first, as Modbus sends it: a CRC of 0x18A3 goes out as A3 18.
  data.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  data.push_back(static_cast<std::uint8_t>(crc >> 8));
  return data;
}

// A position frame of `size` bytes: tag at 8, the used flag at 10, X at 13
// and Y at 15, big-endian.
bytes frame(int tag, int used, int x, int y, std::size_t size = 17) {
  // The filler is not zero, so a value read from a wrong offset shows up as 0xAA rather than
  // passing for an empty field.
  bytes b(size, 0xAA);
  if (size > 8) b[8] = static_cast<std::uint8_t>(tag);
  if (size > 10) b[10] = static_cast<std::uint8_t>(used);
  // The size checks allow short frames. With 16 bytes X is filled in, but Y is not, as its second
  // byte would be at index 16.
  if (size > 14) {
    b[13] = static_cast<std::uint8_t>((x >> 8) & 0xFF);
    b[14] = static_cast<std::uint8_t>(x & 0xFF);
  }
  if (size > 16) {
    b[15] = static_cast<std::uint8_t>((y >> 8) & 0xFF);
    b[16] = static_cast<std::uint8_t>(y & 0xFF);
  }
  return b;
}

struct frame_case {
  const char* name;
  bytes data;
  int tag;  // the tag looked at afterwards
  int x;
  int y;
};

TEST_F(ControlTest, PositionFramesUpdateOnlyWhenWholeAndMarkedUsed) {
  // The rows share one tag table and depend on their order: the second and third expect the 300,
  // 200 stored by the first. The row for tag 30 looks at tag 29 to show that nothing spilled into
  // it.
  const std::vector<frame_case> cases = {
      {"used 17-byte frame", frame(3, 1, 300, 200), 3, 300, 200},
      {"not marked used", frame(3, 0, 1, 1), 3, 300, 200},
      {"16 bytes only", frame(3, 1, 2, 2, 16), 3, 300, 200},
      {"tag 30", frame(30, 1, 5, 5), 29, 0, 0},
      {"tag 29", frame(29, 1, 7, 8), 29, 7, 8},
      {"tag 0", frame(0, 1, 0x0D0A, 0xFFFF), 0, 0x0D0A, -1},
      {"longer read: first frame counts",
       [] {
         bytes b = frame(5, 1, 11, 12);
         const bytes second = frame(6, 1, 13, 14);
         b.insert(b.end(), second.begin(), second.end());
         return b;
       }(),
       5, 11, 12},
      {"second frame of that read ignored", {}, 6, 0, 0},
  };
  for (const frame_case& c : cases) {
    pg0403_frame_take(c.data, static_cast<long>(c.data.size()));
    const pg0403_position p = pg0403_tag(c.tag);
    // Coordinates are signed 16-bit values, so 0xFFFF on the wire is -1.
    EXPECT_EQ(p.x, static_cast<std::int16_t>(c.x)) << c.name;
    EXPECT_EQ(p.y, static_cast<std::int16_t>(c.y)) << c.name;
  }
  // The frame itself is well formed, so the negative length alone must cause the refusal.
  EXPECT_FALSE(pg0403_frame_take(frame(1, 1, 1, 1), -1));
}

class Pg0403Link : public ControlTest {
 protected:
  void TearDown() override {
    // The thread uses the port and writes result, so it has to end before the fixture is taken
    // down. joinable() covers a test that never started it.
    loop.request_stop();
    if (loop.joinable()) loop.join();
    ControlTest::TearDown();
  }
  void start_loop() {
    // The link has to exist before the thread starts, because the loop opens the port by that
    // name.
    peer.link_as(root / "/dev/ttyUSB0");
    loop = std::jthread([this](std::stop_token stop) { result = pg0403_serial_run_with(stop); });
  }
  rctest::serial_peer peer;
  std::jthread loop;
  std::atomic<int> result{99};
};

TEST_F(Pg0403Link, OpeningSwitchesTheModuleToContinuousOutput) {
  start_loop();
  // Nine command bytes plus two of CRC.
  const bytes start = peer.read_exact(11, 2000);
  EXPECT_EQ(hex(start), "01 10 00 3B 00 01 02 00 04 A3 18");
  // The CRC is the module's own check of the command.
  EXPECT_EQ(start, with_crc({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04}));
  EXPECT_EQ(hex(with_crc({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x00})),
            "01 10 00 3B 00 01 02 00 00 A2 DB");
  ASSERT_TRUE(rctest::wait_until([&] { return log_count("串口启动成功") == 1; }, 2000));
  EXPECT_EQ(log_count("Serial port /dev/ttyUSB0 opened successfully."), 1);
  EXPECT_EQ(log_count("设备为串口打开设备"), 1);
}

TEST_F(Pg0403Link, FramesWrittenIntoTheLineReachTheTagTableAndGarbageDoesNot) {
  start_loop();
  // Receiving the start command proves that the port is open before any frame is sent.
  peer.read_exact(11, 2000);
  peer.send(frame(3, 1, 300, 200));
  ASSERT_TRUE(rctest::wait_until([] { return pg0403_tag(3).x == 300; }, 2000));
  EXPECT_EQ(pg0403_tag(3).y, 200);

  // Carriage returns and line feeds in the coordinates arrive unchanged.
  peer.send(frame(4, 1, 0x0D0A, 0x0A0D));
  // With the terminal's CR to LF translation on, 0x0D0A would arrive as 0x0A0A and this wait would
  // time out.
  ASSERT_TRUE(rctest::wait_until([] { return pg0403_tag(4).x == 0x0D0A; }, 2000));
  EXPECT_EQ(pg0403_tag(4).y, 0x0A0D);

  bytes garbage(5000);
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    // A repeatable pattern: 7, 60, 113 and so on. As 53 is odd, it passes through all 256 byte
    // values before repeating.
    garbage[i] = static_cast<std::uint8_t>((i * 53 + 7) % 256);
  }
  peer.send(garbage);
  peer.send(frame(3, 0, 9, 9));
  peer.send(frame(3, 1, 8, 8, 16));
  // Still reading: a later frame is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Sent after the pause so that it arrives in a read of its own, since only the first frame of a
  // read counts.
  peer.send(frame(7, 1, 70, 71));
  ASSERT_TRUE(rctest::wait_until([] { return pg0403_tag(7).x == 70; }, 2000));
  EXPECT_EQ(pg0403_tag(3).x, 300);
}

TEST_F(ControlTest, MissingPositioningModuleEndsTheLinkAndLetsTheWatchdogRun) {
  // An empty stop token can never ask for a stop, so the return comes from the failed open.
  EXPECT_EQ(pg0403_serial_run_with(std::stop_token{}), -1);
  EXPECT_EQ(log_count("串口启动失败"), 1);
  EXPECT_EQ(log_count("Error: Port not open."), 1);
}

// Control's telemetry reaches the outbox: a tag position goes to
// "positioning/<number>".
TEST(Outbox, TagPositionsLeaveThroughTheOutbox) {
  rctest::outbox_capture box;
  EXPECT_EQ(pg0403_serial_gpssend_mqtt_json(3, 120, -40), 1);
  const auto msgs = box.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].topic, std::string("positioning/") + mqtt_topic_pure_number());
  EXPECT_NE(msgs[0].payload.find("120"), std::string::npos);
}

}  // namespace
