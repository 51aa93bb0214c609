// Board sensors: the I2C bus, the ADS1115 analogue inputs and the SoC
// temperature.
#pragma once

#include <string>

// Start-up row 7: 0 bus open, 1 failure.
int hardware_iic_init();

// Voltage at input AIN<ch> in volts; -1 for an invalid channel, 0 when the
// conversion cannot be read. Any thread (serialised on the bus lock).
float ads1115_read_channel(int ch);

// Refreshes the temperature text: 0 refreshed, 1 thermal file not readable.
int heat_tem();

// The last temperature text read by heat_tem. Any thread.
std::string temperature_text();
