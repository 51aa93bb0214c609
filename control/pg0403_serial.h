// Model 403, the positioning device: a position-measuring module on a
// serial port reports the planar coordinates of up to 30 tags; the agent
// keeps the latest pair of each and publishes the known ones about twice a
// second on "positioning/<device number>".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stop_token>

inline constexpr int kPg0403Tags = 30;

// Watchdog thread: opens the port and runs the read/publish loop for ever.
// -1 when the port cannot be opened.
int pg0403_serial_run();
// The same until `stop` is requested (then 0).
int pg0403_serial_run_with(std::stop_token stop);

// Opens and sets up the port and switches the module to continuous output.
// 0 or -1.
int pg0403_serial_init_send();

// Publishes one tag's position: {"body":{"id":..,"resX":..,"resY":..},
// "head":{"message_type":1}}. Returns what mqtt_publish_to_all returned.
int pg0403_serial_gpssend_mqtt_json(int id, int x, int y);

// Takes one read of the module (`bytes` bytes of `data`) into the tag
// table when it is a position frame. True when a tag was updated.
bool pg0403_frame_take(std::span<const std::uint8_t> data, long bytes);

// One tag's last position (0, 0 before the first).
struct pg0403_position {
  std::int16_t x = 0;
  std::int16_t y = 0;
};
pg0403_position pg0403_tag(int index);
