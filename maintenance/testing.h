// Entry points of maintenance/ that only tests (and the fuzz targets and benchmarks)
// call: resets, drains, test settings and views of state. The agent itself
// never calls them; they live in the product sources only because they
// reach file-static state.
#pragma once

// go_deploy.h
// Tests: the streaming mode back to "web".
void go_deploy_reset();
