#pragma once
// The lock of the loop, its events and the transports over it.  A handler
// called by the loop calls back into the loop and its transport, so every one
// of these locks is taken again by the thread that holds it: that costs a
// compare here, and an uncontended lock or unlock one atomic instruction,
// where the system's recursive mutex costs a library call each.  A thread
// that finds the lock held sleeps on the state word until the holder's last
// unlock wakes it.
//
// State: 0 free, 1 held, 2 held and a thread may sleep on it.  owner_ names
// the holder (0: none) and is read without ordering: only the holder writes
// its own name, and clears it before it lets go, so a thread reads its own
// name there exactly while it holds the lock.  depth_ is touched by the
// holder alone.
//
// Built with ThreadSanitizer, the outermost lock and unlock are told to it as
// those of a mutex: it then orders what the holders do by the lock, as it
// does for std::mutex, and reports locks taken in opposite orders.  A nested
// lock is no event for it.

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VX_TSAN_MUTEX(call) call
#else
#define VX_TSAN_MUTEX(call) static_cast<void>(0)
#endif

namespace Net {

class RecursiveMutex {
 public:
  RecursiveMutex() { VX_TSAN_MUTEX(__tsan_mutex_create(this, __tsan_mutex_not_static)); }
  ~RecursiveMutex() { VX_TSAN_MUTEX(__tsan_mutex_destroy(this, __tsan_mutex_not_static)); }
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  // The state word is tried first: a lock taken from free, which is nearly
  // every lock the loop and its transports take, looks at owner_ only to
  // write it.  A lock found held is a nested one when owner_ names this
  // thread, else it waits.  ThreadSanitizer is told of the outermost lock
  // once it is known to be one, as before: a nested lock is no event.
  void lock() {
    const uintptr_t self = thread_name();
    int32_t free_state = 0;
    if (state_.compare_exchange_strong(free_state, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      VX_TSAN_MUTEX(__tsan_mutex_pre_lock(this, 0));
    } else {
      if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return;
      }
      VX_TSAN_MUTEX(__tsan_mutex_pre_lock(this, 0));
      wait_for_lock();
    }
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    VX_TSAN_MUTEX(__tsan_mutex_post_lock(this, 0, 0));
  }

  bool try_lock() {
    const uintptr_t self = thread_name();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    VX_TSAN_MUTEX(__tsan_mutex_pre_lock(this, __tsan_mutex_try_lock));
    int32_t free_state = 0;
    if (!state_.compare_exchange_strong(free_state, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      VX_TSAN_MUTEX(__tsan_mutex_post_lock(this, __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0));
      return false;
    }
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    VX_TSAN_MUTEX(__tsan_mutex_post_lock(this, __tsan_mutex_try_lock, 0));
    return true;
  }

  void unlock() {
    if (--depth_ > 0) return;
    VX_TSAN_MUTEX(__tsan_mutex_pre_unlock(this, 0));
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    VX_TSAN_MUTEX(__tsan_mutex_post_unlock(this, 0));
  }

 private:
  // A name for the calling thread that no other live thread has.
  static uintptr_t thread_name() {
    static thread_local char mark;
    return reinterpret_cast<uintptr_t>(&mark);
  }
  // Marks the lock as waited for and sleeps until it is free, then holds it
  // (still marked: the unlock that follows wakes the next sleeper, if any).
  void wait_for_lock() {
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }

  std::atomic<int32_t> state_{0};
  std::atomic<uintptr_t> owner_{0};
  int32_t depth_ = 0;
};

// Holds a RecursiveMutex from its construction, as std::unique_lock does,
// for code that lets go and takes the lock back around its calls out.  It
// makes none of std::unique_lock's checks for a missing mutex or a lock taken
// twice through the same holder: each holder here pairs its own calls, and
// the loop's turn and a transport's event take and release it several times.
class RecursiveLock {
 public:
  explicit RecursiveLock(RecursiveMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~RecursiveLock() {
    if (owns_) mutex_.unlock();
  }
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() {
    mutex_.lock();
    owns_ = true;
  }
  void unlock() {
    owns_ = false;
    mutex_.unlock();
  }
  bool owns_lock() const { return owns_; }

 private:
  RecursiveMutex& mutex_;
  bool owns_ = true;
};

}  // namespace Net

#undef VX_TSAN_MUTEX
