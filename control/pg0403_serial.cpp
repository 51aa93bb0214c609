// Model 403: the positioning module's Modbus start command, its position
// frames and the periodic publication of the tags.
#include "control/pg0403_serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "control/serial_port.h"
#include "control/testing.h"
#include "identity/device_identity.h"
#include "platform/json.h"
#include "runtime/mylog.h"
#include "runtime/outbox.h"
#include "runtime/service_notify.h"

namespace {

// Runs a positioning module on a serial port and passes its positions on as MQTT messages.
// pg0403_serial_run_with opens the port, sends the start command and loops in short read turns;
// each read goes to pg0403_frame_take, which stores a valid frame in the tag table under its tag
// number, and the loop regularly publishes the table through the outbox. One mutex guards the port
// record and another the tag table; no function here holds both at once.
constexpr speed_t kBaud = B115200;
constexpr int kTurnMs = 10;
// Publish after this many turns (about half a second).
constexpr int kPublishTurns = 50;
constexpr std::size_t kReadMax = 1024;
// A read shorter than this cannot hold a position frame.
constexpr long kFrameMin = 17;
constexpr std::size_t kTagOffset = 8;
constexpr std::size_t kValidOffset = 10;
constexpr std::size_t kXOffset = 13;
constexpr std::size_t kYOffset = 15;

// Modbus RTU, slave 1, write one register at 0x003B; CRC-16/MODBUS low
// byte first.
constexpr std::array<std::uint8_t, 11> start_continuous = {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01,
                                                           0x02, 0x00, 0x04, 0xA3, 0x18};
[[maybe_unused]] constexpr std::array<std::uint8_t, 11> stop_modbus = {
    0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x00, 0xA2, 0xDB};

// The 0403 tag's link and tag table. `serial_mutex` guards the link (the
// watchdog thread's loop, the reset); `tag_mutex` guards the table, which
// the loop writes and tests read.
struct pg0403_model {
  std::mutex serial_mutex;
  serial_record serial;
  std::mutex tag_mutex;
  std::array<int, kPg0403Tags> tag_id{};
  std::array<std::int16_t, kPg0403Tags> x_local{};
  std::array<std::int16_t, kPg0403Tags> y_local{};
};
pg0403_model s_pg;

// Goes through 16 unsigned bits so the top bit becomes the sign: FF FE gives 65534, then -2.
std::int16_t big_endian16(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]));
}

void publish_known_tags() {
  std::array<pg0403_position, kPg0403Tags> tags{};
  std::array<int, kPg0403Tags> ids{};
  {
    std::lock_guard<std::mutex> lock(s_pg.tag_mutex);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      tags[i] = {s_pg.x_local[i], s_pg.y_local[i]};
      ids[i] = s_pg.tag_id[i];
    }
  }
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].x != 0) pg0403_serial_gpssend_mqtt_json(ids[i], tags[i].x, tags[i].y);
  }
}

}  // namespace

int pg0403_serial_init_send() {
  std::lock_guard<std::mutex> lock(s_pg.serial_mutex);
  const serial_open_result r = serial_record_open(s_pg.serial, serial_device_board_path(), kBaud);
  if (!serial_open_report(r, s_pg.serial.device)) return -1;
  my_zlog_info("Serial port %s opened successfully.", s_pg.serial.device.c_str());
  if (serial_write_all(s_pg.serial.fd.get(), start_continuous) != serial_write_result::ok) {
    my_zlog_error("Error: Write failed - %s", std::strerror(errno));
  }
  return 0;
}

int pg0403_serial_gpssend_mqtt_json(int id, int x, int y) {
  // root owns the whole tree, body and head included, so the early returns free it.
  cjson_ptr root(cJSON_CreateObject());
  if (!root) return 0;
  cJSON* body = cJSON_AddObjectToObject(root.get(), "body");
  cJSON* head = cJSON_AddObjectToObject(root.get(), "head");
  if (body == nullptr || head == nullptr) return 0;
  cJSON_AddNumberToObject(body, "id", id);
  // Coordinates go out as unsigned 16-bit numbers: a stored -2 is published as 65534.
  cJSON_AddNumberToObject(body, "resX", static_cast<std::uint16_t>(x));
  cJSON_AddNumberToObject(body, "resY", static_cast<std::uint16_t>(y));
  cJSON_AddNumberToObject(head, "message_type", 1);
  const std::string topic = std::string("positioning/") + mqtt_topic_pure_number();
  const std::string payload = json_print(root.get());
  return outbox_publish_to_all(topic.c_str(), payload.c_str(), 0);
}

bool pg0403_frame_take(std::span<const std::uint8_t> data, long bytes) {
  if (bytes < kFrameMin || static_cast<std::size_t>(bytes) > data.size()) return false;
  if (data[kValidOffset] != 1) return false;
  const int tag = data[kTagOffset];
  if (tag >= kPg0403Tags) return false;
  const auto i = static_cast<std::size_t>(tag);
  std::lock_guard<std::mutex> lock(s_pg.tag_mutex);
  s_pg.tag_id[i] = tag;
  s_pg.x_local[i] = big_endian16(data, kXOffset);
  s_pg.y_local[i] = big_endian16(data, kYOffset);
  return true;
}

pg0403_position pg0403_tag(int index) {
  if (index < 0 || index >= kPg0403Tags) return {};
  std::lock_guard<std::mutex> lock(s_pg.tag_mutex);
  const auto i = static_cast<std::size_t>(index);
  return {s_pg.x_local[i], s_pg.y_local[i]};
}

int pg0403_serial_run_with(std::stop_token stop) {
  my_zlog_info("设备为串口打开设备");
  if (pg0403_serial_init_send() != 0) my_zlog_info("串口启动失败");
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(s_pg.serial_mutex);
    if (s_pg.serial.open == 0 || !s_pg.serial.fd) {
      my_zlog_error("Error: Port not open.");
      return -1;
    }
    fd = s_pg.serial.fd.get();
  }
  my_zlog_info("串口启动成功");
  // Each turn lasts its 10 ms whether the module sends or not, so the
  // publication keeps its pace without traffic.
  std::array<std::uint8_t, kReadMax> buf{};
  int send_mqtt_count = 0;
  while (!stop.stop_requested()) {
    const long n = serial_read_turn(fd, buf, kTurnMs, stop);
    if (stop.stop_requested()) break;
    pg0403_frame_take(buf, n);
    service_watchdog_feed();  // this loop stands in for the safety-stop loop
    if (send_mqtt_count > kPublishTurns) {
      publish_known_tags();
      send_mqtt_count = 0;
    }
    ++send_mqtt_count;
  }
  return 0;
}

// A default stop_token can never be triggered, so once the port is open this call does not return.
int pg0403_serial_run() {
  return pg0403_serial_run_with(std::stop_token{});
}

void pg0403_reset_state() {
  {
    std::lock_guard<std::mutex> lock(s_pg.serial_mutex);
    s_pg.serial.fd.reset();
    s_pg.serial.open = 0;
    s_pg.serial.device.clear();
  }
  std::lock_guard<std::mutex> lock(s_pg.tag_mutex);
  s_pg.tag_id.fill(0);
  s_pg.x_local.fill(0);
  s_pg.y_local.fill(0);
}
