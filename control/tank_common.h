// What the tanks do behind their pin commands: the recoil after a shot.
#pragma once

// The recoil record of one tank model.
struct tank_common_config {
  int id;             // -1 ends the table
  int recoil_window;  // 5 ms ticks of backward drive after a shot
  int shot_reset;     // 5 ms ticks until the next recoil may start
  int recoil_value;   // drive value of the recoil
  void (*routine)(int pin, int val);
};

// The recoil record of `type`, or null. Any thread.
const tank_common_config* tank_common_config_find(int type);

// Called after every message 4 except on 0102: hands (pin, val) to the
// model's recoil routine. A model without a record logs
// "Error: Device tank stop ID %d not found!" once; repeats of the same code
// stay silent. MQTT threads.
void tank_shot_stop_control(int type, int pin, int val);
