#include <mutex>

#include "platform/clock.h"
#include "runtime/mylog.h"
#include "sensors/sensors.h"

namespace {

// One conversion at a time: the converter has one configuration and one
// result register, so a second conversion started between another's
// configuration write and its read would hand that reader the wrong
// channel. Held across the wait; the bus lock itself is only held for each
// transfer, so other devices on the bus are not kept waiting.
std::mutex s_ads1115_mutex;

}  // namespace

float ads1115_read_channel(int ch) {
  if (ch < 0 || ch > 3) {
    my_zlog_warn("ADS1115: 无效的通道号 %d (应为 0-3)。\n", ch);
    return -1.0F;
  }
  // Single conversion of AIN<ch> against GND, +-6.144 V full scale,
  // single-shot; 128 samples per second, comparator off.
  std::lock_guard<std::mutex> conversion(s_ads1115_mutex);
  const std::uint8_t config[2] = {
      static_cast<std::uint8_t>(0x80 | ((4 + ch) << 4) | 0x01),
      0x83,
  };
  if (hardware_iic_write(kAds1115Addr, 1, config, sizeof config) != 0) {
    my_zlog_error("ADS1115: 写入寄存器 0x%02X 失败。", 1);
  }
  // One sample at 128 per second takes 7.8 ms.
  delay_ms(10);
  std::uint8_t raw[2] = {};
  if (hardware_iic_read(kAds1115Addr, 0, raw, sizeof raw) != 0) {
    my_zlog_error("ADS1115: 读取转换寄存器失败。\n");
    return 0.0F;
  }
  const auto value = static_cast<std::int16_t>((raw[0] << 8) | raw[1]);
  return static_cast<float>(value * 6.144 / 32768.0);
}
