// Placeholder until the sensors subsystem lands.
#include "sensors/sensors.h"

int hardware_iic_init() {
  return 0;
}
float ads1115_read_channel(int ch) {
  return ch >= 0 && ch <= 3 ? 0.0F : -1.0F;
}
int heat_tem() {
  return 1;
}
std::string temperature_text() {
  return {};
}
