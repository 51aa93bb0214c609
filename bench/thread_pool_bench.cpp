// Cost of handing one task to a one-worker pool and having it run: the path
// every driver loop and background job takes.
#include <benchmark/benchmark.h>

#include <atomic>

#include "runtime/thread_pool.h"

namespace {

void count_task(void* arg) {
  static_cast<std::atomic<long>*>(arg)->fetch_add(1);
}

void BM_AddAndRun(benchmark::State& state) {
  thread_pool* pool = thread_pool_init(1, static_cast<int>(state.range(0)), "bench");
  std::atomic<long> done{0};
  long queued = 0;
  for (auto _ : state) {
    thread_pool_add_task(pool, count_task, &done);
    ++queued;
  }
  thread_pool_destroy(pool);  // runs everything still queued
  benchmark::DoNotOptimize(done.load());
  state.SetItemsProcessed(queued);
}
BENCHMARK(BM_AddAndRun)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
