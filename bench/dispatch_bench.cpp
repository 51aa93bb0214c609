// Cost of one command inside the agent: parsing the envelope, dispatch
// through device_message_receive, the drive routine of the tank 0202 and the
// simulated board's GPIO trace, from one thread or from two at once (two
// brokers' network threads).
//
// Arguments: trace (0 no trace file, 1 the trace file the simulator
// writes) and log (0 logger closed, 1 the log file with its per-message
// line).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/control_routes.h"
#include "control/devcontrol_common.h"
#include "messaging/mqtt_infor_handle.h"
#include "platform/json.h"
#include "platform/settings.h"
#include "platform/sim_board.h"
#include "runtime/mylog.h"

namespace {

const std::string kDrive =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":60},)"
    R"("pin_setctrl":{}}})";

std::string s_root;

// Thread 0 sets the board and the log up before the timed loop; the loop's
// start is a barrier for all threads.
void configure(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  settings_set("gpio", "trace_file", state.range(0) != 0 ? s_root + "/gpio.trace" : "");
  sim_board_reset();
  static bool log_open = false;
  const bool want_log = state.range(1) != 0;
  if (want_log == log_open) return;
  if (want_log) {
    // The log's start-up lines also go to standard error; keep them out of
    // the benchmark's table.
    const int saved = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    mylog_init();
    ::dup2(saved, STDERR_FILENO);
    ::close(null);
    ::close(saved);
  } else {
    mylog_shutdown();
  }
  log_open = want_log;
}

void BM_ParseEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    cjson_ptr root = json_parse(kDrive);
    benchmark::DoNotOptimize(root.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseEnvelope);

void BM_ReceiveDrive(benchmark::State& state) {
  configure(state);
  for (auto _ : state) {
    cjson_ptr root = json_parse(kDrive);
    benchmark::DoNotOptimize(device_message_receive(root.get()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveDrive)
    ->ArgNames({"trace", "log"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp/rcagent-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  s_root = dir;
  settings_reset();
  settings_set("paths", "root", s_root);
  sim_board_reset();
  device_init(202);
  // The message types reach their handlers through the routes, as in the
  // agent.
  control_routes_register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  mylog_shutdown();
  sim_board_reset();
  std::error_code ec;
  std::filesystem::remove_all(s_root, ec);
  return 0;
}
