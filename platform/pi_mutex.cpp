/*
 * Wraps a pthread mutex that uses priority inheritance where the system offers it. Construction
 * and lock throw on failure, while try_lock turns every failure into false.
 */
#include "platform/pi_mutex.h"

#include <system_error>

pi_mutex::pi_mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  int rc = pthread_mutex_init(&m_, &attr);
  pthread_mutexattr_destroy(&attr);
  // A system without priority-inheriting futexes gets a plain mutex.
  if (rc != 0) rc = pthread_mutex_init(&m_, nullptr);
  // pthread calls return their error code instead of setting errno, so rc goes into the exception.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pi_mutex");
}

pi_mutex::~pi_mutex() {
  pthread_mutex_destroy(&m_);
}

void pi_mutex::lock() {
  const int rc = pthread_mutex_lock(&m_);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pi_mutex lock");
}

bool pi_mutex::try_lock() {
  return pthread_mutex_trylock(&m_) == 0;
}

void pi_mutex::unlock() {
  pthread_mutex_unlock(&m_);
}
