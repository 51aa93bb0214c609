/*
 * Runs tasks that block on a gate, so that a worker pool's growth, ordering and shutdown can be
 * observed at known moments. A test queues step records through run_step, which waits on the
 * record's gate if it has one and then appends the id to a shared recorder. The pool receives
 * plain pointers, so records, gates and recorders live on the test's stack and must outlast
 * thread_pool_destroy. Destroy finishes the queued work and joins the workers, and only after it
 * do the tests read results without a lock.
 */
#include "runtime/thread_pool.h"
#include "runtime/testing.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// A gate that tasks wait on until the test opens it.
struct gate {
  // Guards open and waiting. Workers and the test sleep on the same condition variable for
  // different conditions, so every change wakes all of them.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and never goes down, even after the gate opens.
  int waiting = 0;
  // The arrival is announced before blocking, which lets a test know that a worker is inside its
  // task. Once open, the gate stays open and later callers pass straight through.
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait_for_waiters(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return waiting >= n; });
  }
};

struct recorder {
  std::mutex mu;
  std::vector<int> order;
  void add(int v) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(v);
  }
};

struct step {
  recorder* rec;
  gate* g;  // optional: wait on it before recording
  int id;
};

void run_step(void* p) {
  auto* s = static_cast<step*>(p);
  if (s->g != nullptr) s->g->wait();
  s->rec->add(s->id);
}

TEST(ThreadPool, RejectsBadSizesWithEinval) {
  const std::vector<std::pair<int, int>> bad = {{0, 1}, {2, 1}, {1, 0}, {-1, 3}, {1, -1}};
  for (auto [mn, mx] : bad) {
    // Cleared first so that EINVAL can only come from this call, not from the previous pair.
    errno = 0;
    EXPECT_EQ(thread_pool_init(mn, mx), nullptr) << mn << "," << mx;
    EXPECT_EQ(errno, EINVAL) << mn << "," << mx;
  }
}

TEST(ThreadPool, RefusesNullPoolAndNullFunction) {
  int dummy = 0;
  EXPECT_EQ(thread_pool_add_task(nullptr, run_step, &dummy), -1);
  thread_pool* pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(thread_pool_add_task(pool, nullptr, &dummy), -1);
  thread_pool_destroy(pool);
  thread_pool_destroy(nullptr);  // no effect
}

TEST(ThreadPool, SingleWorkerRunsTasksInOrderOfAdding) {
  recorder rec;
  gate g;
  std::vector<step> steps;
  // Step 0 holds the only worker, so nothing can be recorded until the gate opens, by which time
  // all twenty tasks have been added.
  steps.push_back({&rec, &g, 0});
  for (int i = 1; i < 20; ++i) steps.push_back({&rec, nullptr, i});
  thread_pool* pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  // Addresses of vector elements are handed out, so the vector must be complete before this loop;
  // a later push_back could move the elements.
  for (auto& s : steps) ASSERT_EQ(thread_pool_add_task(pool, run_step, &s), 0);
  g.release();
  thread_pool_destroy(pool);
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(rec.order, expected);
}

TEST(ThreadPool, GrowsWhileTasksWaitButNeverPastItsMaximum) {
  recorder rec;
  gate g;
  std::vector<step> steps;
  for (int i = 0; i < 10; ++i) steps.push_back({&rec, &g, i});
  thread_pool* pool = thread_pool_init(1, 3);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(thread_pool_worker_count(pool), 1);

  ASSERT_EQ(thread_pool_add_task(pool, run_step, &steps[0]), 0);
  // Without this wait the first task might still be queued at the second add, and the pool could
  // grow one add too early.
  g.wait_for_waiters(1);  // the only worker is busy, the queue is empty
  ASSERT_EQ(thread_pool_add_task(pool, run_step, &steps[1]), 0);
  EXPECT_EQ(thread_pool_worker_count(pool), 1) << "nothing was pending yet";
  ASSERT_EQ(thread_pool_add_task(pool, run_step, &steps[2]), 0);
  EXPECT_EQ(thread_pool_worker_count(pool), 2) << "a task was pending";
  for (int i = 3; i < 10; ++i) ASSERT_EQ(thread_pool_add_task(pool, run_step, &steps[i]), 0);
  // The fourth add finds a task pending, because two workers can hold only two of the first three
  // at the gate. That brings the third worker, and the remaining adds stay at the limit.
  EXPECT_EQ(thread_pool_worker_count(pool), 3);

  g.release();
  thread_pool_destroy(pool);
  // Only the number is compared, since three workers may record in any order.
  EXPECT_EQ(rec.order.size(), 10u);
}

TEST(ThreadPool, DestroyRunsTheRunningAndQueuedTasksFirst) {
  recorder rec;
  gate g;
  std::vector<step> steps = {{&rec, &g, 0}, {&rec, nullptr, 1}, {&rec, nullptr, 2}};
  thread_pool* pool = thread_pool_init(1, 1);
  ASSERT_NE(pool, nullptr);
  for (auto& s : steps) ASSERT_EQ(thread_pool_add_task(pool, run_step, &s), 0);
  g.wait_for_waiters(1);

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    thread_pool_destroy(pool);
    destroyed = true;
  });
  // Destroy must still be waiting on the blocked task.
  EXPECT_FALSE(rctest::wait_until([&] { return destroyed.load(); }, 200));
  // The gate must open before the join: destroy waits for step 0, and the join waits for destroy.
  g.release();
  destroyer.join();
  EXPECT_EQ(rec.order, (std::vector<int>{0, 1, 2}));
}

void no_op(void*) {}

struct late_add {
  thread_pool* pool = nullptr;
  gate started;
  std::atomic<int> accepted_before{0};
  std::atomic<int> result{0};
};

// Runs on the pool's own worker while another thread destroys the pool: adds
// are accepted until destroy has begun, refused from then on.
void add_during_destroy(void* p) {
  auto* la = static_cast<late_add*>(p);
  // Checking in here proves the worker is busy with this task before the test starts destroying
  // the pool.
  la->started.wait();
  // Retries until an add is refused. Accepted no-ops queue up behind this task, as it occupies the
  // only worker. If the time ran out first, result would still be 0 and the test would fail.
  rctest::wait_until(
      [&] {
        const int r = thread_pool_add_task(la->pool, no_op, nullptr);
        if (r == 0) ++la->accepted_before;
        la->result = r;
        return r != 0;
      },
      10000);
}

TEST(ThreadPool, AddingAfterDestroyHasBegunIsRefused) {
  late_add la;
  la.pool = thread_pool_init(1, 1);
  ASSERT_NE(la.pool, nullptr);
  ASSERT_EQ(thread_pool_add_task(la.pool, add_during_destroy, &la), 0);
  la.started.wait_for_waiters(1);
  la.started.release();
  thread_pool_destroy(la.pool);  // joins the worker, which drains the no-ops
  EXPECT_EQ(la.result.load(), -1);
}

void name_of_worker(void* p) {
  // Linux limits a thread name to 16 bytes with its terminator; the 15 characters of
  // "car0107_escloop" just fit.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  *static_cast<std::string*>(p) = name;
}

TEST(ThreadPool, WorkersCarryThePoolName) {
  std::string name;
  thread_pool* pool = thread_pool_init(1, 1, "car0107_escloop");
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(thread_pool_add_task(pool, name_of_worker, &name), 0);
  thread_pool_destroy(pool);
  EXPECT_EQ(name, "car0107_escloop");
}

}  // namespace
