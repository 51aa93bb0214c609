// A mutex with priority inheritance, for locks the safety stop's real-time
// thread shares with ordinary threads.
//
// A plain mutex lets a busy thread take the lock again and again while a
// woken waiter is still being scheduled, and lets a preempted holder keep a
// real-time waiter waiting behind every other thread of the machine. With
// priority inheritance the kernel hands the lock straight to the
// highest-priority waiter on unlock and lends the holder that priority
// meanwhile. Meets the standard Lockable requirements, so std::lock_guard
// and std::unique_lock work with it.
#pragma once

#include <pthread.h>

class pi_mutex {
 public:
  pi_mutex();
  ~pi_mutex();
  pi_mutex(const pi_mutex&) = delete;
  pi_mutex& operator=(const pi_mutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t m_;
};
