#include "libnet/membuff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using Net::MemBuff;

TEST(MemBuff, NewBufferIsEmptyAndAppendingNothingAllocatesNothing) {
  MemBuff b;
  EXPECT_EQ(b.Length(), 0);
  EXPECT_EQ(b.Get(), nullptr);
  b.Append("x", 0);
  EXPECT_EQ(b.impl().Capacity(), 0u);
}

TEST(MemBuff, GrowthRule) {
  struct Case {
    int first, second;
    size_t capacity;
  } cases[] = {
      {1, 0, 1024},     // one byte: 1024 bytes of storage
      {1024, 0, 1024},  // exactly 1024
      {1024, 1, 2050},  // 1025 needed: twice that
      {3000, 0, 6000},
  };
  for (const auto& c : cases) {
    MemBuff b;
    b.Append(std::string(static_cast<size_t>(c.first), 'a'));
    if (c.second) b.Append(std::string(static_cast<size_t>(c.second), 'b'));
    EXPECT_EQ(b.impl().Capacity(), c.capacity) << c.first << "+" << c.second;
    EXPECT_EQ(b.Length(), c.first + c.second);
  }
}

TEST(MemBuff, ErasedFrontStillCountsUntilCompaction) {
  MemBuff b;
  std::string data;
  for (int i = 0; i < 1024; ++i) data.push_back(static_cast<char>(i));
  b.Append(data);
  b.Erase(1000);
  b.Append("0123456789");
  EXPECT_EQ(b.impl().Capacity(), 2068u);
  ASSERT_EQ(b.Length(), 34);
  EXPECT_EQ(std::string(b.Get(), 24), data.substr(1000));
  EXPECT_EQ(std::string(b.Get() + 24, 10), "0123456789");
}

TEST(MemBuff, EraseKeepsBytesUntilNextAppend) {
  MemBuff b("hello world");
  const char* p = b.Get();
  b.Erase(100);  // more than the content: empties
  EXPECT_EQ(b.Length(), 0);
  EXPECT_EQ(b.Get(), nullptr);
  EXPECT_EQ(std::string(p, 11), "hello world");
}

TEST(MemBuff, CopiesShareButPointerCopyIsIndependent) {
  MemBuff a("abcdef");
  MemBuff shared = a;
  a.Erase(2);
  MemBuff independent(&a);
  shared.Append("XY");
  EXPECT_EQ(std::string(a.Get(), a.Length()), "cdefXY");
  EXPECT_EQ(std::string(independent.Get(), independent.Length()), "cdef");
  EXPECT_EQ(independent.impl().Capacity(), 4u);
  independent.Append("!");
  EXPECT_EQ(a.Length(), 6);
}

TEST(MemBuff, CompactsLargeMostlyConsumedStorage) {
  MemBuff b;
  b.Append(std::string(4 * 1024 * 1024, 'x'));
  b.Append("tail");
  b.Erase(4 * 1024 * 1024);
  b.Append("!");  // storage > 3 MiB and more than twice the content: moved to the front
  EXPECT_EQ(b.impl().ReadPos(), 0);
  EXPECT_EQ(std::string(b.Get(), b.Length()), "tail!");
}

TEST(MemBuff, ReplaceOverwritesInsideContentAndRefusesOutside) {
  MemBuff b("0123456789");
  b.Erase(2);
  b.Replace("ab", 2, 1);
  EXPECT_EQ(std::string(b.Get(), b.Length()), "2ab56789");
  EXPECT_THROW(b.Replace("xyz", 3, 6), std::exception);
  EXPECT_EQ(std::string(b.Get(), b.Length()), "2ab56789");
}

// Reserve: room from the read position, without slack; the content moves to
// the front when the storage as a whole suffices, else to new storage of
// exactly the size asked.
TEST(MemBuff, ReserveMakesExactRoomAndKeepsTheContent) {
  struct Case {
    int fill, erase, reserve;
    size_t capacity;  // afterwards
    int read_pos;     // afterwards
  } cases[] = {
      {100, 0, 1000, 1024, 0},     // room already there: nothing moves
      {1024, 1000, 500, 1024, 0},  // short from the read position, enough as a whole: to the front
      {1024, 1000, 5000, 5000, 0}, // too short: new storage, exactly 5000
      {0, 0, 70000, 70000, 0},     // empty buffer: storage of exactly that size
      {2000, 100, 0, 4000, 100},   // nothing asked: nothing changes
  };
  for (const auto& c : cases) {
    MemBuff b;
    std::string data;
    for (int i = 0; i < c.fill; ++i) data.push_back(static_cast<char>('a' + i % 26));
    b.Append(data);
    b.Erase(c.erase);
    b.impl().Reserve(c.reserve);
    EXPECT_EQ(b.impl().Capacity(), c.capacity) << c.fill << "/" << c.erase << "/" << c.reserve;
    EXPECT_EQ(b.impl().ReadPos(), c.read_pos) << c.fill << "/" << c.erase << "/" << c.reserve;
    EXPECT_GE(b.impl().Capacity() - static_cast<size_t>(b.impl().ReadPos()), static_cast<size_t>(c.reserve));
    ASSERT_EQ(b.Length(), c.fill - c.erase);
    EXPECT_EQ(std::string(b.Get() ? b.Get() : "", static_cast<size_t>(b.Length())), data.substr(c.erase));
  }
  MemBuff b;
  EXPECT_THROW(b.impl().Reserve(-1), std::exception);
}

