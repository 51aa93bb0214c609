// Entry points of sensors/ that only tests (and the fuzz targets and benchmarks)
// call: resets, drains, test settings and views of state. The agent itself
// never calls them; they live in the product sources only because they
// reach file-static state.
#pragma once

// sensors.h
// Closes the bus and forgets the selected address (tests).
void hardware_iic_close();
