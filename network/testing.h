// Entry points of network/ that only tests (and the fuzz targets and benchmarks)
// call: resets, drains, test settings and views of state. The agent itself
// never calls them; they live in the product sources only because they
// reach file-static state.
#pragma once

// device_wifi_manager.h
// Tests: waits until every queued save and delete has run.
void wifi_task_pool_drain();
