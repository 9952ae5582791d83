#pragma once
// A non-recursive mutex for the threads of one process.

#include <pthread.h>

#include <cstdint>

#include "cctool/error.h"

namespace cctool {
namespace threading {

class MutexError : public Error {
 public:
  // code 3: the mutex cannot be created; 0: another operation failed.  The
  // line tells which operation.
  MutexError(uint32_t code, unsigned long line);
  ~MutexError() override;
};

class LocalMutex {
 public:
  explicit LocalMutex(unsigned int unused = 0);
  ~LocalMutex();
  LocalMutex(const LocalMutex&) = delete;
  LocalMutex& operator=(const LocalMutex&) = delete;

  void Lock();
  // True when the calling thread now holds the mutex, false when it is busy.
  bool TryLock();
  void Unlock();

 private:
  pthread_mutex_t* m_mutex;
};

// Holds a LocalMutex for one scope.
class LocalMutexLock {
 public:
  explicit LocalMutexLock(LocalMutex& m) : m_mutex(m) { m_mutex.Lock(); }
  ~LocalMutexLock() {
    try {
      m_mutex.Unlock();
    } catch (...) {
    }
  }
  LocalMutexLock(const LocalMutexLock&) = delete;
  LocalMutexLock& operator=(const LocalMutexLock&) = delete;

 private:
  LocalMutex& m_mutex;
};

}  // namespace threading
}  // namespace cctool
