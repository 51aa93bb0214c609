// Entry points of browser/ that only tests (and the fuzz targets and benchmarks)
// call: resets, drains, test settings and views of state. The agent itself
// never calls them; they live in the product sources only because they
// reach file-static state.
#pragma once

// browser_open.h
// Tests: forgets counters, addresses, flags, the cooldown and the retry
// delay. Waits for a refresh run in progress.
void browser_reset_state();
