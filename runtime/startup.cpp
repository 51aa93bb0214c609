/*
 * Walks the start-up table row by row and launches the worker threads. Handle, argument and name
 * of a worker share one index across three arrays. Each thread receives its start data in a heap
 * block, which the new thread frees, or the starter if creation fails.
 */
#include "runtime/startup.h"

#include <pthread.h>

#include <string>

#include "runtime/mylog.h"

namespace {

pthread_t s_thread[kWorkerThreadCount] = {};
void* const s_args[kWorkerThreadCount] = {};

struct worker_start {
  worker_fn fn;
  void* arg;
  const char* name;
};

void* named_worker(void* p) {
  // Copied out so the block can be freed before the body runs, however long that lasts.
  const worker_start start = *static_cast<worker_start*>(p);
  delete static_cast<worker_start*>(p);
  thread_set_name(start.name);
  return start.fn(start.arg);
}

}  // namespace

const char* const kWorkerThreadNames[kWorkerThreadCount] = {
    "exit_time", "mqtt_beat", "open_browser", "mqtt_reconnect", "time_calc", "play_mp3", "steering",
};

const char* init_stage_name(int stage) {
  switch (stage) {
    case 0: return "core";
    case 1: return "platform_driver";
    case 2: return "app";
    case 3: return "device_driver";
    case 4: return "module_service";
    case 5: return "runtime";
    default: return "unknown";
  }
}

int init_steps_run(const init_step* steps, std::size_t count) {
  int previous_stage = count > 0 ? steps[0].stage : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const init_step& step = steps[i];
    if (i > 0 && step.stage != previous_stage) {
      my_zlog_info("app init stage: %s", init_stage_name(step.stage));
    }
    previous_stage = step.stage;
    if (step.init() == 0) continue;
    if (step.required == 1) {
      my_zlog_error("%s", step.fail_msg);
      // A required row with exit code 0 ends the walk early, yet the caller sees the same 0 as
      // after a full walk.
      if (step.exit_code != 0) return step.exit_code;
      return 0;
    }
    my_zlog_warn("%s", step.fail_msg);
  }
  return 0;
}

void thread_set_name(const char* name) {
  // Linux rejects names over 15 bytes plus terminator, so a longer one is cut instead of being
  // lost.
  pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
}

int thread_start_init(worker_fn f1, worker_fn f2, worker_fn f3, worker_fn f4, worker_fn f5,
                      worker_fn f6, worker_fn f7) {
  const worker_fn fns[kWorkerThreadCount] = {f1, f2, f3, f4, f5, f6, f7};
  for (int i = 0; i < kWorkerThreadCount; ++i) {
    auto* start = new worker_start{fns[i], s_args[i], kWorkerThreadNames[i]};
    // The null test comes first, so no thread starts without a body. A failure at i = 2 returns 3.
    if (fns[i] == nullptr || pthread_create(&s_thread[i], nullptr, named_worker, start) != 0) {
      delete start;
      s_thread[i] = pthread_t{};
      my_zlog_error("创建线程 %d 失败", i);
      return i + 1;
    }
  }
  return 0;
}
