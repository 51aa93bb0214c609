// Model 105: drive commands to the serial motor controller and the link
// supervision that stops the car when the controller goes quiet.
#include "control/car0105_control.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "control/testing.h"
#include "platform/clock.h"
#include "runtime/mylog.h"
#include "runtime/startup.h"

namespace {

using command_bytes = std::array<std::uint8_t, 3>;

constexpr command_bytes s_forward_open_cmd = {0x00, 0xF1, 0xFF};
constexpr command_bytes s_back_open_cmd = {0x00, 0xF2, 0xFF};
constexpr command_bytes s_left_open_cmd = {0x00, 0xF3, 0xFF};
constexpr command_bytes s_right_open_cmd = {0x00, 0xF4, 0xFF};
constexpr command_bytes s_forward_close_cmd = {0x00, 0x01, 0xFF};
constexpr command_bytes s_back_close_cmd = {0x00, 0x02, 0xFF};
constexpr command_bytes s_left_close_cmd = {0x00, 0x03, 0xFF};
constexpr command_bytes s_right_close_cmd = {0x00, 0x04, 0xFF};

constexpr speed_t kBaud = B9600;
// The controller needs a gap after each command.
constexpr int kCommandGapMs = 10;
constexpr int kTurnMs = 10;
constexpr int kOpenAttempts = 500;
constexpr int kOpenRetrySeconds = 10;
constexpr int kDriveThreshold = 50;
constexpr int kTurnThreshold = 45;
// Silent turns after which the stop commands go out, once per turn up to
// the last; the counter saturates one above.
constexpr int kSilenceStopFirst = 51;
constexpr int kSilenceStopLast = 54;
constexpr int kSilenceMax = 55;
constexpr std::size_t kReadMax = 1024;

// The 0105 car's serial link.
struct car0105_model {
  // Guards the record and every command write with the gap after it, so
  // that commands from the MQTT threads and the link loop never interleave
  // and always keep their gap.
  std::mutex port_mutex;
  serial_record car_serial;
  // Set by every drive command, cleared after each stop.
  std::atomic<bool> serial_stop_index{false};
  // `link_mutex` guards the silent turns (the link loop, the drive
  // commands).
  std::mutex link_mutex;
  int silence_count = 0;
  // Held for a whole group of commands (a stop sequence, a stop pair), so
  // the link loop's and the safety stop's sequences never interleave on
  // the line.
  std::mutex sequence_mutex;
  // The link loop's own thread, guarded by `link_thread_mutex`; declared
  // after everything it uses, so it ends first.
  std::mutex link_thread_mutex;
  std::jthread link_thread;
};
car0105_model s_car0105;

void serial_send(const command_bytes& cmd) {
  std::lock_guard<std::mutex> lock(s_car0105.port_mutex);
  if (s_car0105.car_serial.open == 0 || !s_car0105.car_serial.fd) {
    my_zlog_error("Port not open or invalid pointer.");
    return;
  }
  switch (serial_write_all(s_car0105.car_serial.fd.get(), cmd)) {
    case serial_write_result::ok: break;
    case serial_write_result::would_block: my_zlog_error("Write buffer full."); return;
    case serial_write_result::failed:
      my_zlog_error("Write failed - %s", std::strerror(errno));
      return;
  }
  delay_ms(kCommandGapMs);
}

// A drive command restarts the silence count: the link is supervised from
// the command on, even when the controller had been quiet before it.
void link_arm() {
  s_car0105.serial_stop_index = true;
  std::lock_guard<std::mutex> lock(s_car0105.link_mutex);
  s_car0105.silence_count = 0;
}

// Counts one turn; true when the stop commands are due.
bool link_count(std::span<const std::uint8_t> data, long bytes);

void serial_close() {
  std::lock_guard<std::mutex> lock(s_car0105.port_mutex);
  if (s_car0105.car_serial.fd) {
    s_car0105.car_serial.fd.reset();
    my_zlog_info("Serial port %s closed.\n", s_car0105.car_serial.device.c_str());
  }
  s_car0105.car_serial.open = 0;
}

}  // namespace

void car0105_serial_stop() {
  std::lock_guard<std::mutex> sequence(s_car0105.sequence_mutex);
  serial_send(s_back_close_cmd);
  serial_send(s_forward_close_cmd);
  serial_send(s_left_close_cmd);
  serial_send(s_right_close_cmd);
  my_zlog_info("串口超时，停止运行");
}

void car0105_control_change(const devcontrol_valt* command) {
  if (command == nullptr) return;
  link_arm();
  std::lock_guard<std::mutex> sequence(s_car0105.sequence_mutex);
  const int v = command->val;
  switch (command->mode) {
    case 1:
      if (v >= kDriveThreshold) {
        serial_send(s_forward_open_cmd);
      } else {
        my_zlog_info("val:%d", v);
        serial_send(s_forward_close_cmd);
        serial_send(s_back_close_cmd);
      }
      break;
    case 2:
      if (v >= kDriveThreshold) {
        serial_send(s_back_open_cmd);
      } else {
        serial_send(s_forward_close_cmd);
        serial_send(s_back_close_cmd);
      }
      break;
    case 3:
    case 4:
      if (v >= kTurnThreshold) {
        serial_send(command->mode == 3 ? s_left_open_cmd : s_right_open_cmd);
      } else {
        serial_send(s_left_close_cmd);
        serial_send(s_right_close_cmd);
      }
      break;
    default: break;
  }
}

