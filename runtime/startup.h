// The start-up walk and the seven long-lived worker threads.
#pragma once

#include <cstddef>

// One row of the start-up table.
struct init_step {
  int stage;             // 0..5, see init_stage_name
  const char* name;      // short identifier of the row (not logged)
  int (*init)();         // 0 = success
  int required;          // 1: a failure is fatal
  int exit_code;         // what main returns when this required row fails
  const char* fail_msg;  // logged when the row fails
};

// "core", "platform_driver", "app", "device_driver", "module_service",
// "runtime"; "unknown" for any other number.
const char* init_stage_name(int stage);

// Walks the table in order, logging "app init stage: %s" at each change of
// stage after the first row. Returns 0 when the walk completed (or stopped at
// a required row whose exit code is 0); otherwise the exit code of the
// required row that failed, after which no later row has run. Main thread.
int init_steps_run(const init_step* steps, std::size_t count);

// A worker thread's body.
using worker_fn = void* (*)(void*);

inline constexpr int kWorkerThreadCount = 7;

// Starts the seven worker threads in argument order, each named from
// kWorkerThreadNames. Returns 0 when all run; otherwise logs
// "创建线程 %d 失败" and returns the failed thread's index + 1 (threads
// already started keep running). Main thread, once.
int thread_start_init(worker_fn f1, worker_fn f2, worker_fn f3, worker_fn f4, worker_fn f5,
                      worker_fn f6, worker_fn f7);

// The names the worker threads carry, in creation order.
extern const char* const kWorkerThreadNames[kWorkerThreadCount];

// Names the calling thread (at most 15 characters are kept). Any thread.
void thread_set_name(const char* name);
