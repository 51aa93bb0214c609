// Entry points of identity/ that only tests (and the fuzz targets and benchmarks)
// call: resets, drains, test settings and views of state. The agent itself
// never calls them; they live in the product sources only because they
// reach file-static state.
#pragma once

// device_identity.h
// Forgets the number, topics and model decision (tests).
void device_identity_reset();
