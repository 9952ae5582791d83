// The loop's recursive lock: taken again by its holder, kept from every
// other thread until the holder's last unlock, and sound under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "libnet/recursive_mutex.h"

namespace {

using Net::RecursiveMutex;

bool try_from_other_thread(RecursiveMutex& m) {
  bool got = false;
  std::thread other([&] {
    got = m.try_lock();
    if (got) m.unlock();
  });
  other.join();
  return got;
}

TEST(RecursiveMutex, HolderTakesItAgainAndOthersWaitForTheLastUnlock) {
  RecursiveMutex m;
  m.lock();
  m.lock();
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(try_from_other_thread(m));
  m.unlock();
  m.unlock();
  EXPECT_FALSE(try_from_other_thread(m));  // one level still held
  m.unlock();
  EXPECT_TRUE(try_from_other_thread(m));
  // Free again for this thread, at depth one.
  m.lock();
  m.unlock();
  EXPECT_TRUE(try_from_other_thread(m));
}

// Threads that block on the lock are woken, and no increment made under it
// is lost: every thread takes it nested, and a holder lets the lock go with
// others asleep on it (the threads start together behind a flag).
TEST(RecursiveMutex, NoIncrementIsLostUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  RecursiveMutex m;
  long counter = 0;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<RecursiveMutex> outer(m);
        std::lock_guard<RecursiveMutex> inner(m);
        ++counter;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  EXPECT_TRUE(try_from_other_thread(m));
}

}  // namespace
