/*
 * Each pthread failure becomes a MutexError, whose line argument is a fixed number that tells the
 * failing operation: 28 creation, 37 Lock, 47 TryLock, 52 Unlock.
 */
#include "cctool/threading/LocalMutex.h"

#include <errno.h>

#include <new>

namespace cctool {
namespace threading {

namespace {
const char kSource[] = "cctool/src/threading/unix/LocalMutex";
}

MutexError::MutexError(uint32_t code, unsigned long line)
    : Error("cctool::threading::MutexError", 0, code, std::string(), kSource, line, nullptr) {}

MutexError::~MutexError() = default;

LocalMutex::LocalMutex(unsigned int) : m_mutex(new pthread_mutex_t) {
  if (pthread_mutex_init(m_mutex, nullptr) != 0) {
    // The destructor does not run for an object whose constructor throws, so the allocation is
    // released here.
    delete m_mutex;
    m_mutex = nullptr;
    throw MutexError(3, 28);
  }
}

LocalMutex::~LocalMutex() {
  pthread_mutex_destroy(m_mutex);
  delete m_mutex;
}

void LocalMutex::Lock() {
  if (pthread_mutex_lock(m_mutex) != 0) throw MutexError(0, 37);
}

bool LocalMutex::TryLock() {
  int rc = pthread_mutex_trylock(m_mutex);
  if (rc == 0) return true;
  // A held mutex is an ordinary answer, not an error.
  if (rc == EBUSY) return false;
  throw MutexError(0, 47);
}

void LocalMutex::Unlock() {
  if (pthread_mutex_unlock(m_mutex) != 0) throw MutexError(0, 52);
}

}  // namespace threading
}  // namespace cctool
