// CachedSource answers every read as its source would, and reads the source
// far less often for runs of small nearby reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "vx/codecio.h"
#include "vxtest/counting_source.h"

namespace {

using namespace vx::codec;

using vxtest::CountingSource;

// i * 131 alone repeats every 256 bytes, so data from a wrong offset could look right; the i >> 9
// term shifts the sequence every 512 bytes.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return v;
}

struct Answer {
  int32_t rc;
  std::vector<uint8_t> data;
  bool operator==(const Answer& o) const { return rc == o.rc && data == o.data; }
};

// The 0xEE fill makes bytes that were counted but not written stand out against the expected data.
// Clamping got to size keeps the resize from growing the buffer when a source reports too much.
Answer ask(RandomSource& s, uint64_t offset, uint32_t size) {
  std::vector<uint8_t> buf(size, 0xEE);
  uint32_t got = 0;
  int32_t rc = s.read_at(offset, buf.data(), size, &got);
  buf.resize(std::min(got, size));
  return {rc, buf};
}

TEST(CachedSource, AnswersAsTheSourceDoes) {
  const size_t n = 3 * CachedSource::kBlock + 1234;
  // Two sources hold equal bytes, so the reads made through the cache leave the reference source
  // untouched.
  CountingSource direct(pattern(n));
  CountingSource under(pattern(n));
  CachedSource cached(under);
  std::mt19937 rng(7);
  // Edges picked by hand: an empty read, reads at and past the end, offsets where offset + size
  // would wrap around 64 bits, and reads that straddle a block boundary.
  std::vector<std::pair<uint64_t, uint32_t>> reads = {
      {0, 0}, {0, 1}, {n - 1, 1}, {n - 1, 2}, {n, 1}, {n + 5, 10}, {UINT64_MAX - 3, 8}, {UINT64_MAX, 1},
      {n - 100, CachedSource::kBlock}, {CachedSource::kBlock - 3, 6}, {2 * CachedSource::kBlock - 1, 100}};
  for (int i = 0; i < 3000; ++i) {
    // Offsets run up to 199 bytes past the end, so some reads begin where no data is left.
    uint64_t off = rng() % (n + 200);
    uint32_t size = i % 50 == 0 ? rng() % (2 * CachedSource::kBlock) : rng() % 300;
    reads.push_back({off, size});
    // Nearby reads as a header scan makes them.
    reads.push_back({off + rng() % 64, rng() % 64});
  }
  for (const auto& [off, size] : reads) {
    EXPECT_EQ(ask(cached, off, size), ask(direct, off, size)) << off << " " << size;
  }
  uint64_t sz = 0;
  ASSERT_EQ(cached.size(&sz), kOk);
  EXPECT_EQ(sz, n);
}

TEST(CachedSource, SmallReadsInARowTakeOneReadPerBlock) {
  const size_t n = 4 * CachedSource::kBlock;
  CountingSource under(pattern(n));
  CachedSource cached(under);
  uint32_t calls = 0;
  // Headers of 40 bytes, and 32 bytes at either end of 200 bytes of data.
  for (uint64_t pos = 0; pos + 240 <= n; pos += 240, calls += 3) {
    ASSERT_EQ(ask(cached, pos, 40).data.size(), 40u);
    ASSERT_EQ(ask(cached, pos + 40, 32).data.size(), 32u);
    ASSERT_EQ(ask(cached, pos + 208, 32).data.size(), 32u);
  }
  // Shows that the loop did enough work for the next check to mean something: at three reads a
  // pass, this takes at least 334 passes.
  EXPECT_GT(calls, 1000u);
  // The data fills four blocks, which allows one read for each and one to spare.
  EXPECT_LE(under.reads, 5u);
}

TEST(CachedSource, ABlockThatCannotBeReadLeavesSmallReadsToTheSource) {
  CountingSource under(pattern(5000));
  under.fail_from = 1000;  // the source refuses reads of a block's size
  CachedSource cached(under);
  Answer a = ask(cached, 100, 50);
  EXPECT_EQ(a.rc, kOk);
  EXPECT_EQ(a.data, std::vector<uint8_t>(under.bytes.begin() + 100, under.bytes.begin() + 150));
  EXPECT_EQ(ask(cached, 10, 2000).rc, kCorruptData);  // what the source refuses stays refused
}

TEST(CachedSource, TurnedOffItReadsTheSourceAgain) {
  CountingSource under(pattern(5000));
  CachedSource cached(under);
  EXPECT_EQ(ask(cached, 10, 4).data, std::vector<uint8_t>(under.bytes.begin() + 10, under.bytes.begin() + 14));
  // Changing the source behind the cache tells a fresh read from a remembered one; offset 11 lies
  // within the four bytes read from 10.
  under.bytes[11] ^= 0xFF;
  cached.set_enabled(false);
  // Taken after the cache is turned off, so the difference counts only the read that follows.
  const uint32_t before = under.reads;
  EXPECT_EQ(ask(cached, 10, 4).data, std::vector<uint8_t>(under.bytes.begin() + 10, under.bytes.begin() + 14));
  EXPECT_EQ(under.reads, before + 1);
}

}  // namespace
