#include "libnet/membuff.h"

#include <gtest/gtest.h>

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
