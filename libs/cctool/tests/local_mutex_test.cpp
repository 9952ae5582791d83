/*
 * Checks that a LocalMutex held by one thread refuses another thread's TryLock, and that its
 * scoped lock keeps two threads' increments from getting lost.
 */
#include "cctool/threading/LocalMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using cctool::threading::LocalMutex;

TEST(LocalMutexTest, TryLockIsFalseWhileAnotherThreadHoldsIt) {
  LocalMutex m(0);
  std::promise<void> held;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    m.Lock();
    held.set_value();
    release.get_future().wait();
    m.Unlock();
  });
  // Waiting here guarantees that the holder has the lock before TryLock runs.
  held.get_future().wait();
  EXPECT_FALSE(m.TryLock());
  release.set_value();
  // get() returns after the holder's Unlock, so the next TryLock must succeed.
  holder.get();
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

TEST(LocalMutexTest, ExcludesConcurrentIncrements) {
  LocalMutex m;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      cctool::threading::LocalMutexLock lock(m);
      ++counter;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
