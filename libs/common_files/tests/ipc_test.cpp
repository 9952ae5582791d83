/*
 * Checks the mutex wrapper, the exceptions it makes of failed pthread calls, and the guard's
 * record of whether it holds the lock. Error-checking mutexes report misuse as an error where a
 * plain one could hang, and CountingLock stands in for a mutex where the number of calls matters.
 * Misusing the guard raises the plain Exception, while a failed pthread call raises the Ipc one.
 */
#include "common_files/ipc/ipc.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "system_text.h"

namespace {

using CommonFiles::Ipc::CGuard;
using CommonFiles::Ipc::CMutex;
using CommonFiles::Ipc::CMutexAttr;

// Runs `f` on another thread and says whether it finished; a hang is
// reported as a failure instead of blocking the test for ever.
bool finishes_on_other_thread(std::function<void()> f) {
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Returning or throwing would not help: the destructor of a future from std::async waits for
    // its thread, so the process ends here without running destructors.
    std::_Exit(3);  // the other thread is stuck on the mutex
  }
  // Rethrows here whatever f threw on the other thread.
  fut.get();
  return true;
}

TEST(CMutexTest, RecursiveMutexNestsAndIsThenFreeForOthers) {
  CMutex m(CMutexAttr::Recursive);
  m.Lock();
  m.Lock();
  m.Unlock();
  m.Unlock();
  bool taken = false;
  // Another thread has to try, because a recursive mutex would let this one in even with a hold
  // left over.
  EXPECT_TRUE(finishes_on_other_thread([&] {
    m.Lock();
    taken = true;
    m.Unlock();
  }));
  EXPECT_TRUE(taken);
}

struct FailCase {
  const char* name;
  std::function<void()> action;
  const char* message;
  int error;
  const char* function;
  int line;
};

TEST(CMutexTest, PlatformFailuresRaiseIpcExceptions) {
  // Shared by the first two cases, so each must leave it unlocked for the next.
  CMutex checked(CMutexAttr::ErrorCheck);
  const FailCase cases[] = {
      {"unlock not held", [&] { checked.Unlock(); }, "pthread_mutex_unlock failed", EPERM,
       "void CommonFiles::Ipc::CMutex::Unlock() const", 199},
      {"relock by holder",
       [&] {
         checked.Lock();
         // Gives back the first hold while the exception of the second Lock unwinds; otherwise the
         // mutex would be destroyed locked.
         struct Release {
           CMutex& m;
           ~Release() { m.Unlock(); }
         } release{checked};
         checked.Lock();
       },
       "pthread_mutex_lock failed", EDEADLK, "void CommonFiles::Ipc::CMutex::Lock() const", 193},
      {"unknown kind", [] { CMutex bad(static_cast<CMutexAttr::MutexType>(99)); }, "pthread_mutexattr_settype failed",
       EINVAL, "CommonFiles::Ipc::CMutexAttr::CMutexAttr(CommonFiles::Ipc::CMutexAttr::MutexType)", 149},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.action();
      ADD_FAILURE() << "nothing raised";
    } catch (const CommonFiles::Ipc::Exception& e) {
      EXPECT_EQ(e.message(), std::string(c.message) + ":" + system_text(c.error) + ":" + std::to_string(c.error));
      EXPECT_EQ(e.error(), c.error);
      EXPECT_EQ(e.function(), c.function);
      EXPECT_EQ(e.file(), "common_files/ipc/ipc");
      EXPECT_EQ(e.line(), c.line);
      EXPECT_FALSE(e.backtrace().empty());
    }
  }
}

// Counts lock levels so the guard's exact calls are visible.
struct CountingLock {
  // The counters are mutable because Lock and Unlock are const, as they are in CMutex.
  mutable int level = 0;
  mutable int locks = 0;
  mutable int unlocks = 0;
  void Lock() const {
    ++level;
    ++locks;
  }
  void Unlock() const {
    --level;
    ++unlocks;
  }
};

TEST(CGuardTest, UnlockThenLockReacquiresAndDestructorReleasesOnce) {
  CountingLock l;
  {
    CGuard<CountingLock> g(l);
    EXPECT_EQ(l.level, 1);
    g.Unlock();
    EXPECT_EQ(l.level, 0);
    g.Lock();
    EXPECT_EQ(l.level, 1);
  }
  EXPECT_EQ(l.level, 0);
  // One lock comes from the constructor and one from g.Lock(); the unlocks are g.Unlock() and the
  // destructor.
  EXPECT_EQ(l.locks, 2);
  EXPECT_EQ(l.unlocks, 2);
}

TEST(CGuardTest, SecondLockRaisesAndKeepsOneHold) {
  CMutex m(CMutexAttr::ErrorCheck);
  {
    CGuard<CMutex> g(m);
    try {
      g.Lock();
      FAIL() << "nothing raised";
    } catch (const CommonFiles::Ipc::Exception&) {
      // Reached if the guard passed the call on to the mutex, which would answer EDEADLK; the
      // guard has to refuse by itself first.
      FAIL() << "raised the IPC exception instead of the plain one";
    } catch (const CommonFiles::Exception& e) {
      EXPECT_EQ(e.message(), "Guard is already locked");
      EXPECT_EQ(e.function(),
                "void CommonFiles::Ipc::CGuard<Lockable_>::Lock() [with Lockable_ = CommonFiles::Ipc::CMutex]");
      EXPECT_EQ(e.line(), 229);
    }
    // The refused call must not clear the flag, or the destructor would leave the mutex locked.
    EXPECT_TRUE(g.IsLocked());
  }
  // Released exactly once: an error-checking mutex lets this thread take it
  // again (a leftover hold would raise EDEADLK, a double release EPERM).
  m.Lock();
  m.Unlock();
}

TEST(CGuardTest, SecondUnlockRaisesAndDestructorDoesNotUnlock) {
  CountingLock l;
  {
    CGuard<CountingLock> g(l);
    g.Unlock();
    try {
      g.Unlock();
      FAIL() << "nothing raised";
    } catch (const CommonFiles::Exception& e) {
      EXPECT_EQ(e.message(), "Guard is not locked");
      EXPECT_EQ(e.line(), 236);
    }
  }
  // The one unlock is the first explicit call; neither the refused second call nor the destructor
  // reached the lock.
  EXPECT_EQ(l.unlocks, 1);
  EXPECT_EQ(l.level, 0);
}

TEST(CGuardTest, GuardExcludesOtherThreadsUntilReleased) {
  CMutex m(CMutexAttr::Recursive);
  int shared = 0;
  // Held by pointer so that reset() can release the mutex in the middle of the test.
  auto g = std::make_unique<CGuard<CMutex>>(m);
  std::promise<void> started;
  auto fut = std::async(std::launch::async, [&] {
    started.set_value();
    CGuard<CMutex> other(m);
    shared = 2;
  });
  // Shows only that the thread runs, not that it waits on the mutex yet; in either case it cannot
  // pass its guard before the reset.
  started.get_future().wait();
  shared = 1;  // written while holding the guard: the other thread waits
  g.reset();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The 1 is written before the release and the 2 after it, so a final 1 would mean that the
  // thread got in too early.
  EXPECT_EQ(shared, 2);
}

}  // namespace
