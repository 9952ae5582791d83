/*
 * Puts a pthread mutex and its attribute object behind two classes that report failure by
 * exception. CMutex builds its attribute member first and hands it to pthread_mutex_init, so the
 * mutex type is fixed at construction. Lock and Unlock then work on that one mutex, and callers
 * must pair them. Exceptions carry the failing call's return code and a backtrace.
 */
#include "common_files/ipc/ipc.h"

namespace CommonFiles {
namespace Ipc {

namespace {
const char kAttrFunction[] = "CommonFiles::Ipc::CMutexAttr::CMutexAttr(CommonFiles::Ipc::CMutexAttr::MutexType)";
const char kMutexFunction[] = "CommonFiles::Ipc::CMutex::CMutex(CommonFiles::Ipc::CMutexAttr::MutexType)";
const char kLockFunction[] = "void CommonFiles::Ipc::CMutex::Lock() const";
const char kUnlockFunction[] = "void CommonFiles::Ipc::CMutex::Unlock() const";
}  // namespace

CMutexAttr::CMutexAttr(MutexType type) {
  int rc = pthread_mutexattr_init(&m_attr);
  if (rc != 0) {
    auto bt = capture_backtrace();
    throw Exception("pthread_mutexattr_init failed", rc, kAttrFunction, kIpcSource, 145, bt);
  }
  // The pthread calls return their error instead of setting errno, so rc is what the exception
  // carries.
  rc = pthread_mutexattr_settype(&m_attr, static_cast<int>(type));
  if (rc != 0) {
    auto bt = capture_backtrace();
    // The destructor does not run for an object whose constructor throws, so the initialised
    // attribute is released here.
    pthread_mutexattr_destroy(&m_attr);
    throw Exception("pthread_mutexattr_settype failed", rc, kAttrFunction, kIpcSource, 149, bt);
  }
}

CMutexAttr::~CMutexAttr() { pthread_mutexattr_destroy(&m_attr); }

CMutex::CMutex(CMutexAttr::MutexType type) : m_attr(type) {
  // A failure here leaves through the constructor, so m_attr is destroyed
  // before the exception reaches the caller.
  int rc = pthread_mutex_init(&m_mutex, m_attr.get());
  if (rc != 0) {
    auto bt = capture_backtrace();
    throw Exception("pthread_mutex_init failed", rc, kMutexFunction, kIpcSource, 182, bt);
  }
}

// The mutex must be unlocked by now, since destroying a locked one is undefined.
CMutex::~CMutex() { pthread_mutex_destroy(&m_mutex); }

void CMutex::Lock() const {
  int rc = pthread_mutex_lock(&m_mutex);
  if (rc != 0) {
    auto bt = capture_backtrace();
    throw Exception("pthread_mutex_lock failed", rc, kLockFunction, kIpcSource, 193, bt);
  }
}

void CMutex::Unlock() const {
  int rc = pthread_mutex_unlock(&m_mutex);
  if (rc != 0) {
    auto bt = capture_backtrace();
    throw Exception("pthread_mutex_unlock failed", rc, kUnlockFunction, kIpcSource, 199, bt);
  }
}

}  // namespace Ipc
}  // namespace CommonFiles