// Detach: the first bytes stay where Get showed them, in the storage handed
// out; the buffer goes on with the rest, and its later appends do not touch
// the detached bytes.
TEST(MemBuff, DetachHandsOverTheFrontAndKeepsTheRest) {
  struct Case {
    int fill, erase, detach;
    std::string rest;
  } cases[] = {
      {30, 4, 10, "opqrstuvwxyzABCD"},  // the rest is carried over
      {30, 4, 26, ""},                  // exactly the content: nothing left
      {30, 4, 99, ""},                  // beyond the content: all of it
  };
  for (const auto& c : cases) {
    MemBuff b;
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    b.Append(alphabet.substr(0, static_cast<size_t>(c.fill)));
    b.Erase(c.erase);
    const char* front = b.Get();
    MemBuff shared = b;  // a copy sees the same buffer
    Net::MemBuffImpl::Storage taken = b.impl().Detach(c.detach);
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::string(shared.Get() ? shared.Get() : "", static_cast<size_t>(shared.Length())), c.rest);
    b.Append(std::string(5000, '#'));  // grows the buffer's new storage
    const size_t kept = static_cast<size_t>(std::min(c.detach, c.fill - c.erase));
    EXPECT_EQ(std::string(front, kept), alphabet.substr(static_cast<size_t>(c.erase), kept));
    EXPECT_EQ(std::string(b.Get(), c.rest.size()), c.rest);
  }
}

// Adopt: a larger block becomes the storage with the content at its front;
// one no larger than the storage is freed and nothing changes.
TEST(MemBuff, AdoptTakesOnlyALargerBlock) {
  for (const size_t size : {size_t{4096}, size_t{512}}) {
    SCOPED_TRACE(size);
    MemBuff b;
    b.Append(std::string("xxabcdef"));  // storage of 1024 bytes
    b.Erase(2);
    const size_t before = b.impl().Capacity();
    Net::MemBuffImpl::Storage block(static_cast<char*>(std::malloc(size)));
    ASSERT_TRUE(block);
    const char* given = block.get();
    b.impl().Adopt(std::move(block), size);
    EXPECT_EQ(std::string(b.Get(), static_cast<size_t>(b.Length())), "abcdef");
    if (size > before) {
      EXPECT_EQ(b.impl().Capacity(), size);
      EXPECT_EQ(b.Get(), given);
      EXPECT_EQ(b.impl().ReadPos(), 0);
    } else {
      EXPECT_EQ(b.impl().Capacity(), before);
      EXPECT_NE(b.Get(), given);
    }
  }
}

// Fit: the storage shrinks to the content, and goes with none.
TEST(MemBuff, FitShrinksTheStorageToTheContent) {
  MemBuff b;
  b.impl().Reserve(1 << 20);
  b.Append(std::string("xxabcdef"));
  b.Erase(2);
  b.impl().Fit();
  EXPECT_EQ(std::string(b.Get(), static_cast<size_t>(b.Length())), "abcdef");
  EXPECT_EQ(b.impl().Capacity(), 6u);
  b.Erase(6);
  b.impl().Fit();
  EXPECT_EQ(b.impl().Capacity(), 0u);
  b.Append(std::string("again"));
  EXPECT_EQ(std::string(b.Get(), static_cast<size_t>(b.Length())), "again");
}

// Every length of the inline copy's ranges and their edges, at unaligned
// positions: exactly the given bytes land, nothing before or after them.
TEST(CopyBytes, EveryShortLengthCopiesExactlyItsBytes) {
  std::string source(80, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('A' + i % 53);
  for (size_t n = 0; n <= 70; ++n) {
    for (size_t offset : {size_t{0}, size_t{3}}) {
      std::string target(n + 8, '#');
      Net::copy_bytes(&target[offset + 1], source.data() + offset, n);
      const std::string expected =
          std::string(offset + 1, '#') + source.substr(offset, n) + std::string(7 - offset, '#');
      EXPECT_EQ(target, expected) << "n=" << n << " offset=" << offset;
    }
  }
}
