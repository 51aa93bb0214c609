#include "control/tank_common.h"

#include <mutex>

#include "control/tank_turret.h"
#include "control/testing.h"
#include "runtime/mylog.h"

namespace {

// Recoil after a shot: backwards at the drive value for the window, then
// released; a new recoil may start once the reset time has passed.
// clang-format off
const tank_common_config s_tank_common_configs[] = {
//  id   window  reset  drive  routine
  {202, 30,     1000,  90,    tank_shot_back_stop},
  {203, 30,     1000,  90,    tank_shot_back_stop},
  {204, 30,     1000,  90,    tank_shot_back_stop},
  {-1,  0,      0,     0,     nullptr},
};
// clang-format on

// The recoil record of the current tank, looked up once per type code.
// `mutex` guards the rest (MQTT handlers of message 4).
struct tank_common_state {
  std::mutex mutex;
  bool looked_up = false;
  int type = 0;
  const tank_common_config* config = nullptr;
};
tank_common_state s_tank_common;

}  // namespace

const tank_common_config* tank_common_config_find(int type) {
  for (const tank_common_config& r : s_tank_common_configs) {
    if (r.id == -1) return nullptr;
    if (r.id == type) return &r;
  }
  return nullptr;
}

void tank_shot_stop_control(int type, int pin, int val) {
  const tank_common_config* cfg = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_tank_common.mutex);
    if (!s_tank_common.looked_up || s_tank_common.type != type) {
      s_tank_common.looked_up = true;
      s_tank_common.type = type;
      s_tank_common.config = tank_common_config_find(type);
      if (s_tank_common.config == nullptr) {
        my_zlog_error("Error: Device tank stop ID %d not found!", type);
      }
    }
    cfg = s_tank_common.config;
  }
  if (cfg != nullptr && cfg->routine != nullptr) cfg->routine(pin, val);
}

void tank_common_reset() {
  std::lock_guard<std::mutex> lock(s_tank_common.mutex);
  s_tank_common.looked_up = false;
  s_tank_common.type = 0;
  s_tank_common.config = nullptr;
}
