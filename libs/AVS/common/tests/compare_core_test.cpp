/*
 * Tests CompareQwords, which orders two buffers by their first eight bytes, taken as unsigned
 * little-endian numbers, and stores -1, 0 or 1. The value table and the sort go through Cmp, which
 * requires the call to succeed; the argument checks call the function directly to see its answers.
 */
#include "vx/compare_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace vx::compare;

namespace {

// Bytes past the eighth stay 0xAA, and a size below 8 drops the high bytes: Le(1, 7) is 01 and six
// zeros.
std::vector<uint8_t> Le(uint64_t v, size_t size = 8) {
  std::vector<uint8_t> b(size, 0xAA);
  for (size_t i = 0; i < 8 && i < size; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

int32_t Cmp(uint64_t a, uint64_t b) {
  const auto x = Le(a), y = Le(b);
  // 99 is no valid result, so a kOk without a stored result does not pass unnoticed.
  int32_t r = 99;
  EXPECT_EQ(CompareQwords(&r, x.data(), 8, y.data(), 8, true), kOk);
  return r;
}

}  // namespace

TEST(CompareQwords, Table) {
  struct Case {
    uint64_t a, b;
    int32_t want;
  } cases[] = {
      {0xFFFFFFFF00000000ull, 0x00000001FFFFFFFFull, 1},  // unsigned high words decide
      {0x00000001FFFFFFFFull, 0xFFFFFFFF00000000ull, -1},
      {5, 5, 0},
      {0, 1, -1},
      {0x80000000ull, 0x7FFFFFFFull, 1},  // low words unsigned too
      {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 1},
      {~0ull, ~0ull, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Cmp(c.a, c.b), c.want) << std::hex << c.a << " " << c.b;
}

TEST(CompareQwords, ShortOperandsAndMissingResult) {
  const auto seven = Le(1, 7), eight = Le(1), longer = Le(2, 12);
  int32_t r = 42;
  EXPECT_EQ(CompareQwords(&r, seven.data(), 7, eight.data(), 8, false), kBadArgument);
  EXPECT_EQ(CompareQwords(&r, eight.data(), 8, seven.data(), 7, false), kBadArgument);
  EXPECT_EQ(r, 42);
  // The last argument decides whether a null result pointer is refused (true) or accepted (false).
  EXPECT_EQ(CompareQwords(nullptr, eight.data(), 8, longer.data(), 12, true), kBadArgument);
  EXPECT_EQ(CompareQwords(nullptr, eight.data(), 8, longer.data(), 12, false), kOk);
  EXPECT_EQ(CompareQwords(&r, eight.data(), 8, longer.data(), 12, true), kOk);
  EXPECT_EQ(r, -1);  // bytes past the eighth are not compared
}

TEST(CompareQwords, SortsLikeUnsigned64) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> v(2000);
  for (auto& x : v) x = rng() >> (rng() % 64);
  std::vector<uint64_t> byCompare = v;
  std::sort(byCompare.begin(), byCompare.end(), [](uint64_t a, uint64_t b) { return Cmp(a, b) < 0; });
  std::sort(v.begin(), v.end());
  EXPECT_EQ(byCompare, v);
}