int car0105_serial_init() {
  {
    std::lock_guard<std::mutex> lock(s_car0105.port_mutex);
    const serial_open_result r =
        serial_record_open(s_car0105.car_serial, serial_device_board_path(), kBaud);
    if (!serial_open_report(r, s_car0105.car_serial.device)) return -1;
    my_zlog_info("Serial port %s opened successfully.", s_car0105.car_serial.device.c_str());
  }
  car0105_serial_stop();
  my_zlog_info("串口初始化成功");
  return 0;
}

bool car0105_serial_turn(std::span<const std::uint8_t> data, long bytes) {
  if (!link_count(data, bytes)) return false;
  // Cleared before the stop goes out: a drive command that arrives while it
  // is being sent keeps its supervision.
  s_car0105.serial_stop_index = false;
  car0105_serial_stop();
  return true;
}

namespace {

bool link_count(std::span<const std::uint8_t> data, long bytes) {
  std::lock_guard<std::mutex> lock(s_car0105.link_mutex);
  int count = s_car0105.silence_count + 1;
  if (bytes > 2 && static_cast<std::size_t>(bytes) <= data.size()) {
    const bool valid = data[2] == 0xFF || (bytes > 3 && data[3] == 0xEF);
    if (!valid) {
      my_zlog_info("串口数据大于3字节，但格式不正确");
    } else {
      my_zlog_info_repeat("收到串口数据");  // every controller frame: 50 a second
      if (s_car0105.serial_stop_index) count = 0;
    }
  }
  s_car0105.silence_count = count < kSilenceMax ? count : kSilenceMax;
  return count >= kSilenceStopFirst && count <= kSilenceStopLast;
}

}  // namespace

int car0105_silence_count() {
  std::lock_guard<std::mutex> lock(s_car0105.link_mutex);
  return s_car0105.silence_count;
}

int car0105_serial_run_with(std::stop_token stop, const serial_retry_wait& wait) {
  my_zlog_info("设备为串口打开设备");
  bool opened = false;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    my_zlog_info("尝试连接串口 (第 %d 次)...", attempt);
    if (car0105_serial_init() == 0) {
      opened = true;
      break;
    }
    my_zlog_warn("串口连接失败，%d秒后重试...", kOpenRetrySeconds);
    if (!wait(kOpenRetrySeconds * 1000) || stop.stop_requested()) return -1;
  }
  if (!opened) {
    my_zlog_error("达到最大重试次数 (%d 次)", kOpenAttempts);
    my_zlog_info("串口启动失败");
    serial_close();
    my_zlog_info("串口关闭成功");
    return -1;
  }
  my_zlog_info("串口连接成功！");
  my_zlog_info("串口启动成功");

  std::array<std::uint8_t, kReadMax> buf{};
  while (!stop.stop_requested()) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(s_car0105.port_mutex);
      fd = s_car0105.car_serial.fd.get();
    }
    const long n = serial_read_turn(fd, buf, kTurnMs, stop);
    if (stop.stop_requested()) break;
    car0105_serial_turn(buf, n);
  }
  return 0;
}

int car0105_serial_run() {
  return car0105_serial_run_with(std::stop_token{},
                                 [](int ms) { return serial_wait_ms(std::stop_token{}, ms); });
}

int car0105_link_start() {
  std::lock_guard<std::mutex> lock(s_car0105.link_thread_mutex);
  if (s_car0105.link_thread.joinable()) return 0;
  try {
    s_car0105.link_thread = std::jthread([](std::stop_token stop) {
      thread_set_name("car0105_link");
      car0105_serial_run_with(stop, [stop](int ms) { return serial_wait_ms(stop, ms); });
    });
  } catch (const std::system_error&) {
    my_zlog_error("car0105 link thread create failed");
    return -1;
  }
  return 0;
}

void car0105_link_stop() {
  std::jthread thread;
  {
    std::lock_guard<std::mutex> lock(s_car0105.link_thread_mutex);
    thread = std::move(s_car0105.link_thread);
  }
  // The jthread asks the loop to stop and joins it here.
}

void car0105_reset_state() {
  car0105_link_stop();
  {
    std::lock_guard<std::mutex> lock(s_car0105.port_mutex);
    s_car0105.car_serial.fd.reset();
    s_car0105.car_serial.open = 0;
    s_car0105.car_serial.device.clear();
  }
  s_car0105.serial_stop_index = false;
  std::lock_guard<std::mutex> lock(s_car0105.link_mutex);
  s_car0105.silence_count = 0;
}
