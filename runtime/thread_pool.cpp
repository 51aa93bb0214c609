#include "runtime/thread_pool.h"
#include "runtime/testing.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

struct thread_task {
  thread_task_fn function;
  void* argument;
};

struct thread_pool {
  std::vector<std::thread> threads;  // capacity max_threads, in start order
  int min_threads = 0;
  int max_threads = 0;
  int thread_count = 0;  // started and not yet ended
  std::deque<thread_task> queue;
  std::mutex queue_mutex;
  std::condition_variable queue_cond;
  // Set once by destroy under state_mutex; workers read it under queue_mutex.
  std::atomic<bool> shutdown{false};
  std::mutex state_mutex;  // guards thread_count and threads
  std::string name;
};

namespace {

void worker_loop(thread_pool* pool) {
  pthread_setname_np(pthread_self(), pool->name.c_str());
  for (;;) {
    thread_task task{};
    {
      std::unique_lock<std::mutex> lock(pool->queue_mutex);
      while (pool->queue.empty()) {
        if (pool->shutdown.load()) {
          lock.unlock();
          std::lock_guard<std::mutex> state(pool->state_mutex);
          --pool->thread_count;
          return;
        }
        pool->queue_cond.wait(lock);
      }
      task = pool->queue.front();
      pool->queue.pop_front();
    }
    task.function(task.argument);
  }
}

// Starts one more worker; the caller holds state_mutex.
bool start_worker(thread_pool* pool) {
  try {
    pool->threads.emplace_back(worker_loop, pool);
  } catch (const std::system_error&) {
    return false;
  }
  ++pool->thread_count;
  return true;
}

}  // namespace

thread_pool* thread_pool_init(int min_threads, int max_threads, const char* name) {
  if (min_threads <= 0 || max_threads <= 0 || max_threads < min_threads) {
    errno = EINVAL;
    return nullptr;
  }
  auto* pool = new (std::nothrow) thread_pool;
  if (pool == nullptr) return nullptr;
  pool->min_threads = min_threads;
  pool->max_threads = max_threads;
  pool->name = std::string(name != nullptr ? name : "pool").substr(0, 15);
  try {
    pool->threads.reserve(static_cast<size_t>(max_threads));
  } catch (const std::bad_alloc&) {
    delete pool;
    return nullptr;
  }
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(pool->state_mutex);
    for (int i = 0; i < min_threads && ok; ++i) ok = start_worker(pool);
  }
  if (!ok) {
    thread_pool_destroy(pool);
    return nullptr;
  }
  return pool;
}

int thread_pool_add_task(thread_pool* pool, thread_task_fn function, void* argument) {
  if (pool == nullptr || function == nullptr) return -1;
  // Lock order: state_mutex, then queue_mutex; nothing takes them the other
  // way round. Holding state_mutex across the append keeps the shutdown check
  // and the append one step, so no task slips in behind a destroy.
  std::lock_guard<std::mutex> state(pool->state_mutex);
  if (pool->shutdown.load()) return -1;
  std::unique_lock<std::mutex> lock(pool->queue_mutex);
  if (!pool->queue.empty() && static_cast<int>(pool->threads.size()) < pool->max_threads) {
    start_worker(pool);  // a failed start is ignored; the task is queued anyway
  }
  try {
    pool->queue.push_back({function, argument});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  lock.unlock();
  pool->queue_cond.notify_one();
  return 0;
}

void thread_pool_destroy(thread_pool* pool) {
  if (pool == nullptr) return;
  size_t started = 0;
  {
    std::lock_guard<std::mutex> state(pool->state_mutex);
    if (pool->shutdown.load()) return;
    std::lock_guard<std::mutex> lock(pool->queue_mutex);
    pool->shutdown.store(true);
    started = pool->threads.size();
    // Under the queue lock: a worker between its check and its wait cannot
    // miss this.
    pool->queue_cond.notify_all();
  }
  // Workers run what is queued, then see the empty queue and end.
  for (size_t i = 0; i < started; ++i) {
    if (pool->threads[i].joinable()) pool->threads[i].join();
  }
  delete pool;
}

int thread_pool_worker_count(thread_pool* pool) {
  if (pool == nullptr) return 0;
  std::lock_guard<std::mutex> lock(pool->state_mutex);
  return static_cast<int>(pool->threads.size());
}
