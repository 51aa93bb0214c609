// A small pool of named worker threads with a FIFO task queue. The pool grows
// up to its maximum while tasks wait, never shrinks, and runs every queued
// task before its workers end.
#pragma once

struct thread_pool;

using thread_task_fn = void (*)(void* argument);

// Starts `min_threads` workers named `name` (at most 15 characters are kept).
// Null with errno EINVAL if min_threads <= 0, max_threads <= 0 or
// max_threads < min_threads; null if a worker cannot be started. Any thread.
thread_pool* thread_pool_init(int min_threads, int max_threads, const char* name = "pool");

// Queues `function(argument)`. 0 queued; -1 when the pool or the function is
// null or the pool is being destroyed. The pool never frees `argument`.
// Any thread, tasks of the same pool included.
int thread_pool_add_task(thread_pool* pool, thread_task_fn function, void* argument);

// Runs every queued task, ends the workers and frees the pool. No effect on a
// null pool or one already being destroyed. Must not be called from one of
// the pool's own tasks.
void thread_pool_destroy(thread_pool* pool);
