#pragma once
// Process mutexes over POSIX threads mutexes, and a scoped guard that can be
// released and taken again inside its scope.

#include <pthread.h>

#include "common_files/exception.h"

namespace CommonFiles {
namespace Ipc {

// Source name that the raising sites of this header report.
inline constexpr const char kIpcSource[] = "common_files/ipc/ipc";

class CMutexAttr {
 public:
  // The platform's mutex-kind numbers, handed to the kind setting unchanged.
  enum MutexType {
    Normal = PTHREAD_MUTEX_NORMAL,
    Recursive = PTHREAD_MUTEX_RECURSIVE,
    ErrorCheck = PTHREAD_MUTEX_ERRORCHECK,
  };

  explicit CMutexAttr(MutexType type);
  ~CMutexAttr();
  CMutexAttr(const CMutexAttr&) = delete;
  CMutexAttr& operator=(const CMutexAttr&) = delete;

  const pthread_mutexattr_t* get() const { return &m_attr; }

 private:
  pthread_mutexattr_t m_attr;
};

static_assert(CMutexAttr::Recursive == 1, "the recursive kind is number 1");

class CMutex {
 public:
  explicit CMutex(CMutexAttr::MutexType type);
  ~CMutex();
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  void Lock() const;
  void Unlock() const;

 private:
  CMutexAttr m_attr;
  mutable pthread_mutex_t m_mutex;
};

template <typename Lockable_>
class CGuard {
 public:
  explicit CGuard(Lockable_& m) : m_lockable(&m), m_locked(false) {
    m_lockable->Lock();
    m_locked = true;
  }

  ~CGuard() {
    if (m_locked) {
      try {
        m_lockable->Unlock();
      } catch (...) {
      }
    }
  }

  CGuard(const CGuard&) = delete;
  CGuard& operator=(const CGuard&) = delete;

  void Lock() {
    if (m_locked) {
      auto bt = capture_backtrace();
      throw Exception("Guard is already locked", __PRETTY_FUNCTION__, kIpcSource, 229, bt);
    }
    m_lockable->Lock();
    m_locked = true;
  }

  void Unlock() {
    if (!m_locked) {
      auto bt = capture_backtrace();
      throw Exception("Guard is not locked", __PRETTY_FUNCTION__, kIpcSource, 236, bt);
    }
    m_lockable->Unlock();
    m_locked = false;
  }

  bool IsLocked() const { return m_locked; }

 private:
  // The plain exception of the common-files layer, not the IPC one.
  using Exception = ::CommonFiles::Exception;

  Lockable_* m_lockable;
  bool m_locked;
};

}  // namespace Ipc
}  // namespace CommonFiles
